// The transmit side: starting an idle port, CTS/DSR pacing, DC3/DC1 with and without flow,
// writes larger than the ring, draining, the XOFF's place in the byte stream, and the
// line utilisation of a long write.
#include "serial_fixture.h"

#include <ostream>

#include <cstdio>

using namespace serial_test;

namespace {

std::string text(size_t n, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < from + n; i++)
        s += (char)('a' + i % 26);
    return s;
}

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Captured bytes whose times lie in (from, to].
size_t sent_between(const pcm::ScriptedLine &line, uint64_t from, uint64_t to)
{
    size_t n = 0;
    for (const auto &b : line.captured)
        n += b.t_us > from && b.t_us <= to;
    return n;
}

TEST_F(SerialTest, WriteToAnIdlePortStartsItAndTheRestFollowBackToBack)
{
    ASSERT_EQ(open_port(0), COM_OK);
    const std::string data = text(40);
    EXPECT_EQ(com_write(data.data(), (uint16_t)data.size(), 0), 0);
    run_us(50 * kByteUs);
    ASSERT_EQ(captured_bytes(*line[0]), bytes_of(data));
    for (size_t i = 1; i < line[0]->captured.size(); i++) {
        const uint64_t gap = line[0]->captured[i].t_us - line[0]->captured[i - 1].t_us;
        EXPECT_LE(gap, kByteUs + 20) << i;
    }
    EXPECT_EQ(com_static_port.tx_active, 0);
    EXPECT_EQ(com_static_port.tx_count, 0);
    EXPECT_EQ(com_static_port.trace_pos, 0); // com_write leaves no trace
}

TEST_F(SerialTest, WriteOfNothingReturnsAtOnce)
{
    ASSERT_EQ(open_port(0), COM_OK);
    pcm::clear_logs();
    EXPECT_EQ(com_write("", 0, 0), 0);
    EXPECT_TRUE(pcm::port_log().empty());
    EXPECT_EQ(com_tx_pending(0), 0);
}

class HeldByModemLines : public SerialTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeldByModemLines, BytesStayUntilTheModemStatusInterruptResumes)
{
    ASSERT_EQ(open_port(0, (uint8_t)GetParam()), COM_OK);
    const std::string data = text(30);
    com_write(data.data(), (uint16_t)data.size(), 0);
    run_us(100000);
    EXPECT_TRUE(line[0]->captured.empty());
    EXPECT_EQ(com_tx_pending(0), 30);
    EXPECT_EQ(com_static_port.tx_active, 1);

    const uint64_t t_on = pcm::now_us() + 1000;
    line[0]->set_modem(t_on, kReady);
    run_us(40 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of(data));
    EXPECT_GT(line[0]->captured.front().t_us, t_on);
    EXPECT_LE(line[0]->captured.front().t_us, t_on + kByteUs + 50);
    EXPECT_EQ(com_static_port.modem_status & 0x30, 0x30);
}

INSTANTIATE_TEST_SUITE_P(LinesOff, HeldByModemLines,
                         ::testing::Values(int{UART_MSR_DSR}, int{UART_MSR_CTS}, 0));

// A caller that reads the modem lines while the CTS change is still waiting as an
// interrupt takes that interrupt's cause away (the read clears the change bits).
class ModemReadBeforeInterrupt : public SerialTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModemReadBeforeInterrupt, StillRestartsTheHeldTransmitter)
{
    ASSERT_EQ(open_port(0, UART_MSR_DSR), COM_OK);
    com_write("held", 4, 0);
    run_us(10 * kByteUs);
    ASSERT_TRUE(line[0]->captured.empty());
    pc_cli();
    line[0]->set_modem(pcm::now_us() + 10, kReady);
    run_us(100); // CTS is up, its interrupt waits for IF
    if (GetParam() == 0)
        EXPECT_EQ(com_status(0), COM_ST_READY);
    else
        EXPECT_EQ(com_modem_test(0x30, 0), 1);
    pc_sti();
    run_us(10 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of("held"));
}

INSTANTIATE_TEST_SUITE_P(StatusAndModemTest, ModemReadBeforeInterrupt, ::testing::Values(0, 1));

