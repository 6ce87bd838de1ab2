// ctype.cpp - character classes for the C locale; EOF and bytes above 127 are in none.
#include "ctype.h"

extern "C" {
int DL(isdigit)(int c) { return c >= '0' && c <= '9'; }
int DL(isxdigit)(int c) { return DL(isdigit)(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Tab, line feed, vertical tab, form feed and carriage return are contiguous in ASCII (9 to 13),
// so one range covers them.
int DL(isspace)(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int DL(isupper)(int c) { return c >= 'A' && c <= 'Z'; }
int DL(islower)(int c) { return c >= 'a' && c <= 'z'; }
int DL(isalpha)(int c) { return DL(isupper)(c) || DL(islower)(c); }
int DL(isalnum)(int c) { return DL(isalpha)(c) || DL(isdigit)(c); }
int DL(isprint)(int c) { return c >= ' ' && c < 127; }
// The test for c >= 0 keeps EOF, which is negative, out of the control characters.
int DL(iscntrl)(int c) { return (c >= 0 && c < ' ') || c == 127; }
int DL(ispunct)(int c) { return DL(isprint)(c) && c != ' ' && !DL(isalnum)(c); }
// Whatever is not a lowercase letter, EOF included, comes back unchanged.
int DL(toupper)(int c) { return DL(islower)(c) ? c - 'a' + 'A' : c; }
int DL(tolower)(int c) { return DL(isupper)(c) ? c - 'A' + 'a' : c; }
}
