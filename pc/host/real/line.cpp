// line.cpp - a UART's line bridged to a host tty (a serial device or a pty), or to a file
// that acts as a printer which is always ready.
//
// Tty line: the format the program programs (divisor, data bits, parity, stop bits) becomes
// the tty's termios; DTR and RTS become TIOCMBIS/TIOCMBIC; CTS, DSR, RI and DCD come from
// TIOCMGET, read at most every kModemPollUs. A pty has no modem lines (the ioctls fail with
// ENOTTY or EINVAL): it is taken as a null-modem cable with CTS and DSR looped on. One I/O
// thread per line moves bytes between the tty and two lock-free rings, so that the
// machine's side (receive, sent, modem, next_event) never blocks and may run inside the
// asynchronous delivery's signal handler. Bytes the program sends leave the UART at the
// programmed speed (the machine's timing) and are written to the tty as they leave; while
// the tty does not take them (a slow peer) the ring fills and CTS reads off from its half,
// so nothing is lost. Received bytes reach the UART one per character time.
//
// The tty's own settings are saved when it is opened (at the start when the command line
// chooses the port, else when the program first programs the UART) and put back when the
// line is closed at the end of the run, or by the exit handlers on any other way out.
//
// One program per line, as serial tools agree: an advisory lock (flock) and TIOCEXCL while
// the line is open; a line that another program holds is refused before anything on it is
// changed. The terminal the screen is on is refused as a line.
//
// A line that goes away (a pty whose far side closed, an adapter unplugged: POLLHUP, EIO,
// ENXIO) is seen by the I/O thread at once; gone() tells the main thread, which reports it
// and ends the run (session.cpp). The machine's side never waits for a tty.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "pc/host/real/host.h"
#include "pc/host/real/real.h"
#include "pc/host/real/ring.h"

