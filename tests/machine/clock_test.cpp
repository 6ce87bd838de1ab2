// The virtual clock: modelled costs, waits, the retrace bit, ports, logs, the call hook.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "pc/host/machine/core.h"
#include "pc/host/machine/machine.h"
#include "pc/hw.h"
#include "pc/pc.h"

namespace {

struct Clock : ::testing::Test {
    void SetUp() override { pcm::reset(); }
};

TEST_F(Clock, StartsAtZeroAndMovesOnlyByModelledCosts) {
    EXPECT_EQ(pcm::now_us(), 0u);
    pc_pokew(0xB800, 0, 0x0741);
    pc_peekw(0xB800, 0);
    pc_cli();
    pc_sti();
    pc_flags();
    EXPECT_EQ(pcm::now_us(), 0u) << "memory and flags cost nothing";
    pc_inb(0x3DA);
    pc_outb(0x80, 0);
    EXPECT_EQ(pcm::now_us(), 2u);
    pc_regs r = {};
    r.ax = 0x2C00;
    pc_int(0x21, &r);
    EXPECT_EQ(pcm::now_us(), 7u);
    pc_idle();
    EXPECT_EQ(pcm::now_us(), 27u);
    pcm::advance_us(1000);
    EXPECT_EQ(pcm::now_us(), 1027u);
}

TEST_F(Clock, CostsCanBeChangedAndResetPutsThemBack) {
    pcm::costs().port = 3;
    pcm::costs().idle = 100;
    pc_inb(0x3DA);
    pc_idle();
    EXPECT_EQ(pcm::now_us(), 103u);
    pcm::reset();
    EXPECT_EQ(pcm::costs().port, 1u);
    EXPECT_EQ(pcm::costs().service, 5u);
    EXPECT_EQ(pcm::costs().idle, 20u);
}

int hundredths_of_day() {
    pc_regs q = {};
    q.ax = 0x2C00;
    pc_int(0x21, &q);
    return (((q.cx >> 8) * 60 + (q.cx & 0xFF)) * 60 + (q.dx >> 8)) * 100 + (q.dx & 0xFF);
}

// A settle wait as a serial driver makes it: INT 21h 2Ch and pc_idle until 1.6 s have passed.
TEST_F(Clock, LongSettleWaitRunsInMillisecondsOfRealTime) {
    pcm::set_time_of_day(10, 20, 30, 40);
    auto start = std::chrono::steady_clock::now();
    int t0 = hundredths_of_day();
    int polls = 0;
    while (hundredths_of_day() - t0 < 160) {
        polls++;
        pc_idle();
    }
    double real_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(polls, 60000); // 25 us a round: 5 for the service, 20 for the idle
    EXPECT_NEAR((double)pcm::now_us(), 1600000.0, 30.0);
    EXPECT_LT(real_ms, 500.0) << "the virtual clock must not wait for real time";
}

TEST_F(Clock, RetraceBitTogglesAsVirtualTimePasses) {
    pcm::reset({pcm::Adapter::cga});
    std::vector<int> h;
    bool vertical = false;
    for (int i = 0; i < 20000; i++) {
        uint8_t v = pc_inb(0x3DA);
        h.push_back(v & 1);
        vertical |= (v & 0x08) != 0;
    }
    int rises = 0;
    for (size_t i = 1; i < h.size(); i++)
        rises += h[i] && !h[i - 1];
    // 20 ms of reads at 1 us each: a little more than one frame of 262 lines of 64 us.
    EXPECT_GT(rises, 200);
    EXPECT_TRUE(vertical) << "bit 3: vertical retrace within a frame";
    // Within the shown lines: 10 us of retrace in every 64 us line.
    int on = 0;
    for (int i = 0; i < 64; i++)
        on += h[i];
    EXPECT_EQ(on, 10);
}

TEST_F(Clock, RetraceWaitLoopEnds) {
    pcm::reset({pcm::Adapter::cga});
    // The snow-avoiding write: wait for the end of a retrace, then for the start of the next.
    for (int cell = 0; cell < 100; cell++) {
        int guard = 0;
        while (pc_inb(0x3DA) & 1)
            ASSERT_LT(++guard, 100000);
        while (!(pc_inb(0x3DA) & 1))
            ASSERT_LT(++guard, 100000);
    }
}

TEST_F(Clock, StatusRegisterPerProfile) {
    pcm::reset({pcm::Adapter::mono});
    EXPECT_EQ(pc_inb(0x3DA), 0xFF) << "no colour adapter";
    std::set<int> seen;
    for (int i = 0; i < 200; i++)
        seen.insert(pc_inb(0x3BA) & 1);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Clock, UnknownPortsReadHighAndEveryAccessIsLogged) {
    EXPECT_EQ(pc_inb(0x1234), 0xFF);
    pc_outb(0x378, 0x55);
    pc_outb(0x3FB, 0x83);
    ASSERT_EQ(pcm::port_log().size(), 3u);
    const pcm::PortAccess &a = pcm::port_log()[0], &b = pcm::port_log()[1], &c = pcm::port_log()[2];
    EXPECT_EQ(a.port, 0x1234);
    EXPECT_EQ(a.value, 0xFF);
    EXPECT_FALSE(a.write);
    EXPECT_EQ(a.t_us, 0u);
    EXPECT_EQ(b.port, 0x378);
    EXPECT_TRUE(b.write);
    EXPECT_EQ(b.t_us, 1u);
    EXPECT_EQ(c.value, 0x83);
    pcm::clear_logs();
    EXPECT_TRUE(pcm::port_log().empty());
    pcm::set_logging(false);
    pc_inb(0x3DA);
    EXPECT_TRUE(pcm::port_log().empty());
}

TEST_F(Clock, CallHookRunsAtEveryMachineCallButNotForMemory) {
    int calls = 0;
    pcm::set_call_hook([&] { calls++; });
    pc_peekb(0, 0);
    pc_pokeb(0x2000, 0, 1);
    pc_cli();
    pc_flags();
    EXPECT_EQ(calls, 0);
    pc_inb(0x3DA);
    pc_outb(0x80, 1);
    pc_regs r = {};
    r.ax = 0x0F00;
    pc_int(0x10, &r);
    pc_idle();
    pc_sti();
    pc_set_flags(PC_IF);
    EXPECT_EQ(calls, 6);
    pcm::set_call_hook(nullptr);
    pc_idle();
    EXPECT_EQ(calls, 6);
}

uint64_t g_irq_at;
void note_irq() {
    g_irq_at = pcm::now_us();
    pc_inb(0x3FA);
    pc_outb(0x20, 0x20);
}

TEST_F(Clock, HookCanDeliverAnInterruptBetweenTwoCalls) {
    // The IRQ arrives after the call that enabled it and before the next one.
    pc_far e = pc_entry(note_irq);
    pc_pokew(0, 0x0C * 4, e.off);
    pc_pokew(0, 0x0C * 4 + 2, e.seg);
    pc_outb(0x21, 0xEF);
    pc_outb(0x3FC, UART_MCR_OUT2);
    std::vector<uint64_t> irq_seen_by_hook;
    pcm::set_call_hook([&] { irq_seen_by_hook.push_back(g_irq_at); });
    g_irq_at = 0;
    pc_outb(0x3F9, UART_IER_THRI); // the cause; the body runs at the end of this call
    EXPECT_NE(g_irq_at, 0u);
    EXPECT_EQ(pcm::uart_regs(0).iir, UART_IIR_NO_INT);
    ASSERT_FALSE(irq_seen_by_hook.empty());
    EXPECT_EQ(irq_seen_by_hook.front(), 0u) << "the hook came first, then delivery";
}

TEST_F(Clock, AdvanceDeliversLineEventsAtTheirExactTimes) {
    pc_far e = pc_entry(note_irq);
    pc_pokew(0, 0x0C * 4, e.off);
    pc_pokew(0, 0x0C * 4 + 2, e.seg);
    pc_outb(0x21, 0xEF);
    pc_outb(0x3FC, UART_MCR_OUT2);
    pc_outb(0x3F9, UART_IER_MSI);
    uint64_t t = pcm::now_us();
    pcm::scripted_line(0)->set_modem(t + 12345, UART_MSR_CTS | UART_MSR_DSR);
    g_irq_at = 0;
    pcm::advance_us(100000);
    EXPECT_EQ(g_irq_at, t + 12345);
    // note_irq read IIR only; the modem cause stays until MSR is read.
    EXPECT_EQ(pc_inb(0x3FE), UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCTS | UART_MSR_DDSR);
}

TEST_F(Clock, ModemScriptCanBeWrittenInAnyOrder) {
    auto line = pcm::scripted_line(0);
    line->set_modem(300, UART_MSR_CTS);
    line->set_modem(100, UART_MSR_DSR);
    line->set_modem(200, 0);
    EXPECT_EQ(line->modem(50), 0);
    EXPECT_EQ(line->modem(100), UART_MSR_DSR);
    EXPECT_EQ(line->modem(250), 0);
    EXPECT_EQ(line->modem(300), UART_MSR_CTS);
    EXPECT_EQ(line->next_event(0), 100u);
    EXPECT_EQ(line->next_event(100), 200u);
    EXPECT_EQ(line->next_event(300), UINT64_MAX);
    line->send(150, 'x');
    EXPECT_EQ(line->next_event(100), 150u);
}

// A scripted line that counts how often the machine looks at it between its own events.
struct CountingLine : pcm::ScriptedLine {
    int looks = 0;
    bool quiet(uint64_t t, uint8_t seen) override {
        looks++;
        return ScriptedLine::quiet(t, seen);
    }
    uint64_t next_event(uint64_t t) override {
        looks++;
        return ScriptedLine::next_event(t);
    }
};

void time_of_day_call() {
    pc_regs r = {};
    r.ax = 0x2C00;
    pc_int(0x21, &r);
}

void hook_msi_irq() {
    pc_far e = pc_entry(note_irq);
    pc_pokew(0, 0x0C * 4, e.off);
    pc_pokew(0, 0x0C * 4 + 2, e.seg);
    pc_outb(0x21, 0xEF);
    pc_outb(0x3FC, UART_MCR_OUT2);
    pc_outb(0x3F9, UART_IER_MSI | UART_IER_RDI);
}

TEST_F(Clock, IdlePortIsNotLookedAtBeforeItsNextEvent) {
    auto line = std::make_shared<CountingLine>();
    pcm::set_line(0, line);
    hook_msi_irq();
    uint64_t t = pcm::now_us();
    line->set_modem(t + 5000, UART_MSR_DSR);
    time_of_day_call(); // the machine learns when the line's next event is
    line->looks = 0;
    g_irq_at = 0;
    for (int i = 0; i < 900; i++) // 4.5 ms of service calls
        time_of_day_call();
    EXPECT_EQ(line->looks, 0) << "an idle port costs nothing";
    EXPECT_EQ(g_irq_at, 0u);
    for (int i = 0; i < 200; i++)
        time_of_day_call();
    EXPECT_EQ(g_irq_at, t + 5000) << "the event still happens at its exact time";
    EXPECT_EQ(pc_inb(0x3FE) & 0xF0, UART_MSR_DSR);
}

// Backends look at the world as time passes: a call that moves the clock runs the pollers,
// one at a time they have already seen does not, a device event always does.
TEST_F(Clock, PollersRunWhenTheClockHasMoved) {
    std::vector<uint64_t> seen;
    pcm::core::m().pollers.push_back([&](uint64_t t) { seen.push_back(t); });
    pc_inb(0x80);
    pc_inb(0x80);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
    pcm::costs().port = 0;
    seen.clear();
    pc_inb(0x80);
    pc_outb(0x80, 0);
    EXPECT_TRUE(seen.empty()) << "the clock stood still";
    pcm::scripted_line(0)->set_modem(pcm::now_us(), UART_MSR_CTS);
    pc_inb(0x80);
    EXPECT_EQ(seen, (std::vector<uint64_t>{2})) << "a change to a line is looked at";
    pcm::advance_us(5);
    EXPECT_EQ(seen.back(), 7u);
}

// Scripts written after the machine last looked, earlier than anything it knew of, count.
TEST_F(Clock, ScriptsChangedBetweenCallsAreSeenAtTheirTimes) {
    auto line = pcm::scripted_line(0);
    hook_msi_irq();
    line->set_modem(100000, UART_MSR_CTS);
    time_of_day_call();
    uint64_t t = pcm::now_us();
    line->send(t + 30, 'k');
    g_irq_at = 0;
    pcm::advance_us(100);
    EXPECT_EQ(g_irq_at, t + 30);
    EXPECT_EQ(pc_inb(0x3F8), 'k');
    t = pcm::now_us();
    line->set_modem(t + 50, UART_MSR_DSR);
    g_irq_at = 0;
    pcm::advance_us(100);
    EXPECT_EQ(g_irq_at, t + 50);
    t = pcm::now_us();
    pcm::key_at(t + 40, 0x1E61);
    pcm::advance_us(39);
    EXPECT_EQ(pcm::keys_waiting(), 0);
    pcm::advance_us(1);
    EXPECT_EQ(pcm::keys_waiting(), 1);
}

} // namespace

namespace {

int g_depth_inside;
void depth_probe() { g_depth_inside = pcm::core::m().in_call; }
void exiting_body() { pc_exit(4); }

// A real-time mode's signal handler touches the machine only between machine calls.
TEST_F(Clock, CallDepthCountsNestedCallsAndUnwindsOnExit) {
    EXPECT_EQ(pcm::core::m().in_call, 0);
    pc_far e = pc_entry(depth_probe);
    pc_pokew(0, 0x60 * 4, e.off);
    pc_pokew(0, 0x60 * 4 + 2, e.seg);
    pc_regs r = {};
    pc_int(0x60, &r);
    EXPECT_EQ(g_depth_inside, 1);
    EXPECT_EQ(pcm::core::m().in_call, 0);
    pc_far x = pc_entry(exiting_body);
    pc_pokew(0, 0x61 * 4, x.off);
    pc_pokew(0, 0x61 * 4 + 2, x.seg);
    EXPECT_THROW(pc_int(0x61, &r), pcm::Exit);
    EXPECT_EQ(pcm::core::m().in_call, 0);
}

} // namespace
