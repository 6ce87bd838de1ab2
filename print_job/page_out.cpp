// Page output: the pages of a part last first, each read again through the job's reader,
// its normal form staged and handed to put_out a buffer at a time, with its echo.
#include <stdio.h>
#include <string.h>

#include "pc/hw.h"
#include "print_job/print_job.h"
#include "window/window.h"

// The stager: a part's pages, last first, are built into the staging buffer and handed to
// put_out a buffer at a time, with the echo of what goes out.
//
// The echo of a page is drawn only when the screen can show it: a page that goes out whole
// within the same hundredth of the DOS clock as the last page drawn (one tick on a PC)
// keeps the echo of that page, which was sent too, and such a page's text waits in the
// staging buffer for the next write (on the printer device and in a dry run). The first page
// of a part, the last page of a file and a page that ends short are always drawn and written
// at once, so the screen after a file is the one that every page drawn would leave. A page
// is noted for the pages-printed counter when it is all staged (job_page_done); it counts
// once the channel has taken it and passed it on.
//
// Lifetimes: the staging buffer is the reader's block's last third, one file's; what is
// staged, the file and its stamp, from job_print_part to its end (one part); the echo's
// decision for a page from its start to the next page's; drawn over the part.
static struct {
    char *out;          // the staging buffer, out_size bytes and a NUL
    int16_t out_size;
    int16_t staged;     // bytes of out that wait for put_out
    char sent_last;     // the last byte handed to put_out
    FILE *file;         // the file of the part under way, and its stamp (null: not looked at)
    const pc_stamp *stamp;
    int16_t full;     // 1 once the echo window has no room left for this page, or it is not drawn
    int16_t decided;  // 1 once this page's echo is drawn or passed over
    int16_t shown;    // 1 when it is drawn
    int16_t may_skip; // 0: this page is the first of a part, or the file's last
    int16_t from;     // where this page's text begins in the staging buffer
    int16_t skip;     // bytes of the write under way that belong to pages before it
    uint16_t drawn;   // the DOS clock's seconds and hundredths at the last page drawn
    int16_t looked;   // 1 when the file was looked at in this part, after read number read_at
    uint32_t read_at;
    int16_t wrote;    // 1 when a write went out since that look
    int16_t changed;  // what that look found
} st;

// A page without a next one in the part: the reader holds as much of it as it can.
#define OPEN_END 0x7FFF

static int16_t changed_since(FILE *file, const pc_stamp *stamp)
{
    pc_stamp now;
    if (!stamp)
        return 0;
    if (pc_file_stamp(file, &now) != 0)
        return 1;
    return memcmp(&now, stamp, sizeof now) != 0;
}

// A write looks at the file after the last read of the bytes it sends, so text read after
// a change never leaves. A write that makes room for the next page (again: 0) takes the
// last look while nothing was read since; one that ends a page shown, or goes to a serial
// port (again: 1), looks again once a write went out since: a change is found at the
// latest when the screen shows the next page. The looks grow with the reads and the pages
// drawn, not with the writes.
static int16_t file_changed(int16_t again)
{
    uint32_t reads = job_reader_reads();
    if (!st.looked || st.read_at != reads || (again && st.wrote)) {
        st.changed = changed_since(st.file, st.stamp);
        st.looked = 1;
        st.read_at = reads;
        st.wrote = 0;
    }
    return st.changed;
}

static uint16_t clock_now(void)
{
    pc_regs r = {};
    r.ax = DOS_GET_TIME << 8;
    pc_int(INT_DOS, &r);
    return r.dx;
}

// whole: the page is all staged, read as the scan found it.
static void echo_decide(int16_t whole)
{
    if (st.decided)
        return;
    st.decided = 1;
    uint16_t now = clock_now();
    st.shown = !(whole && st.may_skip && now == st.drawn);
    st.full = !st.shown;
    if (st.shown) // a page that will not be sent leaves the last echo as it is
        st.full = file_changed(1);
    if (st.shown && !st.changed) {
        st.drawn = now;
        wn_clear(&echo_wn);
    }
}

