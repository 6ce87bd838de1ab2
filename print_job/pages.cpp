// The page table of a file: the job's reader, the classifier of pieces of lines and the scan.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"

job_reader job_in;

// ---- The reader ----
// Bytes come in by whole reads; a piece is cut where fgets into LINE_BUF would have cut it
// (after an LF, or after 256 bytes, or at the end), so a piece never straddles the buffer:
// before one is cut, at least a piece's worth lies ahead unless the file ends sooner.

// A third of the block stages output: a few pages of text.
int16_t job_reader_open(void)
{
    job_in.buf = 0;
    for (uint16_t size = 49152; size >= 768 && !job_in.buf; size = (uint16_t)(size / 2)) {
        job_in.buf = (char *)pc_alloc((uint16_t)(size + 1));
        job_in.out_size = (int16_t)(size / 3);
        job_in.size = (uint16_t)(size - job_in.out_size);
    }
    job_in.out = job_in.buf + job_in.size;
    job_in.staged = 0;
    return job_in.buf ? JOB_OK : JOB_NO_MEMORY;
}

void job_reader_close(void)
{
    pc_free(job_in.buf);
    job_in.buf = 0;
    job_in.file = 0;
}

// A read that fails ends the text as the end of the file would, and says so: the file
// is not printed whole.
static void reader_failed(void)
{
    if (!job_in.failed)
        job_in.why = pc_last_error();
    job_in.failed = 1;
}

static void reader_ends(void)
{
    job_in.end = 1;
    if (ferror(job_in.file))
        reader_failed();
}

// Reads on after what buf holds, into the room behind it.
static void reader_more(void)
{
    uint16_t room = (uint16_t)(job_in.size - job_in.fill);
    int32_t left = JOB_OFFSET_MAX - job_in.base - job_in.fill;
    if (left < room)
        room = (uint16_t)left;
    size_t got = room ? fread(job_in.buf + job_in.fill, 1, room, job_in.file) : 0;
    job_in.fill = (uint16_t)(job_in.fill + got);
    if (got < room)
        reader_ends();
}

static void marks_forget(void)
{
    job_in.mark_from[0] = job_in.mark_from[1] = job_in.mark_from[2] = 0xFFFF;
}

int16_t job_reader_seek(int32_t at, int32_t low, int32_t after)
{
    if (at >= job_in.base && at - job_in.base < (int32_t)job_in.fill) {
        job_in.pos = (uint16_t)(at - job_in.base);
        return JOB_OK;
    }
    int32_t from = after < (int32_t)job_in.size ? at - ((int32_t)job_in.size - after) : at;
    if (from < low)
        from = low;
    if (from > at)
        from = at;
    if (fseek(job_in.file, (long)from, SEEK_SET) != 0) {
        reader_failed();
        return JOB_UNREADABLE;
    }
    job_in.base = from;
    job_in.pos = job_in.fill = 0;
    job_in.end = 0;
#ifndef PC_SILENT_REPORTS
    job_in.before = from == 0 ? '\n' : '\r'; // the first scan reads on from 0: it knows
#endif
    marks_forget();
    reader_more();
    job_in.pos = (uint16_t)(at - from);
    if (job_in.pos > job_in.fill)
        job_in.pos = job_in.fill;
    return JOB_OK;
}

static int32_t reader_tell(void) { return job_in.base + job_in.pos; }

// Linux text: the line ending at lf has no CR. Only a report says so, so the PC leaves it out.
static inline void note_line_end(const char *lf)
{
#ifndef PC_SILENT_REPORTS
    if (lf && !job_in.bare_lf && (lf == job_in.buf ? job_in.before : lf[-1]) != '\r')
        job_in.bare_lf = 1;
#else
    (void)lf;
#endif
}

// Where the next byte c lies at or after from: a look into buf only when an earlier one
// does not tell, so that a byte that is rare costs one look a buffer, not one a piece.
static uint16_t mark_look(int16_t i, char c, uint16_t from)
{
    uint16_t known = job_in.mark_from[i];
    // pages go out last first: behind an earlier look only the bytes before it are new
    uint16_t to = from < known && known <= job_in.fill ? known : job_in.fill;
    const char *at = (const char *)memchr(job_in.buf + from, c, (size_t)(to - from));
    job_in.mark_from[i] = from;
    if (at)
        job_in.mark_at[i] = (uint16_t)(at - job_in.buf);
    else if (to == job_in.fill)
        job_in.mark_at[i] = job_in.fill;
    return job_in.mark_at[i];
}

