// Thousands of bytes both ways at once, with time jumping forward at arbitrary machine
// calls (so that interrupts land between any two steps of the foreground and of the
// service), CTS and DSR dropping now and then, and a peer that sends at uneven gaps.
// Nothing may be lost, duplicated or reordered.
#include "serial_fixture.h"

#include "pc/hw.h"

#include <ostream>

#include <random>

using namespace serial_test;

namespace {

struct StressCase {
    uint32_t seed;
    size_t to_send, to_receive;
    uint32_t burst_odds, burst_max; // one write in burst_odds is a burst of up to burst_max bytes
};

std::ostream &operator<<(std::ostream &os, const StressCase &c)
{
    return os << "seed " << c.seed << ": " << c.to_send << " out, " << c.to_receive << " in";
}

class BothWays : public SerialTest, public ::testing::WithParamInterface<StressCase> {};

// The foreground waits as a program does, through pc_idle, so the hook keeps running.
void wait_us(uint64_t us)
{
    const uint64_t until = pcm::now_us() + us;
    while (pcm::now_us() < until)
        pc_idle();
}

// The peer is driven from the call hook, so that each received byte, each modem change and
// each jump of time lands at an arbitrary machine call: between any two steps of the
// foreground, of the transmit step, or of the service itself.
TEST_P(BothWays, NothingLostDuplicatedOrReordered)
{
    const StressCase c = GetParam();
    std::mt19937 rng(c.seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };

    ASSERT_EQ(open_port(0), COM_OK);
    pcm::ScriptedLine &peer = *line[0];

    // Printable bytes only: no NUL, DEL, DC1 or DC3 in either direction, so any 0x11/0x13
    // on the line is the driver's own flow control.
    std::string out_data, in_data;
    for (size_t i = 0; i < c.to_send; i++)
        out_data += (char)pick(0x20, 0x7E);
    for (size_t i = 0; i < c.to_receive; i++)
        in_data += (char)pick(0x20, 0x7E);

    size_t injected = 0;
    uint64_t next_rx = pcm::now_us() + 1000, next_dcd = next_rx, next_drop = next_rx + 50000, lines_back = 0;
    uint8_t modem = kReady;
    uint32_t jumps = 0, modem_changes = 0, stalls = 0;
    uint64_t idle_since = 0;
    pcm::set_call_hook([&] {
        const uint64_t now = pcm::now_us();
        // A byte lands now, at least 1.5 frames after the last: the jumps below stay
        // shorter than that, so no stretch with interrupts off can make the UART overrun.
        if (injected < in_data.size() && now >= next_rx) {
            peer.send(now, (uint8_t)in_data[injected++]);
            next_rx = now + pick(1500, 4000);
        }
        // A byte waiting in the ring while the line is ready and the UART idle is stuck:
        // nothing but a later write or a drain would move it.
        const pcm::UartRegs u = pcm::uart_regs(0);
        const bool idle_with_work = com_static_port.tx_out != com_static_port.tx_in && (u.lsr & UART_LSR_TEMT) &&
                                    (modem & kReady) == kReady;
        if (!idle_with_work)
            idle_since = 0;
        else if (!idle_since)
            idle_since = now;
        else if (now - idle_since > 2 * kByteUs) {
            stalls++;
            idle_since = 0;
        }
        bool changed = false;
        if (now >= next_dcd) { // DCD flips: a modem-status interrupt that changes nothing else
            modem ^= UART_MSR_DCD;
            next_dcd = now + pick(100, 5000);
            changed = true;
        }
        if ((modem & kReady) == kReady && now >= next_drop) { // CTS or DSR drops for 1-30 ms
            modem &= (uint8_t)~(pick(0, 1) ? UART_MSR_CTS : UART_MSR_DSR);
            lines_back = now + pick(1000, 30000);
            next_drop = lines_back + pick(50000, 300000);
            changed = true;
        } else if ((modem & kReady) != kReady && now >= lines_back) {
            modem |= kReady;
            changed = true;
        }
        if (changed) {
            peer.set_modem(now, modem);
            modem_changes++;
        }
        if (pick(0, 2) == 0) {
            jumps++;
            pcm::advance_us(pick(1, 300));
        } else {
            pcm::advance_us(1); // let a change above take effect at this very call
        }
    });

    std::string received;
    uint8_t check = 0, byte = 0;
    auto take_waiting = [&] {
        while (com_status(0) == COM_ST_DATA && com_receive(&check, &byte, 0) == 0)
            received += (char)byte;
    };
    size_t sent = 0;
    while (sent < out_data.size()) {
        // Mostly short writes with pauses, so the ring often runs empty and the foreground
        // restarts the transmitter itself; now and then a long one that fills it.
        // Paced a little slower than the line, the ring hovers around empty.
        const bool burst = pick(0, c.burst_odds - 1) == 0;
        const size_t n = std::min<size_t>(burst ? pick(50, c.burst_max) : pick(1, 3), out_data.size() - sent);
        EXPECT_EQ(com_write(out_data.data() + sent, (uint16_t)n, 0), 0);
        sent += n;
        // Half of the pauses end while the last byte still waits in the holding register.
        wait_us(burst ? n * kByteUs * 3 / 2 : pick(0, 1) ? pick(0, kByteUs) : pick(n * kByteUs, (n + 5) * kByteUs));
        take_waiting();
    }
    while (received.size() < in_data.size()) {
        if (com_receive(&check, &byte, 0) == 0)
            received += (char)byte;
        else if (injected == in_data.size())
            break;
    }
    com_drain(0);
    pcm::set_call_hook(nullptr);
    peer.set_modem(pcm::now_us(), kReady);
    run_us(100000);

    EXPECT_GT(jumps, 1000u);
    EXPECT_EQ(stalls, 0u);
    EXPECT_GT(modem_changes, 100u);
    EXPECT_EQ(injected, in_data.size());
    EXPECT_EQ(received.size(), in_data.size());
    EXPECT_TRUE(received == in_data) << "received bytes differ";
    uint8_t sum = 0;
    for (char ch : in_data)
        sum = (uint8_t)(sum ^ (uint8_t)ch);
    EXPECT_EQ(check, sum);

    std::string on_line;
    size_t xoffs = 0, xons = 0;
    for (const auto &b : peer.captured) {
        if (b.value == 0x13)
            xoffs++;
        else if (b.value == 0x11)
            xons++;
        else
            on_line += (char)b.value;
    }
    EXPECT_EQ(on_line.size(), out_data.size());
    EXPECT_TRUE(on_line == out_data) << "sent bytes differ";
    EXPECT_EQ(xoffs, xons); // every XOFF paid back once the ring was emptied
    EXPECT_EQ(com_static_port.rx_count, 0);
    EXPECT_EQ(com_static_port.tx_count, 0);
    EXPECT_EQ(com_static_port.tx_active, 0);
    com_close(0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BothWays,
                         ::testing::Values(StressCase{1, 5000, 3000, 200, 300}, StressCase{2, 4000, 4000, 100, 200},
                                           StressCase{3, 8000, 1500, 20, 2500}, StressCase{4, 6000, 5000, 10, 3000}));

// The foreground lets the receive ring climb over the high-water mark before it takes,
// so XOFFs and XONs are woven into the outgoing data while it flows, with time jumping
// at arbitrary machine calls. The ring never fills, so nothing may be lost either way.
TEST_F(SerialTest, FlowControlCharactersInterleaveWithData)
{
    std::mt19937 rng(7);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    ASSERT_EQ(open_port(0), COM_OK);
    std::string in_data, out_data;
    for (int i = 0; i < 4000; i++)
        in_data += (char)pick(0x20, 0x7E);
    for (int i = 0; i < 6000; i++)
        out_data += (char)pick(0x20, 0x7E);
    peer_sends(0, in_data, 1000, 1100);
    pcm::set_call_hook([&] {
        if (pick(0, 6) == 0)
            pcm::advance_us(pick(1, 200));
    });

    std::string received;
    uint8_t check = 0, byte = 0;
    size_t takes = 0;
    for (size_t sent = 0; sent < out_data.size(); sent += 100) {
        com_write(out_data.data() + sent, 100, 0);
        com_drain(0); // an owed XOFF goes out once the ring is empty
        if (com_static_port.rx_count >= 1750) {
            takes++;
            while (com_status(0) == COM_ST_DATA && com_receive(&check, &byte, 0) == 0)
                received += (char)byte;
        }
    }
    while (com_receive(&check, &byte, 0) == 0)
        received += (char)byte;
    com_drain(0);
    pcm::set_call_hook(nullptr);
    run_us(100000);

    size_t xoffs = 0, xons = 0;
    std::string on_line;
    bool woven = false; // an XON or XOFF with data on both sides of it
    for (size_t i = 0; i < line[0]->captured.size(); i++) {
        const uint8_t v = line[0]->captured[i].value;
        if (v == 0x13 || v == 0x11) {
            (v == 0x13 ? xoffs : xons)++;
            woven |= !on_line.empty() && on_line.size() < out_data.size();
        } else {
            on_line += (char)v;
        }
    }
    EXPECT_GE(takes, 1u);
    EXPECT_GT(xoffs, 0u);
    EXPECT_EQ(xoffs, xons);
    EXPECT_TRUE(woven);
    EXPECT_TRUE(on_line == out_data) << "sent bytes differ";
    EXPECT_EQ(received.size(), in_data.size());
    EXPECT_TRUE(received == in_data) << "received bytes differ";
}

} // namespace