namespace real {

bool set_custom_speed(int fd, uint32_t baud); // speed2.cpp: termios2 BOTHER

namespace {

constexpr uint64_t kModemPollUs = 5000; // how often the modem lines are read
constexpr uint32_t kTxRing = 8192;
constexpr uint32_t kRxRing = 4096;
constexpr int kIoPeriodMs = 20;          // the I/O thread's own look at the transmit ring
// At the end, what the program sent goes out before the tty gets its settings back, for as
// long as the tty keeps taking it; one that takes nothing for this long is given up on
// (the job's own drain has given up on such a printer already).
constexpr uint64_t kCloseStillUs = 1000000;

struct Lines {
    std::atomic<bool> any_failed{false}; // a line could not be opened on first use
    bool refuse_screen = false;          // the screen is shown: its terminal is no line
};
Lines g_lines;

// Whether fd is the terminal the screen is on: the controlling terminal (the screen opens
// /dev/tty), or standard output when that is a tty (the screen's other choice).
bool is_screen_terminal(int fd) {
    pid_t sid = getsid(0);
    if (sid > 0 && tcgetsid(fd) == sid)
        return true;
    struct stat a, b;
    return isatty(1) && fstat(fd, &a) == 0 && fstat(1, &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

// A line is opened when the program first uses it; one that cannot be opened is reported
// once and stays failed.
template <class L> void open_on_first_use(L *line) {
    if (line->fd >= 0 || line->open_failed)
        return;
    std::string error;
    if (!line->open(&error)) {
        line->open_failed = 1;
        g_lines.any_failed = true;
        report(error);
    }
}

struct FileLine : HostLine {
    std::string path, name;
    int fd = -1;
    volatile sig_atomic_t bad = 0;
    volatile sig_atomic_t open_failed = 0;

    bool open(std::string *error) override {
        if (fd >= 0)
            return true;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            *error = "cannot open " + name + " (SHEAFOUT_" + name + ") 'file:" + path + "': " + strerror(errno);
            return false;
        }
        return true;
    }
    void close() override {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (bad)
            report(name + " (SHEAFOUT_" + name + ") 'file:" + path + "': write failed: bytes were lost");
    }
    bool failed() const override { return bad || open_failed; }
    bool gone(std::string *) override { return false; }
    void first_use() { open_on_first_use(this); }
    void format(uint32_t baud, int, char, int, uint64_t) override {
        if (baud)
            first_use();
    }
    void control(bool dtr, bool rts, uint64_t) override {
        if (dtr || rts)
            first_use();
    }
    void sent(uint8_t byte, uint64_t) override {
        first_use();
        if (fd < 0)
            return;
        for (;;) {
            ssize_t k = ::write(fd, &byte, 1);
            if (k == 1)
                return;
            if (k < 0 && errno == EINTR)
                continue;
            bad = 1;
            g_lines.any_failed = true;
            return;
        }
    }
    uint8_t modem(uint64_t) override { return fd >= 0 ? (uint8_t)(UART_MSR_CTS | UART_MSR_DSR) : 0; }
    int receive(uint64_t) override { return -1; }
    bool quiet(uint64_t t_us, uint8_t seen) override { return modem(t_us) == seen; }
    ~FileLine() override { close(); }
};

struct TtyLine : HostLine {
    std::string path, name;
    int fd = -1;
    int was_exclusive = 0;       // TIOCEXCL as found
    int wake = -1;               // eventfd: the I/O thread looks again (bytes to send, room, stop)
    int slot = -1;               // in the exit handlers' tty table
    struct termios saved {};
    struct termios now {};
    std::thread io;
    std::atomic<bool> stop{false};
    Ring<uint8_t, kTxRing> tx;    // machine -> tty
    Ring<uint8_t, kRxRing> rx;    // tty -> machine
    std::atomic<bool> hangup{false}; // the tty went away (set by the I/O thread)
    std::atomic<int> hangup_errno{0}; // why, when a call said so (0: POLLHUP)
    volatile sig_atomic_t open_failed = 0;
    volatile sig_atomic_t lost = 0; // bytes that found the transmit ring full
    // Modem lines as last read, and when.
    volatile sig_atomic_t modem_bits = 0;
    uint64_t modem_read_us = 0;
    bool no_modem_lines = false; // a pty: null modem
    // Receive pacing: one byte per character time.
    uint64_t char_us = 1042;     // 10 bits at 9600 baud
    uint64_t next_rx_us = 0;
    // The format last asked for, applied again when the tty opens late.
    bool fmt_known = false;
    uint32_t fmt_baud = 0;
    int fmt_data = 8, fmt_stop = 1;
    char fmt_parity = 'N';
    bool ctl_dtr = false, ctl_rts = false;

    std::string label() const { return name + " (SHEAFOUT_" + name + ") '" + path + "'"; }

    bool open(std::string *error) override {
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
        if (g_lines.refuse_screen && is_screen_terminal(f)) {
            ::close(f);
            *error = label() + " is the terminal the screen is on; wire " + name +
                     " to another tty, or set SHEAFOUT_SCREEN=none";
            return false;
        }
#ifdef TIOCGEXCL
        if (ioctl(f, TIOCGEXCL, &was_exclusive) != 0)
            was_exclusive = 0;
#endif
        ioctl(f, TIOCEXCL); // root is not kept out by it; the lock above holds for everyone
        fd = f;
        slot = remember_tty(fd, saved);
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
        read_modem(true);
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        io = std::thread([this] { run_io(); });
        return true;
    }

    // Bytes still waiting in the ring and in the kernel's queue.
    uint32_t unsent() const {
        int q = 0;
        if (fd < 0 || ioctl(fd, TIOCOUTQ, &q) != 0 || q < 0)
            q = 0;
        return tx.count() + (uint32_t)q;
    }

    void close() override {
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
        stop = true;
        poke();
        if (io.joinable())
            io.join();
        if (left > 0 && !hangup) {
            tcflush(fd, TCOFLUSH); // a close never waits on a tty that takes nothing
            report(label() + ": " + std::to_string(left) + " bytes that the line did not take were dropped");
        }
        tcsetattr(fd, TCSANOW, &saved);
        if (!was_exclusive)
            ioctl(fd, TIOCNXCL);
        forget_tty(slot);
        slot = -1;
        ::close(fd);
        fd = -1;
        ::close(wake);
        wake = -1;
        if (lost)
            report(label() + ": bytes were lost (the tty did not take them)");
        std::string why;
        if (gone(&why))
            report(why);
    }

    bool failed() const override { return open_failed || lost || hangup; }

    bool gone(std::string *why) override {
        if (!hangup)
            return false;
        int e = hangup_errno;
        *why = label() + (e ? std::string(": ") + strerror(e) : std::string(": the line hung up")) +
               " (the device went away)";
        return true;
    }

    void poke() {
        if (wake >= 0) {
            uint64_t one = 1;
            ssize_t k = ::write(wake, &one, sizeof one);
            (void)k;
        }
    }

    void first_use() { open_on_first_use(this); }

    void apply_format() {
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

    void apply_control() {
        if (fd < 0 || no_modem_lines)
            return;
        int dtr = TIOCM_DTR, rts = TIOCM_RTS;
        ioctl(fd, ctl_dtr ? TIOCMBIS : TIOCMBIC, &dtr); // errors (ENOTTY, EINVAL) mean no such lines
        ioctl(fd, ctl_rts ? TIOCMBIS : TIOCMBIC, &rts);
    }

    void read_modem(bool force) {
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
    void format(uint32_t baud, int data_bits, char parity, int stop_bits, uint64_t) override {
        fmt_known = true;
        fmt_baud = baud;
        fmt_data = data_bits;
        fmt_parity = parity;
        fmt_stop = stop_bits;
        if (baud) {
            int frame = 1 + data_bits + (parity != 'N' ? 1 : 0) + stop_bits;
            char_us = (uint64_t)frame * 1000000u / baud;
            first_use();
            apply_format(); // divisor 0 (the UART before the program set it) leaves the tty alone
        }
    }
    void control(bool dtr, bool rts, uint64_t) override {
        ctl_dtr = dtr;
        ctl_rts = rts;
        if (dtr || rts)
            first_use();
        apply_control();
    }
    void sent(uint8_t byte, uint64_t) override {
        first_use();
        if (fd < 0 || hangup)
            return;
        if (!tx.push(byte))
            lost = 1;
        // The I/O thread looks every kIoPeriodMs by itself; it is woken early only when
        // bytes pile up, so a slow line costs a wake-up per batch, not per byte.
        if (tx.count() == kTxRing / 8)
            poke();
    }
    uint8_t modem(uint64_t) override {
        if (fd < 0 || hangup)
            return 0;
        read_modem(false);
        uint8_t m = (uint8_t)modem_bits;
        if (tx.count() > kTxRing / 2)
            m &= (uint8_t)~UART_MSR_CTS; // the tty is behind: hold the program back
        return m;
    }
    int receive(uint64_t t_us) override {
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
    // An open tty changes by itself (modem lines, input, the ring's fill): asked at every step.
    bool quiet(uint64_t, uint8_t seen) override { return fd < 0 && seen == 0; }
    uint64_t next_event(uint64_t t_us) override {
        if (fd < 0)
            return UINT64_MAX;
        if (!rx.empty())
            return next_rx_us > t_us ? next_rx_us : t_us + 1;
        return t_us + kModemPollUs; // modem lines, the ring's fill and input are looked at again
    }

    // ---- the I/O thread ----
    void run_io() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (!stop) {
            struct pollfd p[2];
            p[0].fd = hangup ? -1 : fd;
            p[0].events = (short)((rx.count() < rx.capacity() ? POLLIN : 0) | (tx.empty() ? 0 : POLLOUT));
            p[0].revents = 0;
            p[1].fd = wake;
            p[1].events = POLLIN;
            p[1].revents = 0;
            if (poll(p, 2, kIoPeriodMs) < 0 && errno != EINTR)
                break;
            if (p[1].revents & POLLIN) {
                uint64_t v;
                ssize_t k = ::read(wake, &v, sizeof v);
                (void)k;
            }
            ssize_t got = 0;
            if (p[0].revents & POLLIN) {
                uint8_t buf[512];
                uint32_t room = rx.capacity() - rx.count();
                ssize_t k = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
                for (ssize_t i = 0; i < k; i++)
                    rx.push(buf[i]);
                if (k > 0)
                    wake_idle();
                else if (k < 0 && errno != EAGAIN && errno != EINTR)
                    went_away(errno); // EIO: a pty whose far side closed, an adapter unplugged
                got = k;
            }
            if (p[0].revents & POLLOUT) {
                const uint8_t *run;
                uint32_t n = tx.peek_run(&run);
                ssize_t k = n ? ::write(fd, run, n) : 0;
                if (k > 0)
                    tx.drop((uint32_t)k);
                else if (k < 0 && errno != EAGAIN && errno != EINTR)
                    went_away(errno);
            }
            // The peer is gone (a pty's other side closed): lines down, once what it sent
            // before is read.
            if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && got <= 0)
                went_away(0);
        }
    }

    void went_away(int e) {
        if (hangup)
            return;
        hangup_errno = e;
        hangup = true;
        wake_idle(); // the main thread looks at once, also from a sleep
    }

    ~TtyLine() override { close(); }
};

} // namespace

unsigned termios_speed(uint32_t baud) {
    static const struct {
        uint32_t baud;
        speed_t code;
    } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
                 {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
                 {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
                 {57600, B57600}, {115200, B115200}};
    for (const auto &e : table)
        if (e.baud == baud)
            return (unsigned)e.code;
    return 0;
}

std::shared_ptr<HostLine> make_line(const std::string &setting, const std::string &name) {
    if (setting.compare(0, 5, "file:") == 0) {
        auto l = std::make_shared<FileLine>();
        l->path = setting.substr(5);
        l->name = name;
        return l;
    }
    auto l = std::make_shared<TtyLine>();
    l->path = setting;
    l->name = name;
    return l;
}

void refuse_screen_terminal(bool on) { g_lines.refuse_screen = on; }

bool line_failed_early() { return g_lines.any_failed.load(); }

} // namespace real
