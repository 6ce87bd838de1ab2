// memory.cpp - memory access of pc.h, the program's data segment, and the heap inside it.
//
// The heap: first fit over DS offsets kHeapStart..FFFFh, blocks rounded up to 16 bytes (so
// any host type fits aligned), the bookkeeping on the host side. No block crosses the end
// of the segment. Freeing fills the block with DDh, so that a use after free reads rubbish
// instead of the old contents; freeing what pc_alloc did not return is a fault.
#include <cstdlib>
#include <cstring>

#include "pc/host/machine/core.h"

using namespace pcm;
using namespace pcm::core;

namespace {

constexpr uint32_t kSegBytes = 0x10000;
constexpr uint32_t kAlign = 16;

uint8_t *ds_base() { return m().mem.get() + linear(kDataSeg, 0); }

} // namespace

namespace pcm {
namespace core {

uint8_t *memory_new() {
    auto *p = static_cast<uint8_t *>(calloc(kMemSize, 1));
    if (!p)
        fault("no memory for the emulated PC's %u bytes", (unsigned)kMemSize);
    return p;
}

void MemoryFree::operator()(uint8_t *p) const { free(p); }

void heap_reset() { m().heap.clear(); }

} // namespace core
} // namespace pcm

// One load of the memory's address each, under the guard: these run millions of times.
uint8_t pc_peekb(uint16_t seg, uint16_t off) {
    Machine &mc = m();
    CallGuard guard(mc);
    return mc.mem[linear(seg, off)];
}

uint16_t pc_peekw(uint16_t seg, uint16_t off) {
    Machine &mc = m();
    CallGuard guard(mc);
    const uint8_t *mem = mc.mem.get();
    return (uint16_t)(mem[linear(seg, off)] | mem[linear(seg, (uint16_t)(off + 1))] << 8);
}

void pc_pokeb(uint16_t seg, uint16_t off, uint8_t value) {
    Machine &mc = m();
    CallGuard guard(mc);
    mc.mem[linear(seg, off)] = value;
}

void pc_pokew(uint16_t seg, uint16_t off, uint16_t value) {
    Machine &mc = m();
    CallGuard guard(mc);
    uint8_t *mem = mc.mem.get();
    mem[linear(seg, off)] = (uint8_t)value;
    mem[linear(seg, (uint16_t)(off + 1))] = (uint8_t)(value >> 8);
}

void pc_movew(uint16_t dseg, uint16_t doff, uint16_t sseg, uint16_t soff, uint16_t count, int backwards) {
    // Word by word, as REP MOVSW does: an overlapping move in the wrong direction repeats
    // words exactly as the processor would.
    CallGuard guard(m());
    uint32_t bytes = 2u * count;
    if (!backwards) {
        // A forward run that is contiguous on both sides and does not overlap: any order of
        // copying gives the same result.
        uint8_t *d = flat(dseg, doff, bytes), *s = flat(sseg, soff, bytes);
        if (d && s && (d + bytes <= s || s + bytes <= d)) {
            memcpy(d, s, bytes);
            return;
        }
    }
    uint16_t step = backwards ? (uint16_t)0xFFFE : (uint16_t)2;
    for (uint16_t i = 0; i < count; i++) {
        set_word_at(dseg, doff, word_at(sseg, soff));
        doff = (uint16_t)(doff + step);
        soff = (uint16_t)(soff + step);
    }
}

void pc_fillw(uint16_t seg, uint16_t off, uint16_t value, uint16_t count) {
    CallGuard guard(m());
    if (uint8_t *d = flat(seg, off, 2u * count)) {
        // The word as it lies in memory, four at a time: a row of cells in a few stores.
        uint8_t cell[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
        uint16_t word;
        memcpy(&word, cell, 2);
        uint64_t four = word * 0x0001000100010001ull;
        uint32_t bytes = 2u * count, i = 0;
        for (; i + 8 <= bytes; i += 8)
            memcpy(d + i, &four, 8);
        for (; i < bytes; i += 2)
            memcpy(d + i, &word, 2);
        return;
    }
    for (uint16_t i = 0; i < count; i++) {
        set_word_at(seg, off, value);
        off = (uint16_t)(off + 2);
    }
}

uint16_t pc_data_seg(void) { return kDataSeg; }

void *pc_data_ptr(uint16_t off) { return ds_base() + off; }

uint16_t pc_data_off(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    const uint8_t *base = ds_base();
    if (b < base || b >= base + kSegBytes)
        fault("pc_data_off: %p is not in the data segment", p);
    return (uint16_t)(b - base);
}

void *pc_alloc(uint16_t size) {
    Machine &mc = m();
    CallGuard guard(mc);
    uint32_t want = ((uint32_t)(size ? size : 1) + kAlign - 1) / kAlign * kAlign;
    uint32_t at = kHeapStart;
    for (const auto &b : mc.heap) {
        if (b.first >= at && b.first - at >= want)
            break;
        at = b.first + b.second.size;
    }
    if (at + want > kSegBytes)
        return nullptr;
    mc.heap[(uint16_t)at] = HeapBlock{want};
    return ds_base() + at;
}

void pc_free(void *p) {
    if (!p)
        return;
    Machine &mc = m();
    CallGuard guard(mc);
    uint16_t off = pc_data_off(p);
    auto it = mc.heap.find(off);
    if (it == mc.heap.end())
        fault("pc_free: DS:%04X is not a block from pc_alloc (freed twice?)", off);
    memset(ds_base() + off, 0xDD, it->second.size);
    mc.heap.erase(it);
}

// Outside the emulated megabyte: the host's own heap, so its pages count only once touched.
void *pc_alloc_large(uint32_t size) { return std::malloc(size ? size : 1); }

void pc_free_large(void *p) { std::free(p); }
