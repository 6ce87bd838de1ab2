// printer.cpp - the DOS printer device (handle 4) on a device, a file or a FIFO, the
// buffer every kind of printer shares, and the choice of kind from SHEAFOUT_PRN.
//
// The program's bytes go into the host's own buffer (kPrinterBuffer) and leave from there on
// a non-blocking descriptor: at a page end, when kHandOver bytes are held, at every idle step
// and when the program asks whether everything has left (INT 21h 4407h). A regular file,
// which takes everything at once, gathers instead: kFileGather bytes a write, the rest at
// idle steps, drains, the end, and through the exit table at any other way out. A DOS write takes
// what fits, so a device that stops (out of paper, a pty nobody reads, a FIFO without
// reader) makes the program see a printer that is not ready instead of holding it in a
// system call. A write that fails is reported once and everything after it is refused.
//
// A device, file or FIFO is locked (flock) while the program has it open, so two jobs never
// mix their pages: at the start a second job on a file or device says that it waits, and
// waits for the first to end; on a FIFO, opened only once a process reads it, the lock is
// taken like the open, at idle steps, while the job shows the printer as not ready.
//
// Commands are command_printer.cpp's, sockets socket_printer.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/host/linux/terminal/terminal.h"
#include "pc/host/machine/machine.h"

namespace real {

namespace {
constexpr int kQueueNone = 0;   // a file or a device that keeps no count
constexpr int kQueueRead = 1;   // a pipe or FIFO: FIONREAD, what its reader has not read
constexpr int kQueueOutput = 2; // a tty or socket: TIOCOUTQ (SIOCOUTQ), not sent or not acknowledged
} // namespace

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t now_ms() { return host_us() / 1000; }

// ---- the buffer ----

long StreamPrinter::offer(const uint8_t *data, size_t n) {
    if (bad)
        return -1;
    if (gathers) {
        if (used + n > cap)
            pump();
        if (bad)
            return -1;
        size_t k = std::min(n, cap - used);
        if (head + used + k > cap) { // only after a short write: the exit step must not see it half moved
            NoEnding hold;
            memmove(buf.get(), buf.get() + head, used);
            head = 0;
        }
        memcpy(buf.get() + head + used, data, k);
        // The exit step may run between any two steps here: it sees the bytes once counted.
        std::atomic_signal_fence(std::memory_order_release);
        used += k;
        return (long)k;
    }
    if (used + n > kPrinterBuffer)
        pump(); // room first
    if (bad)
        return -1;
    // A write that would be handed over at once, with nothing held before it, goes to the
    // device from where it is; only what the device does not take now is kept.
    size_t sent = 0;
    bool hand_over = n >= kHandOver || memchr(data, '\f', n);
    if (used == 0 && hand_over && ready()) {
        long k = hand(data, n);
        after_pump();
        if (k < 0 || bad)
            return -1;
        sent = (size_t)k;
        data += sent;
        n -= sent;
        hand_over = false; // the device has just said what it takes
    }
    size_t k = std::min(n, kPrinterBuffer - used);
    if (head + used + k > kPrinterBuffer) {
        memmove(buf.get(), buf.get() + head, used);
        head = 0;
    }
    memcpy(buf.get() + head + used, data, k);
    used += k;
    // A page is never held back: a printer never waits for more than one.
    if (hand_over || used >= kHandOver)
        pump();
    return bad ? -1 : (long)(sent + k);
}

bool StreamPrinter::write(const uint8_t *data, size_t n) {
    while (n > 0) {
        long k = offer(data, n);
        if (k < 0)
            return false;
        data += k;
        n -= (size_t)k;
        if (n > 0) { // full: until the device takes some
            if (fd >= 0) {
                struct pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, 10);
            } else {
                sleep_ms(10);
            }
        }
    }
    return !bad;
}

bool StreamPrinter::drained() {
    pump();
    check_reader();
    return bad || (used == 0 && queued() == 0); // a failed printer takes nothing more
}

long StreamPrinter::unsent() {
    check_reader();
    return (long)(bad ? lost : used + queued());
}

