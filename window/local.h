/*
 * local.h - helpers shared by the window library's own files; not for callers.
 */
#ifndef WINDOW_LOCAL_H
#define WINDOW_LOCAL_H

#include "pc/hw.h"
#include "window/window.h"

/* A window has a frame when its definition exists and draws a horizontal line. */
int16_t wn_has_border(const window *wn);

/* The attribute byte that reaches video memory for attr (an index while translation is on). */
uint8_t wn_text_attr(const window *wn, uint8_t attr);

/* Byte offset of the window's video page within the text buffer. */
int16_t wn_page_base(const window *wn);

/* count, or fewer: no more cells than lie from offset off (in wn_video_seg) to the end of
 * the window's video page, and none when off lies outside that page. Every writer holds
 * its count to this, so no record, however odd its edges, cursor or page, makes the library
 * touch a cell off the page. */
int16_t wn_page_cells(const window *wn, uint16_t off, int16_t count);

/* Stores the program's data segment in wn_data_seg: the first step of set-up. */
void wn_store_data_seg(void);

/* Stores the data segment and allocates wn_cell_buf when that has not happened yet. */
void wn_setup_data(void);

/* Saved images that know their place. wn_save_place saves the outer rectangle the record
 * holds (in outer coordinates) into a new block and notes where it came from; null, with
 * wn_error 1, when no block can be had. wn_restore_place puts a block back: one of these
 * where it was taken, any other over the rectangle the record holds; it frees nothing.
 * wn_free drops a block from the notes (wn_saved_drop); wn_forget forgets them all. */
uint8_t *wn_save_place(window *wn);
void wn_restore_place(uint8_t *block, window *wn);
void wn_saved_drop(const void *block);
void wn_saved_forget(void);

/* A batch: an operation that makes many transfers silences the per-transfer update
 * requests and asks once for its whole rectangle at the end:
 *     uint8_t shadow = wn_batch_begin();
 *     ... wn_fill, wn_block ...
 *     wn_batch_end(shadow);
 *     if (shadow) wn_refresh(top, bottom, left, right, wn);
 * wn_batch_begin returns whether a shadow buffer is in use (and so whether the batch owes
 * a refresh); wn_batch_end gives wn_shadow that value back. */
uint8_t wn_batch_begin(void);
void wn_batch_end(uint8_t shadow);

#endif