static inline uint16_t next_mark(int16_t i, char c, uint16_t from)
{
    uint16_t known = job_in.mark_from[i];
    if (from < known || from > job_in.mark_at[i] || known > job_in.fill)
        return mark_look(i, c, from);
    return job_in.mark_at[i];
}

int16_t job_reader_clear(int32_t end)
{
    uint16_t to = (uint16_t)(end - job_in.base);
    return next_mark(0, '\f', job_in.pos) >= to && next_mark(2, JOB_CTRL_Z, job_in.pos) >= to;
}

int16_t job_reader_piece(job_piece *piece)
{
    uint16_t ahead = (uint16_t)(job_in.fill - job_in.pos);
    piece->text = 0;
    piece->length = 0;
    if (ahead < LINE_BUF - 1 && !job_in.end) {
#ifndef PC_SILENT_REPORTS
        if (job_in.pos)
            job_in.before = job_in.buf[job_in.pos - 1]; // a CR whose LF opens the next read
#endif
        memmove(job_in.buf, job_in.buf + job_in.pos, ahead);
        job_in.base += job_in.pos;
        job_in.pos = 0;
        job_in.fill = ahead;
        marks_forget();
        reader_more();
        ahead = job_in.fill;
    }
    if (ahead == 0) {
        char more;
        if (!job_in.end && fread(&more, 1, 1, job_in.file) == 1)
            job_in.too_large = 1; // the bytes at JOB_OFFSET_MAX
        reader_ends();
        return JOB_END;
    }
    uint16_t from = job_in.pos;
    const char *text = job_in.buf + from;
    uint16_t n = ahead < LINE_BUF - 1 ? ahead : (uint16_t)(LINE_BUF - 1);
    const char *lf = (const char *)memchr(text, '\n', n);
    if (*text != JOB_CTRL_Z)
        note_line_end(lf);
    if (lf)
        n = (uint16_t)(lf - text + 1);
    uint16_t end = (uint16_t)(from + n);
    job_in.pos = end;
    piece->text = text;
    piece->length = (int16_t)n;
    piece->marks = (int16_t)((next_mark(0, '\f', from) < end ? JOB_MARK_FF : 0) |
                             (next_mark(1, '\t', from) < end ? JOB_MARK_TAB : 0) |
                             (next_mark(2, JOB_CTRL_Z, from) < end ? JOB_MARK_EOF : 0));
    return JOB_OK;
}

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

// Text is what shows on paper: a byte other than blank, tab, line end, form feed, Ctrl-Z or
// NUL.
static int16_t holds_text(const char *p, int16_t n)
{
    for (; n > 0; n--, p++) {
        unsigned char c = (unsigned char)*p;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != JOB_CTRL_Z && c != 0)
            return 1;
    }
    return 0;
}

// A form feed anywhere in the piece counts, also after a NUL.
int16_t job_walk_line(job_walk *w, const job_piece *piece)
{
    if (!piece->text || piece->length <= 0 || piece->text[0] == JOB_CTRL_Z)
        return JOB_LINE_END;
    if (piece->text[0] == 0)
        return JOB_LINE_SKIP;
    int16_t carried = w->carried;
    w->carried = 0;
    if (piece->marks & JOB_MARK_FF) {
        if (carried) {
            w->counted++;
            return JOB_LINE_CARRIED;
        }
        if (w->counted == 0) {
            if (!w->text)
                w->text = holds_text(piece->text, piece->length);
            return JOB_LINE_OPENER;
        }
        return JOB_LINE_BREAK;
    }
    w->counted++;
    return JOB_LINE_COUNTED;
}

// ---- The scan ----

// The scan from the file's first byte again; the parts that the first scan noted stay.
static int16_t scan_rewind(FILE *file)
{
    if (!job_in.buf && job_reader_open() != JOB_OK)
        return JOB_NO_MEMORY;
#ifdef _IONBF
    setvbuf(file, 0, _IONBF, 0); // reads go straight into the reader's buffer, whole
#endif
    job_in.file = file;
    job_in.base = -1; // nothing held
    job_in.fill = job_in.pos = 0;
    job_in.too_large = 0;
    job_in.failed = 0;
    job_in.bare_lf = 0;
    job_in.next_offset = 0;
    job_in.carried_lines = 0;
    return job_reader_seek(0, 0, job_in.size);
}

