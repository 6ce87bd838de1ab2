// The reader's levels (AVX2, SSE2, 8-byte words): each gives the page table, the printer
// stream, the dump and the note of bare LFs that the word level gives, on texts whose special bytes
// fall on every side of a compare's edge (8, 16, 32 and 64 bytes) and of the reader's reads.
#include <cstring>
#include <random>

#include "job_fixture.h"

#ifdef JOB_PLAIN_PAGES
namespace {

struct LevelCase {
    const char *what;
    std::string text;
    int16_t lines;
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.what; }

// What the job makes of a text, all of it that a level could change.
struct Outcome {
    std::vector<std::pair<int32_t, int16_t>> pages;
    int16_t bare_lf;
    int status, crlf_status;
    std::string stream, dump, crlf_stream;
    bool operator==(const Outcome &o) const
    {
        return pages == o.pages && bare_lf == o.bare_lf && status == o.status && crlf_status == o.crlf_status &&
               stream == o.stream && dump == o.dump && crlf_stream == o.crlf_stream;
    }
};

// The level the suite runs at, back at the end of a test that tries others.
struct LevelKept {
    std::string name = job_reader_level();
    ~LevelKept() { EXPECT_EQ(job_reader_use_level(name.c_str()), 1); }
};

const char *const kLevels[] = {"words", "sse2", "avx2"};

class Levels : public JobTest, public ::testing::WithParamInterface<LevelCase> {
protected:
    // The job on path at the level named, each run on a new machine.
    Outcome outcome(const std::string &path, int16_t lines)
    {
        Outcome o;
        std::string n = std::to_string(lines);
        new_machine();
        o.pages = scan_all(path, lines);
        o.bare_lf = job_reader_bare_lf(); // the report says it once a process: the scan's own note
        new_machine();
        o.status = run({path, "P", n, "debug"});
        o.stream = printed();
        o.dump = out;
        new_machine(); // its own line ends: the pages staged from the reader's bytes as they are
        o.crlf_status = run({"--crlf", path, "P", n});
        o.crlf_stream = printed();
        return o;
    }
    LevelKept kept;
};

TEST_P(Levels, GiveWhatTheWordsGive)
{
    const LevelCase &c = GetParam();
    std::string path = file("t.txt", c.text);
    ASSERT_EQ(job_reader_use_level("words"), 1);
    const Outcome words = outcome(path, c.lines);
    ASSERT_FALSE(words.pages.empty()) << c.what;
    int tried = 0;
    for (const char *level : kLevels) {
        if (!strcmp(level, "words") || !job_reader_use_level(level))
            continue; // not in this build or on this processor
        ASSERT_STREQ(job_reader_level(), level);
        tried++;
        Outcome got = outcome(path, c.lines);
        EXPECT_EQ(got.pages, words.pages) << level << ": " << c.what;
        EXPECT_EQ(got.status, words.status) << level;
        EXPECT_EQ(got.stream, words.stream) << level << ": " << c.what;
        EXPECT_EQ(got.dump, words.dump) << level;
        EXPECT_EQ(got.bare_lf, words.bare_lf) << level << ": " << c.what;
        EXPECT_EQ(got.crlf_status, words.crlf_status) << level;
        EXPECT_EQ(got.crlf_stream, words.crlf_stream) << level << ": " << c.what;
    }
#if defined(__SSE2__) && !defined(READER_NO_SSE2)
    EXPECT_GT(tried, 0) << "an x86-64 build has SSE2";
#endif
}

// Lines of every length from 0 to 300 bytes: each LF, CR and cut at each place in a block.
std::string every_length(const std::string &end, char inside)
{
    std::string t;
    for (int k = 0; k <= 300; k++)
        t += std::string((size_t)k / 2, 'a') + (k % 7 == 3 ? std::string(1, inside) : "") +
             std::string((size_t)(k - k / 2), 'b') + end;
    return t;
}

// Lines of CR LF with one bare LF or one other byte after every n-th byte of the text:
// the byte then falls on each edge of a compare in turn.
std::string one_in_each_place(const std::string &odd, int n)
{
    std::string t;
    for (int i = 0; t.size() < 6000; i++) {
        t += std::string((size_t)(i % 70), 'x') + "\r\n";
        if (i % n == n - 1)
            t += odd;
    }
    return t;
}

// A text of the awkward parts of DOS text, in random runs: most of it plain, tabbed and
// CR LF, with bare LF and CR, form feeds, NUL lines, NUL and Ctrl-Z inside lines, lines of
// 255 to 257 and 1000 bytes, and a Ctrl-Z first now and then near the end.
std::string awkward(uint32_t seed, size_t size)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    std::string t;
    while (t.size() < size) {
        int k = pick(100);
        if (k < 55)
            t += std::string((size_t)pick(90), (char)('a' + pick(26))) + "\r\n";
        else if (k < 70)
            t += "col\t" + std::string((size_t)pick(20), 'v') + "\t\t" + std::string((size_t)pick(9), 'w') + "\r\n";
        else if (k < 75)
            t += std::string((size_t)(255 + pick(3)), 'L') + (pick(2) ? "\t\r\n" : "\r\n");
        else if (k < 77)
            t += std::string(1000, 'M') + "\r\n";
        else if (k < 81)
            t += "bare" + std::string((size_t)pick(40), 'n') + "\n";
        else if (k < 83)
            t += "cr\r" + std::string((size_t)pick(40), 'c') + "\r\n";
        else if (k < 86)
            t += "\f" + std::string((size_t)pick(30), 'f') + "\r\n";
        else if (k < 88)
            t += std::string("\0nul line\r\n", 11);
        else if (k < 90)
            t += std::string("in\0side\r\n", 9);
        else if (k < 91)
            t += "in\x1aside\r\n";
        else if (k < 92 && t.size() > size * 9 / 10)
            t += "\x1a";
        else
            t += std::string((size_t)pick(200), ' ') + "\r\n";
    }
    if (pick(3) == 0)
        t += "last line without its end";
    return t;
}

