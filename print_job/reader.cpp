// The job's reader: the file being printed, read in whole reads into one block, and cut into
// pieces of lines by one cutter (job_cut) for the scan and for page output; what a piece is
// to its page (job_walk_line). It calls nothing of the scan or of page output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "print_job/print_job.h"

// Linux looks at the bytes a word at a time, for every byte it cares about at once; the PC
// keeps a cache of the next rare byte, which costs it no code it does not have room for.
#ifdef JOB_PLAIN_PAGES
#define READER_WORDS 1
#endif

// Bytes come in by whole reads; a piece is cut where fgets into LINE_BUF would have cut it
// (after an LF, or after 256 bytes, or at the end), so a piece never straddles the buffer:
// before one is cut, at least a piece's worth lies ahead unless the file ends sooner.
//
// Lifetimes: the block (buf and the staging third behind it) from job_reader_open to
// job_reader_close, one file; the window on the file (base, pos, fill, end, before, the
// marks) until the next seek or read; the read error, too_large and bare_lf since
// job_reader_start.
static struct {
    FILE *file;
#ifdef PC_VIEWS
    char *block;            // from pc_alloc, size bytes and the staging third: what reads fill
    const char *buf;        // the window: block, or the machine's view of the file (viewing)
    int16_t views;          // 1: the file may be shown by the machine instead of read
    int16_t viewing;        // 1: buf is a view, from the last reader_more: its bytes are read
                            // as they are handed out, and each hand-out counts as a read
#else
    char *buf;              // from pc_alloc, size bytes
#endif
    uint16_t size;
    uint16_t pos;           // next byte of buf to hand out
    uint16_t fill;          // bytes of buf that hold the file
    int32_t base;           // file offset of buf[0]
    int16_t end;            // 1: the file's end (or a read error) follows buf[fill - 1]
    int16_t too_large;      // 1: a piece was wanted at JOB_OFFSET_MAX
    int16_t failed;         // 1: a read or seek failed, for why
    const char *why;
    int16_t bare_lf;        // 1: a line read ends in LF without CR
#ifndef PC_SILENT_REPORTS
    char before;            // the file's byte before buf[0] ('\n' at its start, '\r' not known)
#endif
#ifndef READER_WORDS
    uint16_t mark_from[3];  // the next form feed, tab and Ctrl-Z at or after mark_from[i] in
    uint16_t mark_at[3];    // buf is at mark_at[i] (fill: none); mark_from > fill: not looked
#endif
    int16_t staging_size;   // the block's last third behind buf, for page output's stager
    uint32_t reads;         // reads made into buf, ever: a look at the file after the last
                            // one holds for every byte read
} in;

#ifdef PC_VIEWS
#define BLOCK in.block

// The window on the block, as reads fill it: what a view showed is not held any more.
static void window_in_block(void)
{
    in.buf = in.block;
    in.viewing = 0;
}
#else
#define BLOCK in.buf
#endif

// A third of the block stages output: a few pages of text.
int16_t job_reader_open(void)
{
    BLOCK = 0;
    for (uint16_t size = 49152; size >= 768 && !BLOCK; size = (uint16_t)(size / 2)) {
        BLOCK = (char *)pc_alloc((uint16_t)(size + 1));
        in.staging_size = (int16_t)(size / 3);
        in.size = (uint16_t)(size - in.staging_size);
    }
#ifdef PC_VIEWS
    window_in_block();
#endif
    return BLOCK ? JOB_OK : JOB_NO_MEMORY;
}

void job_reader_close(void)
{
#ifdef PC_VIEWS
    pc_view_end();
    in.viewing = 0;
    in.buf = 0;
#endif
    pc_free(BLOCK);
    BLOCK = 0;
    in.file = 0;
}

void job_reader_forget(void)
{
#ifdef PC_VIEWS
    pc_view_end();
#endif
    memset(&in, 0, sizeof in);
}

const char *job_reader_block(void) { return BLOCK; }

