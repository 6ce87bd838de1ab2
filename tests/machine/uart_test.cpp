// The 8250 UARTs: registers, causes, transmitter timing, receiver, modem lines, the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/host/machine/machine.h"
#include "pc/hw.h"
#include "pc/pc.h"

namespace {

// Drives the emulated 8250 through port reads and writes, with a line object at the far end that
// records what was sent and supplies bytes and modem signals at chosen virtual times. Many
// register reads change the chip: IIR gives up a THR empty cause, LSR its overrun bit, MSR its
// deltas and RBR the received byte. The order of reads in a test is therefore part of what it
// checks, and pcm::uart_regs is used to look without disturbing. The later tests add the 8259 and
// handlers that serve the interrupts.
constexpr uint16_t kBase = 0x3F8; // COM1

void out(uint16_t reg, uint8_t v) { pc_outb(kBase + reg, v); }
uint8_t in(uint16_t reg) { return pc_inb(kBase + reg); }

// The divisor can be reached only while DLAB is on, and the last write must turn it off again, so
// lcr is passed without that bit. Until then offsets 0 and 1 would not be THR and IER, and the
// line would not hear of the new format.
void program(uint16_t divisor, uint8_t lcr) {
    out(UART_LCR, UART_LCR_DLAB);
    out(UART_DLM, (uint8_t)(divisor >> 8));
    out(UART_DLL, (uint8_t)divisor);
    out(UART_LCR, lcr);
}

struct Uart : ::testing::Test {
    std::shared_ptr<pcm::ScriptedLine> line;
    void SetUp() override {
        pcm::reset();
        line = pcm::scripted_line(0);
        // A fatal failure in SetUp skips the test body, so the tests can use line without checking
        // it.
        ASSERT_NE(line, nullptr);
    }
};

TEST_F(Uart, ResetState) {
    EXPECT_EQ(in(UART_IIR), UART_IIR_NO_INT);
    EXPECT_EQ(in(UART_LSR), UART_LSR_THRE | UART_LSR_TEMT);
    EXPECT_EQ(in(UART_IER), 0);
    EXPECT_EQ(in(UART_MCR), 0);
    EXPECT_EQ(in(UART_MSR), 0);
    ASSERT_NE(pcm::scripted_line(1), nullptr);
    EXPECT_NE(pcm::scripted_line(0), pcm::scripted_line(1));
}

TEST_F(Uart, DivisorLatchSharesOffsetsZeroAndOne) {
    out(UART_IER, 0x05);
    // From here on offset 1 is the high divisor byte, so the zero written to DLM would wipe the
    // 05h in IER if the two shared storage.
    out(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    out(UART_DLL, 0x0C);
    out(UART_DLM, 0x00);
    EXPECT_EQ(in(UART_DLL), 0x0C);
    EXPECT_EQ(in(UART_DLM), 0x00);
    EXPECT_EQ(pcm::uart_regs(0).divisor, 12);
    EXPECT_EQ(pcm::uart_regs(0).ier, 0x05) << "IER untouched by the latch";
    EXPECT_EQ(line->baud, 0u) << "the line hears the format once DLAB is off";
    out(UART_LCR, UART_LCR_WLEN8);
    EXPECT_EQ(in(UART_IER), 0x05);
    // The clock gives 115200 baud at divisor 1, so 12 gives 9600.
    EXPECT_EQ(line->baud, 9600u);
    EXPECT_TRUE(line->captured.empty()) << "the THR was never written";
}

TEST_F(Uart, ScratchRegisterHoldsAByte) {
    out(UART_SCR, 0xA5);
    EXPECT_EQ(in(UART_SCR), 0xA5);
}

struct FormatCase {
    uint16_t divisor;
    uint8_t lcr;
    uint32_t baud;
    int data;
    char parity;
    // With five data bits the value 2 stands for one and a half stop bits.
    int stop;
    // Bits in a frame times 1000000 over the baud rate, start bit and parity included.
    double frame_us;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.baud << " baud " << c.data << c.parity << c.stop; }

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, ReachesTheLineAndTimesEachFrame) {
    const FormatCase &c = GetParam();
    pcm::reset();
    auto line = pcm::scripted_line(0);
    program(c.divisor, c.lcr);
    EXPECT_EQ(line->baud, c.baud);
    EXPECT_EQ(line->data_bits, c.data);
    EXPECT_EQ(line->parity, c.parity);
    EXPECT_EQ(line->stop_bits, c.stop);
    // Bytes written as soon as THR is empty leave back to back, one frame apart.
    uint64_t t0 = pcm::now_us();
    const int n = 6;
    for (int i = 0; i < n; i++) {
        // pc_idle lets virtual time pass. Without it THR would hardly ever empty and the loop
        // would burn register reads.
        while (!(in(UART_LSR) & UART_LSR_THRE))
            pc_idle();
        if (i == 0)
            t0 = pcm::now_us();
        out(UART_THR, (uint8_t)('0' + i));
    }
    // THR empty only says that the last byte has moved on. TEMT says that its frame has left too,
    // so the captures are complete after this loop.
    while (!(in(UART_LSR) & UART_LSR_TEMT))
        pc_idle();
    ASSERT_EQ(line->captured.size(), (size_t)n);
    for (int i = 0; i < n; i++) {
        // A byte is captured when its frame ends, so byte i is due i + 1 frames after the first
        // write.
        double expect = (double)t0 + (i + 1) * c.frame_us;
        EXPECT_NEAR((double)line->captured[i].t_us, expect, 1.0) << i;
        // Times are whole microseconds rounded up, hence the tolerance of one above. The small
        // allowance here covers only the four decimals of frame_us.
        EXPECT_GE((double)line->captured[i].t_us, expect - 0.01) << "never early";
        EXPECT_EQ(line->captured[i].value, '0' + i);
    }
}

// Divisor 96 is 1200 baud, and 1Eh selects 7 data bits, two stop bits and even parity: 11 bits or
// 9166.67 us. Divisor 384 is 300 baud, where 7.5 bits take 25000 us.
INSTANTIATE_TEST_SUITE_P(Cases, Format, ::testing::Values(
    FormatCase{12, 0x03, 9600, 8, 'N', 1, 1041.6667},   // 10 bits
    FormatCase{96, 0x1E, 1200, 7, 'E', 2, 9166.6667},   // 1 + 7 + 1 + 2 = 11 bits
    FormatCase{384, 0x04, 300, 5, 'N', 2, 25000.0},     // 1 + 5 + 1.5 = 7.5 bits
    FormatCase{6, 0x0B, 19200, 8, 'O', 1, 572.9167},    // 11 bits
    FormatCase{48, 0x3B, 2400, 8, 'S', 1, 4583.3333},   // stick parity, even select: space
    FormatCase{48, 0x2B, 2400, 8, 'M', 1, 4583.3333})); // stick parity, odd select: mark

TEST_F(Uart, NineThousandSixHundredBaudFramesDoNotDrift) {
    program(12, UART_LCR_WLEN8);
    uint64_t t0 = pcm::now_us();
    for (int i = 0; i < 100; i++) {
        while (!(in(UART_LSR) & UART_LSR_THRE))
            pc_idle();
        if (i == 0)
            t0 = pcm::now_us();
        out(UART_THR, (uint8_t)i);
    }
    // The loop ends with the last bytes still in the transmitter, so time must run on until they
    // are out.
    pcm::advance_us(200000);
    ASSERT_EQ(line->captured.size(), 100u);
    // 100 frames of 10 bits at 9600 baud: 104166.67 us, rounded up to the microsecond.
    EXPECT_EQ(line->captured[99].t_us - t0, 104167u);
    // Three frames are 30 bits, exactly 3125 us. Rounding each frame to 1042 would give 3126 here
    // and 104200 after a hundred, so fractions have to be carried from frame to frame.
    EXPECT_EQ(line->captured[2].t_us - t0, 3125u);
}

TEST_F(Uart, HoldingAndShiftRegisterShowInLineStatus) {
    program(12, UART_LCR_WLEN8);
    out(UART_THR, 'a'); // straight to the shift register
    EXPECT_EQ(in(UART_LSR), UART_LSR_THRE);
    out(UART_THR, 'b'); // waits in THR
    EXPECT_EQ(in(UART_LSR), 0);
    // One frame is 1041.67 us, so 1042 is just past its end: "a" is out and "b" has moved to the
    // shift register.
    pcm::advance_us(1042);
    EXPECT_EQ(in(UART_LSR), UART_LSR_THRE);
    pcm::advance_us(1042);
    EXPECT_EQ(in(UART_LSR), UART_LSR_THRE | UART_LSR_TEMT);
    ASSERT_EQ(line->captured.size(), 2u);
}

TEST_F(Uart, WritingAFullHoldingRegisterReplacesItsByte) {
    program(12, UART_LCR_WLEN8);
    // The first byte goes straight to the shift register and is out of reach, the second waits in
    // THR, and the third overwrites it there.
    out(UART_THR, 'a');
    out(UART_THR, 'b');
    out(UART_THR, 'c');
    pcm::advance_us(3000);
    ASSERT_EQ(line->captured.size(), 2u);
    EXPECT_EQ(line->captured[0].value, 'a');
    EXPECT_EQ(line->captured[1].value, 'c');
}

TEST_F(Uart, ZeroDivisorStopsTheTransmitter) {
    program(0, UART_LCR_WLEN8);
    // A divisor of zero is reported as 0 baud and not divided by. The byte stays inside, so TEMT
    // never comes back, however long the wait.
    EXPECT_EQ(line->baud, 0u);
    out(UART_THR, 'a');
    pcm::advance_us(1000000);
    EXPECT_TRUE(line->captured.empty());
    EXPECT_EQ(in(UART_LSR) & UART_LSR_TEMT, 0);
}

TEST_F(Uart, EnablingThrEmptyWhileEmptyRaisesTheCause) {
    out(UART_IER, UART_IER_THRI);
    EXPECT_EQ(in(UART_IIR), UART_IIR_THRI);
    EXPECT_EQ(in(UART_IIR), UART_IIR_NO_INT) << "reading IIR took the cause";
    out(UART_IER, UART_IER_THRI); // written again while THR is still empty
    EXPECT_EQ(in(UART_IIR), UART_IIR_THRI);
}

TEST_F(Uart, ThrWriteClearsTheThrEmptyCause) {
    program(12, UART_LCR_WLEN8);
    out(UART_THR, 'a'); // shift register busy, THR empty again
    out(UART_IER, UART_IER_THRI);
    // Looked at through uart_regs, because a port read of IIR would itself take the cause and
    // leave nothing for the THR write to clear.
    EXPECT_EQ(pcm::uart_regs(0).iir, UART_IIR_THRI);
    out(UART_THR, 'b');
    EXPECT_EQ(in(UART_IIR), UART_IIR_NO_INT);
    pcm::advance_us(1042); // 'b' moves on: THR empty once more
    EXPECT_EQ(in(UART_IIR), UART_IIR_THRI);
}

TEST_F(Uart, CausesAreReportedInPriorityOrder) {
    program(12, UART_LCR_WLEN8);
    // All four causes are enabled. THR is empty at this moment, so its cause is raised at once and
    // waits behind the more urgent ones.
    out(UART_IER, 0x0F);
    uint64_t t = pcm::now_us();
    line->send(t + 10, 'x');
    line->send(t + 20, 'y'); // overrun: 'x' not read
    line->set_modem(t + 30, UART_MSR_CTS);
    pcm::advance_us(100);
    // All four causes are pending now.
    EXPECT_EQ(in(UART_IIR), UART_IIR_RLSI);
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_OE | UART_LSR_DR), UART_LSR_OE | UART_LSR_DR);
    EXPECT_EQ(in(UART_IIR), UART_IIR_RDI);
    EXPECT_EQ(in(UART_RBR), 'y') << "the newer byte replaced the older";
    EXPECT_EQ(in(UART_IIR), UART_IIR_THRI);
    EXPECT_EQ(in(UART_IIR), UART_IIR_MSI);
    EXPECT_EQ(in(UART_MSR), UART_MSR_CTS | UART_MSR_DCTS);
    EXPECT_EQ(in(UART_IIR), UART_IIR_NO_INT);
}

