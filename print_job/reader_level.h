// reader_level.h - the reader's looks at 64 bytes at a time and the loops made of them,
// written once and included by reader.cpp once for each way the machine has of comparing
// bytes (a level: 8-byte words, SSE2, AVX2). Before each inclusion reader.cpp defines:
//     LEVEL(name)   the level's name for each function (name_words, name_avx2, ...)
//     LEVEL_TARGET  the instruction set its functions may use, or nothing
//     LANE_BYTES    the bytes of one compare: 8, 16 or 32
// and the level's lane: LEVEL(lane), the type of LANE_BYTES bytes, with LEVEL(lane_load),
// LEVEL(lane_eq) (a byte that is c is marked, the others are 0), LEVEL(lane_or),
// LEVEL(lane_andnot) (marked in b, not in a), LEVEL(lane_zero) and LEVEL(lane_bits) (bit i:
// byte i is marked). Each level's loops are its own functions, so that the compares inline
// into them at that level's width; reader.cpp picks one level at start-up.
// Bytes are loaded only where all 64 lie in buf; the last bytes are taken one by one.

// Bit i of *lf: byte i of the 64 at q is an LF. *rare: not 0 when one of them is a form
// feed, Ctrl-Z or NUL; *bare (when asked for): not 0 when an LF has no CR before it (q[-1]
// is read: q is past buf's first byte).
LEVEL_TARGET static inline void LEVEL(block_masks)(const char *q, uint64_t *lf, uint64_t *rare, uint64_t *bare)
{
    uint64_t l = 0;
    LEVEL(lane) r = LEVEL(lane_zero)(), b = LEVEL(lane_zero)();
    for (int16_t i = 0; i < 64 / LANE_BYTES; i++) {
        LEVEL(lane) x = LEVEL(lane_load)(q + LANE_BYTES * i);
        LEVEL(lane) is_lf = LEVEL(lane_eq)(x, '\n');
        l |= LEVEL(lane_bits)(is_lf) << (LANE_BYTES * i);
        r = LEVEL(lane_or)(r, LEVEL(lane_or)(LEVEL(lane_eq)(x, '\f'),
                                             LEVEL(lane_or)(LEVEL(lane_eq)(x, JOB_CTRL_Z), LEVEL(lane_eq)(x, 0))));
        if (bare) {
            LEVEL(lane) y = LEVEL(lane_load)(q + LANE_BYTES * i - 1);
            b = LEVEL(lane_or)(b, LEVEL(lane_andnot)(LEVEL(lane_eq)(y, '\r'), is_lf));
        }
    }
    *lf = l;
    *rare = LEVEL(lane_bits)(r);
    if (bare)
        *bare = LEVEL(lane_bits)(b);
}

// Bit i of *lf: byte i of the 64 at q is an LF; of *tab: a tab. Not 0 when one of them is a
// NUL, form feed or Ctrl-Z. Tabs are found in the same pass: text has enough of them that a
// second pass for them cost more than it saved.
LEVEL_TARGET static inline uint64_t LEVEL(block_out)(const char *q, uint64_t *lf, uint64_t *tab)
{
    uint64_t l = 0, t = 0;
    LEVEL(lane) r = LEVEL(lane_zero)();
    for (int16_t i = 0; i < 64 / LANE_BYTES; i++) {
        LEVEL(lane) x = LEVEL(lane_load)(q + LANE_BYTES * i);
        l |= LEVEL(lane_bits)(LEVEL(lane_eq)(x, '\n')) << (LANE_BYTES * i);
        t |= LEVEL(lane_bits)(LEVEL(lane_eq)(x, '\t')) << (LANE_BYTES * i);
        r = LEVEL(lane_or)(r, LEVEL(lane_or)(LEVEL(lane_eq)(x, 0),
                                             LEVEL(lane_or)(LEVEL(lane_eq)(x, '\f'), LEVEL(lane_eq)(x, JOB_CTRL_Z))));
    }
    *lf = l;
    *tab = t;
    return LEVEL(lane_bits)(r);
}

// Bit i: byte i of the 64 at q is a or b.
LEVEL_TARGET static inline uint64_t LEVEL(block_either)(const char *q, char a, char b)
{
    uint64_t m = 0;
    for (int16_t i = 0; i < 64 / LANE_BYTES; i++) {
        LEVEL(lane) x = LEVEL(lane_load)(q + LANE_BYTES * i);
        m |= LEVEL(lane_bits)(LEVEL(lane_or)(LEVEL(lane_eq)(x, a), LEVEL(lane_eq)(x, b))) << (LANE_BYTES * i);
    }
    return m;
}

LEVEL_TARGET static inline uint64_t LEVEL(block_bits)(const char *q, char c) { return LEVEL(block_either)(q, c, c); }

// Bit i: byte i of the 64 at q is a form feed or a Ctrl-Z.
LEVEL_TARGET static inline uint64_t LEVEL(block_ff_eof)(const char *q)
{
    return LEVEL(block_either)(q, '\f', JOB_CTRL_Z);
}

LEVEL_TARGET static const char *LEVEL(plain_to)(int32_t end)
{
    if (end - in.base > (int32_t)in.fill)
        return 0;
    handing_out();
    const char *p = in.buf + in.pos;
    const char *stop = in.buf + (end - in.base);
    for (; stop - p >= 64; p += 64)
        if (LEVEL(block_ff_eof)(p))
            return 0;
    for (; p < stop; p++)
        if (*p == '\f' || *p == JOB_CTRL_Z)
            return 0;
    return in.buf + in.pos;
}

