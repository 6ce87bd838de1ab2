// format.cpp - printf-style formatting and sscanf for the DOS program.
//
// All arithmetic is 32-bit at most ('long'), so no 64-bit helpers are pulled in.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "ctype.h"
#include "local.h"
#include "stdio.h"
#include "string.h"

namespace {

// Bits that dl_vformat collects with OR. F_PREC is separate from the precision's value because
// "%.0d" and "%d" treat zero differently.
enum {
    F_LEFT = 0x01,  // '-'
    F_ZERO = 0x02,  // '0'
    F_PLUS = 0x04,  // '+'
    F_SPACE = 0x08, // ' '
    F_ALT = 0x10,   // '#'
    F_PREC = 0x20   // a precision was given
};

// Sends n copies of c in runs of up to 16, so 40 blanks cost three sink calls (16, 16, 8). Zero or
// negative n sends nothing.
void pad(dl_sink *sink, char c, int n) {
    char run[16];
    for (int i = 0; i < 16; i++) run[i] = c;
    while (n > 0) {
        int k = n > 16 ? 16 : n;
        sink->put(sink, run, (size_t)k);
        n -= k;
    }
}

// Writes one converted field: prefix (sign or 0x), zeros to the precision, the digits or
// text, padded to width. Returns the field's length.
int field(dl_sink *sink, unsigned flags, int width, int zeros, const char *prefix,
          const char *body, int length) {
    int plen = (int)DL(strlen)(prefix);
    int total = plen + zeros + length;
    int fill = width > total ? width - total : 0;
    // Zero fill goes between prefix and digits, so it is moved into zeros: -42 under "%05d" has
    // total 3 and fill 2, giving "-0042". A '-' flag or a given precision turns this off and the
    // fill stays blank.
    if (!(flags & F_LEFT) && (flags & F_ZERO) && !(flags & F_PREC)) {
        zeros += fill;
        fill = 0;
    }
    if (!(flags & F_LEFT)) pad(sink, ' ', fill);
    sink->put(sink, prefix, (size_t)plen);
    pad(sink, '0', zeros);
    sink->put(sink, body, (size_t)length);
    if (flags & F_LEFT) pad(sink, ' ', fill);
    // Fill was cleared if it moved into zeros, so it is not counted twice.
    return plen + zeros + length + fill;
}

}  // namespace

