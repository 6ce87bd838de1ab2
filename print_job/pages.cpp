// The page table of a file: the scan, its cursor and the part index of the file; the line
// normaliser.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"

// ---- Pieces ----

// dst must hold EXPANDED_BUF bytes when src is one piece; longer sources are cut so that
// dst never overflows.
int16_t expand_line(const char *src, char *dst, int16_t state)
{
    int16_t col = 0;
    int16_t result = state;
    const int16_t room = EXPANDED_BUF - 1;
    for (; *src && col < room; src++) {
        unsigned char c = (unsigned char)*src;
        if (c == '\f') {
            result = 0;
        } else if (c == '\n' || c == JOB_CTRL_Z) {
        } else if (c == '\t') {
            int16_t n = (int16_t)(8 - col % 8);
            while (n-- > 0 && col < room)
                dst[col++] = ' ';
        } else {
            dst[col++] = (char)c;
        }
    }
    for (; *src; src++) // dst is full: only a form feed still tells
        if (*src == '\f')
            result = 0;
    dst[col] = 0;
    return result;
}

// ---- The scan ----
// The file scanned is the one the reader reads. Lifetimes: the part index from
// job_scan_start to the next file's, so that every later scan of the file starts at a part
// the first one noted; the cursor (next_offset, carried_lines) from the rewind or the part
// that a scan starts at to its next page.
// The pages kept (JOB_KEPT_PARTS), from job_scan_start to job_scan_end or the next file's:
// kept[k] holds those of part k for k below kept_parts, all of them once the first scan
// ended the text whole (kept_total the pages it found; -1 before, and after one that did
// not).
static struct {
    int32_t next_offset;    // where the next page begins
    int16_t carried_lines;  // 1: the page being scanned opens with a carried form-feed line
    int16_t parts;          // entries of part that hold a part's start
    job_part part[JOB_PARTS];
#if JOB_KEPT_PARTS
    int16_t kept_parts;
    int16_t keep_limit;
    int32_t kept_total;
    page_entry *kept[JOB_KEPT_PARTS];
#endif
} scan = {
    0, 0, 0, {},
#if JOB_KEPT_PARTS
    0, JOB_KEPT_PARTS, -1, {},
#endif
};

#if JOB_KEPT_PARTS
void job_scan_end(void)
{
    for (int16_t k = 0; k < scan.kept_parts; k++) {
        pc_free_large(scan.kept[k]);
        scan.kept[k] = 0;
    }
    scan.kept_parts = 0;
    scan.kept_total = -1;
}

void job_scan_keep(int16_t parts)
{
    scan.keep_limit = parts < JOB_KEPT_PARTS ? parts : JOB_KEPT_PARTS;
}

// Page number page of the first scan, entry, into its part's block. A part gets its block
// at its first page; once the blocks run out (keep_limit, or none to be had) the parts
// after are found by scans, as on the PC.
static void keep_page(int32_t page, const page_entry *entry)
{
    int32_t k = page / MAX_PAGES;
    if (k > scan.kept_parts || (k == scan.kept_parts && page % MAX_PAGES != 0))
        return;
    if (k == scan.kept_parts) {
        if (k >= scan.keep_limit)
            return;
        page_entry *block = (page_entry *)pc_alloc_large((uint32_t)(MAX_PAGES * sizeof(page_entry)));
        if (!block)
            return;
        scan.kept[scan.kept_parts++] = block;
    }
    scan.kept[k][page % MAX_PAGES] = *entry;
}

// The pages after page skip (at most MAX_PAGES) from the blocks, when they hold them all:
// the pages of the file, or -1.
static int32_t kept_pages(page_entry *table, int32_t skip, int16_t *held)
{
    int32_t n = scan.kept_total - skip;
    if (scan.kept_total < 0)
        return -1;
    if (n > MAX_PAGES)
        n = MAX_PAGES;
    if (n <= 0)
        return scan.kept_total;
    if ((skip + n - 1) / MAX_PAGES >= scan.kept_parts)
        return -1;
    for (int32_t i = 0; i < n; i++)
        table[i] = scan.kept[(skip + i) / MAX_PAGES][(skip + i) % MAX_PAGES];
    *held = (int16_t)n;
    return skip + n;
}
#endif

void job_scan_forget(void)
{
#if JOB_KEPT_PARTS
    job_scan_end();
    int16_t limit = scan.keep_limit;
#endif
    memset(&scan, 0, sizeof scan);
#if JOB_KEPT_PARTS
    scan.keep_limit = limit;
    scan.kept_total = -1;
#endif
    job_reader_forget();
}

int16_t job_scan_parts(const job_part **part)
{
    *part = scan.part;
    return scan.parts;
}

// The scan from the file's first byte again; the parts that the first scan noted stay.
static int16_t scan_rewind(FILE *file)
{
    scan.next_offset = 0;
    scan.carried_lines = 0;
    return job_reader_start(file);
}

