// BIOS and DOS services: vectors, time of day, printer and standard output, keyboard, video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pc/host/machine/machine.h"
#include "pc/pc.h"

namespace {

// Calls the emulated machine's BIOS and DOS interrupts with a filled register image, then checks
// registers, flags, low memory and the machine's own records. pc_int changes the image in place,
// so the structure that carried a request also holds its answer. regs() zeroes the registers it is
// not given, so a test that passes a pointer sets DS or ES afterwards. The machine is global
// state, so each test begins with pcm::reset(), in a fixture or in its own body. Time is virtual:
// tests move it with pcm::advance_us or by calls that cost or wait.
pc_regs regs(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    pc_regs r = {};
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    return r;
}

struct Dos : ::testing::Test {
    void SetUp() override { pcm::reset(); }
};

TEST_F(Dos, SetVectorThenGetVectorRoundTripsAndWritesTheTable) {
    // AH=25h sets the vector numbered in AL, here 0Ch, to DS:DX. regs() has no argument for DS, so
    // it is filled in before the call.
    pc_regs r = regs(0x250C, 0, 0, 0x1234);
    r.ds = 0x5678;
    uint16_t f = pc_int(0x21, &r);
    EXPECT_EQ(f & PC_CF, 0);
    // A vector takes four bytes at 0000:n*4, offset word first and segment word second. For 0Ch
    // that is 0030h and 0032h.
    EXPECT_EQ(pc_peekw(0, 0x0C * 4), 0x1234);
    EXPECT_EQ(pc_peekw(0, 0x0C * 4 + 2), 0x5678);
    pc_regs g = regs(0x350C);
    pc_int(0x21, &g);
    EXPECT_EQ(g.bx, 0x1234);
    EXPECT_EQ(g.es, 0x5678);
}

TEST_F(Dos, GetVectorReportsTheResetHandler) {
    pc_regs g = regs(0x350B);
    pc_int(0x21, &g);
    // No test code has set vector 0Bh, so DOS must report what reset put there, and both views of
    // the table must agree on it.
    pc_far v = pcm::vector(0x0B);
    EXPECT_EQ(g.bx, v.off);
    EXPECT_EQ(g.es, v.seg);
    EXPECT_EQ(g.es, 0xF000);
}

struct Tod {
    int h, m, s, c;       // set
    uint64_t after_us;    // then let this much pass
    // CX is hour and minute, DX second and hundredth, one byte each in binary. 12:34:56.78 reads
    // as CX 0C22h and DX 384Eh.
    uint16_t cx, dx;      // INT 21h 2Ch
};

// googletest finds this overload through the argument's namespace and uses it to name the failing
// case instead of dumping raw bytes, so it must stay in the namespace of Tod.
void PrintTo(const Tod &c, std::ostream *os) {
    char t[64];
    snprintf(t, sizeof t, "at %02d:%02d:%02d.%02d plus %llu us", c.h, c.m, c.s, c.c, (unsigned long long)c.after_us);
    *os << t;
}

class TimeOfDay : public ::testing::TestWithParam<Tod> {};

TEST_P(TimeOfDay, IsReadAsHoursMinutesAndSecondsHundredths) {
    // The parameterized suites have no SetUp of their own, so the reset is the first step here. It
    // must come before the clock is set.
    pcm::reset();
    const Tod &t = GetParam();
    pcm::set_time_of_day(t.h, t.m, t.s, t.c);
    pcm::advance_us(t.after_us);
    pc_regs r = regs(0x2C00);
    pc_int(0x21, &r);
    EXPECT_EQ(r.cx, t.cx) << std::hex << r.cx;
    EXPECT_EQ(r.dx, t.dx) << std::hex << r.dx;
}

// Each row carries through the fields by hand. 10:59:59.95 plus 60000 us is six hundredths more,
// 11:00:00.01, so CX is 0B00h and DX 0001h. 23:59:59.70 plus half a second is 00:00:00.20, so DX
// is 0014h.
INSTANTIATE_TEST_SUITE_P(Cases, TimeOfDay, ::testing::Values(
    Tod{0, 0, 0, 0, 0, 0x0000, 0x0000},
    Tod{12, 34, 56, 78, 0, 0x0C22, 0x384E},
    Tod{12, 34, 56, 78, 9999, 0x0C22, 0x384E},     // under a hundredth: unchanged
    Tod{12, 34, 56, 78, 10000, 0x0C22, 0x384F},
    Tod{10, 15, 59, 99, 10000, 0x0A10, 0x0000},    // a new minute
    Tod{10, 59, 59, 95, 60000, 0x0B00, 0x0001},    // a new hour
    Tod{23, 59, 59, 70, 500000, 0x0000, 0x0014},   // midnight wraps to 00:00
    Tod{23, 59, 59, 99, 86400000000ull, 0x173B, 0x3B63})); // a whole day later: the same

TEST_F(Dos, WriteToPrinterHandleIsBinaryAndCaptured) {
    // The lone CRs and the form feed would show any newline translation on the way to the printer.
    // sizeof counts the closing NUL too, so the count passed in CX is one less, 7 bytes.
    const char text[] = "A\r\nB\r\r\f";
    // The service reads its bytes through DS:DX, so the buffer comes from pc_alloc, whose memory
    // pc_data_seg and pc_data_off can express as an address in the machine. A plain local array
    // would not do.
    char *buf = static_cast<char *>(pc_alloc(sizeof text));
    memcpy(buf, text, sizeof text);
    pc_regs r = regs(0x4000, 4, (uint16_t)(sizeof text - 1), pc_data_off(buf));
    r.ds = pc_data_seg();
    uint16_t f = pc_int(0x21, &r);
    EXPECT_EQ(f & PC_CF, 0);
    EXPECT_EQ(r.ax, sizeof text - 1);
    std::string got(pcm::printed().begin(), pcm::printed().end());
    EXPECT_EQ(got, "A\r\nB\r\r\f");
}

// The bytes of a DOS write wrap like any DS:DX access: at the end of the segment, and at
// 1 MiB (a segment above FFFF:0000 reaches the vector table).
struct WrappedWrite {
    uint16_t ds, dx;
};

void PrintTo(const WrappedWrite &c, std::ostream *os) {
    char t[32];
    snprintf(t, sizeof t, "DS:DX %04X:%04X", c.ds, c.dx);
    *os << t;
}

class DosWrappedWrites : public ::testing::TestWithParam<WrappedWrite> {};

TEST_P(DosWrappedWrites, ReachThePrinterInOrder) {
    pcm::reset();
    const WrappedWrite &c = GetParam();
    const char text[] = "wrap\f";
    // The cast wraps the offset within 16 bits before it becomes a linear address. For DX FFFDh
    // the five bytes go to offsets FFFD, FFFE, FFFF, 0000 and 0001 of the same segment.
    for (uint16_t i = 0; i < 5; i++)
        pcm::memory()[pcm::linear(c.ds, (uint16_t)(c.dx + i))] = (uint8_t)text[i];
    pc_regs r = regs(0x4000, 4, 5, c.dx);
    r.ds = c.ds;
    uint16_t f = pc_int(0x21, &r);
    EXPECT_EQ(f & PC_CF, 0);
    EXPECT_EQ(r.ax, 5);
    EXPECT_EQ(std::string(pcm::printed().begin(), pcm::printed().end()), "wrap\f");
}

// In the first row three bytes fit before offset 0000h. FFFF:000D is linear FFFFDh, so there too
// the fourth byte is the first past the limit and lands at address 0. The last row fills FFFBh to
// FFFFh exactly, which catches a wrap made one byte early.
INSTANTIATE_TEST_SUITE_P(Cases, DosWrappedWrites, ::testing::Values(
    WrappedWrite{0x1000, 0xFFFD},   // in the segment
    WrappedWrite{0xFFFF, 0x000D},   // at 1 MiB
    WrappedWrite{0x1000, 0xFFFB})); // ends at the segment end: no wrap

struct BrokenPrinter : pcm::Printer {
    bool write(const uint8_t *, size_t) override { return false; }
};

TEST_F(Dos, FailedPrinterWriteReportsWriteFault) {
    pcm::set_printer(std::make_shared<BrokenPrinter>());
    // The buffer is left unfilled because BrokenPrinter ignores what it is given. Only the failure
    // has to travel back, as carry and error 1Dh in AX.
    char *buf = static_cast<char *>(pc_alloc(4));
    pc_regs r = regs(0x4000, 4, 3, pc_data_off(buf));
    r.ds = pc_data_seg();
    uint16_t f = pc_int(0x21, &r);
    EXPECT_NE(f & PC_CF, 0);
    EXPECT_EQ(r.ax, 0x1D);
}

// A busy printer: takes at most `room` bytes of each write; drained() as set.
struct BusyPrinter : pcm::Printer {
    long room;
    bool all_out;
    std::string bytes;
    BusyPrinter(long r, bool d) : room(r), all_out(d) {}
    bool write(const uint8_t *d, size_t n) override {
        bytes.append((const char *)d, n);
        return true;
    }
    long offer(const uint8_t *d, size_t n) override {
        // room limits each call and is not used up between calls. It must not be negative, as the
        // cast would turn it into a huge count and everything would be taken.
        size_t k = std::min(n, (size_t)room);
        write(d, k);
        return (long)k;
    }
    // Independent of room, so a case can take all bytes and still report that they are not yet
    // out.
    bool drained() override { return all_out; }
};

struct BusyCase {
    long room;
    bool drained;
    uint16_t taken; // AX of a write of 6 bytes
    uint8_t status; // AL of IOCTL 4407h
};

void PrintTo(const BusyCase &c, std::ostream *os) {
    *os << "takes " << c.room << (c.drained ? ", drained" : ", holding bytes");
}

class DosBusyPrinter : public ::testing::TestWithParam<BusyCase> {};

// The printer device's write never waits: it takes what the device takes now.
TEST_P(DosBusyPrinter, WriteTakesWhatTheDeviceTakesAndTheStatusSaysIfItIsOut) {
    const BusyCase &c = GetParam();
    pcm::reset();
    // The test keeps its own reference, so that it can look into bytes after the machine has used
    // the printer.
    auto printer = std::make_shared<BusyPrinter>(c.room, c.drained);
    pcm::set_printer(printer);
    char *buf = static_cast<char *>(pc_alloc(8));
    memcpy(buf, "ABCDEF", 6);
    pc_regs r = regs(0x4000, 4, 6, pc_data_off(buf));
    r.ds = pc_data_seg();
    EXPECT_EQ(pc_int(0x21, &r) & PC_CF, 0);
    EXPECT_EQ(r.ax, c.taken);
    // The second constructor argument is a length, so this is the first c.taken letters: "AB" for
    // 2 and the empty string for 0. It proves that the leading bytes were taken, in order.
    EXPECT_EQ(printer->bytes, std::string("ABCDEF", c.taken));
    pc_regs s = regs(0x4407, 4);
    EXPECT_EQ(pc_int(0x21, &s) & PC_CF, 0);
    // AH keeps the 44h of the request and only AL carries the status, so the whole of AX is 44FFh
    // when ready and 4400h when not.
    EXPECT_EQ(s.ax, 0x4400 | c.status) << std::hex << s.ax;
}

// The count taken is the smaller of 6 and room, so room 100 still gives 6. The status follows
// drained alone: the second row takes everything and yet reads 00h.
INSTANTIATE_TEST_SUITE_P(Cases, DosBusyPrinter, ::testing::Values(
    BusyCase{6, true, 6, 0xFF},
    BusyCase{100, false, 6, 0x00}, // all taken, not yet out
    BusyCase{2, false, 2, 0x00},
    BusyCase{0, false, 0, 0x00})); // takes nothing, and that is no error

struct Ticks {
    int h, m, s, c;    // set
    uint64_t after_us; // then let this much pass
    uint32_t ticks;    // the BIOS tick count at 0040:006C
};

void PrintTo(const Ticks &c, std::ostream *os) {
    char t[64];
    snprintf(t, sizeof t, "at %02d:%02d:%02d.%02d plus %llu us", c.h, c.m, c.s, c.c, (unsigned long long)c.after_us);
    *os << t;
}

class BiosTicks : public ::testing::TestWithParam<Ticks> {};

// A program may read the tick count as a cheap clock: it moves as time passes, with no call
// that reads it, and agrees with INT 1Ah.
TEST_P(BiosTicks, FollowTheTimeOfDay) {
    pcm::reset();
    const Ticks &t = GetParam();
    pcm::set_time_of_day(t.h, t.m, t.s, t.c);
    pcm::advance_us(t.after_us);
    // The count is 32 bits wide, low word at 006Ch and high word at 006Eh. Plain memory reads are
    // used on purpose, as no service call may be needed to bring it up to date.
    uint32_t bda = (uint32_t)pc_peekw(0x40, 0x6C) | (uint32_t)pc_peekw(0x40, 0x6E) << 16;
    EXPECT_EQ(bda, t.ticks);
    pc_regs r = regs(0x0000);
    pc_int(0x1A, &r);
    // INT 1Ah returns the high word in CX and the low word in DX, the other way round from their
    // order in memory.
    EXPECT_EQ((uint32_t)r.cx << 16 | r.dx, t.ticks);
}

// Ticks are whole ones, rounded down: one second holds 18.2 and counts as 18. 12:34:56.78 is
// 45296.78 s, which at 18.20651 ticks a second gives 824696. In the last row 20 ms lead to
// 00:00:00.01, less than one tick into the new day.
INSTANTIATE_TEST_SUITE_P(Cases, BiosTicks, ::testing::Values(
    Ticks{0, 0, 0, 0, 0, 0},
    Ticks{0, 0, 0, 0, 54925, 0},                 // 54.9254 ms a tick
    Ticks{0, 0, 0, 0, 54926, 1},
    Ticks{0, 0, 0, 0, 1000000, 18},
    Ticks{12, 34, 56, 78, 0, 824696},            // set: at once
    Ticks{23, 59, 59, 99, 0, 1573042},
    Ticks{23, 59, 59, 99, 20000, 0}));           // midnight starts again at 0

TEST_F(Dos, WriteToStandardOutputReachesStdout) {
    char *buf = static_cast<char *>(pc_alloc(8));
    // Only the six characters are copied, without a NUL: the length in CX ends the text, not a
    // terminator.
    memcpy(buf, "hello\n", 6);
    ::testing::internal::CaptureStdout();
    pc_regs r = regs(0x4000, 1, 6, pc_data_off(buf));
    r.ds = pc_data_seg();
    uint16_t f = pc_int(0x21, &r);
    // Capture has to end before the first EXPECT, or the message of a failing one would be
    // swallowed with the output.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(f & PC_CF, 0);
    EXPECT_EQ(r.ax, 6);
}

struct DosError {
    uint16_t ax, bx;
    uint16_t error;
};

void PrintTo(const DosError &c, std::ostream *os) {
    char t[32];
    snprintf(t, sizeof t, "AX %04X BX %u", c.ax, c.bx);
    *os << t;
}

class DosErrors : public ::testing::TestWithParam<DosError> {};

TEST_P(DosErrors, SetCarryAndTheErrorCode) {
    pcm::reset();
    // CX and DX are the same for all rows: a one-byte request at offset 0200h of the data segment.
    // Only the function and the handle decide which error comes back.
    pc_regs r = regs(GetParam().ax, GetParam().bx, 1, 0x0200);
    r.ds = pc_data_seg();
    uint16_t f = pc_int(0x21, &r);
    EXPECT_NE(f & PC_CF, 0);
    EXPECT_EQ(r.ax, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, DosErrors, ::testing::Values(
    DosError{0x4000, 7, 0x06},   // write to a handle that is not open
    DosError{0x4000, 0, 0x06},   // stdin is not written here
    DosError{0x9900, 0, 0x01})); // no such function

TEST_F(Dos, ExitThrowsWithTheStatusAndIsLogged) {
    pc_regs r = regs(0x4C03);
    try {
        pc_int(0x21, &r);
        // Reached only if the call comes back. Termination is modelled as a C++ exception that
        // unwinds out of pc_int, with the low byte of AX, here 3, as the status.
        FAIL() << "INT 21h 4Ch returned";
    } catch (const pcm::Exit &e) {
        EXPECT_EQ(e.status, 3);
    }
    // The entry must be written before the exception leaves the call, since nothing runs after it.
    // The ASSERT guards back(), which has no meaning on an empty log.
    ASSERT_FALSE(pcm::int_log().empty());
    EXPECT_EQ(pcm::int_log().back().n, 0x21);
    EXPECT_EQ(pcm::int_log().back().in.ax, 0x4C03);
    try {
        pc_exit(7);
    } catch (const pcm::Exit &e) {
        EXPECT_EQ(e.status, 7);
    }
}

TEST_F(Dos, EveryServiceCallIsLoggedAndCostsServiceTime) {
    // An explicit price makes the sum below exact: two calls at 7 us each move the clock by 14,
    // whatever services they are.
    pcm::costs().service = 7;
    uint64_t t0 = pcm::now_us();
    pc_regs r = regs(0x2C00);
    pc_int(0x21, &r);
    pc_regs v = regs(0x0F00);
    pc_int(0x10, &v);
    EXPECT_EQ(pcm::now_us() - t0, 14u);
    ASSERT_EQ(pcm::int_log().size(), 2u);
    EXPECT_EQ(pcm::int_log()[0].n, 0x21);
    EXPECT_EQ(pcm::int_log()[1].n, 0x10);
    // The log keeps both images of a call, in as it was made and out as it was answered. AL of the
    // second call is the video mode, the same one the caller got.
    EXPECT_EQ(pcm::int_log()[1].out.ax & 0xFF, v.ax & 0xFF);
    pcm::clear_logs();
    EXPECT_TRUE(pcm::int_log().empty());
}

// ---- Keyboard ----

struct Keyboard : ::testing::Test {
    void SetUp() override { pcm::reset(); }
    // AH=01h only looks: ZF in the returned flags means that no key is there, and otherwise AX
    // shows the key, which stays in the buffer.
    static uint16_t poll(uint16_t *ax) {
        pc_regs r = regs(0x0100);
        uint16_t f = pc_int(0x16, &r);
        *ax = r.ax;
        return f;
    }
    // AH=00h removes the key it returns, scan code in AH and character in AL. With an empty buffer
    // it waits, so callers must have a key stored, scheduled or supplied by the auto key.
    static uint16_t take() {
        pc_regs r = regs(0x0000);
        pc_int(0x16, &r);
        return r.ax;
    }
};

TEST_F(Keyboard, PollOnEmptyBufferSetsZero) {
    uint16_t ax;
    EXPECT_NE(poll(&ax) & PC_ZF, 0);
    EXPECT_EQ(pcm::keys_waiting(), 0);
}

TEST_F(Keyboard, PollLeavesTheKeyAndTakeRemovesIt) {
    pcm::push_key(0x1E61); // 'a'
    uint16_t ax = 0;
    EXPECT_EQ(poll(&ax) & PC_ZF, 0);
    EXPECT_EQ(ax, 0x1E61);
    EXPECT_EQ(poll(&ax) & PC_ZF, 0);
    EXPECT_EQ(pcm::keys_waiting(), 1);
    EXPECT_EQ(take(), 0x1E61);
    EXPECT_EQ(pcm::keys_waiting(), 0);
    EXPECT_NE(poll(&ax) & PC_ZF, 0);
}

TEST_F(Keyboard, BufferIsCircularInTheBiosDataArea) {
    // 16 words from 0040:001E: 15 keys fit, the 16th is dropped; take and refill to wrap.
    for (int i = 0; i < 16; i++)
        pcm::push_key((uint16_t)(0x0200 + i));
    // One of the 16 slots always stays free, because equal head and tail pointers mean empty. A
    // full ring would otherwise look the same.
    EXPECT_EQ(pcm::keys_waiting(), 15);
    // Each round takes ten and adds ten, so five older keys always stay in front. Round 2 ends
    // with 0315h to 0319h followed by 0320h to 0329h, and the pointers have passed the end of the
    // ring by then.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 10; i++)
            take();
        for (int i = 0; i < 10; i++)
            pcm::push_key((uint16_t)(0x0300 + round * 16 + i));
        EXPECT_EQ(pcm::keys_waiting(), 15);
    }
    // Both pointers are offsets in segment 0040h and must return to 1Eh on reaching 3Eh, so 3Eh
    // itself may never be seen.
    uint16_t head = pc_peekw(0x40, 0x1A), tail = pc_peekw(0x40, 0x1C);
    EXPECT_GE(head, 0x1E);
    EXPECT_LT(head, 0x3E);
    EXPECT_GE(tail, 0x1E);
    EXPECT_LT(tail, 0x3E);
    // Order is kept across the wrap: the last five of round 1, then round 2.
    for (int i = 5; i < 10; i++)
        EXPECT_EQ(take(), 0x0300 + 16 + i);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(take(), 0x0300 + 32 + i);
    EXPECT_EQ(pcm::keys_waiting(), 0);
}

TEST_F(Keyboard, TakeWaitsForAScriptedKeyInVirtualTime) {
    pcm::key_at(2000000, 0x011B); // Escape at 2 s
    // The wait costs no real time: the machine moves its clock forward until the key is due. The
    // upper bound leaves a millisecond for the cost of the calls.
    EXPECT_EQ(take(), 0x011B);
    EXPECT_GE(pcm::now_us(), 2000000u);
    EXPECT_LT(pcm::now_us(), 2001000u);
}

TEST_F(Keyboard, ScriptedKeysArriveInTimeOrder) {
    pcm::key_at(300, 0x3062);
    pcm::key_at(100, 0x1E61);
    pcm::advance_us(200);
    // At 200 us only the key due at 100 has arrived, although it was scheduled second.
    EXPECT_EQ(pcm::keys_waiting(), 1);
    pcm::advance_us(200);
    EXPECT_EQ(take(), 0x1E61);
    EXPECT_EQ(take(), 0x3062);
}

TEST_F(Keyboard, AutoKeyAnswersEnterWhenNothingCanCome) {
    pcm::set_auto_key(true);
    EXPECT_EQ(take(), 0x1C0D);
}

TEST_F(Keyboard, AutoKeyAlsoEndsAPollUntilKeyLoop) {
    pcm::set_auto_key(true);
    uint16_t ax = 0;
    EXPECT_EQ(poll(&ax) & PC_ZF, 0);
    EXPECT_EQ(ax, 0x1C0D);
    EXPECT_EQ(pcm::keys_waiting(), 0) << "the auto key is never stored";
    pcm::key_at(pcm::now_us() + 1000, 0x011B);
    EXPECT_NE(poll(&ax) & PC_ZF, 0) << "a scheduled key will come: no auto key meanwhile";
    EXPECT_EQ(take(), 0x011B);
}

TEST_F(Keyboard, TakeWithNoKeyEverIsAFault) {
    // The death test runs take() in a child process, so the fault ends that one and not the test
    // run. The text is matched against what it wrote to stderr.
    EXPECT_DEATH(take(), "can never come");
}

TEST_F(Keyboard, BackToBackEmptyPollsCountAsIdle) {
    uint16_t ax;
    uint64_t idles = pcm::idle_count();
    uint64_t t0 = pcm::now_us();
    for (int i = 0; i < 10; i++)
        poll(&ax);
    EXPECT_EQ(pcm::idle_count() - idles, 9u); // the first poll is not yet a wait
    // All ten polls pay for the service, but only the nine that follow another empty poll also pay
    // for an idle step.
    EXPECT_EQ(pcm::now_us() - t0, 10 * pcm::costs().service + 9 * pcm::costs().idle);
    // A poll after some other machine call starts again.
    pc_inb(0x60);
    idles = pcm::idle_count();
    poll(&ax);
    EXPECT_EQ(pcm::idle_count(), idles);
}

// ---- Video ----

struct VideoCase {
    pcm::Adapter adapter;
    uint8_t mode;
    uint16_t seg;
    uint16_t equipment_bits; // 0040:0010 bits 4-5
    uint16_t crtc;
};

// Returns string literals, so the result needs no owner. Any adapter other than mono and cga is
// named "ega", so a new one needs its own branch here.
static const char *adapter_name(pcm::Adapter a) {
    return a == pcm::Adapter::mono ? "mono" : a == pcm::Adapter::cga ? "cga" : "ega";
}

void PrintTo(const VideoCase &c, std::ostream *os) { *os << adapter_name(c.adapter); }

class VideoReset : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoReset, LeavesModeAndDataAreaAsABiosWould) {
    const VideoCase &c = GetParam();
    pcm::reset({c.adapter});
    EXPECT_EQ(pc_peekb(0x40, 0x49), c.mode);
    EXPECT_EQ(pc_peekw(0x40, 0x10) & 0x30, c.equipment_bits);
    EXPECT_EQ(pc_peekw(0x40, 0x4A), 80);
    EXPECT_EQ(pc_peekw(0x40, 0x63), c.crtc);
    EXPECT_EQ(pcm::text_seg(), c.seg);
    EXPECT_EQ(pc_peekw(c.seg, 0), 0x0720);
    // 3998 is the last cell of an 80 by 25 screen: 2000 cells of two bytes, less one cell. 0720h
    // is a space with attribute 07h.
    EXPECT_EQ(pc_peekw(c.seg, 3998), 0x0720);
    EXPECT_EQ(pcm::row_text(0), std::string(80, ' '));
    pc_regs r = regs(0x0F00);
    pc_int(0x10, &r);
    // AH is the number of columns, 80 or 50h, and AL the mode. The high byte of BX, checked next,
    // is the active page.
    EXPECT_EQ(r.ax, 0x5000 | c.mode);
    EXPECT_EQ(r.bx >> 8, 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, VideoReset, ::testing::Values(
    VideoCase{pcm::Adapter::mono, 7, 0xB000, 0x30, 0x3B4},
    VideoCase{pcm::Adapter::cga, 3, 0xB800, 0x20, 0x3D4},
    VideoCase{pcm::Adapter::ega, 3, 0xB800, 0x20, 0x3D4}));

struct ModeCase {
    uint8_t mode;
    // The page size is the screen rounded up to a power of two: 40 by 25 cells are 2000 bytes and
    // take 2048, 80 by 25 are 4000 and take 4096.
    uint16_t cols, page_bytes;
    uint16_t seg;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << "mode " << (int)c.mode; }

class ModeSet : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSet, BlanksTheScreenAndUpdatesTheDataArea) {
    const ModeCase &c = GetParam();
    pcm::reset();
    // Both text buffers are filled with a visible letter and the cursor is moved to row 10, column
    // 20, so that blanking and homing cannot pass just because reset left them so.
    pc_fillw(0xB800, 0, 0x1F41, 16384);
    pc_fillw(0xB000, 0, 0x1F41, 2048);
    pc_regs p = regs(0x0200, 0x0000, 0, 0x0A14);
    pc_int(0x10, &p);
    pc_regs r = regs(c.mode);
    pc_int(0x10, &r);
    EXPECT_EQ(pc_peekb(0x40, 0x49), c.mode);
    EXPECT_EQ(pc_peekw(0x40, 0x4A), c.cols);
    EXPECT_EQ(pc_peekw(0x40, 0x4C), c.page_bytes);
    EXPECT_EQ(pc_peekw(0x40, 0x50), 0) << "cursor back to 0,0";
    EXPECT_EQ(pcm::text_seg(), c.seg);
    EXPECT_EQ(pc_peekw(c.seg, 0), 0x0720);
    EXPECT_EQ(pc_peekw(c.seg, (uint16_t)(c.page_bytes - 2)), 0x0720);
    if (c.seg == 0xB800) {
        // Offset 32766 is the last word of the 32 KiB filled above.
        EXPECT_EQ(pc_peekw(0xB800, 7 * 4096 + 4094), 0x0720) << "all eight pages";
    }
    pc_regs q = regs(0x0F00);
    pc_int(0x10, &q);
    EXPECT_EQ(q.ax, (uint16_t)(c.cols << 8 | c.mode));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeSet, ::testing::Values(
    ModeCase{0, 40, 2048, 0xB800}, ModeCase{1, 40, 2048, 0xB800}, ModeCase{2, 80, 4096, 0xB800},
    ModeCase{3, 80, 4096, 0xB800}, ModeCase{7, 80, 4096, 0xB000}));

