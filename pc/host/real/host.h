// host.h - what the files of pc/host/real share among themselves (not for the program).
//
// Signal context. Everything that may run inside a signal handler, and nothing else:
//   SIGALRM from the delivery timer (async.cpp, every millisecond while a transmitter's
//     interrupt is due, every 10 ms while no port is open): deliver_async (core.h) at the
//     host clock's time (HostTime::after: clock_gettime): the BIOS tick count, and the
//     program's interrupt bodies, whose port and flag calls change emulated registers and
//     memory alone. What a register write would show on a line (DTR and RTS, speed and
//     format, a break) and the bytes that leave are queued in the UART with their times
//     and handed to the line by the foreground, in order (uart8250.cpp): every call into a
//     line goes through one function that refuses it in signal context.
//   Every signal whose default action ends the process (exits.cpp; a SIGALRM the timer did
//     not send too): the undo steps of the exit table (end_commands_now, restore_terminal_now,
//     each tty's settings and TIOCEXCL put back), then the signal's default action.
//   SIGINT without the screen (key_reader.cpp): the first sets a flag and wake_idle().
//   SIGTSTP, SIGCONT (job_control.cpp), SIGWINCH (term_output.cpp): a flag and wake_idle().
// Each is async-signal-safe: no allocation, lock, report, stdio, thread or line call.
// Device I/O (ttys, the printer, the terminal) happens on the main thread at machine calls
// and idle steps, or on a line's or the keyboard's own thread.
#ifndef PC_HOST_REAL_HOST_H
#define PC_HOST_REAL_HOST_H

#include <signal.h>
#include <termios.h>

namespace real {

// ---- The way out (exits.cpp) ----
// An undo step gives back what its module changed outside the process; it is
// async-signal-safe and runs at most once, at exit() or from the handler of a signal that
// ends the program. Steps run by their `when`, in this order.
//     int slot = add_undo(UndoWhen::lines, undo_tty, &record);  // the change stands
//     ... drop_undo(slot);                                        // given back by the module
enum class UndoWhen : unsigned char {
    commands, // printer commands ended first: they may still write to the terminal
    terminal, // the user's terminal
    lines,    // serial ttys
};
using UndoStep = void (*)(void *data);
int add_undo(UndoWhen when, UndoStep step, void *data); // a slot, or -1 when the table is full
void drop_undo(int slot);                               // -1: nothing
void run_undo_steps();                                  // async-signal-safe
// The undo steps, then sig's default action (the handler of every signal that ends the program).
void end_on_signal(int sig);
// A handler for sig, with every other signal blocked while it runs; restart: interrupted
// calls go on (a handler that returns), else they fail with EINTR (one that ends the program).
void take_signal(int sig, void (*handler)(int), bool restart);
// Once: the exit hook, the handlers of the ending signals, SIGPIPE and SIGXFSZ ignored.
void install_exit_handlers();
void install_alarm_handler(); // async.cpp: the delivery timer's handler on SIGALRM

// ---- Keys without a screen (key_reader.cpp) ----
// With no keyboard the program is never left waiting for a key: an idle step that finds the
// BIOS buffer empty puts Enter there. Called by every idle step of the host clock.
void set_keyless(bool on);
void idle_hook();
// Whether the program is in the foreground of a terminal, where Ctrl-C sends it SIGINT.
bool at_terminal();
// On: the first SIGINT is Ctrl-Break for the program (its abort), the second ends it at once.
// Off: SIGINT ends it at once. Left alone when SIGINT was ignored at the start.
void ctrl_c_aborts(bool on);

// A line that could not be opened when the program first used it (the program is then ended).
bool line_failed_early();

// Printer commands (printer.cpp): every one still running is ended: its input closed, a
// short grace time, then SIGTERM and SIGKILL to its process group. Async-signal-safe.
void end_commands_now();

// The terminal (terminal.cpp): everything given back, async-signal-safe and idempotent.
void restore_terminal_now();

} // namespace real

#endif
