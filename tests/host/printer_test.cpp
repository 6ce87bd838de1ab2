// The printer device on real host objects when the device stops: a command that does not
// read, a pty nobody reads, a FIFO without reader, a TCP printer that does not read; FIFOs
// shared by two jobs; commands that outlive their input; socket:// addresses.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"

namespace {

std::string tmp_path(const std::string &name) {
    return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/sheafout-prt-" + std::to_string(getpid()) +
           "-" + name;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Bytes that differ from their neighbours, so that a lost or doubled piece shows.
std::string pattern(size_t n, size_t from) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (from + i) * 7 % 26);
    return s;
}

// Whether a running process (not a zombie) has marker in its command line.
bool processes_with(const std::string &marker) {
    DIR *d = opendir("/proc");
    bool found = false;
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::string stat = slurp(dir + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
            continue;
        std::string cmd = slurp(dir + "/cmdline");
        if (cmd.find(marker) != std::string::npos)
            found = true;
    }
    if (d)
        closedir(d);
    return found;
}

std::string fresh_marker() {
    static int n = 0;
    return "1000." + std::to_string(getpid()) + "0" + std::to_string(++n);
}

bool wait_until(const std::function<bool()> &f, int ms) {
    for (int t = 0; t < ms; t += 5) {
        if (f())
            return true;
        usleep(5000);
    }
    return f();
}

// Feeds the printer until it takes nothing more; what it took. A write must never fail here.
std::string feed_until_full(real::HostPrinter &p) {
    std::string taken;
    int nothing = 0;
    while (nothing < 20 && taken.size() < (64u << 20)) {
        std::string chunk = pattern(4096, taken.size());
        long k = p.offer((const uint8_t *)chunk.data(), chunk.size());
        EXPECT_GE(k, 0) << "the printer failed instead of taking nothing";
        if (k < 0)
            break;
        taken += chunk.substr(0, (size_t)k);
        if (k == 0) {
            nothing++;
            usleep(5000);
        } else {
            nothing = 0;
        }
    }
    return taken;
}

// ---- a device that stops, then takes again ----

// The far side of a printer: what the printer is wired to, and a way to read what arrived.
struct FarSide {
    virtual ~FarSide() = default;
    virtual std::string setting() = 0;
    virtual void start_reading() = 0;   // from now on bytes are taken
    virtual std::string arrived() = 0;  // read so far, without waiting
};

struct CommandFar : FarSide {
    std::string go = tmp_path("go"), out = tmp_path("cmd.out");
    CommandFar() {
        unlink(go.c_str());
        unlink(out.c_str());
    }
    ~CommandFar() override {
        unlink(go.c_str());
        unlink(out.c_str());
    }
    std::string setting() override {
        return "|while [ ! -e '" + go + "' ]; do sleep 0.05; done; cat > '" + out + "'";
    }
    void start_reading() override { close(open(go.c_str(), O_CREAT | O_WRONLY, 0600)); }
    std::string arrived() override { return slurp(out); }
};

struct PtyFar : FarSide {
    int master = -1, slave = -1;
    std::string name;
    PtyFar() {
        char n[128];
        EXPECT_EQ(openpty(&master, &slave, n, nullptr, nullptr), 0);
        name = n;
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t); // the bytes as sent
        tcsetattr(slave, TCSANOW, &t);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~PtyFar() override {
        close(master);
        close(slave);
    }
    std::string setting() override { return name; }
    void start_reading() override {}
    std::string got;
    std::string arrived() override {
        char b[4096];
        ssize_t k;
        while ((k = read(master, b, sizeof b)) > 0)
            got.append(b, (size_t)k);
        return got;
    }
};

