// async.cpp - asynchronous interrupt delivery: a timer signal preempts the foreground
// between two of its statements, as a PC's interrupt would.
//
// The timer's SIGALRM handler does one thing: deliver_async (core.h) at the host clock's
// time. It runs only while no machine call is in progress (that call delivers at its end)
// and only while IF is set, and its machine calls touch emulated memory and registers alone:
// the transmitters' shift registers move on, pending interrupts are taken, and what leaves
// for a line (bytes, a change of DTR, RTS, format or break) is queued in the UART for the
// foreground. The lines, pollers, the printer, the terminal, reports and the opening of a
// line on first use all stay on the main thread (or a line's I/O thread). A SIGALRM that the
// timer did not send ends the program as any other such signal (exits.cpp).
//
// The timer runs fast only while a transmitter is busy on a port whose interrupt reaches
// the CPU (OUT2 set, IRQ unmasked, the THRE interrupt enabled). With no port open it runs
// slowly, for the machine's clock alone: the BIOS tick count moves with it, as on a PC, also
// while the program makes no machine call (a dry run reads its keys by that count). The
// decision is made on the main thread at every device step.
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "pc/host/linux/process/process.h"
#include "pc/host/machine/core.h"
#include "pc/hw.h"

namespace real {

namespace {

constexpr long kTickNs = 1000000;   // the timer's period for a transmitter: 1 ms, a byte time at 9600 baud
constexpr long kClockNs = 10000000; // and for the clock alone: well within a BIOS tick (55 ms)

struct Async {
    bool made = false;    // timer and handler set up
    bool started = false; // start_async_interrupts() .. stop_async_interrupts()
    long period = 0;      // the timer's period while armed, 0 when it is not
    bool handler = false; // on_alarm is SIGALRM's handler
    bool ignored = false; // SIGALRM was ignored at the start: one from elsewhere still is
    timer_t timer;
};
Async g_async;

void on_alarm(int sig, siginfo_t *info, void *) {
    if (info->si_code != SI_TIMER) {
        if (!g_async.ignored)
            pass_to_signal_thread(sig);
        return;
    }
    int saved = errno;
    // Nothing of the foreground's is touched while one of its machine calls runs (that call
    // delivers at its end), not even its clock's fields.
    pcm::core::Machine *mc = pcm::core::g_machine;
    if (mc && mc->in_call == 0 && !mc->in_signal)
        pcm::core::deliver_async(mc->time->signal_now(mc->now_us));
    errno = saved;
}

void arm(long period) {
    if (period == g_async.period)
        return;
    g_async.period = period;
    struct itimerspec its = {};
    its.it_interval.tv_nsec = period;
    its.it_value.tv_nsec = period;
    timer_settime(g_async.timer, 0, &its, nullptr);
}

// The fast period for a busy transmitter whose THRE interrupt will reach the CPU; none while
// a port is open otherwise (a program on a serial line reads its ports and waits in idle
// steps, which keep the clock); else the clock's period.
long period_for(const pcm::core::Machine &mc) {
    long period = kClockNs;
    for (const pcm::core::Uart &u : mc.uart) {
        bool irq_on = (u.mcr & UART_MCR_OUT2) && !(u.mcr & UART_MCR_LOOP) && !(mc.pic.imr & (1u << u.irq));
        if (u.tsr_busy && irq_on && (u.ier & UART_IER_THRI))
            return kTickNs;
        if (u.mcr & UART_MCR_OUT2)
            period = 0;
    }
    return period;
}

} // namespace

void install_alarm_handler() {
    if (g_async.handler)
        return;
    g_async.handler = true;
    struct sigaction sa = {};
    sigaction(SIGALRM, nullptr, &sa);
    g_async.ignored = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
    sa = {};
    sa.sa_sigaction = on_alarm;
    sigfillset(&sa.sa_mask); // no other handler nests inside an interrupt body
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGALRM, &sa, nullptr);
}

void start_async_interrupts() {
    if (!g_async.made) {
        install_alarm_handler();
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_THREAD_ID; // the main thread: the one that runs the program
        ev.sigev_signo = SIGALRM;
        ev._sigev_un._tid = gettid();
        if (timer_create(CLOCK_MONOTONIC, &ev, &g_async.timer) != 0)
            return; // no timer: interrupts arrive at machine calls only, which every wait makes
        g_async.made = true;
    }
    // The machine of this run arms the timer from its pollers (one start per run).
    pcm::core::m().pollers.push_back([](uint64_t) {
        if (g_async.started)
            arm(period_for(pcm::core::m()));
    });
    g_async.started = true;
    if (g_async.made)
        arm(kClockNs);
}

void stop_async_interrupts() {
    g_async.started = false;
    if (g_async.made)
        arm(0);
}

} // namespace real
