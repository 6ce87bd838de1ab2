// The command line, the usage text and the job list.
#include <algorithm>
#include <unistd.h>

#include <memory>

#include "job_fixture.h"
#include "pc/host/machine/reports.h"

namespace {

// Compared with the job's whole output here and in the test without arguments, so each newline,
// tab and run of spaces in it counts.
const char kUsage[] =
    "\nname: sheafout    $Revision:   1.12  $\n"
    "\nsyntax: sheafout  [file spec] [serial port] [lines per page]\n"
    "\nexamples: sheafout  test.lst 2"
    "\n\t\tor\n\t  sheafout  @files   2 47\n";

// One command line and what it must lead to. For a usage case the test returns before it looks at
// port, lines or debug_on, so the zeros in those rows say nothing.
struct ArgCase {
    std::vector<std::string> args; // after the file spec
    bool usage;
    // The port counts from 0, so the argument "2" is expected as 1; -1 is the printer and -2 no
    // device. Lines are 66 when the file stands alone and 57 when a port is given without a count.
    int16_t port, lines, debug_on;
    const char *note = nullptr; // what an accepted port argument of several characters is taken as
    // Looked at only when note is null. With both null, the job must report nothing at all.
    const char *report = nullptr; // the one report otherwise
};

// GoogleTest finds this by the type of its argument and uses it to show the case in its messages,
// so it stays in the namespace of ArgCase. An empty argument appears as '', which keeps {"N", ""}
// apart from {"N"}.
void PrintTo(const ArgCase &c, std::ostream *os)
{
    *os << "FILE";
    for (const std::string &arg : c.args)
        *os << " " << (arg.empty() ? "''" : shown(arg));
    if (c.args.empty())
        *os << " alone";
}

class Args : public JobTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(Args, SetsTheJobOrPrintsUsage)
{
    const ArgCase &c = GetParam();
    // An empty file is enough, since an accepted case is judged by its status, its reports and the
    // settings the run leaves behind.
    std::vector<std::string> args = {file("report.txt", "")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), c.usage ? STATUS_USAGE : 0);
    if (c.usage) {
        EXPECT_EQ(out, kUsage);
        EXPECT_EQ(pcm::row_text(0).find_first_not_of(' '), std::string::npos) << "no window opens";
        EXPECT_EQ(pcm::will_use(), -2) << "a refused command line names no device";
        ASSERT_EQ(reports().size(), 1u) << "one line says what is wrong";
        // The report has to quote the last argument, so in a usage row the refused argument comes
        // last. Such a row also needs at least one argument, because back() on an empty vector is
        // undefined; the bare command line has its own test.
        EXPECT_NE(reports()[0].find("'" + c.args.back() + "'"), std::string::npos) << reports()[0];
        return;
    }
    // The note belongs to the port, hence args[0], even if a line count follows. The vectors are
    // compared whole, so a second report would fail the case too.
    if (c.note)
        EXPECT_EQ(reports(), std::vector<std::string>{"port '" + c.args[0] + "' counts by its first character only: " + c.note});
    else if (c.report)
        EXPECT_EQ(reports(), std::vector<std::string>{c.report});
    else
        EXPECT_EQ(reports(), std::vector<std::string>{});
    EXPECT_EQ(settings.out_port, c.port);
    // The device the machine was told of must agree with the setting: -2 for none,
    // PC_PRINTER_DEVICE for the printer, and a serial port under its own number.
    EXPECT_EQ(pcm::will_use(), c.port == PORT_NONE ? -2 : c.port == PORT_PRINTER ? PC_PRINTER_DEVICE : c.port);
    EXPECT_EQ(settings.lines_per_page, c.lines);
    EXPECT_EQ(settings.debug, c.debug_on);
    EXPECT_EQ(out.find("syntax"), std::string::npos);
}

