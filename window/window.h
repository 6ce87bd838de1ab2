/*
 * window.h - rectangular text windows written straight into PC video memory.
 *
 * Usage idiom of a job window:
 *     window wn;                                   // caller-owned record
 *     wn_start();                                  // detect the screen first
 *     wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
 *     wn.save_under = 1;
 *     if (wn_open(&wn)) { wn_puts("Printing: ", &wn); ... wn_close(&wn); }
 *
 * Coordinates, counts and sizes are signed 16-bit. Operations take the window record last,
 * except the define operations, wn_printf, wn_image and wn_draw_border. Failures come back
 * as return values; the cause of the last one is in wn_error.
 */
#ifndef WINDOW_WINDOW_H
#define WINDOW_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include "pc/pc.h"

/* ---- Border definition: eight bytes, also readable as a string ---- */
struct border_def {
    uint8_t attr;         /* style attribute (map index once set-up runs with translation on) */
    uint8_t horizontal;   /* top and bottom edge character; 0 = no border */
    uint8_t vertical;     /* left and right edge character */
    uint8_t top_left;     /* corners, clockwise from the top left */
    uint8_t top_right;
    uint8_t bottom_right;
    uint8_t bottom_left;
    uint8_t end;          /* always 0 */
};

/* The five styles (characters in code page 437). Pass them by address. */
extern border_def wn_border_none;   /* 00 00 00 00 00 00 00 00 */
extern border_def wn_border_bar;    /* 70 20 20 20 20 20 20 00: spaces in reverse video */
extern border_def wn_border_block;  /* 07 B2 B2 B2 B2 B2 B2 00: dark shade */
extern border_def wn_border_double; /* 07 CD BA C9 BB BC C8 00 */
extern border_def wn_border_single; /* 07 C4 B3 DA BF D9 C0 00 */

/* ---- The window record ----
 * Owned by the caller; the library never allocates or frees one. Callers set title,
 * attr_map, save_under, options, scroll, attr and border_attr directly after defining;
 * image and under_image belong to the library while they are not null. The edges are the
 * outer rectangle (border included) while inner is 0 and the text area while it is 1. */
struct window {
    int16_t top;            /* top edge, screen row */
    int16_t bottom;         /* bottom edge, screen row, inclusive */
    int16_t left;           /* left edge, screen column */
    int16_t right;          /* right edge, screen column, inclusive */
    int16_t row;            /* cursor row, relative to top */
    int16_t col;            /* cursor column, relative to left */
    uint8_t attr;           /* text attribute, or map index while wn_translate is 1 */
    uint8_t page;           /* video page (ignored in mode 7) */
    int16_t options;        /* 1 word wrap, 2 keep rest of row, 4 one row and keep cursor,
                               8 move the hardware cursor after each row */
    int16_t location;       /* WN_ON_SCREEN; anything else is fatal */
    int16_t scroll;         /* lines one wn_puts may scroll up; 0 or less never */
    int16_t left_margin;    /* blank columns inside the left border */
    int16_t right_margin;   /* blank columns inside the right border */
    border_def *border;     /* frame, or null */
    uint8_t inner;          /* 1: edges are the text area (the window is open) */
    uint8_t *image;         /* wn_save / wn_restore buffer, or null */
    const char *title;      /* shown in the top border, or null */
    const uint8_t *attr_map;/* own 32-byte attribute map, or null for wn_attr_map */
    uint8_t *under_image;   /* screen under an open save-under window, with the rectangle and
                               page it was taken from (the library's own block), or null */
    uint8_t border_attr;    /* attribute of frame and title (translated like attr) */
    uint8_t save_under;     /* 1: save the screen under the window while it is open */
};

/* Where a window or a transfer's end lies: a window's location must be WN_ON_SCREEN. */
#define WN_ON_SCREEN 0
#define WN_IN_MEMORY 1

/* Coordinates of wn_inner and wn_image_size: the outer rectangle, or the text area. */
#define WN_OUTER 0
#define WN_INNER 1

/* Option bits of window.options. */
#define WN_WRAP 1        /* word wrap */
#define WN_KEEP_REST 2   /* leave the rest of the row as it is */
#define WN_ONE_ROW 4     /* cursor stays, one row only */
#define WN_SYNC_CURSOR 8 /* hardware cursor follows after each row */

/* ---- Register block of a BIOS call ---- */
struct wn_regs {
    uint16_t ax, bx, cx, dx, si, di, es, ds;
};

