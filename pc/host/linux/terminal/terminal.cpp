// terminal.cpp - the user's terminal as the PC's screen and keyboard: opening it, the
// screen's life, and giving it back.
//
// What the terminal can do comes from its terminfo entry (libtinfo). A terminal without
// cursor addressing (TERM=dumb, an unknown TERM, no entry) gets no screen: one line on
// standard error says why, and the job runs as with SHEAFOUT_SCREEN=none.
//
// The screen comes up (raw mode, the alternate screen, the key reader) only at the first frame
// that differs from the blank one of the set-up, so that a run that shows nothing (--help, a
// usage error, a device that cannot be opened) leaves the terminal untouched. From then on
// the screen's poller (at machine calls, never in signal context) takes job control's steps,
// moves the keys read into the BIOS buffer and draws the frames (term_output.cpp). Standard
// output that the program writes while the screen is shown on the same terminal (the
// page-table dump) goes into a memory file and is copied to the real standard output after
// the terminal has left the alternate screen; into a pipe or a file it goes as is.
//
// Giving back: restore_terminal_now() leaves raw mode and the alternate screen, shows the
// cursor and copies the captured output out. It is async-signal-safe and idempotent, runs at
// the normal end, and is the terminal's undo step on every other way out (exits.cpp).
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/linux/process/process.h"
#include "pc/host/linux/terminal/terminal.h"
#include "pc/host/machine/machine.h"

#include <term.h> // last: its capability macros would rename words of the headers above

namespace real {

Terminal g_t;

namespace {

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

bool same_cells(const Frame &a, const Frame &b) {
    if (a.rows != b.rows || a.cols != b.cols || a.mono != b.mono)
        return false;
    for (int r = 0; r < a.rows; r++)
        if (memcmp(&a.cells[r * kFrameStride], &b.cells[r * kFrameStride], (size_t)a.cols * sizeof a.cells[0]))
            return false;
    return true;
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

// The first frame that is not the blank one: the screen and the keys come up.
void come_up() {
    g_t.up = true;
    take_terminal();
    start_keys(g_t.fd);
    draw(true);
}

void screen_poller(uint64_t now_us) {
    if (!g_t.shown)
        return;
    job_control_step();
    keys_to_bios(); // a cheap look at the ring, a system call only when something came
    // The machine's clock follows the host's in real use: a frame that is not due yet costs
    // no clock read of its own.
    if (now_us >= g_t.last_look && now_us - g_t.last_look < kFrameUs)
        return;
    g_t.last_look = now_us;
    if (g_t.up) {
        draw(false);
        return;
    }
    capture_frame(&g_t.back);
    if (!same_cells(g_t.back, g_t.blank))
        come_up();
}

void undo_terminal(void *) { restore_terminal_now(); }

} // namespace

void screen_come_up() {
    if (g_t.shown && !g_t.up)
        come_up();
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
        report("no screen: " + why + "; the job runs without one (as with SHEAFOUT_SCREEN=none); Ctrl-C aborts it");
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

bool show_screen(std::string *error) {
    if (g_t.fd < 0)
        return true;
    install_exit_handlers();
    if (g_t.undo_slot < 0)
        g_t.undo_slot = add_undo(UndoWhen::terminal, undo_terminal, nullptr);
    if (g_t.undo_slot < 0) {
        *error = "cannot show the screen on the terminal: " + undo_table_full();
        return false;
    }
    start_job_control(&g_t.raw);
    watch_size();
    fflush(stdout);
    if (g_t.out_capture >= 0) {
        g_t.saved_stdout = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(g_t.out_capture, 1);
        g_t.captured = 1;
    }
    hold_reports(true);
    g_t.shown = true;
    g_t.up = false;
    capture_frame(&g_t.blank);
    pcm::add_poller(screen_poller);
    return true;
}

void end_screen() {
    if (g_t.fd < 0 || !g_t.shown)
        return;
    stop_keys();
    if (g_t.raw_on)
        draw(true); // the last frame, whatever the rate
    fflush(stdout);
    g_t.shown = false;
    g_t.up = false;
    end_job_control();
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

} // namespace real