// The echo window does not scroll: once wn_puts hands back text, nothing more of the page
// can show. A NUL is sent as it is but shows nothing.
void job_echo(const char *data, int16_t length)
{
    if (data == st.out) { // the pages before this one are not drawn
        data += st.skip;
        length = (int16_t)(length - st.skip);
    }
    const char *end = data + length;
    while (!st.full && data < end) {
        if (wn_puts(data, &echo_wn))
            st.full = 1;
        data += strlen(data) + 1;
    }
}

// The echo comes before the key poll, so that the screen drawn while the poll runs shows
// what goes out.
int16_t put_out(const char *data, int16_t length, int16_t port)
{
    if (length > 0)
        job_echo(data, length);
    return job_send(data, length, port);
}

// JOB_OK, JOB_STOP, or JOB_CHANGED when the file changed: what waits is not sent. again:
// as file_changed.
static int16_t flush(int16_t port, int16_t again)
{
    int16_t n = st.staged;
    if (n == 0) {
        job_count();
        return JOB_OK;
    }
    st.staged = 0;
    if (file_changed(again))
        return JOB_CHANGED; // the pages noted in what waits are never taken: they do not count
    st.out[n] = 0;
    st.sent_last = st.out[n - 1];
    st.skip = st.from;
    st.from = 0;
    st.wrote = 1;
    if (put_out(st.out, n, port) != JOB_OK)
        return JOB_STOP;
    job_count();
    return JOB_OK;
}

static int16_t stage(const char *data, int16_t n, int16_t port)
{
    if (n <= st.out_size - st.staged) { // nearly always: no flush due
        memcpy(st.out + st.staged, data, (size_t)n);
        st.staged = (int16_t)(st.staged + n);
        return JOB_OK;
    }
    while (n > 0) {
        if (st.staged == st.out_size) { // a page longer than the buffer is drawn
            echo_decide(0);
            int16_t r = flush(port, 0);
            if (r != JOB_OK)
                return r;
        }
        int16_t room = (int16_t)(st.out_size - st.staged);
        int16_t k = n < room ? n : room;
        memcpy(st.out + st.staged, data, (size_t)k);
        st.staged = (int16_t)(st.staged + k);
        data += k;
        n = (int16_t)(n - k);
    }
    return JOB_OK;
}

// The LF that ends a line; asked for, with a CR before it when the line has none (Linux
// text, or a line cut into pieces), so that the printer goes back to the left margin.
static int16_t stage_lf(int16_t port)
{
    char before = st.staged ? st.out[st.staged - 1] : st.sent_last;
    if (settings.crlf && before != '\r')
        return stage("\r\n", 2, port);
    return stage("\n", 1, port);
}

static int16_t stage_blanks(int16_t n, int16_t port)
{
    static const char blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return stage(blanks, n, port);
}

// The normal form of one piece (tabs to columns of 8; form feed, LF and Ctrl-Z dropped;
// every other byte as it is) goes into the staging buffer in runs. *length: its length.
static int16_t stage_piece(const job_piece *piece, int16_t port, int16_t *length)
{
    const char *p = piece->text;
    const char *end = p + piece->length;
    int16_t col = 0;
    if (end[-1] == '\n')
        end--; // only the last byte of a piece can be an LF
    if (!piece->marks) {
        *length = (int16_t)(end - p);
        return stage(p, *length, port);
    }
    while (p < end) {
        const char *q = p;
        while (q < end && *q != '\t' && *q != '\f' && *q != JOB_CTRL_Z)
            q++;
        int16_t r = stage(p, (int16_t)(q - p), port);
        if (r != JOB_OK)
            return r;
        col = (int16_t)(col + (q - p));
        if (q == end)
            break;
        if (*q == '\t') {
            int16_t blanks = (int16_t)(8 - col % 8);
            r = stage_blanks(blanks, port);
            if (r != JOB_OK)
                return r;
            col = (int16_t)(col + blanks);
        }
        p = q + 1;
    }
    *length = col;
    return JOB_OK;
}

#define NO_ROOM (-1)
#define NOT_PLAIN (-1)

// Bytes of the file into staging at *o, when they fit before limit: JOB_OK or NO_ROOM.
static int16_t put_run(char **o, const char *limit, const char *from, const char *to)
{
    size_t n = (size_t)(to - from);
    if (n > (size_t)(limit - *o))
        return NO_ROOM;
    memcpy(*o, from, n);
    *o += n;
    return JOB_OK;
}

