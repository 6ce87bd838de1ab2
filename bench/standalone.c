/* standalone.c - the bytes that `sheafout FILE P LINES` writes to its printer, made as fast
 * as plain C on Linux can make them, with none of the job's machinery: the yardstick for
 * the job's own speed on large files (bench/run.py row (h), doc/performance.md).
 *
 *     sheafout_standalone [-n LINES] [-d | -t] [-p] [-s] FILE [OUT]
 *
 *   OUT   the printer stream (created, or emptied, also when nothing is printed)
 *   -n    counted lines a page, 1 to 32767 (57)
 *   -d    dry run: every page formatted into the write buffer, nothing written
 *   -t    the page table alone, on standard output, as `sheafout FILE N LINES debug` dumps it
 *   -p    the portable scan (8 bytes a step) instead of SSE2/AVX2
 *   -s    on standard error: pages, bytes formatted, their checksum, writes, peak memory
 *
 * The file is mapped, not read: the scan goes over it once from the front, page output once
 * from the back. The scan looks for LF, form feed, Ctrl-Z and NUL together, 64 bytes a step;
 * a page that holds none of the last three (most pages) is formatted in one go, tabs
 * expanded and 256-byte pieces cut as it goes, and only other pages are walked piece by
 * piece. Output is written 1 MiB at a time. Exit status: 0; 1 a file or write error; 2 bad
 * command line; 7 a page past 2 GiB (nothing printed, as sheafout does).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#define HAVE_SSE2 1
#else
#define HAVE_SSE2 0
#endif

#define PIECE 256                 /* one read of the job yields at most this many bytes */
#define OFFSET_MAX 0x7FFFFFFFLL   /* no byte at or past it is read: the job's offsets are 32-bit */
#define WRITE_SIZE (1u << 20)
#define SLACK 4096                /* a step writes at most 64 bytes past the buffer's mark */

#define FF 12
#define CTRL_Z 26

#define PAGE_CARRIED 1 /* opens with the form-feed line that ended the page before */
#define PAGE_OPENERS 2 /* the last page: only form-feed lines, one with text */
#define PAGE_PLAIN 4   /* no form feed, Ctrl-Z or NUL between its start and its end */

typedef struct {
    uint32_t offset;
    int16_t lines;
    uint16_t flags;
} page;

static const uint8_t *text;    /* the mapped file */
static size_t text_size;       /* its bytes up to OFFSET_MAX */
static int portable;

/* The mapping is let go of behind the scan and behind page output, a LET_GO at a time, so
 * that what the process holds of the file stays a few of them whatever its size (the page
 * cache keeps the file; a page let go of is mapped again if it is wanted). */
#define LET_GO (2u << 20)
static size_t held_from, held_to; /* what may still be mapped */

static void let_go(size_t from, size_t to)
{
    if (to > from)
        madvise((void *)(text + from), to - from, MADV_DONTNEED);
}

/* The scan is at p: what lies a LET_GO behind it goes. */
static inline void scan_let_go(size_t p)
{
    if (p >= held_from + 2 * (size_t)LET_GO) {
        let_go(held_from, held_from + LET_GO);
        held_from += LET_GO;
    }
}

/* Page output is at p, going back: what lies a LET_GO after it goes. */
static inline void output_let_go(size_t p)
{
    if (held_to >= p + 2 * (size_t)LET_GO) {
        size_t to = (p + LET_GO + LET_GO - 1) / LET_GO * LET_GO;
        let_go(to, held_to);
        held_to = to;
    }
}

/* ---- 64 bytes at a time: one bit a byte ---- */

/* The bits of the bytes equal to c in the 8 bytes of w (exact: no carry crosses a byte). */
static inline uint64_t swar_eq(uint64_t w, uint8_t c)
{
    const uint64_t lo7 = 0x7F7F7F7F7F7F7F7FULL;
    uint64_t x = w ^ (0x0101010101010101ULL * c);
    uint64_t y = ~(((x & lo7) + lo7) | x | lo7); /* 0x80 in each byte that was 0 */
    return ((y >> 7) * 0x0102040810204080ULL) >> 56;
}

