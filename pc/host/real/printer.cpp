// printer.cpp - the DOS printer device (handle 4) on a device, a file or a command.
//
// Output is buffered up to a page (see BufferedPrinter). A write that fails is reported once,
// at the hand-over that fails, and every later write is refused (the DOS write then reports
// an error); finish() then returns false, so nothing looks printed that was not. A command's
// end is waited for after the job; a non-zero status counts as a failure too.
//
// A command runs in a process group of its own, and whatever way the program ends the whole
// group ends with it: at the normal end its input is closed and it is waited for (said once
// on stderr when that takes more than a moment), then what is left of its group gets
// SIGTERM; from the exit handlers (a signal) end_commands_now() closes its input, gives it
// kGraceMs, then sends SIGTERM and after kGraceMs more SIGKILL to the group. With the
// program killed outright, the shell gets SIGTERM from the kernel (PR_SET_PDEATHSIG).
//
// A device or file is locked (flock) while the program has it open, so two jobs never mix
// their pages: the second one says that it waits, and waits for the first to end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <unistd.h>

#include "pc/host/real/host.h"
#include "pc/host/real/real.h"

namespace real {

namespace {

constexpr int kGraceMs = 500;     // a command's time to end by itself before each signal
constexpr int kAnnounceMs = 1000; // a command still working this long after the job is announced

// The commands running, for the exit handlers: their shells' pids and input pipes.
struct Commands {
    std::atomic<pid_t> pid[4];
    std::atomic<int> fd[4];
    Commands() {
        for (int i = 0; i < 4; i++) {
            pid[i] = -1;
            fd[i] = -1;
        }
    }
};
Commands g_commands;

int remember_command(pid_t pid, int fd) {
    for (int i = 0; i < 4; i++) {
        pid_t none = -1;
        if (g_commands.pid[i].compare_exchange_strong(none, pid)) {
            g_commands.fd[i] = fd;
            return i;
        }
    }
    return -1;
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Whether the shell has ended, without reaping it: its pid, and so the group's id, stays
// taken until it is waited for, so a signal to the group never reaches a stranger.
bool ended(pid_t pid) {
    siginfo_t si = {};
    return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == pid;
}

bool ended_within(pid_t pid, int ms) {
    for (int t = 0; t < ms; t += 10) {
        if (ended(pid))
            return true;
        sleep_ms(10);
    }
    return ended(pid);
}

// Writes all n bytes, riding over partial writes and interrupted calls.
bool write_all(int fd, const uint8_t *p, size_t n, int *err) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) { // a device opened non-blocking elsewhere: wait until it takes more
                usleep(1000);
                continue;
            }
            *err = errno;
            return false;
        }
        p += k;
        n -= (size_t)k;
    }
    return true;
}

// What the program wrote and the device has not taken yet. Handed over when it would
// overflow, when the data holds a form feed (a page is complete: a printer never waits for
// more than a page), when the program waits (idle steps of the host clock) and at finish().
// Each DOS write used to be a system call of its own, two per printed line.
constexpr size_t kBufferBytes = 65536;

struct BufferedPrinter : HostPrinter {
    std::string what; // "printer device (SHEAFOUT_PRN) 'PATH'" or "printer command ... 'CMD'"
    int fd = -1;
    bool bad = false;
    std::unique_ptr<uint8_t[]> buf{new uint8_t[kBufferBytes]};
    size_t used = 0;

    // The first failure is reported; from then on nothing is taken.
    bool put_through(const uint8_t *data, size_t n) {
        int err = 0;
        if (!write_all(fd, data, n, &err)) {
            bad = true;
            report(what + ": write failed: " + strerror(err));
            return false;
        }
        return true;
    }
    bool flush() override {
        if (bad)
            return false;
        size_t n = used;
        used = 0;
        return n == 0 || put_through(buf.get(), n);
    }
    bool write(const uint8_t *data, size_t n) override {
        if (bad || fd < 0)
            return false;
        if (used + n > kBufferBytes && !flush())
            return false;
        if (n >= kBufferBytes)
            return put_through(data, n);
        memcpy(buf.get() + used, data, n);
        used += n;
        if (memchr(data, '\f', n))
            return flush();
        return true;
    }
    bool failed() const override { return bad; }
};

// A device or file path.
struct PathPrinter : BufferedPrinter {
    bool finish() override {
        if (fd >= 0) {
            flush();
            if (::close(fd) < 0 && !bad) {
                bad = true;
                report(what + ": close failed: " + strerror(errno));
            }
            fd = -1;
        }
        return !bad;
    }
    ~PathPrinter() override { finish(); }
};

// "|command": /bin/sh -c command, the bytes on its standard input.
struct CommandPrinter : BufferedPrinter {
    std::string command;
    pid_t pid = -1;

    int slot = -1; // in g_commands