TEST_F(SerialTest, CtsDropStopsTheStreamAfterTheBytesInTheUart)
{
    ASSERT_EQ(open_port(0), COM_OK);
    const std::string data = text(100);
    const uint64_t t0 = pcm::now_us();
    const uint64_t t_off = t0 + 20 * kByteUs + 300, t_on = t0 + 60 * kByteUs;
    line[0]->set_modem(t_off, UART_MSR_DSR);
    line[0]->set_modem(t_on, kReady);
    com_write(data.data(), (uint16_t)data.size(), 0);
    com_drain(0);
    run_us(10 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of(data));
    // The shift register and the holding register still empty out; then nothing until CTS.
    EXPECT_LE(sent_between(*line[0], t_off, t_on), 2u);
    EXPECT_EQ(sent_between(*line[0], t_off + 2 * kByteUs + 10, t_on), 0u);
    EXPECT_GE(pcm::now_us(), t_on);
}

struct FlowCase {
    int16_t flow;
    uint8_t stop, go;
};

std::ostream &operator<<(std::ostream &os, const FlowCase &c)
{
    return os << "flow " << c.flow << std::hex << " stop 0x" << (int)c.stop << " go 0x" << (int)c.go << std::dec;
}

class PeerFlow : public SerialTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(PeerFlow, Dc3HoldsAndDc1ResumesOnlyWithFlowOn)
{
    const FlowCase c = GetParam();
    ASSERT_EQ(open_port(0), COM_OK);
    com_set_flow(c.flow, 0);
    const std::string data = text(80);
    const uint64_t t0 = pcm::now_us();
    const uint64_t t_stop = t0 + 10 * kByteUs + 500, t_go = t0 + 40 * kByteUs;
    line[0]->send(t_stop, c.stop);
    line[0]->send(t_go, c.go);
    com_write(data.data(), (uint16_t)data.size(), 0);
    run_us(150 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of(data));
    EXPECT_EQ(com_static_port.rx_count, 0); // neither reached the ring
    const size_t held = sent_between(*line[0], t_stop + 2 * kByteUs + 10, t_go);
    if (c.flow & 0xFF) {
        EXPECT_EQ(held, 0u);
        EXPECT_LE(sent_between(*line[0], t_stop, t_go), 2u);
        EXPECT_LE(sent_between(*line[0], t_go, t_go + 2 * kByteUs + 50), 2u);
        EXPECT_GE(sent_between(*line[0], t_go, t_go + 2 * kByteUs + 50), 1u);
    } else {
        EXPECT_GE(held, 25u);
    }
    EXPECT_EQ(com_static_port.tx_held, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerFlow,
                         ::testing::Values(FlowCase{1, 0x13, 0x11}, FlowCase{1, 0x93, 0x91}, FlowCase{0, 0x13, 0x11},
                                           FlowCase{0x100, 0x13, 0x11}));

TEST_F(SerialTest, WriteLargerThanTheRingReturnsOnceTheRestFits)
{
    ASSERT_EQ(open_port(0), COM_OK);
    const std::string data = text(5000);
    EXPECT_EQ(com_write(data.data(), (uint16_t)data.size(), 0), 0);
    // The ring holds 2299; everything before had to leave (two bytes may sit in the UART).
    EXPECT_LE(com_tx_pending(0), 2299);
    EXPECT_GE(line[0]->captured.size(), 5000u - 2299 - 2);
    com_drain(0);
    EXPECT_EQ(com_tx_pending(0), 0);
    run_us(5 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of(data));
}

TEST_F(SerialTest, DrainOfAnEmptyRingReturnsAtOnce)
{
    ASSERT_EQ(open_port(0), COM_OK);
    const uint64_t t0 = pcm::now_us();
    com_drain(0);
    EXPECT_LT(pcm::now_us() - t0, 10u);
}

TEST_F(SerialTest, DrainWaitsForCts)
{
    ASSERT_EQ(open_port(0, UART_MSR_DSR), COM_OK);
    com_write("abc", 3, 0);
    const uint64_t t_on = pcm::now_us() + 300000;
    line[0]->set_modem(t_on, kReady);
    com_drain(0);
    EXPECT_GE(pcm::now_us(), t_on);
    EXPECT_EQ(com_tx_pending(0), 0);
    run_us(5 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of("abc"));
}

TEST_F(SerialTest, DrainFeedsTheUartItselfWithoutTransmitInterrupts)
{
    ASSERT_EQ(open_port(0), COM_OK);
    pc_outb(0x3F9, 0x09); // transmitter-empty interrupts off: only the poll can move bytes
    const std::string data = text(20);
    com_write(data.data(), (uint16_t)data.size(), 0);
    run_us(30 * kByteUs);
    EXPECT_LE(line[0]->captured.size(), 2u);
    com_drain(0);
    run_us(5 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of(data));
}

// Brings the receive ring to one byte below the high-water mark, with nothing sent yet.
void fill_to_mark(pcm::ScriptedLine &peer)
{
    peer.send(pcm::now_us() + 100, std::string(1701, 'r'), kByteUs);
    pcm::advance_us(1701 * kByteUs + 2000);
    ASSERT_EQ(com_static_port.rx_count, 1701);
}

TEST_F(SerialTest, PendingXoffGoesOutAfterTheLastQueuedByte)
{
    ASSERT_EQ(open_port(0), COM_OK);
    fill_to_mark(*line[0]);
    const std::string data = text(50);
    com_write(data.data(), (uint16_t)data.size(), 0);
    peer_sends(0, "x", 5 * kByteUs);
    run_us(60 * kByteUs);
    std::vector<uint8_t> expected = bytes_of(data);
    expected.push_back(0x13);
    EXPECT_EQ(captured_bytes(*line[0]), expected);
}

TEST_F(SerialTest, XoffDoesNotReplaceTheByteInTheHoldingRegister)
{
    ASSERT_EQ(open_port(0), COM_OK);
    fill_to_mark(*line[0]);
    // Two bytes: the first goes to the shift register, the second waits in the holding
    // register with the ring already empty, when the byte over the mark arrives.
    peer_sends(0, "x", 400);
    com_write("12", 2, 0);
    run_us(10 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'1', '2', 0x13}));
    EXPECT_EQ(com_static_port.xoff_sent, 1);
}

