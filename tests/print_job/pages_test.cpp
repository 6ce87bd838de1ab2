// The page table scan and the line normaliser.
#include <cstdio>

#include "job_fixture.h"

namespace {

struct ExpandCase {
    std::string src, dst;
    int16_t result;
};

void PrintTo(const ExpandCase &c, std::ostream *os) { *os << shown(c.src); }

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, Normalises)
{
    char dst[EXPANDED_BUF + 16];
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(expand_line(GetParam().src.c_str(), dst, -1), GetParam().result);
    EXPECT_EQ(std::string(dst), GetParam().dst);
    EXPECT_EQ(dst[EXPANDED_BUF], 'Z') << "wrote past the buffer";
}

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

TEST(ExpandState, ResultIsTheStateWithoutFormFeed)
{
    char dst[EXPANDED_BUF];
    EXPECT_EQ(expand_line("plain\r\n", dst, 5), 5);
    EXPECT_EQ(expand_line("\f", dst, 5), 0);
}

struct Call {
    int16_t result;
    int32_t offset;
    int16_t lines;
    bool operator==(const Call &o) const
    {
        return result == o.result && offset == o.offset && lines == o.lines;
    }
};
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
    next_offset = 0;
    carried_lines = 0;
    std::vector<Call> got;
    for (int i = 0; i < 50; i++) {
        page_entry e = {};
        int16_t r = scan_page(f, &e);
        got.push_back({r, e.offset, e.lines});
        if (r == -1)
            break;
    }
    fclose(f);
    EXPECT_EQ(got, c.calls) << c.what;
}

const std::string kLong = std::string(300, 'x') + "\r\n";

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
        ScanCase{"last line without CR LF", "a\r\nb", 57, {{-1, 0, 2}}}));

} // namespace
