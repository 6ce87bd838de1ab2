/*
 * video.cpp - video addresses, the block mover and the multitasker's update requests.
 */
#include <stddef.h>
#include <string.h>

#include "window/local.h"

/* A horizontal retrace comes every 64 microseconds; a status register that never changes
 * (no CGA behind the port) must not hang the program. */
#define RETRACE_TRIES 1024

static pc_far video_cell;
static pc_far data_cell;

#define TEXT_BUFFER_BYTES 0x8000 /* the colour text buffer: B800:0000 to B800:7FFF */

int16_t wn_page_base(const window *wn)
{
    if (wn_mode == VIDEO_MODE_MONO)
        return 0;
    /* A page number outside the text buffer (a negative one counts as large) is held to
     * its last page: anything else would put cells before the buffer or past its end. */
    uint8_t page = wn->page;
    uint8_t last = (uint8_t)(TEXT_BUFFER_BYTES / wn_page_bytes - 1);
    if (page > last)
        page = last;
    return (int16_t)(page * wn_page_bytes);
}

int16_t wn_page_cells(const window *wn, uint16_t off, int16_t count)
{
    /* Offsets wrap within the segment, as the processor's do; one before the page start
     * comes out as a large distance into it. */
    uint16_t into = (uint16_t)(off - (uint16_t)(wn_video_off + wn_page_base(wn)));
    int16_t room = into < (uint16_t)wn_page_bytes ? (int16_t)(((uint16_t)wn_page_bytes - into) / 2) : 0;
    return count < room ? count : room;
}

void wn_store_data_seg(void)
{
    wn_data_seg = pc_data_seg();
}

uint8_t wn_batch_begin(void)
{
    uint8_t shadow = wn_shadow;
    wn_shadow = 0;
    return shadow;
}

void wn_batch_end(uint8_t shadow)
{
    wn_shadow = shadow;
}

pc_far *wn_video_addr(window *wn)
{
    if (wn_data_seg == 0)
        wn_init();
    if (wn->location != WN_ON_SCREEN)
        wn_fatal("The window element wn.location must be 0", "");

    int16_t base = wn_page_base(wn);
    int16_t off = (int16_t)(((wn->row + wn->top) * wn_cols + wn->left + wn->col) * 2 + base);
    int16_t last = (int16_t)(base + wn_page_bytes - 2);
    if (off > last)
        off = last;
    /* A cursor above or left of the page (only wn_goto can put it there) would reach
     * memory before the text buffer. */
    if (off < base)
        off = base;
    video_cell.off = (uint16_t)(wn_video_off + off);
    video_cell.seg = wn_video_seg;
    return &video_cell;
}

pc_far *wn_far_data(uint16_t offset)
{
    if (wn_data_seg == 0)
        wn_init();
    data_cell.off = offset;
    data_cell.seg = wn_data_seg;
    return &data_cell;
}

/* Waits for the start of the next horizontal retrace and leaves interrupts disabled, so
 * that the cell access that follows falls inside it. */
static void retrace_begin(void)
{
    int16_t tries = 0;
    while ((pc_inb(CGA_STATUS) & CGA_STATUS_DISPLAY_OFF) && tries < RETRACE_TRIES)
        tries++;
    pc_cli();
    tries = 0;
    while (!(pc_inb(CGA_STATUS) & CGA_STATUS_DISPLAY_OFF) && tries < RETRACE_TRIES)
        tries++;
}

static uint16_t sync_read(uint16_t seg, uint16_t off)
{
    retrace_begin();
    uint16_t cell = pc_peekw(seg, off);
    pc_sti();
    return cell;
}

static void sync_write(uint16_t seg, uint16_t off, uint16_t cell)
{
    retrace_begin();
    pc_pokew(seg, off, cell);
    pc_sti();
}

/* Characters with the first cell's attribute are a plain move when every source cell has that
 * attribute already, as a row built in wn_cell_buf has. The program's own data is looked at in
 * place; a source elsewhere, or one that wraps at the end of the segment, goes cell by cell. */
static int one_attribute(uint16_t src_off, uint16_t src_seg, int16_t count)
{
    if (src_seg != wn_data_seg || (uint32_t)src_off + 2u * (uint16_t)count > 0x10000ul)
        return 0;
    const uint8_t *cells = (const uint8_t *)pc_data_ptr(src_off);
    for (int16_t i = 1; i < count; i++)
        if (cells[2 * i + 1] != cells[1])
            return 0;
    return 1;
}

