// plain_job.cpp - the job's own file work in plain C, without the emulated PC's screen or
// keyboard: the job's forward scan, then the pages last first through the job's reader,
// every page walked piece by piece (as the job takes a page that is not plain), tabs
// expanded, buffered stdio writes, CR FF page ends. bench/run.py times it as row (f), for
// reading the others: what the walk of every piece costs on this host.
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
    static page_entry table[MAX_PAGES];
    settings.lines_per_page = 57;
    int16_t count = 0;
    if (job_scan_pages(f, table, 0, &count, JOB_SCAN_WHOLE) < 0) {
        fprintf(stderr, "sheafout_plain: cannot scan %s\n", argv[1]);
        return 1;
    }
    // Page output as the job makes it, through its reader, less the key poll, the echo,
    // the counters and the staging buffer.
    for (int i = count - 1; i >= 0; i--) {
        const page_entry *e = &table[i];
        if (e->lines <= 0)
            continue;
        int32_t after = i + 1 < count ? table[i + 1].offset - e->offset + LINE_BUF : 0x7FFF;
        job_reader_seek(e->offset, table[0].offset, after);
        job_walk w = {0, (int16_t)(e->flags & JOB_PAGE_CARRIED), 0};
        int16_t page_used = 0;
        while (w.counted < e->lines) {
            job_piece p;
            job_reader_piece(&p);
            int16_t kind = job_walk_line(&w, &p);
            const char *piece = p.text;
            int16_t n = p.length;
            if (kind == JOB_LINE_SKIP)
                continue;
            if (kind == JOB_LINE_END || kind == JOB_LINE_BREAK)
                break;
            static char line[EXPANDED_BUF];
            int16_t col = 0;
            for (int16_t k = 0; k < n; k++) {
                char c = piece[k];
                if (c == '\t') {
                    for (int16_t b = (int16_t)(8 - col % 8); b > 0; b--)
                        line[col++] = ' ';
                } else if (c != '\f' && c != '\n' && c != 26) {
                    line[col++] = c;
                }
            }
            fwrite(line, 1, (size_t)col, o);
            if (kind != JOB_LINE_OPENER || col > 0) {
                page_used = 1;
                if (w.counted != e->lines)
                    putc('\n', o);
            }
        }
        if (page_used)
            fputs("\r\f", o);
    }
    fclose(f);
    return fclose(o) == 0 ? 0 : 1;
}
