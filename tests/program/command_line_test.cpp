// The command line and the job list as a user meets them in the built program: what is
// printed, the exit status, and what standard error says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/status.h"

namespace {

// A file that is missing or cannot be opened gives an empty string, not an error. run() leans on
// this: a program that opened no printer file leaves printed empty, and prn_made then tells that
// from a file with nothing in it.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Single quotes for /bin/sh, any bytes inside.
std::string sh_quoted(const std::string &s)
{
    // A quote inside closes the quoted text, adds an escaped quote and opens it again, so a'b
    // becomes 'a'\''b'. An empty string still gives '', which the shell keeps as an argument of
    // its own.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Each test gets a fresh folder with two small DOS text files, and TearDown removes it whole.
// run() leaves its results in out, err, printed and prn_made, and the next run() overwrites them,
// so a test has to check one run before it starts another.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sheafout-cmd-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so it needs a writable array and
        // dir can be set only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        prn = dir + "/out.prn";
        put("a.txt", "A\r\n");
        put("b.txt", "B\r\n");
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + sh_quoted(dir)).c_str()), 0); }

    void put(const std::string &name, const std::string &bytes)
    {
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before a later run() starts the program. An existing file of that name is
        // replaced.
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    // Runs the program in the test's folder, no screen, stdin from /dev/null.
    int run(const std::vector<std::string> &args, const std::string &env = "")
    {
        // The cd comes first so that plain names such as a.txt, and the stdout and stderr files,
        // lie in the test's folder. env stands after the default settings because the shell lets
        // the later of two assignments to one name win: that is how a case can replace
        // SHEAFOUT_SCREEN or SHEAFOUT_PRN. It goes in unquoted, so it may hold several
        // assignments, and its values must be plain shell words.
        std::string cmd = "cd " + sh_quoted(dir) + " && SHEAFOUT_PRN=" + sh_quoted(prn) + " SHEAFOUT_SCREEN=none " + env +
                          " timeout 60 '" SHEAFOUT_BIN "'";
        // Quoting each argument keeps names with control bytes or spaces whole, and lets the case
        // with an empty range after --pages reach the program as two arguments.
        for (const std::string &a : args)
            cmd += " " + sh_quoted(a);
        cmd += " </dev/null >stdout 2>stderr";
        int st = system(cmd.c_str());
        out = slurp(dir + "/stdout");
        err = slurp(dir + "/stderr");
        printed = slurp(prn);
        // This has to be asked before the unlink below, which clears the printer file so that the
        // next run cannot be credited with this one's output.
        prn_made = access(prn.c_str(), F_OK) == 0;
        unlink(prn.c_str());
        // A run that hangs is ended by timeout, whose own exit status of 124 then comes back here.
        // -1 means that the shell itself did not exit normally.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string dir, prn, out, err, printed;
    bool prn_made = false;
};

// Compared as the beginning of standard output, so the usage text after it may change without
// touching the tests. kVersion, in contrast, is compared whole.
const std::string kUsage = "\nname: sheafout    $Revision:   1.12  $\n";
const std::string kTry = "Try 'sheafout --help'\n";
const std::string kVersion = "sheafout " SHEAFOUT_VERSION "\nCopyright 2026 sheafout maintainers; licence: Expat (MIT)\n";
// One character over the 79 that a name in a list may have. kName159 is far over that too, but
// just fits the 159 characters of a list line, so its report has to be about the name and not
// about the line.
const std::string kName80 = std::string(80, 'n');
const std::string kName159 = std::string(159, 'm');
// 5 + 195 = 200 characters, over the line limit although the name in it is short. The case puts
// b.txt after the blanks, and a printed B from this line would show that its tail had been read as
// a further name.
const std::string kLine200 = "a.txt" + std::string(195, ' ');
// 5 + 245 = 250 characters, given on the command line, where the 79 characters of a list name do
// not apply. The folder deep is never made, so the expected report is the system's own for a
// missing file.
const std::string kPath250 = "deep/" + std::string(245, 'p');

// One list and all that the program should make of it. printed and err are compared whole, so an
// extra report or a stray byte fails the case as much as a missing one.
struct ListCase {
    const char *what;
    std::string list; // l.lst; a.txt, b.txt and the long names exist as files
    int status;
    std::string printed;
    std::string err;
};

// GoogleTest finds this by the argument's type and shows the case's title in its messages; without
// it the parameter would appear as raw bytes.
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.what; }

