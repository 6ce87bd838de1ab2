// Defining and placing windows, outer and inner rectangles, cursor folding, memory.
#include "tests/window/support.h"

#include <cstring>

namespace {

struct Edges {
    // All four edges are inclusive, so a window of one row has top equal to bottom. The order is
    // top, bottom, left, right, unlike the row, column, height, width taken by wn_define.
    int16_t top, bottom, left, right;
};

void expect_edges(const window &wn, Edges e) {
    EXPECT_EQ(wn.top, e.top);
    EXPECT_EQ(wn.bottom, e.bottom);
    EXPECT_EQ(wn.left, e.left);
    EXPECT_EQ(wn.right, e.right);
}

TEST_F(WindowTest, DefineClipsToTheScreen) {
    wn_start();
    window wn;
    // The far edges come from the unclipped origin: bottom is -2 + 30 - 1 = 27, cut to 24, and
    // right is 75 + 20 - 1 = 94, cut to 79.
    wn_define(&wn, -2, 75, 30, 20, &wn_border_single);
    expect_edges(wn, {0, 24, 75, 79});
    EXPECT_EQ(wn.left_margin, 1);
    EXPECT_EQ(wn.right_margin, 1);
}

TEST_F(WindowTest, DefineInitialisesEveryField) {
    wn_start();
    window wn;
    // Filling the record with 0x5A first makes a field that wn_define_abs leaves unset show up as
    // garbage instead of passing by luck as zero.
    memset(&wn, 0x5A, sizeof wn);
    wn_define_abs(&wn, 3, 9, 4, 50, 2, 3, &wn_border_double);
    expect_edges(wn, {3, 9, 4, 50});
    EXPECT_EQ(wn.row, 0);
    EXPECT_EQ(wn.col, 0);
    EXPECT_EQ(wn.attr, 1);
    EXPECT_EQ(wn.page, 0);
    EXPECT_EQ(wn.options, 1);
    EXPECT_EQ(wn.location, 0);
    EXPECT_EQ(wn.scroll, 1);
    EXPECT_EQ(wn.left_margin, 2);
    EXPECT_EQ(wn.right_margin, 3);
    EXPECT_EQ(wn.border, &wn_border_double);
    EXPECT_EQ(wn.inner, 0);
    EXPECT_EQ(wn.image, nullptr);
    EXPECT_EQ(wn.title, nullptr);
    EXPECT_EQ(wn.attr_map, nullptr);
    EXPECT_EQ(wn.under_image, nullptr);
    EXPECT_EQ(wn.border_attr, 1);
    EXPECT_EQ(wn.save_under, 0);
}

TEST_F(WindowTest, DefineWithoutTranslationUsesPlainAttributes) {
    // Translation has to be switched off before wn_start; the attributes checked below then come
    // out as 7 instead of 1.
    wn_translate = 0;
    wn_start();
    window wn;
    wn_define(&wn, 0, 0, 5, 5, nullptr);
    EXPECT_EQ(wn.attr, 7);
    EXPECT_EQ(wn.border_attr, 7);
}

TEST_F(WindowTest, ProgressWindowTextArea) {
    wn_start();
    window wn;
    // The frame spans rows 0 to 7 and columns 10 to 49. Going inner takes one cell per side for
    // the border and one more left and right for the default margins, which leaves rows 1 to 6 and
    // columns 12 to 47.
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    expect_edges(wn, {0, 7, 10, 49});
    EXPECT_EQ(wn_inner(1, &wn), 1);
    expect_edges(wn, {1, 6, 12, 47});
    EXPECT_EQ(wn.inner, 1);
    // Placing keeps the inner state and moves the whole frame.
    wn_place(0, 0, 8, 79, &wn);
    expect_edges(wn, {1, 6, 2, 76});
    EXPECT_EQ(wn.inner, 1);
    EXPECT_EQ(wn_inner(0, &wn), 1);
    expect_edges(wn, {0, 7, 0, 78});
}

TEST_F(WindowTest, PlaceClipsWithTheGivenSums) {
    window wn;
    wn_define(&wn, 5, 5, 5, 5, nullptr);
    wn_goto(2, 3, &wn);
    wn_place(-3, -4, 10, 90, &wn);
    expect_edges(wn, {0, 6, 0, 79}); // bottom = -3 + 10 - 1, right clipped
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 3);
}

TEST_F(WindowTest, InnerWithoutFrameRemovesOnlyTheMargins) {
    window wn;
    // An empty border style and a null border must give the same text area: columns 10 to 29
    // shrink to 11 to 28 by the margins, and the rows stay as they are.
    wn_define(&wn, 2, 10, 5, 20, &wn_border_none);
    wn_inner(1, &wn);
    expect_edges(wn, {2, 6, 11, 28});
    window bare;
    wn_define(&bare, 2, 10, 5, 20, nullptr);
    wn_inner(1, &bare);
    expect_edges(bare, {2, 6, 11, 28});
}