char *job_reader_staging(int16_t *size)
{
#ifdef PC_VIEWS
    if (in.views) { // nothing is read into the block: all of it stages, up to what a count holds
        uint32_t all = (uint32_t)in.size + (uint32_t)in.staging_size;
        *size = (int16_t)(all < 0x7FFF ? all : 0x7FFF);
        return in.block;
    }
#endif
    *size = in.staging_size;
    return BLOCK + in.size;
}

// A read that fails ends the text as the end of the file would, and says so: the file
// is not printed whole.
static void reader_failed(void)
{
    if (!in.failed)
        in.why = pc_last_error();
    in.failed = 1;
}

static void reader_ends(void)
{
    in.end = 1;
    if (ferror(in.file))
        reader_failed();
}

#ifdef PC_VIEWS
// A view holds more than a read: a part of about 16 pages at a time.
#define VIEW_SIZE 0xFF00u

static uint16_t window_size(void) { return in.views ? (uint16_t)VIEW_SIZE : in.size; }

// The window from base on, where the machine shows it.
static void reader_view(void)
{
    int32_t want = JOB_OFFSET_MAX - in.base;
    if (want > (int32_t)VIEW_SIZE)
        want = VIEW_SIZE;
    int32_t got;
    const char *view = pc_view_at(in.file, in.base, (uint16_t)want, &got);
    in.reads++;
    in.viewing = view != 0;
    in.buf = view ? view : in.block;
    in.fill = view ? (uint16_t)got : 0;
    if (!view) // what an earlier view held is gone with it
        reader_failed();
    else if (want == JOB_OFFSET_MAX - in.base && got == want) // as a read does below
        fseek(in.file, (long)JOB_OFFSET_MAX, SEEK_SET);
    if (!view || got < want)
        reader_ends();
}

// Whether the machine shows the file: a view stands for every read of it then.
static void views_probe(void)
{
    int32_t got;
    in.views = pc_view_at(in.file, 0, 0, &got) != 0;
}
#else
static uint16_t window_size(void) { return in.size; }
#endif

// Reads on after what buf holds, into the room behind it. A machine that reads at an
// offset is never asked to seek: pages go out last first, and every read would need one.
static void reader_more(void)
{
#ifdef PC_VIEWS
    if (in.views) {
        reader_view();
        return;
    }
#endif
    uint16_t room = (uint16_t)(in.size - in.fill);
    int32_t left = JOB_OFFSET_MAX - in.base - in.fill;
    if (left < room)
        room = (uint16_t)left;
#ifdef PC_READS_AT
    int32_t got = room ? pc_read_at(in.file, in.base + in.fill, BLOCK + in.fill, room) : 0;
    if (got < 0) {
        reader_failed();
        got = 0;
    }
    if (left <= room && got == room) // the byte at JOB_OFFSET_MAX is looked for in the stream
        fseek(in.file, (long)JOB_OFFSET_MAX, SEEK_SET);
#else
    size_t got = room ? fread(BLOCK + in.fill, 1, room, in.file) : 0;
#endif
    in.reads++;
    in.fill = (uint16_t)(in.fill + got);
    if (got < room)
        reader_ends();
}

static void marks_forget(void)
{
#ifndef READER_WORDS
    in.mark_from[0] = in.mark_from[1] = in.mark_from[2] = 0xFFFF;
#endif
}

int16_t job_reader_seek(int32_t at, int32_t low, int32_t after)
{
    if (at >= in.base && at - in.base < (int32_t)in.fill) {
        in.pos = (uint16_t)(at - in.base);
        return JOB_OK;
    }
    int32_t size = window_size();
    int32_t from = after < size ? at - (size - after) : at;
    if (from < low)
        from = low;
    if (from > at)
        from = at;
#ifndef PC_READS_AT
    if (fseek(in.file, (long)from, SEEK_SET) != 0) {
        reader_failed();
        return JOB_UNREADABLE;
    }
#endif
    in.base = from;
    in.pos = in.fill = 0;
    in.end = 0;
#ifndef PC_SILENT_REPORTS
    in.before = from == 0 ? '\n' : '\r'; // the first scan reads on from 0: it knows
#endif
    marks_forget();
#ifdef PC_VIEWS
    window_in_block(); // a start may have let the view go, and a file not shown is read
#endif
    reader_more();
    in.pos = (uint16_t)(at - from);
    if (in.pos > in.fill)
        in.pos = in.fill;
    return JOB_OK;
}

