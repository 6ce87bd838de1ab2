// stream.cpp - buffered file streams over DOS handles, and formatted output to them.
//
// The buffer holds raw file bytes; text-mode translation happens as bytes are taken
// (CR LF -> LF, Ctrl-Z = end) or given (LF -> CR LF), so ftell is always the raw offset.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "local.h"
#include "stdio.h"
#include "string.h"

namespace {

enum {
    CTRL_Z = 26,
    THROUGH_SIZE = 80,   // the buffer of the streams written through at every call
    DIRECT_MAX = 0x7E00  // most bytes one DOS read takes straight into the caller's buffer
};

dl_file files[FOPEN_MAX];        // slots for fopen; handle 0 is free (bss), see init_slots
char file_bufs[FOPEN_MAX][BUFSIZ];
bool files_ready;                // every slot marked free
// Standard output and error are empty again at the end of every call, so they share one.
char through_buf[THROUGH_SIZE];
dl_file out_file = {1, DL_F_WRITE | DL_F_TEXT | DL_F_UNBUF, 0, 0, 0, THROUGH_SIZE, through_buf};
dl_file err_file = {2, DL_F_WRITE | DL_F_TEXT | DL_F_UNBUF, 0, 0, 0, THROUGH_SIZE, through_buf};

void init_slots() {
    if (files_ready) return;
    for (int i = 0; i < FOPEN_MAX; i++) {
        files[i].handle = -1;
        files[i].buf = file_bufs[i];
        files[i].size = BUFSIZ;
    }
    files_ready = true;
}

// Writes what the buffer holds. Returns 0, or EOF after a failed write.
int flush_out(dl_file *f) {
    uint16_t done = 0;
    while (done < f->pos) {
        int16_t n = dl_sys_write(f->handle, f->buf + done, (uint16_t)(f->pos - done));
        if (n <= 0) {
            f->flags |= DL_F_ERR;
            f->pos = 0;
            return EOF;
        }
        done = (uint16_t)(done + n);
    }
    f->base += f->pos;
    f->pos = 0;
    return 0;
}

// Reads the next buffer of the file once the last one is used up. Returns 0, or EOF at the
// end of the file or after a read error.
int refill(dl_file *f) {
    if (f->flags & (DL_F_EOF | DL_F_ERR)) return EOF;
    f->base += f->fill;
    f->pos = f->fill = 0;
    int16_t n = dl_sys_read(f->handle, f->buf, f->size);
    if (n <= 0) {
        f->flags |= n < 0 ? DL_F_ERR : DL_F_EOF;
        return EOF;
    }
    f->fill = (uint16_t)n;
    return 0;
}

// Next raw byte, or EOF at the end of the file or after a read error.
int raw_get(dl_file *f) {
    if (f->pos >= f->fill && refill(f)) return EOF;
    return (unsigned char)f->buf[f->pos++];
}

// Takes up to max bytes into dst as fgetc gives them, and with line stops after the first
// LF. Bytes are moved in runs out of the buffer; fgetc sees only a text stream's CR and
// Ctrl-Z. A binary read of a buffer or more goes straight into dst, one DOS read for all.
size_t take(dl_file *f, char *dst, size_t max, bool line) {
    if (!(f->flags & DL_F_READ)) {
        f->flags |= DL_F_ERR;
        return 0;
    }
    bool text = f->flags & DL_F_TEXT;
    size_t n = 0;
    while (n < max) {
        if (f->pos >= f->fill) {
            if (!text && !line && max - n >= BUFSIZ && !(f->flags & (DL_F_EOF | DL_F_ERR))) {
                f->base += f->fill;
                f->pos = f->fill = 0;
                int16_t got = dl_sys_read(f->handle, dst + n, (uint16_t)(max - n < (size_t)DIRECT_MAX ? max - n : (size_t)DIRECT_MAX));
                if (got <= 0) {
                    f->flags |= got < 0 ? DL_F_ERR : DL_F_EOF;
                    break;
                }
                f->base += got;
                n += (uint16_t)got;
                continue;
            }
            if (refill(f)) break;
        }
        const char *run = f->buf + f->pos;
        uint16_t k = (uint16_t)(f->fill - f->pos);
        if (max - n < k) k = (uint16_t)(max - n);
        uint16_t i = k;
        bool end = false;
        if (text) {
            for (i = 0; i < k; i++) {
                char c = run[i];
                if (c == '\r' || c == CTRL_Z) break;
                if (c == '\n' && line) {
                    end = true;
                    i++;
                    break;
                }
            }
        } else if (line) {
            const char *lf = (const char *)DL(memchr)(run, '\n', k);
            if (lf) {
                end = true;
                i = (uint16_t)(lf - run + 1);
            }
        }
        DL(memcpy)(dst + n, run, i);
        n += i;
        f->pos = (uint16_t)(f->pos + i);
        if (end) break;
        if (i < k) {  // a CR or Ctrl-Z of a text stream
            int c = DL(fgetc)(f);
            if (c == EOF) break;
            dst[n++] = (char)c;
            if (c == '\n' && line) break;
        }
    }
    return n;
}

int raw_put(dl_file *f, unsigned char c) {
    if (f->pos >= f->size && flush_out(f)) return EOF;
    f->buf[f->pos++] = (char)c;
    return c;
}

int put_one(dl_file *f, int c) {
    if (!(f->flags & DL_F_WRITE)) {
        f->flags |= DL_F_ERR;
        return EOF;
    }
    unsigned char b = (unsigned char)c;
    if ((f->flags & DL_F_TEXT) && b == '\n' && raw_put(f, '\r') == EOF) return EOF;
    return raw_put(f, b);
}

void put_stream(dl_sink *sink, const char *text, size_t length) {
    dl_file *f = (dl_file *)sink->target;
    for (size_t i = 0; i < length; i++) put_one(f, text[i]);
}

}  // namespace

