/*
 * screen.cpp - display detection, the screen globals, BIOS calls and the fatal exit.
 */
#include <stddef.h>
#include <string.h>

#include "pc/status.h"
#include "window/local.h"

// Holds the display state and sets the library up. wn_init makes the transfer buffer, reads the
// mode, probes for an EGA, derives segment, size and snow handling, defines the two full-screen
// windows and last looks for a shadow buffer. wn_set_mode with a real mode number switches the
// display and runs wn_init again. wn_fatal writes its message on the bottom row and exits.
// Register calls to the BIOS pass through wn_interrupt.
uint8_t wn_mode = VIDEO_MODE_MONO;
int16_t wn_cols = 80;
int16_t wn_rows = 25;
int16_t wn_page_bytes = 4096;
uint16_t wn_video_seg = VIDEO_MONO_SEG;
uint16_t wn_video_off = 0;
uint8_t wn_snow = 0;
uint8_t wn_snow_off = 0;
int16_t wn_ega = 0;
// Starts at 1 to ask wn_init for a probe; afterwards it tells whether a shadow buffer is in use.
// Once 0, later runs of wn_init skip the probe.
uint8_t wn_shadow = 1;
uint8_t wn_default_attr = 7;
int16_t wn_translate = 1;
uint16_t wn_data_seg = 0;

/* Monochrome column first, colour second. */
const uint8_t wn_attr_pairs[64] = {
    0x07, 0x07, 0x07, 0x17, 0x70, 0x71, 0x0F, 0x1F, /* 0-3 */
    0x8F, 0x84, 0x0F, 0x71, 0x70, 0x04, 0x0F, 0x1F, /* 4-7 */
    0x0F, 0x13, 0x70, 0x30, 0x70, 0x71, 0x00, 0x11, /* 8-11 */
    0x70, 0x10, 0x70, 0x71, 0x07, 0x12, 0x07, 0x13, /* 12-15 */
    0x70, 0x14, 0x70, 0x15, 0x07, 0x16, 0x07, 0x17, /* 16-19 */
    0, 0, 0, 0, 0, 0, 0, 0,                         /* 20-23 */
    0, 0, 0, 0, 0, 0, 0, 0,                         /* 24-27 */
    0, 0, 0, 0, 0, 0, 0, 0,                         /* 28-31 */
};
const int16_t wn_attr_pairs_count = 32;
const int16_t wn_attr_pairs_stride = 2;
uint8_t wn_attr_map[32];

// The zero horizontal byte makes wn_has_border report no frame, so this border takes no room from
// the window.
border_def wn_border_none = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0};
border_def wn_border_bar = {0x70, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0};
border_def wn_border_block = {0x07, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0};
border_def wn_border_double = {0x07, 0xCD, 0xBA, 0xC9, 0xBB, 0xBC, 0xC8, 0};
border_def wn_border_single = {0x07, 0xC4, 0xB3, 0xDA, 0xBF, 0xD9, 0xC0, 0};

window wn_screen;
window wn_fatal_screen;

uint16_t *wn_cell_buf = NULL;

const uint8_t wn_kinds[4] = {WN_SCREEN_TO_SCREEN, WN_SCREEN_TO_MEM, WN_MEM_TO_SCREEN,
                             WN_MEM_TO_MEM};

// One row of 80 columns, two bytes a cell: character and attribute.
#define WN_CELL_BUF_CELLS 80

void wn_setup_data(void)
{
    if (wn_data_seg == 0)
        wn_store_data_seg();
    if (wn_cell_buf == NULL) {
        wn_cell_buf = (uint16_t *)pc_alloc(WN_CELL_BUF_CELLS * 2);
        /* Without its transfer buffer the library cannot even show a message. */
        if (wn_cell_buf == NULL)
            pc_exit(STATUS_WINDOW);
        memset(wn_cell_buf, 0, WN_CELL_BUF_CELLS * 2);
    }
}