TEST(Video, UnknownModeOnlySetsTheModeByte) {
    pcm::reset();
    // One marked cell is enough: if it survives the call, the screen was not blanked.
    pc_pokew(0xB800, 0, 0x1F41);
    pc_regs r = regs(0x0013);
    pc_int(0x10, &r);
    EXPECT_EQ(pc_peekb(0x40, 0x49), 0x13);
    EXPECT_EQ(pc_peekw(0xB800, 0), 0x1F41);
}

TEST(Video, CursorIsKeptPerPage) {
    pcm::reset();
    pc_regs a = regs(0x0200, 0x0000, 0, 0x0705); // page 0: row 7, col 5
    pc_int(0x10, &a);
    pc_regs b = regs(0x0200, 0x0200, 0, 0x1812); // page 2: row 24, col 18
    pc_int(0x10, &b);
    // The cursor words start at 0040:0050, two bytes a page, row in the high byte. Page 2 is
    // therefore at 0054h.
    EXPECT_EQ(pc_peekw(0x40, 0x50), 0x0705);
    EXPECT_EQ(pc_peekw(0x40, 0x54), 0x1812);
    pc_regs r = regs(0x0300, 0x0200);
    pc_int(0x10, &r);
    EXPECT_EQ(r.dx, 0x1812);
    EXPECT_EQ(r.cx, 0x0607);
    pc_regs r0 = regs(0x0300, 0x0000);
    pc_int(0x10, &r0);
    EXPECT_EQ(r0.dx, 0x0705);
}

