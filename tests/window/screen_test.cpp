// Screen detection, video addresses, the block mover, snow avoidance, update requests and
// the fatal exit.
#include "tests/window/support.h"

#include <cstring>

namespace {

// ---- Set-up per machine ----

struct SetupCase {
    const char *name;
    pcm::Profile profile;
    uint8_t mode;
    // Segment and offset are where cells get written: the adapter's own memory, or the
    // multitasker's shadow buffer if there is one.
    uint16_t seg;
    uint16_t off;
    int16_t cols;
    // A page of 80 by 25 cells needs 4000 bytes, but pages lie 4096 bytes apart.
    int16_t page_bytes;
    uint8_t snow;
    int16_t ega;
    uint8_t shadow;
    uint8_t map1; // index 1 of the attribute map: 0x07 monochrome column, 0x17 colour
};
void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }

// The two CGA rows differ only in the multitasker. With a shadow buffer the writes no longer go
// straight to the adapter, so snow avoidance is expected to be off.
const SetupCase kSetups[] = {
    {"mono", {pcm::Adapter::mono, false}, 7, 0xB000, 0, 80, 4096, 0, 0, 0, 0x07},
    {"cga", {pcm::Adapter::cga, false}, 3, 0xB800, 0, 80, 4096, 1, 0, 0, 0x17},
    {"ega", {pcm::Adapter::ega, false}, 3, 0xB800, 0, 80, 4096, 0, 1, 0, 0x17},
    {"multitasker", {pcm::Adapter::ega, true}, 3, pcm::kShadowSeg, 0, 80, 4096, 0, 1, 1, 0x17},
    {"cga_multitasker", {pcm::Adapter::cga, true}, 3, pcm::kShadowSeg, 0, 80, 4096, 0, 0, 1, 0x17},
};

// Derived from the plain parameter fixture, not from WindowTest, because each case has to bring up
// its own machine with fresh() before anything calls wn_start.
struct Setup : ::testing::TestWithParam<SetupCase> {};

TEST_P(Setup, DetectsTheDisplay) {
    const SetupCase &c = GetParam();
    fresh(c.profile);
    wn_start();
    EXPECT_EQ(wn_data_seg, pcm::kDataSeg);
    EXPECT_EQ(wn_mode, c.mode);
    EXPECT_EQ(wn_video_seg, c.seg);
    EXPECT_EQ(wn_video_off, c.off);
    EXPECT_EQ(wn_cols, c.cols);
    EXPECT_EQ(wn_rows, 25);
    EXPECT_EQ(wn_page_bytes, c.page_bytes);
    EXPECT_EQ(wn_snow, c.snow);
    EXPECT_EQ(wn_ega, c.ega);
    EXPECT_EQ(wn_shadow, c.shadow);
    EXPECT_EQ(wn_attr_map[1], c.map1);
    // Both full-screen windows cover the screen.
    for (window *w : {&wn_screen, &wn_fatal_screen}) {
        EXPECT_EQ(w->top, 0);
        EXPECT_EQ(w->bottom, 24);
        EXPECT_EQ(w->left, 0);
        EXPECT_EQ(w->right, c.cols - 1);
        EXPECT_EQ(w->left_margin, 0);
        EXPECT_EQ(w->border, &wn_border_none);
        EXPECT_EQ(w->location, 0);
    }
    ASSERT_NE(wn_cell_buf, nullptr);
    // The cell buffer must lie in the emulated data segment, since the block mover gets it as
    // segment and offset; converting to an offset and back has to return the same pointer.
    EXPECT_EQ(pc_data_ptr(pc_data_off(wn_cell_buf)), (void *)wn_cell_buf);
}

