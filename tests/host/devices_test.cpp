// The device backends on real host objects: printer files, devices and commands; serial
// lines on a pty and on a file; the wiring from the environment; the host clock.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/host/linux/lines/lines.h"
#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/host/linux/run/run.h"
#include "pc/host/machine/core.h"
#include "pc/host/machine/machine.h"
#include "pc/hw.h"

namespace {

std::string tmp_path(const char *name) {
    return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/sheafout-host-" + std::to_string(getpid()) +
           "-" + name;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool put(pcm::Printer &p, const std::string &s) { return p.write((const uint8_t *)s.data(), s.size()); }

// ---- printer ----

TEST(Printer, FileIsCreatedThenAppendedTo) {
    std::string path = tmp_path("prn");
    unlink(path.c_str());
    std::string error;
    auto p = real::open_printer(path, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_TRUE(put(*p, "one\r\f"));
    EXPECT_TRUE(p->finish());
    auto q = real::open_printer(path, &error);
    ASSERT_TRUE(q) << error;
    EXPECT_TRUE(put(*q, "two"));
    EXPECT_TRUE(q->drained()); // as the job asks before its end: what is left then is dropped
    EXPECT_TRUE(q->finish());
    EXPECT_EQ(slurp(path), "one\r\ftwo");
    unlink(path.c_str());
}

TEST(Printer, UnopenablePathNamesPathAndReason) {
    std::string error;
    EXPECT_FALSE(real::open_printer("/nonexistent-dir/prn", &error));
    EXPECT_NE(error.find("SHEAFOUT_PRN"), std::string::npos);
    EXPECT_NE(error.find("/nonexistent-dir/prn"), std::string::npos);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos);
}

// Output is held until a page ends (a form feed), the buffer is full, the program waits or
// the job ends: a failing device is found at the first of these, reported there once, and
// refuses everything after.
TEST(Printer, FullDeviceFailsAtThePageEndAndStaysFailed) {
    std::string error;
    auto p = real::open_printer("/dev/full", &error);
    ASSERT_TRUE(p) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(put(*p, "x"));      // held: the device has not been tried yet
    EXPECT_FALSE(p->failed());
    EXPECT_FALSE(put(*p, "y\r\f")); // the page end hands it over: that fails
    EXPECT_TRUE(p->failed());
    EXPECT_FALSE(put(*p, "z"));
    EXPECT_FALSE(p->flush());
    EXPECT_FALSE(p->finish());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

TEST(Printer, FullDeviceFailsAtFinishWhenNoPageEnded) {
    std::string error;
    auto p = real::open_printer("/dev/full", &error);
    ASSERT_TRUE(p) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(put(*p, "half a page"));
    p->drained();
    EXPECT_FALSE(p->finish()); // nothing of it was printed
    EXPECT_TRUE(p->failed());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

// What a FIFO's reader has been given so far (read without waiting).
std::string arrived(int reader) {
    std::string got;
    char b[65536];
    ssize_t k;
    while ((k = read(reader, b, sizeof b)) > 0)
        got.append(b, (size_t)k);
    return got;
}

// A device that may be a printer gets each page as it ends: nobody waits on more than one.
TEST(Printer, ADeviceGetsPageEndsOverflowIdleAndFinish) {
    std::string path = tmp_path("fifo");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string error;
    auto p = real::open_printer(path, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_TRUE(put(*p, "line\r\n"));
    EXPECT_EQ(arrived(reader), "");
    EXPECT_EQ(p->unsent(), 6);
    EXPECT_TRUE(put(*p, "\r\f"));
    EXPECT_EQ(arrived(reader), "line\r\n\r\f"); // a page is never held back
    EXPECT_TRUE(put(*p, "next"));
    EXPECT_TRUE(p->flush());
    EXPECT_EQ(arrived(reader), "next");
    std::string chunk(5000, 'a'); // more than is held without a page end
    EXPECT_TRUE(put(*p, chunk));
    EXPECT_EQ(arrived(reader), chunk);
    EXPECT_TRUE(put(*p, "tail"));
    EXPECT_FALSE(p->drained()); // held here, then in the FIFO until its reader takes it
    EXPECT_EQ(arrived(reader), "tail");
    EXPECT_TRUE(p->drained());
    EXPECT_TRUE(p->finish());
    close(reader);
    unlink(path.c_str());
}

// A regular file gathers a MiB a write: held bytes count as not printed (unsent) until they
// leave, when the buffer is full, the program waits, drains or ends.
TEST(Printer, AFileGathersAMebibyteAWrite) {
    std::string path = tmp_path("gathered");
    unlink(path.c_str());
    std::string error;
    auto p = real::open_printer(path, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_TRUE(put(*p, "line\r\n\r\f"));
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(p->unsent(), 8);
    EXPECT_TRUE(p->flush()); // an idle step
    EXPECT_EQ(slurp(path), "line\r\n\r\f");
    EXPECT_EQ(p->unsent(), 0);

    // DOS-sized writes with page ends, past the buffer: it leaves whole when the next
    // would not fit, and no byte is lost or doubled.
    std::string want = slurp(path), chunk(16000, 'a');
    chunk.replace(chunk.size() - 2, 2, "\r\f");
    for (int i = 0; i < 70; i++) {
        chunk[0] = (char)('0' + i % 10);
        EXPECT_TRUE(put(*p, chunk));
        want += chunk;
    }
    std::string so_far = slurp(path);
    EXPECT_EQ(so_far.size(), 8 + 65 * chunk.size()); // 65 chunks fill a MiB, the 66th does not fit
    EXPECT_EQ(so_far, want.substr(0, so_far.size()));
    EXPECT_EQ(p->unsent(), (long)(want.size() - so_far.size()));
    // One write larger than the buffer goes through whole and in order.
    std::string big(2500000, 'b');
    EXPECT_TRUE(put(*p, big));
    want += big;
    EXPECT_TRUE(put(*p, "tail"));
    want += "tail";
    EXPECT_LT(slurp(path).size(), want.size());
    EXPECT_TRUE(p->drained());
    EXPECT_EQ(p->unsent(), 0);
    EXPECT_EQ(slurp(path), want);
    EXPECT_TRUE(put(*p, "end"));
    want += "end";
    EXPECT_TRUE(p->finish(1)); // even after an abort: the file took it
    EXPECT_EQ(slurp(path), want);
    unlink(path.c_str());
}

// At every other way out (a signal, exit()) the exit table's step writes what is held, once.
TEST(Printer, AFileGetsWhatItHoldsFromTheExitTable) {
    std::string path = tmp_path("exit");
    unlink(path.c_str());
    std::string error;
    auto p = real::open_printer(path, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_TRUE(put(*p, "held\r\f"));
    EXPECT_EQ(slurp(path), "");
    real::run_undo_steps();
    EXPECT_EQ(slurp(path), "held\r\f");
    EXPECT_EQ(p->unsent(), 0);
    EXPECT_TRUE(put(*p, "more"));
    EXPECT_TRUE(p->finish());
    EXPECT_EQ(slurp(path), "held\r\fmore");
    unlink(path.c_str());
}

TEST(Printer, IdleStepsOfTheHostClockHandOver) {
    std::string path = tmp_path("idle");
    unlink(path.c_str());
    std::string error;
    auto p = real::open_printer(path, &error);
    ASSERT_TRUE(p) << error;
    pcm::reset();
    real::use_host_clock();
    real::flush_printer_when_idle(p.get());
    EXPECT_TRUE(put(*p, "Press any key"));
    EXPECT_EQ(slurp(path), "");
    pc_idle(); // the program waits: the printer has everything so far
    EXPECT_EQ(slurp(path), "Press any key");
    real::flush_printer_when_idle(nullptr);
    EXPECT_TRUE(put(*p, "!"));
    pc_idle();
    EXPECT_EQ(slurp(path), "Press any key");
    EXPECT_TRUE(p->drained());
    EXPECT_TRUE(p->finish());
    EXPECT_EQ(slurp(path), "Press any key!");
    pcm::reset();
    unlink(path.c_str());
}

TEST(Printer, CommandGetsTheBytesOnItsInput) {
    std::string path = tmp_path("cmd");
    std::string error;
    auto p = real::open_printer("|cat > '" + path + "'", &error);
    ASSERT_TRUE(p) << error;
    EXPECT_TRUE(put(*p, std::string("A\r\nB\r\r\f\0z", 9)));
    EXPECT_TRUE(p->finish());
    EXPECT_EQ(slurp(path), std::string("A\r\nB\r\r\f\0z", 9));
    unlink(path.c_str());
}

TEST(Printer, CommandThatFailsOrQuitsEarlyIsAFailure) {
    signal(SIGPIPE, SIG_IGN); // as the program runs
    std::string error;
    auto bad = real::open_printer("|cat >/dev/null; exit 4", &error);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(put(*bad, "x"));
    bool drained = false; // once cat has read it
    for (int i = 0; i < 1000 && !(drained = bad->drained()); i++)
        usleep(10000);
    EXPECT_TRUE(drained);
    EXPECT_FALSE(bad->finish()); // status 4

    auto quits = real::open_printer("|true", &error);
    ASSERT_TRUE(quits);
    std::string big(1 << 20, 'x'); // more than a pipe holds: the writer meets the closed end
    EXPECT_FALSE(put(*quits, big));
    EXPECT_TRUE(quits->failed());
    quits->finish();
}

// ---- wiring ----

struct Env {
    std::string name;
    explicit Env(const char *n, const char *v) : name(n) {
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~Env() { unsetenv(name.c_str()); }
};

TEST(Wiring, VariablesAndDefaults) {
    Env a("SHEAFOUT_PRN", "|lp -o raw"), b("SHEAFOUT_COM1", "file:/tmp/x"), c("SHEAFOUT_COM2", nullptr),
        d("SHEAFOUT_VIDEO", "mono"), e("SHEAFOUT_SCREEN", "none");
    real::Wiring w;
    std::string error;
    ASSERT_TRUE(real::read_wiring(&w, &error)) << error;
    EXPECT_EQ(w.prn, "|lp -o raw");
    EXPECT_EQ(w.com[0], "file:/tmp/x");
    EXPECT_EQ(w.com[1], "/dev/ttyS1");
    EXPECT_EQ(w.adapter, pcm::Adapter::mono);
    EXPECT_FALSE(w.screen);
}

TEST(Wiring, MeaninglessValuesAreRefused) {
    {
        Env v("SHEAFOUT_VIDEO", "vga");
        real::Wiring w;
        std::string error;
        EXPECT_FALSE(real::read_wiring(&w, &error));
        EXPECT_NE(error.find("vga"), std::string::npos);
    }
    Env s("SHEAFOUT_SCREEN", "x11");
    real::Wiring w;
    std::string error;
    EXPECT_FALSE(real::read_wiring(&w, &error));
}

// Every test starts as a run of the program does: nothing reported yet.
struct ForgetReports : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { real::forget_reports(); }
};
const bool g_forget_reports_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetReports);
    return true;
}();

// ---- serial lines ----

struct PtyLine : ::testing::Test {
    int master = -1, slave = -1;
    std::string path;
    struct termios before;
    void SetUp() override {
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        tcgetattr(slave, &before);
    }
    void TearDown() override {
        close(master);
        close(slave);
    }
    std::string read_master(size_t want, int ms) {
        std::string got;
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < ms && got.size() < want; i++) {
            char buf[256];
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0)
                got.append(buf, (size_t)k);
            else
                usleep(1000);
        }
        return got;
    }
};

TEST_F(PtyLine, FormatBecomesTermiosAndIsPutBackAtClose) {
    auto line = real::make_line(path, "COM1");
    std::string error;
    ASSERT_TRUE(line->open(&error)) << error;
    line->format(9600, 8, 'N', 1, 0);
    struct termios t;
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_lflag & ICANON); // raw: bytes pass as they are

    // A Linux pty keeps 8 data bits without parity whatever it is asked; speed and stop
    // bits show that the format went through.
    line->format(1200, 7, 'E', 2, 0);
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B1200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    line->format(7200, 8, 'N', 1, 0); // no B7200: the exact rate through termios2
    tcgetattr(slave, &t);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)0010000); // BOTHER (asm/termbits.h)

