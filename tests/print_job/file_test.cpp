// One file: what the progress window shows, the error screen, the dump, the page limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "job_fixture.h"

namespace {

// Runs the job from inside the test's folder, so that names are short and known.
class FileJob : public JobTest {
protected:
    int run_here(const std::vector<std::string> &args)
    {
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        int status = run(args);
        EXPECT_EQ(chdir(cwd), 0);
        return status;
    }
    // Keeps the last screen seen while the progress window was open, looking at every 64th
    // machine call so that long waits stay cheap.
    void watch_progress()
    {
        pcm::set_call_hook([this] {
            if (++calls % 64 != 0)
                return;
            if ((pcm::cell(1, 12) & 0xFF) != ' ' || (pcm::cell(1, 2) & 0xFF) != ' ')
                for (int r = 0; r < 25; r++)
                    shot[r] = pcm::row_text(r);
        });
    }
    unsigned calls = 0;
    void TearDown() override
    {
        pcm::set_call_hook(nullptr);
        JobTest::TearDown();
    }
    std::string shot[25];
};

uint8_t ch(int r, int c) { return pcm::cell(r, c) & 0xFF; }

TEST_F(FileJob, ProgressWindowShowsNameTotalAndPagesPrinted)
{
    file("report.txt", "1\r\n2\r\n3\r\n");
    watch_progress();
    EXPECT_EQ(run_here({"report.txt", "1", "1"}), 0);
    EXPECT_EQ(shot[1].substr(12, 10), "Printing: ");
    EXPECT_EQ(shot[2].substr(12, 36), std::string(13, ' ') + "report.txt" + std::string(13, ' '));
    EXPECT_EQ(shot[4].substr(12, 29), "Total Pages     Pages Printed");
    EXPECT_EQ(shot[6].substr(12, 36), "    3               3               ");
    for (int r : {3, 5})
        EXPECT_EQ(shot[r].substr(12, 36), std::string(36, ' '));
}

TEST_F(FileJob, WindowsHaveTheirFramesAndAttributes)
{
    file("report.txt", "1\r\n");
    struct Shot : pcm::Printer {
        std::vector<uint16_t> cells;
        bool write(const uint8_t *, size_t) override
        {
            if (cells.empty())
                for (int r = 0; r < 25; r++)
                    for (int c = 0; c < 80; c++)
                        cells.push_back(pcm::cell(r, c));
            return true;
        }
    };
    auto shot_printer = std::make_shared<Shot>();
    pcm::set_printer(shot_printer);
    EXPECT_EQ(run_here({"report.txt", "P"}), 0);
    ASSERT_EQ(shot_printer->cells.size(), 2000u);
    auto at = [&](int r, int c) { return shot_printer->cells[r * 80 + c]; };
    struct Corner {
        int r, c;
        uint8_t ch;
    };
    for (Corner k : {Corner{0, 10, 0xC9}, Corner{0, 49, 0xBB}, Corner{7, 49, 0xBC},
                     Corner{7, 10, 0xC8}, Corner{9, 0, 0xDA}, Corner{9, 79, 0xBF},
                     Corner{22, 79, 0xD9}, Corner{22, 0, 0xC0}})
        EXPECT_EQ(at(k.r, k.c) & 0xFF, k.ch) << k.r << "," << k.c;
    EXPECT_EQ(at(0, 11) & 0xFF, 0xCD);
    EXPECT_EQ(at(3, 10) & 0xFF, 0xBA);
    EXPECT_EQ(at(15, 0) & 0xFF, 0xB3);
    EXPECT_EQ(at(1, 12), 0x1700 | 'P') << "attribute index 1 on a colour screen";
    EXPECT_EQ(at(2, 25), 0x1F00 | 'r') << "the name in attribute index 3";
    EXPECT_EQ(at(10, 2), 0x1700 | '1') << "the echo of the line, inside border and margin";
    EXPECT_EQ(ch(0, 10), ' ') << "the screen is put back afterwards";
}

TEST_F(FileJob, FileThatCannotBeOpenedShowsTheErrorAndWaitsForAKey)
{
    watch_progress();
    pcm::key_at(pcm::now_us() + 2000000, 0x1C0D); // pressed while the prompt waits
    pc_regs r = {};
    r.ax = 0x0200;
    r.dx = 0x0507;
    pc_int(0x10, &r);
    pcm::clear_logs();
    EXPECT_EQ(run_here({"nothere.txt", "1"}), STATUS_FILE);
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot print 'nothere.txt': No such file or directory"});
    EXPECT_EQ(shot[1].substr(12, 36), "Error opening:" + std::string(22, ' '));
    EXPECT_EQ(shot[2].substr(12, 36), std::string(36, ' '));
    EXPECT_EQ(shot[3].substr(12, 11), "nothere.txt");
    EXPECT_EQ(shot[4].substr(12, 36), std::string(36, ' '));
    EXPECT_EQ(shot[5].substr(12, 26), "Press any key to proceed..");
    EXPECT_EQ(pcm::keys_waiting(), 0);
    for (auto &call : pcm::int_log())
        EXPECT_FALSE(call.n == 0x21 && (call.in.ax >> 8) == 0x25) << "the port is never opened";
    EXPECT_EQ(ch(1, 12), ' ');
    EXPECT_EQ(pcm::memory()[pcm::linear(0x40, 0x51)], 5) << "cursor row put back";
    EXPECT_EQ(pcm::memory()[pcm::linear(0x40, 0x50)], 7) << "cursor column put back";
}

TEST_F(FileJob, EmptyFileShowsZeroPagesAndStillCyclesThePort)
{
    file("empty.txt", "");
    watch_progress();
    EXPECT_EQ(run_here({"empty.txt", "1"}), 0);
    EXPECT_EQ(shot[6].substr(12, 36), "    0" + std::string(31, ' '));
    int hooks = 0;
    for (auto &call : pcm::int_log())
        if (call.n == 0x21 && call.in.ax == 0x250C)
            hooks++;
    EXPECT_EQ(hooks, 2) << "vector hooked at open and put back at close";
    EXPECT_TRUE(pcm::scripted_line(0)->captured.empty());
    EXPECT_EQ(pcm::uart_regs(0).mcr, 0x01);
}

TEST_F(FileJob, DebugDumpsThePageTableBeforePrinting)
{
    file("d.txt", "0123456789\r\n0123456789\r\n0123456789\r\n");
    EXPECT_EQ(run_here({"d.txt", "N", "1", "debug"}), 0);
    EXPECT_EQ(out, "\npage_cnt = 3\n\n1 0 1\n2 c 1\n3 18 1\n");
}

// One counted line a page: page i holds the number i.
std::string numbered_pages(int pages)
{
    std::string text;
    for (int i = 1; i <= pages; i++)
        text += std::to_string(i) + "\r\n";
    return text;
}
std::string stream_of_pages(int from, int to) // pages from down to to
{
    std::string s;
    for (int i = from; i >= to; i--)
        s += std::to_string(i) + "\r\r\f";
    return s;
}

// The table keeps its 1200 entries; a longer file goes out in parts, each found by a scan
// of its own, so that the stream is the one an unlimited table would give.
class LongFile : public FileJob, public ::testing::WithParamInterface<int> {};

TEST_P(LongFile, PrintsEveryPageLastFirst)
{
    int pages = GetParam();
    file("big.txt", numbered_pages(pages));
    std::string row6;
    pcm::set_call_hook([&] {
        if ((pcm::cell(1, 12) & 0xFF) == 'P')
            row6 = pcm::row_text(6);
    });
    EXPECT_EQ(run_here({"big.txt", "1", "1"}), 0); // the port's drain shows the last count
    std::string got;
    for (auto &b : pcm::scripted_line(0)->captured)
        got += (char)b.value;
    EXPECT_EQ(got, stream_of_pages(pages, 1));
    std::string total = std::to_string(pages);
    EXPECT_EQ(row6.substr(12, 24), "    " + total + std::string(16 - total.size(), ' ') + total);
    EXPECT_TRUE(reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Pages, LongFile, ::testing::Values(1200, 1201, 2401, 3000));

TEST_F(FileJob, DebugDumpOfALongFileListsEveryPage)
{
    file("big.txt", numbered_pages(1500));
    EXPECT_EQ(run_here({"big.txt", "N", "1", "debug"}), 0);
    std::string want = "\npage_cnt = 1500\n";
    long offset = 0;
    for (int i = 1; i <= 1500; i++) {
        char entry[40];
        snprintf(entry, sizeof entry, "\n%d %lx 1", i, offset);
        want += entry;
        offset += (long)std::to_string(i).size() + 2;
    }
    EXPECT_EQ(out, want + "\n");
}

long io_count(const char *what)
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == what)
            return value;
    return -1;
}