/* The forms as the mode's high byte holds them. */
#define FORM_MOVE (WN_FORM_MOVE >> 8)
#define FORM_CHARS (WN_FORM_CHARS >> 8)
#define FORM_FILL (WN_FORM_FILL >> 8)

int16_t wn_block(uint16_t mode, int16_t count, uint16_t src_off, uint16_t src_seg,
                 uint16_t dst_off, uint16_t dst_seg)
{
    if (wn_data_seg == 0) {
        wn_store_data_seg();
        return 0;
    }
    if (count <= 0)
        return 1;

    uint8_t kind = (uint8_t)(mode & WN_KIND_MASK);
    uint8_t form = (uint8_t)(mode >> 8);
    uint16_t first_dst = dst_off;

    /* The other forms read their source from the first cell on; only a move can overlap. */
    int backwards = form == FORM_MOVE && src_seg == dst_seg && (int16_t)dst_off > (int16_t)src_off;

    int src_screen = form == FORM_MOVE && kind != WN_MEM_TO_SCREEN && kind != WN_MEM_TO_MEM;
    int dst_screen = kind == WN_MEM_TO_SCREEN || kind == WN_SCREEN_TO_SCREEN;

    if (backwards) { /* both offsets name the last cell and step down */
        src_off = (uint16_t)(src_off + 2 * (count - 1));
        dst_off = (uint16_t)(dst_off + 2 * (count - 1));
    }
    /* Cell by cell: every transfer that must wait for retrace, and characters with one
     * attribute that their source cells do not all have; the rest is one block fill or move. */
    int sync = wn_snow == 1 && kind != WN_MEM_TO_MEM;
    if (sync || (form == FORM_CHARS && !one_attribute(src_off, src_seg, count))) {
        uint16_t first = form == FORM_MOVE ? 0 : pc_peekw(src_seg, src_off);
        int16_t step = backwards ? -2 : 2;
        for (int16_t i = 0; i < count; i++) {
            uint16_t cell;
            if (form == FORM_FILL)
                cell = first;
            else if (form == FORM_CHARS)
                cell = (uint16_t)((first & 0xFF00) | pc_peekb(src_seg, src_off));
            else if (sync && src_screen)
                cell = sync_read(src_seg, src_off);
            else
                cell = pc_peekw(src_seg, src_off);
            if (sync && dst_screen)
                sync_write(dst_seg, dst_off, cell);
            else
                pc_pokew(dst_seg, dst_off, cell);
            src_off = (uint16_t)(src_off + step);
            dst_off = (uint16_t)(dst_off + step);
        }
        if (sync)
            return 1; /* no update request follows the synchronised path */
    } else if (form == FORM_FILL) {
        pc_fillw(dst_seg, dst_off, pc_peekw(src_seg, src_off), (uint16_t)count);
    } else {
        pc_movew(dst_seg, dst_off, src_seg, src_off, (uint16_t)count, backwards);
    }

    /* Only cells that landed on the screen need the multitasker to copy them out. */
    if (wn_shadow == 1 && dst_screen) {
        wn_regs r;
        memset(&r, 0, sizeof r);
        r.ax = VIDEO_UPDATE << 8;
        r.cx = (uint16_t)count;
        r.es = dst_seg;
        r.di = first_dst;
        wn_video_call(&r, &r);
    }
    return 1;
}

void wn_refresh(int16_t top, int16_t bottom, int16_t left, int16_t right, window *wn)
{
    int16_t row = wn->row, col = wn->col;

    wn->row = top;
    wn->col = left;
    pc_far start = *wn_video_addr(wn);
    wn->row = bottom;
    wn->col = right;
    pc_far end = *wn_video_addr(wn);

    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = VIDEO_UPDATE << 8;
    r.es = start.seg;
    r.di = start.off;
    /* Both ends lie in the page; ends in the wrong order (a window whose edges cross)
     * cover nothing, and must not turn into a count of nearly 64 Ki cells. */
    int16_t cells = (int16_t)((int16_t)(end.off - start.off) / 2 + 1);
    if (cells > 0) {
        r.cx = (uint16_t)cells;
        wn_video_call(&r, &r);
    }

    wn->row = row;
    wn->col = col;
}