// CommandLine is a plain fixture, so the parameter interface is added here, and the TEST_F tests
// can go on using CommandLine without parameters.
class Lists : public CommandLine, public ::testing::WithParamInterface<ListCase> {};

// A name is taken whole or not at all: what does not fit is said, and nothing of it printed,
// also when a file of that name exists.
TEST_P(Lists, TakeWholeNamesAndSayWhatTheyCannot)
{
    const ListCase &c = GetParam();
    // The file exists, so a report about its length can't come from a failed open, and LONG in the
    // output would show that it was printed after all.
    put(kName80, "LONG\r\n");
    // 70 + 1 + 9 = 80 characters: the name that a listing line with a separate extension column
    // joins to. Neither column is too long by itself, so the limit has to be applied to the joined
    // name.
    put(std::string(70, 'n') + "." + std::string(9, 'e'), "JOINED\r\n");
    put("l.lst", c.list);
    EXPECT_EQ(run({"@l.lst", "P"}), c.status) << err;
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(err, c.err);
}

// A file of A CR LF is expected as A CR, then CR FF: the page end takes the place of the last LF.
// A name that fails doesn't stop the list, but the status stays STATUS_FILE even when a later file
// prints; STATUS_LIST is for lists that yield no name at all. The 79-character case expects "No
// such file", which shows that the whole name got as far as being opened. Literals are split after
// some hex escapes because an escape takes in every hex digit that follows, such as the a of
// a.txt.
INSTANTIATE_TEST_SUITE_P(
    Names, Lists,
    ::testing::Values(
        ListCase{"79 characters fit", std::string(79, 'n') + "\r\na.txt\r\n", STATUS_FILE, "A\r\r\f",
                 "sheafout: cannot print '" + std::string(79, 'n') + "': No such file or directory\n"},
        ListCase{"80 characters", kName80 + "\r\na.txt\r\n", STATUS_FILE, "A\r\r\f",
                 "sheafout: cannot print '" + kName80 + "': the name is longer than 79 characters\n"},
        ListCase{"159 characters", kName159 + "\r\nb.txt\r\n", STATUS_FILE, "B\r\r\f",
                 "sheafout: cannot print '" + kName159 + "': the name is longer than 79 characters\n"},
        ListCase{"80 joined with the extension", std::string(70, 'n') + " " + std::string(9, 'e') + " 12\r\n",
                 STATUS_FILE, "",
                 "sheafout: cannot print '" + std::string(70, 'n') + "." + std::string(9, 'e') +
                     "': the name is longer than 79 characters\n"},
        ListCase{"a line of 200 characters", kLine200 + "b.txt\r\nb.txt\r\n", STATUS_FILE, "B\r\r\f",
                 "sheafout: cannot print 'a.txt': its line in the list is longer than 159 characters\n"},
        ListCase{"a long header line is passed over", " Directory of" + std::string(190, 'x') + "\r\na.txt\r\n",
                 STATUS_OK, "A\r\r\f", ""},
        ListCase{"an empty list", "", STATUS_LIST, "", "sheafout: the list 'l.lst' names no file\n"},
        ListCase{"only blank lines", "\r\n\r\n  \r\n", STATUS_LIST, "", "sheafout: the list 'l.lst' names no file\n"},
        ListCase{"a directory listing without files",
                 " Volume in drive C is WORK\r\n Directory of C:\\\r\n\r\n.  <DIR>\r\n..  <DIR>\r\n"
                 "        0 File(s)\r\n\x1a",
                 STATUS_LIST, "", "sheafout: the list 'l.lst' names no file\n"},
        ListCase{"an escape sequence in a name", "x\x1b[2J\x1b]0;owned\a\r\na.txt\r\n", STATUS_FILE, "A\r\r\f",
                 "sheafout: cannot print 'x\\033[2J\\033]0;owned\\007': No such file or directory\n"},
        ListCase{"a C1 control and a lone byte in a name", "x\xc2\x9b" "2J\xe9.txt\r\n", STATUS_FILE, "",
                 "sheafout: cannot print 'x\\302\\2332J\\351.txt': No such file or directory\n"},
        ListCase{"a byte-order mark before the first name", "\xEF\xBB\xBF" "a.txt\r\nb.txt\r\n", STATUS_OK,
                 "A\r\r\fB\r\r\f", ""},
        ListCase{"a byte-order mark is no part of the first line's 159 characters",
                 "\xEF\xBB\xBF" + kName159 + "\r\na.txt\r\n", STATUS_FILE, "A\r\r\f",
                 "sheafout: cannot print '" + kName159 + "': the name is longer than 79 characters\n"},
        ListCase{"a list of only a byte-order mark", "\xEF\xBB\xBF", STATUS_LIST, "",
                 "sheafout: the list 'l.lst' names no file\n"},
        ListCase{"UTF-8 in a name stays", "\xc3\xa9t\xc3\xa9.txt\r\n", STATUS_FILE, "",
                 "sheafout: cannot print '\xc3\xa9t\xc3\xa9.txt': No such file or directory\n"}));

