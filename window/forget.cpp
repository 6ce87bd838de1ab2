/*
 * forget.cpp - the library's globals back to their load-time values, for tests.
 */
#include <stddef.h>
#include <string.h>

#include "window/local.h"
#include "window/testing.h"

void wn_forget(void)
{
    wn_mode = VIDEO_MODE_MONO;
    wn_cols = 80;
    wn_rows = 25;
    wn_page_bytes = 4096;
    wn_video_seg = VIDEO_MONO_SEG;
    wn_video_off = 0;
    wn_snow = 0;
    wn_snow_off = 0;
    wn_ega = 0;
    wn_shadow = 1;
    wn_default_attr = 7;
    wn_translate = 1;
    wn_data_seg = 0;
    memset(wn_attr_map, 0, sizeof wn_attr_map);
    wn_border_none.attr = 0x00;
    wn_border_bar.attr = 0x70;
    wn_border_block.attr = 0x07;
    wn_border_double.attr = 0x07;
    wn_border_single.attr = 0x07;
    memset(&wn_screen, 0, sizeof wn_screen);
    memset(&wn_fatal_screen, 0, sizeof wn_fatal_screen);
    wn_cell_buf = NULL; /* it lived in the old machine's heap, as did the saved images */
    wn_saved_forget();
    wn_error = 0;
    wn_printf_size = 133;
    wn_idle_hook = NULL;
}
