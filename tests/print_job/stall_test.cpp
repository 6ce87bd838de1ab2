// A serial printer that holds the line off (CTS off) with the transmit ring full: the job
// keeps looking at the keyboard, says that the printer is not ready, and its drains give up.
#include "job_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "pc/hw.h"
#include "serial/com.h"

namespace {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kMs = 1000;
// The port's open settles on the DOS clock until 1.85 s; bytes leave from then on.
constexpr uint64_t kOpened = 1850 * kMs;

// Long enough that the ring (2299 bytes) is full while pages are still going out.
std::string long_text()
{
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "stalled line " + std::to_string(i) + "\r\n";
    return text;
}

// The progress window's free row 4 (screen row 5), where the notice stands.
std::string notice_row() { return pcm::row_text(5).substr(12, 30); }

const std::string kNotice = "Printer not ready - Esc aborts";

// A printer that takes `after` bytes and then holds CTS off (the byte already in the UART's
// holding register still leaves: after + 1 arrive); with a key, that key is pressed
// key_delay_us after CTS went off.
struct StopsAfter : pcm::ScriptedLine {
    size_t after;
    uint16_t key = 0;
    uint64_t key_delay_us = 0;
    explicit StopsAfter(size_t n) : after(n) { set_modem(0, UART_MSR_CTS | UART_MSR_DSR); }
    void sent(uint8_t byte, uint64_t t) override
    {
        ScriptedLine::sent(byte, t);
        if (captured.size() != after)
            return;
        set_modem(t, UART_MSR_DSR);
        if (key_delay_us)
            pcm::key_at(t + key_delay_us, key);
    }
};

struct Stall : JobTest {
    std::shared_ptr<pcm::ScriptedLine> line;
    void SetUp() override
    {
        JobTest::SetUp();
        line = pcm::scripted_line(0);
        // A job that never ends would hang the test: it is stopped after a virtual minute.
        pcm::set_call_hook([] {
            if (pcm::now_us() > 60 * kSecond)
                throw pcm::Exit{99};
        });
    }
    void TearDown() override
    {
        pcm::set_call_hook(nullptr);
        JobTest::TearDown();
    }
    uint64_t last_byte_us() const { return line->captured.empty() ? 0 : line->captured.back().t_us; }
    // How long the job's drain waited after the last byte left its ring (one byte time
    // before that byte left the UART) before it closed the port.
    uint64_t gave_up_after() const { return closed_us() - (last_byte_us() - 1042); }
    std::string sent() const
    {
        std::string s;
        for (auto &b : line->captured)
            s += (char)b.value;
        return s;
    }
    // When the port's close began (its IER write of 0), or 0.
    static uint64_t closed_us()
    {
        uint64_t t = 0;
        for (auto &a : pcm::port_log())
            if (a.write && a.port == 0x3F9 && a.value == 0)
                t = a.t_us;
        return t;
    }
    static int cursor_row() { return pcm::memory()[pcm::linear(0x40, 0x51)]; }
    static void take_key()
    {
        pc_regs r = {};
        pc_int(0x16, &r);
    }
};

TEST_F(Stall, EscapeAbortsWhileTheRingIsFullAndCtsIsOff)
{
    auto stops = std::make_shared<StopsAfter>(1000);
    stops->key = 0x011B;
    stops->key_delay_us = 2 * kSecond;
    pcm::set_line(0, stops);
    line = stops;
    EXPECT_EQ(run({file("t.txt", long_text()), "1", "57"}), 0);
    EXPECT_EQ(line->captured.size(), 1001u);
    // The abort's page end found no room; its drain gave up 10 s after the last byte left.
    uint64_t gave_up = gave_up_after();
    // 10 to 11 s: the wait counts the seconds of the DOS clock that begin.
    EXPECT_GE(gave_up, 10 * kSecond - 20 * kMs);
    EXPECT_LT(gave_up, 11 * kSecond + 100 * kMs);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01) << "port closed";
    EXPECT_EQ(cursor_row(), 23) << "the cursor where the abort puts it";
}

