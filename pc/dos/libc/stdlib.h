/* stdlib.h - number conversion and process exit of the DOS program. There is no malloc:
 * the program's only heap is pc_alloc (pc/pc.h). exit() flushes and closes the open
 * streams and ends the process through INT 21h function 4Ch. */
#ifndef DL_STDLIB_H
#define DL_STDLIB_H

#include <stddef.h>

#include "dl.h"

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

extern "C" {
int DL(atoi)(const char *s);
long DL(atol)(const char *s);
long DL(strtol)(const char *s, char **end, int base);
unsigned long DL(strtoul)(const char *s, char **end, int base);
/* The value of name in the environment DOS gave the program (its segment at PSP 2Ch),
 * copied into a buffer of the library and cut at 15 characters; null when it is not set. */
char *DL(getenv)(const char *name);
int DL(abs)(int v);
long DL(labs)(long v);
[[noreturn]] void DL(exit)(int status);
[[noreturn]] void DL(abort)(void);
}

#endif