struct ArgsCase {
    std::vector<std::string> args;
    int status;
    std::string printed; // the printer's bytes
    std::string err;
    // Shell assignments put before the program's name, as run() takes them. The default lets most
    // cases leave the field out.
    const char *env = "";
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    // Long arguments are cut to keep test titles readable: above 24 characters, the first 20 and
    // the full length are shown, so the 250-character path ends in "...(250)".
    for (const std::string &a : c.args)
        *os << (a.size() > 24 ? a.substr(0, 20) + "...(" + std::to_string(a.size()) + ")" : a) << " ";
    *os << c.env;
}

class Args : public CommandLine, public ::testing::WithParamInterface<ArgsCase> {};

// All the files are made for each case, because several expectations turn on whether an argument
// names an existing file.
TEST_P(Args, StatusPrinterAndReport)
{
    const ArgsCase &c = GetParam();
    // With this file present, -v is taken as a name, while -x, which has no file, is refused as an
    // unknown option.
    put("-v", "DASH\r\n");
    // This name and Notes.txt begin with a port's letter and exist, so they must be refused as
    // second files. "Nothing" begins the same way but names no file, and is taken as a port with a
    // note.
    put("2024.txt", "YEAR\r\n");
    put("Notes.txt", "NOTES\r\n");
    // A single character stays a port even though this file exists, so "ONE LETTER" must never be
    // printed.
    put("N", "ONE LETTER\r\n");
    // Mixes bare LF, a tab, a CR LF and an empty line, so one file shows which line ends --crlf
    // changes and which it leaves alone.
    put("unix.txt", "a\n\tb\r\n\nc\n");
    // Longer than the 256-byte piece, so it goes out as 256 + 44 characters with a line end put in
    // between.
    put("long.txt", std::string(300, 'x') + "\r\n");
    EXPECT_EQ(run(c.args, c.env), c.status);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(err, c.err);
    if (c.status == STATUS_USAGE) {
        EXPECT_EQ(out.rfind(kUsage, 0), 0u) << out;
        // printed alone would not do here: it is empty both when no device was opened and when one
        // was opened and got nothing.
        EXPECT_FALSE(prn_made) << "a refused command line opens no device";
    }
}

