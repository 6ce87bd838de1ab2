// The machine ends the job (on Linux: a serial line that went away or failed) at any moment
// of it: the job returns through its own way out. The driver closes the port, the reader's
// buffers, the file and the windows are given back, nothing more is said or handed to the
// line, and the job ends with the machine's status.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "job_fixture.h"
#include "pc/hw.h"
#include "pc/status.h"
#include "serial/com.h"
#include "window/window.h"

namespace {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kMs = 1000;

std::string lines_of(int n)
{
    std::string text;
    for (int i = 0; i < n; i++)
        text += "line " + std::to_string(i) + " of a file that goes out on COM1\r\n";
    return text;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// The largest block the program's heap can give now.
uint16_t largest_block()
{
    uint32_t lo = 0, hi = 0x10000;
    while (hi - lo > 1) {
        uint32_t mid = (lo + hi) / 2;
        if (void *p = pc_alloc((uint16_t)mid)) {
            pc_free(p);
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return (uint16_t)lo;
}

// A printer on COM1 that holds CTS off after `after` bytes; with a key, that key is pressed
// key_delay_us later.
struct Printer : pcm::ScriptedLine {
    size_t after = SIZE_MAX;
    uint64_t held_off_us = 0;
    uint16_t key = 0;
    uint64_t key_delay_us = 0;
    Printer() { set_modem(0, UART_MSR_CTS | UART_MSR_DSR); }
    void sent(uint8_t byte, uint64_t t) override
    {
        ScriptedLine::sent(byte, t);
        if (captured.size() != after)
            return;
        held_off_us = t;
        set_modem(t, UART_MSR_DSR);
        if (key_delay_us)
            pcm::key_at(t + key_delay_us, key);
    }
};

// The reads of a file the job prints, counted.
struct CountedFile {
    std::string data;
    size_t at = 0, read = 0;
    static ssize_t on_read(void *c, char *buf, size_t n)
    {
        CountedFile *f = (CountedFile *)c;
        size_t k = std::min(n, f->data.size() - std::min(f->at, f->data.size()));
        memcpy(buf, f->data.data() + f->at, k);
        f->at += k;
        f->read += k;
        return (ssize_t)k;
    }
    static int on_seek(void *c, off64_t *offset, int whence)
    {
        CountedFile *f = (CountedFile *)c;
        off64_t to = whence == SEEK_SET ? *offset : whence == SEEK_CUR ? (off64_t)f->at + *offset
                                                                       : (off64_t)f->data.size() + *offset;
        if (to < 0)
            return -1;
        f->at = (size_t)to;
        *offset = to;
        return 0;
    }
};

// What the job is given: a file of `lines` lines on COM1 (a list when 0: a missing file,
// then a good one) in pages of `per_page`, a printer that holds the line off after
// `held_off_after` bytes, and a key pressed 1 s after that (0: none).
struct Setting {
    size_t lines;
    size_t held_off_after;
    uint16_t key;
    int per_page = 57;
};

struct Moment {
    const char *name;
    Setting setting;
    std::function<bool(const Printer &)> when; // the machine ends the job at the first call it holds
};

void PrintTo(const Moment &m, std::ostream *os) { *os << m.name; }

std::string moment_name(const ::testing::TestParamInfo<Moment> &info) { return info.param.name; }

bool row_shows(const char *text)
{
    for (int r = 0; r < 25; r++)
        if (pcm::row_text(r).find(text) != std::string::npos)
            return true;
    return false;
}

const Setting kLong = {300, SIZE_MAX, 0};
const Setting kHeldOff = {300, 1000, 0};
const Setting kShort = {120, SIZE_MAX, 0}; // two pages, twice what the port's ring holds

const Moment kMoments[] = {
    // The port's open settles on the DOS clock until 1.85 s: no byte has left.
    {"WhileThePortOpens", kLong, [](const Printer &) { return pcm::now_us() >= 500 * kMs; }},
    {"MidPage", kLong, [](const Printer &p) { return p.captured.size() >= 700; }},
    // A page's echo reads the DOS clock while the ring has room: the page's write comes next.
    {"AtAPagesClockReading", {300, SIZE_MAX, 0, 5},
     [](const Printer &) {
         const pcm::IntCall &c = pcm::int_log().back();
         return c.n == INT_DOS && (c.in.ax >> 8) == DOS_GET_TIME && com_tx_pending(0) > 0 && com_tx_free(0) > 500;
     }},
    // Before the 3 s notice, which would be said to the stall sink.
    {"WhileTheLineIsHeldOff", kHeldOff,
     [](const Printer &p) { return p.held_off_us && pcm::now_us() >= p.held_off_us + 2 * kSecond; }},
    // The abort's page end and drain would wait up to 10 s for the line.
    {"WhileTheAbortDrains", {300, 1000, 0x011B},
     [](const Printer &p) { return p.held_off_us && pcm::now_us() >= p.held_off_us + 2 * kSecond; }},
    // The file is out: the pause before the port closes.
    {"InThePauseAfterTheFile", {3, SIZE_MAX, 0},
     [](const Printer &p) {
         return !p.captured.empty() && com_tx_pending(0) == 0 && pcm::now_us() >= p.captured.back().t_us + 100 * kMs;
     }},
    // A list whose first file is missing: its error screen waits for a key.
    {"WhileAFailedFileWaitsForAKey", {0, SIZE_MAX, 0}, [](const Printer &) { return row_shows("Press any key"); }},
};

struct Ending : JobTest {
    struct Facts {
        int status = -1;
        bool ended = false;
        uint64_t calls = 0;      // machine calls of the run
        uint64_t end_call = 0;   // the one at which the machine ended the job
        int said = 0;            // stalls said to the sink
        uint64_t said_at_call = 0; // the machine call at which the first one was said
        int said_after_end = 0;
        uint64_t end_us = 0;
        bool at_service = false; // the end came at a BIOS or DOS call, not inside a driver call
        const volatile uint8_t *tx_in_at_end = nullptr; // where the job's next byte into the ring would go
    };
    std::shared_ptr<Printer> line;

    void TearDown() override
    {
        pcm::set_call_hook(nullptr);
        pcm::set_stall_sink(nullptr);
        JobTest::TearDown();
    }

    // Runs the job of s; the machine ends it at the first call when() holds (never: null),
    // told the call's number and whether it is a BIOS or DOS service (pc_int).
    Facts run_ending(const Setting &s, std::function<bool(const Printer &, uint64_t call, bool service)> when)
    {
        Facts f;
        line = std::make_shared<Printer>();
        line->after = s.held_off_after;
        line->key = s.key;
        line->key_delay_us = s.key ? kSecond : 0;
        pcm::set_line(0, line);
        std::vector<std::string> args;
        if (s.lines) {
            args = {file("t.txt", lines_of((int)s.lines)), "1", std::to_string(s.per_page)};
        } else {
            std::string good = file("good.txt", lines_of(3));
            args = {"@" + file("files.lst", dir + "/missing.txt\r\n" + good + "\r\n"), "1", "57"};
        }
        pcm::set_stall_sink([&f](int16_t, int16_t) {
            if (!f.said++)
                f.said_at_call = f.calls;
            f.said_after_end += f.ended;
        });
        size_t services = pcm::int_log().size();
        pcm::set_call_hook([&f, &services, this, when] {
            f.calls++;
            bool service = pcm::int_log().size() != services;
            services = pcm::int_log().size();
            if (!f.ended && when && when(*line, f.calls, service)) {
                f.ended = true;
                f.at_service = service;
                f.end_call = f.calls;
                f.end_us = pcm::now_us();
                f.tx_in_at_end = com_static_port.tx_in;
                pcm::end_program(STATUS_SERIAL);
            }
            if (pcm::now_us() > 120 * kSecond)
                throw pcm::Exit{99}; // a job that never ends
        });
        job_start(); // the window library's own buffer is taken once, and kept
        heap_before = largest_block();
        fds_before = open_descriptors();
        screen_before = pcm::screen_text();
        irq4_before = pcm::vector(0x0C);
        f.status = run(args);
        pcm::set_call_hook(nullptr);
        return f;
    }

    // The job's own way out after the machine ended it.
    void expect_way_out(const Setting &s, const Facts &f)
    {
        EXPECT_EQ(f.status, STATUS_SERIAL);
        ASSERT_TRUE(f.ended);
        EXPECT_EQ(reports(), std::vector<std::string>{}) << "the machine has said why; the job adds nothing";
        EXPECT_EQ(f.said_after_end, 0) << "no stall is said after the end";
        EXPECT_EQ(out, "");
        // No write to the port's ring began after the end (a ring not set up yet at the end,
        // still zero-filled, moves when the port opens). An end inside the driver's write lets
        // that write finish.
        if (f.at_service && f.tx_in_at_end) {
            EXPECT_EQ(com_static_port.tx_in, f.tx_in_at_end) << line->captured.size() << " bytes sent";
        }
        if (!f.tx_in_at_end) {
            EXPECT_TRUE(line->captured.empty());
        }
        if (!s.lines) {
            EXPECT_TRUE(line->captured.empty()) << "the list's next file was not printed";
        }
        // The driver closed the port and gave its record back (the list's port was never opened).
        EXPECT_EQ(pcm::uart_regs(0).ier, 0);
        EXPECT_EQ(pcm::uart_regs(0).mcr, s.lines ? UART_MCR_DTR : 0);
        EXPECT_NE(pcm::pic_mask() & 0x10, 0) << "IRQ 4 masked";
        EXPECT_EQ(pcm::vector(0x0C).seg, irq4_before.seg);
        EXPECT_EQ(pcm::vector(0x0C).off, irq4_before.off);
        EXPECT_EQ(com_slots[0], nullptr);
        EXPECT_EQ(com_opened, 0);
        // The reader's buffers and the windows' saved cells are back in the heap, the file is
        // closed, and the windows are gone from the screen.
        EXPECT_EQ(job_in.buf, nullptr);
        EXPECT_EQ(largest_block(), heap_before);
        EXPECT_EQ(open_descriptors(), fds_before);
        EXPECT_EQ(pcm::screen_text(), screen_before);
        // The close waits for no line, and no pause runs on: the job is over at once.
        EXPECT_LT(pcm::now_us() - f.end_us, 200 * kMs);
    }

    uint16_t heap_before = 0;
    int fds_before = 0;
    std::string screen_before;
    pc_far irq4_before = {};
};

struct EndingAt : Ending, ::testing::WithParamInterface<Moment> {};

TEST_P(EndingAt, TheJobClosesWhatItOpenedAndSaysNothingMore)
{
    const Moment &m = GetParam();
    Facts f = run_ending(m.setting, [&m](const Printer &p, uint64_t, bool service) { return service && m.when(p); });
    expect_way_out(m.setting, f);
}

INSTANTIATE_TEST_SUITE_P(Moments, EndingAt, ::testing::ValuesIn(kMoments), moment_name);

// Every machine call of the job is a moment at which the line may go: a spread over the
// whole of a file's run (at any call, and at service calls only), and each of the calls
// just before a stall would be said.
TEST_F(Ending, AtAnyMachineCallTheWayOutIsTheSame)
{
    Facts whole = run_ending(kShort, nullptr);
    ASSERT_EQ(whole.status, 0);
    struct At {
        Setting setting;
        uint64_t call;
        bool service;
    };
    std::vector<At> moments;
    for (uint64_t k = 1; k < whole.calls; k += whole.calls / 50 + 1)
        for (bool service : {false, true})
            moments.push_back({kShort, k, service});
    TearDown();
    SetUp();
    Facts stalled = run_ending(kHeldOff, [](const Printer &p, uint64_t, bool) {
        return p.held_off_us && pcm::now_us() > p.held_off_us + 5 * kSecond; // after the stall is said
    });
    ASSERT_EQ(stalled.said, 1) << "the stall is said once";
    for (uint64_t k = stalled.said_at_call > 30 ? stalled.said_at_call - 30 : 1; k <= stalled.said_at_call; k++)
        moments.push_back({kHeldOff, k, false});
    for (const At &m : moments) {
        TearDown();
        SetUp();
        Facts f = run_ending(m.setting, [&m](const Printer &, uint64_t call, bool service) {
            return call >= m.call && (service || !m.service);
        });
        SCOPED_TRACE("ended at machine call " + std::to_string(f.end_call) + (f.at_service ? " (a service)" : "") +
                     " of a job of " + std::to_string(m.setting.held_off_after == SIZE_MAX ? whole.calls : stalled.said_at_call));
        expect_way_out(m.setting, f);
        if (HasFailure())
            return;
    }
}

// A list read from a pipe gives its read up when the machine ends the job (as the emulated
// PC's wait for the pipe does): that is no failure of the list to report.
TEST_F(Ending, AListReadCutShortIsNoFailureOfTheList)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // nothing is written: every read would wait
    pcm::set_read_waiter([](int) {
        pcm::end_program(STATUS_SERIAL);
        return false;
    });
    EXPECT_EQ(run({"@/proc/self/fd/" + std::to_string(fds[0]), "1", "57"}), STATUS_SERIAL);
    pcm::set_read_waiter(nullptr);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(reports(), std::vector<std::string>{});
    EXPECT_EQ(out, "");
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0) << "no file was printed";
}

// A first scan stops at its first total: a file of 2 GiB would not be read to its end, and
// the dump asked for is not written.
TEST_F(JobTest, TheFirstScanStopsWhenTheMachineEndsTheJob)
{
    CountedFile text;
    text.data = lines_of(40000); // some 1.9 MB
    pcm::set_open_hook([&](const char *) {
        cookie_io_functions_t io = {};
        io.read = CountedFile::on_read;
        io.seek = CountedFile::on_seek;
        return fopencookie(&text, "rb", io);
    });
    pcm::set_call_hook([] {
        if (pcm::now_us() >= 500 * kMs) // while the port opens
            pcm::end_program(STATUS_SERIAL);
    });
    EXPECT_EQ(run({file("t.txt", "stands for the counted file"), "1", "57", "debug"}), STATUS_SERIAL);
    pcm::set_call_hook(nullptr);
    pcm::set_open_hook(nullptr);
    EXPECT_LT(text.read, 100000u) << "the scan read on";
    EXPECT_EQ(out, "");
    EXPECT_EQ(reports(), std::vector<std::string>{});
    EXPECT_TRUE(pcm::scripted_line(0)->captured.empty());
}

} // namespace
