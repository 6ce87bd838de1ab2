// exits.cpp - the one way out: what must be given back whatever ends the program.
//
// Each module that changes something outside the process (the terminal's modes, a serial
// tty's settings and TIOCEXCL, a printer command's process group) registers an undo step
// here while the change stands and drops it once it has given the thing back itself. The
// steps run, each at most once, at exit() or when a signal ends the program; the program
// then takes that signal's default action, so the parent sees the signal's own end. A signal
// ignored when the program started (nohup, a background job of a shell without job
// control) stays ignored.
//
// The signals that end the program from outside (SIGTERM, SIGHUP, SIGINT, ...) are taken
// synchronously: install_exit_handlers() blocks them in the main thread before any other
// thread or child exists, every host thread starts with all signals blocked
// (start_host_thread), and one signal thread waits for them with sigwaitinfo. There, as
// ordinary code, the main thread is parked (park_signal(), whose handler never returns: it
// stops drawing, forking and reaping between two steps of its own, never inside a NoEnding
// section), the undo steps run, and the signal's default action ends the process.
//
// Only the signals of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT)
// cannot wait: they are taken by a handler on the thread that faulted, which runs the undo
// steps in their async-signal-safe form (the commands' groups get SIGTERM at once instead
// of their grace times) and then the default action.
//
// SIGPIPE and SIGXFSZ are ignored instead: a printer command that quits and a write past the
// file size limit then fail as writes (EPIPE, EFBIG), which the printer and the lines report
// with their reason. SIGALRM is the asynchronous delivery's timer on the main thread
// (async.cpp): one that the timer did not send is passed on to the signal thread.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "pc/host/linux/process/process.h"

namespace real {

namespace {

enum : int { kFree, kFilling, kArmed, kRunning };

struct Slot {
    std::atomic<int> state{kFree}; // who has the slot (kFree ... kRunning)
    UndoWhen when = UndoWhen::commands;
    UndoStep step = nullptr;
    UndoStep hurried = nullptr; // in a fault's handler instead of step, when there is one
    void *data = nullptr;
};

constexpr int kParkMs = 3000; // the longest wait for the main thread to park (it may be in NoEnding)

struct Exits {
    Slot slots[kUndoSlots];
    bool installed = false;
    bool found_known = false;         // found_mask and ignored hold what the program was started with
    sigset_t found_mask;              // the main thread's signal mask at the start
    sigset_t ignored;                 // the signals ignored at the start
    sigset_t waited;                  // the ending signals the signal thread takes
    std::atomic<pid_t> main_tid{0};   // the thread that runs the program
    std::atomic<pid_t> signal_tid{0}; // the signal thread, once it runs
    std::atomic<int> ending{0};       // the signal the signal thread is ending the program with
    int parked[2] = {-1, -1};         // pipe: the main thread says here that it is parked
    std::atomic<bool (*)()> break_filter{nullptr}; // whether a SIGINT is a Ctrl-Break (null: none is)
};
Exits g_exits;

// Signals whose default action ends the process, taken by the signal thread; and the rest
// of that kind, the faults, taken by a handler. SIGALRM and the real-time signals (a range,
// taken at run time) are added to the first. SIGPIPE and SIGXFSZ are ignored.
const int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGSTKFLT,
                              SIGXCPU,   SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};
const int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

bool ignored_now(int sig) {
    struct sigaction was;
    return sigaction(sig, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN;
}

pid_t thread_id() { return (pid_t)syscall(SYS_gettid); }
int send_to_thread(pid_t tid, int sig) { return (int)syscall(SYS_tgkill, getpid(), tid, sig); }

// The steps; in a fault's handler a step's hurried form, where it has one.
void run_steps(bool in_handler) {
    const UndoWhen order[] = {UndoWhen::files, UndoWhen::commands, UndoWhen::terminal, UndoWhen::lines};
    for (UndoWhen when : order) {
        for (Slot &s : g_exits.slots) {
            if (s.state.load(std::memory_order_acquire) != kArmed || s.when != when)
                continue;
            int expect = kArmed;
            if (!s.state.compare_exchange_strong(expect, kRunning, std::memory_order_acquire))
                continue;
            (in_handler && s.hurried ? s.hurried : s.step)(s.data);
            s.state.store(kFree, std::memory_order_release);
        }
    }
}

// sig's own end, from the thread that runs this: its default action, sent to this thread
// and unblocked here.
[[noreturn]] void die_of(int sig) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    send_to_thread(thread_id(), sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + sig); // a signal whose default is not to end the process (none of ours)
}

// On the signal thread: the main thread parked between two of its steps, or given up on
// after kParkMs (stuck in a NoEnding section) or when it is gone already.
void park_main() {
    pid_t main_tid = g_exits.main_tid.load();
    if (main_tid <= 0 || send_to_thread(main_tid, park_signal()) != 0)
        return;
    struct pollfd p = {g_exits.parked[0], POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, kParkMs)) < 0 && errno == EINTR) {
    }
    // The byte read: what the main thread did before it parked is seen from here on (a
    // thread sanitizer takes the pipe for the order too).
    char one;
    if (r > 0 && ::read(g_exits.parked[0], &one, 1) < 0) {
    }
}

