/* heap.h - the heap behind pc_alloc and pc_free: the free part of the data segment
 * between the end of .bss and the stack. */
#ifndef PC_DOS_HEAP_H
#define PC_DOS_HEAP_H

#include <stdint.h>

#include "libc/dl.h"

/* Lays the heap over [start, start + size); size below 64 KiB. Any earlier blocks are
 * forgotten. */
void dl_heap_init(void *start, uint16_t size);
/* Bytes of the largest block pc_alloc could return now. */
uint16_t dl_heap_largest(void);

#ifdef DL_HOST_TEST
void *dl_pc_alloc(uint16_t size);
void dl_pc_free(void *p);
#endif

#endif
