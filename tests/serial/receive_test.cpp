// The receive side: what reaches the ring, the high- and low-water marks, a full ring, the
// receive wait and its status codes, and the service's dispatch on the interrupt cause.
#include "serial_fixture.h"

#include <ostream>

using namespace serial_test;

namespace {

std::string pattern(size_t n, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < from + n; i++)
        s += (char)('A' + i % 26);
    return s;
}

size_t count_of(const std::vector<uint8_t> &bytes, uint8_t c)
{
    size_t n = 0;
    for (uint8_t b : bytes)
        n += b == c;
    return n;
}

class ReceiveFilter : public SerialTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(ReceiveFilter, MasksToSevenBitsAndDropsControlCharacters)
{
    const int16_t flow = GetParam();
    struct Case {
        uint8_t sent;
        int stored; // -1: not in the ring
    };
    const Case cases[] = {
        {0x41, 0x41}, {0xC1, 0x41}, {0x00, -1}, {0x80, -1}, {0x7F, -1}, {0xFF, -1},
        {0x11, -1},   {0x13, -1},   {0x91, -1}, {0x93, -1}, {0x0D, 0x0D}, {0x8A, 0x0A},
        {0x7E, 0x7E}, {0x01, 0x01},
    };
    ASSERT_EQ(open_port(0), COM_OK);
    com_set_flow(flow, 0);
    std::string sent, expected;
    for (const Case &c : cases) {
        sent += (char)c.sent;
        if (c.stored >= 0)
            expected += (char)c.stored;
    }
    peer_sends(0, sent);
    run_us(sent.size() * kByteUs + 1000);
    EXPECT_EQ(com_static_port.rx_count, (int16_t)expected.size());
    EXPECT_EQ(take_all(0), expected);
    // The last flow character was 0x93: a DC3 once masked, which holds only with flow on.
    EXPECT_EQ(com_static_port.tx_held, flow ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(FlowOffAndOn, ReceiveFilter, ::testing::Values(0, 1));

TEST_F(SerialTest, HighWaterAsksForOneXoffPerStoredByte)
{
    ASSERT_EQ(com_open(0, 0, 0, 5, 8, 0, 3, 'Q', 'S'), COM_OK);
    line[0]->set_modem(0, kReady);
    peer_sends(0, pattern(1701));
    run_us(1701 * kByteUs + 2000);
    EXPECT_EQ(com_static_port.rx_count, 1701);
    EXPECT_TRUE(line[0]->captured.empty());

    peer_sends(0, "x");
    run_us(5000);
    // Written straight to the idle UART; its transmitter-empty interrupt moves nothing.
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'S'}));
    EXPECT_EQ(com_static_port.xoff_sent, 1);
    EXPECT_EQ(com_static_port.xoff_request, 0);
    EXPECT_EQ(com_static_port.tx_active, 0);

    peer_sends(0, "y");
    run_us(5000);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'S', 'S'}));
    EXPECT_EQ(com_static_port.xoff_sent, 2);
    EXPECT_EQ(com_static_port.rx_count, 1703);
}

TEST_F(SerialTest, XoffWaitsWhileCtsIsOff)
{
    ASSERT_EQ(open_port(0, UART_MSR_DSR), COM_OK);
    peer_sends(0, pattern(1702));
    run_us(1702 * kByteUs + 2000);
    EXPECT_TRUE(line[0]->captured.empty());
    EXPECT_EQ(com_static_port.xoff_request, 1);
    line[0]->set_modem(pcm::now_us() + 100, kReady);
    peer_sends(0, "z", 5000);
    run_us(10000);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{0x13}));
    EXPECT_EQ(com_static_port.xoff_request, 0);
}