// The signal thread: ordinary code, all signals blocked.
void signal_thread() {
    g_exits.signal_tid.store(thread_id());
    char one = 1;
    ssize_t k = ::write(g_exits.parked[1], &one, 1); // running: install_exit_handlers goes on
    (void)k;
    for (;;) {
        siginfo_t si;
        int sig = sigwaitinfo(&g_exits.waited, &si);
        if (sig < 0)
            continue;
        bool (*is_break)() = g_exits.break_filter.load();
        if (sig == SIGINT && is_break && is_break())
            continue;
        g_exits.ending.store(sig);
        park_main();
        run_steps(false);
        die_of(sig);
    }
}

// park_signal() on the main thread. One sent by the signal thread parks it for good (every signal
// blocked: the process ends from the signal thread); one from elsewhere ends the program.
void on_park(int sig, siginfo_t *info, void *) {
    bool ours = info->si_code == SI_TKILL && info->si_pid == getpid() && g_exits.ending.load() != 0;
    if (!ours) {
        if (!sigismember(&g_exits.ignored, sig))
            pass_to_signal_thread(sig);
        return;
    }
    char one = 1;
    ssize_t k = ::write(g_exits.parked[1], &one, 1);
    (void)k;
    for (;;)
        pause();
}

void on_fault(int sig) { end_in_handler(sig); }

void at_exit() {
    NoEnding hold;
    if (g_exits.ending.load() != 0)
        for (;;)
            pause(); // the signal thread is ending the program: it runs the steps
    run_steps(false);
}

void take_signal(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask); // no second signal cuts into the undo steps
    sigaction(sig, &sa, nullptr);
}

} // namespace

int add_undo(UndoWhen when, UndoStep step, void *data, UndoStep hurried) {
    for (Slot &s : g_exits.slots) {
        int expect = kFree;
        if (s.state.compare_exchange_strong(expect, kFilling)) {
            s.when = when;
            s.step = step;
            s.hurried = hurried;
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

std::string undo_table_full() {
    return "no room in the exit table to give it back (" + std::to_string(kUndoSlots) + " steps in use)";
}

void run_undo_steps() { run_steps(false); }

void end_in_handler(int sig) {
    int saved = errno;
    run_steps(true);
    signal(sig, SIG_DFL);
    raise(sig); // pending while the handler blocks it: taken when unblocked below
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    errno = saved;
}

void pass_to_signal_thread(int sig) {
    pid_t tid = g_exits.signal_tid.load();
    if (tid > 0)
        send_to_thread(tid, sig);
    else
        end_in_handler(sig); // no signal thread (a test of a part): ended here
}

void set_break_filter(bool (*is_break)()) { g_exits.break_filter.store(is_break); }

NoEnding::NoEnding() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
}

NoEnding::~NoEnding() { pthread_sigmask(SIG_SETMASK, &was, nullptr); }

std::thread start_host_thread(std::function<void()> body) {
    NoEnding hold; // the thread inherits every signal blocked, from its first instruction
    return std::thread(std::move(body));
}

void note_found_signals() {
    if (g_exits.found_known)
        return;
    g_exits.found_known = true;
    pthread_sigmask(SIG_SETMASK, nullptr, &g_exits.found_mask);
    sigemptyset(&g_exits.ignored);
    for (int s = 1; s < NSIG; s++)
        if (ignored_now(s))
            sigaddset(&g_exits.ignored, s);
}

void child_signals_as_found() {
    for (int s = 1; s < NSIG; s++) {
        if (s == SIGKILL || s == SIGSTOP)
            continue;
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) != 0)
            continue; // the C library's own
        bool ignored = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
        bool deflt = !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL;
        bool was_ignored = g_exits.found_known && sigismember(&g_exits.ignored, s);
        if (was_ignored == ignored && (ignored || deflt))
            continue;
        struct sigaction to = {};
        to.sa_handler = was_ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&to.sa_mask);
        sigaction(s, &to, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, g_exits.found_known ? &g_exits.found_mask : &none, nullptr);
}

void install_exit_handlers() {
    if (g_exits.installed)
        return;
    g_exits.installed = true;
    note_found_signals();
    atexit(at_exit);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    for (int s : kFaultSignals)
        if (!sigismember(&g_exits.ignored, s))
            take_signal(s, on_fault);
    install_alarm_handler();

    // The signal thread's signals: blocked here first, so that no thread made from now on
    // can take one. SIGALRM and park_signal() stay open on this thread: the timer's, the park.
    sigemptyset(&g_exits.waited);
    for (int s : kEndingSignals)
        if (!sigismember(&g_exits.ignored, s))
            sigaddset(&g_exits.waited, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
        if (!sigismember(&g_exits.ignored, s))
            sigaddset(&g_exits.waited, s);
    if (!sigismember(&g_exits.ignored, SIGALRM))
        sigaddset(&g_exits.waited, SIGALRM);
    sigset_t block = g_exits.waited;
    sigdelset(&block, SIGALRM);
    sigdelset(&block, park_signal());
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    g_exits.main_tid.store(thread_id());
    struct sigaction sa = {};
    sa.sa_sigaction = on_park;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(park_signal(), &sa, nullptr);
    if (pipe2(g_exits.parked, O_CLOEXEC) != 0) {
        // No descriptor left for the park: the ending signals are taken by handlers instead.
        for (int s = 1; s < NSIG; s++)
            if (sigismember(&g_exits.waited, s) && s != SIGALRM)
                take_signal(s, on_fault);
        pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
        return;
    }
    start_host_thread(signal_thread).detach();
    char one;
    while (::read(g_exits.parked[0], &one, 1) < 0 && errno == EINTR) {
    }
}

} // namespace real
