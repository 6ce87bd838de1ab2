// terminal.cpp - the user's terminal as the PC's screen and keyboard, and giving it back.
//
// Escape sequences this file sends (the cell and colour sequences are in screen.cpp):
//   ESC [ ? 1049 h / l   alternate screen on (saves the cursor) / off (the user's screen back)
//   ESC [ ? 7 l / h      autowrap off (the last cell of a row never scrolls) / on again
//   ESC [ ? 25 l / h     cursor hidden / visible
//   ESC [ 0 m            attributes reset
//   ESC [ H, ESC [ 2 J   cursor home, clear the screen
//
// The screen: the active page of the emulated text buffer is drawn at most kFrameUs apart,
// from the machine's pollers (they run at machine calls, never inside the asynchronous
// delivery), and once more at the end; only cells that changed are sent, in one write.
// Standard output that the program writes while the screen is shown on the same terminal
// (the page-table dump) goes into a memory file and is copied to the real standard output
// after the terminal has left the alternate screen; into a pipe or a file it goes as is.
//
// The keyboard: a reader thread takes bytes from the terminal in raw mode, turns them into
// BIOS key words (keys.cpp; a lone ESC after kEscQuietMs of quiet is Escape) and queues
// them in a ring; the machine's poller moves them into the BIOS buffer, so a poll that finds
// nothing costs no system call. Ctrl-C is Ctrl-Break: the key word 0 goes to the program
// (its abort sequence runs, status 0, however long the drain of a serial port takes); a
// second Ctrl-C raises SIGINT, which ends the program at once (for a program stuck in a
// wait that does not look at keys, such as a printer holding CTS off with the ring full).
//
// Giving back: restore_terminal_now() leaves raw mode and the alternate screen and shows the
// cursor. It is async-signal-safe, idempotent (guarded by a flag) and runs on the normal end,
// at exit(), and from the handlers of SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which then re-raise the signal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "pc/host/core.h"
#include "pc/host/real/host.h"
#include "pc/host/real/real.h"
#include "pc/host/real/ring.h"
#include "pc/host/real/terminal.h"

namespace real {

namespace {

constexpr uint64_t kFrameUs = 20000;   // at most 50 frames a second
constexpr int kEscQuietMs = 30;        // a lone ESC: no further byte within this time

const char kEnter[] = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
const char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";

// ---- ttys to put back (terminal and serial lines) ----
struct TtySlot {
    std::atomic<int> fd{-1};
    struct termios saved;
};
TtySlot g_ttys[8];

// ---- the terminal ----
int g_fd = -1;                      // the terminal
int g_term_slot = -1;
struct termios g_saved;
std::atomic<int> g_shown{0};        // 1 while the alternate screen and raw mode are on
int g_out_capture = -1;             // memory file standing in for standard output
int g_err_capture = -1;             // the printer command's standard error, likewise
int g_saved_stdout = -1;
int g_term_rows = 25, g_term_cols = 80;
volatile sig_atomic_t g_winch = 0;

Frame g_front, g_back;
std::string g_out;
uint64_t g_last_frame = 0;
uint64_t g_frames = 0;

// ---- keys ----
Ring<uint16_t, 256> g_keys;
std::thread g_key_thread;
int g_key_stop = -1;
std::atomic<bool> g_keyless{false};

void write_fd(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += k;
        n -= (size_t)k;
    }
}

// Copies a capture file to fd from its start (async-signal-safe).
void copy_capture(int from, int to) {
    if (from < 0)
        return;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t k = pread(from, buf, sizeof buf, at);
        if (k <= 0)
            break;
        write_fd(to, buf, (size_t)k);
        at += k;
    }
}