TEST_F(SerialTest, LowWaterQueuesTheXonOnThe1216thTake)
{
    ASSERT_EQ(com_open(0, 0, 0, 5, 8, 0, 3, 'Q', 'S'), COM_OK);
    line[0]->set_modem(0, kReady);
    const std::string sent = pattern(1702);
    peer_sends(0, sent);
    run_us(1702 * kByteUs + 5000);
    ASSERT_EQ(com_static_port.xoff_sent, 1);

    std::string taken;
    uint8_t check = 0, byte = 0;
    for (int i = 0; i < 1215; i++) {
        ASSERT_EQ(com_receive(&check, &byte, 0), 0);
        taken += (char)byte;
    }
    run_us(5000);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'S'}));
    EXPECT_EQ(com_static_port.rx_count, 487);

    ASSERT_EQ(com_receive(&check, &byte, 0), 0);
    taken += (char)byte;
    run_us(5000);
    EXPECT_EQ(captured_bytes(*line[0]), (std::vector<uint8_t>{'S', 'Q'}));
    EXPECT_EQ(com_static_port.xoff_sent, 0);
    taken += take_all(0);
    EXPECT_EQ(taken, sent);
    EXPECT_EQ(captured_bytes(*line[0]).size(), 2u); // one XON per XOFF
}

TEST_F(SerialTest, FullRingKeepsTheFirst1945BytesAndLosesTheRest)
{
    ASSERT_EQ(open_port(0), COM_OK);
    const std::string sent = pattern(2000);
    peer_sends(0, sent);
    run_us(2000 * kByteUs + 5000);
    EXPECT_EQ(com_static_port.rx_count, 1945);
    const uint8_t xoffs = com_static_port.xoff_sent;
    EXPECT_EQ(xoffs, 1945 - 1701); // one per byte stored at or over the mark

    const std::string taken = take_all(0);
    EXPECT_EQ(taken, sent.substr(0, 1945));
    EXPECT_EQ(com_static_port.rx_count, 0);
    run_us(xoffs * kByteUs + 5000);
    const auto out = captured_bytes(*line[0]);
    EXPECT_EQ(count_of(out, 0x13), xoffs);
    EXPECT_EQ(count_of(out, 0x11), xoffs);

    // Room again: the next byte is kept.
    peer_sends(0, "k");
    run_us(5000);
    EXPECT_EQ(take_all(0), "k");
}

struct TimeoutCase {
    uint8_t modem;
    int16_t code;
};

std::ostream &operator<<(std::ostream &os, const TimeoutCase &c)
{
    return os << "modem lines 0x" << std::hex << (int)c.modem << std::dec << " -> " << c.code;
}

class ReceiveTimeout : public SerialTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReceiveTimeout, ReportsTheStatusAndWritesNothing)
{
    const TimeoutCase c = GetParam();
    ASSERT_EQ(open_port(0, c.modem), COM_OK);
    uint8_t check = 0x5A, byte = 0xEE;
    const uint64_t t0 = pcm::now_us();
    EXPECT_EQ(com_receive(&check, &byte, 0), c.code);
    // 90000 polls, each of which lets time pass.
    EXPECT_GE(pcm::now_us() - t0, 90000 * pcm::costs().idle);
    EXPECT_EQ(check, 0x5A);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(com_static_port.timed_out, 0xFF);
    EXPECT_EQ(com_status(0), c.code);
    EXPECT_EQ(com_status(0), c.code);

    // A byte that comes after the wait: status 1, and the timeout is forgotten.
    peer_sends(0, "m");
    run_us(5000);
    EXPECT_EQ(com_status(0), COM_ST_DATA);
    EXPECT_EQ(com_static_port.timed_out, 0);
    EXPECT_EQ(com_receive(&check, &byte, 0), 0);
    EXPECT_EQ(byte, 'm');
    EXPECT_EQ(check, 0x5A ^ 'm');
    EXPECT_EQ(com_status(0), c.code == COM_ST_TIMEOUT ? COM_ST_READY : COM_ST_NOT_READY);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveTimeout,
                         ::testing::Values(TimeoutCase{kReady, COM_ST_TIMEOUT}, TimeoutCase{UART_MSR_CTS, COM_ST_NOT_READY},
                                           TimeoutCase{UART_MSR_DSR, COM_ST_NOT_READY}, TimeoutCase{0, COM_ST_NOT_READY},
                                           TimeoutCase{kReady | UART_MSR_DCD | UART_MSR_RI, COM_ST_TIMEOUT}));

