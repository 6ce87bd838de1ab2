// tty_line.cpp - a UART's line bridged to a host tty (a serial device or a pty): its
// settings, and the machine's side of the line.
//
// The format the program programs (divisor, data bits, parity, stop bits) becomes the tty's
// termios; DTR and RTS become TIOCMBIS/TIOCMBIC, a break TIOCSBRK/TIOCCBRK; CTS, DSR, RI and
// DCD come from TIOCMGET, read at most every kModemPollUs. A pty has no modem lines (the
// ioctls fail with ENOTTY or EINVAL): it is taken as a null-modem cable with CTS and DSR
// looped on. The machine's side never blocks: bytes the program sends leave the UART at the
// programmed speed (the machine's timing) and go into a ring that the I/O thread
// (line_io.cpp) writes to the tty; while the tty does not take them (a slow peer) the ring
// fills and CTS reads off from its half, so nothing is lost. Received bytes reach the UART
// one per character time. Every call here runs on the main thread, never in signal context
// (the UART model queues what a signal's interrupt body changes).
//
// The tty's own settings are saved when it is opened (at the start when the command line
// chooses the port, else when the program first programs the UART) and put back when the
// line is closed at the end of the run, or by the exit table's undo step on any other way out.
//
// One program per line, as serial tools agree: an advisory lock (flock) and TIOCEXCL while
// the line is open; a line that another program holds is refused before anything on it is
// changed. The terminal the screen is on is refused as a line.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/linux/lines/lines.h"
#include "pc/hw.h"

namespace real {

bool set_custom_speed(int fd, uint32_t baud); // speed2.cpp: termios2 BOTHER

namespace {

// At the end, what the program sent goes out before the tty gets its settings back, for as
// long as the tty keeps taking it; one that takes nothing for this long is given up on
// (the job's own drain has given up on such a printer already).
constexpr uint64_t kCloseStillUs = 1000000;

void undo_tty(void *data) {
    const TtyUndo *u = (const TtyUndo *)data;
    if (u->brk.load())
        ioctl(u->fd, TIOCCBRK);
    tcsetattr(u->fd, TCSANOW, &u->saved);
    if (u->clear_exclusive)
        ioctl(u->fd, TIOCNXCL);
}

} // namespace

bool TtyLine::open(std::string *error) {
    if (fd >= 0)
        return true;
    int f = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        if (errno == EBUSY)
            *error = label() + " is in use by another program (opened for exclusive use)";
        else
            *error = "cannot open " + label() + ": " + strerror(errno);
        return false;
    }
    if (tcgetattr(f, &saved) != 0) {
        int e = errno;
        ::close(f);
        *error = "cannot use " + label() + ": " + (e == ENOTTY ? std::string("not a tty (for a file, use file:PATH)")
                                                                : std::string(strerror(e)));
        return false;
    }
    // Nothing on the tty is changed before it is known to be ours.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(f);
        *error = e == EWOULDBLOCK ? label() + " is in use by another program"
                                  : "cannot lock " + label() + ": " + strerror(e);
        return false;
    }
    if (refused_as_screen(f)) {
        ::close(f);
        *error = label() + " is the terminal the screen is on; wire " + name +
                 " to another tty, or set SHEAFOUT_SCREEN=none";
        return false;
    }
#ifdef TIOCGEXCL
    if (ioctl(f, TIOCGEXCL, &was_exclusive) != 0)
        was_exclusive = 0;
#endif
    undo.fd = f;
    undo.saved = saved;
    undo.clear_exclusive = !was_exclusive;
    undo.brk = false;
    undo_slot = add_undo(UndoWhen::lines, undo_tty, &undo);
    if (undo_slot < 0) {
        ::close(f);
        *error = "cannot open " + label() + ": " + undo_table_full();
        return false;
    }
    ioctl(f, TIOCEXCL); // root is not kept out by it; the lock above holds for everyone
    fd = f;
    now = saved;
    cfmakeraw(&now);
    now.c_cflag |= CREAD | CLOCAL; // the program reads DCD itself; open and reads never wait for it
    now.c_cflag &= ~(tcflag_t)CRTSCTS;
    now.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    now.c_cc[VMIN] = 0;
    now.c_cc[VTIME] = 0;
    apply_format();
    int bits = 0;
    no_modem_lines = ioctl(fd, TIOCMGET, &bits) != 0;
    apply_control();
    if (brk) {
        undo.brk = true;
        ioctl(fd, TIOCSBRK);
    }
    read_modem(true);
    start_io();
    return true;
}

uint32_t TtyLine::unsent() {
    int q = 0;
    if (fd < 0 || ioctl(fd, TIOCOUTQ, &q) != 0 || q < 0)
        q = 0;
    return tx.count() + (uint32_t)q;
}

