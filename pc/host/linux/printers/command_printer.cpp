// command_printer.cpp - "|command" as the printer device: /bin/sh -c command, the bytes on
// its standard input through a non-blocking pipe.
//
// The command runs in a process group of its own, and sheafout is the subreaper of what it
// starts, so that what leaves the group (setsid) comes back to sheafout when its parent
// ends. Nothing of it outlives the program:
//   - after a normal end its input is closed and it is waited for (said on stderr after
//     kAnnounceMs; Escape on the terminal ends the wait as an abort does), then what is left
//     of its group gets SIGTERM and, after kGraceMs, SIGKILL;
//   - after an abort or a give-up (bytes still buffered), and from the exit table through
//     end_commands_now() (at exit, or on the signal thread): its input closed, kGraceMs,
//     SIGTERM to the group, kGraceMs, SIGKILL; from a fault's handler SIGTERM at once;
//   - then every process that came to sheafout as subreaper gets the same: SIGTERM, kGraceMs,
//     SIGKILL, round after round as their own children come.
// With the program killed outright, the shell gets SIGTERM from the kernel (PR_SET_PDEATHSIG).
//
// While the screen is shown the command's standard error goes into a pipe that the program
// empties at every hand-over and wait; up to kErrorKept bytes of it are written on stderr
// after the screen is gone, after the report of the command's status.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/host/machine/machine.h"

namespace real {

namespace {

constexpr size_t kErrorKept = 16384; // of a command's standard error while the screen is shown
constexpr int kCommands = 4;

// The commands running, for the exit handlers: their shells' pids (= their groups) and input pipes.
struct Commands {
    std::atomic<pid_t> pid[kCommands];
    std::atomic<int> fd[kCommands];
    Commands() {
        for (int i = 0; i < kCommands; i++) {
            pid[i] = -1;
            fd[i] = -1;
        }
    }
};
Commands g_commands;

int remember_command(pid_t pid, int fd) {
    for (int i = 0; i < kCommands; i++) {
        pid_t none = -1;
        if (g_commands.pid[i].compare_exchange_strong(none, pid)) {
            g_commands.fd[i] = fd;
            return i;
        }
    }
    return -1;
}

bool is_command_shell(pid_t pid) {
    for (int i = 0; i < kCommands; i++)
        if (g_commands.pid[i].load() == pid)
            return true;
    return false;
}

// Whether the shell has ended, without reaping it: its pid, and so the group's id, stays
// taken until it is waited for, so a signal to the group never reaches a stranger.
bool ended(pid_t pid) {
    siginfo_t si = {};
    return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == pid;
}

bool ended_within(pid_t pid, int ms) {
    uint64_t until = host_us() + (uint64_t)ms * 1000;
    while (!ended(pid) && host_us() < until)
        sleep_ms(10);
    return ended(pid);
}

// ---- processes, by /proc (raw system calls, no allocation) ----

struct Proc {
    pid_t pid, ppid, pgrp;
    char state;
};

long parse_long(const char **p) {
    long v = 0;
    while (**p == ' ')
        (*p)++;
    bool neg = **p == '-';
    if (neg)
        (*p)++;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + (*(*p)++ - '0');
    return neg ? -v : v;
}

// Calls visit for every process, zombies included.
template <class F> void each_process(F visit) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char ents[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, ents, sizeof ents);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            struct linux_dirent64 {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            auto *d = (linux_dirent64 *)(ents + off);
            off += d->reclen;
            if (d->name[0] < '1' || d->name[0] > '9')
                continue;
            char path[64] = "/proc/";
            size_t k = 6;
            for (const char *c = d->name; *c && k < 50; c++)
                path[k++] = *c;
            memcpy(path + k, "/stat", 6);
            int f = ::open(path, O_RDONLY | O_CLOEXEC);
            if (f < 0)
                continue;
            char stat[512];
            ssize_t got = ::read(f, stat, sizeof stat - 1);
            ::close(f);
            if (got <= 0)
                continue;
            stat[got] = 0;
            const char *close_paren = nullptr;
            for (const char *c = stat; *c; c++)
                if (*c == ')')
                    close_paren = c;
            if (!close_paren || close_paren[1] != ' ')
                continue;
            const char *q = stat;
            Proc pr;
            pr.pid = (pid_t)parse_long(&q);
            q = close_paren + 2;
            pr.state = *q++;
            pr.ppid = (pid_t)parse_long(&q);
            pr.pgrp = (pid_t)parse_long(&q);
            visit(pr);
        }
    }
    ::close(dir);
}