// unix.txt traced: the tab after the first LF becomes eight blanks, and the last LF gives way to
// CR FF, so c is followed by CR FF with or without --crlf. With it, the three line ends before
// that all go out as CR LF; the one that had its CR already gets no second. The option wins over
// SHEAFOUT_CRLF=0. The 300-character line shows that the break at 256 follows the same choice, LF
// alone or CR LF, and that a break of this kind brings no note about bare LF.
INSTANTIATE_TEST_SUITE_P(
    Options, Args,
    ::testing::Values(
        ArgsCase{{"-x"}, STATUS_USAGE, "", "sheafout: unknown option '-x' (see --help)\n" + kTry},
        ArgsCase{{"--bogus", "a.txt"}, STATUS_USAGE, "", "sheafout: unknown option '--bogus' (see --help)\n" + kTry},
        ArgsCase{{"--pages", "1", "--bogus", "a.txt", "P"}, STATUS_USAGE, "",
                 "sheafout: unknown option '--bogus' (see --help)\n" + kTry},
        ArgsCase{{"-v", "P"}, STATUS_OK, "DASH\r\r\f", ""}, // a file of that name
        ArgsCase{{"./-v", "P"}, STATUS_OK, "DASH\r\r\f", ""},
        ArgsCase{{"./-x", "P"}, STATUS_FILE, "", "sheafout: cannot print './-x': No such file or directory\n"},
        ArgsCase{{"a.txt", "-x"}, STATUS_USAGE, "", "sheafout: '-x' is no port: 1, 2, P, p, 0, N or /\n" + kTry},
        ArgsCase{{"a.txt", "/dev/usb/lp0"}, STATUS_OK, "",
                 "sheafout: port '/dev/usb/lp0' counts by its first character only: none (a dry run)\n"},
        ArgsCase{{"a.txt", "Printer"}, STATUS_OK, "A\r\r\f", ""},
        ArgsCase{{"a.txt", "prn"}, STATUS_OK, "A\r\r\f", ""},
        ArgsCase{{"a.txt", "port1"}, STATUS_OK, "A\r\r\f",
                 "sheafout: port 'port1' counts by its first character only: the printer device\n"},
        ArgsCase{{"a.txt", "None"}, STATUS_OK, "", ""},
        ArgsCase{{"a.txt", "/"}, STATUS_OK, "", ""},
        ArgsCase{{kPath250, "P"}, STATUS_FILE, "",
                 "sheafout: cannot print '" + kPath250 + "': No such file or directory\n"},
        ArgsCase{{"--version"}, STATUS_OK, "", "", "SHEAFOUT_VIDEO=bogus SHEAFOUT_SCREEN=bogus"},
        // sheafout *.txt: a second file is never taken as a port by its first letter.
        ArgsCase{{"a.txt", "b.txt"}, STATUS_USAGE, "",
                 "sheafout: 'b.txt' is a file, not a port: print several files with a list (@LIST) or a loop\n" + kTry},
        ArgsCase{{"a.txt", "2024.txt"}, STATUS_USAGE, "",
                 "sheafout: '2024.txt' is a file, not a port: print several files with a list (@LIST) or a loop\n" +
                     kTry},
        ArgsCase{{"a.txt", "Notes.txt", "57"}, STATUS_USAGE, "",
                 "sheafout: 'Notes.txt' is a file, not a port: print several files with a list (@LIST) or a loop\n" +
                     kTry},
        ArgsCase{{"a.txt", "N"}, STATUS_OK, "", ""}, // one character is a port, a file of that name or not
        ArgsCase{{"a.txt", "Nothing"}, STATUS_OK, "",
                 "sheafout: port 'Nothing' counts by its first character only: none (a dry run)\n"},
        // -- ends the options.
        ArgsCase{{"--", "-v", "P"}, STATUS_OK, "DASH\r\r\f", ""},
        ArgsCase{{"--pages", "1", "--", "-v", "P"}, STATUS_OK, "DASH\r\r\f", ""},
        ArgsCase{{"--", "-x", "P"}, STATUS_FILE, "", "sheafout: cannot print '-x': No such file or directory\n"},
        ArgsCase{{"--", "--help", "P"}, STATUS_FILE, "",
                 "sheafout: cannot print '--help': No such file or directory\n"},
        ArgsCase{{"--"}, STATUS_USAGE, "", "sheafout: no file given\n" + kTry},
        ArgsCase{{}, STATUS_USAGE, "", "sheafout: no file given\n" + kTry},
        // --pages RANGE and --pages=RANGE say the same.
        ArgsCase{{"--pages=", "a.txt"}, STATUS_USAGE, "",
                 "sheafout: --pages needs a range: FIRST-LAST, FIRST-, -LAST or N\n" + kTry},
        ArgsCase{{"--pages", "", "a.txt"}, STATUS_USAGE, "",
                 "sheafout: --pages needs a range: FIRST-LAST, FIRST-, -LAST or N\n" + kTry},
        ArgsCase{{"--pages"}, STATUS_USAGE, "", "sheafout: --pages needs a range: FIRST-LAST, FIRST-, -LAST or N\n" + kTry},
        ArgsCase{{"--pages=x", "a.txt"}, STATUS_USAGE, "",
                 "sheafout: --pages x: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)\n" + kTry},
        ArgsCase{{"--pages", "x", "a.txt"}, STATUS_USAGE, "",
                 "sheafout: --pages x: not a page range (FIRST-LAST, FIRST-, -LAST or N, from 1)\n" + kTry},
        ArgsCase{{"--pages=3-2", "a.txt"}, STATUS_USAGE, "", "sheafout: --pages 3-2: the range is empty\n" + kTry},
        ArgsCase{{"--pages", "3-2", "a.txt"}, STATUS_USAGE, "", "sheafout: --pages 3-2: the range is empty\n" + kTry},
        ArgsCase{{"--pages=1", "--pages", "1", "a.txt"}, STATUS_USAGE, "",
                 "sheafout: --pages 1: only one --pages may be given\n" + kTry},
        // debug in another case turns nothing on, and says so.
        ArgsCase{{"a.txt", "P", "57", "Debug"}, STATUS_OK, "A\r\r\f",
                 "sheafout: 'Debug' is not the word debug, which is lower case: no page table\n"},
        ArgsCase{{"a.txt", "P", "57", "DEBUG"}, STATUS_OK, "A\r\r\f",
                 "sheafout: 'DEBUG' is not the word debug, which is lower case: no page table\n"},
        ArgsCase{{"a.txt", "P", "57", "debugs"}, STATUS_OK, "A\r\r\f", ""},
        // Linux text: as it is, with a note, or with a CR before every LF that has none.
        ArgsCase{{"unix.txt", "P"}, STATUS_OK, "a\n        b\r\n\nc\r\f",
                 "sheafout: 'unix.txt' has lines that end in LF alone, which go out so (a printer may staircase "
                 "them): --crlf or SHEAFOUT_CRLF=1 sends CR LF\n"},
        ArgsCase{{"unix.txt", "N"}, STATUS_OK, "", ""}, // a dry run sends nothing to staircase
        ArgsCase{{"a.txt", "P"}, STATUS_OK, "A\r\r\f", "", "SHEAFOUT_CRLF=0"},
        ArgsCase{{"--crlf", "unix.txt", "P"}, STATUS_OK, "a\r\n        b\r\n\r\nc\r\f", ""},
        ArgsCase{{"unix.txt", "P"}, STATUS_OK, "a\r\n        b\r\n\r\nc\r\f", "", "SHEAFOUT_CRLF=1"},
        ArgsCase{{"--crlf", "unix.txt", "P"}, STATUS_OK, "a\r\n        b\r\n\r\nc\r\f", "", "SHEAFOUT_CRLF=0"},
        ArgsCase{{"--crlf", "--pages", "1", "a.txt", "P"}, STATUS_OK, "A\r\r\f", ""}, // DOS text as it is
        ArgsCase{{"--crlf", "long.txt", "P"}, STATUS_OK, std::string(256, 'x') + "\r\n" + std::string(44, 'x') + "\r\r\f",
                 ""}, // a line cut in pieces
        ArgsCase{{"long.txt", "P"}, STATUS_OK, std::string(256, 'x') + "\n" + std::string(44, 'x') + "\r\r\f", ""},
        ArgsCase{{"unix.txt", "P"}, STATUS_USAGE, "", "sheafout: SHEAFOUT_CRLF='yes' is neither 1 nor 0\n" + kTry,
                 "SHEAFOUT_CRLF=yes"},
        ArgsCase{{"a.txt", "P"}, STATUS_DEVICE, "", "sheafout: SHEAFOUT_VIDEO='bogus' is none of mono, cga, ega\n",
                 "SHEAFOUT_VIDEO=bogus"}));

