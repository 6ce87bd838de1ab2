// host.h - what the files of pc/host/real share among themselves (not for the program).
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
#ifndef PC_HOST_REAL_HOST_H
#define PC_HOST_REAL_HOST_H

#include <signal.h>
#include <termios.h>

#include <functional>
#include <string>
#include <thread>

namespace real {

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

// ---- Keys without a screen (key_reader.cpp) ----
// With no keyboard the program is never left waiting for a key: an idle step that finds the
// BIOS buffer empty puts Enter there. Called by every idle step of the host clock.
void set_keyless(bool on);
void idle_hook();
// Whether the program is in the foreground of a terminal, where Ctrl-C sends it SIGINT.
bool at_terminal();
// On: the first SIGINT is Ctrl-Break for the program (its abort), the second ends it at once.
// Off: SIGINT ends it at once. A SIGINT ignored at the start stays ignored.
void ctrl_c_aborts(bool on);

// A line that could not be opened when the program first used it (the program is then ended).
bool line_failed_early();

// Printer commands (command_printer.cpp): every one still running is ended: its input
// closed, a short grace time, then SIGTERM and SIGKILL to its process group (the exit table's
// step, on the signal thread or at exit). From a fault's handler instead: SIGTERM to each
// group at once (async-signal-safe).
void end_commands_now();
void hurry_commands_now();
// On the signal thread: whether a SIGINT is the user's Ctrl-Break for the program (the
// first without the screen, key_reader.cpp), which does not end it.
bool interrupt_as_break();

// The terminal (terminal.cpp): everything given back, async-signal-safe and idempotent.
void restore_terminal_now();

} // namespace real

#endif