    line->close();
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
    EXPECT_EQ(t.c_cflag, before.c_cflag);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
}

TEST_F(PtyLine, ANullModemWithBytesBothWays) {
    auto line = real::make_line(path, "COM1");
    std::string error;
    ASSERT_TRUE(line->open(&error)) << error;
    line->format(9600, 8, 'N', 1, 0);
    line->control(true, true, 0); // a pty has no modem lines: no error, nothing changes
    EXPECT_EQ(line->modem(0) & (UART_MSR_CTS | UART_MSR_DSR), UART_MSR_CTS | UART_MSR_DSR);
    std::string text = "hello\r\n\f";
    for (char c : text)
        line->sent((uint8_t)c, 0);
    EXPECT_EQ(read_master(text.size(), 2000), text);

    // Received bytes come one per character time (10 bits at 9600 baud: 1041 us).
    ASSERT_EQ(write(master, "xyz", 3), 3);
    int c = -1;
    uint64_t t = 100;
    for (int i = 0; i < 2000 && c < 0; i++, usleep(1000))
        c = line->receive(t);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(line->receive(t), -1);               // the next one has not arrived yet
    EXPECT_GT(line->next_event(t), t);
    EXPECT_EQ(line->receive(t + 1042), 'y');
    EXPECT_EQ(line->receive(t + 2084), 'z');
    line->close();
}

