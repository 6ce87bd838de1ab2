// Opening and closing a port: the register sequence, the vector, the PIC mask, the port
// table and the loan of the static record.
#include "serial_fixture.h"

#include <ostream>

using namespace serial_test;

namespace {

// What the PC fixes for each port: the vector is 8 plus the IRQ and irq_bit is 1 shifted by the
// IRQ. COM1 on IRQ 4 has vector 0x0C and bit 0x10, COM2 on IRQ 3 has 0x0B and 0x08.
struct PortCase {
    int16_t port;
    uint16_t base;
    uint8_t vector;
    uint8_t irq_bit;
};

std::ostream &operator<<(std::ostream &os, const PortCase &c)
{
    // Port numbers count from 0, the printed names from 1.
    return os << "COM" << c.port + 1;
}

class OpenPort : public SerialTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(OpenPort, ProgramsTheUartHooksTheVectorAndUnmasksTheIrq)
{
    const PortCase c = GetParam();
    const uint16_t b = c.base;
    const pc_far original = pcm::vector(c.vector);
    const uint8_t mask_before = pcm::pic_mask();
    // A set bit in the mask blocks the IRQ. The line must be blocked beforehand, or the test could
    // not tell whether the open unblocked it.
    ASSERT_NE(mask_before & c.irq_bit, 0);
    line[c.port]->set_modem(0, kReady);
    pcm::clear_logs();

    ASSERT_EQ(com_open(c.port, 0, 0, 5, 8, 0, 3, 17, 19), COM_OK);

    // The order matters. Bit 7 of the line control register (base + 3) turns base and base + 1
    // into the divisor latch, so the interrupt enable register at base + 1 can be written only
    // after 0x03 has closed the latch. The PIC is opened before the UART may raise interrupts, and
    // its mask is read first so that the other IRQs keep their bits.
    const std::vector<Access> expected = {
        W(b + 3, 0x00), W(b + 4, 0x05), W(b + 4, 0x0B), W(b + 4, 0x0B), W(b + 3, 0x80),
        W(b + 1, 0x00), W(b + 0, 0x0C), W(b + 3, 0x03),
        R(0x21), W(0x21, (uint8_t)(mask_before & ~c.irq_bit)),
        W(b + 1, 0x0B),
    };
    const std::vector<Access> log = uart_and_pic_log(c.port);
    // The log must be long enough before it is sliced. Just its start is compared, because the
    // interrupt handler adds its own accesses once interrupts are enabled.
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<Access>(log.begin(), log.begin() + expected.size()), expected);
    // The THRE interrupt owed since IER was written is served and ended with an EOI.
    EXPECT_EQ(log.back(), W(0x20, 0x20));
    EXPECT_EQ(pcm::pic_in_service(), 0);

    const pcm::UartRegs regs = pcm::uart_regs(c.port);
    EXPECT_EQ(regs.lcr, 0x03);
    EXPECT_EQ(regs.mcr, 0x0B);
    EXPECT_EQ(regs.ier, 0x0B);
    // The UART clock gives 115200 baud at divisor 1, so speed code 5 with divisor 12 makes the
    // 9600 checked on the line.
    EXPECT_EQ(regs.divisor, 12);
    EXPECT_EQ(pcm::pic_mask(), (uint8_t)(mask_before & ~c.irq_bit));
    EXPECT_EQ(line[c.port]->baud, 9600u);
    EXPECT_EQ(line[c.port]->data_bits, 8);
    EXPECT_EQ(line[c.port]->parity, 'N');
    EXPECT_EQ(line[c.port]->stop_bits, 1);
    EXPECT_TRUE(line[c.port]->dtr);
    EXPECT_TRUE(line[c.port]->rts);

