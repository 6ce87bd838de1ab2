/* string.h - the string and memory functions of the DOS program (the compiler calls
 * memcpy, memset, memmove and memcmp itself, so these keep C linkage). */
#ifndef DL_STRING_H
#define DL_STRING_H

#include <stddef.h>

#include "dl.h"

extern "C" {
void *DL(memcpy)(void *dst, const void *src, size_t n);
void *DL(memmove)(void *dst, const void *src, size_t n);
void *DL(memset)(void *dst, int c, size_t n);
int DL(memcmp)(const void *a, const void *b, size_t n);
void *DL(memchr)(const void *s, int c, size_t n);
size_t DL(strlen)(const char *s);
char *DL(strcpy)(char *dst, const char *src);
char *DL(strncpy)(char *dst, const char *src, size_t n);
char *DL(strcat)(char *dst, const char *src);
char *DL(strncat)(char *dst, const char *src, size_t n);
int DL(strcmp)(const char *a, const char *b);
int DL(strncmp)(const char *a, const char *b, size_t n);
char *DL(strchr)(const char *s, int c);
char *DL(strrchr)(const char *s, int c);
}

#endif
