// sheafout as a user runs it: the printer device wired to a file, no screen, no terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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

// Statuses of the job (the machine's own are 2, 3 and 4).
constexpr int kUsage = 5, kList = 6, kFile = 7;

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
        EXPECT_EQ(run(c.args), kUsage) << c.args;
        EXPECT_EQ(out.rfind("\nname: sheafout    $Revision:   1.12  $\n", 0), 0u) << c.args;
        EXPECT_NE(out.find("\t  sheafout  @files   2 47\n"), std::string::npos);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(slurp(prn), "") << "nothing printed";
    }
}

TEST_F(Program, HelpAndVersion)
{
    for (const char *args : {"--help", "-h", "--help letter.txt P"}) {
        EXPECT_EQ(run(args), 0) << args;
        EXPECT_EQ(out.rfind("\nname: sheafout", 0), 0u) << args;
        for (const char *part : {"--pages", "SHEAFOUT_PRN", "SHEAFOUT_COM1", "Exit status", "--pages 1-(T-N)"})
            EXPECT_NE(out.find(part), std::string::npos) << args << ": " << part;
        EXPECT_EQ(err, "");
        EXPECT_FALSE(std::ifstream(prn).good()) << "no printer is opened";
    }
    EXPECT_EQ(run("--version"), 0);
    EXPECT_EQ(out, "sheafout " SHEAFOUT_VERSION "\n");
    // Not at the front, it is a file name as before.
    EXPECT_EQ(run("letter.txt --help"), kUsage);
}

struct StreamCase {
    const char *fixture, *args;
    const char *stream;
};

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
    EXPECT_EQ(run("@files.lst P"), kFile) << err;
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
        EXPECT_EQ(run(std::string("'") + c.name + "' P"), kFile) << c.name;
        EXPECT_EQ(err, std::string("sheafout: cannot print '") + c.name + "': " + c.why + "\n");
        EXPECT_EQ(slurp(prn), "") << c.name;
        EXPECT_EQ(run("@files.lst P"), kFile) << c.name;
        EXPECT_EQ(err, std::string("sheafout: cannot print '") + c.name + "': " + c.why + "\n");
        EXPECT_EQ(slurp(prn), "A\r\r\f") << c.name;
        unlink(prn.c_str());
    }
    close(sock);
    // Standard input on a pipe.
    std::string cmd = "cd '" + dir + "' && echo text | SHEAFOUT_PRN='" + prn +
                      "' SHEAFOUT_SCREEN=none timeout 60 '" SHEAFOUT_BIN "' /dev/stdin P 2>stderr";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), kFile);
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
    EXPECT_EQ(out, "\npage_cnt = 3\n\n1 0 2\n2 8 2\n3 13 1");
}

TEST_F(Program, MissingListFileIsReported)
{
    EXPECT_EQ(run("@nolist.lst P"), kList);
    EXPECT_EQ(out, "\nError opening file @nolist.lst");
    EXPECT_EQ(err, "sheafout: cannot open the list file 'nolist.lst': No such file or directory\n");
    EXPECT_EQ(slurp(prn), "");
}

} // namespace