int16_t job_reader_start(FILE *file)
{
    if (!BLOCK && job_reader_open() != JOB_OK)
        return JOB_NO_MEMORY;
#ifdef _IONBF
    setvbuf(file, 0, _IONBF, 0); // reads go straight into the reader's buffer, whole
#endif
    in.file = file;
#ifdef PC_VIEWS
    pc_view_end(); // a view is of one file, and this may be another at the same address
    views_probe();
#endif
    in.base = -1; // nothing held
    in.fill = in.pos = 0;
    in.too_large = 0;
    in.failed = 0;
    in.bare_lf = 0;
    return job_reader_seek(0, 0, window_size());
}

int16_t job_reader_use(FILE *file)
{
    if (in.file != file) {
        in.file = file;
        in.base = -1; // nothing of it held
        in.fill = in.pos = 0;
#ifdef PC_VIEWS
        window_in_block();
        pc_view_end();
        views_probe();
#endif
    }
    if (!BLOCK && job_reader_open() != JOB_OK)
        return JOB_NO_MEMORY;
    return JOB_OK;
}

int32_t job_reader_tell(void) { return in.base + in.pos; }

#ifdef PC_VIEWS
void job_reader_prefetch(int32_t from, int32_t to)
{
    if (!in.viewing || in.base < 0)
        return;
    if (from < in.base)
        from = in.base;
    if (to > in.base + (int32_t)in.fill)
        to = in.base + (int32_t)in.fill;
    for (const char *p = in.buf + (from - in.base), *end = in.buf + (to - in.base); p < end; p += 64)
        __builtin_prefetch(p);
}
#endif

uint32_t job_reader_reads(void) { return in.reads; }

FILE *job_reader_file(void) { return in.file; }

const char *job_reader_error(void)
{
#ifdef PC_VIEWS
    const char *lost = in.viewing && !in.failed ? pc_view_lost(in.file) : 0;
    if (lost) {
        in.failed = 1;
        in.why = lost;
    }
#endif
    return in.failed ? in.why : 0;
}

int16_t job_reader_too_large(void) { return in.too_large; }

int16_t job_reader_bare_lf(void) { return in.bare_lf; }

// Bytes of a view are read as they are handed out: a look at the file before holds not for
// them.
static inline void handing_out(void)
{
#ifdef PC_VIEWS
    in.reads += (uint32_t)in.viewing;
#endif
}

// Linux text: the piece whose last byte is at last ends in an LF that has no CR before it.
// Only a report says so, so the PC leaves it out.
static inline void note_line_end(const char *last)
{
#ifndef PC_SILENT_REPORTS
    if (*last == '\n' && !in.bare_lf && (last == in.buf ? in.before : last[-1]) != '\r')
        in.bare_lf = 1;
#else
    (void)last;
#endif
}

// One piece of the walk the slow way, cut by job_cut and counted as job_walk_line counts it:
// WALK_ON when it was taken, WALK_REACHED when it was the want-th counted line, WALK_STOP when
// the walk ends before it (a read must complete it, a Ctrl-Z ends the text, a form feed in
// it asks for the walk of its page; ff: where the next form feed lies, with no block look).
#define WALK_ON 0
#define WALK_REACHED 1
#define WALK_STOP 2
static inline __attribute__((always_inline)) int16_t walk_piece(const char **at, const char *end,
                                                                const char *ff, int16_t *counted,
                                                                int16_t want)
{
    const char *p = *at;
    if (end - p < LINE_BUF - 1 && !(in.end && p < end))
        return WALK_STOP;
    const char *next = p + job_cut(p, (uint16_t)(end - p));
#ifdef READER_WORDS
    (void)ff;
    if (*p == JOB_CTRL_Z || memchr(p, '\f', (size_t)(next - p)))
        return WALK_STOP;
#else
    if (*p == JOB_CTRL_Z || next > ff)
        return WALK_STOP;
#endif
    note_line_end(next - 1);
    *at = next;
    if (*p == 0) // a NUL first is passed over
        return WALK_ON;
    return ++*counted >= want ? WALK_REACHED : WALK_ON;
}

