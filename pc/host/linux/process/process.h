// process.h - the ground of the Linux runtime, which every folder of pc/host/linux stands on:
// reports to the user (report.cpp), the one way out and the host's threads (exits.cpp), the
// host clock and its idle steps (clock.cpp), asynchronous interrupts (async.cpp) and the
// byte ring between a host thread and the machine.
//
// Signal context. Everything that runs inside a signal handler, and nothing else:
//   SIGALRM from the delivery timer, on the main thread (async.cpp, every millisecond while a
//     transmitter's interrupt is due, every 10 ms while no port is open): deliver_async
//     (core.h) at the host clock's time (TimeSource::signal_now: clock_gettime, no field
//     written), only while no machine call runs: the BIOS tick count, and the program's
//     interrupt bodies, whose port and flag calls change emulated registers and memory alone.
//     What a register write would show on a line (DTR and RTS, speed and format, a break)
//     and the bytes that leave are queued in the UART with their times and handed to the
//     line by the foreground, in order (uart8250.cpp). A checked build aborts on what else an
//     interrupt body may reach there: a line (line_backend), pc_int, pc_idle, fault()'s
//     formatted report, an allocation (machine.cpp); an unchecked one refuses the first three
//     and fault() writes its fixed text alone.
//   A SIGALRM that the timer did not send, and a park signal not sent by the signal thread
//     (exits.cpp): passed on to the signal thread (tgkill).
//   The park signal from the signal thread (exits.cpp): the main thread says it is parked (write) and
//     waits for the end with every signal blocked.
//   A fault's signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT; exits.cpp):
//     the undo steps in their async-signal-safe form (hurry_commands_now for the commands,
//     restore_terminal_now, each tty's settings, break and TIOCEXCL put back), then the
//     signal's default action.
//   SIGTSTP, SIGCONT (job_control.cpp), SIGWINCH (term_output.cpp): a flag and wake_idle().
// Each is async-signal-safe: no allocation, lock, report, stdio, thread or line call. The
// signals that end the program from outside are not taken by a handler at all: the signal
// thread waits for them (exits.cpp) and ends the program as ordinary code.
// Device I/O (ttys, the printer, the terminal) happens on the main thread at machine calls
// and idle steps, or on a line's or the keyboard's own thread.
#ifndef PC_HOST_LINUX_PROCESS_PROCESS_H
#define PC_HOST_LINUX_PROCESS_PROCESS_H

#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace real {

// ---- Reports ----
// A problem for the user, one line on stderr ("sheafout: " is prepended). While the screen is
// shown it is held and written after the terminal is given back. The same text is reported once.
void report(const std::string &text);
void hold_reports(bool on);
void flush_reports();
// A line for the user now, said each time (a notice of what the program waits for): after
// the reports before it, never held or kept.
void say(const std::string &text);
// Drops every text kept so far (written or held), so that each may be said again: one run's
// texts are not another's (tests run many in one process).
void forget_reports();
// text with its control characters as C escapes (\033, \r), as a report writes it.
std::string escaped(const std::string &text);
// The last byte written to standard output: a report on the same terminal after output that
// ended mid-line starts a line of its own.
void stdout_ends_with(char last);