TEST_F(SerialTest, BytesQueuedAfterADirectXoffStillGoOut)
{
    ASSERT_EQ(open_port(0), COM_OK);
    fill_to_mark(*line[0]);
    // '0' is on the line and the ring empty when the byte over the mark brings the XOFF,
    // which waits in the holding register; then five bytes are queued. The XOFF's
    // transmitter-empty interrupt is the only thing that can move them.
    com_write("0", 1, 0);
    peer_sends(0, "x", 300);
    run_us(600);
    ASSERT_EQ(com_static_port.xoff_sent, 1);
    com_write("12345", 5, 0);
    run_us(20 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'0', 0x13, '1', '2', '3', '4', '5'}));
    EXPECT_EQ(com_tx_pending(0), 0);
    EXPECT_EQ(com_static_port.tx_active, 0);
}

TEST_F(SerialTest, TransmitStepKeepsTheCallersInterruptState)
{
    ASSERT_EQ(open_port(0), COM_OK);
    pc_cli();
    com_putc('x', 0);
    EXPECT_EQ(pc_flags() & PC_IF, 0);
    pc_sti();
    EXPECT_NE(pc_flags() & PC_IF, 0);
    com_putc('y', 0);
    EXPECT_NE(pc_flags() & PC_IF, 0);
    run_us(5 * kByteUs);
    EXPECT_EQ(captured_bytes(*line[0]), bytes_of("xy"));
}

TEST_F(SerialTest, LongWriteKeepsTheLineBusy)
{
    ASSERT_EQ(open_port(0), COM_OK);
    const std::string data = text(20000);
    com_write(data.data(), (uint16_t)data.size(), 0);
    com_drain(0);
    run_us(5 * kByteUs);
    const auto &cap = line[0]->captured;
    ASSERT_EQ(cap.size(), data.size());
    const double seconds = (double)(cap.back().t_us - cap.front().t_us) / 1e6;
    const double rate = (double)(cap.size() - 1) / seconds;
    printf("line utilisation at 9600 baud: %.2f bytes/s of 960 (%.2f%%)\n", rate, rate / 9.6);
    RecordProperty("bytes_per_second", std::to_string(rate));
    EXPECT_GE(rate, 0.99 * 960);
}

} // namespace
