// sheafout as a user runs it: the printer device wired to a file, no screen, no terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pc/status.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sheafout-prog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        prn = dir + "/out.prn";
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // Runs the program with stdin from /dev/null under a time limit; returns its exit status.
    int run(const std::string &args)
    {
        std::string cmd = "cd '" + dir + "' && SHEAFOUT_PRN='" + prn +
                          "' SHEAFOUT_SCREEN=none timeout 60 '" SHEAFOUT_BIN "' " + args +
                          " </dev/null >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
        int st = system(cmd.c_str());
        out = slurp(dir + "/stdout");
        err = slurp(dir + "/stderr");
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void put(const std::string &name, const std::string &bytes)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }

    std::string dir, prn, out, err;
};


TEST_F(Program, BadArgumentsPrintUsageAndFail)
{
    struct Case {
        const char *args, *err;
    };
    for (Case c : {Case{"", "sheafout: no file given\n"},
                   Case{"letter.txt n", "sheafout: 'n' is no port: 1, 2, P, p, 0, N or /\n"},
                   Case{"letter.txt 3", "sheafout: '3' is no port: 1, 2, P, p, 0, N or /\n"},
                   Case{"letter.txt COM1", "sheafout: 'COM1' is no port: 1, 2, P, p, 0, N or /\n"},
                   Case{"letter.txt P abc", "sheafout: lines per page 'abc' is not a number from 1 to 32767\n"},
                   Case{"letter.txt P 0", "sheafout: lines per page '0' is not a number from 1 to 32767\n"}}) {
        EXPECT_EQ(run(c.args), STATUS_USAGE) << c.args;
        EXPECT_EQ(out.rfind("\nname: sheafout    $Revision:   1.12  $\n", 0), 0u) << c.args;
        EXPECT_NE(out.find("\t  sheafout  @files   2 47\n"), std::string::npos);
        EXPECT_EQ(err, std::string(c.err) + "Try 'sheafout --help'\n");
        EXPECT_NE(access(prn.c_str(), F_OK), 0) << c.args << ": the printer file was created";
    }
}

TEST_F(Program, HelpAndVersion)
{
    for (const char *args : {"--help", "-h", "--help letter.txt P"}) {
        EXPECT_EQ(run(args), 0) << args;
        EXPECT_EQ(out.rfind("usage: sheafout", 0), 0u) << args;
        for (const char *part : {"--pages", "SHEAFOUT_PRN", "SHEAFOUT_COM1", "Exit status", "--pages 1-(T-N)"})
            EXPECT_NE(out.find(part), std::string::npos) << args << ": " << part;
        EXPECT_EQ(err, "");
        EXPECT_FALSE(std::ifstream(prn).good()) << "no printer is opened";
    }
    EXPECT_EQ(run("--version"), 0);
    EXPECT_EQ(out, "sheafout " SHEAFOUT_VERSION "\nCopyright 2026 sheafout maintainers; licence: Expat (MIT)\n");
    // Not at the front, it is a file name as before.
    EXPECT_EQ(run("letter.txt --help"), STATUS_USAGE);
}

struct StreamCase {
    const char *fixture, *args;
    const char *stream;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.fixture << " " << c.args; }

class Streams : public Program, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, FixturePrintsLastPageFirst)
{
    const StreamCase &c = GetParam();
    EXPECT_EQ(run(std::string("'" FIXTURES "/") + c.fixture + "' " + c.args), 0) << err;
    EXPECT_EQ(slurp(prn), c.stream);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Streams,
    ::testing::Values(
        StreamCase{"letter.txt", "P",
                   "Page two starts here\r\nThe end\r\f"
                   "Dear reader,\r\n        this letter has tabs.\r\nSecond line\r\r\f"},
        StreamCase{"letter.txt", "", // a lone file: printer device, 66 lines
                   "Page two starts here\r\nThe end\r\f"
                   "Dear reader,\r\n        this letter has tabs.\r\nSecond line\r\r\f"},
        StreamCase{"unix.txt", "p 2", "five\r\fthree\nfour\r\fone\ntwo\r\f"},
        StreamCase{"unix.txt", "N", ""}));

