/* local.h - what the pieces of the DOS C library share among themselves. */
#ifndef DL_LOCAL_H
#define DL_LOCAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "dl.h"
#include "stdio.h"

/* Formatted output goes to a sink: put is called with runs of bytes. */
struct dl_sink {
    void (*put)(dl_sink *sink, const char *text, size_t length);
    void *target; /* what put writes to: a buffer or a stream */
    size_t room;  /* bytes the buffer still takes, the terminating NUL excluded */
};
/* Formats into sink; returns the number of bytes the text has (all of them, also those a
 * bounded sink dropped), or -1 for a format that cannot be produced. */
int dl_vformat(dl_sink *sink, const char *fmt, va_list ap);

/* The operating system under the streams. Handles are DOS file handles; every result
 * below 0 is a failure. On the host tests these are replaced by a memory file system. */
enum { DL_OPEN_READ = 0, DL_OPEN_CREATE = 1 };
int16_t dl_sys_open(const char *name, int how);
int16_t dl_sys_close(int16_t handle);
int16_t dl_sys_read(int16_t handle, void *buf, uint16_t count);
int16_t dl_sys_write(int16_t handle, const void *buf, uint16_t count);
int32_t dl_sys_seek(int16_t handle, int32_t offset, int whence);
[[noreturn]] void dl_sys_exit(int status);

/* One stream. */
enum {
    DL_F_READ = 0x01,  /* opened for reading */
    DL_F_WRITE = 0x02, /* opened for writing */
    DL_F_TEXT = 0x04,  /* text mode: CR LF, Ctrl-Z */
    DL_F_EOF = 0x08,   /* end of file seen */
    DL_F_ERR = 0x10,   /* a read or write failed */
    DL_F_UNBUF = 0x20  /* written through at every call (standard output) */
};
struct dl_file {
    int16_t handle; /* DOS handle; -1 while the slot is free */
    uint16_t flags; /* DL_F_ bits */
    int32_t base;   /* file offset of buf[0] */
    uint16_t pos;   /* next byte of buf to read, or bytes written into buf */
    uint16_t fill;  /* bytes of buf that hold file data (reading) */
    uint16_t size;  /* bytes buf holds: BUFSIZ, less for a stream written through */
    char *buf;      /* the stream's buffer */
};

/* Flushes and closes every open stream (exit and its host test). */
void dl_close_all(void);

#endif