TEST_F(Stall, CtrlBreakAbortsAndAPrinterBackInTimeGetsThePageEnd)
{
    auto stops = std::make_shared<StopsAfter>(1000);
    stops->key = 0x0000;
    stops->key_delay_us = 1 * kSecond;
    pcm::set_line(0, stops);
    line = stops;
    std::string path = file("t.txt", long_text());
    bool back = false;
    pcm::set_call_hook([&] {
        if (!back && stops->captured.size() > 1000 && pcm::now_us() > stops->captured[999].t_us + 3 * kSecond) {
            back = true; // the printer is back before the abort's drain gives up
            stops->set_modem(pcm::now_us(), UART_MSR_CTS | UART_MSR_DSR);
        }
        if (pcm::now_us() > 60 * kSecond)
            throw pcm::Exit{99};
    });
    EXPECT_EQ(run({path, "1", "57"}), 0);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01);
    std::string got = sent();
    EXPECT_EQ(pcm::keys_waiting(), 0) << "the abort took its key";
    EXPECT_EQ(run({path, "P", "57"}), 0);
    std::string full = printed();
    ASSERT_GT(got.size(), 1003u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\f");
    std::string before_key = got.substr(0, got.size() - 2);
    EXPECT_EQ(full.compare(0, before_key.size(), before_key), 0) << "the stream up to the key, then CR FF";
    // What the ring held when the printer stopped (full but for less than a line: a line
    // is queued whole), and nothing queued after the key.
    EXPECT_LE(before_key.size(), 1001u + 2299u);
    EXPECT_GE(before_key.size(), 1001u + 2299u - 40u);
}

TEST_F(Stall, NoticeShowsAfterThreeStillSecondsAndGoesWhenBytesMove)
{
    auto stops = std::make_shared<StopsAfter>(1000);
    pcm::set_line(0, stops);
    line = stops;
    std::string at_2s, at_5s, at_9s; // seconds into the stall; CTS comes back at 8 s
    bool back = false;
    pcm::set_call_hook([&] {
        if (stops->captured.size() < 1001)
            return;
        uint64_t t = pcm::now_us(), stopped = stops->captured[1000].t_us;
        if (at_2s.empty() && t > stopped + 2 * kSecond)
            at_2s = notice_row();
        if (at_5s.empty() && t > stopped + 5 * kSecond)
            at_5s = notice_row();
        if (!back && t > stopped + 8 * kSecond) {
            back = true;
            stops->set_modem(t, UART_MSR_CTS | UART_MSR_DSR);
        }
        if (at_9s.empty() && t > stopped + 9 * kSecond)
            at_9s = notice_row();
        if (t > 60 * kSecond)
            throw pcm::Exit{99};
    });
    std::string path = file("t.txt", long_text());
    EXPECT_EQ(run({path, "1", "57"}), 0);
    EXPECT_EQ(at_2s, std::string(30, ' '));
    EXPECT_EQ(at_5s, kNotice);
    EXPECT_EQ(at_9s, std::string(30, ' '));
    pcm::set_call_hook(nullptr);
    EXPECT_EQ(run({path, "P", "57"}), 0);
    EXPECT_EQ(sent(), printed()) << "a stall changes nothing in the stream";
}

TEST_F(Stall, DrainAtTheEndOfAFileGivesUpOnALineHeldOff)
{
    // A short file: all of it is queued at once; the printer takes 100 bytes and stops.
    std::string text;
    for (int i = 0; i < 60; i++)
        text += "short " + std::to_string(i) + "\r\n";
    auto stops = std::make_shared<StopsAfter>(100);
    pcm::set_line(0, stops);
    line = stops;
    EXPECT_EQ(run({file("t.txt", text), "1", "57"}), 4);
    EXPECT_EQ(line->captured.size(), 101u);
    uint64_t gave_up = gave_up_after();
    // 10 to 11 s: the wait counts the seconds of the DOS clock that begin.
    EXPECT_GE(gave_up, 10 * kSecond - 20 * kMs);
    EXPECT_LT(gave_up, 11 * kSecond + 100 * kMs);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01) << "port closed";
    EXPECT_EQ(cursor_row(), 23);
    EXPECT_TRUE(pcm::screen_text().find("Printing") == std::string::npos) << "windows closed";
}