TEST_F(CommandLine, HelpAndVersionWhateverTheSettingsSay)
{
    // Each of these values would be refused or fail in a real job, so the loop shows that help and
    // version are answered before the settings count.
    for (const char *env : {"SHEAFOUT_VIDEO=bogus", "SHEAFOUT_SCREEN=bogus", "SHEAFOUT_PRN=/nonexistent/dir/prn",
                            "SHEAFOUT_CRLF=bogus"}) {
        EXPECT_EQ(run({"--help"}, env), STATUS_OK) << env;
        EXPECT_EQ(out.rfind("usage: sheafout", 0), 0u) << env;
        EXPECT_EQ(err, "") << env;
        // The 2 belongs to --pages, so this also checks that help is still found after an option
        // that takes a value.
        EXPECT_EQ(run({"--pages", "2", "-h"}, env), STATUS_OK) << env;
        EXPECT_EQ(out.rfind("usage: sheafout", 0), 0u) << env;
        EXPECT_EQ(run({"--version"}, env), STATUS_OK) << env;
        EXPECT_EQ(out, kVersion) << env;
    }
}

// Standard output and standard error on one terminal: a report never goes on at the end of
// a line the job left open.
TEST_F(CommandLine, ReportStartsItsOwnLineOnTheTerminal)
{
    // The first setting runs without a screen; the second leaves SHEAFOUT_SCREEN unset and names a
    // terminal type instead. The report has to start its own line in both.
    for (const char *env : {"SHEAFOUT_SCREEN=none", "TERM=xterm"}) {
        // run() sends the two outputs to separate files, where their order is lost. script gives
        // the program a pseudo-terminal for both, and what appears there is collected in tty.out;
        // the typescript itself goes to /dev/null.
        std::string cmd = "cd " + sh_quoted(dir) + " && SHEAFOUT_PRN=" + sh_quoted(prn) + " " + env +
                          " timeout 60 script -qec \"'" SHEAFOUT_BIN "' @nosuch.lst N\" /dev/null "
                          "</dev/null >tty.out 2>&1";
        int st = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st)) << env;
        std::string tty = slurp(dir + "/tty.out");
        // The terminal turns LF into CR LF, hence the \r\n here. Searching for both messages as
        // one string proves that nothing stands between them but a single line end.
        EXPECT_NE(tty.find("Error opening file @nosuch.lst\r\nsheafout: cannot open the list file 'nosuch.lst': "
                           "No such file or directory\r\n"),
                  std::string::npos)
            << env << ": " << tty;
    }
}