extern "C" {

FILE *const DL(stdout) = &out_file;
FILE *const DL(stderr) = &err_file;

FILE *DL(fopen)(const char *name, const char *mode) {
    init_slots();
    uint16_t flags;
    if (mode[0] == 'r') flags = DL_F_READ;
    else if (mode[0] == 'w') flags = DL_F_WRITE;
    else return 0;
    int binary = 0;
    for (const char *m = mode + 1; *m; m++) {
        if (*m == 'b') binary = 1;
        else if (*m != 't') return 0;  // no update or append modes
    }
    if (!binary) flags |= DL_F_TEXT;
    dl_file *f = 0;
    for (int i = 0; i < FOPEN_MAX && !f; i++)
        if (files[i].handle < 0) f = &files[i];
    if (!f) return 0;
    int16_t h = dl_sys_open(name, (flags & DL_F_WRITE) ? DL_OPEN_CREATE : DL_OPEN_READ);
    if (h < 0) return 0;
    f->handle = h;
    f->flags = flags;
    f->base = 0;
    f->pos = f->fill = 0;
    return f;
}

int DL(fflush)(FILE *f) {
    if (!f) {
        for (int i = 0; i < FOPEN_MAX; i++)
            if (files[i].handle >= 0 && (files[i].flags & DL_F_WRITE)) flush_out(&files[i]);
        return 0;
    }
    if (f->flags & DL_F_WRITE) return flush_out(f);
    return 0;
}

int DL(fclose)(FILE *f) {
    if (!f || f->handle < 0) return EOF;
    int r = 0;
    if ((f->flags & DL_F_WRITE) && flush_out(f)) r = EOF;
    if (f->flags & DL_F_UNBUF) return r;  // the standard handles stay
    if (dl_sys_close(f->handle) < 0) r = EOF;
    f->handle = -1;
    return r;
}

int DL(fgetc)(FILE *f) {
    if (!(f->flags & DL_F_READ)) {
        f->flags |= DL_F_ERR;
        return EOF;
    }
    int c = raw_get(f);
    if (!(f->flags & DL_F_TEXT) || c == EOF) return c;
    if (c == CTRL_Z) {
        // The text ends here; the byte stays unread so ftell points at it.
        f->pos--;
        f->flags |= DL_F_EOF;
        return EOF;
    }
    if (c == '\r') {
        int next = raw_get(f);
        if (next == '\n') return '\n';
        if (next != EOF) f->pos--;  // raw_get refilled only if pos had reached fill
        else f->flags &= (uint16_t)~DL_F_EOF;  // seen again by the next read
    }
    return c;
}

int DL(getc)(FILE *f) { return DL(fgetc)(f); }

char *DL(fgets)(char *buf, int size, FILE *f) {
    if (size <= 0) return 0;
    size_t n = take(f, buf, (size_t)(size - 1), true);
    if (n == 0 && size > 1) return 0;
    if (f->flags & DL_F_ERR) return 0;
    buf[n] = 0;
    return buf;
}

size_t DL(fread)(void *buf, size_t size, size_t count, FILE *f) {
    return size ? take(f, (char *)buf, size * count, false) / size : 0;
}

int DL(fputc)(int c, FILE *f) {
    int r = put_one(f, c);
    if (r != EOF && (f->flags & DL_F_UNBUF) && flush_out(f)) return EOF;
    return r;
}

int DL(putc)(int c, FILE *f) { return DL(fputc)(c, f); }

size_t DL(fwrite)(const void *buf, size_t size, size_t count, FILE *f) {
    const char *p = (const char *)buf;
    size_t total = size * count;
    size_t n = 0;
    for (; n < total; n++)
        if (put_one(f, p[n]) == EOF) break;
    if ((f->flags & DL_F_UNBUF) && flush_out(f)) n = 0;
    return size ? n / size : 0;
}

int DL(fputs)(const char *s, FILE *f) {
    size_t n = DL(strlen)(s);
    return DL(fwrite)(s, 1, n, f) == n ? 0 : EOF;
}

long DL(ftell)(FILE *f) {
    if (f->handle < 0) return -1;
    return (long)(f->base + f->pos);
}

int DL(fseek)(FILE *f, long offset, int whence) {
    if (f->handle < 0) return -1;
    if (f->flags & DL_F_WRITE) {
        if (flush_out(f)) return -1;
    }
    if (whence == SEEK_CUR) {
        offset += DL(ftell)(f);
        whence = SEEK_SET;
    } else if (whence != SEEK_SET && whence != SEEK_END) {
        return -1;
    }
    if (whence == SEEK_SET && offset < 0) return -1;
    // A place in the buffer (or just past it, where DOS's file pointer is) needs no DOS call.
    if (whence == SEEK_SET && (f->flags & DL_F_READ) && offset >= f->base && offset - f->base <= f->fill) {
        f->pos = (uint16_t)(offset - f->base);
    } else {
        int32_t at = dl_sys_seek(f->handle, (int32_t)offset, whence);
        if (at < 0) return -1;
        f->base = at;
        f->pos = f->fill = 0;
    }
    f->flags &= (uint16_t)~(DL_F_EOF | DL_F_ERR);
    return 0;
}

void DL(rewind)(FILE *f) { DL(fseek)(f, 0, SEEK_SET); }

int DL(feof)(FILE *f) { return (f->flags & DL_F_EOF) && f->pos >= f->fill ? 1 : 0; }

int DL(ferror)(FILE *f) { return (f->flags & DL_F_ERR) ? 1 : 0; }

void DL(clearerr)(FILE *f) { f->flags &= (uint16_t)~(DL_F_EOF | DL_F_ERR); }

}  // extern "C"

void dl_close_all(void) {
    init_slots();
    for (int i = 0; i < FOPEN_MAX; i++)
        if (files[i].handle >= 0) DL(fclose)(&files[i]);
}

extern "C" {

int DL(vfprintf)(FILE *f, const char *fmt, va_list ap) {
    dl_sink sink = {put_stream, f, 0};
    int n = dl_vformat(&sink, fmt, ap);
    if ((f->flags & DL_F_UNBUF) && flush_out(f)) return -1;
    return n;
}

int DL(fprintf)(FILE *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = DL(vfprintf)(f, fmt, ap);
    va_end(ap);
    return n;
}

int DL(vprintf)(const char *fmt, va_list ap) { return DL(vfprintf)(&out_file, fmt, ap); }

int DL(printf)(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = DL(vfprintf)(&out_file, fmt, ap);
    va_end(ap);
    return n;
}

int DL(putchar)(int c) { return DL(fputc)(c, &out_file); }

int DL(puts)(const char *s) {
    if (DL(fputs)(s, &out_file) == EOF) return EOF;
    return DL(fputc)('\n', &out_file) == EOF ? EOF : 0;
}
}