// Returns the number of characters produced, or -1 for a format it cannot handle. Text before the
// bad conversion has already gone to the sink by then.
int dl_vformat(dl_sink *sink, const char *fmt, va_list ap) {
    int count = 0;
    while (*fmt) {
        if (*fmt != '%') {
            // Ordinary text up to the next '%' goes out in a single sink call.
            const char *run = fmt;
            while (*fmt && *fmt != '%') fmt++;
            sink->put(sink, run, (size_t)(fmt - run));
            count += (int)(fmt - run);
            continue;
        }
        fmt++;
        unsigned flags = 0;
        for (;; fmt++) {
            if (*fmt == '-') flags |= F_LEFT;
            else if (*fmt == '0') flags |= F_ZERO;
            else if (*fmt == '+') flags |= F_PLUS;
            else if (*fmt == ' ') flags |= F_SPACE;
            else if (*fmt == '#') flags |= F_ALT;
            else break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            // A negative '*' width means left-justify in its absolute value: -8 acts like "%-8".
            if (width < 0) {
                flags |= F_LEFT;
                width = -width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        }
        int prec = 0;
        if (*fmt == '.') {
            fmt++;
            flags |= F_PREC;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                // A negative '*' precision counts as none given, so clearing F_PREC brings back
                // the default and lets zero fill work again.
                if (prec < 0) flags &= ~F_PREC, prec = 0;
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
            }
        }
        int size = 0;  // -1 h, 1 l
        if (*fmt == 'h') {
            size = -1;
            fmt++;
            if (*fmt == 'h') fmt++;
        } else if (*fmt == 'l') {
            size = 1;
            fmt++;
            if (*fmt == 'l') return -1;  // no 64-bit values on this machine
        }
        char conv = *fmt;
        if (conv == 0) return -1;
        fmt++;

        char digits[12];  // 32 bits in octal: 11 digits
        const char *prefix = "";
        switch (conv) {
        case '%':
            sink->put(sink, "%", 1);
            count++;
            break;
        case 'c': {
            // A char argument is promoted to int when passed through "...", so it has to be
            // fetched as int.
            char c = (char)va_arg(ap, int);
            count += field(sink, flags & F_LEFT, width, 0, "", &c, 1);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s) s = "(null)";
            int n = 0;
            while (s[n] && (!(flags & F_PREC) || n < prec)) n++;
            count += field(sink, flags & F_LEFT, width, 0, "", s, n);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            unsigned long value;
            int negative = 0;
            if (conv == 'p') {
                // Pointers are printed as "%#x". A null pointer has no digits and therefore gets
                // no 0x, leaving just "0".
                value = (unsigned long)(uintptr_t)va_arg(ap, void *);
                flags |= F_ALT;
                conv = 'x';
            } else if (conv == 'd' || conv == 'i') {
                long v = size > 0 ? va_arg(ap, long) : (long)va_arg(ap, int);
                if (size < 0) v = (short)v;
                negative = v < 0;
                // Negating in unsigned arithmetic keeps the most negative long correct, since its
                // magnitude does not fit in a signed long.
                value = negative ? 0UL - (unsigned long)v : (unsigned long)v;
            } else {
                value = size > 0 ? va_arg(ap, unsigned long) : (unsigned long)va_arg(ap, unsigned);
                if (size < 0) value = (unsigned short)value;
            }
            unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
            const char *set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            int n = 0;
            // Remainders come out lowest digit first, so the buffer is filled from its end
            // backwards; end then points at the first digit. Zero yields no digits at all (n = 0).
            char *end = digits + sizeof digits;
            while (value) {
                *--end = set[value % base];
                value /= base;
                n++;
            }
            // The default precision of 1 is what prints zero as "0"; "%.0d" of zero prints no
            // digit. With "%.5d", 42 has n = 2, so zeros = 3 gives "00042".
            if (!(flags & F_PREC)) prec = 1;
            int zeros = prec > n ? prec - n : 0;
            if (negative) prefix = "-";
            else if ((conv == 'd' || conv == 'i') && (flags & F_PLUS)) prefix = "+";
            else if ((conv == 'd' || conv == 'i') && (flags & F_SPACE)) prefix = " ";
            else if ((flags & F_ALT) && base == 16 && n) prefix = conv == 'X' ? "0X" : "0x";
            else if ((flags & F_ALT) && base == 8 && zeros == 0) zeros = 1;
            count += field(sink, flags, width, zeros, prefix, end, n);
            break;
        }
        default:
            return -1;
        }
    }
    return count;
}

// ---- Into a buffer ----

static void put_buffer(dl_sink *sink, const char *text, size_t length) {
    // Text beyond the room is dropped, but dl_vformat goes on counting, so the caller learns the
    // full length.
    size_t n = length < sink->room ? length : sink->room;
    char *p = (char *)sink->target;
    DL(memcpy)(p, text, n);
    sink->target = p + n;
    sink->room -= n;
}

extern "C" int DL(vsnprintf)(char *buf, size_t size, const char *fmt, va_list ap) {
    // One byte is held back for the NUL. With size 4, "hello" is stored as "hel" and the result is
    // 5; with size 0 nothing is written.
    dl_sink sink = {put_buffer, buf, size ? size - 1 : 0};
    int n = dl_vformat(&sink, fmt, ap);
    // The target has moved just past the last stored character, so even truncated or failed output
    // is terminated.
    if (size) *(char *)sink.target = 0;
    return n;
}

