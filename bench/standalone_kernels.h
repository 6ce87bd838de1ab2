/* standalone_kernels.h - the scan and the formatting of plain pages of standalone.c, which
 * includes this once for each way it has of finding bytes (8 bytes a step in plain C, SSE2,
 * AVX2). Before each inclusion:
 *     KERNEL(name)            this way's name for each function (name_swar, name_sse2, ...)
 *     KERNEL_TARGET           the instruction set its functions may use, or nothing
 *     KERNEL_MASKS(p, a, b, c, lf, other)
 *                             sets *lf to the bits of the LFs of the 64 bytes at p and
 *                             *other to those of the bytes a, b and c
 */

/* LF in *lf; form feed, Ctrl-Z and NUL in *special: what the scan must look at. */
KERNEL_TARGET static inline void KERNEL(mask_scan)(const uint8_t *p, uint64_t *lf, uint64_t *special)
{
    KERNEL_MASKS(p, FF, CTRL_Z, 0, lf, special);
}

/* LF and tab: what the formatting of a plain page must look at. */
KERNEL_TARGET static inline uint64_t KERNEL(mask_out)(const uint8_t *p)
{
    uint64_t lf, tab;
    KERNEL_MASKS(p, '\t', '\t', '\t', &lf, &tab);
    return lf | tab;
}

/* Where the next LF, form feed, Ctrl-Z or NUL lies at or after p (text_size: none); cursor
 * (standalone.c) keeps the last block's bits and the last answer. */
KERNEL_TARGET static size_t KERNEL(next_stop)(size_t p)
{
    if (p >= cursor.asked && p <= cursor.found)
        return cursor.found;
    size_t b = p & ~(size_t)63;
    uint8_t tmp[64];
    if (b != cursor.block) {
        cursor.block = b;
        uint64_t lf, special;
        KERNEL(mask_scan)(block_at(text + b, text + text_size, tmp), &lf, &special);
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
        KERNEL(mask_scan)(block_at(text + b, text + text_size, tmp), &lf, &special);
        cursor.bits = m = lf | special;
    }
    size_t at = b + (size_t)__builtin_ctzll(m);
    if (at > text_size)
        at = text_size; /* the zeros after the end */
    cursor.asked = p;
    cursor.found = at;
    return at;
}

/* The page table. 0; -1 out of memory; -3 when the text goes on at OFFSET_MAX. PAGE_PLAIN
 * is taken off a page when a piece of its own holds a form feed, a Ctrl-Z or a NUL.
 * Most of the text goes by a block of 64 bytes at a time: with no form feed, Ctrl-Z or NUL
 * in it and no line longer than a piece, its LFs are counted all at once; any other piece is
 * cut and looked at on its own. */
KERNEL_TARGET static int KERNEL(scan)(size_t file_size, int lines_per_page)
{
    size_t p = 0, start = 0;
    int counted = 0, openers_text = 0, ctrl_z = 0;
    uint16_t flags = PAGE_PLAIN;
    size_t b = 0;          /* the block whose bits are held */
    uint64_t lf = 0, special = 0;
    uint8_t tmp[64];
    if (text_size)
        KERNEL(mask_scan)(block_at(text, text + text_size, tmp), &lf, &special);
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
            KERNEL(mask_scan)(block_at(text + b, text + text_size, tmp), &lf, &special);
        }
        uint64_t keep = p > b ? ~0ULL << (p - b) : ~0ULL;
        if (!(special & keep)) {
            uint64_t l = lf & keep;
            if (!l) {
                if (b + 64 - p < PIECE) { /* the piece goes on in the next block */
                    b += 64;
                    if (b < text_size)
                        KERNEL(mask_scan)(block_at(text + b, text + text_size, tmp), &lf, &special);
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
        size_t x = KERNEL(next_stop)(p);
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

/* The normal form of plain bytes [s, end), which begin a piece and hold no form feed, no
 * Ctrl-Z and no NUL first in a piece: tabs to columns of 8, an LF where a piece is cut
 * after PIECE bytes, LFs kept. Each step copies 64 bytes and looks at their tabs and LFs:
 * the LFs of a block cost nothing more, a tab starts the next step after it. */
KERNEL_TARGET static void KERNEL(format_plain)(const uint8_t *s, const uint8_t *end)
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
        uint64_t m = KERNEL(mask_out)(src);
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