void StreamPrinter::check_reader() {
    if (bad || queue_kind != kQueueRead || fd < 0)
        return;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLERR) && queued() > 0)
        fail(what + ": write failed: " + strerror(EPIPE));
}

bool StreamPrinter::flush() {
    pump();
    return !bad;
}

ssize_t StreamPrinter::put(const uint8_t *data, size_t n) { return ::write(fd, data, n); }

long StreamPrinter::hand(const uint8_t *data, size_t n) {
    size_t given = 0;
    while (given < n) {
        ssize_t k = put(data + given, n - given);
        if (k > 0) {
            given += (size_t)k;
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            fail(what + ": write failed: " + strerror(k < 0 ? errno : EIO));
            return -1;
        }
    }
    return (long)given;
}

void StreamPrinter::pump() {
    if (bad || !ready())
        return;
    // While a gathered buffer is handed over the program is not ended: the exit step would
    // write again what has just gone.
    std::optional<NoEnding> hold;
    if (exit_slot >= 0 && used > 0) {
        hold.emplace();
        sending.store(true, std::memory_order_relaxed);
    }
    long k = used > 0 ? hand(buf.get() + head, used) : 0;
    if (k >= 0) {
        head += (size_t)k;
        used -= (size_t)k;
        if (used == 0)
            head = 0;
    }
    sending.store(false, std::memory_order_relaxed);
    if (k < 0)
        return;
    after_pump();
}

namespace {

// The exit table's step for a gathering printer: what it holds goes to the file. Only
// write(2): it may run in a fault's handler.
void write_gathered(void *data) {
    auto *p = (StreamPrinter *)data;
    if (p->sending.exchange(true) || p->bad || p->fd < 0)
        return; // a hand-over was cut short (the main thread never parked): nothing is sure
    while (p->used > 0) {
        ssize_t k = ::write(p->fd, p->buf.get() + p->head, p->used);
        if (k > 0) {
            p->head += (size_t)k;
            p->used -= (size_t)k;
        } else if (!(k < 0 && errno == EINTR)) {
            break;
        }
    }
    p->exit_slot = -1; // run: the slot is free again
    p->sending.store(false);
}

} // namespace

void StreamPrinter::gather() {
    if (gathers)
        return;
    std::unique_ptr<uint8_t[]> big(new uint8_t[kFileGather]);
    exit_slot = add_undo(UndoWhen::files, write_gathered, this);
    if (exit_slot < 0)
        return; // the exit table is full: page by page as any device
    memcpy(big.get(), buf.get() + head, used);
    head = 0;
    buf = std::move(big);
    cap = kFileGather;
    gathers = true;
}

StreamPrinter::~StreamPrinter() { drop_undo(exit_slot); }

void StreamPrinter::fail(const std::string &why) {
    if (bad)
        return;
    lost = used + queued();
    bad = true;
    report(why);
}

size_t StreamPrinter::queued() {
    if (fd < 0)
        return 0;
    if (queue_kind < 0) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return 0;
        queue_kind = S_ISFIFO(st.st_mode) ? kQueueRead
                     : S_ISSOCK(st.st_mode) || isatty(fd) ? kQueueOutput
                                                          : kQueueNone;
    }
    int n = 0;
    if (queue_kind == kQueueNone || ioctl(fd, queue_kind == kQueueRead ? FIONREAD : TIOCOUTQ, &n) != 0)
        return 0;
    return n > 0 ? (size_t)n : 0;
}

bool StreamPrinter::finish_start(int status, bool *dropped) {
    if (done)
        return false;
    if (gathers)
        pump(); // gathered, not refused: it goes out
    drop_undo(exit_slot);
    exit_slot = -1;
    done = true;
    *dropped = used > 0;
    drop_rest(status);
    return true;
}

// Said whatever the status: after an Escape too the user learns what did not go out.
void StreamPrinter::drop_rest(int status) {
    (void)status;
    size_t left = bad ? 0 : used + queued();
    if (left > 0)
        report(what + ": " + std::to_string(left) + " bytes were not taken by the printer");
    head = used = 0;
}

