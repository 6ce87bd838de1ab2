// dosbox_test.cpp - the DOS programs in DOSBox: the machine layer through TLAYER.COM, and
// SHEAFOUT.COM as a user runs it (usage, exit status, debug dump, the printer byte stream
// on COM1, Escape during output, the screen of a running job).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dosbox_run.h"

namespace {

std::string fixtures() { return test_path("DOS_FIXTURES"); }

std::string read_host(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard output of a DOS program in text mode: every LF leaves as CR LF.
std::string crlf(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string visible(const std::string &s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n\n";
        else if (c < 32 || c > 126) snprintf(buf, sizeof buf, "\\x%02x", c), out += buf;
        else out += (char)c;
    }
    return out;
}

void add_status(std::vector<std::string> &batch, const std::string &name) {
    for (int k = 0; k < 256; k++)
        batch.push_back("IF ERRORLEVEL " + std::to_string(k) + " ECHO " + std::to_string(k) + " >> " + name);
}

// The shell's redirection opens the file for every IF line, so the status lines append:
// the last number written is the status.
int status_in(const DosRun &run, const std::string &name) {
    std::string text = run.file(name);
    int last = -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && isdigit((unsigned char)line[0])) last = atoi(line.c_str());
    }
    return last;
}

#define NEED_DOSBOX()                                                     \
    do {                                                                  \
        std::string why = dosbox_missing();                               \
        if (!why.empty()) GTEST_SKIP() << why;                            \
    } while (0)

#define NEED_FILE(var)                                                                  \
    do {                                                                                \
        if (test_path(var).empty()) GTEST_SKIP() << var << " was not built (see pc/dos)"; \
    } while (0)

// ---------------------------------------------------------------------------------------
// The machine layer: one DOSBox run of TLAYER.COM for all cases.

const char kComText[] = "Hello_from_COM1_through_IRQ4_0123456789";

class DosLayer : public ::testing::Test {
  protected:
    static DosRun *run;
    static void SetUpTestSuite() {
        if (!dosbox_missing().empty() || test_path("TLAYER_COM").empty()) return;
        DosSetup s;
        s.files = {{"TLAYER.COM", test_path("TLAYER_COM")}, {"T.TXT", fixtures() + "/T.TXT"}};
        s.serial = true;
        s.batch = {"TLAYER args a  b\tc > ARGS.TXT",
                   "TLAYER format > FMT.TXT",
                   "TLAYER read T.TXT r > RT.TXT",
                   "TLAYER read T.TXT rb > RB.TXT",
                   "TLAYER write W.OUT > W.TXT",
                   "TLAYER memory > MEM.TXT",
                   "TLAYER heap > HEAP.TXT",
                   "TLAYER int > INT.TXT",
                   "TLAYER timer > TIMER.TXT",
                   std::string("TLAYER com1 ") + kComText + " > COM.TXT"};
        for (const char *st : {"0", "7", "255"}) {
            s.batch.push_back(std::string("TLAYER exit ") + st);
            add_status(s.batch, std::string("EXIT") + st + ".TXT");
        }
        s.batch.push_back("TLAYER pcexit 9");
        add_status(s.batch, "PCEXIT.TXT");
        run = new DosRun(run_dosbox(s));
    }
    static void TearDownTestSuite() {
        if (run) run->remove();
        delete run;
        run = nullptr;
    }
    void SetUp() override {
        NEED_DOSBOX();
        NEED_FILE("TLAYER_COM");
        ASSERT_TRUE(run->finished) << "DOSBox did not finish:\n" << run->log;
    }
    // Every check line of a case's output is "ok ..."; there is at least one.
    static void all_ok(const std::string &name) {
        std::string text = run->file(name);
        EXPECT_NE(text.find("ok "), std::string::npos) << name << " has no results:\n" << text;
        EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
    }
};
DosRun *DosLayer::run = nullptr;

TEST_F(DosLayer, CommandTailBecomesArgv) {
    EXPECT_EQ(run->file("ARGS.TXT"), "argc=5 [SHEAFOUT] [args] [a] [b] [c]\r\n");
}

