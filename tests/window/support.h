// support.h - a fresh machine and a fresh window library for every test.
#ifndef TESTS_WINDOW_SUPPORT_H
#define TESTS_WINDOW_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/host/machine/machine.h"
#include "window/testing.h"
#include "window/window.h"

// A fresh machine of the given profile and a library that is not yet set up.
void fresh(const pcm::Profile &profile);

inline uint8_t ch_at(int row, int col, int page = 0) { return (uint8_t)(pcm::cell(row, col, page) & 0xFF); }
inline uint8_t attr_at(int row, int col, int page = 0) { return (uint8_t)(pcm::cell(row, col, page) >> 8); }
// Characters of columns [from, from + n) of a screen row.
std::string text_at(int row, int from, int n, int page = 0);
// Fills the whole visible screen with a recognisable pattern: character 'a' + (row + col) % 26,
// attribute 0x10 + row.
void paint_screen();
inline uint16_t painted(int row, int col) {
    return (uint16_t)((0x10 + row) << 8 | ('a' + (row + col) % 26));
}
// Fills the whole text page with character ch in attribute 0x07.
void fill_screen(char ch);
// Takes every block the heap has left; returns them for release_heap().
std::vector<void *> exhaust_heap();
void release_heap(const std::vector<void *> &blocks);
// Snow avoidance: each synchronised cell access ends with the CGA status register's retrace
// bit rising from 0 to 1, so those rises in the port log count the accesses.
size_t retrace_starts();
// INT 10h calls with the given AH since the last clear_logs().
std::vector<pcm::IntCall> video_calls(uint8_t ah);

// The visible screen as text: its rows of characters (code page 437 as UTF-8, trailing
// blanks dropped), then a legend that names each attribute by a letter, in the order they
// first appear, then the same rows with each cell's attribute letter.
std::string render_screen();
// The visible screen against tests/window/golden/<name>.txt; with SHEAFOUT_UPDATE_GOLDEN=1
// set, writes the file instead (review the diff before committing it).
::testing::AssertionResult screen_matches(const std::string &name);

struct WindowTest : ::testing::Test {
    void SetUp() override { fresh(pcm::Profile{}); }
};

#endif