    // The count is 1 because no record was attached and the port borrowed the static one.
    EXPECT_EQ(com_opened, 1);
    EXPECT_EQ(com_slots[c.port], &com_static_port);
    EXPECT_TRUE(same_far(com_static_port.entry, com_entries[c.port]));
    EXPECT_FALSE(same_far(com_entries[0], com_entries[1]));
    EXPECT_TRUE(same_far(pcm::vector(c.vector), com_entries[c.port]));
    // The record holds the vector found at open; the close below must put exactly this one back.
    EXPECT_TRUE(same_far(com_static_port.old_vector, original));
    // Through DOS: get vector, then set it to the entry (DS:DX).
    const auto gets = dos_calls(0x35), sets = dos_calls(0x25);
    ASSERT_EQ(gets.size(), 1u);
    ASSERT_EQ(sets.size(), 1u);
    // The DOS calls take the vector number in AL, the low byte of AX, with the function number in
    // AH.
    EXPECT_EQ(gets[0].in.ax & 0xFF, c.vector);
    EXPECT_EQ(sets[0].in.ax & 0xFF, c.vector);
    EXPECT_EQ(sets[0].in.ds, com_entries[c.port].seg);
    EXPECT_EQ(sets[0].in.dx, com_entries[c.port].off);
    EXPECT_NE(pc_flags() & PC_IF, 0);

    pcm::clear_logs();
    com_close(c.port);
    // Close shuts the IRQ at the PIC first, then clears bit 7 of line control, so that the zero
    // for base + 1 reaches the interrupt enable register and not the divisor latch. The modem
    // control register ends at 0x01: DTR stays up while RTS and OUT2 drop.
    const std::vector<Access> close_expected = {
        R(0x21), W(0x21, mask_before),
        R(b + 3), W(b + 3, 0x03), W(b + 1, 0x00),
        W(b + 4, 0x05), W(b + 4, 0x01), W(b + 4, 0x01),
    };
    EXPECT_EQ(uart_and_pic_log(c.port), close_expected);
    EXPECT_TRUE(same_far(pcm::vector(c.vector), original));
    EXPECT_EQ(pcm::pic_mask(), mask_before);
    EXPECT_EQ(pcm::uart_regs(c.port).mcr, 0x01);
    EXPECT_TRUE(line[c.port]->dtr);
    EXPECT_FALSE(line[c.port]->rts);
    EXPECT_EQ(com_slots[c.port], nullptr);
    EXPECT_EQ(com_opened, 0);
    EXPECT_NE(pc_flags() & PC_IF, 0);
}

INSTANTIATE_TEST_SUITE_P(BothPorts, OpenPort,
                         ::testing::Values(PortCase{0, 0x3F8, 0x0C, 0x10}, PortCase{1, 0x2F8, 0x0B, 0x08}));

// Reading some UART registers has side effects, such as clearing pending status, so the set-up
// must work by writes alone. The one read let through is that of the PIC mask at 0x21.
TEST_F(SerialTest, OpenReadsNoUartRegister)
{
    pcm::clear_logs();
    ASSERT_EQ(open_port(0), COM_OK);
    // Up to the IER write (after which the interrupt side runs) nothing of the UART is read.
    for (const Access &a : uart_and_pic_log(0)) {
        if (a.write && a.port == 0x3F9 && a.value == 0x0B)
            break;
        EXPECT_TRUE(a.write || a.port == 0x21) << a;
    }
}

struct FormatCase {
    int16_t data_bits, stop_bits, parity;
    uint8_t lcr;
};

std::ostream &operator<<(std::ostream &os, const FormatCase &c)
{
    // std::hex stays set on a stream, so std::dec puts it back for whatever is printed next.
    return os << "data " << c.data_bits << " stop " << c.stop_bits << " parity " << c.parity << " -> LCR 0x" << std::hex << (int)c.lcr << std::dec;
}

class LineFormat : public SerialTest, public ::testing::WithParamInterface<FormatCase> {};

// The register is the sum of three fields: data bits minus 5 in bits 0 and 1, stop bits in bit 2,
// parity in bits 3 to 5. 7 data bits, stop 0 and parity 2 give 0x02 + 0x00 + 0x18 = 0x1A.
TEST_P(LineFormat, SetsTheLineControlRegister)
{
    const FormatCase c = GetParam();
    ASSERT_EQ(com_open(0, 0, 0, 5, c.data_bits, c.stop_bits, c.parity, 17, 19), COM_OK);
    EXPECT_EQ(pcm::uart_regs(0).lcr, c.lcr);
    com_close(0);
    EXPECT_EQ(pcm::uart_regs(0).lcr, c.lcr); // close keeps the format, ends divisor access
}