TEST_F(DosLayer, ExitStatusReachesTheShell) {
    EXPECT_EQ(status_in(*run, "EXIT0.TXT"), 0);
    EXPECT_EQ(status_in(*run, "EXIT7.TXT"), 7);
    EXPECT_EQ(status_in(*run, "EXIT255.TXT"), 255);
    EXPECT_EQ(status_in(*run, "PCEXIT.TXT"), 9);  // pc_exit straight from the program
}

TEST_F(DosLayer, FormattingWith32BitLongs) {
    EXPECT_EQ(run->file("FMT.TXT"), crlf("[-32768][   42][42   ][-0042][65535][beef][BEEF]\n"
                                         "[7fffffff][ffffffff][-70000][4000000000][Q][str][   right][left    |]\n"
                                         "\n1 0 57"
                                         "\n1200 1a2b3c 3\n"
                                         "snprintf=7[12345]\n"
                                         "sscanf=2[README][TXT]\n"
                                         "atoi=57,66,0\n"
                                         "sizeof long=4 int=4\n"));
}

TEST_F(DosLayer, TextAndBinaryReadingWithFtellAndFseek) {
    EXPECT_EQ(run->file("RB.TXT"), crlf("0 <one\\r\\n>\n5 <two\\r\\n>\n10 <\\r\\n>\n12 <lone\\rcr\\r\\n>\n"
                                        "21 <last\\x1aafter\\r\\n>\nend 33\n"
                                        "again 21 <last\\x1aafter\\r\\n>\nagain 12 <lone\\rcr\\r\\n>\n"
                                        "again 10 <\\r\\n>\nagain 5 <two\\r\\n>\nagain 0 <one\\r\\n>\n"));
    EXPECT_EQ(run->file("RT.TXT"), crlf("0 <one\\n>\n5 <two\\n>\n10 <\\n>\n12 <lone\\rcr\\n>\n21 <last>\nend 25\n"
                                        "again 21 <last>\nagain 12 <lone\\rcr\\n>\nagain 10 <\\n>\n"
                                        "again 5 <two\\n>\nagain 0 <one\\n>\n"));
}

TEST_F(DosLayer, WritingFiles) {
    all_ok("W.TXT");
    EXPECT_EQ(run->file("W.OUT"), "text 1\r\ntwo\r\n");
    EXPECT_EQ(run->file("BIN.OUT"), "bin 2\n");
}

TEST_F(DosLayer, FarMemoryMovesAndFills) { all_ok("MEM.TXT"); }
TEST_F(DosLayer, HeapInsideTheDataSegment) { all_ok("HEAP.TXT"); }
TEST_F(DosLayer, SoftwareInterruptsWithRegistersAndFlags) { all_ok("INT.TXT"); }
TEST_F(DosLayer, TimerInterruptThroughAnEntry) { all_ok("TIMER.TXT"); }

TEST_F(DosLayer, Com1TransmitInterruptsThroughAnEntry) {
    all_ok("COM.TXT");
    EXPECT_EQ(run->serial, kComText);
}

// ---------------------------------------------------------------------------------------
// SHEAFOUT.COM

const char kUsage[] =
    "\nname: sheafout    $Revision:   1.12  $\n"
    "\nsyntax: sheafout  [file spec] [serial port] "
    "[lines per page]\n"
    "\nexamples: sheafout  test.lst 2"
    "\n\t\tor\n\t  sheafout  @files   2 47\n";

std::vector<std::pair<std::string, std::string>> fixture_files() {
    std::vector<std::pair<std::string, std::string>> f = {{"SHEAFOUT.COM", test_path("SHEAFOUT_COM")}};
    for (const char *n : {"PAGES.TXT", "TABS.TXT", "NOEND.TXT", "EMPTY.TXT", "MIXED.TXT", "LIST.LST", "UNIX.TXT"})
        f.push_back({n, fixtures() + "/" + n});
    return f;
}

// The printer byte stream of the fixtures, written out: pages last first, lines joined by
// LF, each page ended by CR FF; a line keeps the CR of its CR LF.
std::string pages_page(int first, int last) {  // lines first..last of PAGES.TXT as one page
    std::string s;
    for (int i = first; i <= last; i++) {
        char buf[16];
        snprintf(buf, sizeof buf, "line %02d\r", i);
        s += buf;
        s += i < last ? "\n" : "\r\f";
    }
    return s;
}
std::string pages_stream() { return pages_page(21, 25) + pages_page(11, 20) + pages_page(1, 10); }
const char kTabsStream[] = "        A\r\nab      B\r\n1234567 C\r\n12345678        D\r\r\f";
const char kNoEndStream[] = "first\r\nlast without end\r\f";

class DosProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_DOSBOX();
        NEED_FILE("SHEAFOUT_COM");
    }
};

TEST_F(DosProgram, UsageTextAndExitStatus) {
    DosSetup s;
    s.files = fixture_files();
    std::vector<std::pair<std::string, std::string>> runs = {
        {"U0", "SHEAFOUT"}, {"U1", "SHEAFOUT PAGES.TXT n"}, {"U2", "SHEAFOUT PAGES.TXT 3"},
        {"U3", "SHEAFOUT PAGES.TXT COM1 57"}, {"E1", "SHEAFOUT @MISSING.LST N"}};
    for (auto &r : runs) {
        s.batch.push_back(r.second + " > " + r.first + ".TXT");
        add_status(s.batch, r.first + ".ST");
    }
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    for (const char *u : {"U0", "U1", "U2", "U3"}) {
        EXPECT_EQ(run.file(std::string(u) + ".TXT"), crlf(kUsage)) << u;
        EXPECT_EQ(status_in(run, std::string(u) + ".ST"), 5) << u;
    }
    EXPECT_EQ(run.file("E1.TXT"), crlf("\nError opening file @MISSING.LST"));
    EXPECT_EQ(status_in(run, "E1.ST"), 6);
    if (!HasFailure()) run.remove();
}

TEST_F(DosProgram, DebugDumpOfThePageTable) {
    DosSetup s;
    s.files = fixture_files();
    s.batch = {"SHEAFOUT PAGES.TXT N 10 debug > D1.TXT", "SHEAFOUT TABS.TXT / 2 debug > D2.TXT",
               "SHEAFOUT EMPTY.TXT N 57 debug > D3.TXT", "SHEAFOUT PAGES.TXT N 10 DEBUG > D4.TXT"};
    add_status(s.batch, "D4.ST");
    // The DOS printer device (handle 4): DOSBox's printer takes the bytes and shows nothing,
    // but the job must run through it to the end.
    s.batch.push_back("SHEAFOUT PAGES.TXT P 10 debug > D5.TXT");
    add_status(s.batch, "D5.ST");
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(run.file("D1.TXT"), crlf("\npage_cnt = 3\n\n1 0 10\n2 5a 10\n3 b4 5\n"));
    EXPECT_EQ(run.file("D2.TXT"), crlf("\npage_cnt = 2\n\n1 0 2\n2 a 2\n"));
    EXPECT_EQ(run.file("D3.TXT"), crlf("\npage_cnt = 0\n"));
    EXPECT_EQ(run.file("D4.TXT"), "");  // "debug" only in lower case
    EXPECT_EQ(status_in(run, "D4.ST"), 0);
    EXPECT_EQ(run.file("D5.TXT"), run.file("D1.TXT"));
    EXPECT_EQ(status_in(run, "D5.ST"), 0);
    if (!HasFailure()) run.remove();
}

// The job list prints every listed fixture on COM1; the stream is their streams in order.
TEST_F(DosProgram, PrinterStreamOnCom1) {
    DosSetup s;
    s.files = fixture_files();
    s.serial = true;
    s.batch = {"SHEAFOUT @LIST.LST 1 10"};
    add_status(s.batch, "ST.TXT");
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(status_in(run, "ST.TXT"), 0);
    std::string expected = pages_stream() + kTabsStream + kNoEndStream;
    EXPECT_EQ(visible(run.serial), visible(expected));
    if (!HasFailure()) run.remove();
}