TEST_F(SerialTest, ReceiveWaitsForALateByteAndXorsTheCheckValue)
{
    ASSERT_EQ(open_port(0), COM_OK);
    EXPECT_EQ(com_status(0), COM_ST_READY);
    peer_sends(0, "a", 500000);
    peer_sends(0, "bc", 600000);
    uint8_t check = 0x5A, byte = 0;
    const uint64_t t0 = pcm::now_us();
    EXPECT_EQ(com_receive(&check, &byte, 0), 0);
    EXPECT_EQ(byte, 'a');
    EXPECT_GE(pcm::now_us() - t0, 500000u);
    EXPECT_EQ(com_receive(&check, &byte, 0), 0);
    EXPECT_EQ(com_receive(&check, &byte, 0), 0);
    EXPECT_EQ(byte, 'c');
    EXPECT_EQ(check, 0x5A ^ 'a' ^ 'b' ^ 'c');
    const uint16_t *t = com_static_port.trace;
    EXPECT_EQ(com_static_port.trace_pos, 3);
    EXPECT_EQ(t[0], 0x0100 | 'a');
    EXPECT_EQ(t[1], 0x0100 | 'b');
    EXPECT_EQ(t[2], 0x0100 | 'c');
}

// A UART whose FIFOs were left on reports causes with bits 6-7 set, and a character
// timeout as 0x0C. The service sees those through a record whose IIR is COM2's scratch
// register (base 0x2FD: IIR at 0x2FF); the other registers read as a floating bus (0xFF:
// data ready, holding register empty, every modem line on).
struct CauseCase {
    uint8_t iir;
    char handler; // 'm' modem, 't' THRE, 'r' received data, 'l' line status
};

std::ostream &operator<<(std::ostream &os, const CauseCase &c)
{
    return os << "IIR 0x" << std::hex << (int)c.iir << std::dec << " -> " << c.handler;
}

class FifoCauses : public SerialTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(FifoCauses, DispatchOnBitsOneAndTwo)
{
    const CauseCase c = GetParam();
    auto p = std::make_unique<com_port>();
    p->base = 0x2FD;
    p->rx_start = p->rx_in = p->rx_out = &p->rx_buf[0];
    p->rx_end = p->rx_start + COM_RX_SIZE;
    p->tx_start = p->tx_in = p->tx_out = &p->tx_buf[0];
    p->tx_end = p->tx_start + COM_TX_SIZE;
    p->tx_active = 1;
    pc_outb(0x2FF, c.iir);
    // After the first cause the UART reports none (a FIFO UART's 0xC1).
    pcm::set_call_hook([] {
        const auto &log = pcm::port_log();
        if (!log.empty() && log.back().port == 0x2FF && !log.back().write)
            pc_outb(0x2FF, 0xC1);
    });
    com_service(p.get());
    pcm::set_call_hook(nullptr);

    EXPECT_EQ(p->modem_status, c.handler == 'm' ? 0xFF : 0x00);
    EXPECT_EQ(p->line_status, c.handler == 'l' ? 0xFF : 0x00);
    EXPECT_EQ(p->rx_count, c.handler == 'r' ? 1 : 0);
    // The transmit step ran (directly, or after a modem change) and found the ring empty.
    EXPECT_EQ(p->tx_active, c.handler == 't' || c.handler == 'm' ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, FifoCauses,
                         ::testing::Values(CauseCase{0x00, 'm'}, CauseCase{0x02, 't'}, CauseCase{0x04, 'r'},
                                           CauseCase{0x06, 'l'}, CauseCase{0xC0, 'm'}, CauseCase{0xC2, 't'},
                                           CauseCase{0xC4, 'r'}, CauseCase{0xC6, 'l'}, CauseCase{0x0C, 'r'},
                                           CauseCase{0xCC, 'r'}));

TEST_F(SerialTest, ServiceEndsAtOnceWhenNoCauseIsPending)
{
    auto p = std::make_unique<com_port>();
    p->base = 0x2FD;
    pc_outb(0x2FF, 0xC1);
    pcm::clear_logs();
    com_service(p.get());
    EXPECT_EQ(pcm::port_log().size(), 1u);
}

} // namespace