// Standard output that is a pipe nobody reads (`sheafout --help | true` once true is gone).
// What the user asked for alone, the help or the version, ends quietly there; a job's own
// output that cannot be written still fails.
TEST_F(CommandLine, ClosedPipeIsQuietOnlyForHelpAndVersion)
{
    put("u.txt", "A\r\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    for (const Case &c : {Case{{"--help"}, STATUS_OK, ""}, Case{{"-h"}, STATUS_OK, ""},
                          Case{{"--version"}, STATUS_OK, ""},
                          Case{{"u.txt", "N", "57", "debug"}, STATUS_OUTPUT,
                               "sheafout: cannot write standard output: Broken pipe\n"}}) {
        // run() always gives the program a file as standard output, so this test starts it by
        // hand.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Closed before the fork so that no process holds the reading end. Were one left open, the
        // program's short output would fit in the pipe's buffer and the write would succeed.
        close(fds[0]);
        std::string errfile = dir + "/pipe.err";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], 1);
            // dir is an absolute path, so this may come before the chdir.
            int e = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            // _exit leaves without running the test program's exit handlers or flushing its copied
            // buffers a second time. 126 and 127 mark a failed start.
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            setenv("SHEAFOUT_SCREEN", "none", 1);
            std::vector<char *> argv = {(char *)SHEAFOUT_BIN};
            // The pointers lead into c.args, which stays alive until execv replaces the process.
            // The list must end with a null pointer.
            for (const std::string &a : c.args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(SHEAFOUT_BIN, argv.data());
            _exit(127);
        }
        close(fds[1]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // A program killed by SIGPIPE fails here, so ending quietly means exiting by itself with
        // the status expected below.
        ASSERT_TRUE(WIFEXITED(st)) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.args[0];
        EXPECT_EQ(slurp(errfile), c.err) << c.args[0];
    }
}