TEST_F(PtyLine, NotATtyOrMissingIsReportedWithNameAndPath) {
    std::string error;
    auto missing = real::make_line("/dev/nonexistent-tty", "COM2");
    EXPECT_FALSE(missing->open(&error));
    EXPECT_NE(error.find("COM2"), std::string::npos);
    EXPECT_NE(error.find("SHEAFOUT_COM2"), std::string::npos);
    EXPECT_NE(error.find("/dev/nonexistent-tty"), std::string::npos);
    EXPECT_NE(error.find("No such file"), std::string::npos);

    auto file = real::make_line("/dev/null", "COM1");
    EXPECT_FALSE(file->open(&error));
    EXPECT_NE(error.find("not a tty"), std::string::npos);
}

// The exit table holds what its users may hold at once; one more change is refused, loudly,
// before anything on the tty is changed.
TEST_F(PtyLine, AFullExitTableRefusesTheLineBeforeItChangesAnything) {
    std::vector<int> taken;
    for (int slot; (slot = real::add_undo(real::UndoWhen::lines, [](void *) {}, nullptr)) >= 0;)
        taken.push_back(slot);
    EXPECT_EQ((int)taken.size(), real::kUndoSlots);
    auto line = real::make_line(path, "COM1");
    std::string error;
    EXPECT_FALSE(line->open(&error));
    EXPECT_NE(error.find("COM1"), std::string::npos) << error;
    EXPECT_NE(error.find("exit table"), std::string::npos) << error;
    struct termios t;
    tcgetattr(slave, &t);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    for (int slot : taken)
        real::drop_undo(slot);
    ASSERT_TRUE(line->open(&error)) << error; // room again
    line->close();
}

