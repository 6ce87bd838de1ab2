// keys.cpp - bytes from a terminal in raw mode to BIOS key words (scan code << 8 | char).
//
// Sequences understood (xterm, tmux, the Linux console):
//   ESC [ A/B/C/D, ESC O A/B/C/D      arrows (modifier parameters such as 1;5 are ignored)
//   ESC [ H, ESC [ F, ESC O H/F        Home, End
//   ESC [ n ~                          1/7 Home, 2 Ins, 3 Del, 4/8 End, 5 PgUp, 6 PgDn,
//                                      11-15, 17-21 F1-F10, 23/24 F11/F12
//   ESC O P/Q/R/S, ESC [ 1 ; m P-S     F1-F4 (xterm), ESC [ [ A-E  F1-F5 (Linux console)
//   ; m on a function key              xterm's modifier: Shift, Alt, Ctrl give their BIOS words
//   ESC [ Z                            Shift-Tab
//   ESC O M, ESC O j-y                 the keypad in application mode (Enter, * + - . / 0-9)
//   ESC x (x printable)                Alt-x: character 0, the key's scan code
// A lone ESC is the Escape key once no further byte follows within the caller's quiet time
// (flush_escape). A sequence broken by a byte that cannot be in it is dropped and the byte
// is read on its own. UTF-8 input is taken back to code page 437 where the character exists.
#include <errno.h>
#include <unistd.h>

#include "pc/host/linux/terminal/terminal.h"
#include "pc/hw.h"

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

constexpr uint16_t kUp = 0x4800, kDown = 0x5000, kRight = 0x4D00, kLeft = 0x4B00;
constexpr uint16_t kHome = 0x4700, kEnd = 0x4F00, kPgUp = 0x4900, kPgDn = 0x5100;
constexpr uint16_t kIns = 0x5200, kDel = 0x5300;

// Parser states: what the bytes so far began.
enum : uint8_t { kGround, kEsc, kCsi, kSs3, kConsole, kUtf8 };

constexpr uint16_t kParamCap = 9999; // a longer number means nothing here and must not overflow

// Function key n (1-12) with xterm's modifier parameter (2 Shift, 3 Alt, 5 Ctrl, ...: one
// more than the bits Shift 1, Alt 2, Ctrl 4). The BIOS gives Alt before Ctrl before Shift.
uint16_t fkey(int n, int modifier) {
    int bits = modifier >= 2 ? modifier - 1 : 0;
    if (n >= 11) {
        int base = bits & 2 ? 0x8B : bits & 4 ? 0x89 : bits & 1 ? 0x87 : 0x85;
        return (uint16_t)((base + n - 11) << 8);
    }
    int base = bits & 2 ? 0x68 : bits & 4 ? 0x5E : bits & 1 ? 0x54 : 0x3B;
    return (uint16_t)((base + n - 1) << 8);
}

// The keypad in application mode, ESC O j to ESC O y: * + , - . / 0-9 with their keypad scan codes.
const uint16_t kKeypad[16] = {
    0x372A, 0x4E2B, 0x0000, 0x4A2D, 0x532E, 0x352F,                                  // j k l m n o
    0x5230, 0x4F31, 0x5032, 0x5133, 0x4B34, 0x4C35, 0x4D36, 0x4737, 0x4838, 0x4939}; // p-y: 0-9

// The final bytes that mean the same key after ESC O and after ESC [: cursor keys, Home, End
// and F1-F4; 0: none of them.
uint16_t decode_shared(uint8_t final, int mod) {
    switch (final) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': case 'Q': case 'R': case 'S': return fkey(final - 'P' + 1, mod);
    }
    return 0;
}

// The key of a finished SS3 sequence (ESC O final); 0: none we know.
uint16_t decode_ss3(const KeyParser *p, uint8_t final) {
    int mod = p->nparams > 0 ? p->params[p->nparams - 1] : 0;
    if (uint16_t k = decode_shared(final, mod))
        return k;
    if (final == 'M')
        return KEY_ENTER;
    if (final >= 'j' && final <= 'y')
        return kKeypad[final - 'j'];
    return 0;
}

// The key of a finished CSI sequence (ESC [ params final); 0: none we know.
uint16_t decode_csi(const KeyParser *p, uint8_t final) {
    int first = p->nparams > 0 ? p->params[0] : 0;
    int mod = p->nparams > 1 ? p->params[1] : 0;
    if (uint16_t k = decode_shared(final, mod))
        return k;
    switch (final) {
    case 'Z': return KEY_SHIFT_TAB;
    case '~':
        switch (first) {
        case 1: case 7: return kHome;
        case 2: return kIns;
        case 3: return kDel;
        case 4: case 8: return kEnd;
        case 5: return kPgUp;
        case 6: return kPgDn;
        case 11: case 12: case 13: case 14: case 15: return fkey(first - 10, mod);
        case 17: case 18: case 19: case 20: case 21: return fkey(first - 11, mod);
        case 23: case 24: return fkey(first - 12, mod);
        }
        return 0;
    }
    return 0;
}

uint16_t utf8_key(uint32_t u) {
    for (int c = 0x80; c < 256; c++)
        if (cp437_unicode((uint8_t)c) == u)
            return (uint16_t)c;
    return 0;
}

struct Out {
    uint16_t *words;
    int max, n;
};

