// libc_test.cpp - the DOS program's C library, built for the host: formatting, scanning,
// the text and binary stream readers, the heap and the command-tail split.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dl_host.h"

namespace {

// The attribute makes the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not take it in this place on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = dl_vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    // The two lengths agree only while the text fits in buf, since the return value counts the
    // characters that were cut off as well.
    EXPECT_EQ(n, (int)std::strlen(buf));
    return buf;
}

std::string host(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string host(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The conversions the program uses, against the host's printf.
TEST(DosFormat, AgreesWithTheHostPrintf) {
    EXPECT_EQ(fmt("%d|%d|%d", 0, -1, 1200), host("%d|%d|%d", 0, -1, 1200));
    // INT_MIN has no positive counterpart in int, so a formatter that simply negates the value
    // would overflow here.
    EXPECT_EQ(fmt("%d %d", INT_MIN, INT_MAX), host("%d %d", INT_MIN, INT_MAX));
    EXPECT_EQ(fmt("\n%d %lx %d", 3, 0x1a2bL, 57), host("\n%d %lx %d", 3, 0x1a2bL, 57));
    EXPECT_EQ(fmt("%lx %lx", 0L, (long)0x7fffffffL), host("%lx %lx", 0L, (long)0x7fffffffL));
    EXPECT_EQ(fmt("%u %x %X %o", 65535u, 0xbeefu, 0xbeefu, 8u), host("%u %x %X %o", 65535u, 0xbeefu, 0xbeefu, 8u));
    EXPECT_EQ(fmt("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 7, 7),
              host("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 7, 7));
    // A precision sets the least number of digits, apart from the sign and the width: %8.3d of -5
    // gives four blanks and -005. With %.0d a zero prints no digits at all.
    EXPECT_EQ(fmt("[%.3d][%8.3d][%-8.3d][%.0d]", 5, -5, 5, 0), host("[%.3d][%8.3d][%-8.3d][%.0d]", 5, -5, 5, 0));
    // The # flag gives 0xff and 010, but a zero under %#x stays a bare 0.
    EXPECT_EQ(fmt("[%#x][%#o][%#x]", 255u, 8u, 0u), host("[%#x][%#o][%#x]", 255u, 8u, 0u));
    EXPECT_EQ(fmt("[%c][%3c][%-3c]", 'A', 'B', 'C'), host("[%c][%3c][%-3c]", 'A', 'B', 'C'));
    // The * takes its width from the argument list, here the 4 before "x", which gives three
    // blanks and x.
    EXPECT_EQ(fmt("[%s][%8s][%-8s][%.2s][%*s]", "ab", "ab", "ab", "abc", 4, "x"),
              host("[%s][%8s][%-8s][%.2s][%*s]", "ab", "ab", "ab", "abc", 4, "x"));
    // The short values arrive as int through the variable arguments, so h must narrow them after
    // fetching, while l fetches a long.
    EXPECT_EQ(fmt("%hd %hu %ld %lu", (short)-3, (unsigned short)65535, -70000L, 70000UL),
              host("%hd %hu %ld %lu", (short)-3, (unsigned short)65535, -70000L, 70000UL));
    EXPECT_EQ(fmt("100%% %s", "done"), "100% done");
    EXPECT_EQ(fmt("Error opening:\n\n%s\n", "A.TXT"), "Error opening:\n\nA.TXT\n");
}

TEST(DosFormat, BoundedBufferCountsTheWholeText) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // The whole text 1234-abcdef has 11 characters. A bound of 5 leaves room for four of them and
    // the NUL, yet the result is still 11.
    EXPECT_EQ(dl_snprintf(buf, 5, "%d-%s", 1234, "abcdef"), 11);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(buf[5], 'x');  // nothing beyond the bound
    // A bound of 0 writes nothing, not even a NUL, so the 1 from the call before remains. A bound
    // of 1 has room for the NUL alone.
    EXPECT_EQ(dl_snprintf(buf, 0, "%d", 99), 2);
    EXPECT_EQ(buf[0], '1');
    EXPECT_EQ(dl_snprintf(buf, 1, "%d", 99), 2);
    EXPECT_STREQ(buf, "");
    char wide[8];
    // The padding obeys the bound too: of 19 blanks and a digit, seven blanks and the NUL fit.
    EXPECT_EQ(dl_snprintf(wide, sizeof wide, "%20d", 1), 20);
    EXPECT_STREQ(wide, "       ");
}

// The result is -1 for a conversion the formatter does not know, and equally for a % that ends the
// format, even after plain text. A caller must therefore not take the result as a length without
// checking it.
TEST(DosFormat, UnsupportedConversionsFailInsteadOfReadingBadArguments) {
    char buf[16];
    EXPECT_EQ(dl_snprintf(buf, sizeof buf, "%lld", 1LL), -1);
    EXPECT_EQ(dl_snprintf(buf, sizeof buf, "%f", 1.0), -1);
    EXPECT_EQ(dl_snprintf(buf, sizeof buf, "abc%"), -1);
}

TEST(DosFormat, SprintfAndPrintfWriteTheSameText) {
    // The console string is shared by the tests and must be empty before it is compared as a
    // whole.
    fake_sys::reset();
    char buf[64];
    dl_sprintf(buf, "%d %s|", 3, "pages");
    dl_printf("%d %s|", 3, "pages");
    dl_printf("line\n");
    EXPECT_STREQ(buf, "3 pages|");
    // Standard output is in text mode: LF leaves as CR LF, at once.
    EXPECT_EQ(fake_sys::console, "3 pages|line\r\n");
}

// The list-file reader's use: two tokens, each cut to its buffer by a width.
TEST(DosScan, TwoTokensOfADirectoryLine) {
    // A result of -1 means the input ended before the first token, as with a blank line; 1 means
    // only the first token was found, and the second buffer keeps its initial empty string. In the
    // last case %10s takes averyveryv and %7s goes on at once with erylong, as no blank is needed
    // between the two.
    struct Case {
        const char *line;
        int result;
        const char *first, *second;
    } cases[] = {
        {"README   TXT       856 01-02-91  10:00a\n", 2, "README", "TXT"},
        {"MAKEFILE           640\n", 2, "MAKEFILE", "640"},
        {"letter.doc\n", 1, "letter.doc", ""},
        {"\t \n", -1, "", ""},
        {"", -1, "", ""},
        {"notes .txt", 2, "notes", ".txt"},
        // A width ends a token where the standard says: the rest is the next token.
        {"averyveryverylongname SECONDTOKENTOOLONG\n", 2, "averyveryv", "erylong"},
    };
    for (const Case &c : cases) {
        // Each buffer is one byte larger than its width in the format, 10 and 7, for the NUL.
        char a[11] = "", b[8] = "";
        EXPECT_EQ(dl_sscanf(c.line, "%10s%7s", a, b), c.result) << c.line;
        EXPECT_STREQ(a, c.first) << c.line;
        EXPECT_STREQ(b, c.second) << c.line;
    }
    char a[80] = "", b[10] = "";
    EXPECT_EQ(dl_sscanf("  A   B", "%s%s", a, b), 2);
    EXPECT_STREQ(a, "A");
    EXPECT_STREQ(b, "B");
}

TEST(DosScan, NumbersLiteralsAndCounts) {
    int d = 0, n = 0;
    long l = 0;
    unsigned x = 0;
    // %n stores the number of characters consumed, 3 + 1 + 4 + 1 + 5 = 14, and does not count
    // towards the result of 3.
    EXPECT_EQ(dl_sscanf("-12 0x1f 70000", "%d %x %ld%n", &d, &x, &l, &n), 3);
    EXPECT_EQ(d, -12);
    EXPECT_EQ(x, 0x1fu);
    EXPECT_EQ(l, 70000L);
    EXPECT_EQ(n, 14);
    EXPECT_EQ(dl_sscanf("12:34", "%d:%d", &d, &n), 2);
    EXPECT_EQ(d * 100 + n, 1234);
    // The 12 is stored before the colon fails to match the minus sign, so the result is 1.
    EXPECT_EQ(dl_sscanf("12-34", "%d:%d", &d, &n), 1);
    // Input is present but does not match, which gives 0 and not the -1 of an exhausted input.
    EXPECT_EQ(dl_sscanf("abc", "%d", &d), 0);
    char c[3] = "";
    // %*s reads a word without storing or counting it. The blank in the format skips the space,
    // because %c itself skips none, and %2c adds no NUL; hence the comparison by length.
    EXPECT_EQ(dl_sscanf("x yz", "%*s %2c", c), 1);
    EXPECT_EQ(std::string(c, 2), "yz");
}

TEST(DosNumbers, AtoiAsTheCommandLineUsesIt) {
    // Leading blanks and one sign are accepted and the number ends at the first other character,
    // so 66x gives 66. Text without leading digits gives 0, which the result alone cannot tell
    // from a real 0.
    struct Case {
        const char *text;
        int value;
    } cases[] = {{"57", 57}, {"  47", 47}, {"-3", -3}, {"+8", 8}, {"66x", 66}, {"x66", 0}, {"", 0}, {"0", 0}};
    for (const Case &c : cases) EXPECT_EQ(dl_atoi(c.text), c.value) << c.text;
    char *end = nullptr;
    // Base 0 lets the 0x prefix choose base 16, and end points at the first character not used.
    EXPECT_EQ(dl_strtol("0x7FFF rest", &end, 0), 0x7fffL);
    EXPECT_STREQ(end, " rest");
    // With no digits to convert, end is set back to the start of the text; that is how a caller
    // tells this 0 from a parsed one.
    EXPECT_EQ(dl_strtol("zz", &end, 10), 0L);
    EXPECT_STREQ(end, "zz");
}

TEST(DosString, FunctionsAgainstTheirDefinitions) {
    char buf[32];
    dl_strcpy(buf, "README");
    dl_strcat(buf, ".");
    dl_strcat(buf, "TXT");
    EXPECT_STREQ(buf, "README.TXT");
    EXPECT_EQ(dl_strlen(buf), 10u);
    EXPECT_EQ(dl_strlen(""), 0u);
    EXPECT_EQ(dl_strcmp("debug", "debug"), 0);
    EXPECT_LT(dl_strcmp("DEBUG", "debug"), 0);
    EXPECT_GT(dl_strcmp("debug!", "debug"), 0);
    // Where char is signed, 0xE9 would be negative and sort before the letter a.
    EXPECT_GT(dl_strcmp("\xe9", "a"), 0);  // bytes compare unsigned
    EXPECT_EQ(dl_strncmp("abcx", "abcy", 3), 0);
    EXPECT_EQ(dl_strchr(buf, '.') - buf, 6);
    // The terminator counts as part of the string, so searching for 0 finds it at index 10.
    EXPECT_EQ(dl_strchr(buf, 0) - buf, 10);
    EXPECT_STREQ(dl_strrchr("a.b.c", '.'), ".c");
    std::memset(buf, 'x', sizeof buf);
    // A short source is padded with NULs up to the count of 5; the x at index 5 shows that the
    // padding stops there.
    dl_strncpy(buf, "ab", 5);
    EXPECT_EQ(std::memcmp(buf, "ab\0\0\0x", 6), 0);
    dl_strncpy(buf, "abcdef", 3);
    EXPECT_EQ(std::memcmp(buf, "abc\0", 4), 0);  // not terminated when cut, as the standard says
    char ov[] = "0123456789";
    // The target overlaps the source from above, so the bytes must move from the end. Copying from
    // the front would read bytes already overwritten and give 0101010189.
    dl_memmove(ov + 2, ov, 6);
    EXPECT_STREQ(ov, "0101234589");
    // Here the target lies below the source, and the safe direction is the opposite one, from the
    // front.
    dl_memmove(ov, ov + 4, 6);
    EXPECT_STREQ(ov, "2345894589");
    EXPECT_LT(dl_memcmp("\x01", "\xff", 1), 0);
    EXPECT_EQ(dl_memcmp("same", "same", 4), 0);
    // The range starts at -1 because EOF is a valid argument for these functions. The !! is needed
    // since a true result may be any nonzero value.
    for (int c = -1; c < 256; c++) {
        EXPECT_EQ(!!dl_isdigit(c), c >= '0' && c <= '9') << c;
        EXPECT_EQ(!!dl_isspace(c), c == ' ' || (c >= 9 && c <= 13)) << c;
    }
}

// The block functions on random places, lengths and overlaps, against the host's.
TEST(DosString, BlocksAgainstTheHostsFunctions) {
    // The fixed seed gives the same sequence in every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; round++) {
        char mine[300], want[300];
        // Six bytes in seven come from five letters, so searches find matches often; the seventh
        // is any byte value, including 0 and those above 127.
        for (size_t i = 0; i < sizeof mine; i++) mine[i] = want[i] = (char)(rng() % 7 ? 'a' + rng() % 5 : rng() % 256);
        // Offset and length each stay below 150, so d + n is at most 298 and even the byte after a
        // block lies inside the 300. Every tenth round uses length 0.
        size_t d = rng() % 150, s = rng() % 150, n = round % 10 == 0 ? 0 : rng() % 150;
        int what = round % 4;
        std::string where = std::to_string(what) + ": " + std::to_string(d) + " " + std::to_string(s) + " " +
                            std::to_string(n);
        if (what == 0) {
            EXPECT_EQ(dl_memmove(mine + d, mine + s, n), mine + d) << where;
            std::memmove(want + d, want + s, n);
        } else if (what == 1 && (d + n <= s || s + n <= d)) {
            EXPECT_EQ(dl_memcpy(mine + d, mine + s, n), mine + d) << where;
            std::memcpy(want + d, want + s, n);
        } else if (what == 2) {
            // The fill value runs from -256 to 255, as memset must use only its low byte.
            int c = (int)(rng() % 512) - 256;
            EXPECT_EQ(dl_memset(mine + d, c, n), mine + d) << where;
            std::memset(want + d, c, n);
        } else {
            int c = (int)(rng() % 256);
            const char *got = (const char *)dl_memchr(mine + d, c, n);
            const char *host = (const char *)std::memchr(want + d, c, n);
            EXPECT_EQ(got ? got - mine : -1, host ? host - want : -1) << where;
            // A NUL planted in both arrays guarantees that strlen ends inside them.
            mine[d + n] = want[d + n] = 0;
            EXPECT_EQ(dl_strlen(mine + d), std::strlen(want + d)) << where;
        }
        // Comparing the whole arrays also catches a byte written before or after the intended
        // block.
        ASSERT_EQ(std::string(mine, sizeof mine), std::string(want, sizeof want)) << where;
    }
}

// ---- Streams ----

class DosStream : public ::testing::Test {
  protected:
    void SetUp() override { fake_sys::reset(); }
    // Some tests leave streams open, and the slots are few; the reset closes them before another
    // test needs one.
    void TearDown() override { fake_sys::reset(); }

    // Reads F.TXT to its end with dl_fgets and returns the pieces. A line longer than size - 1
    // characters comes back as several entries, and each entry stops at its first NUL because it
    // is built from a C string.
    std::vector<std::string> lines(const char *mode, int size = 160) {
        dl_file *f = dl_fopen("F.TXT", mode);
        // An ASSERT macro cannot be used in a function that returns a value, so the null case is
        // handled by hand below.
        EXPECT_NE(f, nullptr);
        std::vector<std::string> out;
        if (!f) return out;
        std::vector<char> buf((size_t)size);
        while (dl_fgets(buf.data(), size, f)) out.push_back(buf.data());
        EXPECT_EQ(dl_fclose(f), 0);
        return out;
    }
};

using Lines = std::vector<std::string>;

TEST_F(DosStream, TextModeTurnsCrLfIntoLfAndEndsAtCtrlZ) {
    // The literal is split after \x1a because the a and f of after are hex digits and would join
    // the escape.
    fake_sys::files["F.TXT"] = "one\r\ntwo\r\n\r\nlone\rcr\r\nlast\x1a" "after\r\n";
    EXPECT_EQ(lines("r"), (Lines{"one\n", "two\n", "\n", "lone\rcr\n", "last"}));
    EXPECT_EQ(lines("rt"), lines("r"));
}

TEST_F(DosStream, BinaryModeKeepsEveryByte) {
    std::string data = "one\r\ntwo\r\n\x1a" "after\r\nend";
    fake_sys::files["F.TXT"] = data;
    EXPECT_EQ(lines("rb"), (Lines{"one\r\n", "two\r\n", "\x1a" "after\r\n", "end"}));
    // The line holds a NUL, which lines() would cut, so the bytes are compared directly: dl_fgets
    // must pass over the NUL and stop at the LF.
    data = std::string("a\0b\n", 4);
    fake_sys::files["F.TXT"] = data;
    dl_file *f = dl_fopen("F.TXT", "rb");
    char buf[8];
    ASSERT_NE(dl_fgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(std::memcmp(buf, "a\0b\n\0", 5), 0);
    dl_fclose(f);
}

// A CR LF pair split by the end of a DOS read, or by the end of the buffer, is still one LF.
TEST_F(DosStream, CrLfAcrossReadsAndBufferEnds) {
    std::string data;
    for (int i = 0; i < 300; i++) data += "line " + std::to_string(i) + "\r\n";
    Lines expected;
    for (int i = 0; i < 300; i++) expected.push_back("line " + std::to_string(i) + "\n");
    fake_sys::files["F.TXT"] = data;
    // Chunks of 1 separate every CR from its LF; the other small sizes split pairs at shifting
    // places, and 511 falls just short of 512.
    for (size_t chunk : {1u, 2u, 3u, 7u, 511u, 512u}) {
        fake_sys::read_chunk = chunk;
        EXPECT_EQ(lines("r"), expected) << chunk;
    }
    // The CR as the very last byte of a 512-byte buffer.
    fake_sys::read_chunk = 512;
    // The first CR is at offset 510 and stands alone; the second is at 511 with its LF at 512. The
    // reader must look into the next buffer before deciding about the second, and must still
    // deliver the first unchanged.
    data = std::string(510, 'x') + "\r" + "\r\n" + "y\r\n";
    fake_sys::files["F.TXT"] = data;
    EXPECT_EQ(lines("r", 1024), (Lines{std::string(510, 'x') + "\r\n", "y\n"}));
}

TEST_F(DosStream, FgetsCutsLongLinesIntoPieces) {
    fake_sys::files["F.TXT"] = std::string(300, 'a') + "\r\nb\r\n";
    // A size of 257 holds 256 characters and the NUL, so the 300 letters come as 256 and then 44
    // with the line end.
    Lines got = lines("rb", 257);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(256, 'a'));
    EXPECT_EQ(got[1], std::string(44, 'a') + "\r\n");
    EXPECT_EQ(got[2], "b\r\n");
}

// The page table: ftell before each line, fseek back to it, the same line again.
TEST_F(DosStream, FtellAndFseekFindEveryLineAgain) {
    std::string data;
    // Line lengths cycle from 0 to 36, so empty lines occur and line starts fall at many different
    // places relative to the buffer.
    for (int i = 0; i < 400; i++) data += std::string((size_t)(i % 37), (char)('a' + i % 26)) + "\r\n";
    data += "tail without end";
    fake_sys::files["F.TXT"] = data;
    for (size_t chunk : {5u, 512u}) {
        fake_sys::read_chunk = chunk;
        dl_file *f = dl_fopen("F.TXT", "rb");
        ASSERT_NE(f, nullptr);
        std::vector<long> offsets;
        Lines read;
        char buf[257];
        for (;;) {
            // The offset is taken before the read and kept only if a line follows, so the end of
            // the file does not enter the table.
            long at = dl_ftell(f);
            if (!dl_fgets(buf, sizeof buf, f)) break;
            offsets.push_back(at);
            read.push_back(buf);
            EXPECT_EQ(data.substr((size_t)at, read.back().size()), read.back());
        }
        EXPECT_EQ(dl_ftell(f), (long)data.size());
        EXPECT_TRUE(dl_feof(f));
        ASSERT_EQ(read.size(), 401u);
        // Going backwards makes each seek leave the place just read. The first one also starts
        // from the end of the file, so a seek must clear that state before reading works again.
        for (size_t i = read.size(); i-- > 0;) {
            ASSERT_EQ(dl_fseek(f, offsets[i], SEEK_SET), 0);
            ASSERT_NE(dl_fgets(buf, sizeof buf, f), nullptr);
            EXPECT_EQ(read[i], buf) << i;
        }
        EXPECT_EQ(dl_fseek(f, -1, SEEK_SET), -1);
        // The last four bytes are a blank and the word end. After the blank is read, skipping two
        // bytes lands on the d.
        EXPECT_EQ(dl_fseek(f, -4, SEEK_END), 0);
        EXPECT_EQ(dl_ftell(f), (long)data.size() - 4);
        EXPECT_EQ(dl_fgetc(f), ' ');
        EXPECT_EQ(dl_fseek(f, 2, SEEK_CUR), 0);
        EXPECT_EQ(dl_fgetc(f), 'd');
        dl_fclose(f);
    }
}

// What a stream gives at raw offset p: fgetc's rules on the whole file at once.
struct StreamModel {
    std::string data;
    bool text;
    // Raw offset into data, which is what dl_ftell must report; a CR LF pair advances it by two
    // for one character.
    size_t p = 0;
    int get() {
        // The offset does not move at the end, so a Ctrl-Z stops every further get until p is set
        // elsewhere.
        if (p >= data.size() || (text && data[p] == '\x1a')) return EOF;
        if (text && data[p] == '\r' && p + 1 < data.size() && data[p + 1] == '\n') {
            p += 2;
            return '\n';
        }
        // The cast keeps a byte of 0xFF apart from EOF, which is negative.
        return (unsigned char)data[p++];
    }
};

// Random mixes of fgets, fread, fgetc and every kind of fseek, in both modes and with DOS
// reads of every length, against the model: the bytes, the results and ftell after each.
TEST_F(DosStream, ReadsAndSeeksAgreeWithAModelOfTheStream) {
    std::mt19937 rng(23);
    // The written \0 is one of the choices: sizeof minus 1 drops just the terminator the compiler
    // adds. CR and LF are listed twice to make line ends more frequent.
    const char alphabet[] = "ab\r\n\r\n \t\x1a\0";
    for (int round = 0; round < 24; round++) {
        std::string data;
        size_t length = rng() % 5000;
        for (size_t i = 0; i < length; i++)
            data += rng() % 4 ? (char)('a' + rng() % 26) : alphabet[rng() % (sizeof alphabet - 1)];
        fake_sys::reset();
        fake_sys::files["F.TXT"] = data;
        const size_t chunks[] = {1, 3, 100, 511, 512, 1 << 20};
        fake_sys::read_chunk = chunks[round % 6];
        bool text = round % 2;
        StreamModel model{data, text};
        dl_file *f = dl_fopen("F.TXT", text ? "r" : "rb");
        ASSERT_NE(f, nullptr);
        std::string trace;  // the operations so far, for the failure message
        for (int step = 0; step < 300; step++) {
            // Of the eight values, 0 and 1 mean fgets, 2 and 3 fread, 4 fgetc, and 5 to 7 the
            // three kinds of fseek.
            int op = (int)(rng() % 8);
            // Larger than the longest read of 5000 bytes, and filled with a marker that shows
            // writes past the data.
            std::vector<char> buf(6000, '#');
            if (op <= 1) {
                const int sizes[] = {1, 2, 3, 17, 257, 600};
                int size = sizes[rng() % 6];
                trace += " fgets" + std::to_string(size);
                std::string want;
                while ((int)want.size() < size - 1) {
                    int c = model.get();
                    if (c == EOF) break;
                    want += (char)c;
                    if (c == '\n') break;
                }
                char *got = dl_fgets(buf.data(), size, f);
                // With size 1 there is room for the NUL alone, so an empty string is a success
                // even at the end; with a larger size, nothing read means a null result.
                if (want.empty() && size > 1) {
                    ASSERT_EQ(got, nullptr) << trace;
                } else {
                    ASSERT_EQ(got, buf.data()) << trace;
                    ASSERT_EQ(std::string(got, want.size() + 1), want + '\0') << trace;
                }
            } else if (op <= 3) {
                const size_t sizes[] = {1, 5, 511, 512, 513, 2048, 5000};
                // Elements of 3 bytes seldom divide the amount evenly, which tests partial
                // elements. A size of 1 divided by 3 gives a count of 0, a read that must do
                // nothing.
                size_t size = rng() % 4 ? 1 : 3, count = sizes[rng() % 7] / size;
                trace += " fread" + std::to_string(size) + "x" + std::to_string(count);
                std::string want;
                while (want.size() < size * count) {
                    int c = model.get();
                    if (c == EOF) break;
                    want += (char)c;
                }
                // Only whole elements are counted, but the bytes of a partial one are still
                // delivered and move the position.
                ASSERT_EQ(dl_fread(buf.data(), size, count, f), want.size() / size) << trace;
                ASSERT_EQ(std::string(buf.data(), want.size()), want) << trace;
                ASSERT_EQ(buf[want.size()], '#') << trace;
            } else if (op == 4) {
                trace += " fgetc";
                ASSERT_EQ(dl_fgetc(f), model.get()) << trace;
            } else {
                int whence = op - 5;  // SEEK_SET, SEEK_CUR, SEEK_END
                long at = (long)(rng() % (data.size() + 1));
                // Turns the chosen position into an offset for each kind of seek, so the target
                // lies between 0 and the file size.
                long offset = whence == SEEK_SET ? at : whence == SEEK_CUR ? at - (long)model.p : at - (long)data.size();
                // Some relative seeks become steps of -2 to 2 instead, which may end before the
                // start or past the end of the file.
                if (rng() % 3 == 0 && whence == SEEK_CUR) offset = (long)(rng() % 5) - 2;
                trace += " fseek" + std::to_string(offset) + "," + std::to_string(whence);
                long target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? (long)model.p + offset
                                                                               : (long)data.size() + offset;
                if (target < 0) {
                    // The model keeps its position here, so the ftell check after the step proves
                    // that a refused seek moved nothing.
                    ASSERT_EQ(dl_fseek(f, offset, whence), -1) << trace;
                } else {
                    ASSERT_EQ(dl_fseek(f, offset, whence), 0) << trace;
                    model.p = (size_t)target;
                }
            }
            ASSERT_EQ(dl_ftell(f), (long)model.p) << trace;
        }
        // Neither reaching the end nor a refused seek may count as a stream error.
        EXPECT_FALSE(dl_ferror(f));
        dl_fclose(f);
    }
}

// A binary read of a buffer or more lands in the caller's buffer with one DOS read.
TEST_F(DosStream, LargeReadsGoStraightToTheCaller) {
    std::string data;
    // The pattern repeats every 61 bytes, which does not divide 512, so data taken from the wrong
    // buffer would not match.
    for (int i = 0; i < 40000; i++) data += (char)('A' + i % 61);
    // The 32256 bytes are 63 buffers of 512, and stay below 32768, the point where the signed
    // 16-bit result of dl_sys_read would turn negative. The final read that returns 0 bytes is
    // counted as well.
    struct Case {
        std::vector<size_t> reads; // fread sizes, one after the other
        int dos_reads;             // DOS reads they take
    } cases[] = {
        {{4096}, 1},
        {{32256}, 1},
        {{512, 512, 2000}, 3},
        {{100, 3000}, 2},       // the buffer's 412 bytes, then 2588 straight
        {{100, 300, 112}, 1},   // all from one buffer
        {{39990, 5000}, 4},     // 32256 + 7734, the last 10 bytes, then the end
        {{45000}, 3},           // DOS reads of at most 32256 bytes, then the end
    };
    for (const Case &c : cases) {
        fake_sys::reset();
        fake_sys::files["F.TXT"] = data;
        dl_file *f = dl_fopen("F.TXT", "rb");
        ASSERT_NE(f, nullptr);
        std::string got;
        for (size_t size : c.reads) {
            std::vector<char> buf(size);
            size_t n = dl_fread(buf.data(), 1, size, f);
            got.append(buf.data(), n);
        }
        EXPECT_EQ(got, data.substr(0, got.size())) << c.reads.size();
        // The count starts at 0 for each case because of the reset above.
        EXPECT_EQ(fake_sys::reads, c.dos_reads) << c.reads.size() << " reads, the first " << c.reads[0];
        EXPECT_EQ(dl_ftell(f), (long)got.size());
        dl_fclose(f);
    }
    // Whole elements only; the part of one at the end is read but not counted.
    fake_sys::reset();
    fake_sys::files["F.TXT"] = "0123456789";
    dl_file *f = dl_fopen("F.TXT", "rb");
    char buf[12];
    // Ten bytes make two elements of four with two bytes left over, and trying for the third
    // reaches the end.
    EXPECT_EQ(dl_fread(buf, 4, 3, f), 2u);
    EXPECT_TRUE(dl_feof(f));
    dl_fclose(f);
}

// The page table's pattern: ftell, fgets, and later fseek back to a line just read. A place
// still in the buffer is taken from it; one outside costs a DOS read again.
TEST_F(DosStream, SeeksInsideTheBufferReadNothingAgain) {
    std::string data;
    for (int i = 0; i < 200; i++) data += "line " + std::to_string(i) + "\r\n";
    fake_sys::files["F.TXT"] = data;
    dl_file *f = dl_fopen("F.TXT", "rb");
    ASSERT_NE(f, nullptr);
    char buf[64];
    std::vector<long> at;
    for (int i = 0; i < 71; i++) at.push_back(i < 10 ? 8 * i : 80 + 9 * (i - 10));
    for (int i = 0; i < 60; i++) {  // lines 58 and 59 lie in the second 512-byte buffer
        ASSERT_EQ(dl_ftell(f), at[(size_t)i]);
        ASSERT_NE(dl_fgets(buf, sizeof buf, f), nullptr);
    }
    struct Case {
        int line;      // seek to the start of this line
        bool re_reads; // and expect a DOS read for it
    } cases[] = {{59, false}, {58, false}, {57, true}, {58, false}, {10, true}, {11, false}, {70, true}};
    for (const Case &c : cases) {
        int before = fake_sys::reads;
        ASSERT_EQ(dl_fseek(f, at[(size_t)c.line], SEEK_SET), 0);
        ASSERT_NE(dl_fgets(buf, sizeof buf, f), nullptr);
        EXPECT_EQ(std::string(buf), "line " + std::to_string(c.line) + "\r\n");
        // Checked after dl_fgets, so a DOS read counts whether the seek or the following read
        // caused it.
        EXPECT_EQ(fake_sys::reads > before, c.re_reads) << c.line;
    }
    dl_fclose(f);
}

TEST_F(DosStream, TextModeFtellIsTheRawOffset) {
    fake_sys::files["F.TXT"] = "ab\r\ncd\r\n\x1a";
    dl_file *f = dl_fopen("F.TXT", "r");
    char buf[16];
    dl_fgets(buf, sizeof buf, f);
    // The line came back as three characters, but its raw length with the CR is four.
    EXPECT_EQ(dl_ftell(f), 4);
    dl_fgets(buf, sizeof buf, f);
    EXPECT_EQ(dl_ftell(f), 8);
    EXPECT_EQ(dl_fgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(dl_ftell(f), 8);  // at the Ctrl-Z
    // A seek back leaves the end state behind, and the next line can be read again.
    EXPECT_EQ(dl_fseek(f, 4, SEEK_SET), 0);
    EXPECT_STREQ(dl_fgets(buf, sizeof buf, f), "cd\n");
    dl_fclose(f);
}

TEST_F(DosStream, OpenFailuresAndTheSlotLimit) {
    EXPECT_EQ(dl_fopen("MISSING.LST", "r"), nullptr);
    fake_sys::files["F.TXT"] = "x";
    // The file exists, so these failures come from the mode: appending and updating are not
    // supported.
    EXPECT_EQ(dl_fopen("F.TXT", "a"), nullptr);
    EXPECT_EQ(dl_fopen("F.TXT", "r+"), nullptr);
    std::vector<dl_file *> open;
    for (int i = 0; i < 4; i++) {
        open.push_back(dl_fopen("F.TXT", "rb"));
        EXPECT_NE(open.back(), nullptr);
    }
    EXPECT_EQ(dl_fopen("F.TXT", "rb"), nullptr);  // FOPEN_MAX streams at once
    // Closing any one stream must make its slot free for the next open.
    dl_fclose(open[2]);
    EXPECT_NE(dl_fopen("F.TXT", "rb"), nullptr);
}

TEST_F(DosStream, WritingInTextAndBinaryMode) {
    dl_file *t = dl_fopen("T.OUT", "w");
    dl_file *b = dl_fopen("B.OUT", "wb");
    ASSERT_TRUE(t && b);
    std::string big(1500, 'z');
    // Both streams are open and written in turn, so neither may disturb the pending output of the
    // other.
    dl_fputs("a\nb\n", t);
    dl_fputs("a\nb\n", b);
    dl_fprintf(b, "%s", big.c_str());
    dl_fputc('!', t);
    // The position includes bytes not yet written out: 4 from the first text and 1500 from the
    // second. In binary mode each LF counts once.
    EXPECT_EQ(dl_ftell(b), (long)(4 + big.size()));
    EXPECT_EQ(dl_fclose(t), 0);
    EXPECT_EQ(dl_fclose(b), 0);
    EXPECT_EQ(fake_sys::files["T.OUT"], "a\r\nb\r\n!");
    EXPECT_EQ(fake_sys::files["B.OUT"], "a\nb\n" + big);
    dl_file *r = dl_fopen("T.OUT", "r");
    // Writing to a stream opened for reading returns EOF and also sets the error mark.
    EXPECT_EQ(dl_fputc('x', r), EOF);
    EXPECT_TRUE(dl_ferror(r));
    dl_fclose(r);
}

// Standard output goes out through a small buffer: a text longer than it arrives whole,
// each LF as CR LF, also when the CR and the LF fall on either side of its end.
TEST_F(DosStream, StandardOutputLongerThanItsBuffer) {
    std::string text, want;
    for (int i = 0; i < 40; i++) {
        // Lengths vary from 0 to 89, so the line ends fall at different places in the output
        // buffer.
        std::string line = std::string((size_t)(i * 7 % 90), (char)('a' + i % 26)) + "\n";
        text += line;
        want += line.substr(0, line.size() - 1) + "\r\n";
    }
    // No flush follows, so the complete text must have reached the console by the time the call
    // returns.
    dl_printf("%s", text.c_str());
    EXPECT_EQ(fake_sys::console, want);
    fake_sys::console.clear();
    dl_fputs(text.c_str(), dl_stdout);
    EXPECT_EQ(fake_sys::console, want);
}

TEST_F(DosStream, ExitFlushesOpenStreams) {
    dl_file *w = dl_fopen("W.OUT", "wb");
    dl_fputs("pending", w);
    // Opening for writing created the empty file, and the seven characters still wait in the
    // stream.
    EXPECT_EQ(fake_sys::files["W.OUT"], "");
    // The exit call must write out open streams before it reaches dl_sys_exit, whose exception
    // ends it.
    EXPECT_THROW(dl_exit(3), fake_sys::exited);
    EXPECT_EQ(fake_sys::exit_status, 3);
    EXPECT_EQ(fake_sys::files["W.OUT"], "pending");
}

// ---- Heap ----

TEST(DosHeap, BlocksStayInsideTheHeapAndApart) {
    // A heap that reaches the last bytes below 64 KiB, as the program's does.
    std::vector<char> arena(0xFFF0 + 8);
    char *base = arena.data() + 2;  // not aligned: the heap aligns itself
    dl_heap_init(base, 0xFFF0);
    uint16_t all = dl_heap_largest();
    // Aligning the base and the block header may together cost up to 12 bytes.
    EXPECT_GE(all, 0xFFF0 - 12);
    std::mt19937 rng(7);
    struct held {
        char *p;
        uint16_t size;
        char fill;
    };
    std::vector<held> live;
    for (int step = 0; step < 20000; step++) {
        // Two steps in three allocate, so the heap tends to fill up and refusals occur as well.
        if (live.empty() || rng() % 3) {
            uint16_t size = (uint16_t)(rng() % 5 ? rng() % 300 : rng() % 5000);
            char *p = (char *)dl_pc_alloc(size);
            if (!p) {
                // A refusal is right only if no free block is large enough for the request.
                EXPECT_LT(dl_heap_largest(), size);
                continue;
            }
            EXPECT_EQ((uintptr_t)p % 4, 0u);
            EXPECT_GE(p, base);
            EXPECT_LE(p + size, base + 0xFFF0);
            // Each block is filled with the low byte of its step number, so blocks that overlap
            // would most likely spoil each other's pattern.
            char fill = (char)step;
            std::memset(p, fill, size);
            live.push_back({p, size, fill});
        } else {
            size_t i = rng() % live.size();
            for (uint16_t k = 0; k < live[i].size; k++) ASSERT_EQ(live[i].p[k], live[i].fill) << "block overwritten";
            dl_pc_free(live[i].p);
            live.erase(live.begin() + (long)i);
        }
    }
    for (held &h : live) {
        for (uint16_t k = 0; k < h.size; k++) ASSERT_EQ(h.p[k], h.fill);
        dl_pc_free(h.p);
    }
    EXPECT_EQ(dl_heap_largest(), all);  // freed neighbours join again
}

TEST(DosHeap, LimitsAndForeignPointers) {
    // Aligned storage loses nothing at the start, so the limits are exact: 1024 bytes less a
    // 4-byte header leave 1020.
    alignas(4) static char arena[1024];
    dl_heap_init(arena, sizeof arena);
    // Adding a header or rounding this size up in 16 bits would wrap to a small number and wrongly
    // succeed.
    EXPECT_EQ(dl_pc_alloc(0xFFFF), nullptr);
    EXPECT_EQ(dl_pc_alloc(1021), nullptr);
    void *a = dl_pc_alloc(1020);
    ASSERT_NE(a, nullptr);  // the whole heap less one header
    EXPECT_EQ(dl_pc_alloc(1), nullptr);
    dl_pc_free(nullptr);
    int local = 0;
    dl_pc_free(&local);  // not a heap block: ignored
    dl_pc_free(a);
    dl_pc_free(a);  // twice: ignored
    // A request for 0 bytes still yields a block of its own, so the two pointers must differ.
    void *b = dl_pc_alloc(0);
    void *c = dl_pc_alloc(0);
    EXPECT_TRUE(b && c && b != c);
    // Three bytes cannot hold even one header, so the heap has to refuse everything.
    dl_heap_init(arena, 3);
    EXPECT_EQ(dl_pc_alloc(0), nullptr);
}

// ---- Command tail ----

TEST(DosStart, CommandTailBecomesArgv) {
    // Blanks and tabs separate words, runs of them count as one, and a CR ends the tail whatever
    // follows. The first argument is not in the tail, so the expected argc is one more than the
    // listed words.
    struct Case {
        std::string tail;
        Lines args;
    } cases[] = {
        {" report.txt 1 57 debug\r", {"report.txt", "1", "57", "debug"}},
        {"", {}},
        {"\r garbage after cr", {}},
        {"   \t  ", {}},
        {"\t@files\t 2   47", {"@files", "2", "47"}},
        {" a", {"a"}},
    };
    for (const Case &c : cases) {
        char text[130];
        // Room for 64 arguments and the null pointer that closes the list.
        char *argv[65];
        int argc = dl_split_tail(c.tail.data(), (int)c.tail.size(), "SHEAFOUT", text, argv);
        ASSERT_EQ(argc, (int)c.args.size() + 1) << c.tail;
        EXPECT_STREQ(argv[0], "SHEAFOUT");
        for (size_t i = 0; i < c.args.size(); i++) EXPECT_EQ(argv[i + 1], c.args[i]) << c.tail;
        EXPECT_EQ(argv[argc], nullptr);
    }
    // Words beyond the 63rd after argv[0] are dropped, and argv stays terminated.
    std::string tail;
    for (int i = 0; i < 70; i++) tail += " x";
    std::vector<char> text(tail.size() + 1);
    char *argv[65];
    // Of the 70 words 63 are kept, which with argv[0] makes 64; the null then takes the last slot,
    // argv[64].
    EXPECT_EQ(dl_split_tail(tail.data(), (int)tail.size(), "SHEAFOUT", text.data(), argv), 64);
    EXPECT_STREQ(argv[63], "x");
    EXPECT_EQ(argv[64], nullptr);
}

}  // namespace
