// Views of files: a regular file's bytes where they lie, a file cut short under them, what
// cannot be shown, and faults that are not the view's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "pc/pc.h"

namespace {

struct Views : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char name[] = "/tmp/sheafout-views-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        pc_view_end();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // How many mappings of path the process holds.
    static int mappings_of(const std::string &path)
    {
        std::ifstream maps("/proc/self/maps");
        int n = 0;
        for (std::string line; std::getline(maps, line);)
            n += line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        return n;
    }
};

// Bytes that tell every offset apart within a few MiB.
std::string numbered(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST_F(Views, ShowTheFileWhereItLiesForwardsBackAndAtItsEnd)
{
    const size_t size = (11u << 20) + 12345; // more than two mappings' worth
    std::string text = numbered(size);
    std::string path = file("t.bin", text);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    struct Ask {
        int32_t at;
        uint16_t n;
    };
    const int32_t mib = 1 << 20;
    const Ask asks[] = {
        {0, 0xFF00},               {0xFF00, 0xFF00},           {2 * mib - 100, 0xFF00},
        {4 * mib - 1, 0xFF00},     {6 * mib + 3, 1},           {(int32_t)size - 5000, 0xFF00}, // the end
        {(int32_t)size - 1, 10},   {9 * mib - 0xFF00, 0xFF00}, {8 * mib - 70000, 0xFF00}, // going back
        {5 * mib - 0xFF00, 0xFF00}, {3, 0xFF00},               {4 * mib - 64, 128},
    };
    for (const Ask &a : asks) {
        int32_t got = -2;
        const char *p = pc_view_at(f, a.at, a.n, &got);
        ASSERT_NE(p, nullptr) << a.at;
        int32_t want = std::min<int32_t>(a.n, (int32_t)size - a.at);
        ASSERT_EQ(got, want) << a.at;
        EXPECT_EQ(memcmp(p, text.data() + a.at, (size_t)got), 0) << a.at;
        EXPECT_LE(mappings_of(path), 1) << "one mapping at a time, at " << a.at;
    }
    int32_t got = -2;
    EXPECT_NE(pc_view_at(f, (int32_t)size, 100, &got), nullptr);
    EXPECT_EQ(got, 0) << "the end";
    pc_view_end();
    EXPECT_EQ(mappings_of(path), 0) << "let go";
    fclose(f);
}

TEST_F(Views, NoneOfWhatIsNotARegularFileOnDisk)
{
    char mem[] = "in memory\r\n";
    FILE *m = fmemopen(mem, sizeof mem - 1, "rb");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *p = fdopen(fds[0], "rb");
    for (FILE *f : {m, p}) {
        int32_t got = -2;
        EXPECT_EQ(pc_view_at(f, 0, 100, &got), nullptr);
        EXPECT_EQ(got, 0) << "not a failure: the caller reads";
        pc_view_end();
    }
    fclose(m);
    fclose(p);
    close(fds[1]);
}

// The file shrinks while its bytes are shown: what is gone reads as NULs (no fault ends
// the program), the file has no stamp until the view is let go, and the next view finds the
// new end.
TEST_F(Views, AFileCutShortUnderTheViewReadsAsNulsAndLosesItsStamp)
{
    std::string text = numbered(3u << 20);
    std::string path = file("t.bin", text);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    pc_stamp stamp;
    ASSERT_EQ(pc_file_stamp(f, &stamp), 0);
    int32_t got = 0;
    const char *p = pc_view_at(f, 1 << 20, 0xFF00, &got);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(got, 0xFF00);
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    long sum = 0;
    for (int32_t i = 0; i < got; i++)
        sum += (unsigned char)p[i];
    EXPECT_EQ(sum, 0) << "the pages gone read as NULs";
    EXPECT_EQ(pc_file_stamp(f, &stamp), -1) << "a look finds it changed";
    EXPECT_EQ(pc_view_lost(f), nullptr) << "a file cut short is no read error";
    p = pc_view_at(f, 0, 0xFF00, &got);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(got, 100);
    EXPECT_EQ(memcmp(p, text.data(), 100), 0);
    EXPECT_EQ(pc_file_stamp(f, &stamp), -1) << "until the view is let go";
    pc_view_end();
    EXPECT_EQ(pc_file_stamp(f, &stamp), 0);
    fclose(f);
}

// A fault in memory that is not the view's goes to the handler that was there before the
// view's, as if the view's were not.
TEST_F(Views, AFaultElsewhereGoesToTheHandlerBefore)
{
    std::string path = file("t.bin", numbered(1 << 20));
    std::string other = file("other.bin", numbered(1 << 20));
    EXPECT_EXIT(
        {
            struct sigaction before = {};
            before.sa_handler = [](int) { _exit(42); };
            sigaction(SIGBUS, &before, nullptr);
            FILE *f = fopen(path.c_str(), "rb");
            int32_t got;
            if (!f || !pc_view_at(f, 0, 100, &got))
                _exit(3);
            int fd = open(other.c_str(), O_RDONLY);
            auto *q = (volatile char *)mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE, fd, 0);
            if (q == MAP_FAILED || truncate(other.c_str(), 0) != 0)
                _exit(4);
            char c = q[1 << 19];
            _exit(c == 0 ? 5 : 6); // not reached: the page is gone
        },
        ::testing::ExitedWithCode(42), "");
}

} // namespace
