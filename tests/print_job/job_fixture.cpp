/*
 * Runs the program's entry point inside the test process against an emulated PC. SetUp puts the
 * machine and the libraries' globals back to their start and makes a temporary folder; file()
 * fills it, run() calls the entry point with standard output captured, and printed() and reports()
 * read what the machine recorded. PacedPrinter stands in for the printer device on the machine's
 * virtual clock, and scan_all() drives the page scan without a job.
 */
#include "job_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "pc/host/machine/reports.h"
#include "serial/com.h"
#include "window/testing.h"
#include "window/window.h"

// Everything a previous test may have left in the two libraries goes back to its value at
// program start, as the machine itself is new.
static void forget_libraries()
{
    wn_forget();
    com_slots[0] = com_slots[1] = nullptr;
    com_opened = 0;
    memset((void *)&com_static_port, 0, sizeof com_static_port);
    job_scan_forget(); // the reader's buffer was in the old machine's heap
}

void JobTest::new_machine()
{
    pcm::reset();
    pcm::clear_reports();
    forget_libraries();
}

void JobTest::SetUp()
{
    new_machine();
    // mkdtemp writes the folder's name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/sheafout-job-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pcm::scripted_line(0)->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
    pcm::scripted_line(1)->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
}

void JobTest::TearDown()
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir;
}

std::string JobTest::file(const std::string &name, const std::string &bytes)
{
    std::string path = dir + "/" + name;
    // Binary mode keeps CR LF, bare LF and NUL as given; f is closed on return, so the path can be
    // opened at once.
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    return path;
}

int JobTest::run(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"sheafout"};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not grow or change once they are
    // taken.
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int status;
    testing::internal::CaptureStdout();
    try {
        status = sheafout_main((int)all.size(), argv.data());
    } catch (const pcm::Exit &e) {
        status = e.status;
    }
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    return status;
}

std::string JobTest::printed() const
{
    const auto &p = pcm::printed();
    return std::string(p.begin(), p.end());
}

std::vector<std::string> JobTest::reports() { return pcm::reports(); }

bool PacedPrinter::write(const uint8_t *d, size_t n)
{
    bytes.append((const char *)d, n);
    last_take_us = pcm::now_us();
    return true;
}

// Bytes due count from start_us, not from the last call: at 1000 us a byte, 5400 us after the
// start, 5 are due; with 3 already taken, an offer of 10 takes 2 and returns 2. An offer that
// takes nothing skips write(), so last_take_us stands.
long PacedPrinter::offer(const uint8_t *d, size_t n)
{
    size_t room = stop_after > bytes.size() ? stop_after - bytes.size() : 0;
    if (us_per_byte) {
        size_t due = (size_t)((pcm::now_us() - start_us) / us_per_byte);
        room = std::min(room, due > bytes.size() ? due - bytes.size() : 0);
    }
    size_t k = std::min(n, room);
    if (k)
        write(d, k);
    return (long)k;
}

bool PacedPrinter::drained()
{
    last_status_us = pcm::now_us();
    // UINT64_MAX is tested first because adding it to last_take_us would wrap round and make a
    // stuck printer look drained.
    return drain_us != UINT64_MAX && last_status_us >= last_take_us + drain_us;
}

std::vector<std::pair<int32_t, int16_t>> scan_all(const std::string &path, int16_t lines)
{
    std::vector<std::pair<int32_t, int16_t>> pages;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return pages;
    settings.lines_per_page = lines;
    job_scan_start(f);
    for (;;) {
        page_entry e = {};
        int16_t r = scan_page(f, &e);
        // The call that meets the end may still carry a last, short page; with 0 lines there is
        // none to record.
        if (r == -1) {
            if (e.lines != 0)
                pages.push_back({e.offset, e.lines});
            break;
        }
        pages.push_back({e.offset, e.lines});
    }
    job_reader_close();
    fclose(f);
    return pages;
}

std::string shown(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size() && out.size() < 48;) {
        // Unsigned, so that bytes from 0x80 up take the hex branch and c >> 4 is a valid index.
        unsigned char c = (unsigned char)bytes[i];
        size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i])
            run++;
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += (char)c;
            }
        }
        if (run >= 4) // a long run as its length: 160 blanks are " {160}"
            out += "{" + std::to_string(run) + "}";
        else
            run = 1;
        i += run;
    }
    if (out.size() >= 48)
        out += "...";
    return out.empty() ? "(nothing)" : out;
}