// Whether a process of group pgrp is still alive (zombies are not).
bool group_alive(pid_t pgrp) {
    bool alive = false;
    each_process([&](const Proc &p) {
        if (p.pgrp == pgrp && p.state != 'Z')
            alive = true;
    });
    return alive;
}

// The processes that came to the program as subreaper (children that are no command's shell):
// sig sent to the living ones (0: none), the ended ones reaped. Whether any lives.
bool strays(int sig) {
    pid_t self = getpid();
    bool alive = false;
    each_process([&](const Proc &p) {
        if (p.ppid != self || is_command_shell(p.pid))
            return;
        if (p.state == 'Z') {
            waitpid(p.pid, nullptr, WNOHANG);
            return;
        }
        alive = true;
        if (sig)
            kill(p.pid, sig);
    });
    return alive;
}

// Up to ms for alive() to say false, by the clock: a look at /proc takes time of its own.
template <class F> void gone_within(F alive, int ms) {
    uint64_t until = host_us() + (uint64_t)ms * 1000;
    while (alive() && host_us() < until)
        sleep_ms(10);
}

// The group: SIGTERM, kGraceMs for it to go, SIGKILL.
void end_group(pid_t pgrp) {
    kill(-pgrp, SIGTERM);
    gone_within([pgrp] { return group_alive(pgrp); }, kGraceMs);
    kill(-pgrp, SIGKILL);
}

// What left the groups: the same, round after round, as the children of what was ended come.
void end_strays() {
    for (int round = 0; round < 16 && strays(SIGTERM); round++) {
        gone_within([] { return strays(0); }, kGraceMs);
        if (!strays(SIGKILL))
            break;
        gone_within([] { return strays(0); }, kGraceMs);
    }
}

void end_command(pid_t pid) {
    ended_within(pid, kGraceMs); // its input is closed: time to end by itself
    end_group(pid);
}

struct CommandPrinter : StreamPrinter {
    std::string command;
    pid_t pid = -1;
    int slot = -1;    // in g_commands
    int err_fd = -1;  // its standard error while the screen is shown, non-blocking
    std::string kept; // what came there, up to kErrorKept
    size_t err_dropped = 0;

    void read_errors() {
        while (err_fd >= 0) {
            char b[4096];
            ssize_t k = ::read(err_fd, b, sizeof b);
            if (k > 0) {
                size_t keep = std::min((size_t)k, kErrorKept - kept.size());
                kept.append(b, keep);
                err_dropped += (size_t)k - keep;
            } else if (k < 0 && errno == EINTR) {
                continue;
            } else {
                if (k == 0) {
                    ::close(err_fd);
                    err_fd = -1;
                }
                break;
            }
        }
    }
    void after_pump() override { read_errors(); }

