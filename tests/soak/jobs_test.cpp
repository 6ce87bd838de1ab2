// Long and hostile job lists, in-process on the simulated PC: ten thousand small files in a
// dry run with the memory watched while the job runs, and a list of names that are not
// plain files (folders, devices, files that cannot be read or that vanish, names with
// blanks and shell characters): each gets the error screen or prints, nothing hangs,
// nothing is executed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/dos_text.h"
#include "bench/harness.h"
#include "pc/host/machine/machine.h"
#include "pc/host/machine/reports.h"
#include "print_job/print_job.h"
#include "tests/soak/memory.h"
#include "window/window.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// The largest block the program's own heap (the data segment) can still give.
uint32_t largest_ds_block() {
    uint32_t lo = 0, hi = 0xFFFF;
    while (lo < hi) {
        uint32_t mid = (lo + hi + 1) / 2;
        void *p = pc_alloc((uint16_t)mid);
        if (p) {
            pc_free(p);
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

class SoakJob : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sheafout-soak-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0); // names in the lists are relative to here
        harness::fresh_machine();
        pcm::set_logging(false); // millions of machine calls
        pcm::set_auto_key(true); // the error screen's key wait ends at once
    }
    void TearDown() override {
        pcm::set_call_hook(nullptr);
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
    }

    // Runs sheafout_main with standard output into a file; returns what it printed there.
    std::string run(const std::vector<std::string> &args, int *status) {
        fflush(stdout);
        int saved = dup(1);
        std::string out_path = dir + "/stdout.txt";
        FILE *out = fopen(out_path.c_str(), "wb");
        dup2(fileno(out), 1);
        *status = harness::run_main(args);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        fclose(out);
        return slurp(out_path);
    }

    std::string dir;
    char old_cwd[4096];
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// ---- Ten thousand files ----

TEST_F(SoakJob, TenThousandFilesInADryRunKeepMemoryFlat) {
    constexpr int kFiles = 10000;
    std::string list;
    int expected_pages = 0;
    for (int i = 0; i < kFiles; i++) {
        bench::TextShape shape;
        shape.seed = (uint32_t)i + 1;
        shape.pages = 1 + i % 3;
        shape.lines_per_page = 5;
        shape.ctrl_z = i % 7 == 0;
        char name[16];
        snprintf(name, sizeof name, "F%05d", i);
        // Half the lines in the directory-listing form (name, extension, size), half plain.
        if (i % 2) {
            spit(std::string(name) + ".TXT", bench::dos_text(shape));
            list += std::string(name) + "  TXT  " + std::to_string(100 + i) + "  01-02-92  9:01p\r\n";
        } else {
            spit(name, bench::dos_text(shape));
            list += std::string(name) + "\r\n";
        }
        expected_pages += shape.pages;
    }
    spit("all.lst", list);

    // Memory while the job runs, every so many machine calls: the host heap in use, the
    // resident set, and the data segment's largest free block.
    struct Sample {
        size_t heap;
        long rss;
    };
    std::vector<Sample> samples;
    uint64_t calls = 0;
    pcm::set_call_hook([&] {
        if (++calls % 250 == 0)
            samples.push_back({heap_in_use(), rss_kb()});
    });
    wn_start(); // the library's own buffers, which live as long as the program
    uint32_t ds_before = largest_ds_block();
    int status = -1;
    std::string out = run({"@all.lst", "N", "5", "debug"}, &status);
    pcm::set_call_hook(nullptr);

    EXPECT_EQ(status, 0);
    // Every file was opened and paged: one table dump each, with the pages it holds.
    EXPECT_EQ(count_of(out, "\npage_cnt = "), (size_t)kFiles);
    int pages = 0;
    for (size_t at = out.find("\npage_cnt = "); at != std::string::npos; at = out.find("\npage_cnt = ", at + 1))
        pages += atoi(out.c_str() + at + 12);
    EXPECT_EQ(pages, expected_pages);
    EXPECT_EQ(count_of(out, "Error"), 0u);

    ASSERT_GE(samples.size(), 20u) << "too few samples to see a trend";
    // After the first tenth (buffers of the C library and the machine have settled), the
    // heap may wander by a few kilobytes, not grow with the number of files.
    size_t warm = samples.size() / 10;
    size_t heap_min = samples[warm].heap, heap_max = samples[warm].heap;
    long rss_min = samples[warm].rss, rss_max = samples[warm].rss;
    for (size_t i = warm; i < samples.size(); i++) {
        heap_min = std::min(heap_min, samples[i].heap);
        heap_max = std::max(heap_max, samples[i].heap);
        rss_min = std::min(rss_min, samples[i].rss);
        rss_max = std::max(rss_max, samples[i].rss);
    }
    printf("samples %zu: host heap in use %zu..%zu bytes, resident %ld..%ld KiB\n", samples.size(), heap_min,
           heap_max, rss_min, rss_max);
    EXPECT_LE(heap_max - heap_min, 16u * 1024) << "the host heap grows while files are printed";
    if (kResidentSetMeansSomething) {
        EXPECT_LE(rss_max - rss_min, 1024) << "the resident set grows while files are printed";
    }
    // Nothing of the program's own heap stays allocated from one file to the next.
    EXPECT_EQ(largest_ds_block(), ds_before);
}

// ---- Names that are not plain files ----

// The names shown on the error screen, as the key wait finds them.
struct ErrorScreens {
    std::vector<std::string> names;
    bool showing = false;
    void look() {
        // "Error opening:" on the first row of the progress window's text area, narrow
        // (screen column 12) or widened for a long name (column 2).
        for (int col : {12, 2}) {
            if (pcm::row_text(1).compare(col, 14, "Error opening:") == 0) {
                if (!showing) {
                    std::string name = pcm::row_text(3).substr((size_t)col);
                    std::string rest = pcm::row_text(4).substr((size_t)col);
                    if (rest.find("Press any key") == std::string::npos)
                        name += rest; // a long name goes on on the next row
                    while (!name.empty() && (name.back() == ' ' || (unsigned char)name.back() == 0xBA))
                        name.pop_back();
                    names.push_back(name);
                }
                showing = true;
                return;
            }
        }
        showing = false;
    }
};

TEST_F(SoakJob, HostileNamesGetTheErrorScreenOrPrintAndNothingRuns) {
    bench::TextShape small;
    small.pages = 1;
    small.lines_per_page = 3;
    std::string text = bench::dos_text(small);
    spit("plain.txt", text);
    mkdir("folder", 0755);
    spit("locked.txt", text);
    chmod("locked.txt", 0);
    bool root = geteuid() == 0; // root reads a file whatever its mode
    spit("gone.txt", text);
    bench::TextShape longer = small;
    longer.pages = 40; // more than one buffer of the C library's stream
    spit("shrink.txt", bench::dos_text(longer));
    spit("`touch", text);
    std::string list = "plain.txt\n"
                       "folder\n"
                       "/dev/null\n"
                       "/dev/zero\n"            // NUL lines without end: taken as ending
                       "locked.txt\n"
                       "gone.txt\n"
                       "shrink.txt\n"
                       "my file.txt\n"          // two tokens: my.file.txt, which does not exist
                       "$(touch PWNED1)\n"      // $(touch.PWNED1): does not exist
                       "$(touch\n"              // one token, no such file
                       "`touch PWNED2`\n"       // `touch.PWNED2`
                       "`touch\n"               // exists: prints
                       ";touch PWNED3;\n"
                       "|touch PWNED4\n"
                       "&& touch PWNED5\n"
                       "plain.txt\n";
    spit("hostile.lst", list);
    unlink("gone.txt"); // named in the list, gone before the job reaches it

    // shrink.txt loses its text once its last page is being echoed: the page table then
    // points past the end of the file, and the pages before it find nothing to read.
    ErrorScreens errors;
    bool shrunk = false;
    pcm::set_call_hook([&] {
        errors.look();
        if (!shrunk && pcm::row_text(2).find("shrink.txt") != std::string::npos &&
            pcm::row_text(10).find_first_not_of(" \xb3") != std::string::npos) {
            shrunk = true;
            if (truncate("shrink.txt", 0) != 0)
                ADD_FAILURE() << "truncate failed";
        }
    });
    int status = -1;
    std::string out = run({"@hostile.lst", "P", "3", "debug"}, &status);
    pcm::set_call_hook(nullptr);

    EXPECT_EQ(status, STATUS_FILE) << "some files could not be printed";
    EXPECT_TRUE(shrunk);
    // Only regular files print: the folder and the devices take the error screen too.
    std::vector<std::string> want_errors = {"folder", "/dev/null", "/dev/zero", "gone.txt", "my.file.txt",
                                            "$(touch.PWNED1)", "$(touch", "`touch.PWNED2`", ";touch.PWNED3;",
                                            "|touch.PWNED4", "&&.touch"};
    if (!root)
        want_errors.insert(want_errors.begin() + 3, "locked.txt");
    EXPECT_EQ(errors.names, want_errors);
    // plain.txt twice, shrink.txt, `touch, and locked.txt when it could be read: each one's
    // page table.
    EXPECT_EQ(count_of(out, "\npage_cnt = "), root ? 5u : 4u);
    const auto &reports = pcm::reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(), "cannot print 'shrink.txt': it changed while it was printed"),
              reports.end());
    // The printed stream: what could be read, each page ended by CR FF.
    std::string printed(pcm::printed().begin(), pcm::printed().end());
    EXPECT_GE(count_of(printed, "\r\f"), 3u);
    for (const char *f : {"PWNED1", "PWNED2", "PWNED3", "PWNED4", "PWNED5"}) {
        struct stat st;
        EXPECT_NE(stat(f, &st), 0) << f << " was created: a name was run as a command";
    }
}

} // namespace
