/*
 * cells.cpp - repeated cells, runs along rows and columns, clearing, and screen images.
 */
#include <stddef.h>

#include "window/local.h"

uint8_t wn_text_attr(const window *wn, uint8_t attr)
{
    if (!wn_translate)
        return attr;
    const uint8_t *map = wn->attr_map != NULL ? wn->attr_map : wn_attr_map;
    /* Indexes past the 32 entries wrap round instead of reading beyond the map. */
    return map[attr & 31];
}

int16_t wn_fill(int16_t ch, int16_t count, window *wn)
{
    if (count == 0)
        return 1;
    if (count < 0)
        return -1;
    if (wn_data_seg == 0)
        wn_init();

    pc_far dst = *wn_video_addr(wn);
    /* Cells past the end of the video page belong to no window. */
    count = wn_page_cells(wn, dst.off, count);

    wn_cell_buf[0] = (uint16_t)(wn_text_attr(wn, wn->attr) << 8 | (uint8_t)ch);
    pc_far src = *wn_far_data(pc_data_off(wn_cell_buf));
    uint16_t kind = WN_KIND(WN_IN_MEMORY, wn->location); /* to the (checked) screen */
    wn_block((uint16_t)(kind | WN_FORM_FILL), count, src.off, src.seg, dst.off, dst.seg);
    return 1;
}

/* The first and last cell a run wrote, in screen order, for its one update request. */
struct run_span {
    int16_t first_row, first_col, last_row, last_col;
    int any;
};

static void span_add(run_span *s, int16_t row, int16_t col, int16_t end_col)
{
    if (!s->any || row < s->first_row || (row == s->first_row && col < s->first_col)) {
        s->first_row = row;
        s->first_col = col;
    }
    if (!s->any || row > s->last_row || (row == s->last_row && end_col > s->last_col)) {
        s->last_row = row;
        s->last_col = end_col;
    }
    s->any = 1;
}

static void span_refresh(const run_span *s, window *wn)
{
    if (s->any)
        wn_refresh(s->first_row, s->last_row, s->first_col, s->last_col, wn);
}

/* One run in progress: its batch, the cells it wrote, its result. */
struct run_state {
    uint8_t shadow;
    run_span span;
    int16_t result;
};

/* The start both runs share: 0 when the run ends at once with run->result, else 1 with
 * the run's batch begun. */
static int run_begin(int16_t count, window *wn, run_state *run)
{
    run_span none = {0, 0, 0, 0, 0};
    run->span = none;
    run->result = 1;
    if (count <= 0)
        return 0;
    if (wn_data_seg == 0)
        wn_init(); /* before the batch begins: set-up decides whether a shadow is in use */
    if (!wn_normalize(wn)) {
        run->result = 0;
        return 0;
    }
    run->shadow = wn_batch_begin();
    return 1;
}

/* Ends the run's batch with its one update request. */
static int16_t run_end(const run_state *run, window *wn)
{
    wn_batch_end(run->shadow);
    if (run->shadow)
        span_refresh(&run->span, wn);
    return run->result;
}

int16_t wn_hrun(int16_t ch, int16_t count, window *wn)
{
    run_state run;
    if (!run_begin(count, wn, &run))
        return run.result;
    int16_t width = (int16_t)(wn->right - wn->left + 1);

    while (count > 0) {
        int16_t piece = (int16_t)(width - wn->col);
        if (piece > count)
            piece = count;
        wn_fill(ch, piece, wn);
        span_add(&run.span, wn->row, wn->col, (int16_t)(wn->col + piece - 1));
        wn->col = (int16_t)(wn->col + piece);
        if (!wn_normalize(wn)) {
            run.result = 0;
            break;
        }
        count = (int16_t)(count - piece);
    }
    return run_end(&run, wn);
}

int16_t wn_vrun(int16_t ch, int16_t count, window *wn)
{
    run_state run;
    if (!run_begin(count, wn, &run))
        return run.result;
    int16_t height = (int16_t)(wn->bottom - wn->top + 1);

    for (int16_t i = 0; i < count; i++) {
        wn_fill(ch, 1, wn);
        span_add(&run.span, wn->row, wn->col, wn->col);
        wn->row++;
        if (wn->top + wn->row > wn->bottom) {
            if (wn->left + wn->col >= wn->right) {
                wn->row = height;
                wn->col = 0;
                run.result = 0;
                break;
            }
            wn->col++;
            wn->row = 0;
        }
    }
    return run_end(&run, wn);
}

