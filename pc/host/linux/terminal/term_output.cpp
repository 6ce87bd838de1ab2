// term_output.cpp - what goes to the terminal while the screen is shown: its modes on and
// off, and the frames.
//
// Mode sequences sent here (from the terminfo entry; the cell, colour and cursor sequences
// are screen.cpp's):
//   smcup / rmcup   alternate screen on / off (the user's screen back)
//   enacs           line-drawing set made available (terminals that need it)
//   rmam / smam     auto margins off (the last cell of a row never wraps) / on again
//   civis / cnorm   cursor hidden / normal
//   sgr0, clear     attributes off, clear the screen
//
// The active page of the emulated text buffer is drawn at most kFrameUs apart and once more
// at the end; only cells that changed are sent, in one write. A terminal smaller than the
// frame shows a line asking for a larger one instead, and the frame as soon as it is large
// enough; any resize (SIGWINCH, which only sets a flag) redraws the whole screen.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/linux/process/process.h"
#include "pc/host/linux/terminal/terminal.h"

namespace real {

namespace {

void term_size() {
    struct winsize ws;
    if (g_t.fd >= 0 && ioctl(g_t.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        g_t.caps.term_rows = ws.ws_row;
        g_t.caps.term_cols = ws.ws_col;
    }
}

void on_winch(int) { g_t.winch = 1; }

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

} // namespace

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

void watch_size() {
    struct sigaction sa = {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

void take_terminal() {
    // Said before it is done: an end between the two gives back a terminal that was not
    // taken yet (harmless), never leaves one raw that the undo step does not know of.
    g_t.raw_on = 1;
    tcsetattr(g_t.fd, TCSAFLUSH, &g_t.raw);
    write_fd(g_t.fd, g_t.caps.enter);
    term_size();
    g_t.front = Frame(); // unknown: the next frame is drawn whole
    g_t.small_shown = false;
}

void give_terminal_back() {
    if (g_t.raw_on.exchange(0) == 1) {
        write_fd(g_t.fd, g_t.caps.leave);
        tcsetattr(g_t.fd, TCSAFLUSH, &g_t.saved);
    }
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

} // namespace real