int16_t job_scan_start(FILE *file)
{
    scan.parts = 0; // a new file: its parts are found anew
    job_scan_end();
    return scan_rewind(file);
}

// The form-feed line that ends a page is read by this call and opens the next page: the
// next call starts with it counted (carried_lines 1) and does not read it again. The plain
// pieces that the reader holds are walked by the reader itself, without a piece handed out.
int16_t scan_page(FILE *file, page_entry *entry)
{
    if (file != job_reader_file() && job_scan_start(file) != JOB_OK) {
        entry->offset = 0;
        entry->lines = 0;
        entry->flags = 0;
        return JOB_END;
    }
    job_walk w = {scan.carried_lines, 0, 0};
    entry->offset = scan.next_offset;
    entry->flags = scan.carried_lines ? JOB_PAGE_CARRIED : 0;
    for (;;) {
        if (!w.carried && job_reader_walk(&w, settings.lines_per_page))
            break;
        scan.next_offset = job_reader_tell();
        job_piece piece;
        job_reader_piece(&piece);
        int16_t kind = job_walk_line(&w, &piece);
        if (kind == JOB_LINE_END) {
            entry->lines = w.counted;
            if (w.counted == 0 && w.text)
                entry->flags |= JOB_PAGE_OPENERS;
            return JOB_END;
        }
        if (kind == JOB_LINE_BREAK) {
            entry->lines = w.counted;
            scan.carried_lines = 1; // next_offset is the start of the form-feed line
            return JOB_OK;
        }
        // The count is tested after a line of this call: an opener with N below 1 fills
        // the page with 0 lines.
        if (kind != JOB_LINE_SKIP && w.counted >= settings.lines_per_page)
            break;
    }
    entry->lines = w.counted;
    scan.next_offset = job_reader_tell();
    scan.carried_lines = 0;
    return JOB_OK;
}

static void show_total(int32_t pages)
{
    snprintf(count_text, sizeof count_text, "%ld", (long)pages);
    wn_puts_at(5, 4, count_text, &progress_wn);
}

// A later scan starts at the nearest part the first one noted, whose page opens after its
// carried form-feed line when it has one: the pages before it, or JOB_UNREADABLE.
static int32_t scan_from_part(int32_t skip)
{
    int32_t k = skip / MAX_PAGES;
    if (k >= scan.parts)
        k = scan.parts - 1;
    if (k <= 0)
        return scan_rewind(job_reader_file()) == JOB_OK ? 0 : JOB_UNREADABLE;
    const job_part *p = &scan.part[k];
    if (job_reader_seek(p->offset, p->offset, 0) != JOB_OK) // nothing before it is wanted
        return JOB_UNREADABLE;
    scan.next_offset = p->offset;
    scan.carried_lines = p->carried;
    if (p->carried) {
        job_piece piece;
        job_reader_piece(&piece);
    }
    return k * MAX_PAGES;
}

int32_t job_scan_pages(FILE *file, page_entry *table, int32_t skip, int16_t *held, int16_t mode)
{
    page_entry spare;
    int32_t pages = 0;
    *held = 0;
    if (mode & JOB_SCAN_WHOLE) {
        if (job_scan_start(file) != JOB_OK)
            return 0;
    } else {
#if JOB_KEPT_PARTS
        pages = kept_pages(table, skip, held);
        if (pages >= 0)
            return pages;
#endif
        pages = scan_from_part(skip);
        if (pages < 0)
            return 0;
    }
    for (;;) {
        if ((mode & JOB_SCAN_WHOLE) && pages % MAX_PAGES == 0 && pages / MAX_PAGES < JOB_PARTS) {
            job_part *p = &scan.part[scan.parts++];
            p->offset = scan.next_offset;
            p->carried = scan.carried_lines;
        }
        page_entry *entry = (pages >= skip && *held < MAX_PAGES) ? &table[*held] : &spare;
        int16_t result = scan_page(file, entry);
        if (result == JOB_OK || entry->lines != 0 || (entry->flags & JOB_PAGE_OPENERS)) {
#if JOB_KEPT_PARTS
            if (mode & JOB_SCAN_WHOLE)
                keep_page(pages, entry);
#endif
            pages++; // the last, partial page counts with a line, or with text
            if (entry != &spare)
                (*held)++;
        }
        if (result == JOB_END)
            break;
        if (mode == JOB_SCAN_SHOWN) {
            if (pc_ending())
                break; // the machine ends the job: the file is not printed
            show_total(pages);
        } else if (!(mode & JOB_SCAN_WHOLE) && *held == MAX_PAGES)
            break;
    }
    int32_t found = job_reader_error() ? JOB_READ_FAILED : job_reader_too_large() ? JOB_TOO_LARGE : pages;
#if JOB_KEPT_PARTS
    if ((mode & JOB_SCAN_WHOLE) && found >= 0 && !pc_ending())
        scan.kept_total = found; // the text ended whole: what was kept can stand for a scan
#endif
    return found;
}
