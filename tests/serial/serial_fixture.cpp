/*
 * Gives each test a freshly reset machine and driver, plus ways to play the peer and to inspect
 * what the driver did. SetUp fetches the two scripted lines that open_port and peer_sends work
 * through, so it has to run first. Modem levels and incoming bytes are stamped in virtual time,
 * and scheduled bytes arrive only as that time advances. The log helpers copy matching records out
 * in their original order.
 */
#include "serial_fixture.h"

#include "pc/hw.h"

#include <cstring>
#include <ostream>

namespace serial_test {

std::ostream &operator<<(std::ostream &os, const Access &a)
{
    char text[32];
    if (a.write)
        snprintf(text, sizeof text, "W(0x%03X, 0x%02X)", a.port, a.value);
    else
        snprintf(text, sizeof text, "R(0x%03X)", a.port);
    return os << text;
}

std::vector<Access> uart_and_pic_log(int port)
{
    std::vector<Access> out;
    for (const pcm::PortAccess &a : pcm::port_log()) {
        bool uart = a.port >= kBase[port] && a.port < kBase[port] + 8;
        bool pic = a.port == PIC_CMD || a.port == PIC_IMR;
        if (uart || pic)
            out.push_back({a.port, a.write, a.value});
    }
    return out;
}

std::vector<pcm::IntCall> dos_calls(uint8_t ah)
{
    std::vector<pcm::IntCall> out;
    for (const pcm::IntCall &c : pcm::int_log())
        if (c.n == 0x21 && (c.in.ax >> 8) == ah)
            out.push_back(c);
    return out;
}

std::vector<uint8_t> captured_bytes(const pcm::ScriptedLine &line)
{
    std::vector<uint8_t> out;
    for (const auto &b : line.captured)
        out.push_back(b.value);
    return out;
}

// Compares the pairs as written: 0x1000:0x0010 and 0x1001:0x0000 name the same real-mode address
// but count as different.
bool same_far(pc_far a, pc_far b)
{
    return a.seg == b.seg && a.off == b.off;
}

void SerialTest::SetUp()
{
    pcm::reset();
    // The driver's globals outlive the machine; every test starts from a fresh program.
    memset((void *)&com_static_port, 0, sizeof com_static_port);
    com_slots[0] = com_slots[1] = nullptr;
    com_opened = 0;
    line[0] = pcm::scripted_line(0);
    line[1] = pcm::scripted_line(1);
    ASSERT_TRUE(line[0] && line[1]);
    pc_sti();
}

void SerialTest::TearDown()
{
    // A hook may hold references to a test's locals, so it must not outlast a test that returned
    // early.
    pcm::set_call_hook(nullptr);
}

int16_t SerialTest::open_port(int16_t port, uint8_t modem)
{
    line[port]->set_modem(pcm::now_us(), modem);
    return com_open(port, 0, 0, 5, 8, 0, 3, 17, 19);
}

void SerialTest::peer_sends(int port, const std::string &bytes, uint64_t delay_us, uint64_t gap_us)
{
    line[port]->send(pcm::now_us() + delay_us, bytes, gap_us);
}

std::string SerialTest::take_all(int16_t port)
{
    std::string out;
    uint8_t check = 0, byte = 0;
    // Checking the status first matters: com_receive on an empty ring would poll until it times
    // out and leave timed_out set.
    while (com_status(port) == COM_ST_DATA) {
        if (com_receive(&check, &byte, port) != 0)
            break;
        out += (char)byte;
    }
    return out;
}

} // namespace serial_test