    bool finish(int status) override {
        bool dropped;
        if (!finish_start(status, &dropped))
            return !bad;
        if (fd >= 0) {
            if (slot >= 0)
                g_commands.fd[slot] = -1;
            ::close(fd); // the command sees the end of its input
            fd = -1;
        }
        if (pid <= 0)
            return !bad;
        bool ended_here = dropped;
        if (dropped) {
            end_command(pid);
        } else {
            auto over = [this] {
                read_errors();
                return ended(pid);
            };
            int w = wait_or_escape(over, kAnnounceMs);
            if (w == 0) {
                report("waiting for the " + what + " to finish (Escape or Ctrl-C ends it)");
                flush_reports();
                w = wait_or_escape(over, -1);
            }
            if (w < 0) {
                end_command(pid);
                ended_here = true;
                report("the " + what + " was ended before it finished (Escape)");
            }
        }
        // What it left running, in its group and outside it.
        end_group(pid);
        end_strays();
        int st = 0;
        pid_t r;
        {
            // The slot is cleared before the wait that frees the id, and nothing ends the
            // program between the two: the exit table's step never signals a group id that
            // is no longer reserved.
            NoEnding hold;
            if (slot >= 0)
                g_commands.pid[slot] = -1;
            do
                r = waitpid(pid, &st, 0);
            while (r < 0 && errno == EINTR);
        }
        slot = -1;
        pid = -1;
        if (!ended_here && r > 0 && WIFEXITED(st) && WEXITSTATUS(st) != 0)
            fail(what + " exited with status " + std::to_string(WEXITSTATUS(st)));
        else if (!ended_here && r > 0 && WIFSIGNALED(st))
            fail(what + " was killed by signal " + std::to_string(WTERMSIG(st)));
        read_errors();
        if (err_fd >= 0)
            ::close(err_fd);
        err_fd = -1;
        if (!kept.empty()) {
            flush_reports();
            if (kept.back() != '\n')
                kept += '\n';
            ssize_t k = ::write(2, kept.data(), kept.size());
            (void)k;
        }
        if (err_dropped)
            report("the " + what + " wrote " + std::to_string(err_dropped) +
                   " bytes more on its standard error than were kept (" + std::to_string(kErrorKept) + ")");
        return !bad;
    }
    ~CommandPrinter() override { finish(0); }
};

} // namespace

void end_commands_now() {
    bool any = false;
    for (int i = 0; i < kCommands; i++) {
        pid_t pid = g_commands.pid[i].load();
        int fd = g_commands.fd[i].exchange(-1);
        if (fd >= 0)
            ::close(fd);
        if (pid <= 0)
            continue;
        any = true;
        end_command(pid);
    }
    if (any)
        end_strays();
    for (int i = 0; i < kCommands; i++)
        g_commands.pid[i].store(-1);
}

void hurry_commands_now() {
    for (int i = 0; i < kCommands; i++) {
        pid_t pid = g_commands.pid[i].load();
        if (pid > 0)
            kill(-pid, SIGTERM);
    }
}

std::shared_ptr<HostPrinter> start_command(const std::string &command, std::string *error, int child_out,
                                           int child_err) {
    std::string what = "printer command (SHEAFOUT_PRN) '" + command + "'";
    int fds[2], errs[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) < 0 || (child_err >= 0 && pipe2(errs, O_CLOEXEC) < 0)) {
        *error = what + ": cannot make a pipe: " + strerror(errno);
        return nullptr;
    }
    // What the command starts and leaves comes to us, to be ended with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    note_found_signals();
    pid_t parent = getpid();
    auto p = std::make_shared<CommandPrinter>();
    // Every signal blocked across the fork: the child runs none of our handlers (nor the
    // exit table's steps) before its exec, and the program does not end before the child is
    // in the table that ends it.
    NoEnding hold;
    pid_t pid = fork();
    if (pid < 0) {
        *error = what + ": cannot start: " + strerror(errno);
        for (int f : {fds[0], fds[1], errs[0], errs[1]})
            if (f >= 0)
                ::close(f);
        return nullptr;
    }
    if (pid == 0) {
        // The child: only async-signal-safe calls up to the exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127); // the program was gone before the line above
        dup2(fds[0], 0);
        if (child_out >= 0)
            dup2(child_out, 1);
        if (errs[1] >= 0)
            dup2(errs[1], 2);
        // The command gets the signals a shell would give it: every caught one back to its
        // default, those ignored when the program started still ignored, the mask as found.
        child_signals_as_found();
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    p->slot = remember_command(pid, fds[1]);
    ::close(fds[0]);
    if (errs[1] >= 0)
        ::close(errs[1]);
    setpgid(pid, pid); // also here: the group exists whichever of the two runs first
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    if (errs[0] >= 0)
        fcntl(errs[0], F_SETFL, fcntl(errs[0], F_GETFL) | O_NONBLOCK);
    p->command = command;
    p->what = what;
    p->fd = fds[1];
    p->err_fd = errs[0];
    p->pid = pid;
    return p;
}

} // namespace real