// Values outside the usual codes are accepted, not refused: stop 2 acts like 1 and stop -1 like 0,
// parity -1 acts like 0, and parity 4 or 100 like 2. Parity 3 sets no parity bits.
INSTANTIATE_TEST_SUITE_P(
    Table, LineFormat,
    ::testing::Values(FormatCase{8, 0, 0, 0x3B}, FormatCase{8, 0, 1, 0x0B}, FormatCase{8, 0, 2, 0x1B},
                      FormatCase{8, 0, 3, 0x03}, FormatCase{8, 1, 3, 0x07}, FormatCase{8, 2, 3, 0x07},
                      FormatCase{8, -1, 3, 0x03}, FormatCase{8, 0, -1, 0x3B}, FormatCase{8, 0, 4, 0x1B},
                      FormatCase{8, 0, 100, 0x1B}, FormatCase{7, 0, 2, 0x1A}, FormatCase{6, 0, 3, 0x01},
                      FormatCase{5, 0, 3, 0x00}, FormatCase{5, 1, 1, 0x0C}));

// The speed is a code from 0 to 6, not a baud rate; the divisor is 115200 divided by the rate, so
// 384 stands for 300 baud and 6 for 19200.
struct SpeedCase {
    int16_t speed;
    uint16_t divisor;
};

std::ostream &operator<<(std::ostream &os, const SpeedCase &c)
{
    return os << "speed " << c.speed << " -> divisor " << c.divisor;
}

class Speeds : public SerialTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(Speeds, WritesTheDivisorHighByteFirst)
{
    const SpeedCase c = GetParam();
    pcm::clear_logs();
    ASSERT_EQ(com_open(0, 0, 0, c.speed, 8, 0, 3, 17, 19), COM_OK);
    EXPECT_EQ(pcm::uart_regs(0).divisor, c.divisor);
    EXPECT_EQ(line[0]->baud, 115200u / c.divisor);
    const auto log = uart_and_pic_log(0);
    // Speed 0 is the case that shows the byte order: 384 is 0x0180, so 0x01 goes to 0x3F9 and then
    // 0x80 to 0x3F8. For the other speeds the high byte is zero.
    const std::vector<Access> latch = {W(0x3FB, 0x80), W(0x3F9, (uint8_t)(c.divisor >> 8)),
                                       W(0x3F8, (uint8_t)c.divisor), W(0x3FB, 0x03)};
    // The first four accesses are the clearing of line control and the three modem control writes,
    // so the latch sequence starts at index 4.
    EXPECT_EQ(std::vector<Access>(log.begin() + 4, log.begin() + 8), latch);
}

INSTANTIATE_TEST_SUITE_P(Table, Speeds,
                         ::testing::Values(SpeedCase{0, 384}, SpeedCase{1, 96}, SpeedCase{2, 48},
                                           SpeedCase{3, 24}, SpeedCase{4, 16}, SpeedCase{5, 12},
                                           SpeedCase{6, 6}));

// Speed is checked before the divisor is written and the data bits after it, so divisor_written
// tells at which of the two points the open gives up.
struct BadOpenCase {
    int16_t speed, data_bits;
    bool divisor_written;
};

std::ostream &operator<<(std::ostream &os, const BadOpenCase &c)
{
    return os << "speed " << c.speed << " data bits " << c.data_bits;
}

class BadOpen : public SerialTest, public ::testing::WithParamInterface<BadOpenCase> {};