TEST_F(Stall, EscapeDuringTheDrainAtTheEndOfAFileAborts)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "short " + std::to_string(i) + "\r\n";
    auto stops = std::make_shared<StopsAfter>(100);
    stops->key = 0x011B;
    stops->key_delay_us = 2 * kSecond;
    pcm::set_line(0, stops);
    line = stops;
    EXPECT_EQ(run({file("t.txt", text), "1", "57"}), 0);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01);
    // The key was taken during the drain; the abort's drain counts from the last byte that
    // left, not from the key.
    uint64_t gave_up = gave_up_after();
    // 10 to 11 s: the wait counts the seconds of the DOS clock that begin.
    EXPECT_GE(gave_up, 10 * kSecond - 20 * kMs);
    EXPECT_LT(gave_up, 11 * kSecond + 100 * kMs);
}

} // namespace

namespace {

const std::string kStopping = "Stopping - Esc again ends at once";
std::string free_row() { return pcm::row_text(5).substr(12, 33); }

// One watch for both channels: a printer that stops taking bytes, on a serial line (CTS off
// with the ring full) or on the printer device (its DOS write takes nothing), and comes back.
struct StopCase {
    const char *what;
    bool serial;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.what; }

struct StopAndGo : Stall, ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAndGo, NoticeAfterThreeToFourStillSecondsGoneWhenBytesMove)
{
    const StopCase &c = GetParam();
    std::string path = file("t.txt", long_text());
    ASSERT_EQ(run({path, "P", "57"}), 0);
    std::string full = printed();

    auto stops = std::make_shared<StopsAfter>(1000);
    auto printer = std::make_shared<PacedPrinter>();
    printer->stop_after = 1000;
    if (c.serial) {
        pcm::set_line(0, stops);
        line = stops;
    } else {
        pcm::set_printer(printer);
    }
    auto stopped_at = [&]() -> uint64_t {
        if (c.serial)
            return stops->captured.size() > 1000 ? stops->captured[1000].t_us : 0;
        return printer->bytes.size() >= 1000 ? printer->last_take_us : 0;
    };
    uint64_t at = 0, shown_us = 0, back_us = 0, gone_us = 0;
    pcm::set_call_hook([&] {
        uint64_t t = pcm::now_us();
        if (!at)
            at = stopped_at();
        if (!at)
            return;
        if (!shown_us && notice_row() == kNotice)
            shown_us = t;
        if (!back_us && t > at + 6 * kSecond) {
            back_us = t;
            if (c.serial)
                stops->set_modem(t, UART_MSR_CTS | UART_MSR_DSR);
            else
                printer->stop_after = SIZE_MAX;
        }
        if (back_us && !gone_us && notice_row() == std::string(30, ' '))
            gone_us = t;
        if (t > 60 * kSecond)
            throw pcm::Exit{99};
    });
    EXPECT_EQ(run({path, c.serial ? "1" : "P", "57"}), 0);
    pcm::set_call_hook(nullptr);
    ASSERT_NE(shown_us, 0u) << "no notice";
    // The DOS clock counts hundredths, and the ring's count falls a byte time before the
    // byte has left the UART.
    EXPECT_GE(shown_us - at, 3 * kSecond - 20 * kMs);
    EXPECT_LE(shown_us - at, 4 * kSecond);
    ASSERT_NE(gone_us, 0u) << "the notice stayed";
    EXPECT_LE(gone_us - back_us, 50 * kMs);
    EXPECT_EQ(c.serial ? sent() : printer->bytes, full) << "a stall changes nothing in the stream";
}

INSTANTIATE_TEST_SUITE_P(Channels, StopAndGo,
                         ::testing::Values(StopCase{"serial line", true}, StopCase{"printer device", false}));

struct PrinterDrain {
    const char *what;
    uint64_t drain_us; // how long the printer holds what it took
    int status;
};

void PrintTo(const PrinterDrain &c, std::ostream *os) { *os << c.what; }

