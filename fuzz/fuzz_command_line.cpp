// fuzz_command_line.cpp - the command line through sheafout_main on the simulated PC, in a
// folder of small files made at start-up: a.txt (DOS text of eight lines), e.txt (empty),
// d (a folder), and f.lst, whose content comes from the input.
//
// Input: byte 0 gives argc - 1 (0 to 5); then the arguments, each ended by a NUL; what is
// left is written to f.lst. '/' in either becomes '_', so that every name the job opens
// lies in the folder (a device such as /dev/tty would wait for input). Key waits end at once
// (set_auto_key); serial ports have CTS and DSR on; every input gets a fresh PC. Checked:
// the job returns with one of its own statuses (0, 5 usage, 6 list file, 7 a file not
// printed), it reports something whenever the status is not 0, and ASan/UBSan see nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/dos_text.h"
#include "bench/harness.h"
#include "pc/host/machine/reports.h"
#include "print_job/print_job.h"

namespace {

struct Discard : pcm::Printer {
    bool write(const uint8_t *, size_t) override { return true; }
};

void write_file(const char *name, const std::string &bytes) {
    FILE *f = fopen(name, "wb");
    if (!f)
        abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

char g_dir[] = "/tmp/sheafout-fuzz-cmd-XXXXXX";

void remove_dir() {
    std::string cmd = std::string("rm -rf '") + g_dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", g_dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(g_dir) || chdir(g_dir) != 0)
        abort();
    atexit(remove_dir);
    bench::TextShape shape;
    shape.pages = 2; // small: a serial job sends it at 960 bytes a second of virtual time
    shape.lines_per_page = 4;
    write_file("a.txt", bench::dos_text(shape));
    write_file("e.txt", "");
    mkdir("d", 0755);
    // The usage text and the debug dump are not what is looked at here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    int nargs = data[0] % 6;
    size_t at = 1;
    std::vector<std::string> args;
    for (int i = 0; i < nargs; i++) {
        std::string a;
        for (; at < size && data[at] != 0; at++)
            a.push_back(data[at] == '/' ? '_' : (char)data[at]);
        if (at < size)
            at++;
        args.push_back(a);
    }
    std::string list((const char *)data + at, size - at);
    for (char &c : list)
        if (c == '/')
            c = '_';
    write_file("f.lst", list);

    harness::fresh_machine(); // every run on a PC of its own
    pcm::set_logging(false);
    pcm::set_auto_key(true);
    pcm::set_printer(std::make_shared<Discard>());
    // Serial jobs wait seconds of virtual time (settling, the pause after the drain); longer
    // idle steps get there in fewer steps, with line events still at their own times.
    pcm::costs().idle = 500;
    pcm::clear_reports();
    int status = harness::run_main(args);
    fflush(stdout);
    if (status != STATUS_OK && status != STATUS_USAGE && status != STATUS_LIST && status != STATUS_FILE)
        abort();
    if (status != STATUS_OK && pcm::reports().empty())
        abort(); // a failure nobody is told of
    return 0;
}