TEST_F(Uart, DisabledCausesAreNotReported) {
    uint64_t t = pcm::now_us();
    line->send(t + 10, 'x');
    line->set_modem(t + 10, UART_MSR_DSR);
    pcm::advance_us(100);
    EXPECT_EQ(in(UART_IIR), UART_IIR_NO_INT);
    // The change was latched while its interrupt was off, so enabling it reports the old event.
    // The received byte still stays silent, as its own enable bit is clear.
    out(UART_IER, UART_IER_MSI);
    EXPECT_EQ(in(UART_IIR), UART_IIR_MSI);
}

TEST_F(Uart, ReceivedByteSetsDataReadyUntilRead) {
    line->send(pcm::now_us() + 50, 'q');
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, 0);
    pcm::advance_us(100);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, UART_LSR_DR);
    EXPECT_EQ(in(UART_RBR), 'q');
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_DR | UART_LSR_OE), 0);
}

TEST_F(Uart, OverrunIsReportedOnceAndClearedByReadingLineStatus) {
    uint64_t t = pcm::now_us();
    // The last argument is the gap: bytes arrive at 10, 20 and 30 us. Two of them overrun, but the
    // single bit is shown once and then cleared.
    line->send(t + 10, "abc", 10);
    pcm::advance_us(100);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_OE, UART_LSR_OE);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_OE, 0);
    EXPECT_EQ(in(UART_RBR), 'c');
}

