// helper.cpp - HELPER.COM: a resident helper for the DOSBox tests, on the timer tick.
//
//   HELPER s<ticks> k<ticks>:<key> ...   stay resident; <ticks> timer ticks (18.2 a second)
//                                        after now, s saves the text screen and k puts the
//                                        key word (hex: scan code, character) into the BIOS
//                                        keyboard buffer, as a key press would
//   HELPER d <file>                      write the saved screen of the resident copy to file:
//                                        rows x 160 bytes (character, attribute), then the
//                                        cursor row, column and the video mode
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pc/pc.h"

namespace {

enum { KEYS_MAX = 8, SCREEN_BYTES = 25 * 160 };

struct resident {
    char signature[8];           // "SHFHELP" in the resident copy
    uint16_t tick;               // ticks since installation
    uint16_t snap_at;            // tick of the screen save, 0 none
    uint16_t snapped;            // 1 once saved
    uint16_t key_at[KEYS_MAX];   // ticks of the keys, 0 unused
    uint16_t key[KEYS_MAX];      // key words
    uint8_t cursor_row, cursor_col, mode;
    uint8_t screen[SCREEN_BYTES];
};

resident self = {"SHFHELP", 0, 0, 0, {0}, {0}, 0, 0, 0, {0}};

void put_key(uint16_t key) {
    uint16_t head = pc_peekw(0x40, 0x1A), tail = pc_peekw(0x40, 0x1C);
    uint16_t start = pc_peekw(0x40, 0x80), end = pc_peekw(0x40, 0x82);
    if (start == 0 || end <= start) start = 0x1E, end = 0x3E;
    uint16_t next = (uint16_t)(tail + 2);
    if (next >= end) next = start;
    if (next == head) return;  // full
    pc_pokew(0x40, tail, key);
    pc_pokew(0x40, 0x1C, next);
}

void on_tick(void) {
    self.tick = (uint16_t)(self.tick + 1);
    if (self.snap_at && self.tick == self.snap_at) {
        self.mode = pc_peekb(0x40, 0x49);
        uint16_t video = self.mode == 7 ? 0xB000 : 0xB800;
        pc_movew(pc_data_seg(), pc_data_off(self.screen), video, 0, SCREEN_BYTES / 2, 0);
        self.cursor_col = pc_peekb(0x40, 0x50);
        self.cursor_row = pc_peekb(0x40, 0x51);
        self.snapped = 1;
    }
    for (int i = 0; i < KEYS_MAX; i++)
        if (self.key_at[i] && self.tick == self.key_at[i]) put_key(self.key[i]);
}

pc_far get_vector(uint8_t n) {
    pc_regs r = {};
    r.ax = (uint16_t)(0x3500 | n);
    pc_int(0x21, &r);
    return pc_far{r.bx, r.es};
}

int dump(const char *name) {
    pc_far v = get_vector(0x1C);
    pc_far mine = pc_entry(on_tick);
    uint16_t at = pc_data_off(&self);
    char sig[8];
    for (int i = 0; i < 8; i++) sig[i] = (char)pc_peekb(v.seg, (uint16_t)(at + i));
    if (v.off != mine.off || memcmp(sig, "SHFHELP", 8) != 0) {
        printf("HELPER is not resident\n");
        return 2;
    }
    static resident copy;
    pc_movew(pc_data_seg(), pc_data_off(&copy), v.seg, at, (uint16_t)((sizeof copy + 1) / 2), 0);
    if (!copy.snapped) {
        printf("no screen saved (tick %u)\n", copy.tick);
        return 3;
    }
    FILE *f = fopen(name, "wb");
    if (!f) return 4;
    fwrite(copy.screen, 1, SCREEN_BYTES, f);
    fputc(copy.cursor_row, f);
    fputc(copy.cursor_col, f);
    fputc(copy.mode, f);
    fclose(f);
    return 0;
}

}  // namespace

int sheafout_main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "d")) return dump(argv[2]);
    int keys = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] == 's') {
            self.snap_at = (uint16_t)atoi(a + 1);
        } else if (a[0] == 'k' && keys < KEYS_MAX && strchr(a, ':')) {
            self.key_at[keys] = (uint16_t)atoi(a + 1);
            self.key[keys] = (uint16_t)strtoul(strchr(a, ':') + 1, 0, 16);
            keys++;
        } else {
            printf("HELPER s<ticks> k<ticks>:<key> ... | HELPER d <file>\n");
            return 1;
        }
    }
    pc_far e = pc_entry(on_tick);
    pc_regs r = {};
    r.ax = 0x251C;
    r.ds = e.seg;
    r.dx = e.off;
    pc_int(0x21, &r);
    // Stay resident with the whole 64 KiB segment: code, data and the entry's stack.
    r = pc_regs{};
    r.ax = 0x3100;
    r.dx = 0x1000;
    pc_int(0x21, &r);
    return 5;
}