// A refused argument does not roll the open back. The vector is hooked, the static record is on
// loan and the divisor latch is still open, though the PIC and the interrupt enable register have
// not been touched. A caller must therefore close the port after COM_BAD_ARG as well.
TEST_P(BadOpen, FailsHalfOpenAndCloseUndoesIt)
{
    const BadOpenCase c = GetParam();
    const pc_far original = pcm::vector(0x0C);
    const uint8_t mask_before = pcm::pic_mask();
    pcm::clear_logs();

    EXPECT_EQ(com_open(0, 0, 0, c.speed, c.data_bits, 0, 3, 17, 19), COM_BAD_ARG);
    EXPECT_NE(pc_flags() & PC_IF, 0);
    EXPECT_TRUE(same_far(pcm::vector(0x0C), com_entries[0]));
    const pcm::UartRegs regs = pcm::uart_regs(0);
    EXPECT_EQ(regs.mcr, 0x0B);
    EXPECT_EQ(regs.lcr, 0x80);
    EXPECT_EQ(regs.ier, 0x00);
    EXPECT_EQ(pcm::pic_mask(), mask_before);
    std::vector<Access> tail;
    const auto log = uart_and_pic_log(0);
    // Five accesses come before either check: line control to 0, three modem control writes, and
    // 0x80 to open the latch. What follows is the divisor 12 as 0x00 and 0x0C, or nothing.
    tail.assign(log.begin() + 5, log.end());
    if (c.divisor_written)
        EXPECT_EQ(tail, (std::vector<Access>{W(0x3F9, 0x00), W(0x3F8, 0x0C)}));
    else
        EXPECT_TRUE(tail.empty());
    EXPECT_EQ(com_opened, 1);
    EXPECT_EQ(com_slots[0], &com_static_port);

    com_close(0);
    EXPECT_TRUE(same_far(pcm::vector(0x0C), original));
    // Only IRQ 4 is masked again: the timer and the keyboard stay live.
    EXPECT_EQ(pcm::pic_mask(), mask_before);
    // Close must clear bit 7 here, since the failed open left it set and base + 1 would otherwise
    // still address the latch.
    EXPECT_EQ(pcm::uart_regs(0).lcr & 0x80, 0);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01);
    EXPECT_EQ(com_slots[0], nullptr);
    EXPECT_EQ(com_opened, 0);
}

// The cases lie just outside the accepted ranges: speeds 0 to 6 and data bits 5 to 8.
INSTANTIATE_TEST_SUITE_P(Table, BadOpen,
                         ::testing::Values(BadOpenCase{7, 8, false}, BadOpenCase{-1, 8, false},
                                           BadOpenCase{5, 4, true}, BadOpenCase{5, 9, true}));

TEST_F(SerialTest, OpenCloseCyclesRestoreTheVectorAndTheTraceRunsOn)
{
    const pc_far original = pcm::vector(0x0C);
    EXPECT_EQ(com_opened, 0);
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_opened, 1);
    com_putc('a', 0);
    com_putc('b', 0);
    com_drain(0);
    com_close(0);
    EXPECT_EQ(com_opened, 0);
    EXPECT_TRUE(same_far(pcm::vector(0x0C), original));

    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_opened, 1);
    // The static record's trace survives close and open: 'a' and 'b' filled places 0 and 1, so 'c'
    // goes to place 2 and the position ends at 3. An open that cleared the whole record would
    // break this.
    EXPECT_EQ(com_static_port.trace_pos, 2);
    com_putc('c', 0);
    com_drain(0);
    com_close(0);
    EXPECT_EQ(com_opened, 0);
    EXPECT_TRUE(same_far(pcm::vector(0x0C), original));
    EXPECT_EQ(com_static_port.trace_pos, 3);
    EXPECT_EQ(com_static_port.trace[0], 'a');
    EXPECT_EQ(com_static_port.trace[2], 'c');
    run_us(10000);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// At the second open the vector already points to the port's own entry. Saving that as the old
// vector would make close put the handler back in place of the original, so the first saved value
// has to be kept.
TEST_F(SerialTest, ReopenWithoutCloseKeepsThePreviousVector)
{
    const pc_far original = pcm::vector(0x0C);
    ASSERT_EQ(open_port(0), COM_OK);
    ASSERT_EQ(open_port(0), COM_OK);
    com_close(0);
    EXPECT_TRUE(same_far(pcm::vector(0x0C), original));
}

