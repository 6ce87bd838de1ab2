// terminal.cpp - the user's terminal as the PC's screen and keyboard, and giving it back.
//
// What the terminal can do comes from its terminfo entry (libtinfo). Mode sequences this file
// sends (the cell, colour and cursor sequences are in screen.cpp):
//   smcup / rmcup   alternate screen on / off (the user's screen back)
//   enacs           line-drawing set made available (terminals that need it)
//   rmam / smam     auto margins off (the last cell of a row never wraps) / on again
//   civis / cnorm   cursor hidden / normal
//   sgr0, clear     attributes off, clear the screen
// A terminal without cursor addressing (TERM=dumb, an unknown TERM, no entry) gets no screen:
// one line on standard error says why, and the job runs as with SHEAFOUT_SCREEN=none.
//
// The screen: the active page of the emulated text buffer is drawn at most kFrameUs apart,
// from the machine's pollers (they run at machine calls, never inside the asynchronous
// delivery), and once more at the end; only cells that changed are sent, in one write. A
// terminal smaller than the frame shows a line asking for a larger one instead, and the
// frame as soon as it is large enough; any resize redraws the whole screen. Standard output
// that the program writes while the screen is shown on the same terminal (the page-table
// dump) goes into a memory file and is copied to the real standard output after the
// terminal has left the alternate screen; into a pipe or a file it goes as is.
//
// The keyboard: a reader thread takes bytes from the terminal in raw mode, turns them into
// BIOS key words (keys.cpp; a lone ESC after kEscQuietMs of quiet is Escape) and queues
// them in a ring; the machine's poller moves them into the BIOS buffer, so a poll that finds
// nothing costs no system call. Ctrl-C is Ctrl-Break: the key word 0 goes to the program
// (its abort sequence runs, status 0, however long the drain of a serial port takes); a
// second Ctrl-C raises SIGINT, which ends the program at once (for a program stuck in a
// wait that does not look at keys, such as a printer holding CTS off with the ring full).
//
// Job control: the terminal's suspend character stays on (ISIG, with the interrupt and quit
// characters off), so Ctrl-Z and a SIGTSTP from elsewhere both reach on_stop, which only sets
// a flag. The poller then gives the terminal back, stops the process and, once continued,
// takes the terminal again and draws the whole screen. A SIGCONT after a stop that could not
// be caught (SIGSTOP) takes raw mode back and redraws the same way. A SIGTSTP ignored when the
// program started (a parent without job control) stays ignored.
//
// Giving back: restore_terminal_now() leaves raw mode and the alternate screen and shows the
// cursor. It is async-signal-safe, idempotent (guarded by flags) and runs on the normal end,
// at exit(), and from the handlers of SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which then re-raise the signal.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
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
#include "pc/hw.h"

#include <term.h> // last: its capability macros would rename words of the headers above

namespace real {

namespace {

constexpr uint64_t kFrameUs = 20000; // at most 50 frames a second
constexpr int kEscQuietMs = 30;      // a lone ESC: no further byte within this time
// Signals that end the program: the terminal and the ttys are put back first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct TtySlot {
    std::atomic<int> fd{-1};
    struct termios saved;
};

// All state of the terminal backend. The main thread owns it; the key thread touches only
// keys and the key-thread fields; signal handlers only set the sig_atomic_t flags, and the
// restore path reads fd, saved, caps.leave and the capture descriptors, which do not change
// while the screen is shown.
struct Terminal {
    TtySlot ttys[8];                   // ttys to put back on every way out (serial lines)

    int fd = -1;                       // the terminal
    struct termios saved;              // its settings as found
    struct termios raw;                // its settings while the screen is shown
    TermCaps caps;                     // what it can do
    std::atomic<int> raw_on{0};        // 1 while the screen and raw mode are on the terminal
    bool shown = false;                // between show_screen and end_screen (also while stopped)