#ifdef READER_WORDS
static inline int16_t bits_set(uint64_t m)
{
    m = m - ((m >> 1) & 0x5555555555555555ULL);
    m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (int16_t)((m * 0x0101010101010101ULL) >> 56);
}

static inline int16_t first_bit(uint64_t m) { return (int16_t)__builtin_ctzll(m); }

static inline int16_t last_bit(uint64_t m) { return (int16_t)(63 - __builtin_clzll(m)); }

// What the n bytes at p hold of form feed, tab and Ctrl-Z (JOB_MARK_*): a piece, once.
static int16_t marks_in(const char *p, uint16_t n)
{
    int16_t marks = 0;
    for (; n > 0; p++, n--)
        marks |= *p == '\f' ? JOB_MARK_FF : *p == '\t' ? JOB_MARK_TAB : *p == JOB_CTRL_Z ? JOB_MARK_EOF : 0;
    return marks;
}

// Bit i: byte i of the n (below 64) at q is c.
static uint64_t tail_bits(const char *q, int16_t n, char c)
{
    uint64_t m = 0;
    for (int16_t i = 0; i < n; i++)
        m |= (uint64_t)(q[i] == c) << i;
    return m;
}

// ---- The levels: 64 bytes at a time, as a mask of one bit a byte ----
// Eight 8-byte words everywhere (exact byte compares, no carry between bytes); SSE2 and,
// where the processor has it, AVX2 on x86-64. The loops of reader_level.h are built once for
// each, so that each inlines its own compares.

typedef uint64_t lane_words;
#define WORD_ONES 0x0101010101010101ULL
#define WORD_LOW7 0x7F7F7F7F7F7F7F7FULL

static inline lane_words lane_load_words(const char *q)
{
    lane_words x;
    memcpy(&x, q, sizeof x);
    return x;
}

// 0x80 in each byte of x that is c.
static inline lane_words lane_eq_words(lane_words x, char c)
{
    uint64_t t = x ^ (WORD_ONES * (unsigned char)c);
    return ~(((t & WORD_LOW7) + WORD_LOW7) | t | WORD_LOW7);
}

static inline lane_words lane_or_words(lane_words a, lane_words b) { return a | b; }

static inline lane_words lane_andnot_words(lane_words a, lane_words b) { return ~a & b; }

static inline lane_words lane_zero_words(void) { return 0; }

static inline uint64_t lane_bits_words(lane_words m) { return ((m >> 7) * 0x0102040810204080ULL) >> 56; }

#define LEVEL(name) name##_words
#define LEVEL_TARGET
#define LANE_BYTES 8
#include "print_job/reader_level.h"
#undef LEVEL
#undef LEVEL_TARGET
#undef LANE_BYTES

#if defined(__SSE2__) && !defined(READER_NO_SSE2)
#define READER_VECTORS 1
#include <immintrin.h>

