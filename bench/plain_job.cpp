// plain_job.cpp - the job's own file work in plain C, without the emulated PC, windows or
// keyboard: the forward scan (fgets into 257 bytes, ftell per line), then the pages last
// first (fseek per page, fgets, expand_line, buffered fwrite), CR FF page ends. bench/run.py
// times it as row (f): the least that this way of reading the file costs on this host, so
// that the distance of (b) and (c) from the floor can be told apart from the algorithm's.
//     sheafout_plain FILE OUT
#include <cstdio>
#include <cstring>

#include "print_job/print_job.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE OUT\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    FILE *o = fopen(argv[2], "wb");
    if (!f || !o) {
        perror("sheafout_plain");
        return 1;
    }
    fseek(f, 0L, SEEK_SET);
    static page_entry table[MAX_PAGES];
    settings.lines_per_page = 57;
    next_offset = 0;
    carried_lines = 0;
    int16_t count = 0;
    for (;;) {
        if (scan_page(f, &table[count]) == -1) {
            if (table[count].lines != 0)
                count++;
            break;
        }
        if (++count == MAX_PAGES)
            break;
    }
    // Page output as print_pages makes it, less the key poll, the echo and the counters.
    static char line[LINE_BUF], out[EXPANDED_BUF];
    for (int i = count - 1; i >= 0; i--) {
        const page_entry *e = &table[i];
        int16_t remaining = e->lines;
        if (remaining <= 0)
            continue;
        fseek(f, (long)e->offset, SEEK_SET);
        int16_t counted_any = e->carried, page_used = 0;
        while (remaining > 0) {
            if (!fgets(line, LINE_BUF, f) || line[0] == 26)
                break;
            if (line[0] == 0)
                continue;
            int16_t counts = !(expand_line(line, out, -1) == 0 && !counted_any);
            size_t length = strlen(out);
            if (counts) {
                counted_any = 1;
                remaining--;
            }
            if (length > 0)
                fwrite(out, 1, length, o);
            if (counts || length > 0) {
                page_used = 1;
                if (remaining != 0)
                    fputc('\n', o);
            }
        }
        if (page_used)
            fputs("\r\f", o);
    }
    fclose(f);
    return fclose(o) == 0 ? 0 : 1;
}