// The first character picks the port: "10" is taken as '1' and gives port 0, "0x3BC" as '0' and
// gives the printer. Words such as "Printer", "prn" and "NULL" pass without a note, while "2x"
// earns one. Case matters for some letters: "p" is accepted, "n" is refused. Line counts are
// decimal, so "057" is 57, and run from 1 to 32767, the top of int16_t.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Args,
    ::testing::Values(ArgCase{{}, false, -1, 66, 0}, ArgCase{{"2"}, false, 1, 57, 0},
                      ArgCase{{"1"}, false, 0, 57, 0}, ArgCase{{"P", "60"}, false, -1, 60, 0},
                      ArgCase{{"p"}, false, -1, 57, 0}, ArgCase{{"0"}, false, -1, 57, 0},
                      ArgCase{{"2x"}, false, 1, 57, 0, "COM2"}, ArgCase{{"Printer"}, false, -1, 57, 0},
                      ArgCase{{"None"}, false, -2, 57, 0}, ArgCase{{"/"}, false, -2, 57, 0},
                      ArgCase{{"prn"}, false, -1, 57, 0}, ArgCase{{"NULL"}, false, -2, 57, 0},
                      ArgCase{{"/dev/usb/lp0"}, false, -2, 57, 0, "none (a dry run)"},
                      ArgCase{{"10"}, false, 0, 57, 0, "COM1"}, ArgCase{{"0x3BC"}, false, -1, 57, 0, "the printer device"},
                      ArgCase{{"port2"}, false, -1, 57, 0, "the printer device"},
                      ArgCase{{"Nowhere"}, false, -2, 57, 0, "none (a dry run)"},
                      ArgCase{{"N", "1"}, false, -2, 1, 0}, ArgCase{{"N", "32767"}, false, -2, 32767, 0},
                      ArgCase{{"N", "057"}, false, -2, 57, 0},
                      // A page needs a line: what atoi would make 0 or less, or cut, is refused.
                      ArgCase{{"N", "abc"}, true, 0, 0, 0}, ArgCase{{"N", "0"}, true, 0, 0, 0},
                      ArgCase{{"N", "-5"}, true, 0, 0, 0}, ArgCase{{"N", "32768"}, true, 0, 0, 0},
                      ArgCase{{"N", "57x"}, true, 0, 0, 0}, ArgCase{{"N", ""}, true, 0, 0, 0},
                      ArgCase{{"N", "99999999999"}, true, 0, 0, 0},
                      ArgCase{{"P", "abc"}, true, 0, 0, 0}, ArgCase{{"1", "0"}, true, 0, 0, 0},
                      ArgCase{{"2", "x"}, true, 0, 0, 0},
                      ArgCase{{"1", "57", "debug"}, false, 0, 57, 1},
                      ArgCase{{"1", "57", "DEBUG"}, false, 0, 57, 0, nullptr,
                              "'DEBUG' is not the word debug, which is lower case: no page table"},
                      ArgCase{{"N", "57", "debug", "extra"}, false, -2, 57, 1},
                      ArgCase{{"n"}, true, 0, 0, 0}, ArgCase{{"3"}, true, 0, 0, 0},
                      ArgCase{{"COM1"}, true, 0, 0, 0}, ArgCase{{"\xe9"}, true, 0, 0, 0}));

TEST_F(JobTest, NoArgumentsPrintsTheUsageTextByteForByte)
{
    EXPECT_EQ(run({}), STATUS_USAGE);
    EXPECT_EQ(out, kUsage);
    EXPECT_TRUE(pcm::printed().empty());
    EXPECT_EQ(reports(), std::vector<std::string>{"no file given"});
}

TEST_F(JobTest, MissingListFileIsReportedWithTheWholeArgument)
{
    // The two messages differ on purpose of the check: the program's output keeps the @ of the
    // argument, the report names the path without it.
    EXPECT_EQ(run({"@" + dir + "/missing.lst", "N"}), STATUS_LIST);
    EXPECT_EQ(out, "\nError opening file @" + dir + "/missing.lst");
    EXPECT_EQ(pcm::row_text(0).find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot open the list file '" + dir +
                                                  "/missing.lst': No such file or directory"});
}

// A list that fopen opens but that cannot be read is not an empty list.
TEST_F(JobTest, ListFileThatCannotBeReadIsAFailure)
{
    // The test's directory serves as the list. Linux lets fopen open a directory for reading and
    // fails the first read with EISDIR, which is where "Is a directory" comes from.
    EXPECT_EQ(run({"@" + dir, "N"}), STATUS_LIST);
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot read the list file '" + dir + "': Is a directory"});
}

struct ListCase {
    const char *line;
    // When null, only the result -1 is checked and the buffer is not compared.
    const char *name; // null: the line names nothing
    // A refused name is still expected in the buffer: 80 times n gives -2 together with those 80
    // characters, so LIST_NAME_BUF has to hold more than the longest accepted name.
    int16_t result = 0; // -2 a name too long for the name buffer, -3 an extension over 9
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << shown(c.line); }

