// The byte streams of the output channels, the abort sequence and the pause.
#include "job_fixture.h"
#include "window/window.h"

namespace {

struct StreamCase {
    const char *what;
    std::string text;
    int lines;
    std::string stream;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.what; }

class Streams : public JobTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, PagesLeaveLastFirst)
{
    const StreamCase &c = GetParam();
    EXPECT_EQ(run({file("t.txt", c.text), "P", std::to_string(c.lines)}), 0);
    EXPECT_EQ(printed(), c.stream) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Printer, Streams,
    ::testing::Values(
        StreamCase{"two lines", "A\r\nB\r\n", 2, "A\r\nB\r\r\f"},
        StreamCase{"last line without CR LF", "A\r\nB", 57, "A\r\nB\r\f"},
        StreamCase{"three pages", "1\r\n2\r\n3\r\n", 1, "3\r\r\f2\r\r\f1\r\r\f"},
        StreamCase{"tabs expanded", "a\tb\r\n\tc\r\n", 57, "a       b\r\n        c\r\r\f"},
        StreamCase{"form feed ends a page", "a\r\n\fb\r\n", 5, "b\r\r\fa\r\r\f"},
        StreamCase{"page of only NUL lines sends nothing", std::string("\0x\r\n", 4), 5, ""},
        // A form-feed line before the page's first counted line is sent but not counted,
        // so the page's last line is not lost.
        StreamCase{"form feed opening the file", "\fHello\r\nB\r\n", 2, "Hello\r\nB\r\r\f"},
        StreamCase{"form feed after a full page", "a\r\nb\r\n\fc\r\nd\r\n", 2,
                   "c\r\nd\r\r\fa\r\nb\r\r\f"},
        // Empty lines of bare-LF text count as lines on both passes: none is sent twice.
        StreamCase{"bare LF with an empty line", "A\n\nB\nC\n", 3, "C\r\fA\n\nB\r\f"},
        StreamCase{"page of only empty lines", "\n\n", 2, "\n\r\f"},
        // Pages with a page after them: their text is staged in runs, not line by line.
        StreamCase{"tab columns start again after a 256-byte cut",
                   std::string(254, 'x') + "\tb\t\r\nEND\r\n", 2,
                   "END\r\r\f" + std::string(254, 'x') + "  b\n        \r\r\f"},
        StreamCase{"page that ends on a 256-byte cut", std::string(256, 'y') + "z\r\nw\r\n", 1,
                   "w\r\r\fz\r\r\f" + std::string(256, 'y') + "\r\f"},
        StreamCase{"NUL line inside a page", std::string("a\r\n\0x\r\nb\r\nc\r\n", 12), 2,
                   "c\r\r\fa\r\nb\r\r\f"},
        StreamCase{"Ctrl-Z inside a line", "a\x1a" "b\r\nc\r\n", 1, "c\r\r\fab\r\r\f"},
        StreamCase{"tabs after a bare CR and on the next line", "a\rb\tc\r\n\tab\tc\r\nd\n", 2,
                   "d\r\fa\rb     c\r\n        ab      c\r\r\f"}));

TEST_F(JobTest, DryRunSendsNothingButCounts)
{
    // On a colour adapter without an EGA BIOS every cell waits for the retrace, so page
    // output makes machine calls at which the hook can look.
    pcm::reset({pcm::Adapter::cga});
    std::string path = file("t.txt", "1\r\n2\r\n3\r\n");
    std::string totals, printed_counts, echoed;
    pcm::set_call_hook([&] {
        std::string r = pcm::row_text(6);
        if (totals.empty() || totals.back() != r[16])
            totals += r[16];
        if (printed_counts.empty() || printed_counts.back() != r[32])
            printed_counts += r[32];
        if (pcm::row_text(10)[2] != ' ')
            echoed = pcm::row_text(10).substr(2, 1);
    });
    EXPECT_EQ(run({path, "N", "1"}), 0);
    pcm::set_call_hook(nullptr);
    EXPECT_TRUE(pcm::printed().empty());
    EXPECT_EQ(totals.substr(totals.size() - 2), "3 ") << "page total, then the window closed";
    EXPECT_NE(printed_counts.find(" 12"), std::string::npos) << "pages printed counted up";
    EXPECT_EQ(echoed, "1") << "the echo window showed the last page sent";
}

// A printer that presses a key after a number of writes.
struct KeyAfterWrites : pcm::Printer {
    int writes_left;
    uint16_t key;
    std::string bytes;
    KeyAfterWrites(int n, uint16_t k) : writes_left(n), key(k) {}
    bool write(const uint8_t *d, size_t n) override
    {
        bytes.append((const char *)d, n);
        if (--writes_left == 0)
            pcm::push_key(key);
        return true;
    }
};

int16_t cursor_row() { return pcm::memory()[pcm::linear(0x40, 0x51)]; }
int16_t cursor_col() { return pcm::memory()[pcm::linear(0x40, 0x50)]; }