// ---- waits after the job ----

namespace {

// The terminal's settings while a wait looks at its keys, for the undo step.
struct WaitingTty {
    int fd;
    struct termios saved;
};

void undo_waiting_tty(void *data) {
    auto *w = (const WaitingTty *)data;
    tcsetattr(w->fd, TCSANOW, &w->saved);
}

} // namespace

int wait_or_escape(const std::function<bool()> &done, int limit_ms) {
    if (done())
        return 1;
    // The keys: the terminal without line editing or echo, given back on every way out.
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    static WaitingTty waiting; // static: the undo step may run from a signal handler
    struct termios saved;
    int slot = -1;
    if (tty >= 0 && tcgetpgrp(tty) == getpgrp() && tcgetattr(tty, &saved) == 0) {
        struct termios t = saved;
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        waiting.fd = tty;
        waiting.saved = saved;
        slot = add_undo(UndoWhen::terminal, undo_waiting_tty, &waiting);
        if (slot >= 0) {
            tcsetattr(tty, TCSANOW, &t);
        } else {
            report("Escape cannot end the wait: the terminal's keys " + undo_table_full());
            ::close(tty);
            tty = -1;
        }
    } else if (tty >= 0) {
        ::close(tty);
        tty = -1;
    }
    uint64_t t0 = now_ms();
    int result;
    for (;;) {
        if (done()) {
            result = 1;
            break;
        }
        if (limit_ms >= 0 && now_ms() - t0 >= (uint64_t)limit_ms) {
            result = 0;
            break;
        }
        struct pollfd p = {tty, POLLIN, 0};
        if (poll(&p, tty >= 0 ? 1 : 0, 10) > 0) {
            uint8_t keys[64];
            ssize_t k = ::read(tty, keys, sizeof keys);
            if (k > 0 && memchr(keys, 27, (size_t)k)) {
                result = -1;
                break;
            }
        }
    }
    if (tty >= 0) {
        tcsetattr(tty, TCSANOW, &saved);
        drop_undo(slot);
        ::close(tty);
    }
    return result;
}

namespace {

// ---- devices, files, FIFOs ----

struct PathPrinter : StreamPrinter {
    std::string path;
    bool fifo = false;   // opened once a process reads it
    bool locked = false; // a FIFO is locked once it is open, before the first byte

    bool ready() override {
        if (fd < 0 && (!fifo || done))
            return false;
        if (fd < 0) {
            int f = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (f < 0) {
                if (errno != ENXIO && errno != EINTR) // ENXIO: nobody reads the FIFO yet
                    fail("cannot open the " + what + ": " + strerror(errno));
                return false;
            }
            fd = f;
        }
        if (!locked) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR)
                    locked = true; // cannot be locked at all: used as it is
                return locked;
            }
            locked = true;
        }
        return true;
    }

    bool finish(int status) override {
        bool dropped;
        if (!finish_start(status, &dropped))
            return !bad;
        if (fd >= 0) {
            if (::close(fd) < 0 && !bad)
                fail(what + ": close failed: " + strerror(errno));
            fd = -1;
            pcm::set_printer_file(0, 0);
        }
        return !bad;
    }
    ~PathPrinter() override { finish(0); }
};

// Whether fd is the terminal the screen is on: the controlling terminal, or standard
// output's when the screen is shown there.
bool is_screen_tty(int fd) {
    if (!isatty(fd))
        return false;
    pid_t sid = getsid(0);
    if (sid > 0 && tcgetsid(fd) == sid)
        return true;
    struct stat a, b;
    return isatty(1) && fstat(fd, &a) == 0 && fstat(1, &b) == 0 && a.st_rdev == b.st_rdev;
}