struct PrinterDrains : Stall, ::testing::WithParamInterface<PrinterDrain> {};

// The end of a file on the printer device waits until the printer has everything out, at
// most 10 to 11 s without progress.
TEST_P(PrinterDrains, EndOfAFileWaitsForThePrinterWithinABound)
{
    const PrinterDrain &c = GetParam();
    std::string text;
    for (int i = 0; i < 60; i++)
        text += "short " + std::to_string(i) + "\r\n";
    std::string path = file("t.txt", text);
    ASSERT_EQ(run({path, "P", "57"}), 0);
    std::string full = printed();
    auto printer = std::make_shared<PacedPrinter>();
    printer->drain_us = c.drain_us;
    pcm::set_printer(printer);
    EXPECT_EQ(run({path, "P", "57"}), c.status);
    uint64_t waited = printer->last_status_us - printer->last_take_us;
    if (c.status == 0) {
        EXPECT_GE(waited, c.drain_us);
        EXPECT_LT(waited, c.drain_us + 100 * kMs);
    } else {
        // 10 to 11 s, in hundredths of the DOS clock.
        EXPECT_GE(waited, 10 * kSecond - 20 * kMs);
        EXPECT_LT(waited, 11 * kSecond);
    }
    EXPECT_EQ(printer->bytes, full) << "both pages were taken";
    EXPECT_EQ(cursor_row(), c.status == 0 ? 0 : 23);
    EXPECT_TRUE(pcm::screen_text().find("Printing") == std::string::npos) << "windows closed";
}

INSTANTIATE_TEST_SUITE_P(Printer, PrinterDrains,
                         ::testing::Values(PrinterDrain{"out at once", 0, 0},
                                           PrinterDrain{"out after 6 s", 6 * kSecond, 0},
                                           PrinterDrain{"never out", UINT64_MAX, 3}));

struct AbortDrain {
    const char *what;
    bool held_off;      // the printer holds CTS off after 1000 bytes; else the line runs
    uint64_t second_us; // a second Escape this long after the first; 0: none
};

void PrintTo(const AbortDrain &c, std::ostream *os) { *os << c.what; }

struct AbortDrains : Stall, ::testing::WithParamInterface<AbortDrain> {};

// While the abort drains a serial port the progress window says so, and a second Escape
// ends the job at once, with what is still queued dropped.
TEST_P(AbortDrains, StoppingRowAndASecondEscape)
{
    const AbortDrain &c = GetParam();
    std::string path = file("t.txt", long_text());
    ASSERT_EQ(run({path, "P", "57"}), 0);
    std::string full = printed();

    auto stops = std::make_shared<StopsAfter>(c.held_off ? 1000 : SIZE_MAX);
    pcm::set_line(0, stops);
    line = stops;
    uint64_t key_us = pcm::now_us() + 2500 * kMs; // the ring is full by then
    pcm::key_at(key_us, 0x011B);
    if (c.second_us)
        pcm::key_at(key_us + c.second_us, 0x011B);
    std::string row_then;
    pcm::set_call_hook([&] {
        if (row_then.empty() && pcm::now_us() > key_us + 200 * kMs)
            row_then = free_row();
        if (pcm::now_us() > 60 * kSecond)
            throw pcm::Exit{99};
    });
    EXPECT_EQ(run({path, "1", "57"}), 0);
    pcm::set_call_hook(nullptr);
    EXPECT_EQ(row_then, kStopping);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01) << "port closed";
    EXPECT_EQ(cursor_row(), 23);
    std::string got = sent();
    if (!c.second_us) {
        EXPECT_EQ(got.substr(got.size() - 2), "\r\f") << "the page end after what was queued";
        return;
    }
    uint64_t second = key_us + c.second_us;
    EXPECT_GE(closed_us(), second);
    EXPECT_LE(closed_us() - second, 100 * kMs) << "the second Escape ends at once";
    size_t by_close = 0;
    for (auto &b : line->captured)
        by_close += b.t_us <= closed_us();
    EXPECT_LE(got.size(), by_close + 2) << "what was queued is dropped, only the UART's own bytes leave";
    EXPECT_EQ(full.compare(0, got.size(), got), 0) << "no page end follows";
}

