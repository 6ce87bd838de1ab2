// keys.cpp - bytes from a terminal in raw mode to BIOS key words (scan code << 8 | char).
//
// Sequences understood (xterm, tmux, the Linux console):
//   ESC [ A/B/C/D, ESC O A/B/C/D      arrows (modifier parameters such as 1;5 are ignored)
//   ESC [ H, ESC [ F, ESC O H/F        Home, End
//   ESC [ n ~                          1/7 Home, 2 Ins, 3 Del, 4/8 End, 5 PgUp, 6 PgDn,
//                                      11-15, 17-21 F1-F10, 23/24 F11/F12
//   ESC O P/Q/R/S, ESC [ [ A-E         F1-F4 (xterm), F1-F5 (Linux console)
//   ESC x (x printable)                Alt-x: character 0, the key's scan code
// A lone ESC is the Escape key once no further byte follows within the caller's quiet time
// (flush_escape). UTF-8 input is taken back to code page 437 where the character exists.
#include <string.h>

#include "pc/host/real/real.h"

namespace real {

namespace {

// US keyboard scan codes of the printable characters 0x20-0x7E (shifted and unshifted).
const uint8_t kScan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35, // ' ' to /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,                                     // 0-9
    0x27, 0x27, 0x33, 0x0D, 0x34, 0x35, 0x03,                                                       // : ; < = > ? @
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,                   // A-M
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,                   // N-Z
    0x1A, 0x2B, 0x1B, 0x07, 0x0C, 0x29,                                                             // [ \ ] ^ _ `
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,                   // a-m
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,                   // n-z
    0x1A, 0x2B, 0x1B, 0x29,                                                                         // { | } ~
};

constexpr uint16_t kEscape = 0x011B, kEnter = 0x1C0D, kBackspace = 0x0E08, kTab = 0x0F09;
constexpr uint16_t kUp = 0x4800, kDown = 0x5000, kRight = 0x4D00, kLeft = 0x4B00;
constexpr uint16_t kHome = 0x4700, kEnd = 0x4F00, kPgUp = 0x4900, kPgDn = 0x5100;
constexpr uint16_t kIns = 0x5200, kDel = 0x5300;
constexpr uint16_t kF11 = 0x8500, kF12 = 0x8600;

uint16_t fkey(int n) { return (uint16_t)((0x3B + n - 1) << 8); } // F1..F10

// A finished sequence after ESC (pending[0] is ESC). 0: not a key we know (dropped).
uint16_t decode(const uint8_t *s, int n) {
    uint8_t kind = s[1];
    uint8_t final = s[n - 1];
    if (kind == 'O' && n == 3) {
        switch (final) {
        case 'A': return kUp;
        case 'B': return kDown;
        case 'C': return kRight;
        case 'D': return kLeft;
        case 'H': return kHome;
        case 'F': return kEnd;
        case 'P': return fkey(1);
        case 'Q': return fkey(2);
        case 'R': return fkey(3);
        case 'S': return fkey(4);
        }
        return 0;
    }
    if (kind != '[')
        return 0;
    if (n == 4 && s[2] == '[' && final >= 'A' && final <= 'E')
        return fkey(final - 'A' + 1);
    switch (final) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case '~': {
        int v = 0;
        for (int i = 2; i < n - 1 && s[i] >= '0' && s[i] <= '9'; i++)
            v = v * 10 + (s[i] - '0');
        switch (v) {
        case 1: case 7: return kHome;
        case 2: return kIns;
        case 3: return kDel;
        case 4: case 8: return kEnd;
        case 5: return kPgUp;
        case 6: return kPgDn;
        case 11: case 12: case 13: case 14: case 15: return fkey(v - 10);
        case 17: case 18: case 19: case 20: case 21: return fkey(v - 11);
        case 23: return kF11;
        case 24: return kF12;
        }
        return 0;
    }
    }
    return 0;
}

// Whether the bytes after ESC so far form a whole sequence.
bool complete(const uint8_t *s, int n) {
    if (n < 2)
        return false;
    if (s[1] == 'O')
        return n >= 3;
    if (s[1] != '[')
        return true; // Alt-x
    if (n == 2)
        return false;
    if (n == 3 && s[2] == '[')
        return false; // ESC [ [ x (Linux console F-keys)
    if (n == 4 && s[2] == '[')
        return true;
    return s[n - 1] >= 0x40 && s[n - 1] <= 0x7E;
}