TEST_P(Setup, SnowAvoidanceReadsTheStatusRegisterOnlyOnAPlainCga) {
    const SetupCase &c = GetParam();
    fresh(c.profile);
    wn_start();
    // Port reads made during set-up must not count, so the logs are emptied between wn_start and
    // the write.
    pcm::clear_logs();
    window wn;
    wn_define_abs(&wn, 2, 2, 0, 79, 0, 0, nullptr);
    wn_puts("snow", &wn);
    size_t status_reads = 0;
    for (const auto &a : pcm::port_log())
        if (a.port == 0x3DA && !a.write)
            status_reads++;
    // Seeing a retrace begin takes at least two reads per cell, one with the bit clear and one
    // with it set, hence 2 * 80 as the lower bound.
    if (c.snow)
        EXPECT_GE(status_reads, 2u * 80u); // 4 characters and 76 blanks, each waited for
    else
        EXPECT_EQ(status_reads, 0u);
    EXPECT_EQ(text_at(2, 0, 5), "snow ");
    // Interrupts are turned off around the cell accesses, so the flag must be set again when the
    // write returns.
    EXPECT_TRUE(pc_flags() & PC_IF);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, Setup, ::testing::ValuesIn(kSetups),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Forget, BringsBackTheStateBeforeSetUp) {
    // A CGA under a multitasker makes set-up move the mode and video segment away from their
    // initial values, so that wn_forget has something to undo.
    fresh(pcm::Profile{pcm::Adapter::cga, true});
    wn_idle_hook = [] {};
    wn_start();
    ASSERT_NE(wn_data_seg, 0);
    wn_forget();
    EXPECT_EQ(wn_data_seg, 0);
    EXPECT_EQ(wn_cell_buf, nullptr);
    // Mode 7, segment 0xB000 and wn_shadow 1 are the values from before detection, not a
    // description of this machine. Here wn_shadow 1 means that looking for a shadow buffer is
    // permitted.
    EXPECT_EQ(wn_mode, 7);
    EXPECT_EQ(wn_video_seg, 0xB000);
    EXPECT_EQ(wn_shadow, 1);
    EXPECT_EQ(wn_snow, 0);
    // Translation replaced the default attribute and those of the border styles during set-up;
    // they must return to the stored bytes, or the next set-up would start from altered ones.
    EXPECT_EQ(wn_default_attr, 7);
    EXPECT_EQ(wn_border_bar.attr, 0x70);
    EXPECT_EQ(wn_border_double.attr, 0x07);
    EXPECT_EQ(wn_idle_hook, nullptr);
    // And the next operation sets up on the machine now in place.
    pcm::reset(pcm::Profile{pcm::Adapter::mono, false});
    wn_start();
    EXPECT_EQ(wn_video_seg, 0xB000);
    EXPECT_EQ(wn_shadow, 0);
}

struct ModeCase {
    int16_t mode;
    int16_t cols;
    int16_t page_bytes;
    // Modes 0 and 2 take the monochrome column although the adapter can show colour; modes 1 and 3
    // take the colour column.
    uint8_t map1;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << "mode " << c.mode; }

struct ModeSwitch : ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSwitch, FollowsTheNewMode) {
    const ModeCase &c = GetParam();
    fresh(pcm::Profile{pcm::Adapter::ega, false});
    wn_start();
    // Changing the mode must also renew what depends on it: the width, the page size, the
    // attribute map and the full-screen window. A stale width would put each row after the first
    // at a wrong address.
    wn_set_mode(c.mode);
    EXPECT_EQ(wn_mode, c.mode);
    EXPECT_EQ(wn_get_mode(), c.mode);
    EXPECT_EQ(wn_cols, c.cols);
    EXPECT_EQ(wn_page_bytes, c.page_bytes);
    EXPECT_EQ(wn_attr_map[1], c.map1);
    EXPECT_EQ(wn_screen.right, c.cols - 1);
}

// Forty columns need 40 * 25 * 2 = 2000 bytes and get pages of 2048; eighty columns need 4000 and
// get 4096.
INSTANTIATE_TEST_SUITE_P(Modes, ModeSwitch,
                         ::testing::Values(ModeCase{0, 40, 2048, 0x07}, ModeCase{1, 40, 2048, 0x17},
                                           ModeCase{2, 80, 4096, 0x07}, ModeCase{3, 80, 4096, 0x17}),
                         [](const auto &info) { return "mode_" + std::to_string(info.param.mode); });

TEST(ModeSwitchTo7, SetsTheMonochromeEquipmentBits) {
    fresh(pcm::Profile{pcm::Adapter::ega, false});
    wn_start();
    // The word at 0x40:0x10 is the BIOS equipment word, whose bits 4 and 5 name the initial
    // display; both set means monochrome. They must not both be set beforehand, or the test would
    // prove nothing.
    uint16_t before = pc_peekw(0x40, 0x10);
    EXPECT_NE(before & 0x30, 0x30);
    wn_set_mode(7);
    uint16_t after = pc_peekw(0x40, 0x10);
    EXPECT_EQ(after & 0x30, 0x30);
    EXPECT_EQ(after & ~0x30, before & ~0x30); // only the display bits changed
    auto sets = video_calls(0x00);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().in.ax, 0x0007);
    // The library must hold the mode the BIOS reports afterwards, so the two are compared with
    // each other and not with a fixed 7.
    EXPECT_EQ(wn_mode, wn_get_mode());
}

