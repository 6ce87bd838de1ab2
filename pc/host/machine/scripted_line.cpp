// scripted_line.cpp - the scripted far end of a serial line for tests.
#include <algorithm>

#include "pc/host/machine/core.h"

namespace pcm {

namespace {

// A script changed between two looks: the machine may have taken the line for settled.
void script_changed() {
    if (core::g_machine)
        core::events_changed();
}

} // namespace

void ScriptedLine::set_modem(uint64_t t_us, uint8_t bits) {
    // After every entry at the same time, so that a later call wins.
    auto at = std::upper_bound(modem_script.begin(), modem_script.end(), t_us,
                               [](uint64_t t, const std::pair<uint64_t, uint8_t> &e) { return t < e.first; });
    modem_script.insert(at, std::make_pair(t_us, (uint8_t)(bits & 0xF0)));
    script_changed();
}

void ScriptedLine::send(uint64_t t_us, uint8_t byte) {
    // Bytes already handed to the UART stay where they are; a new one goes in time order
    // among those still to come (after any at the same time).
    auto from = rx_script.begin() + (ptrdiff_t)std::min(rx_next, rx_script.size());
    auto at = std::upper_bound(from, rx_script.end(), t_us, [](uint64_t t, const Byte &b) { return t < b.t_us; });
    rx_script.insert(at, Byte{t_us, byte});
    script_changed();
}

void ScriptedLine::send(uint64_t t_us, const std::string &bytes, uint64_t gap_us) {
    for (size_t i = 0; i < bytes.size(); i++)
        send(t_us + i * gap_us, (uint8_t)bytes[i]);
}

void ScriptedLine::format(uint32_t b, int d, char p, int s, uint64_t) {
    baud = b;
    data_bits = d;
    parity = p;
    stop_bits = s;
}

void ScriptedLine::control(bool d, bool r, uint64_t) {
    dtr = d;
    rts = r;
}

void ScriptedLine::sent(uint8_t byte, uint64_t t_us) { captured.push_back(Byte{t_us, byte}); }

uint8_t ScriptedLine::modem(uint64_t t_us) {
    uint8_t bits = 0;
    auto end = std::upper_bound(modem_script.begin(), modem_script.end(), t_us,
                                [](uint64_t t, const std::pair<uint64_t, uint8_t> &e) { return t < e.first; });
    if (end != modem_script.begin())
        bits = std::prev(end)->second;
    return bits;
}

int ScriptedLine::receive(uint64_t t_us) {
    if (rx_next < rx_script.size() && rx_script[rx_next].t_us <= t_us)
        return rx_script[rx_next++].value;
    return -1;
}

bool ScriptedLine::quiet(uint64_t t_us, uint8_t seen) {
    if (rx_next < rx_script.size() && rx_script[rx_next].t_us <= t_us)
        return false;
    return modem(t_us) == seen;
}

uint64_t ScriptedLine::next_event(uint64_t t_us) {
    uint64_t e = UINT64_MAX;
    auto m = std::upper_bound(modem_script.begin(), modem_script.end(), t_us,
                              [](uint64_t t, const std::pair<uint64_t, uint8_t> &x) { return t < x.first; });
    if (m != modem_script.end())
        e = m->first;
    auto from = rx_script.begin() + (ptrdiff_t)std::min(rx_next, rx_script.size());
    auto r = std::upper_bound(from, rx_script.end(), t_us, [](uint64_t t, const Byte &b) { return t < b.t_us; });
    if (r != rx_script.end() && r->t_us < e)
        e = r->t_us;
    return e;
}

} // namespace pcm