/* The bits of LF in *lf, of a, b or c in *other. */
static void masks_portable(const uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint64_t *lf, uint64_t *other)
{
    uint64_t l = 0, o = 0;
    for (int i = 0; i < 8; i++) {
        uint64_t w;
        memcpy(&w, p + 8 * i, 8);
        l |= swar_eq(w, '\n') << (8 * i);
        uint64_t bits = swar_eq(w, a);
        if (b != a)
            bits |= swar_eq(w, b) | swar_eq(w, c);
        o |= bits << (8 * i);
    }
    *lf = l;
    *other = o;
}

#if HAVE_SSE2
static inline __attribute__((always_inline)) void masks_sse2(const uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint64_t *lf, uint64_t *other)
{
    const __m128i vl = _mm_set1_epi8('\n');
    const __m128i va = _mm_set1_epi8((char)a), vb = _mm_set1_epi8((char)b), vc = _mm_set1_epi8((char)c);
    uint64_t l = 0, o = 0;
    for (int i = 0; i < 4; i++) {
        __m128i v = _mm_loadu_si128((const __m128i *)(p + 16 * i));
        __m128i e = _mm_cmpeq_epi8(v, va);
        if (b != a)
            e = _mm_or_si128(e, _mm_or_si128(_mm_cmpeq_epi8(v, vb), _mm_cmpeq_epi8(v, vc)));
        l |= (uint64_t)(uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, vl)) << (16 * i);
        o |= (uint64_t)(uint16_t)_mm_movemask_epi8(e) << (16 * i);
    }
    *lf = l;
    *other = o;
}
#endif

/* LF in *lf; form feed, Ctrl-Z and NUL in *special: what the scan must look at. */
static inline __attribute__((always_inline)) void mask_scan(const uint8_t *p, uint64_t *lf, uint64_t *special)
{
#if HAVE_SSE2
    if (!portable) {
        masks_sse2(p, FF, CTRL_Z, 0, lf, special);
        return;
    }
#endif
    masks_portable(p, FF, CTRL_Z, 0, lf, special);
}

/* LF and tab: what the formatting of a plain page must look at. */
static inline __attribute__((always_inline)) uint64_t mask_out(const uint8_t *p)
{
    uint64_t lf, tab;
#if HAVE_SSE2
    if (!portable) {
        masks_sse2(p, '\t', '\t', '\t', &lf, &tab);
        return lf | tab;
    }
#endif
    masks_portable(p, '\t', '\t', '\t', &lf, &tab);
    return lf | tab;
}

/* Bits set in m, without the popcnt instruction that x86-64 does not promise. */
static inline int bits_in(uint64_t m)
{
    m = m - ((m >> 1) & 0x5555555555555555ULL);
    m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (int)((m * 0x0101010101010101ULL) >> 56);
}

/* The 64 bytes at p, or those of them before end with zeros after, in *tmp. */
static inline __attribute__((always_inline)) const uint8_t *block_at(const uint8_t *p, const uint8_t *end, uint8_t *tmp)
{
    if ((size_t)(end - p) >= 64)
        return p;
    memset(tmp, 0, 64);
    memcpy(tmp, p, (size_t)(end - p));
    return tmp;
}

/* ---- The scan ---- */

/* Where the next LF, form feed, Ctrl-Z or NUL lies at or after p (text_size: none). The
 * last block's bits and the last answer are kept: a long line asks again and again. */
static struct {
    size_t block;  /* offset of the block whose bits are held, or SIZE_MAX */
    uint64_t bits;
    size_t asked;  /* the last question and its answer: nothing lies between them */
    size_t found;
} cursor = {SIZE_MAX, 0, 1, 0};

static size_t next_stop(size_t p)
{
    if (p >= cursor.asked && p <= cursor.found)
        return cursor.found;
    size_t b = p & ~(size_t)63;
    uint8_t tmp[64];
    if (b != cursor.block) {
        cursor.block = b;
        uint64_t lf, special;
        mask_scan(block_at(text + b, text + text_size, tmp), &lf, &special);
        cursor.bits = lf | special;
    }
    uint64_t m = cursor.bits & (~0ULL << (p & 63));
    while (!m) {
        b += 64;
        if (b >= text_size) {
            cursor.asked = p;
            cursor.found = text_size;
            return text_size;
        }
        cursor.block = b;
        uint64_t lf, special;
        mask_scan(block_at(text + b, text + text_size, tmp), &lf, &special);
        cursor.bits = m = lf | special;
    }
    size_t at = b + (size_t)__builtin_ctzll(m);
    if (at > text_size)
        at = text_size; /* the zeros after the end */
    cursor.asked = p;
    cursor.found = at;
    return at;
}

