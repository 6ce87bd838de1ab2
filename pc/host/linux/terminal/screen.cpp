// screen.cpp - the emulated text screen as terminal output: code page 437 to the locale's
// characters, attributes to the terminal's colours, redraw by differences.
//
// What is sent comes from the terminal's capabilities (TermCaps, from terminfo):
//   cup          cursor position            clear      clear the screen (a change of frame size)
//   sgr0         attributes off             bold, rev, smul   bold, reverse, underline
//   setaf/setab  ANSI foreground/background (setf/setb: the CGA-ordered pair where only they exist)
//   civis/cnorm  cursor hidden / normal     smacs/rmacs   line-drawing set on / off
// (terminal.cpp sends the mode sequences: alternate screen, autowrap, keypad.)
//
// Colour attributes: bits 0-3 foreground (bit 3 intensity), bits 4-6 background; bit 7 is
// the blink bit of a CGA/EGA in its default state and is not shown (the cell stays steady).
// With 16 colours or more intensity is a bright colour, with 8 it is bold; a terminal without
// colours shows a light background as reverse video and intensity as bold. Monochrome (mode 7)
// attributes as an MDA shows them: background 7 with foreground 0 is reverse video, 0 on 0 is
// invisible, foreground 1 on 0 is underlined, bit 3 is bold.
//
// Characters: in a UTF-8 locale code page 437 as Unicode; otherwise printable ASCII as itself,
// the box and block characters in the terminal's line-drawing set where it has them, and an
// ASCII stand-in for everything else.
#include <stdio.h>
#include <string.h>

#include "pc/host/linux/terminal/terminal.h"
#include "pc/host/machine/machine.h"
#include "pc/hw.h"

extern "C" char *tiparm(const char *str, ...); // libtinfo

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

// The VT100 line-drawing letter for a code page 437 character, or 0.
char acs_letter(uint8_t c) {
    switch (c) {
    case 0xB3: case 0xBA: return 'x';                                         // verticals
    case 0xC4: case 0xCD: return 'q';                                         // horizontals
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return 'l';                   // top left
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return 'k';                   // top right
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return 'm';                   // bottom left
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return 'j';                   // bottom right
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return 't';                   // tee pointing right
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return 'u';                   // tee pointing left
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return 'w';                   // tee pointing down
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return 'v';                   // tee pointing up
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return 'n';                   // cross
    case 0xB0: case 0xB1: case 0xB2: return 'a';                              // shades: checker board
    case 0xDB: return '0';                                                    // full block
    case 0x04: return '`';                                                    // diamond
    case 0xF8: return 'f';                                                    // degree
    case 0xF1: return 'g';                                                    // plus/minus
    case 0xF3: return 'y';                                                    // less or equal
    case 0xF2: return 'z';                                                    // greater or equal
    case 0xE3: return '{';                                                    // pi
    case 0x9C: return '}';                                                    // pound
    case 0x07: case 0xF9: case 0xFA: return '~';                              // bullet
    case 0x1A: case 0x10: return '+';                                         // arrow right
    case 0x1B: case 0x11: return ',';                                         // arrow left
    case 0x18: case 0x1E: return '-';                                         // arrow up
    case 0x19: case 0x1F: return '.';                                         // arrow down
    }
    return 0;
}

// ASCII stand-ins: the control range's glyphs, then the upper half (the letter without its
// accent, a line as - | +, a shade or block as #).
const char kPlainLow[33] = " oo****o*o*oo***><|!PS-|^v><L-^v";
const char kPlainHigh[129] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"
                             "aiounNao?--?\?!<>:%#|++++++|+++++"
                             "++++-++++++++=+++++++++++++#####"
                             "aBGpSsutFOOd8fen=+><()/~o..vn2# ";

uint8_t plain_char(uint8_t c) {
    if (c >= 0x20 && c < 0x7F)
        return c;
    if (c == 0x7F)
        return '^';
    return (uint8_t)(c < 0x20 ? kPlainLow[c] : kPlainHigh[c - 0x80]);
}

std::string strip_padding(const char *s) {
    std::string r;
    for (; *s; s++) {
        if (s[0] == '$' && s[1] == '<') {
            const char *e = strchr(s, '>');
            if (e) {
                s = e;
                continue;
            }
        }
        r.push_back(*s);
    }
    return r;
}