// Most pages are plain: pieces cut only by an LF or after 256 bytes, none with a NUL first,
// no form feed or Ctrl-Z. Such a page's normal form is the file's bytes with tabs expanded,
// an LF after a piece cut short and none after the last piece, so it is staged in runs
// between its tabs and cuts, its pieces cut (job_cut) and counted, not walked. The page
// ends at offset end. JOB_OK when the page was that and is all staged; NOT_PLAIN (nothing
// staged, nothing read) when it is not, or does not fit beside what waits: the walk of
// print_page then stages it.
static int16_t stage_plain(int16_t lines, int32_t end)
{
    if (settings.crlf) // its line ends are the file's own
        return NOT_PLAIN;
#ifdef JOB_PLAIN_PAGES
    char *done = job_reader_plain_page(end, lines, st.out + st.staged, st.out + st.out_size);
    if (done) {
        st.staged = (int16_t)(done - st.out);
        job_reader_skip(end);
        return JOB_OK;
    }
#endif
    const char *p = job_reader_plain_to(end);
    if (!p)
        return NOT_PLAIN;
    const char *stop = p + (end - job_reader_tell());
    char *o = st.out + st.staged;
    const char *limit = st.out + st.out_size;
    if (stop - p - 1 > limit - o)
        return NOT_PLAIN; // its normal form is no shorter than its bytes less the last LF
    const char *run = p; // from here to p the bytes go out as they are
    const char *tab = (const char *)memchr(p, '\t', (size_t)(stop - p));
    if (!tab)
        tab = stop;
    int16_t count = 0;
    while (p < stop) {
        const char *next = p + job_cut(p, (uint16_t)(stop - p));
        if (*p == 0)
            return NOT_PLAIN; // a NUL first
        count++;
        int16_t col = 0;
        while (tab < next) {
            if (put_run(&o, limit, run, tab) != JOB_OK || 8 > limit - o)
                return NOT_PLAIN;
            col = (int16_t)(col + (tab - (run > p ? run : p)));
            int16_t blanks = (int16_t)(8 - col % 8);
            memset(o, ' ', 8);
            o += blanks;
            col = (int16_t)(col + blanks);
            run = tab + 1;
            tab = (const char *)memchr(run, '\t', (size_t)(stop - run));
            if (!tab)
                tab = stop;
        }
        if (next[-1] != '\n') { // cut after 256 bytes, not by its LF
            if (next - p < LINE_BUF - 1 || put_run(&o, limit, run, next) != JOB_OK || o == limit)
                return NOT_PLAIN; // the piece goes on past the page, or no room
            *o++ = '\n';
            run = next;
        }
        p = next;
    }
    if (count != lines || put_run(&o, limit, run, p) != JOB_OK)
        return NOT_PLAIN;
    o--; // the last piece's line end
    st.staged = (int16_t)(o - st.out);
    job_reader_skip(end);
    return JOB_OK;
}

// Nothing of the piece survives its normal form.
static int16_t shows_nothing(const char *p, int16_t n)
{
    for (; n > 0; n--, p++)
        if (*p != '\f' && *p != '\n' && *p != JOB_CTRL_Z)
            return 0;
    return 1;
}