void wn_clear(window *wn)
{
    if (wn_data_seg == 0)
        wn_init();
    uint8_t shadow = wn_batch_begin();
    int16_t height = (int16_t)(wn->bottom - wn->top + 1);
    int16_t width = (int16_t)(wn->right - wn->left + 1);

    wn->row = 0;
    wn->col = 0;
    for (int16_t i = 0; i < height; i++) {
        wn_fill(' ', width, wn);
        wn->row++;
    }
    if (shadow && height > 0 && width > 0)
        wn_refresh(0, (int16_t)(height - 1), 0, (int16_t)(width - 1), wn);
    wn->row = 0;
    wn_batch_end(shadow);
}

/* A transfer never moves more rows or columns than the screen has, and a saved block is
 * sized the same way, whatever the record says: the size of an odd record's whole image
 * can pass 16 bits, and the block must still hold what is moved into it. */
static int16_t screen_rows(int16_t rows)
{
    return rows < 0 ? 0 : rows > wn_rows ? wn_rows : rows;
}

static int16_t screen_cols(int16_t cols)
{
    return cols < 0 ? 0 : cols > wn_cols ? wn_cols : cols;
}

int16_t wn_image_size(int16_t coords, int16_t region, window *wn)
{
    /* Only the edges differ between the two rectangles; the cursor is the same. */
    uint8_t kept = wn->inner;
    wn_inner(coords, wn);
    int16_t height = (int16_t)(wn->bottom - wn->top + 1);
    int16_t width = (int16_t)(wn->right - wn->left + 1);
    wn_inner(kept, wn);
    int16_t rows = height, cols = width;
    switch (region) {
    case WN_REGION_CELL: rows = 1; cols = 1; break;
    case WN_REGION_ROW_REST: rows = 1; cols = (int16_t)(width - wn->col); break;
    case WN_REGION_ROW: rows = 1; break;
    case WN_REGION_BELOW: rows = (int16_t)(height - wn->row); break;
    case WN_REGION_COLUMN_REST: rows = (int16_t)(height - wn->row); cols = 1; break;
    case WN_REGION_COLUMN: cols = 1; break;
    default: break;
    }
    if (rows < 0)
        rows = 0;
    if (cols < 0)
        cols = 0;
    return (int16_t)(rows * cols * 2);
}

int16_t wn_image(uint8_t *buffer, window *wn, int16_t region, int16_t direction)
{
    if (buffer == NULL || (direction != WN_TO_BUFFER && direction != WN_TO_SCREEN))
        return 0;
    if (wn_data_seg == 0)
        wn_init();
    int16_t kept_row = wn->row, kept_col = wn->col;

    if (region == WN_REGION_COLUMN_REST || region == WN_REGION_COLUMN) {
        int16_t top = wn->top, left = wn->left, right = wn->right;
        wn->left = wn->right = (int16_t)(wn->left + wn->col);
        if (region == WN_REGION_COLUMN_REST)
            wn->top = (int16_t)(wn->top + wn->row);
        int16_t moved = wn_image(buffer, wn, WN_REGION_ALL, direction);
        wn->top = top;
        wn->left = left;
        wn->right = right;
        wn->row = kept_row;
        wn->col = kept_col;
        return moved;
    }

    uint8_t shadow = wn_batch_begin();
    int16_t location = wn->location;
    wn->location = WN_ON_SCREEN;

    if (region != WN_REGION_CELL && region != WN_REGION_ROW_REST)
        wn->col = 0;
    int16_t width = region == WN_REGION_CELL ? 1 : (int16_t)(wn->right - wn->left - wn->col + 1);
    if (region == WN_REGION_ALL)
        wn->row = 0;
    int16_t rows = (region >= WN_REGION_CELL && region <= WN_REGION_ROW)
                       ? 1
                       : (int16_t)(wn->bottom - wn->top - wn->row + 1);
    width = screen_cols(width);
    rows = screen_rows(rows);

    pc_far screen = *wn_video_addr(wn);
    pc_far buf = *wn_far_data(pc_data_off(buffer));
    uint16_t stride = (uint16_t)(wn_cols * 2);
    for (int16_t i = 0; i < rows; i++) {
        /* Rows or cells past the end of the page are neither read nor written; the buffer
         * keeps its layout. */
        int16_t cells = wn_page_cells(wn, screen.off, width);
        if (direction == WN_TO_SCREEN)
            wn_block((uint16_t)(WN_KIND(WN_IN_MEMORY, WN_ON_SCREEN) | WN_FORM_MOVE), cells,
                     buf.off, buf.seg, screen.off, screen.seg);
        else
            wn_block((uint16_t)(WN_KIND(WN_ON_SCREEN, WN_IN_MEMORY) | WN_FORM_MOVE), cells,
                     screen.off, screen.seg, buf.off, buf.seg);
        buf.off = (uint16_t)(buf.off + width * 2);
        screen.off = (uint16_t)(screen.off + stride);
    }

    if (direction == WN_TO_SCREEN && shadow && rows > 0 && width > 0)
        wn_refresh(wn->row, (int16_t)(wn->row + rows - 1), wn->col,
                   (int16_t)(wn->col + width - 1), wn);

    wn->row = kept_row;
    wn->col = kept_col;
    wn->location = location;
    wn_batch_end(shadow);
    return (int16_t)(rows * width * 2);
}

