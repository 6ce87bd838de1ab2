/*
 * stdio.h - file streams and formatted text for the DOS program.
 *
 * Streams sit on DOS file handles (INT 21h 3Ch, 3Dh, 3Eh, 3Fh, 40h, 42h) with one 512-byte
 * buffer each. Modes: "r" and "w" are text (reading turns CR LF into LF and stops at
 * Ctrl-Z; writing turns LF into CR LF), "rb" and "wb" binary. ftell gives the byte
 * offset in the file in both modes. A binary fread of 512 bytes or more goes straight into
 * the caller's buffer, and an fseek to a place still in the buffer reads nothing again.
 * Standard output writes through at once, so nothing is lost when the program ends by
 * pc_exit without exit().
 *
 * Formatting: %d %i %u %x %X %o %c %s %p %% with flags - 0 + space #, width and precision
 * (also *), and the length modifiers h and l. sscanf: %s %d %i %u %x %c %n %% with widths,
 * %*... suppression, white space and literal characters.
 */
#ifndef DL_STDIO_H
#define DL_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#include "dl.h"

#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define FOPEN_MAX 4
#define BUFSIZ 512

typedef struct dl_file FILE;

extern "C" {
extern FILE *const DL(stdout);
extern FILE *const DL(stderr);

FILE *DL(fopen)(const char *name, const char *mode);
int DL(fclose)(FILE *f);
int DL(fflush)(FILE *f);
char *DL(fgets)(char *buf, int size, FILE *f);
int DL(fgetc)(FILE *f);
int DL(getc)(FILE *f);
size_t DL(fread)(void *buf, size_t size, size_t count, FILE *f);
int DL(fputc)(int c, FILE *f);
int DL(putc)(int c, FILE *f);
int DL(fputs)(const char *s, FILE *f);
size_t DL(fwrite)(const void *buf, size_t size, size_t count, FILE *f);
int DL(fseek)(FILE *f, long offset, int whence);
long DL(ftell)(FILE *f);
void DL(rewind)(FILE *f);
int DL(feof)(FILE *f);
int DL(ferror)(FILE *f);
void DL(clearerr)(FILE *f);

int DL(putchar)(int c);
int DL(puts)(const char *s);
int DL(printf)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int DL(fprintf)(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int DL(vprintf)(const char *fmt, va_list ap);
int DL(vfprintf)(FILE *f, const char *fmt, va_list ap);
int DL(sprintf)(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int DL(snprintf)(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int DL(vsprintf)(char *buf, const char *fmt, va_list ap);
int DL(vsnprintf)(char *buf, size_t size, const char *fmt, va_list ap);
int DL(sscanf)(const char *s, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
int DL(vsscanf)(const char *s, const char *fmt, va_list ap);
}

#ifdef DL_HOST_TEST
#define stdout dl_stdout
#define stderr dl_stderr
#endif

#endif