std::shared_ptr<HostPrinter> open_path(const std::string &setting, std::string *error) {
    auto p = std::make_shared<PathPrinter>();
    p->what = "printer device (SHEAFOUT_PRN) '" + setting + "'";
    p->path = setting;
    struct stat st;
    if (stat(setting.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Opened now if a process reads it already, else at the idle steps.
        p->fifo = true;
        p->fd = ::open(setting.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (p->fd < 0 && errno != ENXIO) {
            *error = "cannot open the " + p->what + ": " + strerror(errno);
            return nullptr;
        }
        p->ready();
        return p;
    }
    int fd = ::open(setting.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = "cannot open the printer device (SHEAFOUT_PRN) '" + setting + "': " + strerror(errno);
        return nullptr;
    }
    if (terminal_open() && is_screen_tty(fd)) {
        ::close(fd);
        *error = "the printer device (SHEAFOUT_PRN) '" + setting +
                 "' is the terminal the screen is on; set SHEAFOUT_PRN to another device, or SHEAFOUT_SCREEN=none";
        return nullptr;
    }
    p->fd = fd;
    p->locked = true;
    // A file or a real device is held while the job writes; the kernel's memory devices
    // (/dev/null, /dev/full: major 1) are shared by everyone and never waited for.
    bool lockable = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) != 1));
    if (lockable && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        report("the " + p->what + " is in use by another job: waiting for it to end");
        flush_reports();
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    if (S_ISREG(st.st_mode)) {
        pcm::set_printer_file((uint64_t)st.st_dev, (uint64_t)st.st_ino);
        p->gather();
    }
    return p;
}

// Opened at its first write.
struct LazyPrinter : HostPrinter {
    std::string setting;
    int child_out = -1, child_err = -1;
    bool tried = false;
    std::shared_ptr<HostPrinter> real;

    bool open_now() {
        if (!tried) {
            tried = true;
            std::string error;
            if (!(real = open_printer(setting, &error, child_out, child_err)))
                report(error);
        }
        return real != nullptr;
    }
    long offer(const uint8_t *data, size_t n) override { return open_now() ? real->offer(data, n) : -1; }
    bool write(const uint8_t *data, size_t n) override { return open_now() && real->write(data, n); }
    bool drained() override { return real ? real->drained() : true; }
    long unsent() override { return real ? real->unsent() : 0; }
    bool flush() override { return real ? real->flush() : !tried; }
    bool finish(int status) override { return real ? real->finish(status) : !tried; }
    bool failed() const override { return tried && (!real || real->failed()); }
    const char *note(bool again) override { return real ? real->note(again) : nullptr; }
    bool aborted() override { return real && real->aborted(); }
};

} // namespace

void HostPrinter::title(const char *name) { set_job_title(name); }

std::string default_printer_path() {
    static const char *const paths[] = {"/dev/usb/lp0", "/dev/lp0"};
    for (const char *p : paths) {
        struct stat st;
        if (stat(p, &st) == 0)
            return p;
    }
    return "";
}

void flush_printer_when_idle(HostPrinter *printer) {
    if (printer)
        flush_when_idle([printer] { printer->flush(); });
    else
        flush_when_idle(nullptr);
}

std::shared_ptr<HostPrinter> open_printer(const std::string &setting, std::string *error, int child_out,
                                          int child_err) {
    if (setting.empty()) {
        *error = "no printer device: neither /dev/usb/lp0 nor /dev/lp0 exists; set SHEAFOUT_PRN to a device, a "
                 "file, |command or socket://HOST[:PORT]";
        return nullptr;
    }
    if (setting[0] == '|') {
        if (setting.find_first_not_of(" \t", 1) == std::string::npos) {
            *error = "the printer command (SHEAFOUT_PRN) '" + setting + "' is empty";
            return nullptr;
        }
        return start_command(setting.substr(1), error, child_out, child_err);
    }
    if (setting.compare(0, 9, "socket://") == 0)
        return connect_socket(setting, error);
    if (setting.compare(0, 5, "cups:") == 0)
        return open_queue(setting, error);
    return open_path(setting, error);
}

std::shared_ptr<HostPrinter> lazy_printer(const std::string &setting, int child_out, int child_err) {
    auto p = std::make_shared<LazyPrinter>();
    p->setting = setting;
    p->child_out = child_out;
    p->child_err = child_err;
    return p;
}

} // namespace real
