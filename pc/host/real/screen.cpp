// screen.cpp - the emulated text screen as terminal output: code page 437 to UTF-8,
// attributes to SGR colours, redraw by differences.
//
// Escape sequences this file produces (all ECMA-48 / xterm, understood by tmux, the Linux
// console and every xterm-like terminal):
//   ESC [ row ; col H     CUP  cursor position (1-based)
//   ESC [ 0 ; ... m       SGR  reset, then: 1 bold, 4 underline, 7 reverse,
//                              30-37 / 90-97 foreground normal / bright, 40-47 background
//   ESC [ ? 25 h / l      DECTCEM  show / hide the cursor
// (terminal.cpp sends the mode sequences: alternate screen, autowrap, clear.)
//
// Colour attributes: bits 0-3 foreground (bit 3 intensity), bits 4-6 background; bit 7 is
// the blink bit of a CGA/EGA in its default state and is not shown (the cell stays steady).
// Monochrome (mode 7) attributes as an MDA shows them: background 7 with foreground 0 is
// reverse video, 0 on 0 is invisible, foreground 1 on 0 is underlined, bit 3 is bold.
#include <stdio.h>
#include <string.h>

#include "pc/host/core.h"
#include "pc/host/real/real.h"

namespace real {

namespace {

// Code page 437 as the IBM PC's character generator draws it, control range included.
const uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8
};

// CGA colour number (blue, green, red bits) to the ANSI colour number (red, green, blue).
const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool mono_invisible(uint8_t a) { return (a & 0x77) == 0x00; }

// What two attributes look like is the same (so a change between them costs nothing).
uint16_t look_of(uint8_t attr, bool mono) {
    if (!mono)
        return attr & 0x7F;
    if (mono_invisible(attr))
        return 0x100;
    return attr & 0x7F;
}

constexpr int kStride = 132;

} // namespace

uint32_t cp437_unicode(uint8_t c) { return kCp437[c]; }

void put_utf8(std::string *out, uint32_t u) {
    if (u < 0x80) {
        out->push_back((char)u);
    } else if (u < 0x800) {
        out->push_back((char)(0xC0 | (u >> 6)));
        out->push_back((char)(0x80 | (u & 0x3F)));
    } else {
        out->push_back((char)(0xE0 | (u >> 12)));
        out->push_back((char)(0x80 | ((u >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (u & 0x3F)));
    }
}

std::string sgr_for(uint8_t attr, bool mono) {
    char buf[32];
    if (mono) {
        std::string s = "\x1b[0";
        if (mono_invisible(attr))
            return s + "m";
        int fg = attr & 7, bg = (attr >> 4) & 7;
        if (attr & 0x08)
            s += ";1";
        if (bg == 7 && fg == 0)
            s += ";7";
        else if (fg == 1 && bg == 0)
            s += ";4";
        return s + "m";
    }
    int fg = attr & 0x0F, bg = (attr >> 4) & 7;
    snprintf(buf, sizeof buf, "\x1b[0;%d;%dm", (fg & 8 ? 90 : 30) + kAnsi[fg & 7], 40 + kAnsi[bg]);
    return buf;
}

void capture_frame(Frame *f) {
    using namespace pcm::core;
    uint8_t mode = byte_at(BDA_SEG, BDA_VIDEO_MODE);
    int cols = word_at(BDA_SEG, BDA_COLUMNS);
    if (cols <= 0 || cols > kStride)
        cols = 80;
    int page = mode == VIDEO_MODE_MONO ? 0 : byte_at(BDA_SEG, BDA_ACTIVE_PAGE) & 7;
    uint16_t page_bytes = word_at(BDA_SEG, BDA_PAGE_SIZE);
    if (page_bytes == 0)
        page_bytes = cols == 40 ? 2048 : 4096;
    uint16_t seg = mode == VIDEO_MODE_MONO ? VIDEO_MONO_SEG : VIDEO_COLOUR_SEG;
    f->rows = 25;
    f->cols = cols;
    f->mono = mode == VIDEO_MODE_MONO;
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < cols; c++)
            f->cells[r * kStride + c] = word_at(seg, (uint16_t)(page * page_bytes + (r * cols + c) * 2));
    uint16_t pos = word_at(BDA_SEG, (uint16_t)(BDA_CURSOR_POS + page * 2));
    f->cursor_row = pos >> 8;
    f->cursor_col = pos & 0xFF;
    uint16_t shape = word_at(BDA_SEG, BDA_CURSOR_SHAPE);
    f->cursor_on = !(shape & 0x2000) && f->cursor_row < f->rows && f->cursor_col < f->cols;
}

void render(Frame *front, const Frame &back, std::string *out) {
    bool all = front->rows != back.rows || front->cols != back.cols || front->mono != back.mono;
    int cur_look = -1; // the terminal's current attribute is unknown at the start of a frame
    bool drew = false;
    char buf[32];
    for (int r = 0; r < back.rows; r++) {
        int c = 0;
        while (c < back.cols) {
            const uint16_t *b = &back.cells[r * kStride];
            const uint16_t *f = &front->cells[r * kStride];
            if (!all && b[c] == f[c]) {
                c++;
                continue;
            }
            // A changed run; a gap of up to 4 equal cells is sent too, being shorter than a CUP.
            int end = c + 1, last = c;
            while (end < back.cols) {
                if (all || b[end] != f[end])
                    last = end;
                else if (end - last > 4)
                    break;
                end++;
            }
            snprintf(buf, sizeof buf, "\x1b[%d;%dH", r + 1, c + 1);
            *out += buf;
            for (int k = c; k <= last; k++) {
                uint8_t ch = (uint8_t)b[k], attr = (uint8_t)(b[k] >> 8);
                int look = look_of(attr, back.mono);
                if (look != cur_look) {
                    *out += sgr_for(attr, back.mono);
                    cur_look = look;
                }
                put_utf8(out, back.mono && mono_invisible(attr) ? 0x20 : cp437_unicode(ch));
            }
            drew = true;
            c = last + 1;
        }
    }
    bool cursor_moved = all || drew || back.cursor_row != front->cursor_row || back.cursor_col != front->cursor_col;
    if (back.cursor_on && cursor_moved) {
        snprintf(buf, sizeof buf, "\x1b[%d;%dH", back.cursor_row + 1, back.cursor_col + 1);
        *out += buf;
    }
    if (all || back.cursor_on != front->cursor_on)
        *out += back.cursor_on ? "\x1b[?25h" : "\x1b[?25l";
    front->rows = back.rows;
    front->cols = back.cols;
    front->mono = back.mono;
    for (int r = 0; r < back.rows; r++)
        memcpy(&front->cells[r * kStride], &back.cells[r * kStride], sizeof(uint16_t) * (size_t)back.cols);
    front->cursor_row = back.cursor_row;
    front->cursor_col = back.cursor_col;
    front->cursor_on = back.cursor_on;
}

} // namespace real