TEST_F(Program, JobListWithAMissingFileGoesOnWithoutHanging)
{
    put("a.txt", "A\r\n");
    put("c.txt", "C\r\n");
    put("files.lst", "a.txt\r\nmissing.txt\r\nc.txt\r\n");
    EXPECT_EQ(run("@files.lst P"), STATUS_FILE) << err;
    EXPECT_EQ(slurp(prn), "A\r\r\fC\r\r\f");
    EXPECT_EQ(err, "sheafout: cannot print 'missing.txt': No such file or directory\n");
}

// Only a regular file can be printed: its pages are read a second time. Each of these takes
// the error path, names the file and the reason on standard error, lets the other files of
// the list print, and ends with the status of a file that was not printed.
TEST_F(Program, WhatIsNotARegularFileIsNotPrinted)
{
    put("a.txt", "A\r\n");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string sock_path = dir + "/sock";
    ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
    strcpy(sa.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, (sockaddr *)&sa, sizeof sa), 0);
    struct Case {
        const char *name, *why;
    };
    for (Case c : {Case{"missing.txt", "No such file or directory"}, Case{"sub", "Is a directory"},
                   Case{"fifo", "not a regular file"}, Case{"sock", "No such device or address"},
                   Case{"/dev/zero", "not a regular file"}, Case{"/dev/null", "not a regular file"}}) {
        put("files.lst", std::string(c.name) + "\r\na.txt\r\n");
        EXPECT_EQ(run(std::string("'") + c.name + "' P"), STATUS_FILE) << c.name;
        EXPECT_EQ(err, std::string("sheafout: cannot print '") + c.name + "': " + c.why + "\n");
        EXPECT_EQ(slurp(prn), "") << c.name;
        EXPECT_EQ(run("@files.lst P"), STATUS_FILE) << c.name;
        EXPECT_EQ(err, std::string("sheafout: cannot print '") + c.name + "': " + c.why + "\n");
        EXPECT_EQ(slurp(prn), "A\r\r\f") << c.name;
        unlink(prn.c_str());
    }
    close(sock);
    // Standard input on a pipe.
    std::string cmd = "cd '" + dir + "' && echo text | SHEAFOUT_PRN='" + prn +
                      "' SHEAFOUT_SCREEN=none timeout 60 '" SHEAFOUT_BIN "' /dev/stdin P 2>stderr";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), STATUS_FILE);
    EXPECT_EQ(slurp(dir + "/stderr"), "sheafout: cannot print '/dev/stdin': not a regular file\n");
}

// The list file is read once, so a pipe does.
TEST_F(Program, ListFileMayBeAPipe)
{
    put("a.txt", "A\r\n");
    put("b.txt", "B\r\n");
    std::string cmd = "cd '" + dir + "' && printf 'a.txt\\nb.txt\\n' | SHEAFOUT_PRN='" + prn +
                      "' SHEAFOUT_SCREEN=none timeout 60 '" SHEAFOUT_BIN "' @/dev/stdin P";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(slurp(prn), "A\r\r\fB\r\r\f");
}

// Lines whose first byte is NUL are passed over however many there are.
TEST_F(Program, ManyNulLinesThenText)
{
    std::string text;
    for (int i = 0; i < 40000; i++)
        text += std::string("\0\r\n", 3);
    put("nul.txt", text + "text\r\n");
    EXPECT_EQ(run("nul.txt P"), 0) << err;
    EXPECT_EQ(slurp(prn), "text\r\r\f");
}

TEST_F(Program, DebugDumpGoesToStandardOutput)
{
    EXPECT_EQ(run("'" FIXTURES "/unix.txt' N 2 debug"), 0);
    EXPECT_EQ(out, "\npage_cnt = 3\n\n1 0 2\n2 8 2\n3 13 1\n");
}