struct EgaCase {
    pcm::Profile profile;
    bool answers;
    uint8_t info;
};

void PrintTo(const EgaCase &c, std::ostream *os) { *os << adapter_name(c.profile.adapter) << (c.profile.multitasker ? " under a multitasker" : ""); }

class EgaProbe : public ::testing::TestWithParam<EgaCase> {};

TEST_P(EgaProbe, AnswersOnlyWithAnEgaBios) {
    const EgaCase &c = GetParam();
    pcm::reset(c.profile);
    // BH FFh and CX 1234h are values no EGA answer here contains, so a BIOS that does not know the
    // call is recognised by leaving them alone.
    pc_regs r = regs(0x1200, 0xFF10, 0x1234);
    pc_int(0x10, &r);
    if (c.answers) {
        EXPECT_EQ(r.bx, 0x0003);
        EXPECT_EQ(r.cx, 0x0009);
        EXPECT_EQ(pc_peekb(0x40, 0x87) & 0x08, 0) << "EGA is the active display";
    } else {
        EXPECT_EQ(r.bx, 0xFF10);
        EXPECT_EQ(r.cx, 0x1234);
    }
    EXPECT_EQ(pc_peekb(0x40, 0x87), c.info);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EgaProbe, ::testing::Values(
    EgaCase{{pcm::Adapter::mono, false}, false, 0x00},
    EgaCase{{pcm::Adapter::cga, false}, false, 0x00},
    EgaCase{{pcm::Adapter::ega, false}, true, 0x60},
    EgaCase{{pcm::Adapter::ega, true}, true, 0x60}));

