/*
 * record.cpp - defining windows, their two rectangles, cursor folding and memory.
 */
#include <stddef.h>

#include "window/local.h"

// Fills in window records and keeps edges and cursor consistent. A record holds one rectangle at a
// time, outer or inner, and wn_inner converts it in place; wn_place goes to the outer form to set
// new edges, then back. wn_normalize folds a cursor past the right edge into the rows below.
// Memory calls report through wn_error.
int16_t wn_error = 0;

int16_t wn_has_border(const window *wn)
{
    return wn->border != NULL && wn->border->horizontal != 0;
}

void wn_start(void)
{
    if (wn_data_seg == 0)
        wn_init();
}

/* The edges as given, each held to the screen on its own side. */
static void set_edges(window *wn, int16_t top, int16_t bottom, int16_t left, int16_t right)
{
    // Edges may end up crossed: left 90 and right 99 on 80 columns become 90 and 79, a width of
    // -10, which wn_normalize treats as holding no cell.
    wn->top = top < 0 ? 0 : top;
    wn->left = left < 0 ? 0 : left;
    wn->bottom = bottom > wn_rows - 1 ? (int16_t)(wn_rows - 1) : bottom;
    wn->right = right > wn_cols - 1 ? (int16_t)(wn_cols - 1) : right;
}

void wn_define_abs(window *wn, int16_t top, int16_t bottom, int16_t left, int16_t right,
                   int16_t left_margin, int16_t right_margin, border_def *border)
{
    set_edges(wn, top, bottom, left, right);
    wn->row = 0;
    wn->col = 0;
    wn->attr = wn_translate ? 1 : 7;
    wn->page = 0;
    wn->options = WN_WRAP;
    wn->location = WN_ON_SCREEN;
    wn->scroll = 1;
    wn->left_margin = left_margin;
    wn->right_margin = right_margin;
    wn->border = border;
    wn->inner = WN_OUTER;
    wn->image = NULL;
    wn->title = NULL;
    wn->attr_map = NULL;
    // Cleared without being freed, so an open window must be closed before it is defined again.
    wn->under_image = NULL;
    wn->border_attr = wn_translate ? 1 : 7;
    wn->save_under = 0;
}

void wn_define(window *wn, int16_t top, int16_t left, int16_t height, int16_t width,
               border_def *border)
{
    wn_define_abs(wn, top, (int16_t)(top + height - 1), left, (int16_t)(left + width - 1), 1, 1,
                  border);
}

void wn_place(int16_t top, int16_t left, int16_t height, int16_t width, window *wn)
{
    // The given size is the outer one, so the record must be in outer form while its edges are
    // replaced.
    int was_inner = wn->inner == WN_INNER;
    if (was_inner)
        wn_inner(WN_OUTER, wn);
    set_edges(wn, top, (int16_t)(top + height - 1), left, (int16_t)(left + width - 1));
    if (was_inner)
        wn_inner(WN_INNER, wn);
}

int16_t wn_inner(int16_t mode, window *wn)
{
    uint8_t m = (uint8_t)(mode & 0xFF);
    if (m != WN_OUTER && m != WN_INNER)
        return -1;
    int16_t frame = wn_has_border(wn) ? 1 : 0;
    if (m == WN_OUTER && wn->inner == WN_INNER) {
        // Exact inverse of the inner step, provided margins and border have not changed in
        // between: with a frame and margin 1, left 10 becomes 12 and returns to 10. The test of
        // inner makes a repeated call harmless to the edges.
        wn->left = (int16_t)(wn->left - wn->left_margin - frame);
        wn->right = (int16_t)(wn->right + wn->right_margin + frame);
        wn->top = (int16_t)(wn->top - frame);
        wn->bottom = (int16_t)(wn->bottom + frame);
        wn->inner = WN_OUTER;
    } else if (m == WN_INNER && wn->inner == WN_OUTER) {
        wn->left = (int16_t)(wn->left + wn->left_margin + frame);
        wn->right = (int16_t)(wn->right - wn->right_margin - frame);
        wn->top = (int16_t)(wn->top + frame);
        wn->bottom = (int16_t)(wn->bottom - frame);
        wn->inner = WN_INNER;
    }
    return 1;
}

void wn_goto(int16_t row, int16_t col, window *wn)
{
    wn->row = row;
    wn->col = col;
}

int16_t wn_normalize(window *wn)
{
    int16_t width = (int16_t)(wn->right - wn->left + 1);
    /* A window without a single column holds no cell to write at. */
    if (width < 1) {
        wn->row = (int16_t)(wn->bottom - wn->top + 1);
        wn->col = 0;
        return 0;
    }
    // Width 10, row 1, col 23 folds to row 3, col 3.
    wn->row = (int16_t)(wn->row + wn->col / width);
    wn->col = (int16_t)(wn->col % width);
    if (wn->col < 0)
        wn->col = 0;
    if (wn->row < 0)
        wn->row = 0;
    if (wn->top + wn->row > wn->bottom) {
        // Parked just below the last row; the 0 tells wn_puts to scroll or stop.
        wn->row = (int16_t)(wn->bottom - wn->top + 1);
        wn->col = 0;
        return 0;
    }
    return 1;
}

void *wn_alloc(int16_t size)
{
    wn_error = WN_ERR_NONE;
    // A size of zero or less is reported as a memory failure too.
    void *block = size > 0 ? pc_alloc((uint16_t)size) : NULL;
    if (block == NULL)
        wn_error = WN_ERR_MEMORY;
    return block;
}

int16_t wn_free(void *block)
{
    wn_error = WN_ERR_NONE;
    if (block != NULL) {
        // Dropped before the release, so a later block at the same address is not taken for this
        // saved image.
        wn_saved_drop(block);
        pc_free(block);
    }
    return 1;
}