// Port 0 has the static record and nothing is attached to port 1. The refusal comes before any
// port access or DOS call, so unlike an open with a bad speed it leaves nothing to undo.
TEST_F(SerialTest, SecondPortWithoutRecordIsRefusedAndTouchesNothing)
{
    ASSERT_EQ(open_port(0), COM_OK);
    pcm::clear_logs();
    const pc_far vector_1 = pcm::vector(0x0B);

    EXPECT_EQ(open_port(1), COM_NO_RECORD);
    EXPECT_TRUE(pcm::port_log().empty());
    EXPECT_TRUE(pcm::int_log().empty());
    EXPECT_EQ(com_has_record(1), 0);
    EXPECT_EQ(com_port_of(1), nullptr);
    EXPECT_EQ(com_opened, 1);
    // Sending to a port without a record reports COM_NO_PORT; opening one reported COM_NO_RECORD.
    EXPECT_EQ(com_write("x", 1, 1), COM_NO_PORT);
    EXPECT_EQ(com_putc('x', 1), COM_NO_PORT);
    com_close(1);
    EXPECT_TRUE(pcm::port_log().empty());
    EXPECT_TRUE(same_far(pcm::vector(0x0B), vector_1));
    EXPECT_EQ(com_slots[0], &com_static_port); // port 0 keeps it
}

class TwoPorts : public SerialTest, public ::testing::WithParamInterface<int16_t> {};

// com_opened counts loans of the static record, not open ports: it is 1 while both ports are open.
// Closing the port with its own record must not lower it, and closing the borrower must, in either
// order.
TEST_P(TwoPorts, StaticRecordCountStaysSoundWhicheverClosesFirst)
{
    const int16_t first = GetParam(), second = (int16_t)(1 - first);
    auto record = std::make_unique<com_port>();
    // Attaching has to come before both opens, or port 1 would be refused for want of a record.
    ASSERT_EQ(com_attach(record.get(), 1), COM_OK);
    ASSERT_EQ(open_port(0), COM_OK);
    ASSERT_EQ(open_port(1), COM_OK);
    EXPECT_EQ(com_slots[0], &com_static_port);
    EXPECT_EQ(com_slots[1], record.get());
    EXPECT_EQ(com_opened, 1);

    com_close(first);
    com_close(second);
    EXPECT_EQ(com_opened, 0);
    EXPECT_EQ(com_slots[0], nullptr);
    EXPECT_EQ(com_slots[1], nullptr);

    // Both free again: either port borrows the static record, and only one of them.
    ASSERT_EQ(open_port(1), COM_OK);
    EXPECT_EQ(com_slots[1], &com_static_port);
    EXPECT_EQ(open_port(0), COM_NO_RECORD);
    com_close(1);
    EXPECT_EQ(com_opened, 0);
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_slots[0], &com_static_port);
    com_close(0);
    EXPECT_EQ(com_opened, 0);
}

INSTANTIATE_TEST_SUITE_P(CloseOrder, TwoPorts, ::testing::Values(0, 1));

// While one port opens, closes or changes speed, the other keeps receiving: its peer sends
// through the whole of the settle waits (over a second), and nothing may be lost.
enum BusyStep { kOpenBusy, kCloseBusy, kSpeedBusy };

// The port named here is the one that is kept busy; the bytes are checked on the other one.
struct OtherPortCase {
    const char *name;
    int16_t busy; // the port that opens, closes or changes speed
    BusyStep step;
};

std::ostream &operator<<(std::ostream &os, const OtherPortCase &c)
{
    return os << c.name;
}

class OtherPort : public SerialTest, public ::testing::WithParamInterface<OtherPortCase> {};

