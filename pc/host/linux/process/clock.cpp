// clock.cpp - the machine on the host clock.
//
// The machine's clock reads CLOCK_MONOTONIC; INT 21h 2Ch reads the local time of day set at
// the start (and then runs on with the monotonic clock). An idle step (pc_idle, a key wait,
// back-to-back empty key polls) sleeps until the next device event the machine knows of (a
// byte leaving the UART at the programmed speed, a line's next look), at least kIdleMinUs
// and at most kIdleMaxUs, or until wake_idle() (a key, a tty byte) or a signal cuts it short.
//
// Every idle step sleeps: a real run turns off the machine's counting of back-to-back empty
// key polls as idle steps (session.cpp), so the only idle steps left are the program's own
// waits and INT 16h 00h on an empty buffer; page output's key polls never sleep. Before it
// sleeps, a keyless run's idle step puts Enter in an empty BIOS buffer, and the printer's
// buffer is handed over (flush_when_idle).
//
// Asynchronous interrupts are async.cpp's: the sleep of an idle step holds their timer
// signal off, as the sleep ends at the next device event anyway.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "pc/host/linux/process/process.h"
#include "pc/host/machine/core.h"
#include "pc/hw.h"

namespace real {

namespace {

constexpr uint64_t kIdleMaxUs = 10000; // the longest sleep of one idle step: pollers run between
// The shortest: device events due sooner are caught up after the sleep, each at its own
// time (the machine's advance runs them in order and delivers between them), so a job
// feeding a 9600-baud line wakes some 125 times a second instead of once per byte.
constexpr uint64_t kIdleMinUs = 8000;
constexpr uint64_t kLagUs = 20000; // how far the machine's clock may trail the host's between idle steps
// A host clock read costs more than a machine call with nothing due: a call's cost reads the
// clock at every kReadEvery-th call and otherwise stands at the last reading, so the machine's
// clock moves in steps of some ten microseconds and still never runs ahead of the host's.
// Idle steps and the asynchronous delivery read it every time.
constexpr unsigned kReadEvery = 64;

struct Clock {
    int wake_fd = -1;                  // eventfd: written to end an idle sleep
    std::atomic<bool> keyless{false};  // no keyboard: Enter is always waiting
    std::function<void()> idle_flush;  // a printer's buffer, handed over at every idle step
    std::atomic<uint64_t> slept_us{0}; // the sleeps, summed
};
Clock g_clock;

struct HostTime : pcm::core::TimeSource {
    uint64_t base = 0; // host_us() at the machine's time 0
    sigset_t sleep_mask; // the main thread's signal mask plus SIGALRM

    uint64_t read_us = 0;  // host_us() - base at the last read
    unsigned unread = 0;   // costs answered from read_us since

    uint64_t after(uint64_t now_us, uint64_t cost_us, bool idle, uint64_t next_us) override {
        // A zero cost asks where the host's clock stands.
        if (idle || cost_us == 0 || ++unread >= kReadEvery) {
            read_us = host_us() - base;
            unread = 0;
        }
        uint64_t t = read_us;
        if (!idle) {
            // A call's modelled cost, kept between the host time less kLagUs and the host time:
            // while an idle step catches up on device events, the interrupt bodies it runs
            // see each event at its own time instead of all at the present.
            uint64_t v = now_us + cost_us;
            if (v > t)
                v = std::max(now_us, t);
            else if (t > kLagUs && v < t - kLagUs)
                v = t - kLagUs;
            return v;
        }
        {
            if (g_clock.keyless && pcm::keys_waiting() == 0)
                pcm::push_key(KEY_ENTER); // nobody can press a key, so one is always there
            if (g_clock.idle_flush)
                g_clock.idle_flush();
            uint64_t until = std::min(std::max(next_us, t + kIdleMinUs), t + kIdleMaxUs);
            if (until > t) {
                struct pollfd p = {g_clock.wake_fd, POLLIN, 0};
                uint64_t d = until - t;
                struct timespec ts = {(time_t)(d / 1000000), (long)(d % 1000000) * 1000};
                uint64_t t0 = host_us();
                // The delivery timer is held off while sleeping: the sleep ends at the next
                // device event anyway, and a tick would only wake it for nothing.
                if (ppoll(&p, 1, &ts, &sleep_mask) > 0) {
                    uint64_t v;
                    ssize_t k = ::read(g_clock.wake_fd, &v, sizeof v);
                    (void)k;
                }
                g_clock.slept_us.fetch_add(host_us() - t0, std::memory_order_relaxed);
            }
            t = read_us = host_us() - base;
        }
        return std::max(t, now_us);
    }
    bool runs_by_itself() const override { return true; }
    // For the delivery timer's handler: reads the clock, writes nothing.
    uint64_t signal_now(uint64_t now_us) const override {
        uint64_t t = host_us() - base;
        return t > now_us ? t : now_us;
    }
};

} // namespace

uint64_t host_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void use_host_clock() {
    using namespace pcm::core;
    if (g_clock.wake_fd < 0)
        g_clock.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Machine &mc = m();
    auto *t = new HostTime();
    t->base = host_us() - mc.now_us;
    t->read_us = mc.now_us;
    pthread_sigmask(SIG_SETMASK, nullptr, &t->sleep_mask);
    sigaddset(&t->sleep_mask, SIGALRM);
    mc.time.reset(t);
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    pcm::set_time_of_day(lt.tm_hour, lt.tm_min, lt.tm_sec, (int)(ts.tv_nsec / 10000000));
}

void wake_idle() {
    if (g_clock.wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t k = ::write(g_clock.wake_fd, &one, sizeof one);
        (void)k;
    }
}

uint64_t idle_sleeps() { return g_clock.slept_us.load(); }

void set_keyless(bool on) { g_clock.keyless = on; }

void flush_when_idle(std::function<void()> flush) { g_clock.idle_flush = std::move(flush); }

} // namespace real