// A page range on the DOS program: its pages last first, each as in the whole job.
TEST_F(DosProgram, PageRangeOnCom1) {
    DosSetup s;
    s.files = fixture_files();
    s.serial = true;
    s.batch = {"SHEAFOUT --pages 2-3 PAGES.TXT 1 10", "SHEAFOUT --pages=2 PAGES.TXT 1 10",
               "SHEAFOUT --version > V.TXT"};
    add_status(s.batch, "ST.TXT");
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(status_in(run, "ST.TXT"), 0);
    EXPECT_EQ(visible(run.serial), visible(pages_page(21, 25) + pages_page(11, 20) + pages_page(11, 20)));
    EXPECT_EQ(run.file("V.TXT"), crlf("sheafout " SHEAFOUT_VERSION "\nCopyright 2026 sheafout maintainers; licence: Expat (MIT)\n"));
    if (!HasFailure()) run.remove();
}

// Linux text on the DOS program: as it is, or with a CR before each LF that has none, asked
// for on the command line or by SET SHEAFOUT_CRLF=1; a second file where the port goes is
// refused.
TEST_F(DosProgram, LinuxTextWithAndWithoutCrlf) {
    DosSetup s;
    s.files = fixture_files();
    s.serial = true;
    s.batch = {"SHEAFOUT UNIX.TXT 1 10", "SHEAFOUT --crlf UNIX.TXT 1 10", "SET SHEAFOUT_CRLF=1",
               "SHEAFOUT -- UNIX.TXT 1 10", "SET SHEAFOUT_CRLF=0", "SHEAFOUT UNIX.TXT 1 10",
               "SET SHEAFOUT_CRLF="};
    add_status(s.batch, "ST.TXT");
    s.batch.push_back("SHEAFOUT UNIX.TXT PAGES.TXT > U.TXT");
    add_status(s.batch, "U.ST");
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    EXPECT_EQ(status_in(run, "ST.TXT"), 0);
    EXPECT_EQ(visible(run.serial), visible("a\nb\n\nc\r\f"
                                           "a\r\nb\r\n\r\nc\r\f"
                                           "a\r\nb\r\n\r\nc\r\f"
                                           "a\nb\n\nc\r\f"));
    EXPECT_EQ(status_in(run, "U.ST"), 5);
    EXPECT_EQ(run.file("U.TXT"), crlf(kUsage));
    if (!HasFailure()) run.remove();
}