/* ---- Saved images ----
 * A block that wn_save (or wn_open) makes holds the cells and, after them, the place they
 * came from; every such block is on one list. Putting a known block back uses its own
 * place, so a record moved, grown or re-paged since can neither read past the block nor
 * spread its cells over other places. A block the library did not make (a caller's, filled
 * with wn_image) goes over the rectangle the record holds, as the caller means it to. */
struct saved_place {
    uint8_t *block;         /* the block itself: the cells, then this record */
    saved_place *next;
    int16_t top, bottom, left, right;
    uint8_t page;
};

#define PLACE_ALIGN 8 /* the record after the cells is aligned for its pointers */

static saved_place *saved_list = NULL;

/* The link that points at the block's record, or at the list's end (null) when the block
 * is not one of these. */
static saved_place **saved_link(const void *block)
{
    saved_place **link = &saved_list;
    while (*link != NULL && (*link)->block != block)
        link = &(*link)->next;
    return link;
}

uint8_t *wn_save_place(window *wn)
{
    int16_t size = (int16_t)(screen_rows((int16_t)(wn->bottom - wn->top + 1)) *
                             screen_cols((int16_t)(wn->right - wn->left + 1)) * 2);
    if (size <= 0)
        return (uint8_t *)wn_alloc(size); /* nothing to save: fails as an allocation does */
    int16_t at = (int16_t)((size + PLACE_ALIGN - 1) / PLACE_ALIGN * PLACE_ALIGN);
    uint8_t *block = (uint8_t *)wn_alloc((int16_t)(at + sizeof(saved_place)));
    if (block == NULL)
        return NULL;
    saved_place *place = (saved_place *)(void *)(block + at);
    place->block = block;
    place->top = wn->top;
    place->bottom = wn->bottom;
    place->left = wn->left;
    place->right = wn->right;
    place->page = wn->page;
    place->next = saved_list;
    saved_list = place;
    wn_image(block, wn, WN_REGION_ALL, WN_TO_BUFFER);
    return block;
}

void wn_restore_place(uint8_t *block, window *wn)
{
    const saved_place *place = *saved_link(block);
    if (place == NULL) {
        wn_image(block, wn, WN_REGION_ALL, WN_TO_SCREEN);
        return;
    }
    window at = *wn;
    at.top = place->top;
    at.bottom = place->bottom;
    at.left = place->left;
    at.right = place->right;
    at.page = place->page;
    at.row = 0;
    at.col = 0;
    wn_image(block, &at, WN_REGION_ALL, WN_TO_SCREEN);
}

void wn_saved_drop(const void *block)
{
    saved_place **link = saved_link(block);
    if (*link != NULL)
        *link = (*link)->next;
}

void wn_saved_forget(void)
{
    saved_list = NULL;
}

int16_t wn_save(window *wn)
{
    uint8_t kept = wn->inner;
    wn_inner(WN_OUTER, wn);
    uint8_t *block = wn_save_place(wn);
    if (block == NULL)
        return -1;
    /* An older image is replaced, not freed: a caller may hold it to restore it later. */
    wn->image = block;
    wn_inner(kept, wn);
    return 0;
}

int16_t wn_restore(window *wn)
{
    if (wn->image == NULL)
        return -1;
    uint8_t kept = wn->inner;
    wn_inner(WN_OUTER, wn);
    wn_restore_place(wn->image, wn);
    wn_inner(kept, wn);
    wn_free(wn->image);
    wn->image = NULL;
    return 0;
}