// One page as the scan walked it: a page whose count is not reached, or that meets the
// form feed of a page break, is not the page the scan found (JOB_CHANGED). JOB_OK,
// JOB_UNREADABLE or JOB_STOP otherwise.
static int16_t print_page(const page_entry *e, int32_t low, int32_t end, int16_t port)
{
    int32_t after = end >= 0 ? end - e->offset + LINE_BUF : OPEN_END;
    if (job_reader_seek(e->offset, low, after) != JOB_OK)
        return JOB_UNREADABLE;
    job_walk w = {0, (int16_t)(e->flags & JOB_PAGE_CARRIED), 0};
    int16_t openers = (e->flags & JOB_PAGE_OPENERS) != 0;
    int16_t page_used = 0;
    int16_t short_page = 0;
    int16_t r = JOB_OK;
    if (e->flags == 0 && end >= 0 && stage_plain(e->lines, end) == JOB_OK) {
        w.counted = e->lines;
        page_used = 1;
    }
    while (w.counted < e->lines || openers) {
        job_piece piece;
        job_reader_piece(&piece);
        int16_t kind = job_walk_line(&w, &piece);
        if (kind == JOB_LINE_SKIP)
            continue;
        if (openers && kind == JOB_LINE_END)
            break;
        if (kind == JOB_LINE_END || kind == JOB_LINE_BREAK || (openers && kind != JOB_LINE_OPENER)) {
            short_page = 1;
            break;
        }
        int16_t n;
        if (openers) { // openers only: those that show anything, joined as lines are
            if (shows_nothing(piece.text, piece.length))
                continue;
            if ((page_used && (r = stage_lf(port)) != JOB_OK) || (r = stage_piece(&piece, port, &n)) != JOB_OK)
                return r;
            page_used = 1;
            continue;
        }
        if ((r = stage_piece(&piece, port, &n)) != JOB_OK)
            return r;
        if (kind != JOB_LINE_OPENER || n > 0) {
            page_used = 1;
            if (w.counted != e->lines && (r = stage_lf(port)) != JOB_OK)
                return r;
        }
#ifdef JOB_PLAIN_PAGES
        // A page that a form feed's line opens is nearly always plain after that line.
        if (kind == JOB_LINE_CARRIED && e->flags == JOB_PAGE_CARRIED && end >= 0 && w.counted < e->lines &&
            stage_plain((int16_t)(e->lines - w.counted), end) == JOB_OK)
            w.counted = e->lines;
#endif
    }
    if (page_used && (r = stage("\r\f", 2, port)) != JOB_OK)
        return r;
    echo_decide(!short_page);
    if (!short_page)
        job_page_done(st.staged);
    // A serial port takes each page as it comes: its ring keeps the line busy, and what the
    // file holds is looked at again before every page that waits for the line.
    if ((st.shown || short_page || port >= 0) && (r = flush(port, 1)) != JOB_OK)
        return r;
    return short_page ? JOB_CHANGED : JOB_OK;
}

int16_t job_print_part(const page_entry *table, int16_t count, FILE *file, int16_t port,
                       const pc_stamp *stamp, int16_t ends_file)
{
    job_port_start(port);
    st.looked = 0;
    st.file = file;
    st.stamp = stamp;
    st.sent_last = 0;
    st.out = job_reader_staging(&st.out_size);
    st.staged = 0;
    for (int16_t i = (int16_t)(count - 1); i >= 0; i--) {
        const page_entry *e = &table[i];
#ifdef PC_VIEWS
        if (i >= 2)
            job_reader_prefetch(table[i - 2].offset, table[i - 1].offset);
#endif
        st.decided = 0;
        st.may_skip = (i > 0 || !ends_file) && i < count - 1; // the first one shows too
        st.from = st.staged;
        if (e->lines > 0 || (e->flags & JOB_PAGE_OPENERS)) {
            // The page runs up to the next one, and a piece of it more. Pages that wait go
            // out before one that would not fit beside them.
            int32_t end = i + 1 < count ? table[i + 1].offset : -1;
            int32_t after = end >= 0 ? end - e->offset + LINE_BUF : OPEN_END;
            if (st.staged > 0 && after > st.out_size - st.staged) {
                int16_t r = flush(port, 0);
                if (r != JOB_OK)
                    return r;
                st.from = 0;
            }
            int16_t r = print_page(e, table[0].offset, end, port);
            if (r != JOB_OK)
                return r;
        } else {
            echo_decide(1);
            if (st.staged == 0 && file_changed(1))
                return JOB_CHANGED;
            st.looked = 0; // the write of what waits looks again
            job_page_done(st.staged);
        }
    }
    int16_t r = flush(port, 1);
    if (r != JOB_OK)
        return r;
    return changed_since(file, stamp) ? JOB_CHANGED : JOB_OK;
}

int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port)
{
    job_count_start();
    if (job_reader_use(file) != JOB_OK)
        return JOB_NO_MEMORY;
    return job_print_part(table, count, file, port, 0, 1);
}
