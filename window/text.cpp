/*
 * text.cpp - text at a window's cursor: rows with word wrap, positioned and formatted
 * writes, and scrolling.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "window/local.h"

int16_t wn_printf_size = 133;

#define ROW_CELLS 80 /* wn_cell_buf holds one row of the widest screen */

static int is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Writes n characters of text at the cursor through wn_cell_buf, then blanks the rest of
 * the room unless the window keeps it. */
static void write_row(const char *text, int16_t n, int16_t room, window *wn)
{
    pc_far dst = *wn_video_addr(wn);
    uint16_t kind = WN_KIND(WN_IN_MEMORY, wn->location); /* to the (checked) screen */
    uint16_t attr = (uint16_t)(wn_text_attr(wn, wn->attr) << 8);

    /* Whatever the edges and the cursor say, the row ends with the video page. */
    int16_t cells = wn_page_cells(wn, dst.off, n);
    if (cells > 0) {
        for (int16_t i = 0; i < cells; i++)
            wn_cell_buf[i] = (uint16_t)(attr | (uint8_t)text[i]);
        pc_far src = *wn_far_data(pc_data_off(wn_cell_buf));
        wn_block((uint16_t)(kind | WN_FORM_CHARS), cells, src.off, src.seg, dst.off, dst.seg);
    }
    if (!(wn->options & WN_KEEP_REST) && room > n) {
        int16_t col = wn->col;
        wn->col = (int16_t)(col + n);
        wn_fill(' ', (int16_t)(room - n), wn);
        wn->col = col;
    }
}

const char *wn_put_line(const char *text, int16_t room, window *wn)
{
    if (text == NULL)
        return NULL;
    if (wn_data_seg == 0)
        wn_init();
    /* The characters travel through wn_cell_buf: a row never holds more than it. */
    if (room > ROW_CELLS)
        room = ROW_CELLS;

    int16_t n = 0;
    const char *rest = text;
    int next_row = 1;
    int used_up = 0;
    int write = 0;

    if (room > 0) {
        int16_t i;
        write = 1;
        for (i = 0; i < room; i++) {
            if (text[i] == '\0') {
                n = i;
                used_up = 1;
                next_row = 0;
                break;
            }
            if (text[i] == '\n') {
                n = i;
                rest = text + i + 1;
                used_up = text[i + 1] == '\0';
                break;
            }
        }
        if (i == room) {
            n = room;
            char c = text[room];
            if (c == '\0') {
                used_up = 1;
            } else if (!(wn->options & WN_WRAP)) {
                rest = text + room;
            } else if (is_white(c)) {
                rest = text + room + 1;
                if (c != '\n')
                    while (*rest == ' ')
                        rest++;
            } else {
                int16_t k = (int16_t)(room - 1);
                while (k >= 0 && text[k] != ' ')
                    k--;
                if (k >= 0) {
                    n = (int16_t)(k + 1);
                    rest = text + k + 1;
                } else if (wn->col != 0) {
                    /* The word starts afresh on the next row; this row stays as it is. */
                    n = 0;
                    rest = text;
                    write = 0;
                } else {
                    rest = text + room;
                }
            }
        }
    }

    if (write)
        write_row(text, n, room, wn);

    if (wn->options & WN_ONE_ROW) {
        if (wn->options & WN_SYNC_CURSOR)
            wn_sync_cursor(wn);
        return NULL;
    }
    wn->col = (int16_t)(wn->col + n);
    if (next_row) {
        wn->row++;
        wn->col = 0;
    }
    if (wn->options & WN_SYNC_CURSOR)
        wn_sync_cursor(wn);
    return used_up ? NULL : rest;
}

const char *wn_puts(const char *text, window *wn)
{
    if (text == NULL)
        return NULL;
    if (wn_data_seg == 0)
        wn_init();
    int16_t scrolls = 0;
    if (!wn_normalize(wn) && wn->scroll > 0)
        scrolls = wn->scroll;
    do {
        if (scrolls > 0) {
            scrolls--;
            wn_scroll(1, WN_SCROLL_UP, wn);
        }
        if (!wn_normalize(wn))
            return text;
        text = wn_put_line(text, (int16_t)(wn->right - wn->left - wn->col + 1), wn);
    } while (text != NULL);
    return NULL;
}

