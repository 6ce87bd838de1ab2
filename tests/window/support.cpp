// support.cpp - resetting the library between tests, and reading the screen.
#include "tests/window/support.h"

#include <cstring>

void fresh(const pcm::Profile &profile) {
    pcm::reset(profile);
    wn_forget(); // the library forgets the machine it was set up on
}

std::string text_at(int row, int from, int n, int page) {
    std::string s;
    for (int c = from; c < from + n; c++)
        s += (char)ch_at(row, c, page);
    return s;
}

void paint_screen() {
    uint16_t seg = pcm::text_seg();
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < 80; c++)
            pc_pokew(seg, (uint16_t)((r * 80 + c) * 2), painted(r, c));
}

std::vector<pcm::IntCall> video_calls(uint8_t ah) {
    std::vector<pcm::IntCall> out;
    for (const auto &call : pcm::int_log())
        if (call.n == 0x10 && (call.in.ax >> 8) == ah)
            out.push_back(call);
    return out;
}

void fill_screen(char ch) {
    pc_fillw(pcm::text_seg(), 0, (uint16_t)(0x0700 | (uint8_t)ch), 2000);
}

std::vector<void *> exhaust_heap() {
    std::vector<void *> blocks;
    for (uint16_t size = 32768; size > 0; size /= 2)
        for (void *p; (p = pc_alloc(size)) != nullptr;)
            blocks.push_back(p);
    return blocks;
}

void release_heap(const std::vector<void *> &blocks) {
    for (void *p : blocks)
        pc_free(p);
}

size_t retrace_starts() {
    size_t n = 0;
    int last = -1;
    for (const auto &a : pcm::port_log()) {
        if (a.port != 0x3DA || a.write)
            continue;
        int bit = a.value & 1;
        if (last == 0 && bit == 1)
            n++;
        last = bit;
    }
    return n;
}
