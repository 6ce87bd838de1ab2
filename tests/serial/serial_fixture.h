// serial_fixture.h - a fresh machine and a fresh driver for every serial test, and the
// small helpers the tests share (open at the print job's settings, filtered port logs).
#ifndef TESTS_SERIAL_FIXTURE_H
#define TESTS_SERIAL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/host/machine/machine.h"
#include "pc/hw.h"
#include "pc/pc.h"
#include "serial/com.h"

namespace serial_test {

constexpr uint16_t kBase[2] = {COM1_BASE, COM2_BASE};
constexpr uint8_t kVector[2] = {0x0C, 0x0B};
constexpr uint8_t kIrqBit[2] = {0x10, 0x08};
constexpr uint64_t kByteUs = 1042; // one 10-bit frame at 9600 baud, rounded up
constexpr uint8_t kReady = UART_MSR_CTS | UART_MSR_DSR;

// One register access as the tests write them out: W(0x3FB, 0x80), R(0x21).
struct Access {
    uint16_t port;
    bool write;
    uint8_t value; // compared only for writes
    bool operator==(const Access &o) const {
        return port == o.port && write == o.write && (!write || value == o.value);
    }
};
inline Access W(uint16_t port, uint8_t value) { return {port, true, value}; }
inline Access R(uint16_t port) { return {port, false, 0}; }
std::ostream &operator<<(std::ostream &os, const Access &a);

// The accesses to one UART's registers and the PIC's ports, in order.
std::vector<Access> uart_and_pic_log(int port);
// The INT 21h calls with the given AH.
std::vector<pcm::IntCall> dos_calls(uint8_t ah);
std::vector<uint8_t> captured_bytes(const pcm::ScriptedLine &line);
bool same_far(pc_far a, pc_far b);

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // com_open as the print job calls it (9600 8N1, XON DC1, XOFF DC3), with the peer's
    // modem lines set first.
    int16_t open_port(int16_t port, uint8_t modem = kReady);
    // Lets virtual time pass with the foreground idle (interrupts on).
    void run_us(uint64_t us) { pcm::advance_us(us); }
    // The peer sends bytes one frame apart, starting at delay_us from now.
    void peer_sends(int port, const std::string &bytes, uint64_t delay_us = 100,
                    uint64_t gap_us = kByteUs);
    // Takes every byte in the receive ring (com_receive until it reports none).
    std::string take_all(int16_t port);

    std::shared_ptr<pcm::ScriptedLine> line[2];
};

} // namespace serial_test

#endif