TEST_P(OtherPort, KeepsEveryByteThroughTheSettleWaits)
{
    const OtherPortCase c = GetParam();
    const int16_t other = (int16_t)(1 - c.busy);
    auto record = std::make_unique<com_port>();
    // The receiving port gets its own record, which leaves the static one for the busy port to
    // borrow.
    ASSERT_EQ(com_attach(record.get(), other), COM_OK);
    ASSERT_EQ(open_port(other), COM_OK);
    // When opening is the step under test, the busy port must still be closed at this point.
    if (c.step != kOpenBusy) {
        ASSERT_EQ(open_port(c.busy), COM_OK);
    }

    std::string data;
    // The letters repeat every 26 bytes, so a single lost or doubled byte shifts everything after
    // it and shows in the comparison as well as in the size.
    for (int i = 0; i < 1500; i++)
        data += (char)('A' + i % 26);
    peer_sends(other, data, 100);
    const uint64_t start = pcm::now_us();
    switch (c.step) {
    case kOpenBusy: ASSERT_EQ(open_port(c.busy), COM_OK); break;
    case kCloseBusy: com_close(c.busy); break;
    case kSpeedBusy: ASSERT_EQ(com_set_speed(6, c.busy), COM_OK); break;
    }
    // If the waits were cut short, few bytes would arrive during the step and the test would pass
    // without proving anything.
    EXPECT_GT(pcm::now_us() - start, 400000u); // the waits did take their time
    EXPECT_NE(pc_flags() & PC_IF, 0);
    // Time for the whole text plus 10 ms is allowed, though part of it has come in already, so the
    // peer has surely finished before the bytes are taken.
    run_us(data.size() * kByteUs + 10000);
    const std::string got = take_all(other);
    EXPECT_EQ(got.size(), data.size());
    // The comparison sits inside EXPECT_TRUE so that a failure does not print both 1500-byte
    // strings.
    EXPECT_TRUE(got == data) << "received bytes differ";
    EXPECT_EQ(pcm::uart_regs(other).lsr & UART_LSR_OE, 0); // no overrun either

    com_close(c.busy);
    com_close(other);
}

INSTANTIATE_TEST_SUITE_P(Steps, OtherPort,
                         ::testing::Values(OtherPortCase{"COM1_opens", 0, kOpenBusy},
                                           OtherPortCase{"COM2_opens", 1, kOpenBusy},
                                           OtherPortCase{"COM1_closes", 0, kCloseBusy},
                                           OtherPortCase{"COM2_closes", 1, kCloseBusy},
                                           OtherPortCase{"COM1_changes_speed", 0, kSpeedBusy}),
                         [](const auto &info) { return std::string(info.param.name); });

// An open port with its own record leaves the count at 0. The static record then goes to port 0,
// although that port is opened second.
TEST_F(SerialTest, PortWithOwnRecordOpenedFirstLeavesTheStaticRecordFree)
{
    auto record = std::make_unique<com_port>();
    ASSERT_EQ(com_attach(record.get(), 1), COM_OK);
    ASSERT_EQ(open_port(1), COM_OK);
    EXPECT_EQ(com_opened, 0);
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_slots[0], &com_static_port);
    EXPECT_EQ(com_opened, 1);
    com_close(0);
    com_close(1);
    EXPECT_EQ(com_opened, 0);
}

TEST_F(SerialTest, AttachAndDetach)
{
    auto a = std::make_unique<com_port>(), b = std::make_unique<com_port>();
    EXPECT_EQ(com_has_record(0), 0);
    EXPECT_EQ(com_attach(a.get(), 0), COM_OK);
    EXPECT_EQ(com_port_of(0), a.get());
    EXPECT_EQ(com_has_record(0), 1);
    EXPECT_TRUE(same_far(a->entry, com_entries[0]));
    // A port that already holds a record refuses another and keeps the first. To change it, detach
    // first by attaching a null pointer, which is also accepted when nothing is attached.
    EXPECT_EQ(com_attach(b.get(), 0), COM_BAD_ARG);
    EXPECT_EQ(com_port_of(0), a.get());
    EXPECT_EQ(com_attach(nullptr, 0), COM_OK);
    EXPECT_EQ(com_port_of(0), nullptr);
    EXPECT_EQ(com_attach(nullptr, 0), COM_OK);

    // Port numbers out of range are ignored here and still return COM_OK, while com_open answers
    // them with COM_BAD_ARG.
    EXPECT_EQ(com_attach(a.get(), 2), COM_OK);
    EXPECT_EQ(com_attach(a.get(), -1), COM_OK);
    EXPECT_EQ(com_port_of(0), nullptr);
    EXPECT_EQ(com_port_of(1), nullptr);

    // The same record on port 1 gets port 1's entry.
    EXPECT_EQ(com_attach(a.get(), 1), COM_OK);
    // Attaching writes the port's interrupt entry into the record, so a record moved to another
    // port does not keep the old one.
    EXPECT_TRUE(same_far(a->entry, com_entries[1]));
}

