// stdlib.cpp - number conversion and exit.
#include "stdlib.h"

#include "ctype.h"
#include "local.h"

extern "C" {

// Turns text into numbers and ends the process. Every conversion runs through strtoul, whose
// result strtol, atol and atoi only cast, so a value too large wraps instead of being reported.
// exit closes the open streams before it leaves; abort skips that.
unsigned long DL(strtoul)(const char *s, char **end, int base) {
    const char *p = s;
    while (DL(isspace)((unsigned char)*p)) p++;
    int negative = 0;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    // The prefix counts only when a hex digit follows: "0xg" gives 0 and end points at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        DL(isxdigit)((unsigned char)p[2])) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    unsigned long value = 0;
    const char *first = p;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'z') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'Z') d = *p - 'A' + 10;
        else break;
        if (d >= base) break;
        value = value * (unsigned long)base + (unsigned long)d;
    }
    if (end) *end = (char *)(p == first ? s : p);
    // "-1" becomes the largest unsigned long, which strtol's cast turns back into -1.
    return negative ? 0UL - value : value;
}

long DL(strtol)(const char *s, char **end, int base) { return (long)DL(strtoul)(s, end, base); }

long DL(atol)(const char *s) { return DL(strtol)(s, 0, 10); }

int DL(atoi)(const char *s) { return (int)DL(atol)(s); }

int DL(abs)(int v) { return v < 0 ? -v : v; }

long DL(labs)(long v) { return v < 0 ? -v : v; }

void DL(exit)(int status) {
    dl_close_all();
    dl_sys_exit(status);
}

void DL(abort)(void) { dl_sys_exit(3); }
}
