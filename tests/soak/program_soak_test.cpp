// The built program on hostile names and on a pty as COM1, run as a user would run it
// (no shell between us and it): names with shell characters are only ever file names,
// every run ends within its time, and the pty gets its settings back after each run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/dos_text.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Runs sheafout with args in dir, its environment plus env; standard output and error
// into dir/out.txt. Returns the exit status, or -1 after killing it at the time limit.
int run_program(const std::string &dir, const std::vector<std::string> &args, const std::vector<std::string> &env,
                double limit_s) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        int out = open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setsid(); // no controlling terminal: the program cannot find one to draw on
        for (const auto &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> argv = {strdup(SHEAFOUT_BIN)};
        for (const auto &a : args)
            argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(SHEAFOUT_BIN, argv.data());
        _exit(127);
    }
    double end = now_s() + limit_s;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (now_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        usleep(2000);
    }
}

class SoakProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sheafout-soakprog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        bench::TextShape shape;
        shape.pages = 2;
        shape.lines_per_page = 4;
        text = bench::dos_text(shape);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir, text;
};

TEST_F(SoakProgram, NamesWithShellCharactersAreOnlyFileNames) {
    const std::vector<std::string> names = {"$(touch PWNED1)", "`touch PWNED2`", "a;touch PWNED3", "b|touch PWNED4",
                                            "c && touch PWNED5", "with space.txt", "'quoted\".txt", "star*?.txt"};
    for (const auto &n : names)
        spit(path(n), text);
    std::string list;
    for (const auto &n : names)
        list += n + "\r\n"; // the list splits names at blanks: some of these name nothing
    spit(path("names.lst"), list);

    for (const auto &n : names) {
        unlink(path("out.prn").c_str());
        int status = run_program(dir, {n, "P", "4"}, {"SHEAFOUT_SCREEN=none", "SHEAFOUT_PRN=out.prn"}, 30);
        EXPECT_EQ(status, 0) << n << ": " << slurp(path("out.txt"));
        // Two pages of four lines, last first, each ended by CR FF.
        std::string printed = slurp(path("out.prn"));
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\f'), 2) << n;
    }
    int status = run_program(dir, {"@names.lst", "N", "4"}, {"SHEAFOUT_SCREEN=none"}, 60);
    EXPECT_EQ(status, 7) << "names split at blanks name no file: " << slurp(path("out.txt"));
    for (int i = 1; i <= 5; i++) {
        std::string f = path("PWNED" + std::to_string(i));
        EXPECT_FALSE(exists(f)) << f << " was created: a name was run as a command";
    }
}

TEST_F(SoakProgram, FoldersDevicesAndMissingFilesInAListEndInTime) {
    spit(path("plain.txt"), text);
    mkdir(path("folder").c_str(), 0755);
    spit(path("odd.lst"), "plain.txt\nfolder\n/dev/null\nmissing.txt\n/dev/urandom\n/dev/zero\nplain.txt\n");
    unlink(path("out.prn").c_str());
    double t0 = now_s();
    int status = run_program(dir, {"@odd.lst", "P", "4", "debug"}, {"SHEAFOUT_SCREEN=none", "SHEAFOUT_PRN=out.prn"}, 60);
    EXPECT_EQ(status, 7) << slurp(path("out.txt"));
    EXPECT_LT(now_s() - t0, 30.0);
    std::string out = slurp(path("out.txt"));
    // Two page tables (plain.txt twice); the folder, the devices and missing.txt get the
    // error screen, whose key wait ends by itself without a terminal.
    size_t tables = 0;
    for (size_t at = out.find("page_cnt = "); at != std::string::npos; at = out.find("page_cnt = ", at + 1))
        tables++;
    EXPECT_EQ(tables, 2u) << out;
    for (const char *why : {"'folder': Is a directory", "'/dev/null': not a regular file",
                            "'missing.txt': No such file or directory", "'/dev/urandom': not a regular file",
                            "'/dev/zero': not a regular file"})
        EXPECT_NE(out.find(std::string("sheafout: cannot print ") + why), std::string::npos) << why << "\n" << out;
}

// The far side of a pty: every byte, read as it comes.
struct PtyPeer {
    int master = -1, slave = -1;
    char name[128];
    std::string got;
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::thread reader;
    bool start() {
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
        reader = std::thread([this] {
            while (!stop) {
                pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                    char buf[1024];
                    ssize_t k = read(master, buf, sizeof buf);
                    if (k > 0) {
                        std::lock_guard<std::mutex> g(lock);
                        got.append(buf, (size_t)k);
                    }
                }
            }
        });
        return true;
    }
    std::string take() {
        std::lock_guard<std::mutex> g(lock);
        std::string s = got;
        got.clear();
        return s;
    }
    ~PtyPeer() {
        stop = true;
        if (reader.joinable())
            reader.join();
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

TEST_F(SoakProgram, SerialRunsThroughAPtyPutItsSettingsBack) {
    PtyPeer peer;
    ASSERT_TRUE(peer.start());
    termios original;
    ASSERT_EQ(tcgetattr(peer.slave, &original), 0);
    // Two tiny files a run: the port is opened and closed for each.
    std::string list;
    for (int i = 0; i < 2; i++) {
        std::string n = "s" + std::to_string(i) + ".txt";
        spit(path(n), "file " + std::to_string(i) + "\r\nend\r\n");
        list += n + "\n";
    }
    spit(path("serial.lst"), list);
    unlink(path("want.prn").c_str());
    ASSERT_EQ(run_program(dir, {"@serial.lst", "P"}, {"SHEAFOUT_SCREEN=none", "SHEAFOUT_PRN=want.prn"}, 30), 0);
    std::string want = slurp(path("want.prn"));

    for (int run = 0; run < 2; run++) {
        int status = run_program(dir, {"@serial.lst", "1"},
                                 {"SHEAFOUT_SCREEN=none", std::string("SHEAFOUT_COM1=") + peer.name}, 60);
        EXPECT_EQ(status, 0) << slurp(path("out.txt"));
        termios now;
        ASSERT_EQ(tcgetattr(peer.slave, &now), 0);
        EXPECT_EQ(now.c_cflag, original.c_cflag) << "run " << run;
        EXPECT_EQ(now.c_iflag, original.c_iflag) << "run " << run;
        EXPECT_EQ(now.c_oflag, original.c_oflag) << "run " << run;
        EXPECT_EQ(now.c_lflag, original.c_lflag) << "run " << run;
        EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&original)) << "run " << run;
        usleep(100000);
        EXPECT_EQ(peer.take(), want) << "run " << run;
    }
}

} // namespace
