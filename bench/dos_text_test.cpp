// The generator's text gives the pages it was asked for when the job's own scan pages it,
// for page lengths from the shortest to the default, and every line ends with CR LF.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "bench/dos_text.h"
#include "print_job/print_job.h"

namespace {

// Pages generated text with the job's own scan and compares the page count and the last page's
// length with what was asked for. The scan reads its page length from the global settings, so that
// is set before job_scan_start, and scan_page then runs until it returns -1. A second test checks
// the mix of tabs, form feeds, empty lines and long lines in the default text.
struct Scanned {
    int pages = 0;
    int16_t last_lines = 0;
};

Scanned scan(const std::string &text, int16_t n) {
    Scanned s;
    FILE *f = fmemopen((void *)text.data(), text.size(), "rb");
    settings.lines_per_page = n;
    job_scan_start(f);
    page_entry e = {};
    for (;;) {
        int16_t r = scan_page(f, &e);
        if (r == -1) {
            // At the end of the text an entry without lines adds no page, so last_lines keeps the
            // value of the page before.
            if (e.lines != 0) {
                s.pages++;
                s.last_lines = e.lines;
            }
            break;
        }
        s.pages++;
        s.last_lines = e.lines;
    }
    fclose(f);
    return s;
}

TEST(DosText, GivesThePagesAskedForUnderTheJobsScan) {
    // Early page ends need at least 10 lines a page. At 10 they fall at count 5, or at 6 when a
    // form feed also ended the previous page.
    struct Case {
        int pages, lines, ff;
        uint32_t seed;
    } cases[] = {{1, 57, 50, 1}, {40, 57, 50, 2}, {300, 57, 200, 3}, {25, 10, 500, 4},
                 {30, 3, 0, 5},  {12, 1, 0, 6},   {1200, 57, 50, 1}};
    for (const Case &c : cases) {
        bench::TextShape shape;
        shape.pages = c.pages;
        shape.lines_per_page = c.lines;
        shape.form_feed_per_mille = c.ff;
        shape.seed = c.seed;
        std::string text = bench::dos_text(shape);
        Scanned s = scan(text, (int16_t)c.lines);
        EXPECT_EQ(s.pages, c.pages) << c.pages << " pages of " << c.lines;
        EXPECT_EQ(s.last_lines, c.lines) << c.pages << " pages of " << c.lines;
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
            ASSERT_EQ(text[i - 1], '\r') << "a bare LF at " << i;
    }
}

TEST(DosText, TheBenchmarkFileLooksLikeDosText) {
    std::string text = bench::dos_text(bench::TextShape{});
    size_t tabs = 0, ffs = 0, lines = 0, empty = 0, longer = 0, start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        tabs += c == '\t';
        ffs += c == '\f';
        if (c == '\n') {
            // The length includes CR LF, so an empty line has 2 bytes, and one over 256 takes more
            // than one read.
            size_t len = i + 1 - start;
            lines++;
            empty += len == 2;
            longer += len > 256;
            start = i + 1;
        }
    }
    EXPECT_GT(text.size(), 4000000u); // about 5 MB
    EXPECT_LT(text.size(), 6000000u);
    EXPECT_GT(tabs, lines / 10);
    // At 50 per mille, 1199 pages give about 60 early ends, well above this bound.
    EXPECT_GT(ffs, 20u);
    EXPECT_GT(empty, lines / 50);
    EXPECT_GT(longer, 100u);
}

} // namespace
