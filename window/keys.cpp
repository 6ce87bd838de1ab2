/*
 * keys.cpp - keyboard BIOS keys as signed codes, and the hardware cursor.
 */
#include <stddef.h>
#include <string.h>

#include "window/local.h"

// Turns BIOS key words into signed codes, with 0 kept for no key, and drives the hardware cursor
// through video calls. The wait repeats a peeking poll, running this hook between tries when it is
// set.
void (*wn_idle_hook)(void) = NULL;

/* Character code, or minus the scan code; Ctrl-Break's word 0 (and scan code 1) give -1. */
static int16_t key_code(uint16_t word)
{
    uint8_t ch = (uint8_t)(word & 0xFF);
    if (ch != 0)
        return ch;
    // Word 0x3B00 has no character, so scan code 59 gives -59.
    int16_t code = (int16_t)-(int16_t)(word >> 8);
    // A 0 here would read as no key, and wn_key_wait would never take the key.
    return code == 0 ? (int16_t)-1 : code;
}

int16_t wn_key_poll(void)
{
    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = KBD_PEEK << 8;
    if (wn_interrupt(INT_KEYBOARD, &r, &r) & PC_ZF)
        return 0;
    return key_code(r.ax);
}

int16_t wn_key_wait(void)
{
    while (wn_key_poll() == 0) {
        if (pc_ending())
            return 0; /* the machine ends the program: no key comes */
        if (wn_idle_hook != NULL)
            wn_idle_hook();
        pc_idle();
    }
    // The poll only peeked; this read removes the key from the BIOS buffer.
    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = KBD_READ << 8;
    wn_interrupt(INT_KEYBOARD, &r, &r);
    return key_code(r.ax);
}

uint16_t wn_sync_cursor(window *wn)
{
    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = VIDEO_SET_CURSOR << 8;
    // Screen row in DH, column in DL: top 5, row 2, left 10, col 3 give 0x070D.
    r.dx = (uint16_t)((wn->top + wn->row) * 256 + wn->left + wn->col);
    r.bx = wn_mode == VIDEO_MODE_MONO ? 0 : (uint16_t)(wn->page << 8);
    return wn_video_call(&r, &r);
}

uint16_t wn_set_cursor(int16_t row, int16_t col, window *wn)
{
    wn->row = row;
    wn->col = col;
    return wn_sync_cursor(wn);
}

void wn_read_cursor(int16_t *row, int16_t *col, int16_t page)
{
    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = VIDEO_READ_CURSOR << 8;
    r.bx = (uint16_t)((page & 0xFF) << 8);
    wn_video_call(&r, &r);
    if (row != NULL)
        *row = (int16_t)(r.dx >> 8);
    if (col != NULL)
        *col = (int16_t)(r.dx & 0xFF);
}