// The same files through the Linux program's printer device: the same bytes.
using DosVersusLinux = DosProgram;
TEST_F(DosVersusLinux, SameStreamOnCom1AsOnTheLinuxPrinterDevice) {
    std::string linux_program = test_path("LINUX_SHEAFOUT");
    if (linux_program.empty()) GTEST_SKIP() << "the Linux sheafout program is not built in this tree";
    DosSetup s;
    s.files = fixture_files();
    s.serial = true;
    s.batch = {"SHEAFOUT MIXED.TXT 1 4", "SHEAFOUT PAGES.TXT 1 7", "SHEAFOUT TABS.TXT 1 1"};
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    std::string expected;
    std::string prn = run.root + "/linux.prn";
    for (auto args : {"MIXED.TXT P 4", "PAGES.TXT P 7", "TABS.TXT P 1"}) {
        std::remove(prn.c_str());
        std::string cmd = "cd '" + fixtures() + "' && SHEAFOUT_PRN='" + prn + "' SHEAFOUT_SCREEN=none timeout 30 '" +
                          linux_program + "' " + args + " > /dev/null 2>&1 < /dev/null";
        int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
        expected += read_host(prn);
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(visible(run.serial), visible(expected));
    if (!HasFailure()) run.remove();
}

// A file that cannot be opened: the job waits for a key (fed by HELPER), then goes on.
TEST_F(DosProgram, MissingFileWaitsForAKey) {
    NEED_FILE("HELPER_COM");
    DosSetup s;
    s.files = fixture_files();
    s.files.push_back({"HELPER.COM", test_path("HELPER_COM")});
    s.batch = {"HELPER s12 k24:1C0D", "SHEAFOUT NOFILE.TXT N", "HELPER d SCREEN.BIN > D.TXT"};
    add_status(s.batch, "ST.TXT");
    s.seconds = 30;
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << "the job did not go on after the key\n" << run.log;
    EXPECT_EQ(status_in(run, "ST.TXT"), 0);
    std::string screen = run.file("SCREEN.BIN");
    ASSERT_EQ(screen.size(), 4003u) << run.file("D.TXT");
    auto text = [&](int row, int col, size_t n) {
        std::string t;
        for (size_t i = 0; i < n; i++) t += screen[(size_t)(row * 160 + (col + (int)i) * 2)];
        return t;
    };
    // The progress window's text area starts at row 1, column 12.
    EXPECT_EQ(text(1, 12, 14), "Error opening:");
    EXPECT_EQ(text(3, 12, 10), "NOFILE.TXT");
    EXPECT_EQ(text(5, 12, 26), "Press any key to proceed..");
    if (!HasFailure()) run.remove();
}

// A long file on COM1 at 960 bytes a second; HELPER saves the screen after about 2 s and
// presses Escape after about 3 s.
// The text screen HELPER saved: 25 rows of 80 cells, then cursor row, column, video mode.
struct SavedScreen {
    std::string bytes;
    bool ok() const { return bytes.size() == 4003; }
    unsigned char ch(int row, int col) const { return ok() ? (unsigned char)bytes[(size_t)(row * 160 + col * 2)] : 0; }
    unsigned char attr(int row, int col) const {
        return ok() ? (unsigned char)bytes[(size_t)(row * 160 + col * 2 + 1)] : 0;
    }
    std::string text(int row, int col, int n) const {
        std::string t;
        for (int i = 0; i < n; i++) t += (char)ch(row, col + i);
        return t;
    }
    int mode() const { return ok() ? (unsigned char)bytes[4002] : -1; }
};

std::string big_line(int i) {
    char buf[64];
    snprintf(buf, sizeof buf, "%03d The quick brown fox jumps over the lazy dog %03d\r\n", i, i);
    return buf;
}

std::string big_text() {
    std::string t;
    for (int i = 0; i < 200; i++) t += big_line(i);
    return t;
}

// BIG.TXT at 57 lines a page: pages of lines 0-56, 57-113, 114-170, 171-199, last first.
std::string big_stream() {
    std::string full;
    for (int first : {171, 114, 57, 0}) {
        int last = first == 171 ? 199 : first + 56;
        for (int i = first; i <= last; i++) {
            std::string line = big_line(i);
            full += line.substr(0, line.size() - 1);  // without the LF
            full += i < last ? "\n" : "\r\f";
        }
    }
    return full;
}

// BIG.TXT on COM1 at 960 bytes a second (about 12 s in all); HELPER saves the screen after
// about 2.7 s (the port's open takes about 1.9 s of settle waits) and presses Escape
// after about 4 s.
DosRun running_job(const std::string &machine) {
    DosSetup s;
    s.machine = machine;
    s.files = {{"SHEAFOUT.COM", test_path("SHEAFOUT_COM")}, {"HELPER.COM", test_path("HELPER_COM")}};
    s.contents = {{"BIG.TXT", big_text()}};
    s.serial = true;
    s.batch = {"HELPER s50 k72:011B", "SHEAFOUT BIG.TXT 1"};
    add_status(s.batch, "ST.TXT");
    s.batch.push_back("HELPER d SCREEN.BIN > D.TXT");
    return run_dosbox(s);
}

// What every running job shows, on any adapter: the two frames and the fixed texts.
void expect_job_windows(const SavedScreen &sc) {
    ASSERT_TRUE(sc.ok());
    // Progress window: rows 0-7, columns 10-49, double border.
    EXPECT_EQ(sc.ch(0, 10), 0xC9);
    EXPECT_EQ(sc.ch(0, 49), 0xBB);
    EXPECT_EQ(sc.ch(7, 10), 0xC8);
    EXPECT_EQ(sc.ch(7, 49), 0xBC);
    EXPECT_EQ(sc.ch(0, 30), 0xCD);
    EXPECT_EQ(sc.ch(4, 10), 0xBA);
    EXPECT_EQ(sc.text(1, 12, 10), "Printing: ");
    EXPECT_EQ(sc.text(2, 12, 36), "              BIG.TXT               ");  // centred, the odd space right
    EXPECT_EQ(sc.text(4, 12, 29), "Total Pages     Pages Printed");
    EXPECT_EQ(sc.text(6, 16, 1), "4");
    // A page counts once the UART has sent it: blank until the first page is out.
    EXPECT_TRUE(sc.ch(6, 32) == ' ' || (sc.ch(6, 32) >= '1' && sc.ch(6, 32) <= '3'))
        << "pages printed " << sc.ch(6, 32);
    // Echo window: rows 9-22, all 80 columns, single border, the page's text inside.
    EXPECT_EQ(sc.ch(9, 0), 0xDA);
    EXPECT_EQ(sc.ch(9, 79), 0xBF);
    EXPECT_EQ(sc.ch(22, 0), 0xC0);
    EXPECT_EQ(sc.ch(22, 79), 0xD9);
    EXPECT_EQ(sc.ch(15, 0), 0xB3);
    std::string row = sc.text(10, 1, 78);
    EXPECT_NE(row.find("The quick brown fox jumps over the lazy dog"), std::string::npos) << row;
    // Row 8 and rows 23-24 belong to the screen under the windows.
    EXPECT_NE(sc.ch(8, 10), 0xC8);
}

void expect_escape_stream(const DosRun &run) {
    EXPECT_EQ(status_in(run, "ST.TXT"), 0);
    const std::string &got = run.serial;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\f");
    std::string before = got.substr(0, got.size() - 2);
    std::string full = big_stream();
    EXPECT_LT(before.size() + 1000, full.size()) << "Escape came too late to show anything";
    EXPECT_GT(before.size(), 1000u) << "Escape came before the output was under way";
    EXPECT_EQ(visible(full.substr(0, before.size())), visible(before)) << "the queued bytes are not the stream's start";
}

class DosRunningJob : public DosProgram {
  protected:
    static DosRun *run;
    static void SetUpTestSuite() {
        if (!dosbox_missing().empty() || test_path("SHEAFOUT_COM").empty() || test_path("HELPER_COM").empty())
            return;
        run = new DosRun(running_job("svga_s3"));
    }
    static void TearDownTestSuite() {
        if (run) run->remove();
        delete run;
        run = nullptr;
    }
    void SetUp() override {
        DosProgram::SetUp();
        NEED_FILE("HELPER_COM");
        if (IsSkipped()) return;
        ASSERT_TRUE(run->finished) << run->log;
    }
};
DosRun *DosRunningJob::run = nullptr;

TEST_F(DosRunningJob, EscapeEndsTheJobWithCrFfAfterTheQueuedBytes) { expect_escape_stream(*run); }

TEST_F(DosRunningJob, ScreenShowsBothWindows) {
    SavedScreen sc{run->file("SCREEN.BIN")};
    ASSERT_TRUE(sc.ok()) << run->file("D.TXT");
    EXPECT_EQ(sc.mode(), 3);
    expect_job_windows(sc);
    // Colour attributes through the map: index 1 (0x17) for headings, 3 (0x1F) for values.
    EXPECT_EQ(sc.attr(1, 12), 0x17);
    EXPECT_EQ(sc.attr(2, 27), 0x1F);
}

// The other adapters DOSBox has: CGA (no EGA BIOS: every cell waits for the retrace) and
// Hercules (monochrome, mode 7 at B000, the monochrome attributes).
TEST_F(DosProgram, RunningJobOnCgaAndMonochrome) {
    NEED_FILE("HELPER_COM");
    struct Case {
        const char *machine;
        int mode;
        unsigned char heading, value;
    } cases[] = {{"cga", 3, 0x17, 0x1F}, {"hercules", 7, 0x07, 0x0F}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machine);
        DosRun run = running_job(c.machine);
        ASSERT_TRUE(run.finished) << run.log;
        expect_escape_stream(run);
        SavedScreen sc{run.file("SCREEN.BIN")};
        ASSERT_TRUE(sc.ok()) << run.file("D.TXT");
        EXPECT_EQ(sc.mode(), c.mode);
        expect_job_windows(sc);
        EXPECT_EQ(sc.attr(1, 12), c.heading);
        EXPECT_EQ(sc.attr(2, 27), c.value);
        if (!HasFailure()) run.remove();
    }
}