// Reads this process has made so far: read calls, and views of a file that stood for them.
long reads_made() { return io_count("syscr:") + (long)pcm::views_shown().views; }

// Bytes this process has read so far, read and pread alike, and those its views held.
long bytes_read() { return io_count("rchar:") + (long)pcm::views_shown().bytes; }

// A file of many parts is read twice, once by the scan and once for its pages: the pages
// that the scan found are kept, and no part is scanned again before it goes out. What is
// read beyond twice is where the backward windows overlap, and the window each part starts
// with, which reaches past its last page.
TEST_F(FileJob, ALongFileIsReadTwice)
{
    std::string text;
    for (int i = 1; i <= 4 * (4 * MAX_PAGES + 1); i++)
        text += std::to_string(i) + std::string(200, ' ') + "\r\n";
    file("big.txt", text);
    long before = bytes_read();
    ASSERT_EQ(run_here({"big.txt", "N", "4"}), 0);
    long read = bytes_read() - before;
    EXPECT_GE(read, 2 * (long)text.size());
    EXPECT_LE(read, 2 * (long)text.size() + (long)text.size() / 8) << text.size() << " bytes";
}

// The dump walks the parts that the first scan noted: each from where it begins, not from
// the file's first byte again.
TEST_F(FileJob, DebugDumpReadsEachPartFromWhereItBegins)
{
    const int pages = 60000;
    file("big.txt", numbered_pages(pages));
    long before = reads_made();
    ASSERT_EQ(run_here({"big.txt", "N", "1"}), 0);
    long plain = reads_made() - before;
    before = reads_made();
    ASSERT_EQ(run_here({"big.txt", "N", "1", "debug"}), 0);
    long dumped = reads_made() - before;
    ASSERT_GT(plain, 0);
    const long parts = pages / MAX_PAGES;
    EXPECT_LE(dumped, plain + 2 * parts) << "plain run: " << plain << " reads";
}

} // namespace