TEST_F(Program, MissingListFileIsReported)
{
    EXPECT_EQ(run("@nolist.lst P"), STATUS_LIST);
    EXPECT_EQ(out, "\nError opening file @nolist.lst");
    EXPECT_EQ(err, "sheafout: cannot open the list file 'nolist.lst': No such file or directory\n");
    EXPECT_EQ(slurp(prn), "");
}

} // namespace

namespace {

// Pages of one line each ("1\r\n" is page 1), and the stream of pages from down to to.
std::string numbered(int pages)
{
    std::string s;
    for (int i = 1; i <= pages; i++)
        s += std::to_string(i) + "\r\n";
    return s;
}
std::string pages_down(int from, int to)
{
    std::string s;
    for (int i = from; i >= to; i--)
        s += std::to_string(i) + "\r\r\f";
    return s;
}

// A file longer than the page table: the same stream as the same pages in a table without
// a limit, that is every page from the last to the first.
TEST_F(Program, FileOf1500PagesPrintsAllOfThem)
{
    std::string text, stream;
    for (int p = 1; p <= 1500; p++)
        text += "page " + std::to_string(p) + " a\r\npage " + std::to_string(p) + " b\r\n";
    for (int p = 1500; p >= 1; p--)
        stream += "page " + std::to_string(p) + " a\r\npage " + std::to_string(p) + " b\r\r\f";
    put("big.txt", text);
    EXPECT_EQ(run("big.txt P 2"), 0) << err;
    EXPECT_EQ(slurp(prn), stream);
    EXPECT_EQ(run("big.txt N 2 debug"), 0);
    EXPECT_EQ(out.rfind("\npage_cnt = 1500\n\n1 0 2\n2 14 2", 0), 0u) << out.substr(0, 40);
    EXPECT_NE(out.find("\n1500 "), std::string::npos) << "the dump goes on past 1200";
}

// The file is rewritten while a printer at 9600 baud still takes its pages: the pages that
// went out are whole pages of the old text, nothing of the new text follows, and the file
// is reported as not printed.
TEST_F(Program, FileRewrittenWhileASlowLinePrintsIt)
{
    std::string text, full;
    for (int p = 1; p <= 40; p++)
        for (int l = 1; l <= 10; l++)
            text += "page " + std::to_string(p) + " line " + std::to_string(l) + " of the old text\r\n";
    put("slow.txt", text);
    std::string line = dir + "/line.out";
    std::string cmd = "cd '" + dir + "' && (SHEAFOUT_COM1='file:" + line +
                      "' SHEAFOUT_SCREEN=none timeout 120 '" SHEAFOUT_BIN
                      "' slow.txt 1 10 </dev/null 2>stderr; echo $? >status) & "
                      "for i in $(seq 300); do [ -s '" + line + "' ] && break; sleep 0.1; done; sleep 0.5; "
                      "printf 'NEW text\\r\\n' > '" + dir + "/slow.txt'; wait";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(dir + "/status"), "7\n");
    EXPECT_EQ(slurp(dir + "/stderr"), "sheafout: cannot print 'slow.txt': it changed while it was printed\n");
    std::string got = slurp(line);
    EXPECT_EQ(got.find("NEW"), std::string::npos);
    // Whole pages from page 40 down; a page under way when the change was seen ends with CR FF.
    std::string want;
    for (int p = 40; p >= 1 && want.size() < got.size(); p--) {
        std::string page;
        for (int l = 1; l <= 10; l++)
            page += "page " + std::to_string(p) + " line " + std::to_string(l) + " of the old text\r" +
                    (l < 10 ? "\n" : "\r\f");
        want += page;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), want.size() + 1);
    EXPECT_LT(got.size(), text.size()) << "not everything went out";
    size_t whole = got.rfind("\r\r\f") + 3;
    EXPECT_EQ(got.substr(0, whole), want.substr(0, whole));
}

struct RangeCase {
    const char *range;
    int from, to;      // the pages expected, from down to to (from < to: none)
    const char *note;  // on standard error, or null
    int status = 0;    // 7: no page of the range is in the file
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << "--pages " << c.range; }

class Ranges : public Program, public ::testing::WithParamInterface<RangeCase> {};

