// The page table scan and the line normaliser.
#include <cstdio>

#include "job_fixture.h"

namespace {

// A raw line, the text expand_line should make of it, and the state it should return when it is
// called with -1.
struct ExpandCase {
    std::string src, dst;
    int16_t result;
};

void PrintTo(const ExpandCase &c, std::ostream *os) { *os << shown(c.src); }

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, Normalises)
{
    // The 16 bytes past EXPANDED_BUF are a guard: filled with 'Z' beforehand, the first of them
    // shows whether the text or its closing NUL ran over.
    char dst[EXPANDED_BUF + 16];
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(expand_line(GetParam().src.c_str(), dst, -1), GetParam().result);
    EXPECT_EQ(std::string(dst), GetParam().dst);
    EXPECT_EQ(dst[EXPANDED_BUF], 'Z') << "wrote past the buffer";
}

// Tabs go to the next multiple of 8: "12345" ends in column 5, so its tab gives 3 blanks. LF, form
// feed and Ctrl-Z are dropped while CR stays, and a form feed turns the result to 0. Output stops
// at 2048 characters: 256 tabs fill it exactly, and 300 tabs, which would need 2400, are cut
// there.
INSTANTIATE_TEST_SUITE_P(
    Lines, Expand,
    ::testing::Values(ExpandCase{"a\tb", "a       b", -1}, ExpandCase{"\tx", "        x", -1},
                      ExpandCase{"12345\tX", "12345   X", -1}, ExpandCase{"ab\r\n", "ab\r", -1},
                      ExpandCase{"\f\r\n", "\r", 0}, ExpandCase{"\f\n", "", 0},
                      ExpandCase{"a\fb\r\n", "ab\r", 0}, ExpandCase{"a\x1a\r\n", "a\r", -1},
                      ExpandCase{"\x01\x1b\x7f\xff", "\x01\x1b\x7f\xff", -1},
                      ExpandCase{std::string(256, '\t'), std::string(2048, ' '), -1},
                      ExpandCase{std::string(300, '\t'), std::string(2048, ' '), -1},
                      ExpandCase{std::string(2100, 'x'), std::string(2048, 'x'), -1}));

// A starting state of 5 tells a state handed through from a fixed -1; a form feed gives 0 whatever
// the state was.
TEST(ExpandState, ResultIsTheStateWithoutFormFeed)
{
    char dst[EXPANDED_BUF];
    EXPECT_EQ(expand_line("plain\r\n", dst, 5), 5);
    EXPECT_EQ(expand_line("\f", dst, 5), 0);
}

// What one scan_page call returned and what it put in the page entry. The comparison lets a test
// check a whole sequence of calls at once.
struct Call {
    int16_t result;
    int32_t offset;
    int16_t lines;
    bool operator==(const Call &o) const
    {
        return result == o.result && offset == o.offset && lines == o.lines;
    }
};
// Without this, googletest would show a mismatch as the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Call &c)
{
    return os << "{" << c.result << ", " << c.offset << ", " << c.lines << "}";
}

struct ScanCase {
    const char *what;
    std::string text;
    int16_t n;
    std::vector<Call> calls; // every scan_page call until the one that returns -1
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.what; }