TEST(FileLine, APrinterThatIsAlwaysReady) {
    std::string path = tmp_path("line");
    unlink(path.c_str());
    auto line = real::make_line("file:" + path, "COM1");
    std::string error;
    ASSERT_TRUE(line->open(&error)) << error;
    EXPECT_EQ(line->modem(0) & (UART_MSR_CTS | UART_MSR_DSR), UART_MSR_CTS | UART_MSR_DSR);
    for (char c : std::string("AB\r\f"))
        line->sent((uint8_t)c, 0);
    EXPECT_EQ(line->receive(0), -1);
    line->close();
    EXPECT_EQ(slurp(path), "AB\r\f");
    EXPECT_FALSE(line->failed());
    unlink(path.c_str());
}

TEST(Speed, DivisorsToTermios) {
    EXPECT_EQ(real::termios_speed(9600), (unsigned)B9600);
    EXPECT_EQ(real::termios_speed(300), (unsigned)B300);
    EXPECT_EQ(real::termios_speed(19200), (unsigned)B19200);
    EXPECT_EQ(real::termios_speed(7200), 0u); // no constant: set through termios2
}

// ---- host clock ----

double thread_cpu_s() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(HostClock, IdleLoopsSleepInsteadOfSpinning) {
    pcm::reset();
    real::use_host_clock();
    uint64_t t0 = real::host_us(), m0 = pcm::now_us();
    double c0 = thread_cpu_s();
    while (real::host_us() - t0 < 300000)
        pc_idle();
    double cpu = thread_cpu_s() - c0;
    uint64_t wall = real::host_us() - t0;
    EXPECT_LT(cpu / (wall / 1e6), 0.05) << "cpu " << cpu << " s in " << wall << " us";
    // The machine's clock went with the host's.
    EXPECT_NEAR((double)(pcm::now_us() - m0), (double)wall, 20000.0);
    pcm::reset();
}