TEST_F(WindowTest, InnerModes) {
    window wn;
    wn_define(&wn, 2, 10, 5, 20, &wn_border_single);
    EXPECT_EQ(wn_inner(1, &wn), 1);
    Edges in = {3, 5, 12, 27};
    expect_edges(wn, in);
    EXPECT_EQ(wn_inner(1, &wn), 1); // already there: nothing changes
    expect_edges(wn, in);
    // An unknown mode is refused with -1 and must leave both the edges and the inner state alone.
    EXPECT_EQ(wn_inner(2, &wn), -1);
    expect_edges(wn, in);
    EXPECT_EQ(wn_inner(0x100, &wn), 1); // only the low byte counts: 0
    expect_edges(wn, {2, 6, 10, 29});
    EXPECT_EQ(wn.inner, 0);
}

struct NormalizeCase {
    int16_t row, col;
    // The result is 1 while the folded cursor lies inside the window and 0 once it is below the
    // last row.
    int16_t result, row_after, col_after;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the cursor in failure
// messages instead of the raw bytes of the case.
void PrintTo(const NormalizeCase &c, std::ostream *os) { *os << "cursor " << c.row << "," << c.col; }

// WindowTest already is a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
struct Normalize : WindowTest, ::testing::WithParamInterface<NormalizeCase> {};

TEST_P(Normalize, FoldsTheCursor) {
    const NormalizeCase &c = GetParam();
    window wn;
    wn_define_abs(&wn, 5, 14, 0, 39, 0, 0, nullptr); // 10 rows of 40 columns
    wn_goto(c.row, c.col, &wn);
    EXPECT_EQ(wn_normalize(&wn), c.result);
    EXPECT_EQ(wn.row, c.row_after);
    EXPECT_EQ(wn.col, c.col_after);
}

// Column 85 in 40 columns is two rows and a remainder of 5. Column -45 divides to -1, so row 3
// becomes 2, and the remainder of -5 is raised to 0.
INSTANTIATE_TEST_SUITE_P(Cases, Normalize,
                         ::testing::Values(NormalizeCase{0, 85, 1, 2, 5},   // two rows down
                                           NormalizeCase{4, -3, 1, 4, 0},   // negative column
                                           NormalizeCase{-2, 7, 1, 0, 7},   // negative row
                                           NormalizeCase{9, 39, 1, 9, 39},  // last cell
                                           NormalizeCase{9, 40, 0, 10, 0},  // past the last cell
                                           NormalizeCase{10, 7, 0, 10, 0},  // line below
                                           NormalizeCase{3, -45, 1, 2, 0})); // truncating division

TEST_F(WindowTest, NormalizeOfAWindowWithoutColumns) {
    window wn;
    // The width is 19 - 20 + 1 = 0, so there is nothing to divide the column by. The cursor ends
    // on row 5, just below the five rows, with result 0.
    wn_define_abs(&wn, 5, 9, 20, 19, 0, 0, nullptr); // right < left
    wn_goto(0, 3, &wn);
    EXPECT_EQ(wn_normalize(&wn), 0);
    EXPECT_EQ(wn.row, 5);
    EXPECT_EQ(wn.col, 0);
}

TEST_F(WindowTest, AllocAndFreeSetTheError) {
    void *p = wn_alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wn_error, 0);
    EXPECT_EQ(wn_alloc(-1), nullptr);
    EXPECT_EQ(wn_error, 1);
    EXPECT_EQ(wn_free(p), 1);
    EXPECT_EQ(wn_error, 0);
    wn_error = 1;
    // Freeing null counts as success and also clears an error left by an earlier call.
    EXPECT_EQ(wn_free(nullptr), 1);
    EXPECT_EQ(wn_error, 0);
}

TEST_F(WindowTest, AllocFailsWhenTheHeapIsFull) {
    std::vector<void *> blocks;
    for (void *p; (p = wn_alloc(30000)) != nullptr;)
        blocks.push_back(p);
    EXPECT_EQ(wn_error, 1);
    // Two blocks take 60000 bytes; a third would need 90000, more than a segment can hold.
    EXPECT_LT(blocks.size(), 3u); // the data segment is 64 KiB
    for (void *p : blocks)
        wn_free(p);
    EXPECT_NE(wn_alloc(30000), nullptr);
}

TEST_F(WindowTest, StartSetsUpOnce) {
    EXPECT_EQ(wn_data_seg, 0);
    wn_start();
    // The number of interrupts after the first start is the reference: a second start that probed
    // the machine again would add to the log.
    size_t calls = pcm::int_log().size();
    EXPECT_NE(wn_data_seg, 0);
    wn_start();
    EXPECT_EQ(pcm::int_log().size(), calls);
}

} // namespace