void term_size() {
    struct winsize ws;
    if (g_fd >= 0 && ioctl(g_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        g_term_rows = ws.ws_row;
        g_term_cols = ws.ws_col;
    }
}

void on_winch(int) { g_winch = 1; }

void draw(bool force) {
    uint64_t t = host_us();
    if (!force && t - g_last_frame < kFrameUs)
        return;
    g_last_frame = t;
    g_out.clear();
    if (g_winch) {
        g_winch = 0;
        term_size();
        g_front.rows = 0;
        g_out += "\x1b[0m\x1b[2J";
    }
    capture_frame(&g_back);
    // A terminal smaller than the PC's screen shows its top left part.
    if (g_back.rows > g_term_rows)
        g_back.rows = g_term_rows;
    if (g_back.cols > g_term_cols)
        g_back.cols = g_term_cols;
    if (g_back.cursor_row >= g_back.rows || g_back.cursor_col >= g_back.cols)
        g_back.cursor_on = false;
    render(&g_front, g_back, &g_out);
    if (!g_out.empty()) {
        write_fd(g_fd, g_out.data(), g_out.size());
        g_frames++;
    }
}

void screen_poller(uint64_t now_us) {
    if (g_in_async || !g_shown)
        return;
    // Keys first: a cheap look at the ring, a system call only when something came.
    uint16_t w;
    while (!g_keys.empty() && pcm::keys_waiting() < 15 && g_keys.pop(&w))
        pcm::push_key(w);
    // The machine's clock follows the host's in real use: a frame that is not due yet costs
    // no clock read of its own.
    static uint64_t last_look;
    if (now_us >= last_look && now_us - last_look < kFrameUs)
        return;
    last_look = now_us;
    draw(false);
}

void key_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    KeyParser parser;
    bool broke = false; // Ctrl-C was pressed once
    for (;;) {
        int timeout = parser.npending > 0 ? kEscQuietMs : -1;
        struct pollfd p[2] = {{g_fd, POLLIN, 0}, {g_key_stop, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            return;
        uint16_t words[64];
        int n = 0;
        bool ctrl_c = false;
        if (p[0].revents & POLLIN) {
            uint8_t buf[64];
            ssize_t k = ::read(g_fd, buf, sizeof buf);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
                kill(getpid(), SIGHUP); // the terminal went away
                return;
            }
            if (k > 0)
                n = parse_keys(&parser, buf, (int)k, words, 64, &ctrl_c);
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            kill(getpid(), SIGHUP);
            return;
        } else if (r == 0 && parser.npending > 0) {
            n = flush_escape(&parser, words, 64);
        }
        if (ctrl_c) {
            if (broke) {
                kill(getpid(), SIGINT);
                return;
            }
            broke = true;
        }
        for (int i = 0; i < n; i++)
            g_keys.push(words[i]);
        if (n > 0)
            wake_idle();
    }
}

// Whether fd is the terminal the screen is shown on. /dev/tty has a device number of its
// own, so for it the test is whether fd is the controlling terminal (tcgetpgrp answers).
bool is_screen_tty(int fd, bool screen_is_dev_tty) {
    if (!isatty(fd))
        return false;
    if (screen_is_dev_tty)
        return tcgetpgrp(fd) != -1;
    struct stat sa, sb;
    return fstat(fd, &sa) == 0 && fstat(g_fd, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void on_fatal_signal(int sig) {
    restore_terminal_now();
    restore_ttys();
    signal(sig, SIG_DFL);
    raise(sig);
}

void at_exit() {
    restore_terminal_now();
    restore_ttys();
}

} // namespace

// ---- ttys ----

int remember_tty(int fd, const struct termios &saved) {
    for (int i = 0; i < 8; i++) {
        int expect = -1;
        if (g_ttys[i].fd.load() == -1) {
            g_ttys[i].saved = saved;
            if (g_ttys[i].fd.compare_exchange_strong(expect, fd))
                return i;
        }
    }
    return -1;
}

void forget_tty(int slot) {
    if (slot >= 0 && slot < 8)
        g_ttys[slot].fd.store(-1);
}

void restore_ttys() {
    for (TtySlot &s : g_ttys) {
        int fd = s.fd.exchange(-1);
        if (fd >= 0)
            tcsetattr(fd, TCSANOW, &s.saved);
    }
}

// ---- the terminal ----

bool open_terminal(bool required, std::string *error) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool dev_tty = fd >= 0;
    std::string why = fd < 0 ? strerror(errno) : "";
    if (fd < 0 && isatty(1))
        fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        if (required) {
            *error = "cannot open the terminal for the screen (SHEAFOUT_SCREEN=tty) '/dev/tty': " + why;
            return false;
        }
        return true; // no terminal: no screen, no keys
    }
    if (tcgetattr(fd, &g_saved) != 0) {
        if (required) {
            *error = std::string("cannot use the terminal for the screen (SHEAFOUT_SCREEN=tty): ") + strerror(errno);
            ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }
    g_fd = fd;
    // Standard output into a memory file while the screen covers the same terminal.
    if (is_screen_tty(1, dev_tty)) {
        g_out_capture = memfd_create("sheafout-stdout", MFD_CLOEXEC);
        g_err_capture = memfd_create("sheafout-stderr", MFD_CLOEXEC);
    }
    return true;
}

bool terminal_open() { return g_fd >= 0; }
int child_stdout() { return g_out_capture; }
int child_stderr() { return g_err_capture; }

void show_screen() {
    if (g_fd < 0)
        return;
    install_exit_handlers();
    struct termios t = g_saved;
    t.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INPCK | ISTRIP | IXON | INLCR | IGNCR);
    t.c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN | ISIG);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_term_slot = remember_tty(g_fd, g_saved);
    tcsetattr(g_fd, TCSAFLUSH, &t);
    term_size();
    struct sigaction sa = {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    fflush(stdout);
    if (g_out_capture >= 0) {
        g_saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(g_out_capture, 1);
    }
    hold_reports(true);
    write_fd(g_fd, kEnter, sizeof kEnter - 1);
    g_front = Frame();
    g_shown = 1;
    g_key_stop = eventfd(0, EFD_CLOEXEC);
    g_key_thread = std::thread(key_thread);
    pcm::core::m().pollers.push_back(screen_poller);
    draw(true);
}

void end_screen() {
    if (g_fd < 0 || !g_shown)
        return;
    if (g_key_thread.joinable()) {
        uint64_t one = 1;
        ssize_t k = ::write(g_key_stop, &one, sizeof one);
        (void)k;
        g_key_thread.join();
    }
    draw(true); // the last frame, whatever the rate
    fflush(stdout);
    restore_terminal_now();
    hold_reports(false);
}

uint64_t frames_drawn() { return g_frames; }

void restore_terminal_now() {
    if (g_shown.exchange(0) == 1) {
        write_fd(g_fd, kLeave, sizeof kLeave - 1);
        if (g_term_slot >= 0 && g_ttys[g_term_slot].fd.exchange(-1) >= 0)
            tcsetattr(g_fd, TCSAFLUSH, &g_saved);
        if (g_saved_stdout >= 0) {
            dup2(g_saved_stdout, 1);
            g_saved_stdout = -1;
            copy_capture(g_out_capture, 1);
            copy_capture(g_err_capture, 2);
        }
    }
}

void install_exit_handlers() {
    static bool done = false;
    if (done)
        return;
    done = true;
    atexit(at_exit);
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    for (int s : sigs) {
        struct sigaction sa = {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(s, &sa, nullptr);
    }
}

// ---- no keyboard ----

void set_keyless(bool on) { g_keyless = on; }

void idle_hook() {
    if (g_keyless && !g_in_async && pcm::keys_waiting() == 0)
        pcm::push_key(0x1C0D); // Enter: nobody can press a key, so one is always there
}

} // namespace real
