/* start.h - how the start-up code turns the PSP command tail into argc and argv. */
#ifndef PC_DOS_START_H
#define PC_DOS_START_H

#include <stdint.h>

enum { DL_ARGV_MAX = 64 }; /* arguments, argv[0] included; the rest of the tail is dropped */

/* Splits the tail (length bytes, ending early at a CR) at blanks and tabs. The words are
 * copied into text (at least length + 1 bytes) and listed in argv after argv[0] = name;
 * argv[argc] is null. Returns argc. */
int dl_split_tail(const char *tail, int length, const char *name, char *text, char **argv);

#endif
