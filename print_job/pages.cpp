// The page table of a file and the line normaliser that both passes share.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"

int32_t next_offset;
int16_t carried_lines;
char job_line[LINE_BUF];

// dst must hold EXPANDED_BUF bytes when src comes from one fgets into LINE_BUF; longer
// sources are cut so that dst never overflows.
int16_t expand_line(const char *src, char *dst, int16_t state)
{
    int16_t col = 0;
    int16_t result = state;
    const int16_t room = EXPANDED_BUF - 1;
    for (;; src++) {
        // The common byte is copied as it is; a run of them costs a test of its class and of
        // the room a byte, and nothing else.
        char *d = dst + col;
        char *end = dst + room;
        unsigned char c;
        while ((c = (unsigned char)*src) > 13 && c != 26 && d < end) {
            *d++ = (char)c;
            src++;
        }
        col = (int16_t)(d - dst);
        if (c == 0)
            break;
        if (c > 13 && c != 26) { // dst is full: the rest of the run is dropped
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

// A form feed anywhere in the line counts, as expand_line reports it.
int16_t job_walk_line(job_walk *w, const char *line)
{
    if (!line || line[0] == 26)
        return JOB_LINE_END;
    if (line[0] == 0)
        return JOB_LINE_SKIP;
    int16_t carried = w->carried;
    w->carried = 0;
    if (strchr(line, '\f')) {
        if (carried) {
            w->counted++;
            return JOB_LINE_CARRIED;
        }
        if (w->counted == 0)
            return JOB_LINE_OPENER;
        return JOB_LINE_BREAK;
    }
    w->counted++;
    return JOB_LINE_COUNTED;
}

// The form-feed line that ends a page is read by this call and opens the next page: the
// next call starts with it counted (carried_lines 1) and does not read it again.
int16_t scan_page(FILE *file, page_entry *entry)
{
    char *line = job_line;
    job_walk w = {carried_lines, 0};

    entry->offset = next_offset;
    entry->carried = carried_lines;
    for (;;) {
        next_offset = (int32_t)ftell(file);
        const char *got = fgets(line, LINE_BUF, file);
        int16_t kind = job_walk_line(&w, got);
        if (kind == JOB_LINE_END) {
            entry->lines = w.counted;
            return -1;
        }
        if (kind == JOB_LINE_BREAK) {
            entry->lines = w.counted;
            carried_lines = 1; // next_offset is the start of the form-feed line
            return 0;
        }
        // The count is tested after a line of this call: an opener with N below 1 fills
        // the page with 0 lines.
        if (kind != JOB_LINE_SKIP && w.counted >= settings.lines_per_page)
            break;
    }
    entry->lines = w.counted;
    next_offset = (int32_t)ftell(file);
    carried_lines = 0;
    return 0;
}