// The lane of one vector register of bits / 8 bytes, from its intrinsics' names (w: empty
// for SSE2's _mm_*, 256 for AVX2's _mm256_*).
#define VECTOR_LANE(lv, w, bits)                                                                    \
    typedef __m##bits##i lane_##lv;                                                                 \
    LEVEL_TARGET static inline lane_##lv lane_load_##lv(const char *q)                              \
    {                                                                                               \
        return _mm##w##_loadu_si##bits((const lane_##lv *)q);                                       \
    }                                                                                               \
    LEVEL_TARGET static inline lane_##lv lane_eq_##lv(lane_##lv x, char c)                          \
    {                                                                                               \
        return _mm##w##_cmpeq_epi8(x, _mm##w##_set1_epi8(c));                                       \
    }                                                                                               \
    LEVEL_TARGET static inline lane_##lv lane_or_##lv(lane_##lv a, lane_##lv b)                     \
    {                                                                                               \
        return _mm##w##_or_si##bits(a, b);                                                          \
    }                                                                                               \
    LEVEL_TARGET static inline lane_##lv lane_andnot_##lv(lane_##lv a, lane_##lv b)                 \
    {                                                                                               \
        return _mm##w##_andnot_si##bits(a, b);                                                      \
    }                                                                                               \
    LEVEL_TARGET static inline lane_##lv lane_zero_##lv(void) { return _mm##w##_setzero_si##bits(); } \
    LEVEL_TARGET static inline uint64_t lane_bits_##lv(lane_##lv x) { return (uint32_t)_mm##w##_movemask_epi8(x); }

#define LEVEL(name) name##_sse2
#define LEVEL_TARGET
#define LANE_BYTES 16
VECTOR_LANE(sse2, , 128)
#include "print_job/reader_level.h"
#undef LEVEL
#undef LEVEL_TARGET
#undef LANE_BYTES

#define LEVEL(name) name##_avx2
#define LEVEL_TARGET __attribute__((target("avx2")))
#define LANE_BYTES 32
VECTOR_LANE(avx2, 256, 256)
#include "print_job/reader_level.h"
#undef LEVEL
#undef LEVEL_TARGET
#undef LANE_BYTES
#endif

// The levels this build has, the best first.
struct reader_level {
    const char *name;
    int16_t (*walk)(job_walk *w, int16_t want);
    char *(*plain_page)(int32_t end, int16_t lines, char *o, const char *limit);
    const char *(*plain_to)(int32_t end);
};
static const reader_level levels[] = {
#ifdef READER_VECTORS
    {"avx2", walk_avx2, plain_page_avx2, plain_to_avx2},
    {"sse2", walk_sse2, plain_page_sse2, plain_to_sse2},
#endif
    {"words", walk_words, plain_page_words, plain_to_words},
};
#define LEVELS (int16_t)(sizeof levels / sizeof levels[0])
// Until the choice at start-up, the best level that every processor of this build has.
static const reader_level *level = &levels[LEVELS > 1 ? 1 : 0];

static int16_t level_here(const reader_level *l)
{
#ifdef READER_VECTORS
    if (!strcmp(l->name, "avx2"))
        return __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    (void)l;
    return 1;
}

int16_t job_reader_use_level(const char *name)
{
    for (int16_t i = 0; i < LEVELS; i++)
        if ((!name || !strcmp(levels[i].name, name)) && level_here(&levels[i])) {
            level = &levels[i];
            return 1;
        }
    return 0;
}

const char *job_reader_level(void) { return level->name; }

// Picked once, before the program starts: the best level the processor has, or the one that
// SHEAFOUT_READER names (tests and benchmarks hold each level to the others). A name this
// build or processor has no level for is said on standard error, and the best is taken.
__attribute__((constructor)) static void reader_choose(void)
{
#ifdef READER_VECTORS
    __builtin_cpu_init(); // a constructor may run before the one that lets cpu_supports answer
#endif
    const char *want = getenv("SHEAFOUT_READER");
    if (want && *want && job_reader_use_level(want))
        return;
    job_reader_use_level(0);
    if (want && *want)
        fprintf(stderr, "sheafout: SHEAFOUT_READER=%s: no such reader level in this build on this processor; using %s\n",
                want, level->name);
}

int16_t job_reader_walk(job_walk *w, int16_t want) { return level->walk(w, want); }

char *job_reader_plain_page(int32_t end, int16_t lines, char *o, const char *limit)
{
    return level->plain_page(end, lines, o, limit);
}

