// heap.cpp - first-fit heap in the data segment, for pc_alloc and pc_free.
//
// Blocks lie end to end from the start of the heap; each begins with a 4-byte header
// (its size with the header, a multiple of 4, and whether it is in use), so the data is
// 4-byte aligned. Free neighbours are joined while a search walks over them.
#include <stdint.h>

#include "heap.h"
#ifndef DL_HOST_TEST
#include "pc/pc.h"
#endif

namespace {

struct block {
    uint16_t size; /* bytes of the block, header included */
    uint16_t used; /* 1 while handed out */
};

char *heap_start;
uint16_t heap_size;

block *at(uint16_t off) { return (block *)(heap_start + off); }

// Joins the free blocks that follow the free block at off into it.
void join(uint16_t off) {
    block *b = at(off);
    for (;;) {
        uint32_t next = (uint32_t)off + b->size;
        if (next >= heap_size || at((uint16_t)next)->used) return;
        b->size = (uint16_t)(b->size + at((uint16_t)next)->size);
    }
}

}  // namespace

void dl_heap_init(void *start, uint16_t size) {
    uintptr_t a = ((uintptr_t)start + 3) & ~(uintptr_t)3;
    uint16_t lost = (uint16_t)(a - (uintptr_t)start);
    heap_start = (char *)a;
    heap_size = size > lost + 4 ? (uint16_t)((size - lost) & ~3u) : 0;
    if (heap_size) {
        at(0)->size = heap_size;
        at(0)->used = 0;
    }
}

void *DL(pc_alloc)(uint16_t size) {
    if (size > 0xFFF0) return 0;
    uint16_t need = (uint16_t)(((size + 3u) & ~3u) + sizeof(block));
    for (uint32_t off = 0; off < heap_size; off += at((uint16_t)off)->size) {
        block *b = at((uint16_t)off);
        if (b->used) continue;
        join((uint16_t)off);
        if (b->size < need) continue;
        if (b->size - need >= (int)(2 * sizeof(block))) {
            block *rest = at((uint16_t)(off + need));
            rest->size = (uint16_t)(b->size - need);
            rest->used = 0;
            b->size = need;
        }
        b->used = 1;
        return b + 1;
    }
    return 0;
}

void DL(pc_free)(void *p) {
    if (!p) return;
    char *c = (char *)p;
    // Pointers that are no block of this heap, and blocks already free, are left alone.
    if (c < heap_start + sizeof(block) || c >= heap_start + heap_size) return;
    block *b = (block *)c - 1;
    if (b->used == 1) b->used = 0;
}

uint16_t dl_heap_largest(void) {
    uint16_t best = 0;
    for (uint32_t off = 0; off < heap_size; off += at((uint16_t)off)->size) {
        block *b = at((uint16_t)off);
        if (b->used) continue;
        join((uint16_t)off);
        if (b->size - (int)sizeof(block) > best) best = (uint16_t)(b->size - sizeof(block));
    }
    return best;
}