TEST_F(Uart, ScriptedBytesArriveAtTheirTimesWithoutFalseOverrun) {
    uint64_t t = pcm::now_us();
    line->send(t + 2000, 'B'); // out of order on purpose
    line->send(t + 1000, 'A');
    std::string got;
    while (got.size() < 2) {
        if (in(UART_LSR) & UART_LSR_DR)
            got += (char)in(UART_RBR);
        pc_idle();
        // Bounds the loop, so a byte that never arrives fails the test instead of hanging it.
        ASSERT_LT(pcm::now_us(), t + 10000);
    }
    EXPECT_EQ(got, "AB");
    EXPECT_EQ(pcm::uart_regs(0).lsr & UART_LSR_OE, 0);
}

struct ModemCase {
    uint8_t from, to;
    uint8_t delta;
};

// Names the raised lines for the case title, for example "CTS DCD", and "none" if there are none.
// The delta bits in the low half of MSR are not looked at.
static std::string modem_lines(uint8_t msr) {
    const struct {
        uint8_t bit;
        const char *name;
    } lines[] = {{UART_MSR_CTS, "CTS"}, {UART_MSR_DSR, "DSR"}, {UART_MSR_RI, "RI"}, {UART_MSR_DCD, "DCD"}};
    std::string s;
    for (const auto &l : lines)
        if (msr & l.bit)
            s += (s.empty() ? "" : " ") + std::string(l.name);
    return s.empty() ? "none" : s;
}