class ListLines : public ::testing::TestWithParam<ListCase> {};

// Calls job_list_name on a single line, with no job, printer or list file involved. ListFiles
// below runs whole lists through the job.
TEST_P(ListLines, GiveTheFileName)
{
    char name[LIST_NAME_BUF];
    int16_t got = job_list_name(GetParam().line, name);
    if (GetParam().name) {
        EXPECT_EQ(got, GetParam().result);
        EXPECT_STREQ(name, GetParam().name);
    } else {
        EXPECT_EQ(got, -1) << "named " << name;
    }
}

// The two sides of the limit: 79 characters are accepted, 80 give -2.
const std::string k79(79, 'n'), k80(80, 'n');
// ListCase keeps bare pointers, so strings built at run time are named constants here; the c_str()
// of a temporary would dangle by the time the test runs.
const std::string k79line = k79 + "\n", k80line = k80 + "\n";
// The dot that joins the two tokens counts towards the length: 70 + 1 + 9 = 80 is refused, while
// 69 + 1 + 9 = 79 in the next constant fits.
const std::string kJoined80 = std::string(70, 'n') + " " + std::string(9, 'e') + "\n";
const std::string kJoined79 = std::string(69, 'n') + " " + std::string(9, 'e') + "\n";
const std::string kJoined79name = std::string(69, 'n') + "." + std::string(9, 'e');
const std::string kJoined80name = std::string(70, 'n') + "." + std::string(9, 'e');

// The second token becomes the extension unless it is all digits, which is a size: "A 1234567890"
// gives "A", but "A B12345678" gives "A.B12345678" with exactly 9 characters. A second token with
// its own dot gets no second one. A line that starts with a space names nothing, yet a leading tab
// is skipped.
INSTANTIATE_TEST_SUITE_P(
    JobList, ListLines,
    ::testing::Values(
        ListCase{"README   TXT       856 01-01-90  12:00a\n", "README.TXT"},
        ListCase{"MAKEFILE           640 01-01-90  12:00a\n", "MAKEFILE"},
        ListCase{"notes .txt\n", "notes.txt"}, ListCase{"letter.doc\n", "letter.doc"},
        ListCase{"LETTER   DOC       912 03-04-91   9:15a\n", "LETTER.DOC"},
        ListCase{"SUBDIR       <DIR>     01-01-90  12:00a\n", "SUBDIR.<DIR>"},
        ListCase{" Volume in drive C is WORK\n", nullptr},
        ListCase{" Directory of C:\\DOCS\n", nullptr},
        ListCase{".            <DIR>     01-01-90  12:00a\n", nullptr},
        ListCase{"..           <DIR>     01-01-90  12:00a\n", nullptr},
        ListCase{"        3 File(s)     123456 bytes free\n", nullptr}, ListCase{"\n", nullptr},
        ListCase{"\r\n", nullptr}, ListCase{"", nullptr}, ListCase{"\tfoo bar\n", "foo.bar"},
        ListCase{"\t\n", nullptr}, ListCase{"A 12345678901234567890\n", "A"},
        ListCase{"A B12345678\n", "A.B12345678"},
        ListCase{"A 1234567890\n", "A"}, // a size column of any length
        ListCase{"A B123456789\n", "A.B123456789", -3}, // second token over 9 characters
        ListCase{k79line.c_str(), k79.c_str()}, ListCase{k80line.c_str(), k80.c_str(), -2},
        ListCase{kJoined79.c_str(), kJoined79name.c_str()},
        ListCase{kJoined80.c_str(), kJoined80name.c_str(), -2}));