bool screen_blank(int rows)
{
    for (int r = 0; r < rows; r++)
        if (pcm::row_text(r).find_first_not_of(' ') != std::string::npos)
            return false;
    return true;
}

// When the job took a key that is pressed at key_us (the abort takes it), and what the
// printer had taken by then.
struct KeyWatch {
    uint64_t key_us;
    uint64_t taken_us = 0;
    size_t bytes_then = 0;
    explicit KeyWatch(uint64_t t) : key_us(t) {}
    void look(const PacedPrinter *printer)
    {
        if (!taken_us && pcm::now_us() >= key_us && pcm::keys_waiting() == 0) {
            taken_us = pcm::now_us();
            bytes_then = printer ? printer->bytes.size() : 0;
        }
    }
};

std::string numbered_lines(int n)
{
    std::string text;
    for (int i = 0; i < n; i++)
        text += "line " + std::to_string(i) + "\r\n";
    return text;
}

struct PrinterEscape {
    const char *what;
    uint64_t us_per_byte;
    size_t stop_after;
    uint64_t key_us;
    uint16_t key;
};

void PrintTo(const PrinterEscape &c, std::ostream *os) { *os << c.what; }

class PrinterEscapes : public JobTest, public ::testing::WithParamInterface<PrinterEscape> {};

// The keys are looked at by time, not before every write, but a key never waits long: also
// a printer that takes a byte a millisecond, or none, sees Escape within 100 ms. What the
// printer took is out; nothing more follows, not even a page end.
TEST_P(PrinterEscapes, EscapeOnThePrinterStopsWithoutPageEnd)
{
    const PrinterEscape &c = GetParam();
    std::string path = file("t.txt", numbered_lines(150));
    ASSERT_EQ(run({path, "P", "20"}), 0);
    std::string full = printed();

    auto printer = std::make_shared<PacedPrinter>();
    printer->us_per_byte = c.us_per_byte;
    printer->stop_after = c.stop_after;
    pcm::set_printer(printer);
    KeyWatch watch(pcm::now_us() + c.key_us);
    pcm::key_at(watch.key_us, c.key);
    pcm::set_call_hook([&] { watch.look(printer.get()); });
    EXPECT_EQ(run({path, "P", "20"}), 0);
    pcm::set_call_hook(nullptr);

    ASSERT_NE(watch.taken_us, 0u) << "the key was never taken";
    EXPECT_LE(watch.taken_us - watch.key_us, 100000u);
    EXPECT_EQ(printer->bytes.size(), watch.bytes_then) << "nothing was written after the key";
    EXPECT_LT(printer->bytes.size(), full.size());
    EXPECT_EQ(full.compare(0, printer->bytes.size(), printer->bytes), 0) << "what went out is the start of the stream";
    EXPECT_TRUE(screen_blank(23)) << "both windows closed, screen put back";
    EXPECT_EQ(cursor_row(), 23);
    EXPECT_EQ(cursor_col(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Printer, PrinterEscapes,
    ::testing::Values(PrinterEscape{"a byte a millisecond", 1000, SIZE_MAX, 300000, 0x011B},
                      PrinterEscape{"a byte a millisecond, Ctrl-Break", 1000, SIZE_MAX, 300000, 0x0000},
                      PrinterEscape{"a printer that took 200 bytes and stopped", 0, 200, 5000000, 0x011B},
                      PrinterEscape{"a printer that never took a byte", 0, 0, 700000, 0x011B}));

TEST_F(JobTest, KeyOtherThanEscapeStaysWaitingAndBlocksALaterEscape)
{
    auto printer = std::make_shared<KeyAfterWrites>(1, 0x011B);
    pcm::set_printer(printer);
    pcm::push_key(0x1E61); // 'a'
    EXPECT_EQ(run({file("t.txt", "1\r\n2\r\n"), "P", "1"}), 0);
    EXPECT_EQ(printer->bytes, "2\r\r\f1\r\r\f");
    EXPECT_EQ(pcm::keys_waiting(), 2);
}

TEST_F(JobTest, CtrlBreakKeyAbortsLikeEscape)
{
    pcm::push_key(0x0000);
    EXPECT_EQ(run({file("t.txt", "1\r\n"), "N"}), 0);
    EXPECT_EQ(cursor_row(), 23);
}

// A dry run under a multitasker, whose screen updates (INT 10h FFh) take their time, lasts
// like a real one; its keys are looked at once a clock tick.
TEST_F(JobTest, EscapeOnTheDryRunEndsTheJob)
{
    pcm::Profile shadowed;
    shadowed.multitasker = true;
    pcm::reset(shadowed);
    pcm::costs().service = 1000;
    std::string path = file("t.txt", numbered_lines(400));
    ASSERT_EQ(run({path, "N", "10"}), 0);
    uint64_t whole_us = pcm::now_us();
    ASSERT_GT(whole_us, 400000u) << "the run is too short to press a key in it";

    uint64_t start_us = pcm::now_us();
    KeyWatch watch(start_us + whole_us / 2);
    pcm::key_at(watch.key_us, 0x011B);
    pcm::set_call_hook([&] { watch.look(nullptr); });
    EXPECT_EQ(run({path, "N", "10"}), 0);
    pcm::set_call_hook(nullptr);
    ASSERT_NE(watch.taken_us, 0u) << "the key was never taken";
    EXPECT_LE(watch.taken_us - watch.key_us, 100000u);
    EXPECT_LT(pcm::now_us() - start_us, whole_us) << "the job ended early";
    EXPECT_TRUE(screen_blank(23));
    EXPECT_EQ(cursor_row(), 23);
}

// COM1's peer presses Escape on the keyboard once it has seen some bytes.
struct KeyAfterBytes : pcm::ScriptedLine {
    size_t after;
    explicit KeyAfterBytes(size_t n) : after(n) {}
    void sent(uint8_t byte, uint64_t t) override
    {
        ScriptedLine::sent(byte, t);
        if (captured.size() == after)
            pcm::push_key(0x011B);
    }
};

TEST_F(JobTest, EscapeOnASerialPortQueuesPageEndAndDrains)
{
    auto line = std::make_shared<KeyAfterBytes>(5);
    line->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
    pcm::set_line(0, line);
    pc_far before = pcm::vector(0x0C);
    // More than the transmit ring holds, so the job is still writing when the key comes.
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "serial line " + std::to_string(i) + "\r\n";
    std::string path = file("t.txt", text);
    EXPECT_EQ(run({path, "P", "100"}), 0);
    std::string full = printed();
    EXPECT_EQ(run({path, "1", "100"}), 0);

    std::string got;
    for (auto &b : line->captured)
        got += (char)b.value;
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\f");
    std::string sent = got.substr(0, got.size() - 2);
    EXPECT_EQ(full.compare(0, sent.size(), sent), 0) << "what went out is the start of the stream";
    EXPECT_LT(sent.size(), full.size());
    EXPECT_EQ(line->baud, 9600u);
    pc_far after = pcm::vector(0x0C);
    EXPECT_EQ(after.seg, before.seg);
    EXPECT_EQ(after.off, before.off);
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01) << "port closed";
    EXPECT_EQ(cursor_row(), 23);
}

TEST_F(JobTest, SerialJobSendsTheSameStreamAsThePrinter)
{
    std::string text = "one\r\ntwo\r\n\tthree\r\nfour\r\n";
    EXPECT_EQ(run({file("t.txt", text), "P", "2"}), 0);
    std::string expected = printed();
    EXPECT_EQ(run({file("t.txt", text), "2", "2"}), 0);
    std::string got;
    for (auto &b : pcm::scripted_line(1)->captured)
        got += (char)b.value;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got, "        three\r\nfour\r\r\fone\r\ntwo\r\r\f");
}