// ---------------------------------------------------------------------------------------
// The screens against the Linux program's on a terminal (tmux, 80 x 25).

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string run_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A terminal row as code page 437 cells: ASCII as it is, the frame characters back to their
// bytes, anything else '?'; padded to 80 cells (tmux drops trailing blanks).
std::string cp437_row(const std::string &utf8) {
    static const std::map<unsigned, unsigned char> back = {
        {0x2550, 0xCD}, {0x2551, 0xBA}, {0x2554, 0xC9}, {0x2557, 0xBB}, {0x255A, 0xC8}, {0x255D, 0xBC},
        {0x2500, 0xC4}, {0x2502, 0xB3}, {0x250C, 0xDA}, {0x2510, 0xBF}, {0x2514, 0xC0}, {0x2518, 0xD9},
        {0x266A, 0x0D}};
    std::string row;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        unsigned cp = c;
        size_t len = 1;
        if (c >= 0xF0) cp = c & 7, len = 4;
        else if (c >= 0xE0) cp = c & 15, len = 3;
        else if (c >= 0xC0) cp = c & 31, len = 2;
        for (size_t k = 1; k < len && i + k < utf8.size(); k++) cp = cp << 6 | ((unsigned char)utf8[i + k] & 63);
        i += len;
        if (cp < 128) row += (char)cp;
        else if (back.count(cp)) row += (char)back.at(cp);
        else row += '?';
    }
    row.resize(80, ' ');
    return row;
}