// A directory listing as job list, read in pieces of at most 159 characters.
TEST_F(JobTest, DirectoryListingPrintsItsFilesAndReportsTheSubdirectory)
{
    // The names are in capitals because the listing's are, and Linux file names are case
    // sensitive.
    file("LETTER.DOC", "letter\r\n");
    file("MAKEFILE", "all:\r\n");
    // The Ctrl-Z before the last line must end the list. If IGNORED.TXT were read as a name, there
    // would be a second report and a second prompt, with no key left for it.
    std::string listing =
        "\r\n Volume in drive C is WORK\r\n Directory of C:\\DOCS\r\n\r\n"
        ".            <DIR>     01-01-90  12:00a\r\n"
        "..           <DIR>     01-01-90  12:00a\r\n"
        "LETTER   DOC       912 03-04-91   9:15a\r\n"
        "SUBDIR       <DIR>     01-01-90  12:00a\r\n"
        "MAKEFILE           640 01-01-90  12:00a\r\n"
        "        5 File(s)     123456 bytes free\r\n\x1a"
        "IGNORED  TXT  1\r\n";
    file("files.lst", listing);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The list holds bare names, which are opened relative to the working directory, so the job
    // runs inside dir. The old directory is restored before the results are checked.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    pcm::push_key(0x1C0D); // for the prompt of the name that cannot be opened
    int status = run({"@files.lst", "P"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, STATUS_FILE) << "the subdirectory could not be printed";
    // Each one-line file goes out as its text, two carriage returns and a form feed. Nothing
    // stands between the two, so the failed subdirectory sent no bytes.
    EXPECT_EQ(printed(), "letter\r\r\fall:\r\r\f");
    EXPECT_EQ(pcm::keys_waiting(), 0) << "the error prompt took the key";
    EXPECT_EQ(reports(), std::vector<std::string>{"cannot print 'SUBDIR.<DIR>': No such file or directory"});
}

// The PC has no standard error: a name it cannot take is shown on the error screen, which
// waits for a key as for a file that cannot be opened, and the list goes on.
TEST_F(JobTest, NameThatDoesNotFitWaitsOnTheErrorScreen)
{
    file("x.txt", "X\r\n");
    file("files.lst", std::string(80, 'n') + "\r\nx.txt\r\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    pcm::push_key(0x1C0D);
    int status = run({"@files.lst", "P"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, STATUS_FILE);
    EXPECT_EQ(pcm::keys_waiting(), 0) << "the error screen took the key";
    EXPECT_EQ(printed(), "X\r\r\f");
}

// Escape ends the whole job, not only the file under way; a file that failed before it still
// sets the status.
TEST_F(JobTest, EscapeInAListEndsTheList)
{
    // Presses Escape from inside the job, at the first write. The emptiness test has to come
    // before the append, or the key would never be pushed.
    struct KeyAfterFirstWrite : pcm::Printer {
        std::string bytes;
        bool write(const uint8_t *d, size_t n) override
        {
            if (bytes.empty())
                pcm::push_key(0x011B);
            bytes.append((const char *)d, n);
            return true;
        }
    };
    // The job prints the last page first, so each page is put in front of full, which starts
    // "3000\r\r\f2999\r\r\f". What was printed up to the stop is then a prefix of it.
    std::string text, full; // pages of one line: more than the job sends before it looks at the keys
    for (int i = 1; i <= 3000; i++) {
        text += std::to_string(i) + "\r\n";
        full = std::to_string(i) + "\r\r\f" + full;
    }
    file("a.txt", text);
    file("b.txt", "B\r\n");
    file("files.lst", "missing.txt\r\na.txt\r\nb.txt\r\n");
    auto printer = std::make_shared<KeyAfterFirstWrite>();
    pcm::set_printer(printer);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Only this key may be waiting at the start. An Escape queued now could not show that the stop
    // falls within a.txt.
    pcm::push_key(0x1C0D); // for the error screen of missing.txt
    int status = run({"@files.lst", "P", "1"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, STATUS_FILE);
    ASSERT_FALSE(printer->bytes.empty());
    EXPECT_LT(printer->bytes.size(), full.size()) << "a.txt was cut by the key";
    // rfind with position 0 matches only at the start, so this is a prefix test; a byte from b.txt
    // would break it.
    EXPECT_EQ(full.rfind(printer->bytes, 0), 0u) << "a.txt last page first up to the key, and nothing of b.txt";
    // The stop names what of a.txt did not go out: every page the printer took counts.
    long out = (long)std::count(printer->bytes.begin(), printer->bytes.end(), '\f');
    // With 40 pages out, those are 3000 down to 2961, and the report must offer --pages 1-2960.
    // The missing file's report comes first, as in the list.
    EXPECT_EQ(reports(), (std::vector<std::string>{"cannot print 'missing.txt': No such file or directory",
                                                   "'a.txt': " + std::to_string(out) +
                                                       " of 3000 pages printed; to print the rest: --pages 1-" +
                                                       std::to_string(3000 - out)}));
}

struct ListFileCase {
    const char *what;
    std::string list;  // the list file; x.txt, y.txt and z.txt exist
    // The exact bytes the printer must receive, in the order of the list.
    std::string stream;
    int status = 0;
    // Compared whole and in order; left out, it means that the job must report nothing.
    std::vector<std::string> said = {}; // the reports
};

void PrintTo(const ListFileCase &c, std::ostream *os) { *os << c.what; }

class ListFiles : public JobTest, public ::testing::WithParamInterface<ListFileCase> {};

TEST_P(ListFiles, PrintWhatTheLinesName)
{
    const ListFileCase &c = GetParam();
    file("x.txt", "X\r\n");
    file("y.txt", "Y\r\n");
    file("z.txt", "Z\r\n");
    // The list is a std::string, so a NUL inside it reaches the file as well.
    file("files.lst", c.list);
    pcm::set_auto_key(true); // an error prompt would not wait
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    int status = run({"@files.lst", "P"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(printed(), c.stream) << c.what;
    EXPECT_EQ(reports(), c.said) << c.what;
}

// A line longer than the 159 characters of the line buffer is refused whole: nothing of it,
// not its tail either, is read as a name.
const std::string kPad159 = "x.txt" + std::string(154, ' ');
// 5 + 155 = 160, one over the limit, with a name of only 5 characters: the length of the line
// alone causes the refusal. The line ending does not count, as the 159 characters before CR LF
// fit.
const std::string kPad160 = "x.txt" + std::string(155, ' ');
// 5 + 75 = 80 characters, well within the line buffer, so here it is the name that is too long.
const std::string kName80 = "x.txt" + std::string(75, 'x');

// The NUL case passes its length, 23, because a plain literal would end at the NUL. Refused names
// set STATUS_FILE and the list goes on; a list that names nothing gives STATUS_LIST. An overlong
// line whose first 159 characters are blank is passed over without a report, and its z.txt must
// not be printed.
INSTANTIATE_TEST_SUITE_P(
    JobList, ListFiles,
    ::testing::Values(
        ListFileCase{"CR LF lines", "x.txt\r\ny.txt\r\n", "X\r\r\fY\r\r\f"},
        ListFileCase{"last line without LF", "x.txt\ny.txt", "X\r\r\fY\r\r\f"},
        ListFileCase{"Ctrl-Z ends the list", "x.txt\r\n\x1ay.txt\r\n", "X\r\r\f"},
        ListFileCase{"Ctrl-Z ends its own line's name", "x.txt\x1ay.txt\r\nz.txt\r\n", "X\r\r\f"},
        ListFileCase{"Ctrl-Z after a NUL on the line", std::string("y.txt\r\nx.txt\0\x1a\r\nz.txt\r\n", 23),
                     "Y\r\r\fX\r\r\f"},
        ListFileCase{"159 characters fit", kPad159 + "\r\ny.txt\r\n", "X\r\r\fY\r\r\f"},
        ListFileCase{"160 characters are refused", kPad160 + "\r\ny.txt\r\n", "Y\r\r\f", STATUS_FILE,
                     {"cannot print 'x.txt': its line in the list is longer than 159 characters"}},
        ListFileCase{"a name of 80 characters is refused", kName80 + "\r\ny.txt\r\n", "Y\r\r\f", STATUS_FILE,
                     {"cannot print '" + kName80 + "': the name is longer than 79 characters"}},
        ListFileCase{"an extension over 9 characters is refused", "x txtxtxtxtx\r\ny.txt\r\n", "Y\r\r\f",
                     STATUS_FILE, {"cannot print 'x.txtxtxtxtx': its extension is longer than 9 characters"}},
        ListFileCase{"an empty list", "", "", STATUS_LIST, {"the list 'files.lst' names no file"}},
        ListFileCase{"a list of passed-over lines", " Volume in drive C\r\n.\r\n\r\n\t\r\n\x1ax.txt\r\n", "",
                     STATUS_LIST, {"the list 'files.lst' names no file"}},
        ListFileCase{"the tail of a long line is no name", std::string(159, ' ') + "z.txt\r\ny.txt\r\n",
                     "Y\r\r\f"},
        ListFileCase{"a long last line without LF", "y.txt\n" + std::string(200, ' ') + "z.txt", "Y\r\r\f"}));

} // namespace
