/*
 * local.h - helpers shared by the window library's own files; not for callers.
 */
#ifndef WINDOW_LOCAL_H
#define WINDOW_LOCAL_H

#include "window/window.h"

/* A window has a frame when its definition exists and draws a horizontal line. */
int16_t wn_has_border(const window *wn);

/* The attribute byte that reaches video memory for attr (an index while translation is on). */
uint8_t wn_text_attr(const window *wn, uint8_t attr);

/* Byte offset of the window's video page within the text buffer. */
int16_t wn_page_base(const window *wn);

/* Stores the data segment and allocates wn_cell_buf when that has not happened yet. */
void wn_setup_data(void);

#endif