void PrintTo(const ModemCase &c, std::ostream *os) { *os << modem_lines(c.from) << " to " << modem_lines(c.to); }

class ModemDelta : public ::testing::TestWithParam<ModemCase> {};

TEST_P(ModemDelta, IsSetByTheChangeAndClearedByTheRead) {
    const ModemCase &c = GetParam();
    pcm::reset();
    auto line = pcm::scripted_line(0);
    // The times 10 and 30 are points on the virtual clock, while advance_us takes a length. The
    // first change must be in before the MSR read below, the second only after it.
    line->set_modem(10, c.from);
    pcm::advance_us(20);
    pc_inb(kBase + UART_MSR); // forget the first change
    line->set_modem(30, c.to);
    pcm::advance_us(20);
    // The first read gives the new levels with the deltas and clears the deltas, so the second
    // gives the levels alone.
    EXPECT_EQ(pc_inb(kBase + UART_MSR), c.to | c.delta);
    EXPECT_EQ(pc_inb(kBase + UART_MSR), c.to);
}

// CTS, DSR and DCD report either edge, so the last row, with all three changing, sets three
// deltas. RI reports only its fall.
INSTANTIATE_TEST_SUITE_P(Lines, ModemDelta, ::testing::Values(
    ModemCase{0, UART_MSR_CTS, UART_MSR_DCTS},
    ModemCase{UART_MSR_CTS | UART_MSR_DSR, UART_MSR_CTS, UART_MSR_DDSR},
    ModemCase{0, UART_MSR_DCD, UART_MSR_DDCD},
    ModemCase{0, UART_MSR_RI, 0},                       // leading edge of RI: no delta
    ModemCase{UART_MSR_RI, 0, UART_MSR_TERI},           // trailing edge
    ModemCase{UART_MSR_DSR, UART_MSR_CTS | UART_MSR_DCD, UART_MSR_DCTS | UART_MSR_DDSR | UART_MSR_DDCD}));

