// live_terminal.h - the live terminal's record and the operations its files share:
// terminal.cpp (opening it, the screen's life, giving it back), term_output.cpp (what is
// written to it), key_reader.cpp (the keys read from it) and job_control.cpp (Ctrl-Z and
// SIGCONT). Not for the rest of pc/host/real (terminal.h is).
#ifndef PC_HOST_REAL_LIVE_TERMINAL_H
#define PC_HOST_REAL_LIVE_TERMINAL_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <termios.h>

#include <atomic>
#include <string>

#include "pc/host/linux/terminal/terminal.h"

namespace real {

constexpr uint64_t kFrameUs = 20000; // at most 50 frames a second

// The main thread owns the record. Signal handlers only set the sig_atomic_t flags; the
// restore path (an undo step, also in a signal handler) reads fd, saved, caps.leave and the
// capture descriptors, which do not change while the screen is shown.
struct Terminal {
    int fd = -1;                       // the terminal
    struct termios saved;              // its settings as found
    struct termios raw;                // its settings while the screen is shown
    TermCaps caps;                     // what it can do
    std::atomic<int> raw_on{0};        // 1 while the screen and raw mode are on the terminal
    bool shown = false;                // between show_screen and end_screen (also while stopped)
    bool up = false;                   // the screen has come up (it stays so while stopped)
    Frame blank;                       // the emulated screen as set up, before the program drew

    int out_capture = -1;              // memory file standing in for standard output
    int err_capture = -1;              // the printer command's standard error, likewise
    int saved_stdout = -1;             // standard output while captured
    std::atomic<int> captured{0};      // 1 while standard output goes to out_capture
    int undo_slot = -1;                // the terminal's step in the exit table

    volatile sig_atomic_t winch = 0;   // SIGWINCH: the size changed

    Frame front, back;                 // what the terminal shows, what it is to show
    std::string out;                   // one frame's bytes
    uint64_t last_frame = 0;           // host time of the last frame drawn
    uint64_t last_look = 0;            // machine time the poller last considered a frame
    uint64_t frames = 0;               // frames that sent anything
    bool small_shown = false;          // the "enlarge the terminal" line is on the screen
};
extern Terminal g_t;

// ---- Output (term_output.cpp) ----
void write_fd(int fd, const char *p, size_t n); // all of it, riding over EINTR; async-signal-safe
void write_fd(int fd, const std::string &s);
void copy_capture(int from, int to);            // a memory file from its start; async-signal-safe
void take_terminal();       // raw mode and the screen's modes; the next frame is drawn whole
void give_terminal_back();  // the settings and screen as found; async-signal-safe, idempotent
void draw(bool force);      // a frame, at most one every kFrameUs unless forced
void watch_size();          // SIGWINCH marks the size as changed

// ---- Keys (key_reader.cpp) ----
void start_keys(int fd);    // the reader thread on the terminal
void stop_keys();           // and joined; idempotent
void keys_to_bios();        // what it read, into the BIOS buffer (main thread, cheap when none)

// ---- Job control (job_control.cpp) ----
// Ours unless the parent ignores SIGTSTP; then the suspend character is taken out of *raw.
void start_job_control(struct termios *raw);
void end_job_control();
// At the screen's poller: a stop asked for is taken (the terminal back, the process stopped,
// all taken again after SIGCONT), or a continue after a stop not seen takes raw mode back.
void job_control_step();

} // namespace real

#endif