void wn_init(void)
{
    wn_setup_data();
    wn_mode = (uint8_t)wn_get_mode();
    // With -1 this only probes for an EGA and returns before it could call wn_init again. It must
    // come before wn_snow is worked out, which depends on wn_ega.
    wn_set_mode(-1);

    /* The monochrome column serves the grey-shade modes too. */
    int16_t column =
        (wn_mode == VIDEO_MODE_BW40 || wn_mode == VIDEO_MODE_BW80 || wn_mode == VIDEO_MODE_MONO) ? 0 : 1;
    wn_load_attributes(column, wn_attr_pairs_count, wn_attr_pairs_stride, wn_attr_pairs,
                       wn_attr_map);

    wn_rows = 25;
    wn_video_off = 0;
    if (wn_mode == VIDEO_MODE_MONO) {
        wn_video_seg = VIDEO_MONO_SEG;
        wn_snow = 0;
        wn_cols = 80;
        wn_page_bytes = 4096;
    } else {
        wn_video_seg = VIDEO_COLOUR_SEG;
        // Snow handling is for colour adapters without an active EGA, unless wn_snow_off forbids
        // it.
        wn_snow = (wn_snow_off || wn_ega) ? 0 : 1;
        if ((int8_t)wn_mode > VIDEO_MODE_CO40) {
            wn_cols = 80;
            wn_page_bytes = 4096;
        } else {
            // 40 by 25 cells of two bytes take 2000 bytes of a 2048-byte page; 80 columns take
            // 4000 of 4096.
            wn_cols = 40;
            wn_page_bytes = 2048;
        }
    }

    // Needs wn_rows and wn_cols settled first: they give the edges here, and wn_define_abs clamps
    // to them as well.
    wn_define_abs(&wn_screen, 0, wn_rows - 1, 0, wn_cols - 1, 0, 0, &wn_border_none);
    wn_define_abs(&wn_fatal_screen, 0, wn_rows - 1, 0, wn_cols - 1, 0, 0, &wn_border_none);

    if (wn_translate == 0) {
        wn_default_attr = 7;
    } else {
        // With translation on, attributes are indexes into wn_attr_map, not raw bytes: the bar's 2
        // stands for 70h in monochrome and 71h in colour.
        wn_default_attr = 0;
        wn_screen.attr = 0;
        wn_fatal_screen.attr = 0;
        wn_border_bar.attr = 2;
        wn_border_block.attr = 1;
        wn_border_single.attr = 1;
        wn_border_double.attr = 1;
    }

    // Comes last because the probe compares its answer with the segment and offset chosen above.
    if (wn_shadow) {
        wn_regs scratch;
        memset(&scratch, 0, sizeof scratch);
        wn_probe_shadow(&scratch);
    }
}

/* One BIOS-data word into the first cell of wn_cell_buf, or back. */
static void bda_to_cell(uint16_t off)
{
    pc_far *buf = wn_far_data(pc_data_off(wn_cell_buf));
    wn_block(WN_MEM_TO_MEM | WN_FORM_MOVE, 1, off, BDA_SEG, buf->off, buf->seg);
}

static void cell_to_bda(uint16_t off)
{
    pc_far *buf = wn_far_data(pc_data_off(wn_cell_buf));
    wn_block(WN_MEM_TO_MEM | WN_FORM_MOVE, 1, buf->off, buf->seg, off, BDA_SEG);
}

void wn_set_mode(int16_t mode)
{
    // The probe below reads BIOS data through wn_cell_buf, so the buffer must exist even when this
    // is the first call made.
    wn_setup_data();
    wn_ega = 0;

    // The display type for the equipment word: mode 7 gives monochrome, 0 and 1 give 40 columns,
    // the rest 80. A probe with -1 returns before it is used.
    uint8_t display = EQUIP_VIDEO_COLOUR80;
    if (mode == VIDEO_MODE_MONO)
        display = EQUIP_VIDEO_MONO;
    else if (mode < VIDEO_MODE_BW80)
        display = EQUIP_VIDEO_COLOUR40;

    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = VIDEO_ALT_SELECT << 8;
    r.bx = 0xFF00 | VIDEO_EGA_INFO; /* BH stays FFh without an EGA BIOS */
    wn_video_call(&r, &r);
    if ((r.bx >> 8) != 0xFF) {
        bda_to_cell(BDA_EGA_INFO);
        // An EGA BIOS may be present while another adapter is the active one; only an active EGA
        // counts.
        if ((wn_cell_buf[0] & EGA_INFO_INACTIVE) == 0)
            wn_ega = 1;
    }

    /* Only a BIOS mode number switches the display; anything else is the probe alone. */
    if (mode < 0 || mode > 255)
        return;

    bda_to_cell(BDA_EQUIPMENT);
    // Only the video bits of the low byte change; the other equipment bits and the high byte go
    // back as read.
    wn_cell_buf[0] = (uint16_t)((wn_cell_buf[0] & 0xFF00) |
                                ((wn_cell_buf[0] & (uint8_t)~EQUIP_VIDEO) | display));
    // Stored before the mode call, because the BIOS consults the equipment word when it sets a
    // mode.
    cell_to_bda(BDA_EQUIPMENT);

    memset(&r, 0, sizeof r);
    r.ax = (uint16_t)(VIDEO_SET_MODE << 8 | mode);
    wn_video_call(&r, &r);
    // Segment, columns, page size and attributes all depend on the mode, so they are derived
    // afresh.
    wn_init();
}