struct DelayCase {
    int h, m, s, hund;
    uint64_t min_us, max_us;
};

void PrintTo(const DelayCase &c, std::ostream *os)
{
    char t[32];
    snprintf(t, sizeof t, "at %02d:%02d:%02d.%02d", c.h, c.m, c.s, c.hund);
    *os << t;
}

class Delay : public JobTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delay, EndsByTheDosClock)
{
    const DelayCase &c = GetParam();
    pcm::set_time_of_day(c.h, c.m, c.s, c.hund);
    uint64_t t0 = pcm::now_us();
    delay_ms(500);
    uint64_t took = pcm::now_us() - t0;
    EXPECT_GE(took, c.min_us);
    EXPECT_LE(took, c.max_us);
}

INSTANTIATE_TEST_SUITE_P(Clock, Delay,
                         ::testing::Values(DelayCase{10, 0, 5, 30, 500000, 510000},  // same second
                                           DelayCase{10, 0, 5, 80, 200000, 210000},  // next second
                                           DelayCase{10, 0, 59, 80, 200000, 210000}, // next minute
                                           DelayCase{23, 59, 59, 70, 300000, 310000})); // midnight

} // namespace

namespace {

// Jobs on successive fresh machines in one process (as the fuzz targets and benchmarks run
// them) keep no pointer into a machine that is gone.
TEST_F(JobTest, PrinterJobsOnSuccessiveMachines)
{
    std::string path = file("t.txt", "A\r\nB\r\n");
    EXPECT_EQ(run({path, "P", "1"}), 0);
    EXPECT_EQ(printed(), "B\r\r\fA\r\r\f");
    TearDown();
    SetUp();
    path = file("t.txt", "C\r\n");
    EXPECT_EQ(run({path, "P"}), 0);
    EXPECT_EQ(printed(), "C\r\r\f");
}

} // namespace