uint16_t utf8_key(uint32_t u) {
    for (int c = 0x80; c < 256; c++)
        if (cp437_unicode((uint8_t)c) == u)
            return (uint16_t)c;
    return 0;
}

bool put(uint16_t w, uint16_t *words, int max, int *n) {
    if (*n >= max)
        return false;
    words[(*n)++] = w;
    return true;
}

} // namespace

uint16_t ascii_key(uint8_t c) {
    switch (c) {
    case 0x0D: return kEnter;
    case 0x0A: return 0x1C0A; // Ctrl-Enter
    case 0x1B: return kEscape;
    case 0x7F: case 0x08: return kBackspace;
    case 0x09: return kTab;
    case 0x00: return 0x0300; // Ctrl-@ (Ctrl-2)
    }
    if (c > 26 && c < 0x20)
        return c; // Ctrl-\ and the like: no scan code worth guessing
    if (c < 0x20) // Ctrl-letter: the letter's scan code with the control character
        return (uint16_t)(kScan['a' + c - 1 - 0x20] << 8 | c);
    if (c < 0x7F)
        return (uint16_t)(kScan[c - 0x20] << 8 | c);
    return c; // a character of the upper half: no key of its own
}

int parse_keys(KeyParser *p, const uint8_t *data, int n, uint16_t *words, int max, bool *ctrl_c) {
    int out = 0;
    for (int i = 0; i < n; i++) {
        uint8_t b = data[i];
        if (p->npending > 0 && p->pending[0] == 0x1B) {
            if (p->npending == 1 && b == 0x1B) { // ESC ESC: the first was the Escape key
                put(kEscape, words, max, &out);
                continue;
            }
            p->pending[p->npending++] = b;
            if (p->npending == 2 && b != '[' && b != 'O') {
                // Alt-x for a printable x; anything else ends the sequence as Escape and a key
                p->npending = 0;
                if (b >= 0x20 && b < 0x7F) {
                    put((uint16_t)(kScan[b - 0x20] << 8), words, max, &out);
                } else {
                    put(kEscape, words, max, &out);
                    i--; // the byte again, on its own
                }
                continue;
            }
            if (complete(p->pending, p->npending)) {
                uint16_t w = decode(p->pending, p->npending);
                if (w)
                    put(w, words, max, &out);
                p->npending = 0;
            } else if (p->npending == (int)sizeof p->pending) {
                p->npending = 0; // too long for anything we know: dropped
            }
            continue;
        }
        if (p->npending > 0) { // inside a UTF-8 character
            p->pending[p->npending++] = b;
            int need = (p->pending[0] & 0xE0) == 0xC0 ? 2 : (p->pending[0] & 0xF0) == 0xE0 ? 3 : 4;
            if ((b & 0xC0) != 0x80) {
                p->npending = 0;
                i--;
                continue;
            }
            if (p->npending == need) {
                uint32_t u = need == 2 ? (uint32_t)(p->pending[0] & 0x1F) : need == 3 ? (uint32_t)(p->pending[0] & 0x0F)
                                                                                   : (uint32_t)(p->pending[0] & 0x07);
                for (int k = 1; k < need; k++)
                    u = u << 6 | (p->pending[k] & 0x3F);
                p->npending = 0;
                if (uint16_t w = utf8_key(u))
                    put(w, words, max, &out);
            }
            continue;
        }
        if (b == 0x1B || (b >= 0xC0 && b < 0xF8)) {
            p->pending[0] = b;
            p->npending = 1;
            continue;
        }
        if (b >= 0x80)
            continue; // a stray continuation byte
        if (b == 0x03) { // Ctrl-C: Ctrl-Break, as the BIOS stores it
            *ctrl_c = true;
            put(0x0000, words, max, &out);
            continue;
        }
        put(ascii_key(b), words, max, &out);
    }
    return out;
}

int flush_escape(KeyParser *p, uint16_t *words, int max) {
    int out = 0;
    if (p->npending == 1 && p->pending[0] == 0x1B)
        put(kEscape, words, max, &out);
    p->npending = 0; // an unfinished sequence or character is dropped
    return out;
}

} // namespace real