// Cells as the terminal shows them, for a readable difference.
std::string shown(const std::string &cells) {
    static const std::map<unsigned char, const char *> frame = {
        {0xCD, "═"}, {0xBA, "║"}, {0xC9, "╔"}, {0xBB, "╗"}, {0xC8, "╚"}, {0xBC, "╝"},
        {0xC4, "─"}, {0xB3, "│"}, {0xDA, "┌"}, {0xBF, "┐"}, {0xC0, "└"}, {0xD9, "┘"},
        {0x0D, "♪"}};
    std::string out;
    for (unsigned char c : cells) {
        if (frame.count(c)) out += frame.at(c);
        else if (c == '\n' || (c >= 32 && c < 127)) out += (char)c;
        else out += '?';
    }
    return out;
}

class LinuxTerminal {
  public:
    explicit LinuxTerminal(const std::string &dir) : dir_(dir), sock_("sheafout-dos-" + std::to_string(getpid())) {}
    ~LinuxTerminal() { tmux("kill-server"); }
    std::string tmux(const std::string &args) {
        return run_output("tmux -L " + sock_ + " -f /dev/null " + args + " 2>/dev/null");
    }
    void start(const std::string &program, const std::string &args, const std::string &wiring) {
        std::string cmd = "env -u SHEAFOUT_SCREEN " + wiring + " " + shell_quote(program) + " " + args +
                          "; echo $? > status; sleep 60";
        tmux("-u new-session -d -x 80 -y 25 -c " + shell_quote(dir_) + " sh -c " + shell_quote(cmd));
    }
    std::vector<std::string> screen() {
        std::vector<std::string> rows;
        std::istringstream in(tmux("capture-pane -p -t 0"));
        std::string line;
        while (std::getline(in, line)) rows.push_back(cp437_row(line));
        rows.resize(25, std::string(80, ' '));
        return rows;
    }
    // The screen once ready() holds for it, or an empty list after secs.
    template <class F> std::vector<std::string> wait_for(F ready, double secs = 30) {
        for (int i = 0; i < secs * 10; i++) {
            std::vector<std::string> s = screen();
            if (ready(s)) return s;
            usleep(100000);
        }
        return {};
    }
    int wait_status(double secs = 30) {
        for (int i = 0; i < secs * 10; i++) {
            std::string s = read_host(dir_ + "/status");
            if (!s.empty()) return atoi(s.c_str());
            usleep(100000);
        }
        return -1;
    }

  private:
    std::string dir_, sock_;
};