TEST(Translation, OnByDefault) {
    fresh(pcm::Profile{});
    wn_start();
    EXPECT_EQ(wn_default_attr, 0);
    EXPECT_EQ(wn_screen.attr, 0);
    EXPECT_EQ(wn_fatal_screen.attr, 0);
    // With translation on, these are indices into the attribute map, not attribute bytes; the
    // order is that of the styles array below.
    const uint8_t expected[] = {0, 2, 1, 1, 1};
    const border_def *styles[] = {&wn_border_none, &wn_border_bar, &wn_border_block,
                                  &wn_border_double, &wn_border_single};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(styles[i]->attr, expected[i]) << i;
}

TEST(Translation, OffKeepsTheStoredAttributes) {
    fresh(pcm::Profile{});
    // This must come before wn_start, since set-up is what replaces the stored attributes by map
    // indices.
    wn_translate = 0;
    wn_start();
    EXPECT_EQ(wn_default_attr, 7);
    const uint8_t expected[] = {0x00, 0x70, 0x07, 0x07, 0x07};
    const border_def *styles[] = {&wn_border_none, &wn_border_bar, &wn_border_block,
                                  &wn_border_double, &wn_border_single};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(styles[i]->attr, expected[i]) << i;
    uint8_t map[32];
    // The 0xAA filler shows that the refused load, which returns 0, has not written to the map.
    memset(map, 0xAA, sizeof map);
    EXPECT_EQ(wn_load_attributes(1, 32, 2, wn_attr_pairs, map), 0);
    EXPECT_EQ(map[0], 0xAA);
}

TEST(Translation, LoadsOneColumn) {
    fresh(pcm::Profile{});
    uint8_t map[32];
    // The first argument selects one of the two attribute columns, and 32 entries are loaded into
    // the map. Loading column 0 afterwards overwrites what column 1 left.
    EXPECT_EQ(wn_load_attributes(1, 32, 2, wn_attr_pairs, map), 1);
    EXPECT_EQ(map[2], 0x71);
    EXPECT_EQ(map[6], 0x04);
    EXPECT_EQ(map[19], 0x17);
    EXPECT_EQ(map[31], 0x00);
    EXPECT_EQ(wn_load_attributes(0, 32, 2, wn_attr_pairs, map), 1);
    EXPECT_EQ(map[4], 0x8F);
    EXPECT_EQ(map[11], 0x00);
}

// ---- Shadow buffer ----

TEST(Shadow, ForbiddenBeforeSetUpMakesNoProbe) {
    fresh(pcm::Profile{pcm::Adapter::ega, true});
    // Clearing the flag before set-up forbids the search, so writes go to the real screen at
    // 0xB800 although this machine has a multitasker.
    wn_shadow = 0;
    wn_start();
    EXPECT_TRUE(video_calls(0xFE).empty());
    EXPECT_EQ(wn_video_seg, 0xB800);
    window wn;
    wn_define(&wn, 0, 0, 3, 10, nullptr);
    wn_clear(&wn);
    EXPECT_TRUE(pcm::update_requests().empty());
}

TEST(Shadow, WithoutAMultitaskerNoUpdateIsEverRequested) {
    fresh(pcm::Profile{pcm::Adapter::ega, false});
    wn_start();
    // Exactly one probe is made here; with nobody answering it, wn_shadow drops to 0 and the
    // writes that follow ask for no update.
    ASSERT_EQ(video_calls(0xFE).size(), 1u);
    EXPECT_EQ(wn_shadow, 0);
    window wn;
    wn_define(&wn, 2, 2, 6, 30, &wn_border_single);
    // Saving what lies under the window makes opening and closing copy screen cells as well, so
    // more of the paths that write to the screen are covered.
    wn.save_under = 1;
    ASSERT_EQ(wn_open(&wn), 1);
    wn_puts("hello\nworld", &wn);
    wn_scroll(1, 6, &wn);
    wn_close(&wn);
    EXPECT_TRUE(pcm::update_requests().empty());
    EXPECT_TRUE(video_calls(0xFF).empty());
    // A second set-up does not look again.
    wn_set_mode(3);
    EXPECT_EQ(video_calls(0xFE).size(), 1u);
}

