/* ctype.h - character classes of the DOS program: the C locale, bytes above 127 belong to
 * no class. */
#ifndef DL_CTYPE_H
#define DL_CTYPE_H

#include "dl.h"

extern "C" {
int DL(isdigit)(int c);
int DL(isxdigit)(int c);
int DL(isspace)(int c);
int DL(isalpha)(int c);
int DL(isalnum)(int c);
int DL(isupper)(int c);
int DL(islower)(int c);
int DL(isprint)(int c);
int DL(iscntrl)(int c);
int DL(ispunct)(int c);
int DL(toupper)(int c);
int DL(tolower)(int c);
}

#endif
