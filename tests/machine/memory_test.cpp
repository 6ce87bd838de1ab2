// Memory, the vector table at reset, interrupt entries, the data segment and its heap.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "pc/host/machine/machine.h"
#include "pc/pc.h"

namespace {

// Pins down how the emulated PC addresses its 1 MiB of memory and what rests on it: word moves and
// fills, interrupt vectors, the data segment's heap and interrupt entries. Tests write through the
// pc_ calls and read back through them or the flat pcm::memory() array. The parameterised move and
// fill suites instead build the expected image with a plain word loop and compare the whole
// megabyte. The machine is global state, so each test starts from pcm::reset(), called by the
// fixture or by the parameterised test itself.
struct Memory : ::testing::Test {
    void SetUp() override { pcm::reset(); }
};

TEST_F(Memory, WordsAreLittleEndianAndSegmentsOverlap) {
    pc_pokew(0x1234, 0x0010, 0xBEEF);
    EXPECT_EQ(pc_peekb(0x1235, 0x0000), 0xEF); // 1234:0010 is 1235:0000
    EXPECT_EQ(pc_peekb(0x1235, 0x0001), 0xBE);
    EXPECT_EQ(pcm::memory()[0x12350], 0xEF);
}

TEST_F(Memory, LinearAddressesWrapAtOneMebibyte) {
    pc_pokeb(0xFFFF, 0x0010, 0x5A); // FFFF:0010 = 10_0000h -> 0
    EXPECT_EQ(pcm::memory()[0], 0x5A);
    // FFFF0h + 15h = 100005h; dropping bit 20 leaves 5.
    EXPECT_EQ(pcm::linear(0xFFFF, 0x0015), 5u);
}

TEST_F(Memory, WordAtSegmentEndWrapsWithinTheSegment) {
    pc_pokew(0x2000, 0xFFFF, 0x1122);
    EXPECT_EQ(pc_peekb(0x2000, 0xFFFF), 0x22);
    // The 16-bit offset wraps before the segment is added, so the high byte lands at 2000:0000 and
    // not at linear 30000h.
    EXPECT_EQ(pc_peekb(0x2000, 0x0000), 0x11);
}

TEST_F(Memory, MoveForwardOverlappingUpwardsRepeatsLikeRepMovsw) {
    for (int i = 0; i < 4; i++)
        pc_pokew(0x3000, (uint16_t)(i * 2), (uint16_t)(0x100 + i));
    // Arguments are destination, source, count in words and the backwards flag. Offset 0 goes to
    // 2, 2 to 4, 4 to 6, so 100h fills all four words; a memmove would leave 100h, 100h, 101h,
    // 102h.
    pc_movew(0x3000, 2, 0x3000, 0, 3, 0);
    // Each word copied forward is read again as the source of the next.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(pc_peekw(0x3000, (uint16_t)(i * 2)), 0x100) << i;
}

TEST_F(Memory, MoveBackwardsFromLastWordShiftsWithoutRepeats) {
    for (int i = 0; i < 4; i++)
        pc_pokew(0x3000, (uint16_t)(i * 2), (uint16_t)(0x100 + i));
    // Runs 4 to 6, then 2 to 4, then 0 to 2, so each source word is read before it is overwritten.
    pc_movew(0x3000, 6, 0x3000, 4, 3, 1); // last words of the runs
    EXPECT_EQ(pc_peekw(0x3000, 0), 0x100);
    EXPECT_EQ(pc_peekw(0x3000, 2), 0x100);
    EXPECT_EQ(pc_peekw(0x3000, 4), 0x101);
    EXPECT_EQ(pc_peekw(0x3000, 6), 0x102);
}

TEST_F(Memory, MoveAndFillOffsetsWrapWithinTheSegment) {
    pc_pokew(0x4000, 0xFFFE, 0xAAAA);
    pc_pokew(0x4000, 0x0000, 0xBBBB);
    pc_movew(0x5000, 0, 0x4000, 0xFFFE, 2, 0);
    EXPECT_EQ(pc_peekw(0x5000, 0), 0xAAAA);
    EXPECT_EQ(pc_peekw(0x5000, 2), 0xBBBB); // not 5000:0000 + 4000:10000
    pc_fillw(0x6000, 0xFFFE, 0x0741, 2);
    EXPECT_EQ(pc_peekw(0x6000, 0xFFFE), 0x0741);
    EXPECT_EQ(pc_peekw(0x6000, 0x0000), 0x0741);
    EXPECT_EQ(pc_peekw(0x7000, 0x0000), 0x0000); // nothing spilled into the next 64 KiB
}

// Moves and fills take a shortcut for runs that are contiguous on the host side; every
// case must leave memory exactly as REP MOVSW / REP STOSW word by word would.
uint32_t lin(uint16_t seg, uint16_t off) { return ((uint32_t)seg * 16 + off) & 0xFFFFF; }

// Overwrites the whole megabyte, vector table included, and returns a copy to build the expected
// image in. The fixed seed gives the same bytes on every run, and the varied background exposes
// stray writes that a zeroed memory could hide. No interrupt should run afterwards until the next
// reset.
std::vector<uint8_t> scrambled_memory() {
    uint8_t *mem = pcm::memory();
    uint32_t x = 12345;
    for (uint32_t i = 0; i < 0x100000; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of this kind of generator repeat after short
        // periods.
        mem[i] = (uint8_t)(x >> 16);
    }
    return std::vector<uint8_t>(mem, mem + 0x100000);
}

// UINT32_MAX means equal and cannot be mistaken for an address, since those end at FFFFFh.
// Otherwise the failure message shows the linear address of the first wrong byte.
uint32_t first_difference(const std::vector<uint8_t> &want) {
    const uint8_t *mem = pcm::memory();
    for (uint32_t i = 0; i < 0x100000; i++)
        if (mem[i] != want[i])
            return i;
    return UINT32_MAX;
}

// One pc_movew call. The count is in words, and with backwards set both offsets name the last word
// of their run.
struct Move {
    const char *name;
    uint16_t dseg, doff, sseg, soff, count;
    int backwards;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Move;
// without it a failing case prints as raw bytes.
void PrintTo(const Move &c, std::ostream *os) { *os << c.name; }

class Moves : public ::testing::TestWithParam<Move> {};

TEST_P(Moves, MatchWordByWord) {
    const Move &c = GetParam();
    pcm::reset();
    std::vector<uint8_t> want = scrambled_memory();
    // FFFEh is -2 in 16-bit arithmetic: from offset 4 a backwards run visits 4, 2, 0, then FFFEh
    // in the same segment.
    uint16_t d = c.doff, s = c.soff, step = c.backwards ? (uint16_t)0xFFFE : (uint16_t)2;
    for (uint16_t i = 0; i < c.count; i++, d = (uint16_t)(d + step), s = (uint16_t)(s + step)) {
        // Both bytes are read before either is written, as a single word move does. With a
        // destination one byte above its source, writing the low byte first would destroy the high
        // one.
        uint8_t lo = want[lin(c.sseg, s)], hi = want[lin(c.sseg, (uint16_t)(s + 1))];
        want[lin(c.dseg, d)] = lo;
        want[lin(c.dseg, (uint16_t)(d + 1))] = hi;
    }
    pc_movew(c.dseg, c.doff, c.sseg, c.soff, c.count, c.backwards);
    EXPECT_EQ(first_difference(want), UINT32_MAX) << c.name;
}

// Overlap depends on linear addresses, not offsets: 3001:0000 is 30010h, four bytes above
// 3000:000C, although its offset is smaller. The "ends exactly" cases touch a limit without
// crossing it: four words at FFFF:0008 fill FFFF8h to FFFFFh.
INSTANTIATE_TEST_SUITE_P(Cases, Moves, ::testing::Values(
    Move{"apart", 0x3000, 0x0010, 0x4000, 0x0021, 300, 0},
    Move{"abutting", 0x3000, 0x0000, 0x3000, 0x0100, 128, 0},
    Move{"down over itself", 0x3000, 0x0000, 0x3000, 0x0003, 100, 0},
    Move{"up over itself, odd distance", 0x3000, 0x0005, 0x3000, 0x0002, 100, 0},
    Move{"up over itself through another segment", 0x3001, 0x0000, 0x3000, 0x000C, 50, 0},
    Move{"onto itself", 0x3000, 0x0040, 0x3004, 0x0000, 20, 0},
    Move{"backwards apart", 0x3000, 0x0200, 0x4000, 0x0200, 100, 1},
    Move{"backwards up over itself", 0x3000, 0x0102, 0x3000, 0x0100, 100, 1},
    Move{"backwards down over itself", 0x3000, 0x0100, 0x3000, 0x0103, 100, 1},
    Move{"backwards below offset 0", 0x3000, 0x0004, 0x4000, 0x0004, 10, 1},
    Move{"source wraps in its segment", 0x5000, 0x0010, 0x4000, 0xFFF0, 20, 0},
    Move{"destination wraps in its segment", 0x4000, 0xFFF0, 0x5000, 0x0010, 20, 0},
    Move{"source wraps at 1 MiB", 0x2000, 0x0000, 0xFFFF, 0x0008, 10, 0},
    Move{"destination wraps at 1 MiB", 0xFFFF, 0x0009, 0x2000, 0x0000, 10, 0},
    Move{"ends exactly at 1 MiB", 0xFFFF, 0x0008, 0x2000, 0x0000, 4, 0},
    Move{"ends exactly at the segment end", 0x6000, 0xFFF8, 0x2000, 0x0000, 4, 0},
    Move{"nothing, above 1 MiB", 0xFFFF, 0x0020, 0xFFFF, 0x0030, 0, 0}));

struct Fill {
    const char *name;
    uint16_t seg, off, count;
};

void PrintTo(const Fill &c, std::ostream *os) { *os << c.name; }

class Fills : public ::testing::TestWithParam<Fill> {};

TEST_P(Fills, MatchWordByWord) {
    const Fill &c = GetParam();
    pcm::reset();
    std::vector<uint8_t> want = scrambled_memory();
    uint16_t off = c.off;
    for (uint16_t i = 0; i < c.count; i++, off = (uint16_t)(off + 2)) {
        // Low byte of 0741h first, as in any word store.
        want[lin(c.seg, off)] = 0x41;
        want[lin(c.seg, (uint16_t)(off + 1))] = 0x07;
    }
    pc_fillw(c.seg, c.off, 0x0741, c.count);
    EXPECT_EQ(first_difference(want), UINT32_MAX) << c.name;
}

// The whole segment is 8000h words, or 10000h bytes, a length that no longer fits in 16 bits. The
// word at FFFF:000F puts 41h in the last byte of memory and 07h at address 0.
INSTANTIATE_TEST_SUITE_P(Cases, Fills, ::testing::Values(
    Fill{"inside", 0x6000, 0x0011, 1000},
    Fill{"a run of four-word steps and a tail", 0x6000, 0x0101, 7},
    Fill{"fewer words than one step", 0x6000, 0x0200, 3},
    Fill{"whole segment", 0x6000, 0x0000, 0x8000},
    Fill{"wraps in the segment", 0x6000, 0xFFF1, 20},
    Fill{"wraps at 1 MiB", 0xFFFF, 0x0008, 10},
    Fill{"a word across 1 MiB", 0xFFFF, 0x000F, 1},
    Fill{"nothing", 0xFFFF, 0x0020, 0}));

TEST_F(Memory, EveryVectorHasAHandlerAndServicesAreDistinct) {
    std::set<uint32_t> services;
    for (int n : {0x10, 0x16, 0x21}) {
        pc_far v = pcm::vector((uint8_t)n);
        EXPECT_EQ(v.seg, 0xF000) << n;
        // Compared as linear addresses, because different segment and offset pairs can name the
        // same byte.
        services.insert(pcm::linear(v.seg, v.off));
    }
    EXPECT_EQ(services.size(), 3u);
    pc_far iret = pcm::vector(0x60);
    for (int n = 0; n < 256; n++) {
        pc_far v = pcm::vector((uint8_t)n);
        EXPECT_FALSE(v.seg == 0 && v.off == 0) << n;
        // Vectors below 22h may have handlers of their own, so they only have to be non-null; from
        // 22h up, all but the services must share the handler of vector 60h.
        if (!services.count(pcm::linear(v.seg, v.off)) && n >= 0x22) {
            EXPECT_EQ(pcm::linear(v.seg, v.off), pcm::linear(iret.seg, iret.off)) << n;
        }
    }
    // An interrupt without a service returns with the registers untouched.
    pc_regs r = {1, 2, 3, 4, 5, 6, 7, 8};
    pc_regs before = r;
    pc_int(0x60, &r);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

TEST_F(Memory, DataSegmentPointersAndOffsetsRoundTrip) {
    EXPECT_EQ(pc_data_seg(), 0x1000);
    EXPECT_EQ(pcm::kDataSeg, pc_data_seg());
    uint8_t *p = static_cast<uint8_t *>(pc_alloc(10));
    ASSERT_NE(p, nullptr);
    uint16_t off = pc_data_off(p);
    EXPECT_EQ(pc_data_ptr(off), p);
    EXPECT_EQ(pc_data_off(p + 9), off + 9);
    // The pointer reaches the machine's own memory, not a copy, so writes through it and through
    // pc_pokeb are visible to each other.
    p[3] = 0x77;
    EXPECT_EQ(pc_peekb(pc_data_seg(), (uint16_t)(off + 3)), 0x77);
    pc_pokeb(pc_data_seg(), off, 0x66);
    EXPECT_EQ(p[0], 0x66);
}

TEST_F(Memory, HeapBlocksAreDistinctAndReusedAfterFree) {
    std::vector<uint8_t *> blocks;
    for (int i = 0; i < 8; i++) {
        auto *p = static_cast<uint8_t *>(pc_alloc(100));
        ASSERT_NE(p, nullptr);
        memset(p, i, 100);
        blocks.push_back(p);
    }
    // Checked only after every block is filled, so a later fill that ran into an earlier block
    // shows up.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 100; j++)
            ASSERT_EQ(blocks[i][j], i) << "blocks overlap";
    pc_free(blocks[3]);
    void *again = pc_alloc(100);
    EXPECT_EQ(again, blocks[3]); // first fit takes the hole
    pc_free(nullptr);            // ignored
}

TEST_F(Memory, HeapExhaustionGivesNullAndFreeingMakesRoomAgain) {
    std::vector<void *> blocks;
    for (;;) {
        void *p = pc_alloc(4096);
        if (!p)
            break;
        blocks.push_back(p);
        // Sixteen blocks of 4096 bytes are exactly 64 KiB. The limit also ends the loop if
        // pc_alloc never returns null.
        ASSERT_LT(blocks.size(), 17u) << "more than 64 KiB handed out";
    }
    EXPECT_GE(blocks.size(), 14u); // almost all of the 64 KiB
    for (void *p : blocks) {
        uint16_t off = pc_data_off(p);
        // Added in 32 bits, since a 16-bit sum could wrap and pass. A block may end exactly at
        // 10000h, one past the last byte.
        EXPECT_LE((uint32_t)off + 4096, 0x10000u) << "block crosses the end of the segment";
    }
    EXPECT_EQ(pc_alloc(0xFFFF), nullptr);
    pc_free(blocks.back());
    EXPECT_NE(pc_alloc(4096), nullptr);
}

TEST_F(Memory, LargestBlockFitsInsideTheSegment) {
    void *p = pc_alloc(0xF000);
    ASSERT_NE(p, nullptr);
    EXPECT_LE((uint32_t)pc_data_off(p) + 0xF000, 0x10000u);
    // F000h + 1000h is the full 64 KiB, so this could succeed only if the heap gave out every byte
    // of the segment or went beyond it.
    EXPECT_EQ(pc_alloc(0x1000), nullptr);
}

TEST_F(Memory, ZeroSizeAllocationIsAValidBlock) {
    void *a = pc_alloc(0);
    void *b = pc_alloc(0);
    ASSERT_NE(a, nullptr);
    // Even empty blocks need addresses of their own, so that each can be freed separately.
    EXPECT_NE(a, b);
    pc_free(a);
    pc_free(b);
}

TEST_F(Memory, ResetEmptiesTheHeap) {
    // Nothing is freed here, so only the reset can make room again.
    while (pc_alloc(8192)) {
    }
    pcm::reset();
    EXPECT_NE(pc_alloc(8192), nullptr);
}

using MemoryDeath = Memory;

TEST_F(MemoryDeath, FreeingTwiceIsAFault) {
    void *p = pc_alloc(16);
    pc_free(p);
    // The death test runs the second free in a child process, so the fault does not end the test
    // run; the text must match what that child writes to stderr.
    EXPECT_DEATH(pc_free(p), "not a block from pc_alloc");
}

TEST_F(MemoryDeath, InterruptThroughNullVectorIsAFault) {
    // Vector n lies at 0000:n*4, offset word first and segment word second; for 60h that is
    // 0000:0180.
    pc_pokew(0, 0x60 * 4, 0);
    pc_pokew(0, 0x60 * 4 + 2, 0);
    pc_regs r = {};
    EXPECT_DEATH(pc_int(0x60, &r), "null vector");
}

// ---- Interrupt entries ----

int g_body_runs;
uint16_t g_flags_inside;
// Bodies take no arguments and return nothing, so what they observe leaves through globals.
void body_a() {
    g_body_runs++;
    g_flags_inside = pc_flags();
}
void body_b() {}

TEST_F(Memory, EntryIsStablePerBodyAndRunsAsAnInterrupt) {
    pc_far a = pc_entry(body_a);
    pc_far a2 = pc_entry(body_a);
    pc_far b = pc_entry(body_b);
    EXPECT_EQ(a.seg, a2.seg);
    EXPECT_EQ(a.off, a2.off);
    EXPECT_NE(pcm::linear(a.seg, a.off), pcm::linear(b.seg, b.off));

    pc_pokew(0, 0x60 * 4, a.off);
    pc_pokew(0, 0x60 * 4 + 2, a.seg);
    g_body_runs = 0;
    pc_regs r = {};
    // IF is set beforehand so that both its clearing on entry and its return afterwards can be
    // seen.
    pc_sti();
    uint16_t flags = pc_int(0x60, &r);
    EXPECT_EQ(g_body_runs, 1);
    EXPECT_EQ(g_flags_inside & PC_IF, 0) << "IF must be clear inside an interrupt";
    EXPECT_NE(flags & PC_IF, 0);
    EXPECT_NE(pc_flags() & PC_IF, 0) << "IRET puts IF back";
}

TEST_F(Memory, EntryAddressSurvivesReset) {
    pc_far a = pc_entry(body_a);
    // The vector is written after the reset, not before, so the test relies only on the entry
    // address staying valid.
    pcm::reset();
    pc_far again = pc_entry(body_a);
    EXPECT_EQ(a.seg, again.seg);
    EXPECT_EQ(a.off, again.off);
    // And a vector holding the remembered address still reaches the body.
    pc_pokew(0, 0x61 * 4, a.off);
    pc_pokew(0, 0x61 * 4 + 2, a.seg);
    g_body_runs = 0;
    pc_regs r = {};
    pc_int(0x61, &r);
    EXPECT_EQ(g_body_runs, 1);
}

} // namespace