TEST(Shadow, EveryWriteAsksForExactlyTheCellsItWrote) {
    fresh(pcm::Profile{pcm::Adapter::ega, true});
    wn_start();
    ASSERT_EQ(wn_shadow, 1);
    window wn;
    wn_define_abs(&wn, 4, 4, 10, 29, 0, 0, nullptr); // one row, 20 columns
    pcm::clear_logs();
    wn_puts("abc", &wn);
    const auto &req = pcm::update_requests();
    ASSERT_EQ(req.size(), 2u); // the characters, then the blank rest of the row
    EXPECT_EQ(req[0].es, pcm::kShadowSeg);
    // DI is the byte offset of the first changed cell, (4 * 80 + 10) * 2 = 660, while CX counts
    // cells. The second request starts three cells later, at 666, and covers the other 20 - 3 = 17
    // columns.
    EXPECT_EQ(req[0].di, (4 * 80 + 10) * 2);
    EXPECT_EQ(req[0].cx, 3);
    EXPECT_EQ(req[1].di, (4 * 80 + 13) * 2);
    EXPECT_EQ(req[1].cx, 17);
    // The multitasker copied them to the real screen.
    EXPECT_EQ(text_at(4, 10, 4), "abc ");
}

TEST(Shadow, BatchOperationsAskOnceForTheirRectangle) {
    fresh(pcm::Profile{pcm::Adapter::ega, true});
    wn_start();
    window wn;
    wn_define_abs(&wn, 0, 2, 10, 19, 0, 0, nullptr); // 3 rows, columns 10 to 19
    pcm::clear_logs();
    wn_clear(&wn);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].di, 10 * 2);
    // One request covers a single run from the first cell of the rectangle to its last: two whole
    // screen rows plus 10 cells, 170 in all. The run includes the cells between the window's rows
    // that lie outside it.
    EXPECT_EQ(pcm::update_requests()[0].cx, 2 * 80 + 10);
    // The flag must still be set after a batch operation, because with wn_shadow at 0 later writes
    // would request no update.
    EXPECT_EQ(wn_shadow, 1);

    pcm::clear_logs();
    // The bounds are counted from the window's own corner. Rows 0 to 2 and columns 0 to 9 are the
    // whole window, so the run is again 170 cells.
    wn_refresh(0, 2, 0, 9, &wn);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].cx, 170);

    pcm::clear_logs();
    wn_scroll(1, 6, &wn);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].cx, 170);
    EXPECT_EQ(wn_shadow, 1);
}

// ---- Addresses ----

TEST_F(WindowTest, VideoAddressOfTheCursorCell) {
    window wn;
    wn_define_abs(&wn, 5, 20, 10, 60, 0, 0, nullptr);
    wn_goto(2, 3, &wn);
    pc_far *a = wn_video_addr(&wn);
    EXPECT_EQ(a->seg, 0xB800);
    // The cursor is relative to the window: row 5 + 2 = 7 and column 10 + 3 = 13 give (7 * 80 +
    // 13) * 2 = 1146.
    EXPECT_EQ(a->off, 1146);
    wn.page = 1;
    EXPECT_EQ(wn_video_addr(&wn)->off, 4096 + 1146);
}

TEST_F(WindowTest, VideoAddressIsClampedToTheLastCellOfThePage) {
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, nullptr);
    wn_goto(30, 0, &wn);
    // Row 30 would lie at 30 * 160 = 4800, inside the next page. The limit is the last cell of the
    // 4096-byte page, 4094, not that of the visible screen, 3998.
    EXPECT_EQ(wn_video_addr(&wn)->off, 4094);
    wn.page = 2;
    EXPECT_EQ(wn_video_addr(&wn)->off, 2 * 4096 + 4094);
    wn_goto(-3, 0, &wn); // above the page: its first cell, never memory before it
    EXPECT_EQ(wn_video_addr(&wn)->off, 2 * 4096);
}

TEST(MonoAddresses, IgnoreThePage) {
    fresh(pcm::Profile{pcm::Adapter::mono, false});
    window wn;
    wn_define_abs(&wn, 5, 20, 10, 60, 0, 0, nullptr);
    wn_goto(2, 3, &wn);
    // A monochrome adapter has a single page, so page 3 must not add 3 * 4096 to the offset.
    wn.page = 3;
    pc_far *a = wn_video_addr(&wn);
    EXPECT_EQ(a->seg, 0xB000);
    EXPECT_EQ(a->off, 1146);
}