struct FifoFar : FarSide {
    std::string path = tmp_path("fifo");
    int fd = -1;
    std::string got;
    FifoFar() {
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    ~FifoFar() override {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    std::string setting() override { return path; }
    void start_reading() override { fd = open(path.c_str(), O_RDONLY | O_NONBLOCK); }
    std::string arrived() override {
        char b[4096];
        ssize_t k;
        while (fd >= 0 && (k = read(fd, b, sizeof b)) > 0)
            got.append(b, (size_t)k);
        return got;
    }
};

// A TCP printer that has not accepted the connection yet (the kernel holds it meanwhile).
struct SocketFar : FarSide {
    int listener = -1, conn = -1;
    int port = 0;
    std::string got;
    SocketFar() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, (struct sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~SocketFar() override {
        if (conn >= 0)
            close(conn);
        close(listener);
    }
    std::string setting() override { return "socket://127.0.0.1:" + std::to_string(port); }
    void start_reading() override {
        conn = accept(listener, nullptr, nullptr);
        fcntl(conn, F_SETFL, O_NONBLOCK);
    }
    std::string arrived() override {
        char b[4096];
        ssize_t k;
        while (conn >= 0 && (k = read(conn, b, sizeof b)) > 0)
            got.append(b, (size_t)k);
        return got;
    }
};

// The same printer as it runs: once it accepts, it reads the job to its end on a thread of
// its own and then closes, as a printer does when it has the whole job.
struct PrintingSocketFar : SocketFar {
    std::thread reader;
    std::mutex lock;
    std::atomic<int> live{-1};
    void start_reading() override {
        reader = std::thread([this] {
            int c = accept(listener, nullptr, nullptr);
            live = c;
            char b[4096];
            ssize_t k;
            while ((k = read(c, b, sizeof b)) > 0) {
                std::lock_guard<std::mutex> hold(lock);
                got.append(b, (size_t)k);
            }
            live = -1;
            close(c);
        });
    }
    std::string arrived() override {
        std::lock_guard<std::mutex> hold(lock);
        return got;
    }
    ~PrintingSocketFar() override {
        int c = live.exchange(-1);
        if (c >= 0)
            shutdown(c, SHUT_RDWR); // a test that failed: the reader is not left waiting
        if (reader.joinable())
            reader.join();
    }
};

struct StopCase {
    const char *name;
    std::function<std::unique_ptr<FarSide>()> make;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class PrinterThatStops : public ::testing::TestWithParam<StopCase> {};

// The writes take what the host buffer holds and then nothing, without ever waiting and
// without failing; the printer says that not everything has left; once the device takes
// again every byte taken arrives, once and in order.
TEST_P(PrinterThatStops, TakesNothingThenLosesNothing) {
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<FarSide> far = GetParam().make();
    std::string error;
    auto p = real::open_printer(far->setting(), &error);
    ASSERT_TRUE(p) << error;
    std::string taken = feed_until_full(*p);
    EXPECT_FALSE(p->drained());
    EXPECT_FALSE(p->failed());
    EXPECT_GT(taken.size(), 0u);
    EXPECT_LT(taken.size(), 64u << 20) << "the device never stopped taking";

    far->start_reading();
    bool out = wait_until([&] {
        far->arrived();
        return p->drained();
    }, 20000);
    EXPECT_TRUE(out) << "the rest never left";
    EXPECT_TRUE(p->finish(0));
    std::string got;
    wait_until([&] { return (got = far->arrived()).size() >= taken.size(); }, 20000);
    EXPECT_EQ(got.size(), taken.size());
    EXPECT_TRUE(got == taken) << "the bytes that arrived are not the bytes taken";
}

INSTANTIATE_TEST_SUITE_P(Devices, PrinterThatStops, ::testing::Values(
    StopCase{"CommandNotReading", [] { return std::unique_ptr<FarSide>(new CommandFar); }},
    StopCase{"PtyNotRead", [] { return std::unique_ptr<FarSide>(new PtyFar); }},
    StopCase{"FifoWithoutReader", [] { return std::unique_ptr<FarSide>(new FifoFar); }},
    StopCase{"SocketNotReading", [] { return std::unique_ptr<FarSide>(new PrintingSocketFar); }}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

// ---- two jobs on one FIFO ----

TEST(PrinterFifo, TwoJobsTakeItOneAfterTheOther) {
    FifoFar far;
    far.start_reading();
    std::string error;
    auto first = real::open_printer(far.path, &error);
    ASSERT_TRUE(first) << error;
    auto second = real::open_printer(far.path, &error);
    ASSERT_TRUE(second) << error;
    std::string a = "FIRST\r\f", b = "SECOND\r\f";
    EXPECT_EQ(first->offer((const uint8_t *)a.data(), a.size()), (long)a.size());
    EXPECT_EQ(second->offer((const uint8_t *)b.data(), b.size()), (long)b.size());
    EXPECT_EQ(far.arrived(), a);
    EXPECT_TRUE(first->drained()); // the reader has read it
    for (int i = 0; i < 20; i++)
        EXPECT_FALSE(second->drained()) << "the second job wrote while the first had the FIFO";
    EXPECT_EQ(far.arrived(), a);
    std::string more = "MORE\f";
    EXPECT_EQ(first->offer((const uint8_t *)more.data(), more.size()), (long)more.size());
    EXPECT_TRUE(first->finish(0));
    EXPECT_TRUE(wait_until([&] { return far.arrived(), second->drained(); }, 5000));
    EXPECT_TRUE(second->finish(0));
    EXPECT_EQ(far.arrived(), a + more + b);
}

// ---- commands end with everything they started ----

struct EndCase {
    const char *name;
    const char *command; // MARK: the marker, also a sleep's length so every process carries it
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class PrinterCommandEnds : public ::testing::TestWithParam<EndCase> {};

std::string with_marker(const char *command, const std::string &marker) {
    std::string s = command;
    for (size_t at; (at = s.find("MARK")) != std::string::npos;)
        s.replace(at, 4, marker);
    return s;
}

// After an abort (bytes still buffered) the command that does not read is ended with all
// it started, whatever it does about SIGTERM and whichever session it moved to; the bytes
// dropped are said, and the command's end is no failure of the printer.
TEST_P(PrinterCommandEnds, AfterAnAbortNothingOfItIsLeft) {
    signal(SIGPIPE, SIG_IGN);
    std::string marker = fresh_marker();
    std::string error;
    auto p = real::open_printer("|" + with_marker(GetParam().command, marker), &error);
    ASSERT_TRUE(p) << error;
    ASSERT_TRUE(wait_until([&] { return processes_with(marker); }, 10000)) << "the command never started";
    usleep(200000); // a child started in the background is running by now
    feed_until_full(*p);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(p->finish(3));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bytes were not taken by the printer"), std::string::npos) << err;
    EXPECT_EQ(err.find("killed by signal"), std::string::npos) << err;
    EXPECT_FALSE(processes_with(marker));
}

// After a normal end the command is waited for; what it leaves behind is ended then.
TEST_P(PrinterCommandEnds, AfterANormalEndWhatItLeftIsEnded) {
    std::string marker = fresh_marker();
    std::string error;
    auto p = real::open_printer("|cat >/dev/null; " + with_marker(GetParam().command, marker) + " &", &error);
    ASSERT_TRUE(p) << error;
    std::string text = "page\r\f";
    EXPECT_TRUE(p->write((const uint8_t *)text.data(), text.size()));
    EXPECT_TRUE(p->finish(0));
    EXPECT_FALSE(processes_with(marker));
}

INSTANTIATE_TEST_SUITE_P(Commands, PrinterCommandEnds, ::testing::Values(
    EndCase{"PlainSleep", "sleep MARK"},
    EndCase{"IgnoresTerm", "trap '' TERM; sleep MARK"},
    EndCase{"ChildIgnoresTerm", "(trap '' TERM; sleep MARK; :) & sleep MARK"},
    EndCase{"ChildInItsOwnSession", "setsid sh -c 'sleep MARK; :' & sleep MARK"},
    EndCase{"OwnSessionIgnoringTerm", "setsid sh -c 'trap \"\" TERM; sleep MARK; :' & sleep MARK"}),
    [](const ::testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

// ---- socket:// ----

TEST(PrinterSocket, AddressesThatCannotBeReachedNameWhy) {
    struct Case {
        std::string setting, why;
    } cases[] = {
        {"socket://127.0.0.1:1", "Connection refused"},
        {"socket://[::1]:1", "Connection refused"},
        {"socket://printer.invalid", "printer.invalid"},
        {"socket://printer.invalid:9100", "printer.invalid"},
        {"socket://host:port", "is no address"},
        {"socket://host:0", "is no address"},
        {"socket://host:65536", "is no address"},
        {"socket://[::1", "is no address"},
        {"socket://", "is no address"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(real::open_printer(c.setting, &error)) << c.setting;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.setting << ": " << error;
        EXPECT_NE(error.find(c.setting), std::string::npos) << error;
    }
}

// A printer that closes mid-job: the printer fails with the reason, and from then on
// takes nothing.
TEST(PrinterSocket, APrinterThatClosesMidJobFails) {
    signal(SIGPIPE, SIG_IGN);
    SocketFar far;
    std::string error;
    auto p = real::open_printer(far.setting(), &error);
    ASSERT_TRUE(p) << error;
    far.start_reading();
    std::string page = pattern(3000, 0) + "\r\f";
    EXPECT_EQ(p->offer((const uint8_t *)page.data(), page.size()), (long)page.size());
    ASSERT_TRUE(wait_until([&] { return far.arrived().size() == page.size(); }, 10000));
    close(far.conn);
    far.conn = -1;
    ::testing::internal::CaptureStderr();
    bool failed = wait_until([&] {
        p->offer((const uint8_t *)page.data(), page.size());
        p->flush();
        return p->failed();
    }, 10000);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed);
    EXPECT_LT(p->offer((const uint8_t *)page.data(), page.size()), 0);
    EXPECT_TRUE(err.find("closed the connection") != std::string::npos ||
                err.find("Connection reset by peer") != std::string::npos ||
                err.find("Broken pipe") != std::string::npos) << err;
    EXPECT_NE(err.find(far.setting()), std::string::npos) << err;
    EXPECT_FALSE(p->finish(0));
}

// At the end the write side is shut down and the printer's close awaited: the printer has
// everything by the time finish returns.
TEST(PrinterSocket, FinishHandsEverythingOverAndAwaitsTheClose) {
    SocketFar far;
    std::string error;
    auto p = real::open_printer(far.setting(), &error);
    ASSERT_TRUE(p) << error;
    far.start_reading();
    std::string job = pattern(100000, 3);
    // The printer reads as the job is offered to it, all of it.
    size_t sent = 0;
    std::string got;
    bool all = wait_until([&] {
        long k = p->offer((const uint8_t *)job.data() + sent, job.size() - sent);
        if (k > 0)
            sent += (size_t)k;
        p->flush();
        got = far.arrived();
        return got.size() == job.size() && p->drained();
    }, 10000);
    ASSERT_TRUE(all);
    EXPECT_EQ(write(far.conn, "@PJL INFO STATUS\r\n", 18), 18); // read and dropped
    pid_t closer = fork();
    if (closer == 0) { // the printer closes when the job's end arrives
        fcntl(far.conn, F_SETFL, 0);
        char b[16];
        while (read(far.conn, b, sizeof b) > 0) {
        }
        close(far.conn);
        _exit(0);
    }
    close(far.conn);
    far.conn = -1;
    EXPECT_TRUE(p->finish(0));
    int st = 0;
    waitpid(closer, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_TRUE(got == job);
}

// ---- refused ----

TEST(PrinterRefused, AnEmptyCommand) {
    for (const char *s : {"|", "| ", "|\t "}) {
        std::string error;
        EXPECT_FALSE(real::open_printer(s, &error)) << s;
        EXPECT_NE(error.find("is empty"), std::string::npos) << error;
    }
}

} // namespace