int16_t job_scan_start(FILE *file)
{
    job_in.parts = 0; // a new file: its parts are found anew
    return scan_rewind(file);
}

// Counts the lines ahead that are plain, one piece each with no form feed and no Ctrl-Z or
// NUL first (a NUL first is passed over), as job_walk_line would, without cutting pieces:
// 1 once *counted reaches want. It stops where the reader must read on, or before a piece
// that is not plain, which the caller then cuts.
static int16_t scan_plain(int16_t *counted, int16_t want)
{
    uint16_t pos = job_in.pos;
    uint16_t fill = job_in.fill;
    uint16_t ff = next_mark(0, '\f', pos);
    int16_t n = *counted;
    int16_t reached = 0;
    while ((uint16_t)(fill - pos) >= LINE_BUF - 1 || (job_in.end && pos < fill)) {
        const char *text = job_in.buf + pos;
        uint16_t ahead = (uint16_t)(fill - pos);
        uint16_t len = ahead < LINE_BUF - 1 ? ahead : (uint16_t)(LINE_BUF - 1);
        const char *lf = (const char *)memchr(text, '\n', len);
        if (lf)
            len = (uint16_t)(lf - text + 1);
        if (*text == JOB_CTRL_Z || (uint16_t)(pos + len) > ff)
            break;
        note_line_end(lf);
        pos = (uint16_t)(pos + len);
        if (*text == 0)
            continue;
        if (++n >= want) {
            reached = 1;
            break;
        }
    }
    job_in.pos = pos;
    *counted = n;
    return reached;
}

// The form-feed line that ends a page is read by this call and opens the next page: the
// next call starts with it counted (carried_lines 1) and does not read it again.
int16_t scan_page(FILE *file, page_entry *entry)
{
    if (file != job_in.file && job_scan_start(file) != JOB_OK) {
        entry->offset = 0;
        entry->lines = 0;
        entry->flags = 0;
        return JOB_END;
    }
    job_walk w = {job_in.carried_lines, 0, 0};
    entry->offset = job_in.next_offset;
    entry->flags = job_in.carried_lines ? JOB_PAGE_CARRIED : 0;
    for (;;) {
        if (!w.carried && scan_plain(&w.counted, settings.lines_per_page))
            break;
        job_in.next_offset = reader_tell();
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
            job_in.carried_lines = 1; // next_offset is the start of the form-feed line
            return JOB_OK;
        }
        // The count is tested after a line of this call: an opener with N below 1 fills
        // the page with 0 lines.
        if (kind != JOB_LINE_SKIP && w.counted >= settings.lines_per_page)
            break;
    }
    entry->lines = w.counted;
    job_in.next_offset = reader_tell();
    job_in.carried_lines = 0;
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
    if (k >= job_in.parts)
        k = job_in.parts - 1;
    if (k <= 0)
        return scan_rewind(job_in.file) == JOB_OK ? 0 : JOB_UNREADABLE;
    const job_part *p = &job_in.part[k];
    if (job_reader_seek(p->offset, p->offset, job_in.size) != JOB_OK)
        return JOB_UNREADABLE;
    job_in.next_offset = p->offset;
    job_in.carried_lines = p->carried;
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
        pages = scan_from_part(skip);
        if (pages < 0)
            return 0;
    }
    for (;;) {
        if ((mode & JOB_SCAN_WHOLE) && pages % MAX_PAGES == 0 && pages / MAX_PAGES < JOB_PARTS) {
            job_part *p = &job_in.part[job_in.parts++];
            p->offset = job_in.next_offset;
            p->carried = job_in.carried_lines;
        }
        page_entry *entry = (pages >= skip && *held < MAX_PAGES) ? &table[*held] : &spare;
        int16_t result = scan_page(file, entry);
        if (result == JOB_OK || entry->lines != 0 || (entry->flags & JOB_PAGE_OPENERS)) {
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
    return job_in.failed ? JOB_READ_FAILED : job_in.too_large ? JOB_TOO_LARGE : pages;
}