std::vector<LevelCase> cases()
{
    std::vector<LevelCase> c = {
        {"every length, CR LF", every_length("\r\n", 'i'), 57},
        {"every length, LF alone", every_length("\n", 'i'), 57},
        {"every length, tabs", every_length("\r\n", '\t'), 9},
        {"every length, NUL inside", every_length("\r\n", '\0'), 5},
        {"every length, form feeds", every_length("\r\n", '\f'), 57},
        {"every length, Ctrl-Z inside", every_length("\r\n", '\x1a'), 57},
        {"a bare LF in each place", one_in_each_place("y\n", 3), 20},
        {"a bare CR before CR LF in each place", one_in_each_place("\r\r\n", 5), 20},
        {"a NUL line in each place", one_in_each_place(std::string("\0z\r\n", 4), 4), 7},
        {"a tab in each place", one_in_each_place("\t\t", 2), 57},
        {"a form feed in each place", one_in_each_place("\f", 6), 57},
        {"a Ctrl-Z inside a line in each place", one_in_each_place("q\x1a", 9), 7},
        {"a Ctrl-Z near the end", one_in_each_place("", 1) + "ab\x1a" "cd\r\n", 57},
        {"a bare LF at the file's first byte", "\nthen\r\n" + one_in_each_place("", 1), 57},
        {"one line a page", one_in_each_place("\t", 9), 1},
    };
    static const char *const names[] = {"random 1", "random 2", "random 3", "random 4", "random 5", "random 6",
                                        "random 7", "random 8", "random 9", "random 10", "random 11", "random 12"};
    for (uint32_t i = 0; i < 12; i++) // four are longer than a read of the reader (32 KB)
        c.push_back({names[i], awkward(i + 1, i % 3 == 2 ? 70000 : 5000 + 1000 * i), (int16_t)(1 + (i * 13) % 66)});
    return c;
}

INSTANTIATE_TEST_SUITE_P(Texts, Levels, ::testing::ValuesIn(cases()));

// One LF without its CR among CR LF lines is noted wherever it falls in a block, and CR LF
// split across a compare's edge is not taken for one.
TEST_F(JobTest, ALoneLfIsNotedAtEveryLevel)
{
    LevelKept kept;
    for (const char *level : kLevels) {
        if (!job_reader_use_level(level))
            continue;
        for (int at = 0; at < 70; at++)
            for (const char *end : {"\rz\n", "\r\n"}) { // a CR two bytes before is no CR before
                std::string t;
                for (int i = 0; i < 40; i++)
                    t += std::string((size_t)(i + (i == 20 ? at : 0)), 'x') + (i == 20 ? end : "\r\n");
                scan_all(file("t.txt", t), 57);
                EXPECT_EQ(job_reader_bare_lf(), end[1] == 'z' ? 1 : 0) << level << ", line 21 of " << 20 + at;
            }
    }
}

TEST(LevelNames, AnUnknownNameLeavesTheLevelAsItWas)
{
    std::string before = job_reader_level();
    EXPECT_EQ(job_reader_use_level("avx1024"), 0);
    EXPECT_EQ(job_reader_use_level(""), 0);
    EXPECT_EQ(job_reader_level(), before);
    ASSERT_EQ(job_reader_use_level("words"), 1);
    EXPECT_STREQ(job_reader_level(), "words");
    ASSERT_EQ(job_reader_use_level(nullptr), 1); // the best there is
#if defined(__SSE2__) && !defined(READER_NO_SSE2)
    EXPECT_STRNE(job_reader_level(), "words") << "an x86-64 build has SSE2";
#endif
    EXPECT_EQ(job_reader_use_level(before.c_str()), 1);
}

} // namespace
#endif