// Output of a whole plain page in one pass, a block at a time: an LF costs nothing, a tab is
// expanded where it lies, a piece of LINE_BUF - 1 bytes is cut as job_cut cuts it. A page
// that ends without an LF is left to the piece-by-piece staging.
LEVEL_TARGET static char *LEVEL(plain_page)(int32_t end, int16_t lines, char *o, const char *limit)
{
    if (end - in.base > (int32_t)in.fill || end - in.base <= (int32_t)in.pos)
        return 0;
    handing_out();
    const char *p = in.buf + in.pos;
    const char *stop = in.buf + (end - in.base);
    if (stop[-1] != '\n' || stop - p - 1 > limit - o)
        return 0;
    const char *piece = p;  // where the piece under way begins
    const char *run = p;    // from here on the bytes go out as they are
    const char *col_at = p; // the column col is that of this byte
    int16_t col = 0;
    int16_t count = 0;
    for (const char *q = p; q < stop;) {
        int16_t n = stop - q < 64 ? (int16_t)(stop - q) : 64;
        uint64_t lf, tab = 0, nul = 0;
        if (n == 64) {
            if (LEVEL(block_out)(q, &lf, &tab)) {
                if (LEVEL(block_ff_eof)(q))
                    return 0;
                nul = LEVEL(block_bits)(q, 0);
            }
        } else {
            lf = tail_bits(q, n, '\n');
            if (tail_bits(q, n, '\f') | tail_bits(q, n, JOB_CTRL_Z))
                return 0;
            tab = tail_bits(q, n, '\t');
            nul = tail_bits(q, n, 0);
        }
        if (nul & ((lf << 1) | (q == piece))) // a NUL first
            return 0;
        // A piece of LINE_BUF - 1 bytes without an LF is cut there (within this block, as
        // the blocks before held a shorter part of it); the block is looked at again from the cut.
        const char *cut = (lf ? q + first_bit(lf) : q + n) - piece >= LINE_BUF - 1 ? piece + LINE_BUF - 1 : 0;
        if (cut) {
            lf = 0;
            if (cut - q < 64)
                tab &= (1ULL << (cut - q)) - 1;
        }
        count = (int16_t)(count + bits_set(lf));
        for (; tab; tab &= tab - 1) {
            int16_t t = first_bit(tab);
            uint64_t before = lf & ((1ULL << t) - 1);
            const char *from = before ? q + last_bit(before) + 1 : piece;
            if (from > col_at) { // the tab's piece begins after the last tab
                col_at = from;
                col = 0;
            }
            const char *at = q + t;
            col = (int16_t)(col + (at - col_at));
            if (at - run > limit - o)
                return 0;
            memcpy(o, run, (size_t)(at - run));
            o += at - run;
            if (8 > limit - o)
                return 0;
            int16_t blanks = (int16_t)(8 - col % 8);
            memset(o, ' ', 8);
            o += blanks;
            col = (int16_t)(col + blanks);
            run = col_at = at + 1;
        }
        if (cut) { // the piece cut short ends in an LF of its own
            if (cut - run >= limit - o)
                return 0;
            memcpy(o, run, (size_t)(cut - run));
            o += cut - run;
            *o++ = '\n';
            count++;
            piece = run = col_at = q = cut;
            col = 0;
            continue;
        }
        if (lf)
            piece = q + last_bit(lf) + 1;
        q += n;
    }
    if (count != lines || stop - run > limit - o)
        return 0;
    memcpy(o, run, (size_t)(stop - run));
    o += stop - run;
    return o - 1; // the last piece's LF
}

// A block without form feed, Ctrl-Z or NUL in it, whose first LF ends a piece shorter than
// the cut, ends whole pieces at each of its LFs that all count: they are counted at once. Any
// other piece is cut by job_cut and counted as job_walk_line counts it.
LEVEL_TARGET static int16_t LEVEL(walk)(job_walk *w, int16_t want)
{
    const char *p = in.buf + in.pos; // the next piece
    const char *q = p;               // the next block looked at, within that piece
    const char *end = in.buf + in.fill;
    int16_t counted = w->counted;
    int16_t reached = 0;
    for (;;) {
        if (end - q >= 64) {
            uint64_t lf, rare, bare = 0;
            LEVEL(block_masks)(q, &lf, &rare, in.bare_lf || q == in.buf ? 0 : &bare);
            // an LF without CR, or at buf[0], is noted the slow way, piece by piece
            if (!rare && !bare && (in.bare_lf || q > in.buf)) {
                if (!lf) {
                    if (q + 64 - p <= LINE_BUF - 1) { // the piece goes on, uncut
                        q += 64;
                        continue;
                    }
                } else if (q + first_bit(lf) - p < LINE_BUF - 1) {
                    int16_t n = bits_set(lf);
                    if (want - counted <= n) {
                        int16_t k = want - counted > 1 ? (int16_t)(want - counted) : 1;
                        counted = (int16_t)(counted + k);
                        while (--k)
                            lf &= lf - 1;
                        p = q + first_bit(lf) + 1;
                        reached = 1;
                        break;
                    }
                    counted = (int16_t)(counted + n);
                    p = q + last_bit(lf) + 1;
                    q += 64;
                    continue;
                }
            }
        }
        int16_t step = walk_piece(&p, end, 0, &counted, want);
        q = p;
        if (step != WALK_ON) {
            reached = step == WALK_REACHED;
            break;
        }
    }
    in.pos = (uint16_t)(p - in.buf);
    w->counted = counted;
    return reached;
}