// An attached record is used in place of the static one, so the count stays at 0. Open fills in
// the hardware fields and the buffer pointers.
TEST_F(SerialTest, OpenUsesTheAttachedRecordAndCloseDetachesIt)
{
    auto record = std::make_unique<com_port>();
    ASSERT_EQ(com_attach(record.get(), 0), COM_OK);
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_opened, 0);
    EXPECT_EQ(record->base, 0x3F8);
    EXPECT_EQ(record->irq, 4);
    // The mask is the complement of the IRQ's bit: 1 shifted by 4 is 0x10, which gives 0xEF. It
    // can be ANDed into the PIC mask to unblock that line alone.
    EXPECT_EQ(record->irq_mask, 0xEF);
    EXPECT_EQ(record->rx_start, &record->rx_buf[0]);
    // The end pointer lies one past the last byte of the buffer, so it may be compared with but
    // not read through.
    EXPECT_EQ(record->tx_end, &record->tx_buf[COM_TX_SIZE]);
    EXPECT_TRUE(same_far(pcm::vector(0x0C), record->entry));
    com_write("hi", 2, 0);
    com_drain(0);
    run_us(5000);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'h', 'i'}));
    com_close(0);
    // The attachment lasts for one open and close. The next open borrows the static record unless
    // the caller attaches its own again.
    EXPECT_EQ(com_port_of(0), nullptr);
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_port_of(0), &com_static_port);
}

// One record cannot serve two ports at once. Attached by hand, the static record counts as lent
// just as if an open had borrowed it: port 0 is refused until the record is detached, which brings
// the count back to 0.
TEST_F(SerialTest, StaticRecordCannotBeAttachedTwice)
{
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_attach(&com_static_port, 1), COM_BAD_ARG);
    EXPECT_EQ(com_port_of(1), nullptr);
    com_close(0);
    EXPECT_EQ(com_attach(&com_static_port, 1), COM_OK);
    EXPECT_EQ(com_opened, 1);
    EXPECT_EQ(open_port(0), COM_NO_RECORD);
    EXPECT_EQ(com_attach(nullptr, 1), COM_OK);
    EXPECT_EQ(com_opened, 0);
}

TEST_F(SerialTest, CloseOfBadPortNumbersAndOfPortsWithoutRecordDoesNothing)
{
    ASSERT_EQ(open_port(0), COM_OK);
    pcm::clear_logs();
    // 2 and -1 are out of range, while 1 is a valid port with no record. Each must return without
    // touching hardware or DOS and with interrupts still enabled.
    for (int16_t port : {2, -1, 1}) {
        com_close(port);
        EXPECT_TRUE(pcm::port_log().empty()) << port;
        EXPECT_TRUE(pcm::int_log().empty()) << port;
        EXPECT_NE(pc_flags() & PC_IF, 0) << port;
    }
    EXPECT_EQ(com_slots[0], &com_static_port);
    com_close(0);
    pcm::clear_logs();
    com_close(0); // a second close is harmless
    EXPECT_TRUE(pcm::port_log().empty());
}

// The port number is checked before anything else happens, so here COM_BAD_ARG leaves no half-open
// port and no loan behind.
TEST_F(SerialTest, OpenOfBadPortNumberIsRefused)
{
    pcm::clear_logs();
    EXPECT_EQ(com_open(2, 0, 0, 5, 8, 0, 3, 17, 19), COM_BAD_ARG);
    EXPECT_EQ(com_open(-1, 0, 0, 5, 8, 0, 3, 17, 19), COM_BAD_ARG);
    EXPECT_TRUE(pcm::port_log().empty());
    EXPECT_EQ(com_opened, 0);
}

