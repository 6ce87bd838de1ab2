// host.h - what the files of pc/host/real share among themselves (not for the program).
#ifndef PC_HOST_REAL_HOST_H
#define PC_HOST_REAL_HOST_H

#include <signal.h>
#include <termios.h>

namespace real {

// Nonzero while the asynchronous delivery runs in the signal handler: pollers and hooks that
// are not async-signal-safe return at once.
extern volatile sig_atomic_t g_in_async;

// Called by every idle step of the host clock, in the foreground.
void idle_hook();
// With no terminal for keys the program is never left waiting for one: an idle step that
// finds the BIOS buffer empty puts Enter there.
void set_keyless(bool on);

// Asynchronous delivery (async.cpp): whether the machine offers what it needs, and the work
// of one timer tick (async-signal-safe).
bool async_supported();
void async_tick();

// A line that could not be opened when the program first used it (the program is then ended).
bool line_failed_early();

// A tty whose settings are to be put back on every way out, also from a signal handler.
// Returns a slot for forget_tty, or -1 when the table is full.
int remember_tty(int fd, const struct termios &saved);
void forget_tty(int slot);
void restore_ttys(); // async-signal-safe; idempotent per slot

// The terminal (terminal.cpp): everything given back, async-signal-safe and idempotent.
void restore_terminal_now();
// Signal handlers and the exit hook, installed once.
void install_exit_handlers();

} // namespace real

#endif
