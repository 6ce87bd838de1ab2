// host.h - what the files of pc/host/real share among themselves (not for the program).
//
// Signal context. Everything that may run inside a signal handler, and nothing else:
//   SIGALRM (async.cpp, every millisecond while a transmitter's interrupt is due, else every
//     10 ms): deliver_async (core.h) at the host clock's time: the BIOS tick count, the
//     program's interrupt bodies, whose machine calls touch emulated memory and registers
//     alone; HostTime::after for the time (clock_gettime).
//   SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals (terminal.cpp): end_commands_now,
//     restore_terminal_now, restore_ttys, then the signal's default action.
//   SIGWINCH (terminal.cpp): a flag.
// Each is async-signal-safe: no allocation, lock, report, stdio, thread or line callback.
// Device I/O (ttys, the printer, the terminal) happens on the main thread at machine calls
// and idle steps, or on a line's or the keyboard's own thread.
#ifndef PC_HOST_REAL_HOST_H
#define PC_HOST_REAL_HOST_H

#include <signal.h>
#include <termios.h>

namespace real {

// Nonzero while the SIGALRM handler runs. Nothing it reaches calls a poller or a hook any
// more; a poller may still test it.
extern volatile sig_atomic_t g_in_async;

// Called by every idle step of the host clock, in the foreground.
void idle_hook();
// With no terminal for keys the program is never left waiting for one: an idle step that
// finds the BIOS buffer empty puts Enter there.
void set_keyless(bool on);

// A line that could not be opened when the program first used it (the program is then ended).
bool line_failed_early();

// A tty whose settings are to be put back on every way out, also from a signal handler;
// clear_exclusive: the program set TIOCEXCL on it, which goes too. Returns a slot for
// forget_tty, or -1 when the table is full.
int remember_tty(int fd, const struct termios &saved, bool clear_exclusive);
void forget_tty(int slot);
void restore_ttys(); // async-signal-safe; idempotent per slot

// Printer commands (printer.cpp): every one still running is ended: its input closed, a
// short grace time, then SIGTERM and SIGKILL to its process group. Async-signal-safe.
void end_commands_now();

// The terminal (terminal.cpp): everything given back, async-signal-safe and idempotent.
void restore_terminal_now();
// Signal handlers and the exit hook, installed once.
void install_exit_handlers();

} // namespace real

#endif