void put(Out *o, uint16_t w) {
    if (o->n < o->max)
        o->words[o->n++] = w;
}

void start_params(KeyParser *p, uint8_t state) {
    p->state = state;
    p->nparams = 0;
    for (uint16_t &v : p->params)
        v = 0;
    p->odd = false;
}

// One byte of a CSI or SS3 sequence. False: the byte cannot be in one (the sequence is dropped
// and the byte is to be read again on its own).
bool sequence_byte(KeyParser *p, uint8_t b, Out *o) {
    if (b >= '0' && b <= '9') {
        if (p->nparams == 0)
            p->nparams = 1;
        if (p->nparams <= 4) {
            uint16_t &v = p->params[p->nparams - 1];
            v = v > (kParamCap - 9) / 10 ? kParamCap : (uint16_t)(v * 10 + (b - '0'));
        }
        return true;
    }
    if (b == ';') {
        if (p->nparams == 0)
            p->nparams = 1;
        if (p->nparams < 5)
            p->nparams++;
        if (p->nparams <= 4)
            p->params[p->nparams - 1] = 0;
        return true;
    }
    if ((b >= 0x3C && b <= 0x3F) || (b >= 0x20 && b <= 0x2F) || b == ':') {
        p->odd = true; // private marker, intermediate, sub-parameter: a report or a key we do not know
        return true;
    }
    if (b >= 0x40 && b <= 0x7E) {
        if (p->nparams > 4)
            p->nparams = 4;
        uint16_t w = p->odd ? 0 : p->state == kCsi ? decode_csi(p, b) : decode_ss3(p, b);
        if (w)
            put(o, w);
        p->state = kGround;
        return true;
    }
    p->state = kGround;
    return false;
}

} // namespace

uint16_t ascii_key(uint8_t c) {
    switch (c) {
    case 0x0D: return KEY_ENTER;
    case 0x0A: return 0x1C0A; // Ctrl-Enter
    case 0x1B: return KEY_ESCAPE;
    case 0x7F: case 0x08: return KEY_BACKSPACE;
    case 0x09: return KEY_TAB;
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
    Out o = {words, max, 0};
    for (int i = 0; i < n; i++) {
        uint8_t b = data[i];
        switch (p->state) {
        case kEsc:
            if (b == '[') {
                start_params(p, kCsi);
            } else if (b == 'O') {
                start_params(p, kSs3);
            } else if (b == 0x1B) {
                put(&o, KEY_ESCAPE); // ESC ESC: the first was the Escape key
            } else if (b >= 0x20 && b < 0x7F) {
                put(&o, (uint16_t)(kScan[b - 0x20] << 8)); // Alt-x
                p->state = kGround;
            } else {
                put(&o, KEY_ESCAPE); // Escape, then the byte on its own
                p->state = kGround;
                i--;
            }
            continue;
        case kCsi:
            if (b == '[' && p->nparams == 0 && !p->odd) {
                p->state = kConsole;
                continue;
            }
            if (!sequence_byte(p, b, &o))
                i--;
            continue;
        case kSs3:
            if (!sequence_byte(p, b, &o))
                i--;
            continue;
        case kConsole: // ESC [ [ A-E: the Linux console's F1-F5
            p->state = kGround;
            if (b >= 'A' && b <= 'E')
                put(&o, fkey(b - 'A' + 1, 0));
            else if (b < 0x20 || b >= 0x7F)
                i--;
            continue;
        case kUtf8:
            if ((b & 0xC0) != 0x80) {
                p->state = kGround; // a broken character: dropped, the byte read on its own
                i--;
                continue;
            }
            p->utf8[p->nutf8++] = b;
            if (p->nutf8 == p->need) {
                uint32_t u = p->utf8[0] & (p->need == 2 ? 0x1F : p->need == 3 ? 0x0F : 0x07);
                for (int k = 1; k < p->need; k++)
                    u = u << 6 | (p->utf8[k] & 0x3F);
                p->state = kGround;
                if (uint16_t w = utf8_key(u))
                    put(&o, w);
            }
            continue;
        }
        if (b == 0x1B) {
            p->state = kEsc;
        } else if (b >= 0xC0 && b < 0xF8) {
            p->state = kUtf8;
            p->utf8[0] = b;
            p->nutf8 = 1;
            p->need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        } else if (b >= 0x80) {
            // a stray continuation byte: nothing
        } else if (b == 0x03) { // Ctrl-C: Ctrl-Break, as the BIOS stores it
            *ctrl_c = true;
            put(&o, KEY_CTRL_BREAK);
        } else {
            put(&o, ascii_key(b));
        }
    }
    return o.n;
}

bool key_pending(const KeyParser *p) { return p->state != kGround; }

int flush_escape(KeyParser *p, uint16_t *words, int max) {
    Out o = {words, max, 0};
    if (p->state == kEsc)
        put(&o, KEY_ESCAPE);
    p->state = kGround; // an unfinished sequence or character is dropped
    return o.n;
}

int read_keys(int fd, KeyParser *p, KeyBatch *out) {
    uint8_t buf[kKeyRead];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) {
        if (k == 0)
            errno = 0;
        return -1;
    }
    out->ctrl_c = false;
    return parse_keys(p, buf, (int)k, out->words, kKeyRead + 1, &out->ctrl_c);
}

} // namespace real