    bool finish() override {
        if (fd >= 0) {
            flush();
            if (slot >= 0)
                g_commands.fd[slot] = -1;
            ::close(fd); // the command sees the end of its input
            fd = -1;
        }
        if (pid > 0) {
            if (!ended_within(pid, kAnnounceMs)) {
                report("waiting for the " + what + " to finish (Ctrl-C ends it)");
                flush_reports();
                siginfo_t si;
                while (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
                }
            }
            kill(-pid, SIGTERM); // what it left running in its group
            int st = 0;
            pid_t r;
            do
                r = waitpid(pid, &st, 0);
            while (r < 0 && errno == EINTR);
            if (slot >= 0)
                g_commands.pid[slot] = -1;
            slot = -1;
            pid = -1;
            if (r > 0 && WIFEXITED(st) && WEXITSTATUS(st) != 0) {
                bad = true;
                report(what + " exited with status " + std::to_string(WEXITSTATUS(st)));
            } else if (r > 0 && WIFSIGNALED(st)) {
                bad = true;
                report(what + " was killed by signal " + std::to_string(WTERMSIG(st)));
            }
        }
        return !bad;
    }
    ~CommandPrinter() override { finish(); }
};

std::shared_ptr<HostPrinter> start_command(const std::string &command, std::string *error, int child_out,
                                           int child_err) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        *error = "printer command (SHEAFOUT_PRN) '" + command + "': cannot make a pipe: " + strerror(errno);
        return nullptr;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = "printer command (SHEAFOUT_PRN) '" + command + "': cannot start: " + strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // The child: our SIGPIPE is ignored and signals may be blocked; the command gets the
        // defaults a shell would give it.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127); // the program was gone before the line above
        dup2(fds[0], 0);
        if (child_out >= 0)
            dup2(child_out, 1);
        if (child_err >= 0)
            dup2(child_err, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    ::close(fds[0]);
    setpgid(pid, pid); // also here: the group exists whichever of the two runs first
    auto p = std::make_shared<CommandPrinter>();
    p->command = command;
    p->what = "printer command (SHEAFOUT_PRN) '" + command + "'";
    p->fd = fds[1];
    p->pid = pid;
    p->slot = remember_command(pid, fds[1]);
    return p;
}

// Opened at its first write.
struct LazyPrinter : HostPrinter {
    std::string setting;
    int child_out = -1, child_err = -1;
    bool tried = false;
    std::shared_ptr<HostPrinter> real;

    bool write(const uint8_t *data, size_t n) override {
        if (!tried) {
            tried = true;
            std::string error;
            if (setting.empty())
                report("no printer device: neither /dev/usb/lp0 nor /dev/lp0 exists; set SHEAFOUT_PRN to a "
                       "device, a file or |command");
            else if (!(real = open_printer(setting, &error, child_out, child_err)))
                report(error);
        }
        return real ? real->write(data, n) : false;
    }
    bool flush() override { return real ? real->flush() : !tried; }
    bool finish() override { return real ? real->finish() : !tried; }
    bool failed() const override { return tried && (!real || real->failed()); }
};

} // namespace

void end_commands_now() {
    for (int i = 0; i < 4; i++) {
        pid_t pid = g_commands.pid[i].exchange(-1);
        int fd = g_commands.fd[i].exchange(-1);
        if (fd >= 0)
            ::close(fd);
        if (pid <= 0)
            continue;
        ended_within(pid, kGraceMs); // its input is closed: time to end by itself
        kill(-pid, SIGTERM);
        ended_within(pid, kGraceMs);
        kill(-pid, SIGKILL); // what is left of the group
    }
}

std::string default_printer_path() {
    static const char *const paths[] = {"/dev/usb/lp0", "/dev/lp0"};
    for (const char *p : paths) {
        struct stat st;
        if (stat(p, &st) == 0)
            return p;
    }
    return "";
}

std::shared_ptr<HostPrinter> open_printer(const std::string &setting, std::string *error, int child_out,
                                          int child_err) {
    if (!setting.empty() && setting[0] == '|')
        return start_command(setting.substr(1), error, child_out, child_err);
    int fd = ::open(setting.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = "cannot open the printer device (SHEAFOUT_PRN) '" + setting + "': " + strerror(errno);
        return nullptr;
    }
    auto p = std::make_shared<PathPrinter>();
    p->what = "printer device (SHEAFOUT_PRN) '" + setting + "'";
    p->fd = fd;
    // A file or a real device is held while the job writes; the kernel's memory devices
    // (/dev/null, /dev/full: major 1) are shared by everyone and never waited for.
    struct stat st;
    bool lockable = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) != 1));
    if (lockable && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        report("the " + p->what + " is in use by another job: waiting for it to end");
        flush_reports();
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return p;
}

std::shared_ptr<HostPrinter> lazy_printer(const std::string &setting, int child_out, int child_err) {
    auto p = std::make_shared<LazyPrinter>();
    p->setting = setting;
    p->child_out = child_out;
    p->child_err = child_err;
    return p;
}

} // namespace real