const char *wn_puts_at(int16_t row, int16_t col, const char *text, window *wn)
{
    if (text == NULL)
        return NULL;
    size_t length = strlen(text);
    int16_t len = length > 32767 ? (int16_t)32767 : (int16_t)length;
    int16_t width = (int16_t)(wn->right - wn->left + 1);
    if (col == WN_COL_CENTRE)
        col = (int16_t)((width - len) / 2);
    else if (col == WN_COL_RIGHT)
        col = (int16_t)(width - len);
    if (col <= 0)
        col = 0;
    wn_goto(row, col, wn);
    return wn_puts(text, wn);
}

int16_t wn_printf(window *wn, const char *format, ...)
{
    char *buf = (char *)wn_alloc(wn_printf_size);
    if (buf == NULL)
        return 0;
    /* Longer results are cut to the buffer. */
    va_list args;
    va_start(args, format);
    vsnprintf(buf, (size_t)wn_printf_size, format, args);
    va_end(args);
    wn_puts(buf, wn);
    wn_free(buf);
    return 1;
}

/* Moves one row of a scroll, rows counted from the window's first; a row past the video
 * page moves only what lies in it. */
static void move_row(uint16_t kind, int16_t width, pc_far origin, int16_t from, int16_t to,
                     window *wn)
{
    uint16_t stride = (uint16_t)(wn_cols * 2);
    uint16_t src = (uint16_t)(origin.off + (uint16_t)from * stride);
    uint16_t dst = (uint16_t)(origin.off + (uint16_t)to * stride);
    int16_t cells = wn_page_cells(wn, dst, wn_page_cells(wn, src, width));
    wn_block((uint16_t)(kind | WN_FORM_MOVE), cells, src, origin.seg, dst, origin.seg);
}

int16_t wn_scroll(int16_t lines, int16_t direction, window *wn)
{
    if (wn_data_seg == 0)
        wn_init();
    if (lines < 0 || (direction != WN_SCROLL_UP && direction != WN_SCROLL_DOWN))
        return 1;

    int16_t height = (int16_t)(wn->bottom - wn->top + 1);
    int16_t width = (int16_t)(wn->right - wn->left + 1);
    int16_t kept_row = wn->row, kept_col = wn->col;

    if (lines == 0 || lines >= height) {
        wn_clear(wn);
        if (direction == WN_SCROLL_DOWN && lines != 0) {
            wn->row = height;
            wn->col = 0;
        }
        return 1;
    }

    if (width < 1)
        return 1; /* edges that cross hold no cell */
    uint8_t shadow = wn_batch_begin();
    wn->row = 0;
    wn->col = 0;
    pc_far origin = *wn_video_addr(wn); /* before location picks a kind: off the screen ends here */
    uint16_t kind = WN_KIND(wn->location, wn->location); /* screen to screen */

    if (direction == WN_SCROLL_UP) {
        for (int16_t i = lines < height - lines ? lines : (int16_t)(height - lines); i < height; i++) {
            if (i >= lines)
                move_row(kind, width, origin, i, (int16_t)(i - lines), wn);
            if (i >= height - lines) {
                wn->row = i;
                wn->col = 0;
                wn_fill(' ', width, wn);
            }
        }
        wn->row = (int16_t)(kept_row - lines);
    } else {
        int16_t from = (int16_t)(height - 1 - lines);
        if (from < lines - 1)
            from = (int16_t)(lines - 1);
        for (int16_t i = from; i >= 0; i--) {
            if (i + lines <= height - 1)
                move_row(kind, width, origin, i, (int16_t)(i + lines), wn);
            if (i <= lines - 1) {
                wn->row = i;
                wn->col = 0;
                wn_fill(' ', width, wn);
            }
        }
        wn->row = (int16_t)(kept_row + lines);
    }
    wn->col = 0;
    wn_normalize(wn);

    if (shadow)
        wn_refresh(0, (int16_t)(height - 1), 0, (int16_t)(width - 1), wn);
    wn->col = kept_col;
    wn_batch_end(shadow);
    return 1;
}
