// sheafout as a user runs it: the printer device wired to a file, no screen, no terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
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

TEST_F(Program, BadArgumentsPrintUsageAndExitZero)
{
    for (const char *args : {"", "letter.txt n", "letter.txt 3", "letter.txt COM1"}) {
        EXPECT_EQ(run(args), 0) << args;
        EXPECT_EQ(out.rfind("\nname: sheafout    $Revision:   1.12  $\n", 0), 0u) << args;
        EXPECT_NE(out.find("\t  sheafout  @files   2 47\n"), std::string::npos);
        EXPECT_EQ(slurp(prn), "") << "nothing printed";
    }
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
    EXPECT_EQ(run("@files.lst P"), 0) << err;
    EXPECT_EQ(slurp(prn), "A\r\r\fC\r\r\f");
}

TEST_F(Program, DebugDumpGoesToStandardOutput)
{
    EXPECT_EQ(run("'" FIXTURES "/unix.txt' N 2 debug"), 0);
    EXPECT_EQ(out, "\npage_cnt = 3\n\n1 0 2\n2 8 2\n3 13 1");
}

TEST_F(Program, MissingListFileIsReported)
{
    EXPECT_EQ(run("@nolist.lst P"), 0);
    EXPECT_EQ(out, "\nError opening file @nolist.lst");
}

} // namespace