// ---- The way out (exits.cpp) ----
// An undo step gives back what its module changed outside the process; it runs at most once,
// at exit(), on the signal thread when a signal ends the program, or from a fault's handler
// (the step, or its hurried form, async-signal-safe). Steps run by their `when`, in this order.
//     int slot = add_undo(UndoWhen::lines, undo_tty, &record);  // before the change
//     if (slot < 0) ... refuse: report undo_table_full()       // nothing changed
//     ... drop_undo(slot);                                       // given back by the module
enum class UndoWhen : unsigned char {
    files,    // what a printer file holds, written out before anything can stop it
    commands, // printer commands ended first: they may still write to the terminal
    terminal, // the user's terminal
    lines,    // serial ttys
};
// The users of the exit table, each with the most steps it holds at once; the table is
// sized from this list, and a user that finds it full refuses its change with a report.
constexpr int kUndoPrinterFile = 1; // printer.cpp: a printer file's buffer
constexpr int kUndoCommands = 1;   // session.cpp: the printer commands' process groups
constexpr int kUndoTerminal = 1;   // terminal.cpp: the screen's terminal
constexpr int kUndoWaitingTty = 1; // printer.cpp: the terminal while a wait after the job reads keys
constexpr int kUndoQueueJob = 1;   // cups_printer.cpp: a print queue's job, cancelled when not whole
constexpr int kUndoTtys = 2 * 2;   // tty_line.cpp: each port's tty, twice (a test opens one as an older one closes)
constexpr int kUndoSlots = kUndoPrinterFile + kUndoCommands + kUndoTerminal + kUndoWaitingTty + kUndoQueueJob + kUndoTtys;
using UndoStep = void (*)(void *data);
// A slot, or -1 when the table is full. hurried: what runs instead in a fault's handler
// (async-signal-safe; null: step itself is).
int add_undo(UndoWhen when, UndoStep step, void *data, UndoStep hurried = nullptr);
void drop_undo(int slot);                               // -1: nothing
std::string undo_table_full();                          // the reason for a report
void run_undo_steps();
// From a fault's handler: the undo steps (async-signal-safe), then sig's default action.
void end_in_handler(int sig);
// Once, first in a run, before any thread or child exists: the exit hook, SIGPIPE and
// SIGXFSZ ignored, the faults' handlers, the delivery timer's, the ending signals blocked in
// this (the main) thread and the signal thread started to take them.
void install_exit_handlers();
void install_alarm_handler(); // async.cpp: the delivery timer's handler on SIGALRM
// On the signal thread: whether a SIGINT is the user's Ctrl-Break for the program, which
// does not end it (null, as at the start: none is).
void set_break_filter(bool (*is_break)());
// The signal by which the signal thread parks the main thread.
inline int park_signal() { return SIGRTMAX; }
// An ending signal that a handler took: to the signal thread (async-signal-safe).
void pass_to_signal_thread(int sig);
// A section the program is never ended in the middle of (every signal blocked on this
// thread; the signal thread waits for its end): a fork up to the child's record, a reap.
struct NoEnding {
    sigset_t was;
    NoEnding();
    ~NoEnding();
    NoEnding(const NoEnding &) = delete;
    NoEnding &operator=(const NoEnding &) = delete;
};
// Every thread of the host starts here, with all signals blocked from its first
// instruction, so that no signal meant for the signal thread or the main thread lands on
// it (key_reader.cpp, line_io.cpp; a printer's own thread likewise).
std::thread start_host_thread(std::function<void()> body);
// What the program was started with (mask, ignored signals), noted once; in a forked child
// just before exec (async-signal-safe): every caught signal back to its default, the
// ignored ones as found, the mask as found.
void note_found_signals();
void child_signals_as_found();

// ---- Host clock ----
uint64_t host_us(); // CLOCK_MONOTONIC in microseconds; async-signal-safe
// Puts the machine on the host clock: now_us follows CLOCK_MONOTONIC, INT 21h 2Ch reads local
// time, idle steps sleep until the next device event or a wake_idle().
void use_host_clock();
void wake_idle(); // from any thread or a signal handler: an idle sleep returns now
// With no keyboard the program is never left waiting for a key: an idle step that finds the
// BIOS buffer empty puts Enter there.
void set_keyless(bool on);
// What every idle step hands over next (null: nothing): a printer's buffer, so that nothing is
// held back while the program waits: at a prompt, for a slow serial line, in a pause.
void flush_when_idle(std::function<void()> flush);
// The sleeps between key polls and in idle steps, summed (for the CPU measurement's report).
uint64_t idle_sleeps();
// Asynchronous interrupts: a timer signal preempts the foreground between machine calls.
void start_async_interrupts(); // once per run, on the machine of the run
void stop_async_interrupts();

// ---- Ring ----
// A single-producer single-consumer byte ring between a host thread and the machine.
// Lock-free and allocation-free after construction, so either end may run inside a signal
// handler. Holds Size - 1 items; Size is a power of two.
template <typename T, uint32_t Size>
struct Ring {
    static_assert((Size & (Size - 1)) == 0, "Size must be a power of two");
    T items[Size];
    std::atomic<uint32_t> in{0};  // written by the producer only
    std::atomic<uint32_t> out{0}; // written by the consumer only

    uint32_t count() const { return (in.load(std::memory_order_acquire) - out.load(std::memory_order_acquire)) & (Size - 1); }
    bool empty() const { return count() == 0; }
    bool push(T v) {
        uint32_t i = in.load(std::memory_order_relaxed);
        if (((i + 1) & (Size - 1)) == (out.load(std::memory_order_acquire) & (Size - 1)))
            return false; // full
        items[i & (Size - 1)] = v;
        in.store((i + 1) & (Size - 1), std::memory_order_release);
        return true;
    }
    bool pop(T *v) {
        uint32_t o = out.load(std::memory_order_relaxed);
        if (o == in.load(std::memory_order_acquire))
            return false;
        *v = items[o];
        out.store((o + 1) & (Size - 1), std::memory_order_release);
        return true;
    }
    // The consumer's view of the next run of items without taking them.
    uint32_t peek_run(const T **p) const {
        uint32_t o = out.load(std::memory_order_relaxed), i = in.load(std::memory_order_acquire);
        *p = &items[o];
        return i >= o ? i - o : Size - o;
    }
    void drop(uint32_t n) { out.store((out.load(std::memory_order_relaxed) + n) & (Size - 1), std::memory_order_release); }
    static constexpr uint32_t capacity() { return Size - 1; }
};

} // namespace real

#endif
