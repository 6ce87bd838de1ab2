// The page table of a file and the line normaliser that both passes share.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"

int32_t next_offset;
int16_t carried_lines;

// dst must hold EXPANDED_BUF bytes when src comes from one fgets into LINE_BUF; longer
// sources are cut so that dst never overflows.
int16_t expand_line(const char *src, char *dst, int16_t state)
{
    int16_t col = 0;
    int16_t result = state;
    const int16_t room = EXPANDED_BUF - 1;
    for (; *src; src++) {
        unsigned char c = (unsigned char)*src;
        if (c > 13 && c != 26) { // the common byte: copied as it is
            if (col < room)
                dst[col++] = (char)c;
        } else if (c == '\f') {
            result = 0;
        } else if (c == '\n' || c == 26) {
        } else if (c == '\t') {
            int16_t n = (int16_t)(8 - col % 8);
            while (n-- > 0 && col < room)
                dst[col++] = ' ';
        } else if (col < room) {
            dst[col++] = (char)c;
        }
    }
    dst[col] = 0;
    return result;
}

// A source of nothing but NUL lines (a device such as /dev/zero) would keep the scan reading
// for ever without a key poll; after this many in a row the text is taken to have ended.
#define MAX_NUL_PIECES 32767

int16_t scan_page(FILE *file, page_entry *entry)
{
    static char line[LINE_BUF];
    int16_t at_form_feed = 0;
    int16_t nul_pieces = 0;

    entry->offset = next_offset;
    entry->carried = carried_lines;
    for (;;) {
        next_offset = (int32_t)ftell(file);
        if (!fgets(line, LINE_BUF, file) || line[0] == 26 || nul_pieces == MAX_NUL_PIECES) {
            entry->lines = carried_lines;
            return -1;
        }
        if (line[0] == 0) {
            nul_pieces++;
            continue;
        }
        nul_pieces = 0;
        // Whether the normalised line would report a form feed: only that is needed here.
        int16_t form_feed = strchr(line, '\f') != 0;
        if (form_feed && carried_lines == 0) {
            // A form feed before the page's first counted line opens nothing new.
            carried_lines = -1;
            form_feed = 0;
        }
        if (form_feed) {
            at_form_feed = 1;
            break;
        }
        carried_lines++;
        if (carried_lines >= lines_per_page)
            break;
    }
    entry->lines = carried_lines;
    if (at_form_feed) {
        carried_lines = 1; // the form-feed line opens the next page; next_offset is its start
    } else {
        next_offset = (int32_t)ftell(file);
        carried_lines = 0;
    }
    return 0;
}