TEST_F(SerialTest, CloseOfARecordNeverOpenedOnlyDetachesIt)
{
    const pc_far original = pcm::vector(0x0C), timer = pcm::vector(0x08);
    const uint8_t mask = pcm::pic_mask();
    // make_unique zeroes the record. If close acted on those zeros it would take IRQ 0, the timer,
    // for the port's line and write a null vector at 0x08, which is why the timer vector and the
    // PIC mask are checked too.
    auto record = std::make_unique<com_port>(); // irq 0, base 0, no vector saved
    ASSERT_EQ(com_attach(record.get(), 0), COM_OK);
    pcm::clear_logs();
    com_close(0);
    EXPECT_EQ(com_port_of(0), nullptr);
    EXPECT_TRUE(dos_calls(0x25).empty());
    EXPECT_TRUE(uart_and_pic_log(0).empty());
    EXPECT_TRUE(same_far(pcm::vector(0x0C), original));
    EXPECT_TRUE(same_far(pcm::vector(0x08), timer));
    EXPECT_EQ(pcm::pic_mask(), mask);
}

TEST_F(SerialTest, SetSpeedReprogramsTheLatch)
{
    ASSERT_EQ(open_port(0), COM_OK);
    pcm::clear_logs();
    EXPECT_EQ(com_set_speed(6, 0), COM_OK);
    // Line control is read and 0x80 added, so 0x03 becomes 0x83 and the format survives; after the
    // divisor it is read again and bit 7 taken out. The divisor 6 goes out as 0x00 and then 0x06,
    // which gives 115200 / 6 = 19200 baud.
    const std::vector<Access> expected = {R(0x3FB), W(0x3FB, 0x83), W(0x3F9, 0x00), W(0x3F8, 0x06),
                                          R(0x3FB), W(0x3FB, 0x03)};
    const auto log = uart_and_pic_log(0);
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<Access>(log.begin(), log.begin() + expected.size()), expected);
    EXPECT_EQ(pcm::uart_regs(0).divisor, 6);
    EXPECT_EQ(line[0]->baud, 19200u);
    EXPECT_NE(pc_flags() & PC_IF, 0);

    pcm::clear_logs();
    // A bad speed is refused before the first port access, so the old divisor stays in force.
    // com_open, by contrast, has already set registers when it finds the same fault.
    EXPECT_EQ(com_set_speed(7, 0), COM_BAD_ARG);
    EXPECT_EQ(com_set_speed(-1, 0), COM_BAD_ARG);
    EXPECT_TRUE(pcm::port_log().empty());
    EXPECT_EQ(pcm::uart_regs(0).divisor, 6);
}

// No port is open and no record attached, so the base must come from the port number: port 1 is at
// 0x2F8, with line control at 0x2FB and modem control at 0x2FC. These are the same four writes
// that begin com_open.
TEST_F(SerialTest, ResetLinesUsesTheFixedBaseAndLeavesLineControlAtZero)
{
    pcm::clear_logs();
    EXPECT_EQ(com_reset_lines(1), 0);
    const std::vector<Access> expected = {W(0x2FB, 0x00), W(0x2FC, 0x05), W(0x2FC, 0x0B), W(0x2FC, 0x0B)};
    EXPECT_EQ(uart_and_pic_log(1), expected);
    EXPECT_EQ(pcm::uart_regs(1).lcr, 0x00);
    EXPECT_EQ(pcm::uart_regs(1).mcr, 0x0B);
}

// The handler is not called here; the test needs just its address.
void break_handler(void) {}

TEST_F(SerialTest, BreakAndClearVectorGoThroughDos)
{
    com_set_break(break_handler);
    EXPECT_TRUE(same_far(pcm::vector(0x23), pc_entry(break_handler)));
    com_clear_vector(0x60);
    // Clearing writes the null far pointer 0:0 and does not bring back an earlier handler, so the
    // vector must not be raised afterwards.
    EXPECT_TRUE(same_far(pcm::vector(0x60), pc_far{0, 0}));
    const auto sets = dos_calls(0x25);
    // Both changes must go through DOS function 0x25, once each and in this order; a direct write
    // to the vector table would leave the log short.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].in.ax & 0xFF, 0x23);
    EXPECT_EQ(sets[1].in.ax & 0xFF, 0x60);
}

} // namespace