// Each range is the matching slice of the full job's stream.
TEST_P(Ranges, PrintTheSliceOfTheFullStream)
{
    const RangeCase &c = GetParam();
    put("t.txt", numbered(30));
    EXPECT_EQ(run(std::string("--pages ") + c.range + " t.txt P 1"), c.status) << c.range;
    EXPECT_EQ(slurp(prn), pages_down(c.from, c.to)) << c.range;
    EXPECT_EQ(err, c.note ? std::string("sheafout: ") + c.note + "\n" : "") << c.range;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Ranges,
    ::testing::Values(RangeCase{"1-", 30, 1, nullptr}, RangeCase{"1-30", 30, 1, nullptr},
                      RangeCase{"1-3", 3, 1, nullptr}, RangeCase{"-3", 3, 1, nullptr},
                      RangeCase{"12-17", 17, 12, nullptr}, RangeCase{"28-", 30, 28, nullptr},
                      RangeCase{"28-30", 30, 28, nullptr}, RangeCase{"7", 7, 7, nullptr},
                      RangeCase{"7-7", 7, 7, nullptr}, RangeCase{"030-030", 30, 30, nullptr},
                      RangeCase{"25-40", 30, 25, "'t.txt' has 30 pages: the range 25-40 was printed up to page 30"},
                      RangeCase{"31-40", 0, 1, "cannot print 't.txt': it has 30 pages: none from page 31 on", 7},
                      RangeCase{"31-", 0, 1, "cannot print 't.txt': it has 30 pages: none from page 31 on", 7}));

TEST_F(Program, PageRangeWithTheOtherForm)
{
    put("t.txt", numbered(30));
    EXPECT_EQ(run("--pages=4-6 t.txt P 1"), 0) << err;
    EXPECT_EQ(slurp(prn), pages_down(6, 4));
}

TEST_F(Program, BadPageRangesAreUsageErrors)
{
    put("t.txt", numbered(5));
    struct Case {
        const char *args, *err;
    };
    for (Case c : {Case{"--pages 5-3 t.txt P", "--pages 5-3: the range is empty"},
                   Case{"--pages 0-3 t.txt P", "--pages 0-3: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)"},
                   Case{"--pages x t.txt P", "--pages x: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)"},
                   Case{"--pages 1-2-3 t.txt P", "--pages 1-2-3: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)"},
                   Case{"--pages - t.txt P", "--pages -: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)"},
                   Case{"--pages '' t.txt P", "--pages needs a range: FIRST-LAST, FIRST-, -LAST or N"},
                   Case{"--pages= t.txt P", "--pages needs a range: FIRST-LAST, FIRST-, -LAST or N"},
                   Case{"--pages 3000000000 t.txt P", "--pages 3000000000: too large (pages go up to 2147483647)"},
                   Case{"--pages 1-99999999999 t.txt P", "--pages 1-99999999999: too large (pages go up to 2147483647)"},
                   Case{"--pages 1-2 --pages 3 t.txt P", "--pages 3: only one --pages may be given"},
                   Case{"--pages=1-2 --pages=1-2 t.txt P", "--pages 1-2: only one --pages may be given"},
                   Case{"--pages", "--pages needs a range: FIRST-LAST, FIRST-, -LAST or N"}}) {
        EXPECT_EQ(run(c.args), STATUS_USAGE) << c.args;
        EXPECT_EQ(err, std::string("sheafout: ") + c.err + "\nTry 'sheafout --help'\n") << c.args;
        EXPECT_EQ(out.rfind("\nname: sheafout", 0), 0u) << c.args;
        EXPECT_NE(access(prn.c_str(), F_OK), 0) << c.args << ": the printer file was created";
    }
    // Only before the file spec is it an option.
    EXPECT_EQ(run("t.txt --pages 1-2"), STATUS_USAGE);
}

TEST_F(Program, PageRangeAppliesToEachFileOfAList)
{
    put("a.txt", numbered(10));
    put("b.txt", numbered(3));
    put("files.lst", "a.txt\r\nb.txt\r\n");
    EXPECT_EQ(run("--pages 3-5 @files.lst P 1"), 0);
    EXPECT_EQ(slurp(prn), pages_down(5, 3) + pages_down(3, 3));
    EXPECT_EQ(err, "sheafout: 'b.txt' has 3 pages: the range 3-5 was printed up to page 3\n");
}

