// session.cpp - one run of the program on the machine wired to the host.
//
// Order: the wiring is read, the host clock, the screen and the keyboard are set up, and the
// job runs. The device the job prints on is opened when the job has accepted its command
// line and says which it is (pc_will_use), before any window opens, so that one that cannot
// be opened is reported (name, path, reason) and the program ends with STATUS_DEVICE before
// anything is shown; a command line the job refuses opens nothing. Other devices are opened
// when the program first uses them. At the end everything is given back in reverse order; a
// device that failed on the way makes a zero status non-zero.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "pc/host/linux/lines/lines.h"
#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/host/linux/run/run.h"
#include "pc/host/linux/terminal/terminal.h"
#include "pc/host/machine/machine.h"
#include "pc/host/machine/reports.h"
#include "pc/status.h"

namespace real {

namespace {

// A descriptor 0, 1 or 2 that the program was started without is opened on /dev/null
// first, so that no device, terminal or pipe opened later takes its number (printf would
// then write into the printer).
void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            ::close(got);
        }
    }
}

// Standard output that could not be written (a full disk, a closed pipe) is a failure. The
// program's stdout writes descriptor 1 through this, which keeps the first error's reason:
// the stream itself keeps only that there was one, and the job's own flushes meet it first.
int g_stdout_errno = 0;

// Standard output into a pipe that nobody reads must not hold the program while the screen
// is shown: the write waits in idle steps, so the screen comes up and is drawn, the keys are
// read and the printer is served, and a write hands the pipe only what it has room for. An
// Escape or Ctrl-Break waiting gives the rest of the output up (the job stops at its next
// look at the keys).
struct {
    bool waits = false;   // the job runs with the screen shown
    int pipe = -1;        // standard output is a pipe or socket (-1: not looked at yet)
    bool gave_up = false; // the rest is not written
} g_out;

bool stop_key_waiting() {
    uint16_t head = pc_peekw(BDA_SEG, BDA_KBD_HEAD);
    if (head == pc_peekw(BDA_SEG, BDA_KBD_TAIL))
        return false;
    uint16_t key = pc_peekw(BDA_SEG, head);
    uint8_t ch = (uint8_t)key, scan = (uint8_t)(key >> 8);
    return ch == 27 || (ch == 0 && scan <= 1); // Escape, or the key of Ctrl-Break
}

// A wait this long is shown as a printer's stall is.
constexpr time_t kWaitNoticeS = 3;

// Until fd is ready for events, in idle steps with the screen up: 0, or -1 when an Escape
// or Ctrl-Break waits or the machine ends the program (pcm::end_program).
int wait_for_fd(int fd, short events) {
    bool up = false, told = false;
    struct timespec since;
    clock_gettime(CLOCK_MONOTONIC, &since);
    void (*notice)(int16_t) = pcm::wait_notice();
    for (;;) {
        struct pollfd p = {fd, events, 0};
        if (poll(&p, 1, 0) != 0) {
            if (told)
                notice(0);
            return told && pcm::ending() ? -1 : 0; // ready, or a failure that the next call will tell
        }
        if (!up) {
            screen_come_up();
            up = true;
        }
        if (stop_key_waiting() || pcm::ending())
            return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!told && notice && now.tv_sec - since.tv_sec >= kWaitNoticeS) {
            notice(1);
            told = true;
        }
        pc_idle();
        if (pcm::ending())
            return -1;
    }
}

// 0: write on; -1: given up.
int wait_for_stdout() {
    if (g_out.pipe < 0) {
        struct stat st;
        g_out.pipe = fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    }
    if (!g_out.waits || !g_out.pipe || pcm::in_call())
        return 0;
    if (!g_out.gave_up && wait_for_fd(1, POLLOUT) != 0)
        g_out.gave_up = true;
    return g_out.gave_up ? -1 : 0;
}

ssize_t write_stdout(void *, const char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (wait_for_stdout() != 0) {
            if (!g_stdout_errno)
                g_stdout_errno = ECANCELED;
            return -1;
        }
        size_t chunk = g_out.waits && g_out.pipe ? std::min(n - done, (size_t)PIPE_BUF) : n - done;
        ssize_t k = ::write(1, buf + done, chunk);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (!g_stdout_errno)
                g_stdout_errno = k < 0 ? errno : EIO;
            return -1;
        }
        done += (size_t)k;
    }
    if (n > 0)
        stdout_ends_with(buf[n - 1]);
    return (ssize_t)n;
}

void keep_stdout_errors() {
    cookie_io_functions_t io = {};
    io.write = write_stdout;
    if (FILE *f = fopencookie(nullptr, "w", io)) {
        fflush(stdout);
        setvbuf(f, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
        stdout = f;
    }
}

bool g_closed_pipe_quiet = false;

bool stdout_ok() {
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    if (g_closed_pipe_quiet && g_stdout_errno == EPIPE)
        return true;
    report(std::string("cannot write standard output: ") + strerror(g_stdout_errno ? g_stdout_errno : EIO));
    return false;
}

} // namespace

void closed_pipe_is_quiet() { g_closed_pipe_quiet = true; }