const char *job_reader_plain_to(int32_t end) { return level->plain_to(end); }
#else
// Where the next byte c lies at or after from: a look into buf only when an earlier one
// does not tell, so that a byte that is rare costs one look a buffer, not one a piece.
static uint16_t mark_look(int16_t i, char c, uint16_t from)
{
    uint16_t known = in.mark_from[i];
    // pages go out last first: behind an earlier look only the bytes before it are new
    uint16_t to = from < known && known <= in.fill ? known : in.fill;
    const char *at = (const char *)memchr(in.buf + from, c, (size_t)(to - from));
    in.mark_from[i] = from;
    if (at)
        in.mark_at[i] = (uint16_t)(at - in.buf);
    else if (to == in.fill)
        in.mark_at[i] = in.fill;
    return in.mark_at[i];
}

static inline uint16_t next_mark(int16_t i, char c, uint16_t from)
{
    uint16_t known = in.mark_from[i];
    if (from < known || from > in.mark_at[i] || known > in.fill)
        return mark_look(i, c, from);
    return in.mark_at[i];
}

const char *job_reader_plain_to(int32_t end)
{
    if (end - in.base > (int32_t)in.fill)
        return 0;
    uint16_t to = (uint16_t)(end - in.base);
    if (next_mark(0, '\f', in.pos) < to || next_mark(2, JOB_CTRL_Z, in.pos) < to)
        return 0;
    return in.buf + in.pos;
}

int16_t job_reader_walk(job_walk *w, int16_t want)
{
    const char *p = in.buf + in.pos;
    const char *end = in.buf + in.fill;
    const char *ff = in.buf + next_mark(0, '\f', in.pos);
    int16_t counted = w->counted;
    int16_t reached = 0;
    int16_t step;
    while ((step = walk_piece(&p, end, ff, &counted, want)) == WALK_ON)
        ;
    reached = step == WALK_REACHED;
    in.pos = (uint16_t)(p - in.buf);
    w->counted = counted;
    return reached;
}
#endif

void job_reader_skip(int32_t end) { in.pos = (uint16_t)(end - in.base); }

int16_t job_reader_piece(job_piece *piece)
{
    uint16_t ahead = (uint16_t)(in.fill - in.pos);
    piece->text = 0;
    piece->length = 0;
    if (ahead < LINE_BUF - 1 && !in.end) {
#ifndef PC_SILENT_REPORTS
        if (in.pos)
            in.before = in.buf[in.pos - 1]; // a CR whose LF opens the next read
#endif
#ifdef PC_VIEWS
        if (in.views) // the view moves on (the block stages): reader_more shows what follows
            ahead = 0;
        else
#endif
        memmove(BLOCK, in.buf + in.pos, ahead);
        in.base += in.pos;
        in.pos = 0;
        in.fill = ahead;
        marks_forget();
        reader_more();
        ahead = in.fill;
    }
    if (ahead == 0) {
        char more;
        if (!in.end && fread(&more, 1, 1, in.file) == 1)
            in.too_large = 1; // the bytes at JOB_OFFSET_MAX
        reader_ends();
        return JOB_END;
    }
    uint16_t from = in.pos;
    const char *text = in.buf + from;
    handing_out();
    uint16_t n = job_cut(text, ahead);
    if (*text != JOB_CTRL_Z)
        note_line_end(text + n - 1);
    uint16_t end = (uint16_t)(from + n);
    in.pos = end;
    piece->text = text;
    piece->length = (int16_t)n;
#ifdef READER_WORDS
    piece->marks = marks_in(text, n);
#else
    piece->marks = (int16_t)((next_mark(0, '\f', from) < end ? JOB_MARK_FF : 0) |
                             (next_mark(1, '\t', from) < end ? JOB_MARK_TAB : 0) |
                             (next_mark(2, JOB_CTRL_Z, from) < end ? JOB_MARK_EOF : 0));
#endif
    return JOB_OK;
}

// ---- What a piece is to its page ----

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