/* ---- Screen state (initial values before set-up in brackets) ---- */
extern uint8_t wn_mode;          /* BIOS video mode [7] */
extern int16_t wn_cols;          /* screen columns: 80, or 40 in modes 0 and 1 [80] */
extern int16_t wn_rows;          /* screen rows [25] */
extern int16_t wn_page_bytes;    /* bytes from one video page to the next [4096] */
extern uint16_t wn_video_seg;    /* text buffer segment, or the shadow buffer's [0xB000] */
extern uint16_t wn_video_off;    /* text buffer offset within wn_video_seg [0] */
extern uint8_t wn_snow;          /* 1: wait for horizontal retrace on every cell [0] */
extern uint8_t wn_snow_off;      /* 1 forbids retrace waiting [0] */
extern int16_t wn_ega;           /* 1: an EGA-class adapter is the active display [0] */
extern uint8_t wn_shadow;        /* before set-up: 1 look for a shadow buffer; after: in use [1] */
extern uint8_t wn_default_attr;  /* attribute (index) of a closed window's blanks [7] */
extern int16_t wn_translate;     /* attribute translation on [1] */
extern uint16_t wn_data_seg;     /* the program's data segment; 0 = not set up [0] */

/* Attribute translation: 32 pairs (monochrome, colour), and the map set-up fills. */
extern const uint8_t wn_attr_pairs[64];
extern const int16_t wn_attr_pairs_count;  /* 32 */
extern const int16_t wn_attr_pairs_stride; /* 2 */
extern uint8_t wn_attr_map[32];

/* The library's full-screen windows. */
extern window wn_screen;
extern window wn_fatal_screen;

/* 80 cells in the data segment, source of text writes; allocated by set-up (null before). */
extern uint16_t *wn_cell_buf;

/* Transfer kind by 2 x source location + destination location: {2, 0, 1, 3}. */
extern const uint8_t wn_kinds[4];
#define WN_KIND(from, to) (wn_kinds[2 * (from) + (to)])

/* wn_block transfer mode: kind in the low byte, form in the high byte. */
#define WN_SCREEN_TO_MEM 0
#define WN_MEM_TO_SCREEN 1
#define WN_SCREEN_TO_SCREEN 2
#define WN_MEM_TO_MEM 3
#define WN_FORM_MOVE 0x000   /* copy cells */
#define WN_FORM_CHARS 0x100  /* characters of successive cells, attribute of the first */
#define WN_FORM_FILL 0x200   /* the first cell repeated */
#define WN_KIND_MASK 0x00FF

/* Region codes of the screen images, from the rectangle the record holds and its cursor. */
#define WN_REGION_CELL 0        /* the cursor cell */
#define WN_REGION_ROW_REST 1    /* the cursor row from the cursor to the right edge */
#define WN_REGION_ROW 2         /* the cursor row, the whole width */
#define WN_REGION_BELOW 3       /* the rows from the cursor row down, the whole width */
#define WN_REGION_ALL 4         /* the whole rectangle */
#define WN_REGION_COLUMN_REST 5 /* the cursor column from the cursor row down */
#define WN_REGION_COLUMN 6      /* the cursor column, the whole height */

/* Directions of wn_image. */
#define WN_TO_BUFFER 0
#define WN_TO_SCREEN 1

/* Directions of wn_scroll: the BIOS's scroll functions. */
#define WN_SCROLL_UP 6
#define WN_SCROLL_DOWN 7

/* Columns of wn_puts_at that depend on the text's length. */
#define WN_COL_CENTRE (-1)
#define WN_COL_RIGHT (-2)

/* Last error: 0 none, 1 out of memory, 11 window cannot be opened. */
extern int16_t wn_error;
#define WN_ERR_NONE 0
#define WN_ERR_MEMORY 1
#define WN_ERR_OPEN 11

extern int16_t wn_printf_size;        /* bytes of the wn_printf buffer [133] */
extern void (*wn_idle_hook)(void);    /* run between empty polls of wn_key_wait [null] */

/* ---- Screen set-up and direct video access ---- */
void wn_init(void);
void wn_set_mode(int16_t mode);                 /* negative: EGA probe only */
int16_t wn_get_mode(void);                      /* 0 to 255 */
int16_t wn_load_attributes(int16_t column, int16_t count, int16_t stride,
                           const uint8_t *source, uint8_t *destination);