class DosScreenVersusLinux : public DosProgram {
  protected:
    void SetUp() override {
        DosProgram::SetUp();
        if (IsSkipped()) return;
        NEED_FILE("HELPER_COM");
        linux_program = test_path("LINUX_SHEAFOUT");
        if (linux_program.empty()) GTEST_SKIP() << "the Linux sheafout program is not built in this tree";
        if (run_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed (tools/setup.sh installs it)";
        char tmpl[] = "/tmp/sheafout-linux-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir, ignored);
    }
    // Cells of a rectangle of both screens, row by row, for a readable difference.
    static std::string cells(const SavedScreen &dos, int top, int bottom, int left, int right) {
        std::string t;
        for (int r = top; r <= bottom; r++) t += dos.text(r, left, right - left + 1) + "\n";
        return t;
    }
    static std::string cells(const std::vector<std::string> &term, int top, int bottom, int left, int right) {
        std::string t;
        for (int r = top; r <= bottom; r++) t += term[(size_t)r].substr((size_t)left, (size_t)(right - left + 1)) + "\n";
        return t;
    }
    std::string linux_program, dir;
};

// The error prompt of a file that cannot be opened is a still screen on both machines.
TEST_F(DosScreenVersusLinux, ErrorPromptInTheProgressWindow) {
    DosSetup s;
    s.files = {{"SHEAFOUT.COM", test_path("SHEAFOUT_COM")}, {"HELPER.COM", test_path("HELPER_COM")}};
    s.batch = {"HELPER s12 k24:1C0D", "SHEAFOUT NOFILE.TXT N", "HELPER d SCREEN.BIN > D.TXT"};
    DosRun run = run_dosbox(s);
    ASSERT_TRUE(run.finished) << run.log;
    SavedScreen dos{run.file("SCREEN.BIN")};
    ASSERT_TRUE(dos.ok()) << run.file("D.TXT");

    LinuxTerminal term(dir);
    term.start(linux_program, "NOFILE.TXT N", "");
    auto lin = term.wait_for([](const std::vector<std::string> &rows) {
        return rows[5].find("Press any key to proceed..") != std::string::npos;
    });
    ASSERT_FALSE(lin.empty()) << "the Linux program never showed its prompt";
    term.tmux("send-keys -t 0 Enter");
    EXPECT_EQ(term.wait_status(), 7);  // the file could not be printed
    EXPECT_EQ(shown(cells(dos, 0, 7, 10, 49)), shown(cells(lin, 0, 7, 10, 49)));
    if (!HasFailure()) run.remove();
}

// A running job: both frames, the headings, the name and the total are the same; the
// pages-printed counter and the echoed text move on and are left out.
TEST_F(DosScreenVersusLinux, RunningJobWindows) {
    DosRun run = running_job("svga_s3");
    ASSERT_TRUE(run.finished) << run.log;
    SavedScreen dos{run.file("SCREEN.BIN")};
    ASSERT_TRUE(dos.ok()) << run.file("D.TXT");

    std::ofstream(dir + "/BIG.TXT", std::ios::binary) << big_text();
    LinuxTerminal term(dir);
    term.start(linux_program, "BIG.TXT 1", "SHEAFOUT_COM1=file:" + shell_quote(dir + "/com1.out"));
    auto lin = term.wait_for([](const std::vector<std::string> &rows) {
        return rows[6].substr(16, 1) == "4" && rows[10].find("The quick brown fox") != std::string::npos;
    });
    ASSERT_FALSE(lin.empty()) << "the Linux program never showed the running job";
    term.tmux("send-keys -t 0 Escape");
    EXPECT_EQ(term.wait_status(), 0);
    EXPECT_EQ(shown(cells(dos, 0, 5, 10, 49)), shown(cells(lin, 0, 5, 10, 49)));
    EXPECT_EQ(shown(cells(dos, 6, 6, 10, 31)), shown(cells(lin, 6, 6, 10, 31)));  // up to the counter
    EXPECT_EQ(shown(cells(dos, 7, 7, 10, 49)), shown(cells(lin, 7, 7, 10, 49)));
    EXPECT_EQ(shown(cells(dos, 9, 9, 0, 79)), shown(cells(lin, 9, 9, 0, 79)));
    EXPECT_EQ(shown(cells(dos, 22, 22, 0, 79)), shown(cells(lin, 22, 22, 0, 79)));
    for (int r = 10; r <= 21; r++) {
        EXPECT_EQ(dos.ch(r, 0), (unsigned char)lin[(size_t)r][0]) << "row " << r;
        EXPECT_EQ(dos.ch(r, 79), (unsigned char)lin[(size_t)r][79]) << "row " << r;
    }
    if (!HasFailure()) run.remove();
}

}  // namespace
