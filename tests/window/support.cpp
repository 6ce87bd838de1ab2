// support.cpp - resetting the library between tests, and reading the screen.
#include "tests/window/support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/window/cp437.h"

// Puts the simulated machine into a known state for a window test and reads back what the library
// did to it. A test starts with fresh(), may fill the screen straight through video memory, calls
// the library, then checks cells, the interrupt and port logs, or the whole screen against a
// golden text. Screen filling bypasses the library, so a fault in its drawing cannot hide in the
// background it is compared with.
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
    // A cell is two bytes, character then attribute, so row 2, column 10 lies at offset (2 * 80 +
    // 10) * 2 = 340.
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
    // The cast to uint8_t keeps a code such as 0xB0 from being sign-extended over the attribute
    // byte. 2000 is 80 * 25 cells.
    pc_fillw(pcm::text_seg(), 0, (uint16_t)(0x0700 | (uint8_t)ch), 2000);
}

std::vector<void *> exhaust_heap() {
    std::vector<void *> blocks;
    // Each size is requested until it fails before it is halved, so smaller gaps are used up too;
    // after size 1 the division gives 0 and ends the loop.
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
    // -1 means no sample yet, so a log that opens with the bit already set counts no rise. Samples
    // 1, 0, 0, 1, 1, 0, 1 give 2.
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

std::string render_screen() {
    const int rows = 25, cols = wn_cols;
    std::string chars, attrs, legend = "attributes:";
    std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<int> letter_of(256, -1);
    int used = 0;
    for (int r = 0; r < rows; r++) {
        std::string line;
        size_t kept = 0;
        for (int c = 0; c < cols; c++) {
            uint8_t ch = ch_at(r, c), at = attr_at(r, c);
            line += cp437_utf8(ch);
            // The length is taken after the append and in bytes, because one character may need
            // several in UTF-8. Code 0 counts as blank, like a space.
            if (ch != ' ' && ch != 0)
                kept = line.size();
            if (letter_of[at] < 0) {
                // The first 52 attributes get their own letters; later ones share Z, though the
                // legend still lists each value.
                letter_of[at] = used < (int)letters.size() ? used++ : (int)letters.size() - 1;
                char hex[8];
                snprintf(hex, sizeof hex, " %c=%02X", letters[letter_of[at]], at);
                legend += hex;
            }
            attrs += letters[letter_of[at]];
        }
        chars += line.substr(0, kept) + "\n";
        attrs += "\n";
    }
    return chars + legend + "\n" + attrs;
}

::testing::AssertionResult screen_matches(const std::string &name) {
    const std::string path = std::string(WINDOW_GOLDEN_DIR) + "/" + name + ".txt";
    const std::string now = render_screen();
    const char *update = getenv("SHEAFOUT_UPDATE_GOLDEN");
    if (update && *update == '1') {
        std::ofstream(path, std::ios::binary) << now;
        return ::testing::AssertionSuccess() << "wrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ::testing::AssertionFailure() << "no golden file " << path << "; the screen is:\n" << now;
    std::stringstream want;
    want << in.rdbuf();
    if (want.str() == now)
        return ::testing::AssertionSuccess();
    // The first row that differs, then the whole screen.
    std::istringstream a(want.str()), b(now);
    std::string la, lb;
    int line = 1;
    while (std::getline(a, la) && std::getline(b, lb) && la == lb)
        line++;
    return ::testing::AssertionFailure() << name << ".txt differs from line " << line << ":\n  want: " << la
                                         << "\n  have: " << lb << "\nthe screen is:\n" << now;
}