class Scan : public JobTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scan, RecordsPages)
{
    const ScanCase &c = GetParam();
    FILE *f = fopen(file("t.txt", c.text).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    settings.lines_per_page = c.n;
    job_scan_start(f);
    std::vector<Call> got;
    // The bound turns a scan that never reports its end into a failed comparison instead of a
    // hang.
    for (int i = 0; i < 50; i++) {
        // Zeroed before the call, so that a field scan_page leaves alone cannot pass with the
        // value of the page before.
        page_entry e = {};
        int16_t r = scan_page(f, &e);
        got.push_back({r, e.offset, e.lines});
        if (r == -1)
            break;
    }
    job_reader_close();
    fclose(f);
    EXPECT_EQ(got, c.calls) << c.what;
}

// 302 bytes with its CR LF, which the scan takes as pieces of 256 and 46 bytes.
const std::string kLong = std::string(300, 'x') + "\r\n";

// A form-feed line that cuts a page short counts as the first line of the next: in "form feed
// after k lines" it starts at byte 6, and the last page has 2 lines, c and d. One met before its
// page has a counted line is not counted: in "form feed right after a full page" the page at 6
// takes d and e besides it and ends at 16. When the text ends with a full page, the last call
// gives the file's length and 0 lines.
INSTANTIATE_TEST_SUITE_P(
    Files, Scan,
    ::testing::Values(
        ScanCase{"empty file", "", 57, {{-1, 0, 0}}},
        ScanCase{"exactly N lines", "a\r\nb\r\nc\r\n", 3, {{0, 0, 3}, {-1, 9, 0}}},
        ScanCase{"N + 1 lines", "a\r\nb\r\nc\r\nd\r\n", 3, {{0, 0, 3}, {-1, 9, 1}}},
        ScanCase{"form feed in the first line", "\fa\r\nb\r\nc\r\nd\r\n", 3,
                 {{0, 0, 3}, {-1, 13, 0}}},
        ScanCase{"form feed after k lines", "a\r\nb\r\n\fc\r\nd\r\n", 5, {{0, 0, 2}, {-1, 6, 2}}},
        ScanCase{"two form-feed lines in a row", "a\r\n\fb\r\n\fc\r\nd\r\n", 5,
                 {{0, 0, 1}, {0, 3, 1}, {-1, 7, 2}}},
        ScanCase{"form feed at the end of a line", "a\r\nb\f\r\nc\r\n", 5, {{0, 0, 1}, {-1, 3, 2}}},
        ScanCase{"form feed right after a full page", "a\r\nb\r\n\fc\r\nd\r\ne\r\n", 2,
                 {{0, 0, 2}, {0, 6, 2}, {-1, 16, 0}}},
        ScanCase{"several form feeds at the start", "\f\r\n\f\r\na\r\n", 2, {{-1, 0, 1}}},
        ScanCase{"Ctrl-Z first ends the scan", "a\r\n\x1a b\r\nc\r\n", 5, {{-1, 0, 1}}},
        ScanCase{"Ctrl-Z inside a line is a line", "a\x1a\r\nb\r\n", 5, {{-1, 0, 2}}},
        ScanCase{"NUL-first line is not counted", std::string("a\r\n\0b\r\nc\r\n", 10), 2,
                 {{0, 0, 2}, {-1, 10, 0}}},
        ScanCase{"one line a page", "a\r\nb\r\n", 1, {{0, 0, 1}, {0, 3, 1}, {-1, 6, 0}}},
        ScanCase{"one line a page, form feed after a full page", "a\r\nb\r\n\fc\r\nd\r\n", 1,
                 {{0, 0, 1}, {0, 3, 1}, {0, 6, 1}, {-1, 13, 0}}},
        ScanCase{"zero lines a page, ignored form feed counts 0", "\fa\r\nb\r\n", 0,
                 {{0, 0, 0}, {0, 4, 1}, {-1, 7, 0}}},
        ScanCase{"line over 256 bytes is two lines", kLong, 57, {{-1, 0, 2}}},
        ScanCase{"NUL inside a line: one line", std::string("a\0b\r\nc\r\n", 8), 5, {{-1, 0, 2}}},
        ScanCase{"form feed after a NUL ends the page", std::string("a\r\nb\0\f\r\nc\r\n", 11), 5,
                 {{0, 0, 1}, {-1, 3, 2}}},
        ScanCase{"last line without CR LF", "a\r\nb", 57, {{-1, 0, 2}}}));

struct OpenerCase {
    const char *what;
    std::string text;
    int16_t n;
    int32_t pages;   // as the job counts them
    int16_t flags;   // of the last page
};

void PrintTo(const OpenerCase &c, std::ostream *os) { *os << c.what; }

class LastPage : public JobTest, public ::testing::WithParamInterface<OpenerCase> {};

// A last page that holds only form-feed lines is a page when one of them holds text.
TEST_P(LastPage, OfFormFeedLinesCountsWithText)
{
    const OpenerCase &c = GetParam();
    FILE *f = fopen(file("t.txt", c.text).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    settings.lines_per_page = c.n;
    static page_entry table[MAX_PAGES];
    int16_t held = 0;
    EXPECT_EQ(job_scan_pages(f, table, 0, &held, JOB_SCAN_WHOLE), c.pages) << c.what;
    // The return value counts the pages of the file and held those put in the table. They agree
    // for texts this short, and the check guards the index below.
    ASSERT_EQ(held, c.pages);
    if (held > 0) {
        EXPECT_EQ(table[held - 1].flags, c.flags) << c.what;
    }
    job_reader_close();
    fclose(f);
}

// In "after a full page" the form-feed line is not counted, but its text makes a second page,
// flagged JOB_PAGE_OPENERS; with only a blank, a tab and Ctrl-Z on it the count stays 1. In
// "carried form-feed line" it ends page 1 early and is a counted line of page 2, hence
// JOB_PAGE_CARRIED.
INSTANTIATE_TEST_SUITE_P(
    Files, LastPage,
    ::testing::Values(OpenerCase{"text only on a form-feed line", "\fONLY\r\n", 57, 1, JOB_PAGE_OPENERS},
                      OpenerCase{"after a full page", "a\r\nb\r\n\fTEXT\r\n", 2, 2, JOB_PAGE_OPENERS},
                      OpenerCase{"blank after a full page", "a\r\nb\r\n\f \t\x1a\r\n", 2, 1, 0},
                      OpenerCase{"NUL and form feeds only", std::string("\f\0\f\r\n", 5), 57, 0, 0},
                      OpenerCase{"form feed line with text above lines", "\fHEAD\r\na\r\n", 57, 1, 0},
                      OpenerCase{"carried form-feed line", "a\r\n\fB\r\n", 57, 2, JOB_PAGE_CARRIED}));

// The first scan notes where each part of MAX_PAGES pages begins; a later scan of a part
// starts there and finds the pages the first one found, also when a part opens with the
// form-feed line that ended the page before it. The parts whose pages the first scan kept
// are found without a read; those past the kept ones by a scan, as on the PC.
class LongParts : public JobTest, public ::testing::WithParamInterface<int> {};

TEST_P(LongParts, AreFoundWhereTheyBegin)
{
    const int keep = GetParam();
    // The number of kept parts outlives the test, so a destructor puts it back, also when an
    // ASSERT returns early.
    struct Restore {
        ~Restore() { job_scan_keep(JOB_KEPT_PARTS); }
    } restore;
    job_scan_keep((int16_t)keep);
    std::string text;
    for (int i = 0; i < 7500; i++) // line 2399 ends page 1200 and opens page 1201
        text += (i == 2399 || (i > 2500 && i % 1000 == 7) ? "\f" : "") + std::string("line ") + std::to_string(i) + "\r\n";
    std::string path = file("long.txt", text);
    // The reference list comes from plain scan_page calls, which have no table and so no limit of
    // MAX_PAGES.
    auto want = scan_all(path, 2);
    ASSERT_GT(want.size(), 3u * MAX_PAGES);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    settings.lines_per_page = 2;
    static page_entry table[MAX_PAGES];
    int16_t held = 0;
    EXPECT_EQ(job_scan_pages(f, table, 0, &held, JOB_SCAN_WHOLE), (int32_t)want.size());
    const job_part *part = nullptr;
    int16_t parts = job_scan_parts(&part);
    // Rounded up, so a last part that is not full counts too.
    ASSERT_EQ(parts, (int16_t)((want.size() + MAX_PAGES - 1) / MAX_PAGES));
    int carried = 0;
    for (int k = 0; k < parts; k++) {
        EXPECT_EQ(part[k].offset, want[(size_t)k * MAX_PAGES].first) << "part " << k;
        carried += part[k].carried;
    }
    EXPECT_GT(carried, 0) << "no part opens with a carried form-feed line: the case is not tried";
    for (int32_t skip : {0, 1, 1199, 1200, 1201, 2400, 3000, 3601}) {
        uint32_t reads = job_reader_reads();
        int32_t pages = job_scan_pages(f, table, skip, &held, JOB_SCAN_PART);
        ASSERT_GT(held, 0) << skip;
        // A part scan returns the number of pages up to the last one held, not the total of the
        // file.
        EXPECT_EQ(pages, skip + held) << skip;
        for (int i = 0; i < held; i++)
            ASSERT_EQ(std::make_pair(table[i].offset, table[i].lines), want[(size_t)(skip + i)])
                << "page " << skip + i + 1;
        // The part of the last page held decides, since a table that starts inside one part can
        // run into the next. With no parts kept this is never true, and only the pages are
        // checked.
        if ((skip + held - 1) / MAX_PAGES < keep) { // a scan may find its part in the window too
            EXPECT_EQ(job_reader_reads(), reads) << "skip " << skip << ", " << keep << " parts kept";
        }
    }
    int32_t total = (int32_t)want.size(); // past the last page: none, and the total
    EXPECT_EQ(job_scan_pages(f, table, total, &held, JOB_SCAN_PART), total);
    EXPECT_EQ(held, 0);
    job_scan_end();
    job_reader_close();
    fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Kept, LongParts, ::testing::Values(JOB_KEPT_PARTS, 2, 0));

// scan_page reads the file it is given: halfway through one file, a call with another
// starts that one at its first byte, and the pages are the ones it has alone.
TEST_F(JobTest, ScanOfAnotherFileStartsAtItsFirstByte)
{
    FILE *a = fopen(file("a.txt", "a1\r\na2\r\na3\r\na4\r\n").c_str(), "rb");
    FILE *b = fopen(file("b.txt", "b1\r\n\fb2\r\nb3\r\n").c_str(), "rb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    settings.lines_per_page = 2;
    page_entry e = {};
    // Only a is started. Its first page takes 8 bytes, so a position carried over to b would show
    // in the offsets below.
    job_scan_start(a);
    ASSERT_EQ(scan_page(a, &e), JOB_OK);
    std::vector<Call> got;
    for (int i = 0; i < 5; i++) {
        int16_t r = scan_page(b, &e);
        got.push_back({r, e.offset, e.lines});
        if (r == JOB_END)
            break;
    }
    // b1 fills bytes 0 to 3; the form feed at 4 ends that page after 1 line and opens the next,
    // which b2 and b3 fill up to the file's end at 13.
    EXPECT_EQ(got, (std::vector<Call>{{JOB_OK, 0, 1}, {JOB_OK, 4, 2}, {JOB_END, 13, 0}}));
    job_reader_close();
    fclose(a);
    fclose(b);
}

} // namespace