int run(int argc, char **argv, int (*job)(int, char **)) {
    fill_standard_descriptors();
    // Before any thread or child: the ending signals go to the signal thread. SIGPIPE
    // ignored: a printer command that quits is a failed write.
    install_exit_handlers();
    keep_stdout_errors();
    Wiring w;
    std::string error;
    if (!read_wiring(&w, &error)) {
        report(error);
        return STATUS_DEVICE;
    }
    pcm::Profile profile;
    profile.adapter = w.adapter;
    pcm::reset(profile);
    pcm::set_logging(false); // a real run makes millions of machine calls
    // The program's own waits call pc_idle; page output polls the keys before every write,
    // and those polls must never sleep.
    pcm::set_poll_idle(false);
    static int commands_undo = -1; // the printer commands' process groups, on every way out
    if (commands_undo < 0)
        commands_undo = add_undo(
            UndoWhen::commands, [](void *) { end_commands_now(); }, nullptr, [](void *) { hurry_commands_now(); });
    if (commands_undo < 0) {
        report("cannot start: the printer commands' ends: " + undo_table_full());
        return STATUS_DEVICE;
    }
    pcm::set_report_sink([](const std::string &text) { report(text); }); // the job's own reports

    if (w.screen && !open_terminal(w.screen_set, &error)) {
        report(error);
        return STATUS_DEVICE;
    }
    bool screen = w.screen && terminal_open();

    // Every device is opened at its first use, but the one the job says it prints on is
    // opened as soon as the job has accepted its command line (pc_will_use).
    std::shared_ptr<HostPrinter> printer = lazy_printer(w.prn, child_stdout(), child_stderr());
    pcm::set_printer(printer);
    flush_printer_when_idle(printer.get());
    std::shared_ptr<HostLine> lines[2];
    struct AtEnd {
        ~AtEnd() {
            pcm::set_device_opener(nullptr);
            flush_printer_when_idle(nullptr);
        }
    } at_end; // on every way out of run(), before the printer goes

    refuse_screen_terminal(screen);
    for (int k = 0; k < 2; k++) {
        lines[k] = make_line(w.com[k], k == 0 ? "COM1" : "COM2");
        pcm::set_line(k, lines[k]);
    }
    // One that cannot be opened is reported, and the job ends with the status it is given.
    pcm::set_device_opener([&](int16_t device) -> int16_t {
        std::string why;
        if (device == PC_PRINTER_DEVICE) {
            std::shared_ptr<HostPrinter> opened = open_printer(w.prn, &why, child_stdout(), child_stderr());
            if (!opened) {
                report(why);
                return STATUS_DEVICE;
            }
            printer = opened;
            pcm::set_printer(printer);
            flush_printer_when_idle(printer.get());
        } else if (device == 0 || device == 1) {
            if (!lines[device]->open(&why)) {
                report(why);
                return STATUS_DEVICE;
            }
        }
        return STATUS_OK;
    });

    // Without a screen nobody sees the progress window's notice: a stall is said on
    // standard error, and so is its end.
    pcm::set_stall_limit((int16_t)w.stall_limit);
    if (!screen)
        pcm::set_stall_sink([&w](int16_t device, int16_t seconds) {
            std::string what = device == PC_PRINTER_DEVICE
                                   ? "printer device (SHEAFOUT_PRN) '" + w.prn + "'"
                                   : std::string(device == 0 ? "COM1 (SHEAFOUT_COM1) '" : "COM2 (SHEAFOUT_COM2) '") +
                                         w.com[device & 1] + "'";
            if (seconds == 0)
                say(what + " takes bytes again");
            else if (w.stall_limit > 0)
                say(what + " not ready since " + std::to_string(seconds) + " s; waiting up to " +
                    std::to_string(w.stall_limit) + " s (SHEAFOUT_STALL_LIMIT)");
            else
                say(what + " not ready since " + std::to_string(seconds) + " s; waiting (Ctrl-C aborts)");
        });
    use_host_clock();
    set_keyless(!screen);
    pcm::set_auto_key(!screen);
    // A line that failed (a port that cannot be opened when the program first programs it, a
    // write that failed) or went away while the program runs: the program would wait for ever
    // on its lines; the machine ends it instead, and it returns through its own way out.
    pcm::add_poller([lines](uint64_t) {
        if (pcm::ending())
            return;
        if (line_failed_early()) {
            pcm::end_program(STATUS_SERIAL);
            return;
        }
        std::string why;
        for (const auto &l : lines)
            if (l->gone(&why)) {
                report(why);
                pcm::end_program(STATUS_SERIAL);
                return;
            }
    });
    if (screen && !show_screen(&error)) {
        report(error);
        return STATUS_DEVICE;
    }
    // At a terminal without the screen Ctrl-C is a signal: the first one still aborts the
    // job as Escape does. Not after the job: Ctrl-C then ends a wait for a printer command.
    bool break_key = !screen && at_terminal();
    if (break_key)
        ctrl_c_aborts(true);
    start_async_interrupts();

    int status;
    g_out.waits = screen;
    if (screen) // a list read from a pipe waits as standard output does
        pcm::set_read_waiter([](int fd) { return pcm::in_call() || wait_for_fd(fd, POLLIN) == 0; });
    try {
        status = job(argc, argv);
    } catch (const pcm::Exit &e) { // pc_exit: the program's own end
        status = e.status;
    }
    g_out.waits = false;
    pcm::set_read_waiter(nullptr);
    if (break_key)
        ctrl_c_aborts(false);

    stop_async_interrupts();
    pcm::set_stall_sink(nullptr);
    bool out_ok = stdout_ok(); // before the screen goes: its own flush would hide the reason
    end_screen();
    if (!out_ok && status == 0)
        status = STATUS_OUTPUT;
    for (auto &l : lines) {
        l->close();
        if (l->failed() && status == 0)
            status = STATUS_SERIAL;
    }
    if (!printer->finish(status) && status == 0)
        status = STATUS_PRINTER;
    hold_reports(false);
    return status;
}

} // namespace real