TEST(HostClock, DosTimeIsLocalTime) {
    pcm::reset();
    real::use_host_clock();
    pc_regs r = {};
    r.ax = 0x2C00;
    pc_int(0x21, &r);
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    int ours = (r.cx >> 8) * 3600 + (r.cx & 0xFF) * 60 + (r.dx >> 8);
    int host = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    int d = (host - ours + 86400) % 86400;
    EXPECT_TRUE(d <= 1 || d >= 86399) << ours << " vs " << host;
    pcm::reset();
}

// A program that reads the BIOS tick count as its clock sees it move also while it makes no
// machine call (a dry run that only reads its file and draws), as on a PC.
TEST(HostClock, BiosTicksMoveWhileTheProgramMakesNoMachineCall) {
    pcm::reset();
    real::use_host_clock();
    real::start_async_interrupts();
    volatile const uint8_t *ticks = pcm::memory() + pcm::linear(BDA_SEG, BDA_TIMER_COUNT);
    uint8_t first = ticks[0];
    int moved = 0;
    uint64_t t0 = real::host_us();
    for (uint8_t seen = first; moved < 3 && real::host_us() - t0 < 10000000;) {
        if (ticks[0] != seen) {
            seen = ticks[0];
            moved++;
        }
    }
    uint64_t took = real::host_us() - t0;
    real::stop_async_interrupts();
    EXPECT_EQ(moved, 3) << "the count stood still for " << took << " us";
    pcm::reset();
}


// ---- one program per line; a line that goes away ----

TEST_F(PtyLine, ASecondOpenIsRefusedAndTheTtyIsLeftAsFound) {
    auto first = real::make_line(path, "COM1");
    auto second = real::make_line(path, "COM2");
    std::string error;
    ASSERT_TRUE(first->open(&error)) << error;
    first->format(1200, 8, 'N', 2, 0);
    struct termios ours;
    tcgetattr(slave, &ours);
    EXPECT_FALSE(second->open(&error));
    EXPECT_NE(error.find("COM2"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("in use by another program"), std::string::npos) << error;
    struct termios now;
    tcgetattr(slave, &now);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&ours)) << "the refused open changed nothing";
    EXPECT_EQ(now.c_cflag, ours.c_cflag);
    first->close();
    ASSERT_TRUE(second->open(&error)) << error; // free again once the first has closed
    second->close();
    tcgetattr(slave, &now);
    EXPECT_EQ(now.c_cflag, before.c_cflag);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
}

TEST_F(PtyLine, AFarSideThatClosesIsSeenAtOnceWithPortAndDevice) {
    auto line = real::make_line(path, "COM1");
    std::string error, why;
    ASSERT_TRUE(line->open(&error)) << error;
    line->format(9600, 8, 'N', 1, 0);
    EXPECT_FALSE(line->gone(&why));
    close(master);
    master = -1;
    uint64_t t0 = real::host_us();
    while (!line->gone(&why) && real::host_us() - t0 < 2000000)
        usleep(1000);
    EXPECT_TRUE(line->gone(&why));
    EXPECT_LT(real::host_us() - t0, 200000u);
    EXPECT_NE(why.find("COM1"), std::string::npos) << why;
    EXPECT_NE(why.find(path), std::string::npos) << why;
    EXPECT_TRUE(line->failed());
    EXPECT_EQ(line->modem(0) & (UART_MSR_CTS | UART_MSR_DSR), 0) << "lines down";
    line->sent('x', 0); // taken and dropped: nothing waits on a line that is gone
    uint64_t t1 = real::host_us();
    line->close();
    EXPECT_LT(real::host_us() - t1, 500000u);
}

TEST_F(PtyLine, ACloseGivesUpOnATtyThatTakesNothing) {
    auto line = real::make_line(path, "COM1");
    std::string error;
    ASSERT_TRUE(line->open(&error)) << error;
    line->format(9600, 8, 'N', 1, 0);
    tcflow(slave, TCOOFF); // the far side takes nothing more
    for (int i = 0; i < 3000; i++)
        line->sent('a', 0);
    ::testing::internal::CaptureStderr();
    uint64_t t0 = real::host_us();
    line->close();
    uint64_t took = real::host_us() - t0;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(took, 1000000u);
    EXPECT_LT(took, 1500000u);
    EXPECT_NE(err.find("did not take"), std::string::npos) << err;
    EXPECT_FALSE(line->failed()) << "the job already gave up on such a printer";
    tcflow(slave, TCOON);
}

// ---- printer commands end with the program ----