/* The end of the piece that begins at p: after an LF, after PIECE bytes, or at the end. */
static size_t piece_end(size_t p)
{
    size_t lim = text_size - p < PIECE ? text_size : p + PIECE;
    const uint8_t *lf = memchr(text + p, '\n', lim - p);
    return lf ? (size_t)(lf - text) + 1 : lim;
}

/* Shows on paper: anything but blank, tab, line end, form feed, Ctrl-Z or NUL. */
static int holds_text(size_t p, size_t e)
{
    for (; p < e; p++) {
        uint8_t c = text[p];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != FF && c != CTRL_Z && c != 0)
            return 1;
    }
    return 0;
}

static page *table;
static size_t pages, room;
static size_t last_end; /* where the last page's last counted piece ends */

static int add_page(size_t offset, int16_t lines, uint16_t flags, size_t end)
{
    if (pages == room) {
        size_t more = room ? room * 2 : 4096;
        page *t = realloc(table, more * sizeof *t);
        if (!t)
            return -1;
        table = t;
        room = more;
    }
    table[pages].offset = (uint32_t)offset;
    table[pages].lines = lines;
    table[pages].flags = flags;
    pages++;
    last_end = end;
    return 0;
}

/* The page table. 0; -1 out of memory; -3 when the text goes on at OFFSET_MAX. PAGE_PLAIN
 * is taken off a page when a piece of its own holds a form feed, a Ctrl-Z or a NUL.
 * Most of the text goes by a block of 64 bytes at a time: with no form feed, Ctrl-Z or NUL
 * in it and no line longer than a piece, its LFs are counted all at once; any other piece is
 * cut and looked at on its own. */
static int scan(size_t file_size, int lines_per_page)
{
    size_t p = 0, start = 0;
    int counted = 0, openers_text = 0, ctrl_z = 0;
    uint16_t flags = PAGE_PLAIN;
    size_t b = 0;          /* the block whose bits are held */
    uint64_t lf = 0, special = 0;
    uint8_t tmp[64];
    if (text_size)
        mask_scan(block_at(text, text + text_size, tmp), &lf, &special);
    for (;;) {
        if (p >= text_size || ctrl_z) { /* the end: the last page counts with a line, or with text */
            if (counted || openers_text)
                if (add_page(start, (int16_t)counted, (uint16_t)(flags | (counted ? 0 : PAGE_OPENERS)), p))
                    return -1;
            return !ctrl_z && file_size > (size_t)OFFSET_MAX ? -3 : 0;
        }
        if (p >= b + 64) {
            scan_let_go(p);
            b = p & ~(size_t)63;
            mask_scan(block_at(text + b, text + text_size, tmp), &lf, &special);
        }
        uint64_t keep = p > b ? ~0ULL << (p - b) : ~0ULL;
        if (!(special & keep)) {
            uint64_t l = lf & keep;
            if (!l) {
                if (b + 64 - p < PIECE) { /* the piece goes on in the next block */
                    b += 64;
                    if (b < text_size)
                        mask_scan(block_at(text + b, text + text_size, tmp), &lf, &special);
                    else
                        lf = special = 0;
                    if (b < text_size)
                        continue;
                }
            } else if (b + (size_t)__builtin_ctzll(l) - p < PIECE) { /* the first piece fits */
                int c = bits_in(l);
                if (counted + c < lines_per_page) {
                    counted += c;
                    p = b + 64 - (size_t)__builtin_clzll(l);
                    continue;
                }
                /* the page ends at its j-th LF here: a carried line counts beyond N = 1 */
                int j = lines_per_page - counted > 1 ? lines_per_page - counted : 1;
                for (int skip = j - 1; skip > 0; skip--)
                    l &= l - 1;
                p = b + (size_t)__builtin_ctzll(l) + 1;
                if (add_page(start, (int16_t)(counted + j), flags, p))
                    return -1;
                start = p;
                counted = 0;
                flags = PAGE_PLAIN;
                openers_text = 0;
                continue;
            }
        }
        /* one piece on its own */
        size_t x = next_stop(p);
        size_t e;
        if (x - p >= PIECE || x == text_size) {
            e = text_size - p < PIECE ? text_size : p + PIECE; /* no LF within a piece */
        } else if (text[x] == '\n') {
            e = x + 1;
        } else { /* a form feed, Ctrl-Z or NUL in this piece: it is looked at whole */
            e = piece_end(p);
            if (text[p] == CTRL_Z) { /* the text ends: the rest of the file is not read */
                ctrl_z = 1;
                continue;
            }
            if (text[p] != 0 && memchr(text + p, FF, e - p) && counted > 0) {
                /* a page break: the next page opens with this line, counted */
                if (add_page(start, (int16_t)counted, flags, p))
                    return -1;
                start = p;
                counted = 1;
                flags = PAGE_CARRIED;
                openers_text = 0;
                p = e;
                continue;
            }
            flags &= (uint16_t)~PAGE_PLAIN;
            if (text[p] == 0) {
                p = e;
                continue;
            }
            if (memchr(text + p, FF, e - p)) { /* an opener: neither ends the page nor counts */
                if (!openers_text)
                    openers_text = holds_text(p, e);
                p = e;
                continue;
            }
        }
        p = e;
        if (++counted >= lines_per_page) {
            if (add_page(start, (int16_t)counted, flags, p))
                return -1;
            start = p;
            counted = 0;
            flags = PAGE_PLAIN;
            openers_text = 0;
        }
    }
}

