// What runs in signal context: an interrupt body that the host's timer signal delivers writes
// every UART register, and the line sees each change it makes visible, in order and with its
// time, from the foreground only.
#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/host/linux/process/process.h"
#include "pc/host/machine/core.h"
#include "pc/host/machine/machine.h"
#include "pc/hw.h"

namespace {

using pcm::core::LineEvent;

// What the line was told, as the line saw it.
struct Told {
    LineEvent::Kind kind;
    uint32_t value; // sent: the byte; control: DTR bit 0, RTS bit 1; format: baud; brk: on
    char parity;    // format
    uint64_t t_us;
    bool operator==(const Told &o) const {
        return kind == o.kind && value == o.value && parity == o.parity && t_us == o.t_us;
    }
};

std::string show(const Told &t) {
    static const char *const kinds[] = {"sent", "control", "format", "break"};
    return std::string(kinds[t.kind]) + "(" + std::to_string(t.value) + (t.parity ? std::string(1, t.parity) : "") +
           ") at " + std::to_string(t.t_us);
}

// A line that records every call; a call made in signal context is a fault of the boundary.
struct ProbeLine : pcm::Line {
    std::vector<Told> told;
    std::vector<std::string> in_signal; // the calls that came in signal context

    void note(const char *call) {
        if (pcm::core::m().in_signal)
            in_signal.push_back(call);
    }
    void format(uint32_t baud, int, char parity, int, uint64_t t_us) override {
        note("format");
        told.push_back({LineEvent::format, baud, parity, t_us});
    }
    void control(bool dtr, bool rts, uint64_t t_us) override {
        note("control");
        told.push_back({LineEvent::control, (uint32_t)((dtr ? 1 : 0) | (rts ? 2 : 0)), 0, t_us});
    }
    void line_break(bool on, uint64_t t_us) override {
        note("line_break");
        told.push_back({LineEvent::brk, on ? 1u : 0u, 0, t_us});
    }
    void sent(uint8_t byte, uint64_t t_us) override {
        note("sent");
        told.push_back({LineEvent::sent, byte, 0, t_us});
    }
    uint8_t modem(uint64_t) override {
        note("modem");
        return UART_MSR_CTS | UART_MSR_DSR;
    }
    int receive(uint64_t) override {
        note("receive");
        return -1;
    }
    uint64_t next_event(uint64_t t_us) override {
        note("next_event");
        return t_us + 1000;
    }
    bool quiet(uint64_t, uint8_t) override {
        note("quiet");
        return false;
    }
};

// The probe's interrupt body: each run makes one change that the line must see (a table of
// them, in turn), writes the registers whose writes show nothing on the line, and sends the
// next byte. It records what it changed with the machine's time, for the comparison.
constexpr int kRuns = 24;
constexpr uint8_t kLcr8N1 = UART_LCR_WLEN8;
constexpr uint8_t kLcr8E1 = UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR;

struct Probe {
    volatile sig_atomic_t runs = 0;
    uint8_t lcr = kLcr8N1;
    uint8_t mcr = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;
    uint16_t divisor = 12;
    Told expected[kRuns];            // the change of each run
    bool in_signal[kRuns];           // and whether that run was in signal context
    uint8_t bytes[kRuns + 1];        // what went into THR, in order
    int nbytes = 0;
};
Probe g_probe;

void out(int reg, uint8_t v) { pc_outb((uint16_t)(COM1_BASE + reg), v); }

void probe_body() {
    Probe &p = g_probe;
    pc_inb(COM1_BASE + UART_IIR); // the THR empty cause, cleared by this read
    if (p.runs < kRuns) {
        int k = p.runs;
        Told &e = p.expected[k];
        p.in_signal[k] = pcm::core::m().in_signal != 0;
        switch (k % 6) {
        case 0: // RTS off, then on again two rounds later
        case 5: // DTR likewise
            p.mcr ^= k % 6 == 0 ? UART_MCR_RTS : UART_MCR_DTR;
            e = {LineEvent::control, (uint32_t)(((p.mcr & UART_MCR_DTR) ? 1 : 0) | ((p.mcr & UART_MCR_RTS) ? 2 : 0)),
                 0, pcm::now_us()};
            out(UART_MCR, p.mcr);
            break;
        case 1: // parity even, then none
            p.lcr = (uint8_t)((p.lcr & UART_LCR_SBC) | (p.lcr & UART_LCR_PARITY ? kLcr8N1 : kLcr8E1));
            e = {LineEvent::format, (uint32_t)(UART_CLOCK_BAUD / p.divisor), p.lcr & UART_LCR_PARITY ? 'E' : 'N', pcm::now_us()};
            out(UART_LCR, p.lcr);
            break;
        case 2: // 19200 baud, then 9600: the divisor in two halves, told once DLAB is off
            p.divisor = p.divisor == 12 ? 6 : 12;
            out(UART_LCR, (uint8_t)(p.lcr | UART_LCR_DLAB));
            out(UART_DLL, (uint8_t)p.divisor);
            out(UART_DLM, 0);
            e = {LineEvent::format, (uint32_t)(UART_CLOCK_BAUD / p.divisor), p.lcr & UART_LCR_PARITY ? 'E' : 'N', pcm::now_us()};
            out(UART_LCR, p.lcr);
            break;
        case 3: // a break, held for one run
        case 4:
            p.lcr ^= UART_LCR_SBC;
            e = {LineEvent::brk, (p.lcr & UART_LCR_SBC) ? 1u : 0u, 0, pcm::now_us()};
            out(UART_LCR, p.lcr);
            break;
        }
        // Nothing of these shows on the line.
        out(UART_IER, UART_IER_THRI);
        out(UART_FCR, 0);
        out(UART_SCR, (uint8_t)k);
        out(UART_LSR, 0);
        out(UART_MSR, 0);
        p.bytes[p.nbytes] = (uint8_t)('A' + p.nbytes);
        out(UART_THR, p.bytes[p.nbytes++]);
        p.runs = p.runs + 1;
    }
    pc_outb(PIC_CMD, PIC_EOI);
}

void set_vector(uint8_t n, pc_far entry) {
    uint8_t *mem = pcm::memory();
    mem[n * 4] = (uint8_t)entry.off;
    mem[n * 4 + 1] = (uint8_t)(entry.off >> 8);
    mem[n * 4 + 2] = (uint8_t)entry.seg;
    mem[n * 4 + 3] = (uint8_t)(entry.seg >> 8);
}

// Every body ran and the last byte has left the UART (the timer's delivery moves it on).
bool probe_done() {
    const volatile pcm::core::Uart &u = pcm::core::m().uart[0];
    return g_probe.runs == kRuns && !u.thr_full && !u.tsr_busy;
}

// Sleeps outside any machine call (the timer's signal delivers meanwhile) until done(), or
// for at most limit_s.
bool wait_outside_the_machine(bool (*done)(), int limit_s) {
    struct timespec tick = {0, 1000000};
    for (long i = 0; i < limit_s * 1000L && !done(); i++)
        nanosleep(&tick, nullptr);
    return done();
}

TEST(SignalBoundary, RegisterWritesInTheTimersInterruptReachTheLineInOrderFromTheForeground) {
    pcm::reset();
    pcm::core::m().logging = false;
    auto line = std::make_shared<ProbeLine>();
    pcm::set_line(0, line);
    real::use_host_clock();
    g_probe = Probe();
    set_vector(0x0C, pc_entry(probe_body));
    out(UART_LCR, UART_LCR_DLAB);
    out(UART_DLL, 12);
    out(UART_DLM, 0);
    out(UART_LCR, kLcr8N1);
    out(UART_MCR, g_probe.mcr);
    pc_outb(PIC_IMR, (uint8_t)(pc_inb(PIC_IMR) & ~(1u << COM1_IRQ)));
    line->told.clear();
    real::start_async_interrupts();
    // THR is empty: enabling its interrupt starts the sending (as a driver does). The first
    // bodies run at once, in the foreground; every later one comes from the timer while the
    // foreground sleeps.
    out(UART_IER, UART_IER_THRI);
    bool finished = wait_outside_the_machine(probe_done, 60);
    real::stop_async_interrupts();
    ASSERT_TRUE(finished) << g_probe.runs << " of " << kRuns << " interrupts came";
    std::vector<Told> before_step = line->told;
    pc_inb(COM1_BASE + UART_LSR); // the foreground's next step hands over what was queued
    pcm::reset();

    EXPECT_TRUE(line->in_signal.empty()) << "a line call in signal context: " << line->in_signal.front();
    // Each kind of change was made in signal context at least once, else this shows nothing.
    bool by_signal[4] = {};
    for (int k = 0; k < kRuns; k++)
        if (g_probe.in_signal[k])
            by_signal[g_probe.expected[k].kind] = true;
    EXPECT_TRUE(by_signal[LineEvent::control] && by_signal[LineEvent::format] && by_signal[LineEvent::brk]);
    EXPECT_LT(before_step.size(), line->told.size()) << "the changes waited for the foreground";

    // The changes, exactly, in order, with their times; the bytes in order between them.
    std::vector<Told> changes;
    std::string sent;
    uint64_t last = 0;
    for (const Told &t : line->told) {
        EXPECT_GE(t.t_us, last) << show(t) << " is told after a later event";
        last = t.t_us;
        if (t.kind == LineEvent::sent)
            sent += (char)t.value;
        else
            changes.push_back(t);
    }
    std::vector<Told> expected(g_probe.expected, g_probe.expected + kRuns);
    ASSERT_EQ(changes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(changes[i], expected[i]) << "change " << i << ": " << show(changes[i]) << ", made "
                                           << show(expected[i]);
    EXPECT_EQ(sent, std::string((const char *)g_probe.bytes, (size_t)g_probe.nbytes));
}

// A change made while the queue is full is not lost: the line is told the state as it then
// stands, at the foreground's next step.
void many_changes_body() {
    pc_inb(COM1_BASE + UART_IIR);
    for (int i = 0; i < 2 * pcm::core::kLineQueue + 1; i++)
        out(UART_MCR, (uint8_t)(UART_MCR_OUT2 | UART_MCR_DTR | (i % 2 ? 0 : UART_MCR_RTS)));
    out(UART_IER, 0);
    pc_outb(PIC_CMD, PIC_EOI);
}

TEST(SignalBoundary, ChangesBeyondTheQueueEndInTheLastState) {
    pcm::reset();
    auto line = std::make_shared<ProbeLine>();
    pcm::set_line(0, line);
    set_vector(0x0C, pc_entry(many_changes_body));
    out(UART_LCR, kLcr8N1);
    out(UART_MCR, UART_MCR_OUT2 | UART_MCR_DTR);
    pc_outb(PIC_IMR, (uint8_t)(pc_inb(PIC_IMR) & ~(1u << COM1_IRQ)));
    line->told.clear();
    pc_cli();
    out(UART_IER, UART_IER_THRI); // THR is empty: the interrupt is owed, held off by IF
    pcm::core::deliver_async(pcm::now_us()); // IF clear: nothing runs
    EXPECT_TRUE(line->told.empty());
    pcm::core::m().if_flag = true; // as an STI would, without the machine call's delivery
    pcm::core::deliver_async(pcm::now_us() + 10);
    EXPECT_TRUE(line->told.empty()) << "told in signal context";
    pc_inb(COM1_BASE + UART_LSR);
    EXPECT_TRUE(line->in_signal.empty());
    ASSERT_FALSE(line->told.empty());
    for (const Told &t : line->told)
        EXPECT_EQ(t.kind, LineEvent::control);
    // The last write left DTR on and RTS on (an even count of toggles past the first).
    EXPECT_EQ(line->told.back().value, 3u) << show(line->told.back());
    EXPECT_EQ(pcm::uart_regs(0).mcr & UART_MCR_RTS, UART_MCR_RTS);
    pcm::reset();
}

// What an interrupt body run by the timer's signal must not reach: each is refused there,
// and a checked build aborts with the rule it broke. The body keeps the transmitter busy
// until it runs in signal context, then reaches for its case once.
enum class Reach { service, idle, fault, allocation };
struct Reaching {
    Reach reach = Reach::service;
    volatile sig_atomic_t done = 0;    // the body reached for it in signal context
    volatile sig_atomic_t refused = 0; // and was refused (an unchecked build goes on)
};
Reaching g_reaching;

void reaching_body() {
    pc_inb(COM1_BASE + UART_IIR);
    if (!pcm::core::m().in_signal || g_reaching.done) {
        if (!g_reaching.done)
            out(UART_THR, 'x'); // the next THR interrupt comes from the timer
        pc_outb(PIC_CMD, PIC_EOI);
        return;
    }
    switch (g_reaching.reach) {
    case Reach::service: {
        pc_regs r = {};
        r.ax = 0x0F00; // read the video mode
        g_reaching.refused = (pc_int(0x10, &r) & PC_CF) != 0 && r.ax == 0x0F00;
        break;
    }
    case Reach::idle: {
        uint64_t t0 = pcm::now_us();
        pc_idle();
        g_reaching.refused = pcm::now_us() == t0;
        break;
    }
    case Reach::fault:
        pcm::core::fault("an interrupt body's fault (%s)", "with an argument");
    case Reach::allocation: {
        int *volatile p = new int(1);
        g_reaching.refused = *p == 1;
        delete p;
        break;
    }
    }
    g_reaching.done = 1;
    pc_outb(PIC_CMD, PIC_EOI);
}

bool reaching_done() { return g_reaching.done != 0; }

// The body on COM1's interrupt, delivered by the timer's signal while the foreground sleeps.
// Whether it was refused.
bool reach_from_signal(Reach reach) {
    pcm::reset();
    pcm::core::m().logging = false;
    pcm::set_line(0, std::make_shared<ProbeLine>());
    real::use_host_clock();
    g_reaching = Reaching();
    g_reaching.reach = reach;
    set_vector(0x0C, pc_entry(reaching_body));
    out(UART_LCR, UART_LCR_DLAB);
    out(UART_DLL, 12);
    out(UART_DLM, 0);
    out(UART_LCR, kLcr8N1);
    out(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    pc_outb(PIC_IMR, (uint8_t)(pc_inb(PIC_IMR) & ~(1u << COM1_IRQ)));
    real::start_async_interrupts();
    out(UART_IER, UART_IER_THRI);
    bool reached = wait_outside_the_machine(reaching_done, 60);
    real::stop_async_interrupts();
    pc_inb(COM1_BASE + UART_LSR);
    pcm::reset();
    return reached && g_reaching.refused;
}

TEST(SignalBoundary, WhatAnInterruptBodyMustNotReachInSignalContextIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        Reach reach;
        const char *name;
        const char *aborts; // the checked build's text
    } cases[] = {
        {Reach::service, "pc_int", "pc: machine fault: pc_int in signal context"},
        {Reach::idle, "pc_idle", "pc: machine fault: pc_idle in signal context"},
        // ThreadSanitizer sees it first, with its own words.
        {Reach::allocation, "allocation",
         "pc: machine fault: an allocation in signal context|ThreadSanitizer: signal-unsafe call inside of a signal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#ifndef PCM_MALLOC_HOOKS
        if (c.reach == Reach::allocation)
            continue; // watched only where a sanitizer's allocator has hooks
#endif
        if (pcm::core::kCheckedBuild)
            EXPECT_DEATH(reach_from_signal(c.reach), c.aborts);
        else
            EXPECT_TRUE(reach_from_signal(c.reach));
    }
    // A fault ends the program in every build, with its fixed text alone (no stdio there).
    EXPECT_DEATH(reach_from_signal(Reach::fault),
                 "pc: machine fault in signal context: an interrupt body's fault \\(%s\\)");
}

TEST(SignalBoundary, ALineCallInSignalContextIsRefused) {
    pcm::reset();
    auto line = std::make_shared<ProbeLine>();
    pcm::set_line(0, line);
    pcm::core::Uart &u = pcm::core::m().uart[0];
    EXPECT_EQ(pcm::core::line_backend(u), line.get());
    pcm::core::m().in_signal = 1;
    if (pcm::core::kCheckedBuild) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(pcm::core::line_backend(u), "a line was called in signal context");
    } else {
        EXPECT_EQ(pcm::core::line_backend(u), nullptr);
    }
    pcm::core::m().in_signal = 0;
    pcm::reset();
}

} // namespace