// ---- What the count and the stop's report promise on a serial printer ----
struct ReprintCase {
    const char *what;
    size_t cts_off_after; // the printer holds CTS off after so many bytes; SIZE_MAX: never
    uint64_t key_us;      // Escape at this virtual time after the run begins
    bool whole;           // everything was queued by then: the stream is the whole job's
};

void PrintTo(const ReprintCase &c, std::ostream *os) { *os << c.what; }

struct Reprint : Stall, ::testing::WithParamInterface<ReprintCase> {};

// Where the n-th page end lies in a stream, just after it (0 for none).
size_t after_page(const std::string &s, long n)
{
    size_t at = 0;
    for (long i = 0; i < n; i++)
        at = s.find('\f', at) + 1;
    return at;
}

// The window never counts a page the printer has not had; after Escape the report names
// the rest, and that range printed on its own gives the rest of the job: the pages counted
// and the reprint make one whole run. A page that has had its own CR FF gets no second one.
TEST_P(Reprint, CountedPagesAndTheRangeMakeTheWholeJob)
{
    const ReprintCase &c = GetParam();
    std::string path = file("t.txt", long_text());
    ASSERT_EQ(run({path, "P", "5"}), 0);
    std::string full = printed();
    const long total = 60; // 300 lines at 5 a page

    auto printer = std::make_shared<StopsAfter>(c.cts_off_after);
    pcm::set_line(0, printer);
    line = printer;
    uint64_t key_us = pcm::now_us() + c.key_us;
    pcm::key_at(key_us, 0x011B);
    long shown_max = 0;
    bool counted_early = false;
    pcm::set_call_hook([&] {
        long shown = atol(pcm::row_text(6).substr(32, 6).c_str());
        if (shown > shown_max) {
            shown_max = shown;
            long arrived = (long)std::count_if(printer->captured.begin(), printer->captured.end(),
                                               [](const pcm::ScriptedLine::Byte &b) { return b.value == '\f'; });
            counted_early = counted_early || shown > arrived;
        }
        if (pcm::now_us() > 60 * kSecond)
            throw pcm::Exit{99};
    });
    EXPECT_EQ(run({path, "1", "5"}), 0);
    pcm::set_call_hook(nullptr);
    EXPECT_FALSE(counted_early) << "the window counted a page that had not arrived";
    std::string got = sent();
    long out = (long)std::count(got.begin(), got.end(), '\f');
    if (c.whole) {
        EXPECT_EQ(got, full) << "the last page's own CR FF, and no second one";
        EXPECT_TRUE(reports().empty());
        return;
    }
    if (c.cts_off_after == SIZE_MAX) // the page under way ends with the abort's CR FF
        out--;
    EXPECT_EQ(shown_max, out);
    ASSERT_LT(out, total);
    std::string rest = std::to_string(total - out);
    ASSERT_EQ(reports(), std::vector<std::string>{"'" + path + "': " + std::to_string(out) + " of 60 pages printed; "
                                                  "to print the rest: --pages 1-" + rest});
    auto again = std::make_shared<StopsAfter>(SIZE_MAX);
    pcm::set_line(0, again);
    line = again;
    ASSERT_EQ(run({"--pages", "1-" + rest, path, "1", "5"}), 0);
    EXPECT_EQ(got.substr(0, after_page(got, out)) + sent(), full);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, Reprint,
    ::testing::Values(ReprintCase{"CTS held off mid-job", 1000, 3 * kSecond, false},
                      ReprintCase{"line running, Escape mid-page", SIZE_MAX, 2500 * kMs, false},
                      ReprintCase{"line running, Escape with all queued", SIZE_MAX, 6500 * kMs, true}));

INSTANTIATE_TEST_SUITE_P(
    Serial, AbortDrains,
    ::testing::Values(AbortDrain{"line running, no second key", false, 0},
                      AbortDrain{"line running, second Escape", false, 500 * kMs},
                      AbortDrain{"line held off, second Escape", true, 3 * kSecond}));

} // namespace