    int out_capture = -1;              // memory file standing in for standard output
    int err_capture = -1;              // the printer command's standard error, likewise
    int saved_stdout = -1;             // standard output while captured
    std::atomic<int> captured{0};      // 1 while standard output goes to out_capture

    volatile sig_atomic_t winch = 0;   // SIGWINCH: the size changed
    volatile sig_atomic_t stop = 0;    // SIGTSTP: give the terminal back and stop
    volatile sig_atomic_t cont = 0;    // SIGCONT: the terminal may have been changed meanwhile

    Frame front, back;                 // what the terminal shows, what it is to show
    std::string out;                   // one frame's bytes
    uint64_t last_frame = 0;           // host time of the last frame drawn
    uint64_t last_look = 0;            // machine time the poller last considered a frame
    uint64_t frames = 0;               // frames that sent anything
    bool small_shown = false;          // the "enlarge the terminal" line is on the screen

    Ring<uint16_t, 256> keys;          // key words from the key thread to the poller
    std::thread key_thread;
    int key_stop = -1;                 // eventfd: the key thread ends
    std::atomic<bool> keyless{false};  // no keyboard: Enter is always waiting

    bool handlers_installed = false;
    bool catch_stop = false;           // SIGTSTP was not ignored at start: job control is ours
};

Terminal g_t;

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

void write_fd(int fd, const std::string &s) { write_fd(fd, s.data(), s.size()); }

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

std::string cap_str(const char *name) {
    const char *s = tigetstr(name);
    if (!s || s == (const char *)-1)
        return "";
    return s;
}

// A capability without parameters, ready to send.
std::string cap_plain(const char *name) { return tparm_text(cap_str(name)); }

bool locale_is_utf8() {
    const char *was = setlocale(LC_CTYPE, nullptr);
    std::string keep = was ? was : "C";
    setlocale(LC_CTYPE, "");
    const char *set = nl_langinfo(CODESET);
    bool utf8 = set && (strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "utf8") == 0);
    setlocale(LC_CTYPE, keep.c_str());
    return utf8;
}