TEST_F(WindowTest, FarDataNamesTheDataSegment) {
    void *p = wn_alloc(16);
    ASSERT_NE(p, nullptr);
    // An offset within the data segment becomes a full segment and offset pair, and turning that
    // offset back into a pointer must give the allocated block again.
    pc_far *f = wn_far_data(pc_data_off(p));
    EXPECT_EQ(f->seg, pcm::kDataSeg);
    EXPECT_EQ(pc_data_ptr(f->off), p);
    wn_free(p);
}

// ---- Block transfer ----

struct BlockTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        // Without this, the first wn_block call of a test would only store the data segment and
        // move nothing.
        wn_start();
        // Row 0 gets the letters A to L in attribute 0x07, one word per cell, so the text alone
        // shows which cells a transfer moved.
        for (int i = 0; i < 12; i++)
            pc_pokew(0xB800, (uint16_t)(i * 2), (uint16_t)(0x0700 | ('A' + i)));
    }
};

TEST_F(BlockTest, FirstCallOnlyStoresTheDataSegment) {
    wn_data_seg = 0;
    // While wn_data_seg is 0 the call stores the segment and returns 0; a transfer returns 1.
    EXPECT_EQ(wn_block(0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(wn_data_seg, pcm::kDataSeg);
}

TEST_F(BlockTest, OverlappingMoveUpRunsBackwards) {
    // The arguments after the count are source offset and segment, then target offset and segment.
    // Ten cells move one place to the right, so the copy must start at the end: going forwards
    // would spread the first A over all ten.
    EXPECT_EQ(wn_block(WN_SCREEN_TO_SCREEN | WN_FORM_MOVE, 10, 0, 0xB800, 2, 0xB800), 1);
    EXPECT_EQ(text_at(0, 0, 12), "AABCDEFGHIJL");
}

TEST_F(BlockTest, OverlappingMoveDownRunsForwards) {
    // Here the target lies before the source, so the copy runs forwards. Cell 10 is not a target
    // and keeps its K, which is why K appears twice.
    EXPECT_EQ(wn_block(WN_SCREEN_TO_SCREEN | WN_FORM_MOVE, 10, 2, 0xB800, 0, 0xB800), 1);
    EXPECT_EQ(text_at(0, 0, 12), "BCDEFGHIJKKL");
}

TEST_F(BlockTest, NoCountNoTransfer) {
    // Both zero and a negative count are a successful no-op. Taken as unsigned, -5 would mean
    // 65531 cells.
    for (int16_t count : {0, -5}) {
        EXPECT_EQ(wn_block(WN_SCREEN_TO_SCREEN | WN_FORM_MOVE, count, 0, 0xB800, 2, 0xB800), 1);
        EXPECT_EQ(text_at(0, 0, 12), "ABCDEFGHIJKL");
    }
}

TEST_F(BlockTest, CharactersWithTheFirstAttribute) {
    uint16_t *buf = (uint16_t *)wn_alloc(8);
    buf[0] = 0x1E00 | 'x';
    buf[1] = 0x0700 | 'y';
    buf[2] = 0x4F00 | 'z';
    // The attribute of the first cell, 0x1E, applies to the whole run; the different attributes of
    // y and z are there to show that they are ignored. Offset 160 is the start of row 1.
    wn_block(WN_MEM_TO_SCREEN | WN_FORM_CHARS, 3, pc_data_off(buf), wn_data_seg, 160, 0xB800);
    for (int c = 0; c < 3; c++)
        EXPECT_EQ(pcm::cell(1, c), 0x1E00 | ("xyz"[c])) << c;
    // The fill form reads one source cell and repeats it count times, attribute included. The cell
    // after the fourth must remain a blank.
    wn_block(WN_MEM_TO_SCREEN | WN_FORM_FILL, 4, pc_data_off(buf + 2), wn_data_seg, 320, 0xB800);
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(pcm::cell(2, c), 0x4F00 | 'z') << c;
    EXPECT_EQ(pcm::cell(2, 4), 0x0720);
    wn_free(buf);
}

// A row whose cells share one attribute, as the text writer builds it, takes the quick way:
// the result is the same as cell by cell, also where it overlaps its source.
TEST_F(BlockTest, CharactersWithOneAttributeAlsoWhereTheyOverlapTheirSource) {
    uint16_t *buf = (uint16_t *)wn_alloc(16);
    for (int i = 0; i < 8; i++)
        buf[i] = (uint16_t)(0x1E00 | ('a' + i));
    pcm::clear_logs();
    wn_block(WN_MEM_TO_SCREEN | WN_FORM_CHARS, 8, pc_data_off(buf), wn_data_seg, 160, 0xB800);
    for (int c = 0; c < 8; c++)
        EXPECT_EQ(pcm::cell(1, c), 0x1E00 | ('a' + c)) << c;
    EXPECT_EQ(pcm::cell(1, 8), 0x0720);
    // The target starts two cells after the source, and this form copies forwards, so it reads
    // back what it has just written: a, b, then a and b again. A copy that allowed for the overlap
    // would give abcdef.
    wn_block(WN_MEM_TO_MEM | WN_FORM_CHARS, 6, pc_data_off(buf), wn_data_seg, pc_data_off(buf + 2), wn_data_seg);
    const char *want = "ababab";
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(buf[2 + i], 0x1E00 | want[i]) << i;
    wn_free(buf);
}

struct SnowTest : ::testing::Test {
    void SetUp() override {
        fresh(pcm::Profile{pcm::Adapter::cga, false});
        wn_start();
        // The counts in these tests only mean something with snow avoidance on, so a wrong
        // detection stops the test here.
        ASSERT_EQ(wn_snow, 1);
        for (int i = 0; i < 12; i++)
            pc_pokew(0xB800, (uint16_t)(i * 2), (uint16_t)(0x0700 | ('A' + i)));
        // Set-up and the pokes above may have left port reads behind; the waits are counted from
        // an empty log.
        pcm::clear_logs();
    }
};

TEST_F(SnowTest, EachWrittenCellWaitsOnce) {
    uint16_t *buf = (uint16_t *)wn_alloc(10);
    for (int i = 0; i < 5; i++)
        buf[i] = (uint16_t)(0x0700 | ('v' + i));
    wn_block(WN_MEM_TO_SCREEN | WN_FORM_MOVE, 5, pc_data_off(buf), wn_data_seg, 160, 0xB800);
    EXPECT_EQ(retrace_starts(), 5u);
    EXPECT_EQ(text_at(1, 0, 5), "vwxyz");
    EXPECT_TRUE(pc_flags() & PC_IF);
    wn_free(buf);
}

TEST_F(SnowTest, InterruptsAreOffFromRetraceStartToTheCellAccess) {
    // At every status read that sees a retrace begin, the cell access is next: interrupts
    // must already be off there, and back on once the run is done.
    int starts = 0, starts_with_if = 0, last = -1;
    size_t seen = 0;
    // The log does not hold the interrupt flag, so each entry has to be examined while the write
    // is still running. The hook looks only at entries added since its last call, which it tracks
    // in seen.
    pcm::set_call_hook([&] {
        const auto &log = pcm::port_log();
        for (; seen < log.size(); seen++) {
            if (log[seen].port != 0x3DA || log[seen].write)
                continue;
            int bit = log[seen].value & 1;
            // Only a change from 0 to 1 is the start of a retrace. With last starting at -1, a
            // first read that finds the bit already set is not counted.
            if (last == 0 && bit == 1) {
                starts++;
                if (pc_flags() & PC_IF)
                    starts_with_if++;
            }
            last = bit;
        }
    });
    window wn;
    wn_define_abs(&wn, 3, 3, 0, 9, 0, 0, nullptr);
    wn_puts("abc", &wn);
    // The hook refers to local variables of this test, so it must be removed before they go out of
    // scope.
    pcm::set_call_hook(nullptr);
    // The window is ten columns wide: three characters and seven blanks, one wait each.
    EXPECT_EQ(starts, 10);
    EXPECT_EQ(starts_with_if, 0);
    EXPECT_TRUE(pc_flags() & PC_IF);
}

TEST_F(SnowTest, ScreenToScreenWaitsForReadAndWrite) {
    wn_block(WN_SCREEN_TO_SCREEN | WN_FORM_MOVE, 10, 0, 0xB800, 2, 0xB800);
    // Reading from video memory can cause snow just as writing can, so ten cells need 10 * 2 = 20
    // waits.
    EXPECT_EQ(retrace_starts(), 20u);
    EXPECT_EQ(text_at(0, 0, 12), "AABCDEFGHIJL"); // backwards here too
}

TEST_F(SnowTest, MemoryToMemoryNeverWaits) {
    uint16_t *buf = (uint16_t *)wn_alloc(4);
    // Neither end is video memory: one word goes from the BIOS data area to the data segment, and
    // no wait is due even with wn_snow set.
    wn_block(WN_MEM_TO_MEM | WN_FORM_MOVE, 1, 0x10, 0x40, pc_data_off(buf), wn_data_seg);
    EXPECT_EQ(buf[0], pc_peekw(0x40, 0x10));
    EXPECT_EQ(retrace_starts(), 0u);
    wn_free(buf);
}

TEST_F(SnowTest, SnowOffForbidsWaiting) {
    // The fixture has already run set-up, so a fresh machine is needed for wn_snow_off to be in
    // place before detection.
    fresh(pcm::Profile{pcm::Adapter::cga, false});
    wn_snow_off = 1;
    wn_start();
    EXPECT_EQ(wn_snow, 0);
}

// ---- Fatal exit ----

TEST_F(WindowTest, WindowOffTheScreenEndsTheProgram) {
    window wn;
    wn_define(&wn, 2, 2, 5, 20, nullptr);
    wn.location = 1;
    // This value survives if no exit is thrown, so the check for status 1 also catches a write
    // that returned normally.
    int status = -1;
    try {
        wn_puts("text", &wn);
    } catch (const pcm::Exit &e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(pcm::row_text(24).substr(0, 41), "The window element wn.location must be 0 ");
    EXPECT_EQ(text_at(2, 2, 4), "    "); // nothing of the text
    auto cursor = video_calls(0x02);
    ASSERT_FALSE(cursor.empty());
    // DH holds the row and DL the column, so 24 << 8 puts the cursor at the start of the last row,
    // where the message stands.
    EXPECT_EQ(cursor.back().in.dx, 24 << 8);
}

TEST_F(WindowTest, FatalFromEveryCellOperation) {
    window wn;
    wn_define(&wn, 2, 2, 5, 20, &wn_border_single);
    // Each operation below must check the location by itself. The emulated exit is an exception,
    // so the test can go on to the next one.
    wn.location = 1;
    EXPECT_THROW(wn_fill('x', 3, &wn), pcm::Exit);
    EXPECT_THROW(wn_clear(&wn), pcm::Exit);
    EXPECT_THROW(wn_hrun('x', 3, &wn), pcm::Exit);
    EXPECT_THROW(wn_open(&wn), pcm::Exit);
}

// ---- Interrupt calls ----

TEST_F(WindowTest, InterruptCarriesTheWholeBlock) {
    // Function 0x0F asks for the video mode. The other registers hold distinct values, so a
    // swapped or dropped one would show in the log.
    wn_regs in = {0x0F00, 0x1234, 0x5678, 0x9ABC, 0x1111, 0x2222, 0x3333, 0x4444};
    wn_regs out;
    memset(&out, 0, sizeof out);
    pcm::clear_logs();
    wn_video_call(&in, &out);
    ASSERT_EQ(pcm::int_log().size(), 1u);
    const auto &call = pcm::int_log()[0];
    EXPECT_EQ(call.n, 0x10);
    EXPECT_EQ(call.in.bx, 0x1234);
    EXPECT_EQ(call.in.cx, 0x5678);
    EXPECT_EQ(call.in.si, 0x1111);
    EXPECT_EQ(call.in.es, 0x3333);
    EXPECT_EQ(call.in.ds, 0x4444);
    EXPECT_EQ(out.ax, call.out.ax);
    EXPECT_EQ(out.bx, call.out.bx);
    EXPECT_EQ(out.es, call.out.es);
    EXPECT_EQ(out.ax & 0xFF, 3); // AL = video mode
}

TEST_F(WindowTest, InterruptReturnsTheZeroFlag) {
    wn_regs r;
    memset(&r, 0, sizeof r);
    r.ax = 0x0100;
    // Function 1 of the keyboard interrupt only looks for a key and reports through the zero flag,
    // which is set when none is waiting.
    EXPECT_TRUE(wn_interrupt(0x16, &r, &r) & PC_ZF); // no key
    pcm::push_key(0x1E61);
    // The same block takes the input and the output, so the function number has to be set again
    // before the second call.
    r.ax = 0x0100;
    EXPECT_FALSE(wn_interrupt(0x16, &r, &r) & PC_ZF);
    EXPECT_EQ(r.ax, 0x1E61);
}

} // namespace
