// dl_host.h - the DOS C library as the host tests see it: every function with a dl_
// prefix (pc/dos/libc built with DL_HOST_TEST), streams over a memory file system.
#ifndef TESTS_DOS_DL_HOST_H
#define TESTS_DOS_DL_HOST_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct dl_file;

extern "C" {
extern dl_file *const dl_stdout;
dl_file *dl_fopen(const char *name, const char *mode);
int dl_fclose(dl_file *f);
char *dl_fgets(char *buf, int size, dl_file *f);
int dl_fgetc(dl_file *f);
size_t dl_fread(void *buf, size_t size, size_t count, dl_file *f);
int dl_fputc(int c, dl_file *f);
int dl_fputs(const char *s, dl_file *f);
int dl_fseek(dl_file *f, long offset, int whence);
long dl_ftell(dl_file *f);
int dl_feof(dl_file *f);
int dl_ferror(dl_file *f);
int dl_printf(const char *fmt, ...);
int dl_fprintf(dl_file *f, const char *fmt, ...);
int dl_sprintf(char *buf, const char *fmt, ...);
int dl_snprintf(char *buf, size_t size, const char *fmt, ...);
int dl_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int dl_sscanf(const char *s, const char *fmt, ...);
int dl_atoi(const char *s);
long dl_strtol(const char *s, char **end, int base);
void *dl_memcpy(void *dst, const void *src, size_t n);
void *dl_memmove(void *dst, const void *src, size_t n);
void *dl_memchr(const void *s, int c, size_t n);
void *dl_memset(void *dst, int c, size_t n);
int dl_memcmp(const void *a, const void *b, size_t n);
size_t dl_strlen(const char *s);
char *dl_strcpy(char *dst, const char *src);
char *dl_strncpy(char *dst, const char *src, size_t n);
char *dl_strcat(char *dst, const char *src);
int dl_strcmp(const char *a, const char *b);
int dl_strncmp(const char *a, const char *b, size_t n);
char *dl_strchr(const char *s, int c);
char *dl_strrchr(const char *s, int c);
int dl_isdigit(int c);
int dl_isspace(int c);
[[noreturn]] void dl_exit(int status);
}

void dl_close_all(void);
void dl_heap_init(void *start, uint16_t size);
uint16_t dl_heap_largest(void);
void *dl_pc_alloc(uint16_t size);
void dl_pc_free(void *p);
int dl_split_tail(const char *tail, int length, const char *name, char *text, char **argv);

// The memory file system under the streams (fake_sys.cpp).
namespace fake_sys {
extern std::map<std::string, std::string> files; // name -> contents
extern std::string console;                       // what was written to handles 1 and 2
extern size_t read_chunk;                         // most bytes one read returns
extern int reads;                                 // reads made
extern int exit_status;                           // status of the last exit, -1 none
struct exited {};                                 // thrown by the exit call
void reset();
}  // namespace fake_sys

#endif
