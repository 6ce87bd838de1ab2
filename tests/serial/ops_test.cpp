// Caller operations that report state: the trace ring, the transmit ring's fill, the modem
// lines, the flow switch, and the CRC step.
#include "serial_fixture.h"

#include <ostream>

#include <cstdio>
#include <cstring>

using namespace serial_test;

namespace {

// With CTS off each com_putc stays queued, so the trace can wrap while the transmit ring still
// holds every byte. Entry 301 lands in slot 0 over the first one, which makes slot 1 the oldest.
TEST_F(SerialTest, TraceWrapsAfter300EntriesAndSpanPointsAtTheOldest)
{
    ASSERT_EQ(open_port(0, 0), COM_OK); // CTS off: nothing leaves, nothing is lost
    for (int i = 0; i < 300; i++)
        com_putc((uint8_t)(i & 0xFF), 0);
    EXPECT_EQ(com_static_port.trace_pos, 0);
    com_putc(0xAB, 0);
    EXPECT_EQ(com_static_port.trace_pos, 1);

    uint16_t *start = nullptr, *end = nullptr, *next = nullptr;
    com_trace_span(&start, &end, &next, 0);
    EXPECT_EQ(start, &com_static_port.trace[0]);
    EXPECT_EQ(end - start, 300);
    EXPECT_EQ(next, start + 1);
    EXPECT_EQ(start[0], 0x00AB);     // the 301st entry
    EXPECT_EQ(*next, 0x0001);        // the second entry written, now the oldest
    // The slot before the wrap point keeps its first-round value: the byte written for i = 299 is
    // 299 - 256 = 0x2B.
    EXPECT_EQ(start[299], 299 & 0xFF);
    EXPECT_EQ(com_tx_pending(0), 301);
}

TEST_F(SerialTest, TxFreeCountsAgainst2300)
{
    ASSERT_EQ(open_port(0, UART_MSR_DSR), COM_OK);
    EXPECT_EQ(com_tx_free(0), 2300);
    EXPECT_EQ(com_tx_pending(0), 0);
    com_putc('x', 0);
    EXPECT_EQ(com_tx_free(0), 2299);
    EXPECT_EQ(com_tx_pending(0), 1);
    // Raising CTS is what lets the queued byte go; no further driver call is made. Three frame
    // times cover the 10 us delay and the single byte.
    line[0]->set_modem(pcm::now_us() + 10, kReady);
    run_us(3 * kByteUs);
    EXPECT_EQ(com_tx_free(0), 2300);
    EXPECT_EQ(com_tx_pending(0), 0);
}

struct ModemCase {
    uint8_t lines;
    int16_t mask;
    int16_t result;
};

std::ostream &operator<<(std::ostream &os, const ModemCase &c)
{
    return os << std::hex << "lines 0x" << (int)c.lines << " mask 0x" << c.mask << std::dec;
}

class ModemTest : public SerialTest, public ::testing::WithParamInterface<ModemCase> {};

// A line that is on but not in the mask does no harm, while one missing line fails the whole test.
TEST_P(ModemTest, AllBitsOfTheMaskMustBeSet)
{
    const ModemCase c = GetParam();
    ASSERT_EQ(open_port(0, c.lines), COM_OK);
    EXPECT_EQ(com_modem_test(c.mask, 0), c.result);
    // SetUp turned interrupts on, and the call must leave them on.
    EXPECT_NE(pc_flags() & PC_IF, 0);
}

// Only the low byte of the mask counts: 0x130 acts as 0x30 and passes with CTS and DSR on, and
// 0x110 still asks for CTS and fails with no line on. An empty mask asks for nothing, so it gives
// 1 even with every line off.
INSTANTIATE_TEST_SUITE_P(
    Table, ModemTest,
    ::testing::Values(ModemCase{kReady, 0x30, 1}, ModemCase{UART_MSR_CTS, 0x30, 0}, ModemCase{UART_MSR_DSR, 0x30, 0},
                      ModemCase{0, 0x30, 0}, ModemCase{UART_MSR_CTS, 0x10, 1}, ModemCase{UART_MSR_DCD, 0x80, 1},
                      ModemCase{UART_MSR_RI | kReady, 0x70, 1}, ModemCase{kReady, 0xF0, 0},
                      ModemCase{0, 0x00, 1}, ModemCase{kReady, 0x130, 1}, ModemCase{0, 0x110, 0}));

TEST_F(SerialTest, ModemTestReadsTheLinesAsTheyAreNow)
{
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_modem_test(0x30, 0), 1);
    line[0]->set_modem(pcm::now_us() + 10, UART_MSR_DSR);
    run_us(100);
    EXPECT_EQ(com_modem_test(0x30, 0), 0);
    EXPECT_EQ(com_status(0), COM_ST_NOT_READY);
}

TEST_F(SerialTest, SetFlowTakesTheLowByte)
{
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_static_port.flow_enabled, 0); // off after every open
    com_set_flow(1, 0);
    EXPECT_EQ(com_static_port.flow_enabled, 1);
    // 0x200 is nonzero as a word but its low byte is 0, so it switches flow off.
    com_set_flow(0x200, 0);
    EXPECT_EQ(com_static_port.flow_enabled, 0);
    // Flow is on again before the close, so the 0 after the reopen shows that opening clears it.
    com_set_flow(1, 0);
    com_close(0);
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_static_port.flow_enabled, 0);
}

struct CrcCase {
    const char *message;
    uint16_t xmodem;
};

std::ostream &operator<<(std::ostream &os, const CrcCase &c)
{
    os << '"';
    for (const char *p = c.message; *p; p++) {
        char hex[8];
        // The cast keeps a signed char such as 0xFF from widening to FFFFFFFF, which would not fit
        // the buffer.
        snprintf(hex, sizeof hex, "\\x%02X", (uint8_t)*p);
        os << (*p >= 0x20 && *p < 0x7F ? std::string(1, *p) : std::string(hex));
    }
    return os << '"';
}

class Crc16 : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16, MessageThenTwoZeroBytesGivesXmodem)
{
    const CrcCase c = GetParam();
    uint16_t crc = 0;
    for (const char *p = c.message; *p; p++)
        crc = com_crc16(crc, (uint8_t)*p);
    // The last 16 bits fed in are still in the register, and two zero bytes push them through the
    // feedback. For "A" the register goes 0x0041, 0x4100, then 0x58E5.
    crc = com_crc16(crc, 0);
    crc = com_crc16(crc, 0);
    EXPECT_EQ(crc, c.xmodem) << c.message;
}

INSTANTIATE_TEST_SUITE_P(CheckValues, Crc16,
                         ::testing::Values(CrcCase{"123456789", 0x31C3}, CrcCase{"", 0x0000}, CrcCase{"A", 0x58E5},
                                           CrcCase{"\xff", 0x1EF0}, CrcCase{"The quick brown fox jumps over the lazy dog", 0xF0C8}));

TEST(Crc16Step, OneByteFromZeroIsTheBitsShiftedIn)
{
    // Message bits enter at the low end: with no feedback yet, one byte lands as is.
    EXPECT_EQ(com_crc16(0, 0x5A), 0x005A);
}

} // namespace
