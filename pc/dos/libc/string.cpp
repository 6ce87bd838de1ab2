// string.cpp - string and memory functions. Plain loops: the compiler must not turn them
// back into calls of themselves (built with -fno-tree-loop-distribute-patterns).
#include "string.h"

#include <stddef.h>

extern "C" {

void *DL(memcpy)(void *dst, const void *src, size_t n) {
    char *d = (char *)dst;
    const char *s = (const char *)src;
    while (n--) *d++ = *s++;
    return dst;
}

void *DL(memmove)(void *dst, const void *src, size_t n) {
    char *d = (char *)dst;
    const char *s = (const char *)src;
    if (d < s) {
        while (n--) *d++ = *s++;
    } else if (d > s) {
        d += n;
        s += n;
        while (n--) *--d = *--s;
    }
    return dst;
}

void *DL(memset)(void *dst, int c, size_t n) {
    unsigned char *d = (unsigned char *)dst;
    while (n--) *d++ = (unsigned char)c;
    return dst;
}

int DL(memcmp)(const void *a, const void *b, size_t n) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; n; n--, p++, q++)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

void *DL(memchr)(const void *s, int c, size_t n) {
    const unsigned char *p = (const unsigned char *)s;
    for (; n; n--, p++)
        if (*p == (unsigned char)c) return (void *)p;
    return 0;
}

size_t DL(strlen)(const char *s) {
    const char *p = s;
    while (*p) p++;
    return (size_t)(p - s);
}

char *DL(strcpy)(char *dst, const char *src) {
    char *d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

char *DL(strncpy)(char *dst, const char *src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; i++) dst[i] = src[i];
    for (; i < n; i++) dst[i] = 0;
    return dst;
}

char *DL(strcat)(char *dst, const char *src) {
    DL(strcpy)(dst + DL(strlen)(dst), src);
    return dst;
}

char *DL(strncat)(char *dst, const char *src, size_t n) {
    char *d = dst + DL(strlen)(dst);
    while (n-- && *src) *d++ = *src++;
    *d = 0;
    return dst;
}

int DL(strcmp)(const char *a, const char *b) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    while (*p && *p == *q) p++, q++;
    return *p == *q ? 0 : *p < *q ? -1 : 1;
}

int DL(strncmp)(const char *a, const char *b, size_t n) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; n; n--, p++, q++) {
        if (*p != *q) return *p < *q ? -1 : 1;
        if (!*p) break;
    }
    return 0;
}

char *DL(strchr)(const char *s, int c) {
    for (;; s++) {
        if (*s == (char)c) return (char *)s;
        if (!*s) return 0;
    }
}

char *DL(strrchr)(const char *s, int c) {
    const char *found = 0;
    for (;; s++) {
        if (*s == (char)c) found = s;
        if (!*s) return (char *)found;
    }
}
}