/* ---- Output ---- */

static struct {
    uint8_t *buf;     /* WRITE_SIZE bytes and SLACK */
    uint8_t *d;       /* the next byte to fill */
    int fd;           /* -1: a dry run */
    uint64_t bytes;   /* formatted so far */
    uint64_t sum;     /* FNV-1a of them, when asked */
    int summing;
    long writes;
    int failed;
} out;

static void sum_bytes(const uint8_t *p, size_t n)
{
    uint64_t h = out.sum;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001B3ULL;
    out.sum = h;
}

static void emit(const uint8_t *p, size_t n)
{
    out.bytes += n;
    if (out.summing)
        sum_bytes(p, n);
    while (out.fd >= 0 && n > 0 && !out.failed) {
        ssize_t w = write(out.fd, p, n);
        out.writes++;
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            out.failed = errno ? errno : EIO;
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

/* Whole buffers go out; what lies past the mark moves to the front. */
static inline uint8_t *drain(uint8_t *d)
{
    uint8_t *mark = out.buf + WRITE_SIZE;
    if (d < mark)
        return d;
    emit(out.buf, WRITE_SIZE);
    memmove(out.buf, mark, (size_t)(d - mark));
    return out.buf + (d - mark);
}

static void finish(void)
{
    emit(out.buf, (size_t)(out.d - out.buf));
    out.d = out.buf;
}

/* The normal form of plain bytes [s, end), which begin a piece and hold no form feed, no
 * Ctrl-Z and no NUL first in a piece: tabs to columns of 8, an LF where a piece is cut
 * after PIECE bytes, LFs kept. Each step copies 64 bytes and looks at their tabs and LFs:
 * the LFs of a block cost nothing more, a tab starts the next step after it. */
static void format_plain(const uint8_t *s, const uint8_t *end)
{
    static const uint8_t blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const uint8_t *cut = s + PIECE;
    const uint8_t *map_end = text + text_size;
    uint8_t *d = out.d;
    uint8_t tmp[64];
    /* where the piece began in the output, counted from out.buf as it is now */
    ptrdiff_t piece_at = d - out.buf;
    while (s < end) {
        uint8_t *was = d;
        d = drain(d);
        piece_at -= was - d;
        const uint8_t *lim = end < cut ? end : cut;
        size_t avail = (size_t)(lim - s);
        const uint8_t *src = block_at(s, map_end, tmp);
        memcpy(d, src, 64);
        uint64_t m = mask_out(src);
        if (avail < 64)
            m &= (1ULL << avail) - 1;
        while (m) {
            unsigned k = (unsigned)__builtin_ctzll(m);
            if (s[k] == '\n') { /* copied already */
                piece_at = d + k + 1 - out.buf;
                cut = s + k + 1 + PIECE;
                if (avail < 64) { /* the step was cut short by the piece's end, now further on */
                    s += k + 1;
                    d += k + 1;
                    goto next;
                }
                m &= m - 1;
                continue;
            }
            unsigned n = 8 - (unsigned)((d + k - out.buf - piece_at) & 7);
            memcpy(d + k, blanks, 8);
            s += k + 1;
            d += k + n;
            goto next;
        }
        if (avail > 64) {
            s += 64;
            d += 64;
            continue;
        }
        s = lim;
        d += avail;
        if (s == cut && s < end) { /* a piece of PIECE bytes without LF */
            *d++ = '\n';
            cut = s + PIECE;
            piece_at = d - out.buf;
        }
    next:;
    }
    out.d = d;
}

/* A piece with a form feed or a Ctrl-Z in it: tabs expanded, form feed, LF and Ctrl-Z
 * dropped, byte by byte. */
static void format_marked(const uint8_t *s, const uint8_t *end)
{
    uint8_t *d = drain(out.d);
    size_t col = 0;
    for (; s < end; s++) {
        uint8_t c = *s;
        if (c == '\t') {
            unsigned n = 8 - (unsigned)(col & 7);
            memcpy(d, "        ", 8);
            d += n;
            col += n;
        } else if (c != FF && c != '\n' && c != CTRL_Z) {
            *d++ = c;
            col++;
        }
    }
    out.d = d;
}

static inline void put(const char *s, size_t n)
{
    uint8_t *d = drain(out.d);
    memcpy(d, s, n);
    out.d = d + n;
}

/* One piece's normal form; its length. */
static size_t format_piece(size_t p, size_t e, int marked)
{
    uint64_t before = out.bytes + (uint64_t)(out.d - out.buf);
    if (marked)
        format_marked(text + p, text + e);
    else
        format_plain(text + p, text + e - (text[e - 1] == '\n'));
    return (size_t)(out.bytes + (uint64_t)(out.d - out.buf) - before);
}

/* A page that is not plain, walked piece by piece as the scan walked it. */
static void walk_page(const page *g)
{
    size_t p = g->offset;
    int counted = 0, carried = g->flags & PAGE_CARRIED, used = 0;
    int openers = (g->flags & PAGE_OPENERS) != 0;
    while (counted < g->lines || openers) {
        if (p >= text_size || text[p] == CTRL_Z)
            break;
        size_t e = piece_end(p);
        size_t at = p;
        p = e;
        if (text[at] == 0)
            continue;
        int ff = memchr(text + at, FF, e - at) != 0;
        int marked = ff || memchr(text + at, CTRL_Z, e - at) != 0;
        if (openers) { /* only those that leave anything, joined as lines are */
            if (!ff)
                break;
            int shows = 0;
            for (size_t i = at; i < e && !shows; i++)
                shows = text[i] != FF && text[i] != '\n' && text[i] != CTRL_Z;
            if (!shows)
                continue;
            if (used)
                put("\n", 1);
            format_piece(at, e, 1);
            used = 1;
            continue;
        }
        int opener = 0;
        if (ff && carried) {
            counted++;
        } else if (ff && counted == 0) {
            opener = 1;
        } else if (ff) {
            break; /* a page break the scan did not find: cannot happen */
        } else {
            counted++;
        }
        carried = 0;
        size_t n = format_piece(at, e, marked);
        if (!opener || n > 0) {
            used = 1;
            if (counted != g->lines)
                put("\n", 1);
        }
    }
    if (used)
        put("\r\f", 2);
}

static void print_pages(void)
{
    held_to = text_size;
    for (size_t i = pages; i-- > 0;) {
        const page *g = &table[i];
        output_let_go(g->offset);
        if (g->lines <= 0 && !(g->flags & PAGE_OPENERS))
            continue;
        if (g->flags & PAGE_PLAIN) {
            size_t end = i + 1 < pages ? table[i + 1].offset : last_end;
            format_plain(text + g->offset, text + end);
            if (text[end - 1] == '\n') /* the last line's own; a cut before it keeps its LF */
                out.d--;
            put("\r\f", 2);
        } else {
            walk_page(g);
        }
        if (out.failed)
            return;
    }
}

static void dump_table(void)
{
    static char buf[1 << 16];
    setvbuf(stdout, buf, _IOFBF, sizeof buf);
    printf("\npage_cnt = %zu\n", pages);
    for (size_t i = 0; i < pages; i++)
        printf("\n%zu %lx %d", i + 1, (unsigned long)table[i].offset, table[i].lines);
}

static long status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    size_t n = strlen(key);
    while (f && fgets(line, sizeof line, f))
        if (!strncmp(line, key, n) && line[n] == ':')
            kb = atol(line + n + 1);
    if (f)
        fclose(f);
    return kb;
}

static int usage(const char *prog)
{
    fprintf(stderr, "usage: %s [-n LINES] [-d | -t] [-p] [-s] FILE [OUT]\n", prog);
    return 2;
}

int main(int argc, char **argv)
{
    int lines_per_page = 57, dry = 0, table_only = 0, stats = 0;
    const char *name = 0, *out_name = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "-n") && i + 1 < argc) {
            char *rest;
            long n = strtol(argv[++i], &rest, 10);
            if (*rest || n < 1 || n > 32767)
                return usage(argv[0]);
            lines_per_page = (int)n;
        } else if (!strcmp(a, "-d")) {
            dry = 1;
        } else if (!strcmp(a, "-t")) {
            table_only = 1;
        } else if (!strcmp(a, "-p")) {
            portable = 1;
        } else if (!strcmp(a, "-s")) {
            stats = out.summing = 1;
        } else if (a[0] == '-' && a[1]) {
            return usage(argv[0]);
        } else if (!name) {
            name = a;
        } else if (!out_name) {
            out_name = a;
        } else {
            return usage(argv[0]);
        }
    }
    if (!name || (dry && table_only) || ((dry || table_only) == !!out_name))
        return usage(argv[0]);

    int fd = open(name, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: cannot read '%s': %s\n", argv[0], name, strerror(errno));
        return 1;
    }
    size_t file_size = (size_t)st.st_size;
    text_size = file_size < (size_t)OFFSET_MAX ? file_size : (size_t)OFFSET_MAX;
    void *map = 0;
    if (file_size) {
        map = mmap(0, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            fprintf(stderr, "%s: cannot map '%s': %s\n", argv[0], name, strerror(errno));
            return 1;
        }
        madvise(map, file_size, MADV_SEQUENTIAL);
    }
    close(fd);
    text = map;
    out.fd = -1;
    if (out_name) {
        out.fd = open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out.fd < 0) {
            fprintf(stderr, "%s: cannot write '%s': %s\n", argv[0], out_name, strerror(errno));
            return 1;
        }
    }
    out.buf = malloc(WRITE_SIZE + SLACK);
    out.d = out.buf;
    out.sum = 0xCBF29CE484222325ULL;
    if (!out.buf)
        return 1;

    int r = scan(file_size, lines_per_page);
    if (r == -1) {
        fprintf(stderr, "%s: no memory for the page table of '%s'\n", argv[0], name);
        return 1;
    }
    if (r == -3) { /* as the job: the whole file refused */
        fprintf(stderr, "%s: cannot print '%s': too large: pages past 2 GiB\n", argv[0], name);
        return 7;
    }
    if (table_only) {
        dump_table();
        if (fflush(stdout) != 0)
            return 1;
    } else {
        if (map) {
            let_go(held_from, text_size); /* page output maps it again from the end */
            madvise(map, file_size, MADV_NORMAL);
        }
        print_pages();
        finish();
    }
    if (out.fd >= 0 && close(out.fd) != 0 && !out.failed)
        out.failed = errno;
    if (out.failed) {
        fprintf(stderr, "%s: cannot write '%s': %s\n", argv[0], out_name, strerror(out.failed));
        return 1;
    }
    if (stats) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        fprintf(stderr, "pages %zu bytes %llu sum %016llx writes %ld maxrss_kb %ld rss_anon_kb %ld rss_file_kb %ld\n",
                pages, (unsigned long long)out.bytes, (unsigned long long)out.sum, out.writes, ru.ru_maxrss,
                status_kb("RssAnon"), status_kb("RssFile"));
    }
    return 0;
}