int16_t wn_get_mode(void)
{
    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = VIDEO_GET_MODE << 8;
    wn_video_call(&r, &r);
    return (int16_t)(r.ax & 0xFF);
}

int16_t wn_load_attributes(int16_t column, int16_t count, int16_t stride,
                           const uint8_t *source, uint8_t *destination)
{
    if (!wn_translate)
        return 0;
    // Entry 3 of the colour column is source[2 * 3 + 1], which is 1Fh in wn_attr_pairs.
    for (int16_t i = 0; i < count; i++)
        destination[i] = source[stride * i + column];
    return 1;
}

int16_t wn_probe_shadow(wn_regs *regs)
{
    regs->ax = VIDEO_GET_BUFFER << 8;
    regs->di = 0;
    regs->es = (wn_video_seg == VIDEO_MONO_SEG) ? VIDEO_MONO_SEG : VIDEO_COLOUR_SEG;
    wn_interrupt(INT_VIDEO, regs, regs);
    // ES:DI went in as the adapter's own address, and comes back unchanged when nothing supplies a
    // shadow buffer. Any other address becomes the target for writes, and as ordinary memory it
    // needs no snow handling.
    if (regs->di != wn_video_off || regs->es != wn_video_seg) {
        wn_video_seg = regs->es;
        wn_video_off = regs->di;
        wn_snow = 0;
        wn_shadow = 1;
    } else {
        wn_shadow = 0;
    }
    return wn_shadow;
}

[[noreturn]] void wn_fatal(const char *message, const char *detail)
{
    // Lets a failure be reported even before any other call has set the library up.
    if (wn_data_seg == 0)
        wn_init();
    wn_fatal_screen.location = WN_ON_SCREEN; /* the message itself must reach the screen */
    // Relative to the window's top, since wn_set_cursor adds the top edge itself: 24 on 25 rows.
    int16_t last = wn_fatal_screen.bottom - wn_fatal_screen.top;
    wn_set_cursor(last, 0, &wn_fatal_screen);
    wn_puts(message, &wn_fatal_screen);
    wn_puts(detail, &wn_fatal_screen);
    /* The line ends go in one write: the second finds the cursor below the last row and
     * is dropped, so the message stays on the bottom row. */
    wn_puts("\n\n", &wn_fatal_screen);
    wn_set_cursor(last, 0, &wn_fatal_screen);
    pc_exit(STATUS_WINDOW);
}

/* The two register blocks are the same eight words in the same order. */
static_assert(sizeof(wn_regs) == sizeof(pc_regs), "wn_regs and pc_regs differ");

uint16_t wn_interrupt(int16_t number, wn_regs *in, wn_regs *out)
{
    // Working on a copy lets in and out be the same block, as the callers here pass them. The
    // returned flags carry results such as the zero flag wn_key_poll tests.
    pc_regs r;
    memcpy(&r, in, sizeof r);
    uint16_t flags = pc_int((uint8_t)number, &r);
    memcpy(out, &r, sizeof r);
    return flags;
}

uint16_t wn_video_call(wn_regs *in, wn_regs *out)
{
    return wn_interrupt(INT_VIDEO, in, out);
}