// Ranges across the parts of a file longer than the page table.
TEST_F(Program, PageRangesOfALongFile)
{
    put("big.txt", numbered(2500));
    struct Case {
        const char *range;
        int from, to;
    };
    for (Case c : {Case{"1-", 2500, 1}, Case{"1190-1210", 1210, 1190}, Case{"1201-", 2500, 1201},
                   Case{"-1200", 1200, 1}, Case{"2400-2500", 2500, 2400}, Case{"1-1201", 1201, 1},
                   Case{"1201", 1201, 1201}}) {
        EXPECT_EQ(run(std::string("--pages ") + c.range + " big.txt P 1"), 0) << c.range;
        EXPECT_EQ(slurp(prn), pages_down(c.from, c.to)) << c.range;
        unlink(prn.c_str());
    }
}

} // namespace

namespace {

using namespace std::string_literals;

struct CornerCase {
    const char *what;
    std::string text;
    const char *lines;
    std::string printed;
};

void PrintTo(const CornerCase &c, std::ostream *os) { *os << c.what; }

class FileCorners : public Program, public ::testing::WithParamInterface<CornerCase> {};

// What leaves for the corners of a text, and that the page total agrees with it.
TEST_P(FileCorners, SendTheirText)
{
    const CornerCase &c = GetParam();
    put("t.txt", c.text);
    EXPECT_EQ(run(std::string("t.txt P ") + c.lines), 0) << c.what;
    EXPECT_EQ(slurp(prn), c.printed) << c.what;
    EXPECT_EQ(err, "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Text, FileCorners,
    ::testing::Values(
        CornerCase{"NUL inside a line", "ab\0cd\r\nef\r\n"s, "57", "ab\0cd\r\nef\r\r\f"s},
        CornerCase{"NUL first still skips the line", "\0skip\r\nab\r\n"s, "57", "ab\r\r\f"},
        CornerCase{"form feed after a NUL breaks the page", "a\r\nb\0\fc\r\nd\r\n"s, "57",
                   "b\0c\r\nd\r\r\fa\r\r\f"s},
        CornerCase{"only text on an opening form-feed line", "\fONLY\r\n", "57", "ONLY\r\r\f"},
        CornerCase{"text on a form-feed line after a full page", "a\r\nb\r\n\fTEXT\r\n", "2",
                   "TEXT\r\r\fa\r\nb\r\r\f"},
        CornerCase{"two such lines at the end", "a\r\nb\r\n\fX\r\n\fY\r\n", "2", "X\r\nY\r\r\fa\r\nb\r\r\f"},
        CornerCase{"a blank form-feed line after a full page makes no sheet", "a\r\nb\r\n\f \t\r\n", "2",
                   "a\r\nb\r\r\f"},
        CornerCase{"a form-feed line with text above lines still counts none", "\fHEAD\r\na\r\nb\r\n", "2",
                   "HEAD\r\na\r\nb\r\r\f"}));

// Pages that begin past 2 GiB cannot be addressed by the page table: the file is refused
// before anything is sent. The file is sparse: its gaps are NUL lines, which are skipped.
TEST_F(Program, FileWithPagesPast2GiBIsRefused)
{
    std::string path = dir + "/big.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < 4; k++) {
        std::string line = "\fT" + std::to_string(k + 1);
        line += std::string(254 - line.size(), ' ') + "\r\n"; // whole pieces: the NULs stay apart
        ASSERT_EQ(pwrite(fd, line.data(), line.size(), (off_t)k << 30), (ssize_t)line.size());
    }
    close(fd);
    EXPECT_EQ(run("big.txt P 1"), STATUS_FILE);
    EXPECT_EQ(err, "sheafout: cannot print 'big.txt': too large: pages past 2 GiB\n");
    EXPECT_EQ(slurp(prn), "");
}

} // namespace