bool has_colour(const TermCaps &c) {
    return c.colors >= 8 && ((!c.setaf.empty() && !c.setab.empty()) || (!c.setf.empty() && !c.setb.empty()));
}

// Drawn as blanks: the character would not show (same colours; mono 0 on 0).
bool blank_cell(const TermCaps &c, uint8_t attr, bool mono) {
    if (mono)
        return mono_invisible(attr);
    return !has_colour(c) && (attr & 0x0F) == ((attr >> 4) & 7);
}

// Rough brightness of a CGA colour (blue, green, red bits, intensity), to pick reverse video
// on a terminal without colours.
int brightness(int colour) { return (colour & 1) + (colour & 2 ? 5 : 0) + (colour & 4 ? 3 : 0) + (colour & 8 ? 4 : 0); }

// What the terminal is in while a frame is drawn, and the attribute sequences made so far.
struct Pen {
    std::string look;       // the last attribute sequence sent ("": unknown)
    bool acs = false;       // the line-drawing set is on
    std::string made[256];  // sgr_for each attribute, once made
    bool have[256] = {};
};

void put_cell(const TermCaps &c, Pen *pen, uint16_t cell, bool mono, std::string *out) {
    uint8_t ch = (uint8_t)cell, attr = (uint8_t)(cell >> 8);
    if (!pen->have[attr]) {
        pen->made[attr] = sgr_for(c, attr, mono);
        pen->have[attr] = true;
    }
    const std::string &look = pen->made[attr];
    if (look != pen->look) {
        if (pen->acs) // sgr0 may or may not end the line-drawing set: it is ended first
            *out += c.rmacs;
        pen->acs = false;
        *out += look;
        pen->look = look;
    }
    if (blank_cell(c, attr, mono))
        ch = ' ';
    if (c.utf8) {
        put_utf8(out, cp437_unicode(ch));
        return;
    }
    char letter = acs_letter(ch);
    char sent = letter && !c.smacs.empty() ? c.acs[(int)letter] : 0;
    if (sent) {
        if (!pen->acs)
            *out += c.smacs;
        pen->acs = true;
        out->push_back(sent);
        return;
    }
    if (pen->acs)
        *out += c.rmacs;
    pen->acs = false;
    out->push_back((char)plain_char(ch));
}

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

std::string tparm_text(const std::string &cap, int p1, int p2) {
    if (cap.empty())
        return "";
    const char *s = tiparm(cap.c_str(), p1, p2);
    return s ? strip_padding(s) : "";
}

TermCaps ansi_caps() {
    TermCaps c;
    c.cup = "\x1b[%i%p1%d;%p2%dH";
    c.clear = "\x1b[H\x1b[2J";
    c.sgr0 = "\x1b[0m";
    c.bold = "\x1b[1m";
    c.rev = "\x1b[7m";
    c.smul = "\x1b[4m";
    c.setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m";
    c.setab = "\x1b[4%p1%dm";
    c.colors = 16;
    c.civis = "\x1b[?25l";
    c.cnorm = "\x1b[?25h";
    c.smacs = "\x1b(0";
    c.rmacs = "\x1b(B";
    for (const char *a = "`afgjklmnopqrstuvwxyz{|}~0"; *a; a++)
        c.acs[(int)*a] = *a;
    return c;
}

std::string sgr_for(const TermCaps &c, uint8_t attr, bool mono) {
    std::string s = c.sgr0;
    int fg = attr & 0x0F, bg = (attr >> 4) & 7;
    if (mono) {
        if (mono_invisible(attr))
            return s;
        if (attr & 0x08)
            s += c.bold;
        if (bg == 7 && (fg & 7) == 0)
            s += c.rev;
        else if ((fg & 7) == 1 && bg == 0)
            s += c.smul;
        return s;
    }
    if (!has_colour(c)) {
        if (fg & 8)
            s += c.bold;
        if (brightness(bg) > brightness(fg))
            s += c.rev;
        return s;
    }
    bool ansi = !c.setaf.empty() && !c.setab.empty();
    int f = ansi ? kAnsi[fg & 7] : fg & 7, b = ansi ? kAnsi[bg] : bg;
    if (fg & 8) {
        if (c.colors >= 16)
            f += 8;
        else
            s += c.bold;
    }
    s += tparm_text(ansi ? c.setaf : c.setf, f);
    s += tparm_text(ansi ? c.setab : c.setb, b);
    return s;
}

