// support.cpp - resetting the library between tests, and reading the screen.
#include "tests/window/support.h"

#include <cstring>

void wn_test_reset() {
    wn_mode = 7;
    wn_cols = 80;
    wn_rows = 25;
    wn_page_bytes = 4096;
    wn_video_seg = 0xB000;
    wn_video_off = 0;
    wn_snow = 0;
    wn_snow_off = 0;
    wn_ega = 0;
    wn_shadow = 1;
    wn_default_attr = 7;
    wn_translate = 1;
    wn_data_seg = 0;
    memset(wn_attr_map, 0, sizeof wn_attr_map);
    wn_border_none.attr = 0x00;
    wn_border_bar.attr = 0x70;
    wn_border_block.attr = 0x07;
    wn_border_double.attr = 0x07;
    wn_border_single.attr = 0x07;
    wn_screen = window{};
    wn_fatal_screen = window{};
    wn_cell_buf = nullptr; // it lived in the previous machine's heap
    wn_error = 0;
    wn_printf_size = 133;
    wn_idle_hook = nullptr;
}

void fresh(const pcm::Profile &profile) {
    pcm::reset(profile);
    wn_test_reset();
}

std::string text_at(int row, int from, int n, int page) {
    std::string s;
    for (int c = from; c < from + n; c++)
        s += (char)ch_at(row, c, page);
    return s;
}

uint16_t program_cell(int row, int col) {
    uint32_t a = pcm::linear(wn_video_seg, (uint16_t)(wn_video_off + (row * wn_cols + col) * 2));
    return (uint16_t)(pcm::memory()[a] | pcm::memory()[a + 1] << 8);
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