TEST_F(Uart, LineChangedNowIsSeenByTheNextRegisterRead) {
    line->set_modem(pcm::now_us(), UART_MSR_CTS | UART_MSR_DSR);
    line->send(pcm::now_us(), 'n');
    // No time is advanced here: the register read itself has to bring in what the line has due
    // now.
    EXPECT_EQ(in(UART_MSR) & 0xF0, UART_MSR_CTS | UART_MSR_DSR);
    EXPECT_EQ(in(UART_RBR), 'n');
}

// A port nobody has opened (no interrupt enabled, OUT2 low, nothing to send) is not stepped
// when its line has nothing new; whatever the line does in the meantime must still leave
// the marks it leaves on a stepped one.
struct IdleCase {
    const char *name;
    uint8_t on;        // modem lines raised at +10 us and dropped at +20 us
    uint8_t msr;       // what MSR then reads: deltas, lines off
};

void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class IdlePortPulse : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdlePortPulse, LeavesItsDelta) {
    const IdleCase &c = GetParam();
    pcm::reset();
    auto line = pcm::scripted_line(0);
    // Clears any deltas left from before, so those read at the end can come only from the pulse.
    pc_inb(kBase + UART_MSR);
    uint64_t t = pcm::now_us();
    line->set_modem(t + 10, c.on);
    line->set_modem(t + 20, 0);
    // The pulse begins and ends within this one step. Comparing only the levels before and after
    // would miss it, as both are off.
    pcm::advance_us(30);
    pc_idle();
    EXPECT_EQ(pc_inb(kBase + UART_MSR), c.msr) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Lines, IdlePortPulse, ::testing::Values(
    IdleCase{"CTS", UART_MSR_CTS, UART_MSR_DCTS},
    IdleCase{"DSR and DCD", UART_MSR_DSR | UART_MSR_DCD, UART_MSR_DDSR | UART_MSR_DDCD},
    IdleCase{"RI", UART_MSR_RI, UART_MSR_TERI}));

TEST_F(Uart, IdlePortOverrunsWhileNobodyReads) {
    uint64_t t = pcm::now_us();
    line->send(t + 10, "ab", 10);
    // "a" is due at 10 us and "b" at 20, both inside this step, so the second finds the first
    // unread and replaces it.
    pcm::advance_us(40);
    pc_idle();
    EXPECT_EQ(in(UART_LSR) & (UART_LSR_DR | UART_LSR_OE), UART_LSR_DR | UART_LSR_OE);
    EXPECT_EQ(in(UART_RBR), 'b');
}

TEST_F(Uart, ModemControlReachesTheLine) {
    out(UART_MCR, UART_MCR_DTR | UART_MCR_OUT1);
    EXPECT_TRUE(line->dtr);
    EXPECT_FALSE(line->rts);
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_TRUE(line->rts);
    out(UART_MCR, 0);
    EXPECT_FALSE(line->dtr);
    EXPECT_FALSE(line->rts);
}

TEST_F(Uart, LoopbackReturnsSentBytesAndModemOutputs) {
    program(12, UART_LCR_WLEN8);
    out(UART_MCR, UART_MCR_DTR);
    EXPECT_TRUE(line->dtr);
    // In loopback RTS comes back as CTS and DTR as DSR. The line must see DTR drop although the
    // bit in MCR is still set.
    out(UART_MCR, UART_MCR_LOOP | UART_MCR_RTS | UART_MCR_DTR);
    EXPECT_EQ(in(UART_MSR) & 0xF0, UART_MSR_CTS | UART_MSR_DSR);
    EXPECT_FALSE(line->dtr) << "outputs are cut off from the line in loopback";
    out(UART_THR, 'L');
    // A looped byte still takes its full frame, 1041.67 us at 9600 baud, before it shows up in the
    // receiver.
    pcm::advance_us(1100);
    EXPECT_EQ(in(UART_LSR) & UART_LSR_DR, UART_LSR_DR);
    EXPECT_EQ(in(UART_RBR), 'L');
    EXPECT_TRUE(line->captured.empty());
}

