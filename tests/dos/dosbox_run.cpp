// dosbox_run.cpp - see dosbox_run.h.
#include "dosbox_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string find_in_path(const char *name) {
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// DOSBox maps C: names case-insensitively, but a file it creates gets an upper-case name.
std::string dos_name(const std::string &dir, const std::string &name) {
    std::string upper = name;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    if (access((dir + "/" + upper).c_str(), F_OK) == 0) return dir + "/" + upper;
    return dir + "/" + name;
}

struct Capture {
    int listener = -1;
    int port = 0;
    std::string bytes;
    std::atomic<bool> stop{false};
    std::thread thread;

    bool start() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (bind(listener, (sockaddr *)&a, sizeof a) || listen(listener, 1) ||
            getsockname(listener, (sockaddr *)&a, &len))
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
        return true;
    }

    void run() {
        int conn = -1;
        while (!stop && conn < 0) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) conn = accept(listener, nullptr, nullptr);
        }
        if (conn < 0) return;
        char buf[4096];
        for (;;) {
            pollfd p{conn, POLLIN, 0};
            int r = poll(&p, 1, 50);
            if (r > 0) {
                ssize_t n = read(conn, buf, sizeof buf);
                if (n <= 0) break;
                bytes.append(buf, (size_t)n);
            } else if (stop) {
                break;
            }
        }
        close(conn);
    }

    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

}  // namespace

std::string DosRun::file(const std::string &name) const { return slurp(dos_name(dir, name)); }

void DosRun::remove() const {
    if (getenv("SHEAFOUT_KEEP_DOSBOX")) return;  // for a look at a run afterwards
    if (!root.empty()) std::filesystem::remove_all(root);
}

bool DosRun::has(const std::string &name) const { return access(dos_name(dir, name).c_str(), F_OK) == 0; }

std::string dosbox_missing() {
    if (find_in_path("dosbox").empty()) return "dosbox is not installed (tools/setup.sh installs it)";
    return "";
}

std::vector<std::string> status_lines(const std::string &name) {
    std::vector<std::string> lines;
    for (int k = 0; k < 256; k++) lines.push_back("IF ERRORLEVEL " + std::to_string(k) + " ECHO " + std::to_string(k) + " > " + name);
    return lines;
}

int status_of(const DosRun &run, const std::string &name) {
    if (!run.has(name)) return -1;
    return atoi(run.file(name).c_str());
}

std::string test_path(const char *variable) {
    const char *v = getenv(variable);
    return v ? v : "";
}

namespace {

const char kBatchBegun[] = "BATCH.BEG";
const char kBatchEnded[] = "BATCH.END";

// What a run that timed out had done: a hang in a DOS program and one in DOSBox itself
// look alike from outside.
std::string timeout_state(const DosRun &run, const std::string &serial) {
    std::ostringstream s;
    s << "DOSBox was killed after " << run.elapsed << " s; the batch "
      << (!run.has(kBatchBegun) ? "never began" : !run.has(kBatchEnded) ? "began and did not end" : "ended")
      << "\nCOM1 had sent " << serial.size() << " bytes:";
    for (unsigned char c : serial) {
        if (c >= 32 && c < 127) s << (char)c;
        else s << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    s << "\nC: held:";
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(run.dir, ec)) s << " " << e.path().filename().string();
    s << "\n";
    return s.str();
}

DosRun run_once(const DosSetup &setup) {
    DosRun run;
    char tmpl[] = "/tmp/sheafout-dosbox-XXXXXX";
    char *made = mkdtemp(tmpl);
    if (!made) return run;
    std::string root = made;
    run.root = root;
    run.dir = root + "/c";
    mkdir(run.dir.c_str(), 0755);
    for (auto &f : setup.files) {
        std::ifstream probe(f.second, std::ios::binary);
        if (!probe) {
            // A missing program or fixture must not pass as an empty file.
            run.log = "cannot read " + f.second + " for C:\\" + f.first;
            return run;
        }
        spill(run.dir + "/" + f.first, slurp(f.second));
    }
    for (auto &f : setup.contents) spill(run.dir + "/" + f.first, f.second);
    // Marks before and after the batch's own lines tell where a run that timed out was.
    std::string bat = std::string("ECHO begun> ") + kBatchBegun + "\r\n";
    for (auto &l : setup.batch) bat += l + "\r\n";
    bat += std::string("ECHO ended> ") + kBatchEnded + "\r\nEXIT\r\n";
    spill(run.dir + "/RUN.BAT", bat);

    Capture capture;
    std::string serial1 = "disabled";
    if (setup.serial) {
        if (!capture.start()) return run;
        serial1 = "nullmodem server:127.0.0.1 port:" + std::to_string(capture.port) + " transparent:1";
    }
    // A fixed speed (about a 386 at 40 MHz) rather than "max": DOSBox then does the same work
    // in each emulated millisecond however busy the machine is, and leaves the rest of a
    // core to the tests beside it instead of spinning it.
    std::string conf =
        "[sdl]\nfullscreen=false\noutput=surface\n"
        "[dosbox]\nmachine=" + setup.machine + "\nmemsize=4\n"
        "[render]\nframeskip=0\n"
        "[cpu]\ncore=normal\ncputype=386\ncycles=fixed 20000\n"
        "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[midi]\nmpu401=none\nmididevice=none\n"
        "[serial]\nserial1=" + serial1 + "\nserial2=disabled\n"
        "[dos]\nxms=false\nems=false\numb=false\n"
        "[autoexec]\n";
    spill(root + "/dosbox.conf", conf);

    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("HOME", root.c_str(), 1);  // DOSBox writes its own configuration under HOME
        int fd = open((root + "/dosbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        setpgid(0, 0);
        std::string mount = "MOUNT C " + run.dir;
        // Unbuffered, so that a run killed at its time limit still leaves DOSBox's messages.
        if (!find_in_path("stdbuf").empty())
            execlp("stdbuf", "stdbuf", "-o0", "-e0", "dosbox", "-conf", (root + "/dosbox.conf").c_str(), "-c",
                   mount.c_str(), "-c", "C:", "-c", "RUN.BAT", "-c", "EXIT", (char *)nullptr);
        execlp("dosbox", "dosbox", "-conf", (root + "/dosbox.conf").c_str(), "-c", mount.c_str(), "-c", "C:",
               "-c", "RUN.BAT", "-c", "EXIT", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    double ended_at = -1;  // when the batch's end mark was first seen
    bool exit_hung = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            run.finished = WIFEXITED(status);
            break;
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (ended_at < 0 && run.has(kBatchEnded)) ended_at = t;
        // Every line of the batch has run: DOSBox that does not then quit is stuck in its
        // own exit, and the run is whole.
        exit_hung = ended_at >= 0 && t > ended_at + 10;
        if (t > setup.seconds || exit_hung) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.finished = exit_hung;
            break;
        }
        usleep(20000);
    }
    run.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    capture.finish();
    run.serial = capture.bytes;
    run.log = slurp(root + "/dosbox.log");
    if (exit_hung) run.log = "DOSBox did not quit after the batch ended and was killed\n" + run.log;
    else if (!run.finished) run.log = timeout_state(run, run.serial) + run.log;
    return run;
}

}  // namespace

DosRun run_dosbox(const DosSetup &setup) {
    DosRun run = run_once(setup);
    if (run.finished || run.root.empty() || run.has(kBatchBegun)) return run;
    // DOSBox that never reached the batch has not run any program of the test: once more.
    fprintf(stderr, "DOSBox did not start the batch; running it again:\n%s\n", run.log.c_str());
    run.remove();
    return run_once(setup);
}
