// string.cpp - string and memory functions. Plain loops: the compiler must not turn them
// back into calls of themselves (built with -fno-tree-loop-distribute-patterns).
#include "string.h"

#include <stddef.h>

extern "C" {

// The string instructions take a byte a step where a loop takes several instructions. In
// the tiny model they run with 16-bit addressing (SI, DI, CX): every block lies in DS = ES.
#if defined(__i386__) || defined(__x86_64__)
#define DL_STRING_OPS 1
#endif

// Copies, fills, compares and searches memory blocks and NUL-terminated strings. On x86 the block
// moves, memchr and strlen run on repeated string instructions, elsewhere on byte loops with the
// same results. strcat and strncat build on strlen to find where to append. No function learns how
// large a destination is, so the caller must provide the room.
void *DL(memcpy)(void *dst, const void *src, size_t n) {
#ifdef DL_STRING_OPS
    void *d = dst;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
#else
    char *d = (char *)dst;
    const char *s = (const char *)src;
    while (n--) *d++ = *s++;
#endif
    return dst;
}

void *DL(memmove)(void *dst, const void *src, size_t n) {
    char *d = (char *)dst;
    const char *s = (const char *)src;
#ifdef DL_STRING_OPS
    // With dst below src, each byte is read before the upward copy can overwrite it.
    if (d < s) {
        __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    } else if (d > s && n) {
        // From the last byte down, so that an overlap is read before it is written.
        d += n - 1;
        s += n - 1;
        // cld must follow at once, as compiled code and the other string instructions here count
        // upwards.
        __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
    }
#else
    if (d < s) {
        while (n--) *d++ = *s++;
    } else if (d > s) {
        d += n;
        s += n;
        while (n--) *--d = *--s;
    }
#endif
    return dst;
}

void *DL(memset)(void *dst, int c, size_t n) {
#ifdef DL_STRING_OPS
    void *d = dst;
    // stosb stores AL, so only the low byte of c is used.
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
#else
    unsigned char *d = (unsigned char *)dst;
    while (n--) *d++ = (unsigned char)c;
#endif
    return dst;
}

// Bytes compare as unsigned: 0x80 ranks above 0x7F.
int DL(memcmp)(const void *a, const void *b, size_t n) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; n; n--, p++, q++)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

void *DL(memchr)(const void *s, int c, size_t n) {
    const unsigned char *p = (const unsigned char *)s;
#ifdef DL_STRING_OPS
    // With a count of 0 scasb compares nothing and leaves the zero flag stale, so found would mean
    // nothing.
    if (!n) return 0;
    bool found;
    __asm__("repne scasb" : "+D"(p), "+c"(n), "=@ccz"(found) : "a"(c) : "memory");
    // scasb has already stepped past the byte that matched.
    return found ? (void *)(p - 1) : 0;
#else
    for (; n; n--, p++)
        if (*p == (unsigned char)c) return (void *)p;
    return 0;
#endif
}

size_t DL(strlen)(const char *s) {
    const char *p = s;
#ifdef DL_STRING_OPS
    // The largest count lets only the NUL stop the scan. For "ab" p ends at s + 3, and 3 - 1 gives
    // 2.
    size_t n = (size_t)-1;
    __asm__("repne scasb" : "+D"(p), "+c"(n) : "a"(0) : "memory");
    return (size_t)(p - s - 1);
#else
    while (*p) p++;
    return (size_t)(p - s);
#endif
}

char *DL(strcpy)(char *dst, const char *src) {
    char *d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

// A short src is padded with zeros: "ab" with n = 4 stores a, b, 0, 0. If src has n or more
// characters, dst gets no NUL.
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

// Appends at most n characters and then a NUL, so up to n + 1 bytes are written from the old end.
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
        // Both strings end here, so what follows the NUL is not compared.
        if (!*p) break;
    }
    return 0;
}

char *DL(strchr)(const char *s, int c) {
    for (;; s++) {
        // Testing for c before the NUL lets a search for 0 find the terminator.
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