int16_t wn_probe_shadow(wn_regs *regs);
pc_far *wn_video_addr(window *wn);              /* static cell, overwritten by the next call */
/* Moves or fills count cells (see the transfer modes above); 1, or 0 for the very first call,
 * which only stores the data segment. Count is not held against the page: the window
 * operations hold their runs to it.
 * While a shadow buffer is in use (wn_shadow 1), a plain-path transfer whose destination is
 * the screen (kinds 1 and 2) is followed by one update request for exactly the cells it
 * wrote. Transfers to memory (kinds 0 and 3: saving an image, reading BIOS data) change
 * nothing on the screen, so they ask for nothing: a request for them would make the
 * multitasker copy a run of cells the transfer did not write, for instance the cells at the
 * BIOS data offset. This is deliberate; do not add requests after reads. Batch operations
 * (clear, scroll, runs, images) silence the requests and make one for their rectangle. */
int16_t wn_block(uint16_t mode, int16_t count, uint16_t src_off, uint16_t src_seg,
                 uint16_t dst_off, uint16_t dst_seg);
void wn_refresh(int16_t top, int16_t bottom, int16_t left, int16_t right, window *wn);
pc_far *wn_far_data(uint16_t offset);           /* static cell, overwritten by the next call */
[[noreturn]] void wn_fatal(const char *message, const char *detail);
uint16_t wn_interrupt(int16_t number, wn_regs *in, wn_regs *out); /* flags; in may be out */
uint16_t wn_video_call(wn_regs *in, wn_regs *out);

/* ---- Window record ---- */
void wn_start(void);
void wn_define(window *wn, int16_t top, int16_t left, int16_t height, int16_t width,
               border_def *border);
void wn_define_abs(window *wn, int16_t top, int16_t bottom, int16_t left, int16_t right,
                   int16_t left_margin, int16_t right_margin, border_def *border);
void wn_place(int16_t top, int16_t left, int16_t height, int16_t width, window *wn);
int16_t wn_inner(int16_t mode, window *wn);     /* WN_OUTER, WN_INNER; -1 other modes */
void wn_goto(int16_t row, int16_t col, window *wn);
int16_t wn_normalize(window *wn);               /* 0 when the cursor is below the window */
void *wn_alloc(int16_t size);
int16_t wn_free(void *block);

/* ---- Text output ---- */
const char *wn_put_line(const char *text, int16_t room, window *wn);
const char *wn_puts(const char *text, window *wn);
const char *wn_puts_at(int16_t row, int16_t col, const char *text, window *wn); /* or WN_COL_* */
int16_t wn_printf(window *wn, const char *format, ...);
int16_t wn_scroll(int16_t lines, int16_t direction, window *wn); /* WN_SCROLL_* */

/* ---- Keyboard and cursor ---- */
int16_t wn_key_poll(void);                      /* 0 when no key waits */
int16_t wn_key_wait(void);                      /* 0 when the machine ends the program */
uint16_t wn_set_cursor(int16_t row, int16_t col, window *wn);
uint16_t wn_sync_cursor(window *wn);
void wn_read_cursor(int16_t *row, int16_t *col, int16_t page);

/* ---- Cells, clearing and screen images ---- */
int16_t wn_fill(int16_t ch, int16_t count, window *wn);
int16_t wn_hrun(int16_t ch, int16_t count, window *wn);
int16_t wn_vrun(int16_t ch, int16_t count, window *wn);
void wn_clear(window *wn);
int16_t wn_image_size(int16_t coords, int16_t region, window *wn);
int16_t wn_image(uint8_t *buffer, window *wn, int16_t region, int16_t direction);
/* wn_save puts a new block with the outer rectangle's cells into image. An older pointer in
 * image is replaced, not freed: it is the caller's to keep, restore or free, so a caller that
 * saved twice can put the older one back into image and wn_restore it later. wn_restore puts
 * an image from wn_save back on the cells it was taken from, whatever the record holds by
 * then, and any other block (filled with wn_image) over the rectangle the record holds;
 * then it frees the block with wn_free. */
int16_t wn_save(window *wn);
int16_t wn_restore(window *wn);

/* ---- Opening and closing ----
 * wn_close puts back the background wn_open saved, on the cells it was taken from, whatever
 * has been done to the record since (moved, resized, another page, save_under changed). */
int16_t wn_open(window *wn);                    /* 1 opened, 0 not (see wn_error) */
int16_t wn_close(window *wn);
void wn_draw_border(window *wn, border_def *border);

#endif
