/* standalone.c - the bytes that `sheafout FILE P LINES` writes to its printer, made as fast
 * as plain C on Linux can make them, with none of the job's machinery: the yardstick for
 * the job's own speed on large files (bench/run.py rows (h) to (l), doc/performance.md).
 *
 *     sheafout_standalone [-n LINES] [-d | -t] [-k avx2|sse2|swar] [-s] FILE [OUT]
 *
 *   OUT   the printer stream (created, or emptied, also when nothing is printed)
 *   -n    counted lines a page, 1 to 32767 (57)
 *   -d    dry run: every page formatted into the write buffer, nothing written
 *   -t    the page table alone, on standard output, as `sheafout FILE N LINES debug` dumps it
 *   -k    how bytes are found: AVX2 (the default where the processor has it), SSE2, or
 *         8 bytes a step in plain C (swar, the only way off x86-64)
 *   -s    on standard error: pages, bytes formatted, their checksum, writes, peak memory
 *
 * The file is mapped, not read: the scan goes over it once from the front, page output once
 * from the back, each letting go of the mapping behind it. The scan looks for LF, form feed, Ctrl-Z and NUL together, 64 bytes a step;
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
static inline void masks_portable(const uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint64_t *lf, uint64_t *other)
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

/* ---- The ways of finding bytes ---- */

#define KERNEL(name) name##_swar
#define KERNEL_TARGET
#define KERNEL_MASKS masks_portable
#include "standalone_kernels.h"
#undef KERNEL
#undef KERNEL_TARGET
#undef KERNEL_MASKS

#if HAVE_SSE2
#define KERNEL(name) name##_sse2
#define KERNEL_TARGET
#define KERNEL_MASKS masks_sse2
#include "standalone_kernels.h"
#undef KERNEL
#undef KERNEL_TARGET
#undef KERNEL_MASKS

#define AVX2 __attribute__((target("avx2")))
AVX2 static inline void masks_avx2(const uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint64_t *lf, uint64_t *other)
{
    const __m256i vl = _mm256_set1_epi8('\n');
    const __m256i va = _mm256_set1_epi8((char)a), vb = _mm256_set1_epi8((char)b), vc = _mm256_set1_epi8((char)c);
    __m256i v0 = _mm256_loadu_si256((const __m256i *)p), v1 = _mm256_loadu_si256((const __m256i *)(p + 32));
    __m256i e0 = _mm256_cmpeq_epi8(v0, va), e1 = _mm256_cmpeq_epi8(v1, va);
    if (b != a) {
        e0 = _mm256_or_si256(e0, _mm256_or_si256(_mm256_cmpeq_epi8(v0, vb), _mm256_cmpeq_epi8(v0, vc)));
        e1 = _mm256_or_si256(e1, _mm256_or_si256(_mm256_cmpeq_epi8(v1, vb), _mm256_cmpeq_epi8(v1, vc)));
    }
    *lf = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, vl)) |
          (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, vl)) << 32;
    *other = (uint32_t)_mm256_movemask_epi8(e0) | (uint64_t)(uint32_t)_mm256_movemask_epi8(e1) << 32;
}
#define KERNEL(name) name##_avx2
#define KERNEL_TARGET AVX2
#define KERNEL_MASKS masks_avx2
#include "standalone_kernels.h"
#undef KERNEL
#undef KERNEL_TARGET
#undef KERNEL_MASKS
#endif

static const struct kernel {
    const char *name;
    int (*scan)(size_t file_size, int lines_per_page);
    void (*format_plain)(const uint8_t *s, const uint8_t *end);
} kernels[] = {
#if HAVE_SSE2
    {"avx2", scan_avx2, format_plain_avx2},
    {"sse2", scan_sse2, format_plain_sse2},
#endif
    {"swar", scan_swar, format_plain_swar},
};
static const struct kernel *kernel;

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
        kernel->format_plain(text + p, text + e - (text[e - 1] == '\n'));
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

#define PREFETCH_PAGES 2

static void print_pages(void)
{
    held_to = text_size;
    for (size_t i = pages; i-- > 0;) {
        const page *g = &table[i];
        output_let_go(g->offset);
        if (i >= PREFETCH_PAGES) { /* going back, the hardware does not see the next page coming */
            size_t from = table[i - PREFETCH_PAGES].offset, to = table[i - PREFETCH_PAGES + 1].offset;
            for (size_t at = from & ~(size_t)63; at < to; at += 64)
                __builtin_prefetch(text + at);
        }
        if (g->lines <= 0 && !(g->flags & PAGE_OPENERS))
            continue;
        if (g->flags & PAGE_PLAIN) {
            size_t end = i + 1 < pages ? table[i + 1].offset : last_end;
            kernel->format_plain(text + g->offset, text + end);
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
    if (pages)
        printf("\n");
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
    fprintf(stderr, "usage: %s [-n LINES] [-d | -t] [-k avx2|sse2|swar] [-s] FILE [OUT]\n", prog);
    return 2;
}

int main(int argc, char **argv)
{
    int lines_per_page = 57, dry = 0, table_only = 0, stats = 0;
    const char *name = 0, *out_name = 0, *kernel_name = 0;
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
        } else if (!strcmp(a, "-k") && i + 1 < argc) {
            kernel_name = argv[++i];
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
    for (size_t i = 0; i < sizeof kernels / sizeof kernels[0] && !kernel; i++) {
        const char *k = kernels[i].name;
        if (kernel_name ? !strcmp(kernel_name, k) : strcmp(k, "avx2") || __builtin_cpu_supports("avx2"))
            kernel = &kernels[i];
    }
    if (!kernel || (!strcmp(kernel->name, "avx2") && !__builtin_cpu_supports("avx2"))) {
        fprintf(stderr, "%s: no way of finding bytes called '%s' here\n", argv[0], kernel_name);
        return 2;
    }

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

    int r = kernel->scan(file_size, lines_per_page);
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
        fprintf(stderr, "kernel %s pages %zu bytes %llu sum %016llx writes %ld maxrss_kb %ld rss_anon_kb %ld rss_file_kb %ld\n",
                kernel->name, pages, (unsigned long long)out.bytes, (unsigned long long)out.sum, out.writes, ru.ru_maxrss,
                status_kb("RssAnon"), status_kb("RssFile"));
    }
    return 0;
}