void capture_frame(Frame *f) {
    uint8_t mode = pcm::peek(BDA_SEG, BDA_VIDEO_MODE);
    int cols = pcm::peek_word(BDA_SEG, BDA_COLUMNS);
    if (cols <= 0 || cols > kFrameStride)
        cols = 80;
    int page = mode == VIDEO_MODE_MONO ? 0 : pcm::peek(BDA_SEG, BDA_ACTIVE_PAGE) & 7;
    uint16_t page_bytes = pcm::peek_word(BDA_SEG, BDA_PAGE_SIZE);
    if (page_bytes == 0)
        page_bytes = cols == 40 ? 2048 : 4096;
    uint16_t seg = mode == VIDEO_MODE_MONO ? VIDEO_MONO_SEG : VIDEO_COLOUR_SEG;
    f->rows = 25;
    f->cols = cols;
    f->mono = mode == VIDEO_MODE_MONO;
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < cols; c++)
            f->cells[r * kFrameStride + c] = pcm::peek_word(seg, (uint16_t)(page * page_bytes + (r * cols + c) * 2));
    uint16_t pos = pcm::peek_word(BDA_SEG, (uint16_t)(BDA_CURSOR_POS + page * 2));
    f->cursor_row = pos >> 8;
    f->cursor_col = pos & 0xFF;
    uint16_t shape = pcm::peek_word(BDA_SEG, BDA_CURSOR_SHAPE);
    f->cursor_on = !(shape & 0x2000) && f->cursor_row < f->rows && f->cursor_col < f->cols;
}

void render(const TermCaps &caps, Frame *front, const Frame &back, std::string *out) {
    bool all = front->rows != back.rows || front->cols != back.cols || front->mono != back.mono;
    Pen pen; // the terminal's attribute is unknown at the start of a frame
    if (all) {
        // Whatever the old frame covered and this one does not goes too.
        *out += caps.sgr0;
        if (!caps.clear.empty()) {
            *out += caps.clear;
        } else {
            for (int r = 0; r < front->rows; r++) {
                *out += tparm_text(caps.cup, r, 0);
                out->append((size_t)front->cols, ' ');
            }
        }
    }
    bool drew = false;
    for (int r = 0; r < back.rows; r++) {
        const uint16_t *b = &back.cells[r * kFrameStride];
        const uint16_t *f = &front->cells[r * kFrameStride];
        int width = back.cols;
        if (caps.last_cell_scrolls && r == caps.term_rows - 1 && width >= caps.term_cols)
            width = caps.term_cols - 1; // the bottom right cell would scroll the screen
        int c = 0;
        while (c < width) {
            if (!all && b[c] == f[c]) {
                c++;
                continue;
            }
            // A changed run; a gap of up to 4 equal cells is sent too, being shorter than a cup.
            int end = c + 1, last = c;
            while (end < width) {
                if (all || b[end] != f[end])
                    last = end;
                else if (end - last > 4)
                    break;
                end++;
            }
            *out += tparm_text(caps.cup, r, c);
            for (int k = c; k <= last; k++)
                put_cell(caps, &pen, b[k], back.mono, out);
            drew = true;
            c = last + 1;
        }
    }
    if (pen.acs)
        *out += caps.rmacs;
    // The terminal's cursor is where front says only if nothing was drawn since and front's
    // cursor was shown (a hidden one was never moved there).
    bool cursor_known = !all && !drew && front->cursor_on;
    bool cursor_moved = back.cursor_row != front->cursor_row || back.cursor_col != front->cursor_col;
    if (back.cursor_on && (!cursor_known || cursor_moved))
        *out += tparm_text(caps.cup, back.cursor_row, back.cursor_col);
    if (all || back.cursor_on != front->cursor_on)
        *out += back.cursor_on ? caps.cnorm : caps.civis;
    front->rows = back.rows;
    front->cols = back.cols;
    front->mono = back.mono;
    for (int r = 0; r < back.rows; r++)
        memcpy(&front->cells[r * kFrameStride], &back.cells[r * kFrameStride], sizeof(uint16_t) * (size_t)back.cols);
    front->cursor_row = back.cursor_row;
    front->cursor_col = back.cursor_col;
    front->cursor_on = back.cursor_on;
}

} // namespace real