void TtyLine::close() {
    if (fd < 0)
        return;
    uint32_t left = unsent();
    uint64_t moved = host_us();
    while (left > 0 && !hangup) {
        usleep(1000);
        uint32_t now_left = unsent();
        if (now_left < left)
            moved = host_us();
        else if (host_us() - moved >= kCloseStillUs)
            break;
        left = now_left;
    }
    stop_io();
    if (left > 0 && !hangup) {
        tcflush(fd, TCOFLUSH); // a close never waits on a tty that takes nothing
        report(label() + ": " + std::to_string(left) + " bytes that the line did not take were dropped");
    }
    if (brk)
        ioctl(fd, TIOCCBRK);
    tcsetattr(fd, TCSANOW, &saved);
    if (!was_exclusive)
        ioctl(fd, TIOCNXCL);
    drop_undo(undo_slot);
    undo_slot = -1;
    ::close(fd);
    fd = -1;
    if (lost)
        report(label() + ": bytes were lost (the tty did not take them)");
    std::string why;
    if (gone(&why))
        report(why);
}

bool TtyLine::gone(std::string *why) {
    if (!hangup)
        return false;
    int e = hangup_errno;
    *why = label() + (e ? std::string(": ") + strerror(e) : std::string(": the line hung up")) +
           " (the device went away)";
    return true;
}

void TtyLine::apply_format() {
    if (fd < 0 || !fmt_known)
        return;
    struct termios t = now;
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[(fmt_data - 5) & 3];
    switch (fmt_parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break; // stick 1
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;          // stick 0
    default: break;
    }
    if (fmt_stop >= 2)
        t.c_cflag |= CSTOPB;
    unsigned sp = termios_speed(fmt_baud);
    if (sp) {
        cfsetispeed(&t, (speed_t)sp);
        cfsetospeed(&t, (speed_t)sp);
    }
    tcsetattr(fd, TCSANOW, &t);
    now = t;
    if (!sp && fmt_baud)
        set_custom_speed(fd, fmt_baud); // no Bnnnn constant (7200 baud): the exact rate
}

void TtyLine::apply_control() {
    if (fd < 0 || no_modem_lines)
        return;
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ioctl(fd, ctl_dtr ? TIOCMBIS : TIOCMBIC, &dtr); // errors (ENOTTY, EINVAL) mean no such lines
    ioctl(fd, ctl_rts ? TIOCMBIS : TIOCMBIC, &rts);
}

void TtyLine::read_modem(bool force) {
    uint64_t t = host_us();
    if (!force && t - modem_read_us < kModemPollUs)
        return;
    modem_read_us = t;
    if (no_modem_lines) {
        modem_bits = UART_MSR_CTS | UART_MSR_DSR;
        return;
    }
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) {
        modem_bits = UART_MSR_CTS | UART_MSR_DSR;
        return;
    }
    uint8_t m = 0;
    if (bits & TIOCM_CTS) m |= UART_MSR_CTS;
    if (bits & TIOCM_DSR) m |= UART_MSR_DSR;
    if (bits & TIOCM_RNG) m |= UART_MSR_RI;
    if (bits & TIOCM_CAR) m |= UART_MSR_DCD;
    modem_bits = m;
}

// ---- the machine's side ----

void TtyLine::format(uint32_t baud, int data_bits, char parity, int stop_bits, uint64_t) {
    fmt_known = true;
    fmt_baud = baud;
    fmt_data = data_bits;
    fmt_parity = parity;
    fmt_stop = stop_bits;
    if (baud) {
        int frame = 1 + data_bits + (parity != 'N' ? 1 : 0) + stop_bits;
        char_us = (uint64_t)frame * 1000000u / baud;
        open_on_first_use(this);
        apply_format(); // divisor 0 (the UART before the program set it) leaves the tty alone
    }
}

void TtyLine::control(bool dtr, bool rts, uint64_t) {
    ctl_dtr = dtr;
    ctl_rts = rts;
    if (dtr || rts)
        open_on_first_use(this);
    apply_control();
}

void TtyLine::line_break(bool on, uint64_t) {
    brk = on;
    if (fd >= 0) {
        if (on)
            undo.brk = true; // before the break: the exit table's step clears it
        ioctl(fd, on ? TIOCSBRK : TIOCCBRK); // a pty has no break: ENOTTY, nothing to do
        if (!on)
            undo.brk = false;
    }
}

void TtyLine::sent(uint8_t byte, uint64_t) {
    open_on_first_use(this);
    if (fd < 0 || hangup)
        return;
    if (!tx.push(byte))
        lost = 1;
    // The I/O thread looks every kIoPeriodMs by itself; it is woken early only when
    // bytes pile up, so a slow line costs a wake-up per batch, not per byte.
    if (tx.count() == kTxRing / 8)
        poke();
}

uint8_t TtyLine::modem(uint64_t) {
    if (fd < 0 || hangup)
        return 0;
    read_modem(false);
    uint8_t m = (uint8_t)modem_bits;
    if (tx.count() > kTxRing / 2)
        m &= (uint8_t)~UART_MSR_CTS; // the tty is behind: hold the program back
    return m;
}

int TtyLine::receive(uint64_t t_us) {
    if (fd < 0 || t_us < next_rx_us)
        return -1;
    bool was_full = rx.count() == rx.capacity();
    uint8_t b;
    if (!rx.pop(&b))
        return -1;
    next_rx_us = t_us + char_us;
    if (was_full)
        poke();
    return b;
}

uint64_t TtyLine::next_event(uint64_t t_us) {
    if (fd < 0)
        return UINT64_MAX;
    if (!rx.empty())
        return next_rx_us > t_us ? next_rx_us : t_us + 1;
    return t_us + kModemPollUs; // modem lines, the ring's fill and input are looked at again
}

} // namespace real
