// dos_text.h - realistic DOS text for benchmarks, fuzz seeds and soak files.
//
// Lines end with CR LF; some are indented with tabs, some are tab-separated tables, a few
// are empty, a few are longer than one 256-byte read, and now and then a page is ended
// early by a form feed at the start of a line. The generator keeps its own count of
// pages the way the job's page scan counts them, so that a text asked for with P pages of
// N lines yields exactly P pages at N lines a page (the last one full).
//
//     bench::TextShape shape;            // 1200 pages of 57 lines, seed 1
//     std::string text = bench::dos_text(shape);
#ifndef BENCH_DOS_TEXT_H
#define BENCH_DOS_TEXT_H

#include <cstdint>
#include <string>

namespace bench {

struct TextShape {
    int pages = 1200;         // pages as the scan counts them
    int lines_per_page = 57;  // N of the scan
    uint32_t seed = 1;        // same seed, same text
    int form_feed_per_mille = 50; // pages ended early by a form-feed line, per thousand
    bool ctrl_z = false;      // a Ctrl-Z after the last line, as many DOS editors leave it
};

std::string dos_text(const TextShape &shape);

// A small, fast generator (xorshift32) shared by the tools that make test data.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int below(int n) { return n > 0 ? (int)(next() % (uint32_t)n) : 0; }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); } // inclusive
};

} // namespace bench

#endif
