/*
 * open.cpp - showing a window with its frame and title over a saved background, and
 * taking it off the screen again.
 */
#include <stddef.h>
#include <string.h>

#include "window/local.h"

int16_t wn_open(window *wn)
{
    /* Opening an open window reopens it: the background it covers goes back first, so
     * that the image saved below is the real screen and the old one is not lost. */
    if (wn->inner == WN_INNER || wn->under_image != NULL)
        wn_close(wn);
    wn_inner(WN_OUTER, wn);

    /* A negative margin would put the text area outside the window. */
    if (wn->right < 0 || wn->bottom < 0 || wn->left < 0 || wn->top < 0 || wn->left_margin < 0 ||
        wn->right_margin < 0) {
        wn_error = WN_ERR_OPEN;
        return 0;
    }
    if (wn->right > wn_cols - 1)
        wn->right = (int16_t)(wn_cols - 1);
    if (wn->bottom > wn_rows - 1)
        wn->bottom = (int16_t)(wn_rows - 1);

    int16_t frame = wn_has_border(wn) ? 2 : 0;
    if (wn->right - wn->left - wn->left_margin - wn->right_margin < frame ||
        wn->bottom - wn->top < frame) {
        wn_error = WN_ERR_OPEN;
        return 0;
    }

    if (wn->save_under == 1) {
        wn->under_image = wn_save_place(wn);
        if (wn->under_image == NULL)
            return 0;
    }

    wn_clear(wn);
    wn_draw_border(wn, wn->border);
    wn_inner(WN_INNER, wn);
    return 1;
}

void wn_draw_border(window *wn, border_def *border)
{
    if (border == NULL || border->horizontal == 0)
        return;

    int16_t kept_row = wn->row, kept_col = wn->col;
    uint8_t kept_inner = wn->inner, kept_attr = wn->attr;
    wn->row = 0;
    wn->col = 0;
    if (kept_inner == WN_INNER)
        wn_inner(WN_OUTER, wn);

    int16_t width = (int16_t)(wn->right - wn->left + 1);
    int16_t height = (int16_t)(wn->bottom - wn->top + 1);
    wn->attr = wn->border_attr;

    /* Each step goes on where the previous one left the cursor. */
    wn_hrun(border->top_left, 1, wn);
    wn_hrun(border->horizontal, (int16_t)(width - 2), wn);
    wn_vrun(border->top_right, 1, wn);
    wn_vrun(border->vertical, (int16_t)(height - 2), wn);
    wn_hrun(border->bottom_right, 1, wn);
    wn_goto(1, 0, wn);
    wn_vrun(border->vertical, (int16_t)(height - 2), wn);
    wn_hrun(border->bottom_left, 1, wn);
    wn_hrun(border->horizontal, (int16_t)(width - 2), wn);

    if (wn->title != NULL) {
        wn_goto(0, 1, wn);
        size_t length = strlen(wn->title);
        int16_t room = (int16_t)(width - 2);
        int16_t len = length < (size_t)(room > 0 ? room : 0) ? (int16_t)length : room;
        wn_put_line(wn->title, len, wn);
    }

    wn->attr = kept_attr;
    wn->col = kept_col;
    wn->row = kept_row;
    if (kept_inner == WN_INNER)
        wn_inner(WN_INNER, wn);
}

int16_t wn_close(window *wn)
{
    int16_t result = 0;
    wn_inner(WN_OUTER, wn);
    /* The saved background goes back on the cells it was taken from, whatever the record
     * holds by now; also when save_under was switched off while open. */
    if (wn->under_image != NULL) {
        wn_restore_place(wn->under_image, wn);
        wn_free(wn->under_image);
        wn->under_image = NULL;
        wn->row = 0;
        wn->col = 0;
    } else if (wn->save_under == 1) {
        result = -1; /* never opened, or its opening failed: the screen stays as it is */
        wn->row = 0;
        wn->col = 0;
    } else {
        uint8_t kept_attr = wn->attr;
        wn->attr = wn_default_attr;
        wn_clear(wn);
        wn->attr = kept_attr;
    }
    return result;
}