TEST(Shadow, WithoutMultitaskerTheRequestsChangeNothing) {
    pcm::reset();
    pc_regs r = regs(0xFE00);
    r.es = 0xB800;
    r.di = 0;
    pc_int(0x10, &r);
    EXPECT_EQ(r.es, 0xB800);
    EXPECT_EQ(r.di, 0);
    pc_regs u = regs(0xFF00, 0, 10);
    u.es = 0xB800;
    pc_int(0x10, &u);
    EXPECT_TRUE(pcm::update_requests().empty());
}

TEST(Shadow, MultitaskerGivesItsBufferAndCopiesUpdatedCells) {
    pcm::reset({pcm::Adapter::ega, true});
    pc_regs r = regs(0xFE00);
    r.es = 0xB800;
    r.di = 0;
    pc_int(0x10, &r);
    EXPECT_EQ(r.es, pcm::kShadowSeg);
    EXPECT_EQ(r.di, 0);
    EXPECT_EQ(pc_peekw(pcm::kShadowSeg, 0), 0x0720) << "shadow starts as the screen";

    // Write a run in the shadow buffer: the real screen shows it only after FFh.
    for (int i = 0; i < 5; i++)
        pc_pokew(r.es, (uint16_t)(160 + 2 * i), (uint16_t)(0x1F00 | ('a' + i)));
    EXPECT_EQ(pcm::cell(1, 0), 0x0720);
    // Five cells were written but only three are announced, so "d" and "e" must stay off the real
    // screen. DI 160 is the start of row 1, 80 cells of two bytes.
    pc_regs u = regs(0xFF00, 0, 3);
    u.es = r.es;
    u.di = 160;
    pc_int(0x10, &u);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].es, pcm::kShadowSeg);
    EXPECT_EQ(pcm::update_requests()[0].di, 160);
    EXPECT_EQ(pcm::update_requests()[0].cx, 3);
    EXPECT_EQ(pcm::row_text(1).substr(0, 5), "abc  ");
    // The attribute byte is copied with the character: 1Fh and "c".
    EXPECT_EQ(pcm::cell(1, 2), 0x1F63);
}

TEST(Screen, TextHelpersReadTheCurrentMode) {
    pcm::reset({pcm::Adapter::mono});
    pc_pokew(0xB000, (uint16_t)((24 * 80 + 79) * 2), 0x0758);
    EXPECT_EQ(pcm::cell(24, 79), 0x0758);
    std::string s = pcm::screen_text();
    // Each of the 25 rows gives 80 characters and a newline, so row r and column c are at r * 81 +
    // c. The last cell is at 2023 and its newline at 2024.
    EXPECT_EQ(s.size(), 25u * 81u);
    EXPECT_EQ(s[24 * 81 + 79], 'X');
    EXPECT_EQ(s[24 * 81 + 80], '\n');
}

} // namespace