// "[s]" keeps the pattern from matching the shell that runs pgrep.
bool running_with(const std::string &marker) {
    std::string cmd = "pgrep -f '[" + marker.substr(0, 1) + "]" + marker.substr(1) + "' >/dev/null";
    return system(cmd.c_str()) == 0;
}

TEST(PrinterCommand, EndedWithItsWholeGroupByTheExitTable) {
    signal(SIGPIPE, SIG_IGN);
    std::string marker = "sheafout-devtest-" + std::to_string(getpid());
    std::string error;
    // The shell, a child that ignores SIGTERM, and a grandchild that never reads.
    auto p = real::open_printer("|(trap '' TERM; sleep 1000; echo " + marker + "-a) & sleep 1000; echo " + marker,
                                &error);
    ASSERT_TRUE(p) << error;
    for (int i = 0; i < 200 && !running_with(marker + "-a"); i++)
        usleep(10000);
    ASSERT_TRUE(running_with(marker + "-a"));
    uint64_t t0 = real::host_us();
    real::end_commands_now();
    EXPECT_LT(real::host_us() - t0, 1500000u);
    usleep(100000);
    EXPECT_FALSE(running_with(marker + "-a"));
    EXPECT_FALSE(running_with(marker));
    p->finish(); // reaps the shell; nothing left to wait for
}

// ---- asynchronous delivery ----

// A THRE interrupt body that counts and sends the next of a few bytes.
int g_isr_runs = 0;
int g_to_send = 0;
void thre_body() {
    g_isr_runs++;
    pc_inb(COM1_BASE + UART_IIR);
    if (g_to_send > 0) {
        g_to_send--;
        pc_outb(COM1_BASE + UART_THR, (uint8_t)('a' + g_to_send));
    }
    pc_outb(PIC_CMD, PIC_EOI);
}

TEST(AsyncDelivery, TheSignalSideRunsInterruptsButNeverTheLine) {
    pcm::reset();
    auto line = pcm::scripted_line(0);
    line->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
    pc_far entry = pc_entry(thre_body);
    uint8_t *mem = pcm::memory();
    mem[0x0C * 4] = (uint8_t)entry.off;
    mem[0x0C * 4 + 1] = (uint8_t)(entry.off >> 8);
    mem[0x0C * 4 + 2] = (uint8_t)entry.seg;
    mem[0x0C * 4 + 3] = (uint8_t)(entry.seg >> 8);
    pc_outb(COM1_BASE + UART_LCR, UART_LCR_DLAB);
    pc_outb(COM1_BASE + UART_DLL, 12); // 9600 baud: 1042 us a byte
    pc_outb(COM1_BASE + UART_DLM, 0);
    pc_outb(COM1_BASE + UART_LCR, 0x03);
    pc_outb(COM1_BASE + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    pc_outb(PIC_IMR, (uint8_t)(pc_inb(PIC_IMR) & ~(1u << COM1_IRQ)));
    pc_outb(COM1_BASE + UART_IER, UART_IER_THRI);
    g_isr_runs = 0;
    g_to_send = 3;
    pc_outb(COM1_BASE + UART_THR, 'z');
    ASSERT_TRUE(line->captured.empty());
    int runs = g_isr_runs;

    // Timer ticks between two statements of the foreground, 5 byte times later.
    uint64_t t = pcm::now_us();
    for (int k = 1; k <= 5; k++)
        pcm::core::deliver_async(t + (uint64_t)k * 1100);
    EXPECT_GT(g_isr_runs, runs) << "the interrupt body ran from the signal side";
    EXPECT_EQ(g_to_send, 0) << "and refilled the transmitter each time";
    EXPECT_TRUE(line->captured.empty()) << "the line is never called from the signal side";

    // Inside a machine call the signal side does nothing.
    pcm::core::m().in_call = 1;
    int before = g_isr_runs;
    pcm::core::deliver_async(t + 20000);
    EXPECT_EQ(g_isr_runs, before);
    pcm::core::m().in_call = 0;

    pc_inb(COM1_BASE + UART_LSR); // the foreground's next step hands the line what left
    std::string sent;
    uint64_t last = 0;
    for (auto &b : line->captured) {
        sent += (char)b.value;
        EXPECT_GE(b.t_us, last);
        last = b.t_us;
    }
    EXPECT_EQ(sent, "zcba");
    pcm::reset();
}

} // namespace
