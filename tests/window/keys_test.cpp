// Key codes from the keyboard BIOS, the key wait and its idle hook, the hardware cursor.
#include "tests/window/support.h"

namespace {

// Checks how BIOS key words become the library's key codes, how waiting for a key treats the idle
// hook and the clock, and how window cursor positions reach the video BIOS. Keys are pushed into
// the simulated keyboard, or timed to arrive later, and then polled or waited for. The cursor
// tests read the logged BIOS calls as well as the position the library reads back.
struct KeyCase {
    const char *name;
    uint16_t word;
    int16_t code;
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

// The low byte is the code if it is not zero, so 0x48E0 gives a positive 224. Otherwise the scan
// code is negated: 0x3B is 59 and gives -59. The all-zero word becomes -1, since 0 already means
// that no key waits, and so shares its code with scan code 1.
const KeyCase kKeys[] = {
    {"letter", 0x1E61, 97},   {"escape", 0x011B, 27}, {"enter", 0x1C0D, 13},
    {"f1", 0x3B00, -59},      {"ctrl_break", 0x0000, -1}, {"scan_code_1", 0x0100, -1},
    {"e0_prefix", 0x48E0, 224}, {"alt_x", 0x2D00, -45},
};

struct Keys : WindowTest, ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, PollLeavesTheKeyAndWaitTakesIt) {
    const KeyCase &c = GetParam();
    pcm::push_key(c.word);
    EXPECT_EQ(wn_key_poll(), c.code);
    EXPECT_EQ(wn_key_poll(), c.code);
    EXPECT_EQ(pcm::keys_waiting(), 1);
    EXPECT_EQ(wn_key_wait(), c.code);
    EXPECT_EQ(pcm::keys_waiting(), 0);
    EXPECT_EQ(wn_key_poll(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, Keys, ::testing::ValuesIn(kKeys),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowTest, PollWithoutAKey) {
    EXPECT_EQ(wn_key_poll(), 0);
    EXPECT_EQ(pcm::keys_waiting(), 0);
}

TEST_F(WindowTest, KeysComeInOrder) {
    pcm::push_key(0x1E61);
    pcm::push_key(0x3062);
    EXPECT_EQ(wn_key_wait(), 'a');
    EXPECT_EQ(wn_key_poll(), 'b');
    EXPECT_EQ(wn_key_wait(), 'b');
}

// Both are shared by the tests, so a test that installs the hook sets them first.
int hook_calls;
int hook_key_after;
// Pushes Escape on the chosen call, which is what ends the wait.
void hook() {
    if (++hook_calls == hook_key_after)
        pcm::push_key(0x011B);
}

// Counts calls of INT 16h function 1 that returned with the zero flag set, meaning no key was
// waiting.
size_t empty_polls() {
    size_t n = 0;
    for (const auto &call : pcm::int_log())
        if (call.n == 0x16 && (call.in.ax >> 8) == 0x01 && (call.flags & PC_ZF))
            n++;
    return n;
}

// Three polls find nothing and the hook follows each; the third call pushes the key, which the
// next poll finds.
TEST_F(WindowTest, IdleHookRunsBetweenEmptyPolls) {
    hook_calls = 0;
    hook_key_after = 3;
    wn_idle_hook = hook;
    pcm::clear_logs();
    EXPECT_EQ(wn_key_wait(), 27);
    EXPECT_EQ(hook_calls, 3);
    EXPECT_EQ(empty_polls(), 3u);
}

TEST_F(WindowTest, IdleHookNotCalledWhenAKeyWaits) {
    hook_calls = 0;
    // Out of reach, so the hook cannot be the source of the key.
    hook_key_after = 100;
    wn_idle_hook = hook;
    pcm::push_key(0x1C0D);
    EXPECT_EQ(wn_key_wait(), 13);
    EXPECT_EQ(hook_calls, 0);
}

// The key arrives only at 5000 us of simulated time, so a wait that did not move the clock would
// never end.
TEST_F(WindowTest, WaitWithoutHookLetsTimePass) {
    pcm::key_at(5000, 0x1E61);
    EXPECT_EQ(wn_key_wait(), 'a');
    EXPECT_GE(pcm::now_us(), 5000u);
}

// ---- Hardware cursor ----

TEST_F(WindowTest, SetCursorTranslatesToTheScreen) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 5, 20, 10, 60, 0, 0, nullptr);
    pcm::clear_logs();
    wn_set_cursor(2, 3, &wn);
    auto moves = video_calls(0x02);
    ASSERT_EQ(moves.size(), 1u);
    // DH holds the row and DL the column: 5 + 2 = 7 and 10 + 3 = 13. The record itself keeps the
    // window's own coordinates.
    EXPECT_EQ(moves[0].in.dx, (7 << 8) | 13);
    EXPECT_EQ(moves[0].in.bx, 0);
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 3);
    int16_t row = -1, col = -1;
    wn_read_cursor(&row, &col, 0);
    EXPECT_EQ(row, 7);
    EXPECT_EQ(col, 13);
}

TEST_F(WindowTest, CursorGoesToTheWindowsPage) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, nullptr);
    wn.page = 2;
    pcm::clear_logs();
    wn_set_cursor(1, 1, &wn);
    // The page number travels in BH, so page 2 shows as 0x0200.
    EXPECT_EQ(video_calls(0x02).at(0).in.bx, 0x0200);
    int16_t row = -1, col = -1;
    wn_read_cursor(&row, &col, 2);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(video_calls(0x03).at(0).in.bx, 0x0200);
}

TEST(MonoCursor, IgnoresThePage) {
    fresh(pcm::Profile{pcm::Adapter::mono, false});
    wn_start();
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, nullptr);
    wn.page = 3;
    pcm::clear_logs();
    wn_set_cursor(4, 9, &wn);
    EXPECT_EQ(video_calls(0x02).at(0).in.bx, 0);
    EXPECT_EQ(video_calls(0x02).at(0).in.dx, (4 << 8) | 9);
}

// wn_read_cursor gives screen coordinates, so a saved position has to go back through wn_screen.
// Through wn, the position (7, 26) would be shifted by the window's origin a second time.
TEST_F(WindowTest, ReadCursorThenSetItBackThroughTheScreenWindow) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 3, 10, 20, 50, 0, 0, nullptr);
    wn_set_cursor(4, 6, &wn);
    int16_t row, col;
    wn_read_cursor(&row, &col, 0);
    wn_set_cursor(0, 0, &wn);
    wn_set_cursor(row, col, &wn_screen);
    int16_t row2 = -1, col2 = -1;
    wn_read_cursor(&row2, &col2, 0);
    EXPECT_EQ(row2, 7);
    EXPECT_EQ(col2, 26);
}

} // namespace