// A line that knows no event times: the machine looks at it at every step anyway.
struct PlainLine : pcm::Line {
    std::vector<uint8_t> out;
    uint8_t bits = 0;
    std::vector<uint8_t> in;
    // Starts at a value that is neither 0 nor the expected rate, so a format call can be told from
    // none.
    uint32_t baud = 1;
    void format(uint32_t b, int, char, int, uint64_t) override { baud = b; }
    void sent(uint8_t byte, uint64_t) override { out.push_back(byte); }
    uint8_t modem(uint64_t) override { return bits; }
    // Hands over one byte a call, oldest first, and -1 when there is none.
    int receive(uint64_t) override {
        if (in.empty())
            return -1;
        int c = in.front();
        in.erase(in.begin());
        return c;
    }
};

TEST_F(Uart, ReplacedLineIsToldTheFormatAndPolledAsTimePasses) {
    program(12, UART_LCR_WLEN8);
    auto plain = std::make_shared<PlainLine>();
    pcm::set_line(0, plain);
    // scripted_line gives null once another kind of line is attached, so a pointer fetched before
    // set_line no longer stands for the port. The second port keeps its own.
    EXPECT_EQ(pcm::scripted_line(0), nullptr);
    EXPECT_NE(pcm::scripted_line(1), nullptr);
    EXPECT_EQ(plain->baud, 9600u) << "a new line learns the format in force";
    out(UART_THR, 'z');
    // Changed directly, with no time announced to the machine, so the step in pc_idle has to ask
    // for it.
    plain->bits = UART_MSR_DSR;
    plain->in.push_back('k');
    pc_idle();
    EXPECT_EQ(in(UART_MSR), UART_MSR_DSR | UART_MSR_DDSR);
    EXPECT_EQ(in(UART_RBR), 'k');
    pcm::advance_us(2000);
    ASSERT_EQ(plain->out.size(), 1u);
    EXPECT_EQ(plain->out[0], 'z');
}

// ---- The interrupt output ----

int g_irqs;
// Serves causes until IIR reports none, since the interrupt output falls only then and the 8259
// needs a new rising edge for the next request. g_irqs counts entries, not causes, so one entry
// may clear several.
void count_irq() {
    g_irqs++;
    for (;;) {
        uint8_t iir = pc_inb(kBase + UART_IIR); // takes a THR empty cause
        if (iir & UART_IIR_NO_INT)
            break;
        if (iir == UART_IIR_RDI)
            pc_inb(kBase + UART_RBR);
        else if (iir == UART_IIR_RLSI)
            pc_inb(kBase + UART_LSR);
        else if (iir == UART_IIR_MSI)
            pc_inb(kBase + UART_MSR);
    }
    // End of interrupt. Without it the 8259 would hold back further requests on this level.
    pc_outb(0x20, 0x20);
}

struct UartIrq : Uart {
    void SetUp() override {
        // The base SetUp resets the machine, so it has to run first, or it would undo the vector
        // and the mask set below.
        Uart::SetUp();
        g_irqs = 0;
        pc_far e = pc_entry(count_irq);
        // COM1 uses IRQ 4, which arrives as vector 0Ch. The handler is in place before the last
        // line clears bit 4 of the mask.
        pc_pokew(0, 0x0C * 4, e.off);
        pc_pokew(0, 0x0C * 4 + 2, e.seg);
        pc_outb(0x21, pc_inb(0x21) & 0xEF);
    }
};

TEST_F(UartIrq, Out2LowKeepsTheInterruptFromTheCpu) {
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    out(UART_IER, UART_IER_THRI);
    EXPECT_EQ(pcm::uart_regs(0).iir, UART_IIR_THRI) << "the cause is there";
    EXPECT_EQ(pcm::pic_requests() & 0x10, 0);
    EXPECT_EQ(g_irqs, 0);
    // The cause has been waiting, so opening the OUT2 gate raises the request and the handler runs
    // within this port write.
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_EQ(g_irqs, 1);
}