namespace {

// Changes the file being printed when the first page has gone out.
struct ChangeAfterFirstPage : pcm::Printer {
    std::function<void()> change;
    std::string bytes;
    bool write(const uint8_t *d, size_t n) override
    {
        bytes.append((const char *)d, n);
        if (change && bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\f") == 0) {
            change();
            change = nullptr;
        }
        return true;
    }
};

struct ChangeCase {
    const char *what;
    std::function<void(const std::string &path)> change;
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.what; }

class ChangedFile : public FileJob, public ::testing::WithParamInterface<ChangeCase> {};

// Ten pages of four lines; the first to go is page 10. Whatever the change, no new text is
// sent, the file counts as failed, and the next file of the list still prints.
TEST_P(ChangedFile, IsReportedAndTheJobGoesOn)
{
    std::string text;
    for (int p = 1; p <= 10; p++)
        for (int l = 1; l <= 4; l++)
            text += "page " + std::to_string(p) + (p < 10 ? " " : "") + " line " + std::to_string(l) + "\r\n";
    file("t.txt", text);
    file("next.txt", "next\r\n");
    file("files.lst", "t.txt\r\nnext.txt\r\n");
    auto printer = std::make_shared<ChangeAfterFirstPage>();
    std::string path = dir + "/t.txt";
    printer->change = [&] { GetParam().change(path); };
    pcm::set_printer(printer);
    pcm::key_at(pcm::now_us() + 1000000, 0x1C0D); // for the error screen
    watch_progress();
    EXPECT_EQ(run_here({"@files.lst", "P", "4"}), STATUS_FILE) << GetParam().what;
    EXPECT_EQ(printer->bytes, "page 10 line 1\r\npage 10 line 2\r\npage 10 line 3\r\npage 10 line 4\r\r\f"
                              "next\r\r\f")
        << "page 10, nothing of the changed file after it, and the next file";
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot print 't.txt': it changed while it was printed"});
    EXPECT_EQ(shot[1].substr(12, 23), "Changed while printing:");
    int echoed = -1; // the echo window still shows the last page sent
    for (int r = 9; r < 25 && echoed < 0; r++)
        if (shot[r].find("page 10 line 1") != std::string::npos)
            echoed = r;
    ASSERT_GE(echoed, 0) << "no echo of page 10 on the last screen";
    EXPECT_NE(shot[echoed + 3].find("page 10 line 4"), std::string::npos);
    for (int r = 0; r < 25; r++)
        EXPECT_EQ(shot[r].find("page 9"), std::string::npos) << "row " << r;
}

void set_mtime(const std::string &path, const struct timespec &t)
{
    struct timespec both[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}
struct timespec mtime_of(const std::string &path)
{
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mtim;
}

INSTANTIATE_TEST_SUITE_P(
    Print, ChangedFile,
    ::testing::Values(
        ChangeCase{"truncated", [](const std::string &p) { EXPECT_EQ(truncate(p.c_str(), 0), 0); }},
        ChangeCase{"shrunk to half", [](const std::string &p) { EXPECT_EQ(truncate(p.c_str(), 300), 0); }},
        ChangeCase{"grown", [](const std::string &p) { std::ofstream(p, std::ios::app) << "NEW\r\n"; }},
        // Same size and time of change: only the text tells. Page 9, the next to go, now
        // ends at once; nothing of it is sent.
        ChangeCase{"rewritten in place, stamp kept",
                   [](const std::string &p) {
                       struct timespec t = mtime_of(p);
                       std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
                       f.seekp(8 * 4 * 16);
                       f << "\x1a";
                       f.close();
                       set_mtime(p, t);
                   }},
        // Same size and time of change, and every page reads whole: only the time of the
        // file's status change tells.
        ChangeCase{"rewritten in place, size and time put back", [](const std::string &p) {
                       struct timespec t = mtime_of(p);
                       std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
                       f.seekp(0);
                       f << "PAGE";
                       f.close();
                       set_mtime(p, t);
                   }}));

// A file of many reader blocks, rewritten in place (size and time put back) once its last
// page has gone out: the pages that follow are staged and handed over between pages, the
// screen drawing few of them, and the reads that bring in the new text come between those
// hand-overs. Not a byte read after the change is sent.
TEST_F(FileJob, TextReadAfterAChangeNeverLeaves)
{
    std::string text;
    for (int p = 1; p <= 400; p++)
        for (int l = 1; l <= 4; l++)
            text += "page " + std::to_string(p) + " line " + std::to_string(l) + std::string(60, '.') + "\r\n";
    file("t.txt", text);
    std::string path = dir + "/t.txt";
    auto printer = std::make_shared<ChangeAfterFirstPage>();
    printer->change = [&] {
        struct timespec t = mtime_of(path);
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f << std::string(text.size() - 4096, 'X');
        f.close();
        set_mtime(path, t);
    };
    pcm::set_printer(printer);
    pcm::key_at(pcm::now_us() + 1000000, 0x1C0D); // for the error screen
    EXPECT_EQ(run_here({"t.txt", "P", "4"}), STATUS_FILE);
    EXPECT_EQ(printer->bytes.find('X'), std::string::npos);
    EXPECT_EQ(printer->bytes.compare(0, 15, "page 400 line 1"), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot print 't.txt': it changed while it was printed"});
}

} // namespace

namespace {

// A file whose reads fail: after the scan has read it to its end once (the page pass), or
// from the first read on (the scan), the fail_on-th read fails with EIO.
struct FailingReads {
    std::string data;
    size_t pos = 0;
    bool scanned = false; // the whole file has been read once
    int reads = 0;        // reads since then (or since the start for a scan that fails)
    int fail_on;
    bool in_scan;

    static ssize_t read(void *c, char *buf, size_t n)
    {
        auto *f = (FailingReads *)c;
        if ((f->scanned || f->in_scan) && ++f->reads == f->fail_on) {
            errno = EIO;
            return -1;
        }
        size_t k = std::min(n, f->data.size() - f->pos);
        memcpy(buf, f->data.data() + f->pos, k);
        f->pos += k;
        if (f->pos == f->data.size())
            f->scanned = true;
        return (ssize_t)k;
    }
    static int seek(void *c, off64_t *at, int whence)
    {
        auto *f = (FailingReads *)c;
        off64_t to = whence == SEEK_SET ? *at : whence == SEEK_CUR ? (off64_t)f->pos + *at : (off64_t)f->data.size() + *at;
        if (to < 0)
            return -1;
        f->pos = std::min((size_t)to, f->data.size());
        *at = (off64_t)f->pos;
        return 0;
    }
};

struct ReadFailCase {
    const char *what;
    bool in_scan;
    int fail_on;
};

void PrintTo(const ReadFailCase &c, std::ostream *os) { *os << c.what; }

struct ReadFails : FileJob, ::testing::WithParamInterface<ReadFailCase> {};

// A read that fails is no end of the file: the file fails with the reason, after the pages
// already sent, which the report names as the rest to print.
TEST_P(ReadFails, FailTheFileWithTheReasonAndNameThePagesSent)
{
    const ReadFailCase &c = GetParam();
    std::string text; // 200 pages of 5 lines, some 230 KB: the page pass reads many times
    for (int i = 0; i < 1000; i++)
        text += "line " + std::to_string(i) + " of a file whose reads fail later on, padded out to length\r\n";
    std::string path = file("x.txt", text);
    ASSERT_EQ(run({path, "P", "5"}), 0);
    std::string full = printed();
    FailingReads reads;
    reads.data = text;
    reads.fail_on = c.fail_on;
    reads.in_scan = c.in_scan;
    pcm::set_open_hook([&](const char *) {
        cookie_io_functions_t io = {};
        io.read = FailingReads::read;
        io.seek = FailingReads::seek;
        return fopencookie(&reads, "rb", io);
    });
    pcm::push_key(0x1C0D); // for the error screen
    int status = run({path, "P", "5"});
    pcm::set_open_hook(nullptr);
    EXPECT_EQ(status, STATUS_FILE);
    std::string got = printed().substr(full.size());
    if (c.in_scan) {
        EXPECT_EQ(got, "");
        EXPECT_EQ(reports(), std::vector<std::string>{"cannot print '" + path + "': read failed: Input/output error"});
        return;
    }
    long out = 0;
    size_t at = 0;
    for (size_t f; (f = full.find('\f', at)) != std::string::npos && got.compare(0, f + 1, full, 0, f + 1) == 0;
         at = f + 1)
        out++;
    EXPECT_GT(out, 0) << "pages went out before the read failed";
    EXPECT_LT(out, 200);
    EXPECT_EQ(reports(), (std::vector<std::string>{"cannot print '" + path + "': read failed: Input/output error",
                                                   "'" + path + "': " + std::to_string(out) +
                                                       " of 200 pages printed; to print the rest: --pages 1-" +
                                                       std::to_string(200 - out)}));
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadFails,
                         ::testing::Values(ReadFailCase{"in the scan", true, 2},
                                           ReadFailCase{"in the page pass", false, 3}));

TEST_F(FileJob, NameOver30CharactersWidensTheWindowForTheRestOfTheRun)
{
    std::string n30 = std::string(26, 'a') + ".txt", n31 = std::string(27, 'b') + ".txt";
    file(n30, "x\r\n");
    file(n31, "y\r\n");
    file("s.txt", "z\r\n");
    file("files.lst", n30 + "\r\n" + n31 + "\r\ns.txt\r\n");
    struct Corners : pcm::Printer {
        std::vector<int> left;
        bool write(const uint8_t *d, size_t) override
        {
            if (d[0] != '\r')
                for (int c = 0; c < 80; c++)
                    if ((pcm::cell(0, c) & 0xFF) == 0xC9) {
                        left.push_back(c);
                        break;
                    }
            return true;
        }
    };
    auto corners = std::make_shared<Corners>();
    pcm::set_printer(corners);
    EXPECT_EQ(run_here({"@files.lst", "P"}), 0);
    EXPECT_EQ(corners->left, (std::vector<int>{10, 0, 0}));
}

} // namespace

namespace {

// A device is refused before it is read: /dev/zero would never end the scan.
TEST_F(FileJob, DeviceIsNotPrinted)
{
    pcm::set_auto_key(true);
    EXPECT_EQ(run_here({"/dev/zero", "P"}), STATUS_FILE);
    EXPECT_TRUE(pcm::printed().empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot print '/dev/zero': not a regular file"});
}

// Takes every heap block there is but one of about `left` bytes.
void fill_heap(uint16_t left)
{
    void *reserve = left ? pc_alloc(left) : nullptr;
    for (uint16_t size = 0x8000; size >= 2; size /= 2)
        while (pc_alloc(size))
            ;
    pc_free(reserve);
}

// The file is read and its output staged in the program's heap. With no room there the
// file is not printed, and says so, rather than printing nothing in silence.
TEST_F(FileJob, NoHeapForThePrinterBufferFailsTheFile)
{
    file("t.txt", "text\r\n");
    pcm::set_auto_key(true);
    job_start(); // the window library's own buffer first
    fill_heap(0);
    EXPECT_EQ(run_here({"t.txt", "P"}), STATUS_FILE);
    EXPECT_TRUE(pcm::printed().empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot print 't.txt': no memory for the file's buffers"});
}

// With little room the buffers are smaller, and the bytes are the same: lines that expand
// to more than a staging buffer, pages longer than a read.
class TightHeap : public FileJob, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(TightHeap, PrinterBufferSendsTheSameBytes)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += std::string(i * 7 % 300, '\t') + "x" + std::to_string(i) + "\tend\r\n";
    file("t.txt", text);
    job_start();
    EXPECT_EQ(run_here({"t.txt", "P", "7"}), 0);
    std::string roomy = printed();
    job_start();
    fill_heap(GetParam());
    EXPECT_EQ(run_here({"t.txt", "P", "7"}), 0);
    EXPECT_EQ(printed().substr(roomy.size()), roomy);
    EXPECT_GT(roomy.size(), 40u * 2048u / 2) << "the tabs expanded";
}

INSTANTIATE_TEST_SUITE_P(HeapLeft, TightHeap, ::testing::Values(6000, 4000, 1500));

} // namespace