void term_size() {
    struct winsize ws;
    if (g_t.fd >= 0 && ioctl(g_t.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        g_t.caps.term_rows = ws.ws_row;
        g_t.caps.term_cols = ws.ws_col;
    }
}

void on_winch(int) { g_t.winch = 1; }

void on_stop(int) {
    g_t.stop = 1;
    wake_idle();
}

void on_cont(int) {
    g_t.cont = 1;
    wake_idle();
}

// The screen and raw mode on the terminal (main thread).
void take_terminal() {
    tcsetattr(g_t.fd, TCSAFLUSH, &g_t.raw);
    g_t.raw_on = 1;
    write_fd(g_t.fd, g_t.caps.enter);
    term_size();
    g_t.front = Frame(); // unknown: the next frame is drawn whole
    g_t.small_shown = false;
}

// The terminal as it was found; async-signal-safe.
void give_terminal_back() {
    if (g_t.raw_on.exchange(0) == 1) {
        write_fd(g_t.fd, g_t.caps.leave);
        tcsetattr(g_t.fd, TCSAFLUSH, &g_t.saved);
    }
}

// Shown instead of the frame while the terminal is smaller than it.
void draw_too_small(const Frame &f) {
    char line[2][80];
    snprintf(line[0], sizeof line[0], "Enlarge the terminal to %dx%d", f.cols, f.rows);
    snprintf(line[1], sizeof line[1], "(now %dx%d; Esc aborts)", g_t.caps.term_cols, g_t.caps.term_rows);
    g_t.out += g_t.caps.sgr0;
    g_t.out += g_t.caps.clear;
    for (int r = 0; r < 2 && r < g_t.caps.term_rows; r++) {
        g_t.out += tparm_text(g_t.caps.cup, r, 0);
        g_t.out.append(line[r], strnlen(line[r], (size_t)g_t.caps.term_cols));
    }
    g_t.out += g_t.caps.civis;
}

void draw(bool force) {
    uint64_t t = host_us();
    if (!force && t - g_t.last_frame < kFrameUs)
        return;
    g_t.last_frame = t;
    g_t.out.clear();
    if (g_t.winch) {
        g_t.winch = 0;
        term_size();
        g_t.front.rows = 0; // drawn whole, after a clear
        g_t.small_shown = false;
    }
    capture_frame(&g_t.back);
    if (g_t.back.rows > g_t.caps.term_rows || g_t.back.cols > g_t.caps.term_cols) {
        if (!g_t.small_shown)
            draw_too_small(g_t.back);
        g_t.small_shown = true;
        g_t.front.rows = 0;
    } else {
        g_t.small_shown = false;
        render(g_t.caps, &g_t.front, g_t.back, &g_t.out);
    }
    if (!g_t.out.empty()) {
        write_fd(g_t.fd, g_t.out);
        g_t.frames++;
    }
}

void key_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    KeyParser parser;
    bool broke = false; // Ctrl-C was pressed once
    for (;;) {
        int timeout = key_pending(&parser) ? kEscQuietMs : -1;
        struct pollfd p[2] = {{g_t.fd, POLLIN, 0}, {g_t.key_stop, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            return;
        KeyBatch batch;
        int n = 0;
        if (p[0].revents & POLLIN) {
            n = read_keys(g_t.fd, &parser, &batch);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                if (errno == EIO && tcgetpgrp(g_t.fd) != getpgrp()) {
                    poll(nullptr, 0, 100); // in the background for a moment: not gone
                    continue;
                }
                kill(getpid(), SIGHUP); // the terminal went away
                return;
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            kill(getpid(), SIGHUP);
            return;
        } else if (r == 0 && key_pending(&parser)) {
            n = flush_escape(&parser, batch.words, kKeyRead + 1);
        }
        if (batch.ctrl_c) {
            if (broke) {
                kill(getpid(), SIGINT);
                return;
            }
            broke = true;
        }
        for (int i = 0; i < n; i++)
            g_t.keys.push(batch.words[i]);
        if (n > 0)
            wake_idle();
    }
}

void start_keys() {
    g_t.key_stop = eventfd(0, EFD_CLOEXEC);
    g_t.key_thread = std::thread(key_thread);
}

void stop_keys() {
    if (!g_t.key_thread.joinable())
        return;
    uint64_t one = 1;
    ssize_t k = ::write(g_t.key_stop, &one, sizeof one);
    (void)k;
    g_t.key_thread.join();
    ::close(g_t.key_stop);
    g_t.key_stop = -1;
}

// Ctrl-Z or SIGTSTP, on the main thread: the terminal back, the process stopped the way the
// shell expects (SIGTSTP's own action), and after SIGCONT everything taken again.
void stop_here() {
    g_t.stop = 0;
    stop_keys();
    give_terminal_back();
    struct sigaction dfl = {}, mine;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t tstp, was;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, &was);
    raise(SIGTSTP); // stopped here until SIGCONT
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    g_t.cont = 0;
    take_terminal();
    start_keys();
    draw(true);
}

void screen_poller(uint64_t now_us) {
    if (g_in_async || !g_t.shown)
        return;
    if (g_t.stop) {
        stop_here();
    } else if (g_t.cont) {
        g_t.cont = 0; // continued after a stop we did not see: raw mode and the screen again
        if (g_t.raw_on)
            take_terminal();
        draw(true);
    }
    // Keys first: a cheap look at the ring, a system call only when something came.
    uint16_t w;
    while (!g_t.keys.empty() && pcm::keys_waiting() < 15 && g_t.keys.pop(&w))
        pcm::push_key(w);
    // The machine's clock follows the host's in real use: a frame that is not due yet costs
    // no clock read of its own.
    if (now_us >= g_t.last_look && now_us - g_t.last_look < kFrameUs)
        return;
    g_t.last_look = now_us;
    draw(false);
}

// Whether fd is the terminal the screen is shown on. /dev/tty has a device number of its
// own, so for it the test is whether fd is the controlling terminal (tcgetpgrp answers).
bool is_screen_tty(int fd, bool screen_is_dev_tty) {
    if (!isatty(fd))
        return false;
    if (screen_is_dev_tty)
        return tcgetpgrp(fd) != -1;
    struct stat sa, sb;
    return fstat(fd, &sa) == 0 && fstat(g_t.fd, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void on_fatal_signal(int sig) {
    end_commands_now();
    restore_terminal_now();
    restore_ttys();
    signal(sig, SIG_DFL);
    raise(sig);
}

void at_exit() {
    restore_terminal_now();
    restore_ttys();
}

void on_signal(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

} // namespace

// ---- ttys ----

int remember_tty(int fd, const struct termios &saved) {
    for (int i = 0; i < 8; i++) {
        int expect = -1;
        if (g_t.ttys[i].fd.load() == -1) {
            g_t.ttys[i].saved = saved;
            if (g_t.ttys[i].fd.compare_exchange_strong(expect, fd))
                return i;
        }
    }
    return -1;
}

void forget_tty(int slot) {
    if (slot >= 0 && slot < 8)
        g_t.ttys[slot].fd.store(-1);
}

void restore_ttys() {
    for (TtySlot &s : g_t.ttys) {
        int fd = s.fd.exchange(-1);
        if (fd >= 0)
            tcsetattr(fd, TCSANOW, &s.saved);
    }
}

// ---- the terminal ----

bool load_caps(const char *term, int fd, TermCaps *caps, std::string *why) {
    if (!term || !*term) {
        *why = "TERM is not set";
        return false;
    }
    int err = 0;
    if (setupterm(term, fd, &err) != 0) {
        *why = err == -1 ? std::string("no terminfo database for TERM=") + term
                         : std::string("no terminfo entry for TERM=") + term;
        return false;
    }
    TermCaps c;
    c.cup = cap_str("cup");
    bool hardcopy = tigetflag("hc") > 0, generic = tigetflag("gn") > 0;
    if (c.cup.empty() || hardcopy || generic) {
        *why = std::string("the terminal (TERM=") + term + ") cannot move its cursor";
        del_curterm(cur_term);
        return false;
    }
    c.clear = cap_plain("clear");
    c.sgr0 = cap_plain("sgr0");
    c.bold = cap_plain("bold");
    c.rev = cap_plain("rev");
    c.smul = cap_plain("smul");
    c.setaf = cap_str("setaf");
    c.setab = cap_str("setab");
    c.setf = cap_str("setf");
    c.setb = cap_str("setb");
    c.colors = tigetnum("colors");
    if (c.colors < 0)
        c.colors = 0;
    c.civis = cap_plain("civis");
    c.cnorm = cap_plain("cnorm");
    c.smacs = cap_plain("smacs");
    c.rmacs = cap_plain("rmacs");
    std::string acsc = cap_str("acsc");
    for (size_t i = 0; i + 1 < acsc.size(); i += 2)
        if ((unsigned char)acsc[i] < 128)
            c.acs[(unsigned char)acsc[i]] = acsc[i + 1];
    c.last_cell_scrolls = tigetflag("am") > 0 && tigetflag("xenl") <= 0 && cap_str("rmam").empty();
    int rows = tigetnum("lines"), cols = tigetnum("cols");
    if (rows > 0 && cols > 0) {
        c.term_rows = rows;
        c.term_cols = cols;
    }
    std::string rmam = cap_plain("rmam"), rmcup = cap_plain("rmcup");
    c.enter = cap_plain("smcup") + cap_plain("enacs") + rmam + c.civis + c.sgr0 + c.clear;
    // Without an alternate screen the user's screen is gone anyway: a clear one is left.
    c.leave = c.sgr0 + c.cnorm + (rmam.empty() ? "" : cap_plain("smam")) + (rmcup.empty() ? c.clear : rmcup);
    del_curterm(cur_term);
    *caps = c;
    return true;
}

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
    if (tcgetattr(fd, &g_t.saved) != 0) {
        if (required) {
            *error = std::string("cannot use the terminal for the screen (SHEAFOUT_SCREEN=tty): ") + strerror(errno);
            ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }
    if (!load_caps(getenv("TERM"), fd, &g_t.caps, &why)) {
        ::close(fd);
        if (required) {
            *error = "cannot show the screen (SHEAFOUT_SCREEN=tty): " + why;
            return false;
        }
        report("no screen: " + why + "; the job runs without one (as with SHEAFOUT_SCREEN=none)");
        return true;
    }
    g_t.caps.utf8 = locale_is_utf8();
    g_t.fd = fd;
    // Standard output into a memory file while the screen covers the same terminal.
    if (is_screen_tty(1, dev_tty)) {
        g_t.out_capture = memfd_create("sheafout-stdout", MFD_CLOEXEC);
        g_t.err_capture = memfd_create("sheafout-stderr", MFD_CLOEXEC);
    }
    // The screen's terminal settings: raw, except that the suspend character still stops.
    struct termios t = g_t.saved;
    t.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INPCK | ISTRIP | IXON | INLCR | IGNCR);
    t.c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN);
    t.c_lflag |= ISIG;
    t.c_cc[VINTR] = _POSIX_VDISABLE; // Ctrl-C is a key (Ctrl-Break)
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_t.raw = t;
    return true;
}

bool terminal_open() { return g_t.fd >= 0; }
int child_stdout() { return g_t.out_capture; }
int child_stderr() { return g_t.err_capture; }

void show_screen() {
    if (g_t.fd < 0)
        return;
    install_exit_handlers();
    // Job control is ours unless the parent ignores SIGTSTP (it then has none to offer).
    struct sigaction was;
    sigaction(SIGTSTP, nullptr, &was);
    g_t.catch_stop = was.sa_handler != SIG_IGN;
    if (!g_t.catch_stop)
        g_t.raw.c_lflag &= ~(tcflag_t)ISIG;
    on_signal(SIGWINCH, on_winch);
    on_signal(SIGCONT, on_cont);
    if (g_t.catch_stop)
        on_signal(SIGTSTP, on_stop);
    fflush(stdout);
    if (g_t.out_capture >= 0) {
        g_t.saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(g_t.out_capture, 1);
        g_t.captured = 1;
    }
    hold_reports(true);
    g_t.shown = true;
    take_terminal();
    start_keys();
    pcm::core::m().pollers.push_back(screen_poller);
    draw(true);
}

void end_screen() {
    if (g_t.fd < 0 || !g_t.shown)
        return;
    stop_keys();
    if (g_t.raw_on)
        draw(true); // the last frame, whatever the rate
    fflush(stdout);
    g_t.shown = false;
    if (g_t.catch_stop)
        on_signal(SIGTSTP, SIG_DFL);
    restore_terminal_now();
    hold_reports(false);
}

uint64_t frames_drawn() { return g_t.frames; }

void restore_terminal_now() {
    give_terminal_back();
    if (g_t.captured.exchange(0) == 1) {
        dup2(g_t.saved_stdout, 1);
        copy_capture(g_t.out_capture, 1);
        copy_capture(g_t.err_capture, 2);
    }
}

void install_exit_handlers() {
    if (g_t.handlers_installed)
        return;
    g_t.handlers_installed = true;
    atexit(at_exit);
    for (int s : kEndingSignals) {
        struct sigaction sa = {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(s, &sa, nullptr);
    }
}

// ---- no keyboard ----

void set_keyless(bool on) { g_t.keyless = on; }

void idle_hook() {
    if (g_t.keyless && !g_in_async && pcm::keys_waiting() == 0)
        pcm::push_key(KEY_ENTER); // nobody can press a key, so one is always there
}

} // namespace real