extern "C" int DL(snprintf)(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = DL(vsnprintf)(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int DL(vsprintf)(char *buf, const char *fmt, va_list ap) {
    // The caller must supply a large enough buffer; this bound does not reflect its real size.
    return DL(vsnprintf)(buf, 0xFFFF, fmt, ap);
}

extern "C" int DL(sprintf)(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = DL(vsprintf)(buf, fmt, ap);
    va_end(ap);
    return n;
}

// ---- Formatted input from a string ----

extern "C" int DL(vsscanf)(const char *s, const char *fmt, va_list ap) {
    // Unsigned bytes keep characters above 127 from turning negative in the class tests.
    const unsigned char *in = (const unsigned char *)s;
    int assigned = 0;
    // Counts suppressed conversions too, so input that ends after a successful "%*d" returns 0
    // rather than EOF.
    int converted = 0;  // conversions tried that succeeded (for EOF)
    while (*fmt) {
        unsigned char f = (unsigned char)*fmt;
        // A blank in the format matches any run of white space, including none.
        if (DL(isspace)(f)) {
            while (DL(isspace)(*in)) in++;
            fmt++;
            continue;
        }
        if (f != '%' || fmt[1] == '%') {
            // For "%%", step to the second '%' and match it as an ordinary character.
            if (f == '%') fmt++;
            if (*in == 0) return converted ? assigned : EOF;
            if (*in != (unsigned char)*fmt) return assigned;
            in++;
            fmt++;
            continue;
        }
        fmt++;
        int suppress = 0;
        if (*fmt == '*') suppress = 1, fmt++;
        int width = 0;
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        int size = 0;
        if (*fmt == 'h') size = -1, fmt++;
        else if (*fmt == 'l') size = 1, fmt++;
        char conv = *fmt++;
        // Handled before the end-of-input test, so %n still stores the offset when all input is
        // consumed. It counts as no conversion.
        if (conv == 'n') {
            if (!suppress) *va_arg(ap, int *) = (int)((const char *)in - s);
            continue;
        }
        // %c takes white space as data; the other conversions skip it first.
        if (conv != 'c') {
            while (DL(isspace)(*in)) in++;
        }
        if (*in == 0) return converted ? assigned : EOF;
        if (conv == 's') {
            char *out = suppress ? 0 : va_arg(ap, char *);
            int n = 0;
            // Without a width nothing limits the store; with one, the target needs width + 1 bytes
            // for the NUL.
            while (*in && !DL(isspace)(*in) && (width == 0 || n < width)) {
                if (out) out[n] = (char)*in;
                in++;
                n++;
            }
            if (out) out[n] = 0;
        } else if (conv == 'c') {
            char *out = suppress ? 0 : va_arg(ap, char *);
            // Reads exactly width characters, 1 by default, and adds no NUL.
            int n = width ? width : 1;
            for (int i = 0; i < n; i++) {
                if (*in == 0) return converted ? assigned : EOF;
                if (out) out[i] = (char)*in;
                in++;
            }
        } else if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x') {
            int limit = width ? width : 32767;
            int negative = 0;
            if ((*in == '-' || *in == '+') && limit > 0) {
                negative = *in == '-';
                in++;
                // The sign uses up one character of the width.
                limit--;
            }
            unsigned base = conv == 'x' ? 16 : 10;
            if (conv == 'i' || conv == 'x') {
                // The 0x is taken only if a hex digit follows within the width; otherwise "0xg"
                // reads as 0 and stops at the x.
                if (in[0] == '0' && (in[1] == 'x' || in[1] == 'X') && limit > 2 &&
                    DL(isxdigit)(in[2]))
                    in += 2, limit -= 2, base = 16;
                else if (conv == 'i' && in[0] == '0')
                    base = 8;
            }
            unsigned long value = 0;
            int n = 0;
            while (limit > 0) {
                unsigned d;
                if (*in >= '0' && *in <= '9') d = *in - '0';
                else if (*in >= 'a' && *in <= 'f') d = *in - 'a' + 10;
                else if (*in >= 'A' && *in <= 'F') d = *in - 'A' + 10;
                else break;
                // A digit outside the base ends the number: "%i" on "08" reads octal 0 and leaves
                // the 8.
                if (d >= base) break;
                value = value * base + d;
                in++;
                n++;
                limit--;
            }
            // No digits is a mismatch: stop and return what was assigned so far.
            if (n == 0) return assigned;
            if (negative) value = 0UL - value;
            if (!suppress) {
                // The size letter must match the pointer passed, since it decides how many bytes
                // are stored.
                if (size > 0) *va_arg(ap, long *) = (long)value;
                else if (size < 0) *va_arg(ap, short *) = (short)value;
                else *va_arg(ap, int *) = (int)value;
            }
        } else {
            return assigned;
        }
        converted++;
        if (!suppress) assigned++;
    }
    return assigned;
}

extern "C" int DL(sscanf)(const char *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = DL(vsscanf)(s, fmt, ap);
    va_end(ap);
    return n;
}