// Linux text in a job list: the note comes once a run, naming the first such file.
TEST_F(CommandLine, BareLineFeedNoteOnceARun)
{
    put("u1.txt", "one\n");
    put("u2.txt", "two\n");
    put("l.lst", "a.txt\r\nu1.txt\r\nu2.txt\r\n");
    EXPECT_EQ(run({"@l.lst", "P"}), STATUS_OK);
    // Each file ends its own page. a.txt keeps the CR of its line before the page end's CR FF; the
    // other two have no CR to keep, so one CR stands before their FF.
    EXPECT_EQ(printed, "A\r\r\fone\r\ftwo\r\f");
    EXPECT_EQ(err, "sheafout: 'u1.txt' has lines that end in LF alone, which go out so (a printer may staircase "
                   "them): --crlf or SHEAFOUT_CRLF=1 sends CR LF\n");
}

// A line of 255 bytes and its CR is one piece and its LF the next: where a read of the file
// ends between the two, the LF still follows a CR, so DOS text gets no note whatever the
// reader's buffer holds; a bare LF there still does.
TEST_F(CommandLine, CutBetweenCrAndLfIsNoBareLineFeed)
{
    // Lines of both texts are 257 bytes long: 255 + 2 and 256 + 1. Since 257 is odd, reads of a
    // power of two end at a different place in the line each time. With 4096-byte reads, for
    // example, the 241st ends at 987,136 = 3840 x 257 + 256, exactly between a CR and its LF. The
    // 4000 lines, about a megabyte, give room for this to happen with other sizes too.
    std::string dos, unix_text;
    for (int i = 0; i < 4000; i++) {
        dos += std::string(255, 'x') + "\r\n";
        unix_text += std::string(256, 'x') + "\n";
    }
    put("cut.txt", dos);
    put("cutlf.txt", unix_text);
    EXPECT_EQ(run({"cut.txt", "P"}), STATUS_OK);
    EXPECT_EQ(err, "");
    // The counterpart: ignoring an LF at the start of a piece would satisfy the first run but lose
    // the note here.
    EXPECT_EQ(run({"cutlf.txt", "P"}), STATUS_OK);
    EXPECT_EQ(err, "sheafout: 'cutlf.txt' has lines that end in LF alone, which go out so (a printer may staircase "
                   "them): --crlf or SHEAFOUT_CRLF=1 sends CR LF\n");
}

// Every name that could not be printed is reported once, in time linear in their number: a
// list of 100,000 missing names costs about ten times one of 10,000 (it was forty times).
TEST_F(CommandLine, ManyMissingNamesAreReportedInLinearTime)
{
    auto list_of = [&](int n) {
        std::string text;
        for (int i = 0; i < n; i++)
            text += "missing" + std::to_string(i) + ".txt\r\n";
        put("many.lst", text);
    };
    // RUSAGE_CHILDREN adds up all the children waited for so far, so one run's share is the
    // difference of two readings. It is CPU time, which a busy machine disturbs less than elapsed
    // time, and it includes the shell and timeout.
    auto cpu_seconds = [&]() {
        struct rusage before, after;
        getrusage(RUSAGE_CHILDREN, &before);
        int status = run({"@many.lst", "N"});
        getrusage(RUSAGE_CHILDREN, &after);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // number.
        EXPECT_EQ(status, STATUS_FILE);
        auto secs = [](const struct rusage &r) {
            return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        return secs(after) - secs(before);
    };
    list_of(10000);
    double small = cpu_seconds();
    list_of(100000);
    double large = cpu_seconds();
    size_t lines = 0;
    // err now holds the reports of the larger list, the last one run. The exact count rules out
    // both repeated and dropped names; the two checks after it pin the first and the last.
    for (char ch : err)
        lines += ch == '\n';
    EXPECT_EQ(lines, 100000u);
    EXPECT_EQ(err.rfind("sheafout: cannot print 'missing0.txt': No such file or directory\n", 0), 0u);
    EXPECT_NE(err.find("sheafout: cannot print 'missing99999.txt': No such file or directory\n"), std::string::npos);
    // Linear growth gives about 10 times small, so the factor 20 leaves room for noise. The added
    // second keeps a very small first time from making the bound too tight: 0.2 s allows 5 s,
    // where linear needs about 2 s and forty times would take 8 s.
    EXPECT_LT(large, 20 * small + 1.0) << "10,000 names: " << small << " s, 100,000: " << large << " s of CPU";
}

} // namespace
