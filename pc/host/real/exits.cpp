// exits.cpp - the one way out: what must be given back whatever ends the program.
//
// Each module that changes something outside the process (the terminal's modes, a serial
// tty's settings and TIOCEXCL, a printer command's process group) registers an undo step
// here while the change stands and drops it once it has given the thing back itself. The
// steps run, each at most once, at exit() and from the handler of every signal whose default
// action ends the process; the handler then takes that default action, so the parent sees
// the signal's own end. A signal ignored when the program started (nohup, a background job
// of a shell without job control) stays ignored.
//
// SIGPIPE and SIGXFSZ are ignored instead: a printer command that quits and a write past the
// file size limit then fail as writes (EPIPE, EFBIG), which the printer and the lines report
// with their reason. SIGALRM is the asynchronous delivery's timer (async.cpp): only one that
// the timer did not send ends the program.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>

#include "pc/host/real/host.h"

namespace real {

namespace {

// The undo steps one run can owe at once: the terminal, the printer commands, a print
// queue's job, and a serial tty for each port, twice over, since a test may open a line
// while an older one closes.
constexpr int kSerialPorts = 2;
constexpr int kUndoSlots = 1 + 1 + 1 + 2 * kSerialPorts;

enum : int { kFree, kFilling, kArmed, kRunning };

struct Slot {
    std::atomic<int> state{kFree}; // who has the slot (kFree ... kRunning)
    UndoWhen when = UndoWhen::commands;
    UndoStep step = nullptr;
    void *data = nullptr;
};

struct Exits {
    Slot slots[kUndoSlots];
    bool installed = false;
};
Exits g_exits;

// Signals whose default action ends the process, apart from SIGALRM (async.cpp shares it)
// and the real-time signals (a range, taken at run time). SIGPIPE and SIGXFSZ are ignored.
const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGTERM,   SIGSTKFLT,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS};

void at_exit() { run_undo_steps(); }

bool ignored_at_start(int sig) {
    struct sigaction was;
    return sigaction(sig, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN;
}

} // namespace

int add_undo(UndoWhen when, UndoStep step, void *data) {
    for (Slot &s : g_exits.slots) {
        int expect = kFree;
        if (s.state.compare_exchange_strong(expect, kFilling)) {
            s.when = when;
            s.step = step;
            s.data = data;
            s.state.store(kArmed, std::memory_order_release);
            return (int)(&s - g_exits.slots);
        }
    }
    return -1;
}

void drop_undo(int slot) {
    if (slot < 0 || slot >= kUndoSlots)
        return;
    int expect = kArmed;
    g_exits.slots[slot].state.compare_exchange_strong(expect, kFree);
}

void run_undo_steps() {
    const UndoWhen order[] = {UndoWhen::commands, UndoWhen::terminal, UndoWhen::lines};
    for (UndoWhen when : order) {
        for (Slot &s : g_exits.slots) {
            if (s.state.load(std::memory_order_acquire) != kArmed || s.when != when)
                continue;
            int expect = kArmed;
            if (!s.state.compare_exchange_strong(expect, kRunning, std::memory_order_acquire))
                continue;
            s.step(s.data);
            s.state.store(kFree, std::memory_order_release);
        }
    }
}

void end_on_signal(int sig) {
    int saved = errno;
    run_undo_steps();
    signal(sig, SIG_DFL);
    raise(sig); // pending while the handler blocks it: taken when unblocked below
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    errno = saved; // a signal whose default is to be ignored (none here) would come back
}

void take_signal(int sig, void (*handler)(int), bool restart) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask); // no second signal cuts into the undo steps
    // An ending handler does not return; without SA_RESTART a sanitizer that holds the signal
    // back until the interrupted call returns still gets to run it from a blocked write.
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(sig, &sa, nullptr);
}

void install_exit_handlers() {
    if (g_exits.installed)
        return;
    g_exits.installed = true;
    atexit(at_exit);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    for (int s : kEndingSignals)
        if (!ignored_at_start(s))
            take_signal(s, end_on_signal, false);
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
        if (!ignored_at_start(s))
            take_signal(s, end_on_signal, false);
    install_alarm_handler();
}

} // namespace real