TEST_F(UartIrq, MaskedIrqReachesNoBody) {
    pc_outb(0x21, 0xFF);
    out(UART_MCR, UART_MCR_OUT2);
    out(UART_IER, UART_IER_THRI);
    pcm::advance_us(1000);
    EXPECT_EQ(g_irqs, 0);
    // The mask stops delivery, not the request: bit 4 stays noted in the 8259.
    EXPECT_EQ(pcm::pic_requests() & 0x10, 0x10);
}

TEST_F(UartIrq, ReceivedBytesInterruptAtTheirArrival) {
    out(UART_MCR, UART_MCR_OUT2);
    out(UART_IER, UART_IER_RDI);
    uint64_t t = pcm::now_us();
    // Arrivals are at 500, 1500 and 2500 us. The steps below end near 400, 600 and 3600, so the
    // counts are 0, 1 and 3.
    line->send(t + 500, "xyz", 1000);
    pcm::advance_us(400);
    EXPECT_EQ(g_irqs, 0);
    pcm::advance_us(200);
    EXPECT_EQ(g_irqs, 1); // at t + 500, while advance_us runs
    pcm::advance_us(3000);
    EXPECT_EQ(g_irqs, 3);
}

// A test may change a line at the present time, between two machine calls: the next call
// that lets time pass (not only a register read of the port) sees it, as it would a change
// the line foretold.
TEST_F(UartIrq, LineChangedNowInterruptsAtTheNextStep) {
    out(UART_MCR, UART_MCR_OUT2);
    out(UART_IER, UART_IER_MSI | UART_IER_RDI);
    // Clears old deltas, so the interrupt counted next can come only from the change of CTS.
    in(UART_MSR);
    ASSERT_EQ(g_irqs, 0);
    line->set_modem(pcm::now_us(), UART_MSR_CTS);
    pc_idle();
    EXPECT_EQ(g_irqs, 1);
    line->send(pcm::now_us(), 'x');
    pc_inb(0x21); // another device's port
    EXPECT_EQ(g_irqs, 2);
}

// An interrupt-driven sender, as a driver does it: each THR empty cause sends the next byte.
std::string g_out;
// Index of the next byte of g_out to send. It is global, as the handler takes no arguments, so a
// test must set it back before enabling interrupts.
size_t g_pos;
std::vector<uint64_t> g_irq_times;
void sender() {
    g_irq_times.push_back(pcm::now_us());
    for (;;) {
        uint8_t iir = pc_inb(kBase + UART_IIR);
        if (iir & UART_IIR_NO_INT)
            break;
        // The IIR read above has already taken the cause, so at the end of the text the loop stops
        // without another write. On the first entry two bytes go out, since the first moves on to
        // the shift register at once.
        if (iir == UART_IIR_THRI && g_pos < g_out.size())
            pc_outb(kBase + UART_THR, (uint8_t)g_out[g_pos++]);
    }
    pc_outb(0x20, 0x20);
}

TEST_F(Uart, InterruptDrivenTransmissionIsPacedByTheBaudRate) {
    g_out = "Hello, printer!\r\f";
    g_pos = 0;
    g_irq_times.clear();
    pc_far e = pc_entry(sender);
    pc_pokew(0, 0x0C * 4, e.off);
    pc_pokew(0, 0x0C * 4 + 2, e.seg);
    program(12, UART_LCR_WLEN8);
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    pc_outb(0x21, pc_inb(0x21) & 0xEF);
    uint64_t t0 = pcm::now_us();
    // Enabled last, because THR is already empty and the interrupt comes during this very write.
    // Vector, format, OUT2 and mask must be ready by then.
    out(UART_IER, UART_IER_THRI); // the first cause starts it
    // The 17 bytes need about 17700 us at 9600 baud, so 30000 leaves room to spare.
    while (pcm::now_us() < t0 + 30000)
        pc_idle();
    std::string sent;
    for (auto &b : line->captured)
        sent += (char)b.value;
    EXPECT_EQ(sent, g_out);
    // Back to back after the first two (both taken at once: shift register and THR).
    ASSERT_EQ(line->captured.size(), g_out.size());
    uint64_t span = line->captured.back().t_us - line->captured.front().t_us;
    // From the end of the first frame to the end of the last are 16 frames, about 16667 us. A
    // sender that let the line go quiet between bytes would soon exceed the 25 us allowed.
    EXPECT_NEAR((double)span, (g_out.size() - 1) * 1041.6667, 25.0);
}

} // namespace
