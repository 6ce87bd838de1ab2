// Opening and closing windows: sizes, saved background, frame and title.
#include "tests/window/support.h"

#include <cstring>
#include <functional>

#include "tests/window/job_screen.h"

namespace {

// Checks that opening a window either succeeds whole or leaves the screen alone, and that closing
// it puts back what was there. The fixture paints known cells after starting the library, so
// expect_painted can prove a region untouched or restored. A typical test defines a window, alters
// its record, opens it, writes, closes it and compares the screen; on the way it follows inner,
// under_image and wn_error, through which the library reports its state. Later tests cover the
// frame and the title that wn_open draws.
struct OpenTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        wn_start();
        paint_screen();
    }
    // The assertion leaves only this helper at the first wrong cell; the calling test goes on.
    void expect_painted(int top, int bottom, int left, int right) {
        for (int r = top; r <= bottom; r++)
            for (int c = left; c <= right; c++)
                ASSERT_EQ(pcm::cell(r, c), painted(r, c)) << r << "," << c;
    }
};

// ---- Which windows open ----

struct SizeCase {
    const char *name;
    border_def *border;
    int16_t margin, width, height;
    // What wn_open returns, and also the value of inner afterwards: 1 for an open window, 0 for a
    // refused one.
    int16_t opens;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

// At least one text cell must remain. A frame and margins of 1 take four columns and two rows, so
// 5 x 3 is the smallest framed window; with margins alone the least width is 3.
SizeCase kSizes[] = {
    {"framed_5x3", &wn_border_single, 1, 5, 3, 1},
    {"framed_4x3", &wn_border_single, 1, 4, 3, 0},
    {"framed_5x2", &wn_border_single, 1, 5, 2, 0},
    {"bare_1x1", nullptr, 0, 1, 1, 1},
    {"none_style_1x1", &wn_border_none, 0, 1, 1, 1},
    {"bare_margins_3x1", nullptr, 1, 3, 1, 1},
    {"bare_margins_2x1", nullptr, 1, 2, 1, 0},
};

struct Sizes : OpenTest, ::testing::WithParamInterface<SizeCase> {};

TEST_P(Sizes, OpenOrRefuse) {
    const SizeCase &c = GetParam();
    window wn;
    // Edges are inclusive: height 3 from row 5 ends at row 7.
    wn_define_abs(&wn, 5, (int16_t)(5 + c.height - 1), 10, (int16_t)(10 + c.width - 1), c.margin,
                  c.margin, c.border);
    wn.save_under = 1;
    wn_error = 0;
    EXPECT_EQ(wn_open(&wn), c.opens);
    EXPECT_EQ(wn.inner, c.opens);
    if (c.opens) {
        EXPECT_EQ(wn_error, 0);
        EXPECT_NE(wn.under_image, nullptr);
        EXPECT_EQ(wn_close(&wn), 0);
    } else {
        // Error 11 is the refusal for a window that does not fit its frame and margins. Nothing
        // has been saved at that point, so the close below returns -1 and must not touch the
        // screen either.
        EXPECT_EQ(wn_error, 11);
        EXPECT_EQ(wn.under_image, nullptr);
        expect_painted(0, 24, 0, 79);
        EXPECT_EQ(wn_close(&wn), -1);
    }
    expect_painted(0, 24, 0, 79);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sizes, ::testing::ValuesIn(kSizes),
                         [](const auto &info) { return std::string(info.param.name); });

// A negative edge is refused, while an edge past the right or bottom is clipped, as tested further
// down.
TEST_F(OpenTest, NegativeEdgeIsRefused) {
    window wn;
    wn_define(&wn, 2, 2, 5, 20, &wn_border_single);
    wn.left = -1;
    EXPECT_EQ(wn_open(&wn), 0);
    EXPECT_EQ(wn_error, 11);
    expect_painted(0, 24, 0, 79);
}

// A margin of -1 would push the text area out past the window's edge. The style without a frame
// matters: with one, the frame's own cell would make up for it. The loop tries the two margins in
// turn.
TEST_F(OpenTest, NegativeMarginIsRefused) {
    for (int side = 0; side < 2; side++) {
        window wn;
        wn_define_abs(&wn, 0, 1, 0, 5, side ? 0 : -1, side ? -1 : 0, &wn_border_none);
        EXPECT_EQ(wn_open(&wn), 0) << side;
        EXPECT_EQ(wn_error, 11);
        EXPECT_EQ(wn.inner, 0);
        expect_painted(0, 24, 0, 79);
    }
}

// The clipped edges are stored in the record, not just used for drawing. wn_inner(0) returns to
// outer coordinates to read them, and 0xD9 is the frame's lower right corner, now in the last cell
// of the screen.
TEST_F(OpenTest, EdgesAreClippedToTheScreen) {
    window wn;
    wn_define(&wn, 20, 70, 5, 10, &wn_border_single);
    wn.bottom = 40;
    wn.right = 120;
    ASSERT_EQ(wn_open(&wn), 1);
    wn_inner(0, &wn);
    EXPECT_EQ(wn.bottom, 24);
    EXPECT_EQ(wn.right, 79);
    EXPECT_EQ(ch_at(24, 79), 0xD9);
}

// wn_error is not cleared by a successful open, so a caller has to go by the return value or reset
// it first.
TEST_F(OpenTest, SuccessKeepsTheLastError) {
    window wn;
    wn_define(&wn, 2, 2, 5, 20, &wn_border_single);
    wn_error = 11;
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(wn_error, 11);
}

// The position set before opening is dropped.
TEST_F(OpenTest, CursorStartsAtTheTextArea) {
    window wn;
    wn_define(&wn, 3, 7, 6, 20, &wn_border_single);
    wn_goto(3, 3, &wn);
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(wn.row, 0);
    EXPECT_EQ(wn.col, 0);
    wn_puts("X", &wn);
    EXPECT_EQ(pcm::cell(4, 9), 0x1700 | 'X'); // (top + 1, left + 1 + left margin)
    EXPECT_EQ(pcm::cell(4, 8), 0x1720);       // the margin is blank in attr
}

// The caller's own block in image and the background in under_image are separate: open and close
// must leave the first alone and release only the second. After the close the edges are the outer
// ones again.
TEST_F(OpenTest, CloseOfASaveUnderWindowPutsBackTheScreen) {
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    wn.save_under = 1;
    uint8_t *own = (uint8_t *)wn_alloc(20);
    wn.image = own;
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(wn.image, own);
    wn_puts("Printing: something", &wn);
    wn_scroll(1, 7, &wn);
    EXPECT_EQ(wn_close(&wn), 0);
    expect_painted(0, 24, 0, 79);
    EXPECT_EQ(wn.image, own);
    EXPECT_EQ(wn.under_image, nullptr);
    EXPECT_EQ(wn.inner, 0);
    EXPECT_EQ(wn.row, 0);
    EXPECT_EQ(wn.col, 0);
    EXPECT_EQ(wn.top, 0);
    EXPECT_EQ(wn.left, 10);
}

// The window's attribute is 3 at the close, yet the blanks are not written in it; the record still
// holds 3 afterwards.
TEST_F(OpenTest, CloseWithoutSaveUnderBlanksInTheDefaultAttribute) {
    fill_screen('.');
    window wn;
    wn_define(&wn, 2, 5, 6, 30, &wn_border_single);
    wn.attr = 3;
    ASSERT_EQ(wn_open(&wn), 1);
    wn_puts("text", &wn);
    EXPECT_EQ(wn_close(&wn), 0);
    EXPECT_TRUE(screen_matches("close_blanks"));
    EXPECT_EQ(wn.attr, 3);
}

// With no background saved, the close fails with -1 and writes nothing, but it still resets the
// cursor and inner.
TEST_F(OpenTest, CloseOfANeverOpenedSaveUnderWindow) {
    window wn;
    wn_define(&wn, 2, 5, 6, 30, &wn_border_single);
    wn.save_under = 1;
    wn_goto(2, 2, &wn);
    EXPECT_EQ(wn_close(&wn), -1);
    expect_painted(0, 24, 0, 79);
    EXPECT_EQ(wn.row, 0);
    EXPECT_EQ(wn.col, 0);
    EXPECT_EQ(wn.inner, 0);
}

// The background is saved before anything is drawn, so a lack of heap, error 1, leaves the screen
// as it was.
TEST_F(OpenTest, SaveUnderWithoutMemory) {
    window wn;
    wn_define(&wn, 2, 5, 6, 30, &wn_border_single);
    wn.save_under = 1;
    auto blocks = exhaust_heap();
    EXPECT_EQ(wn_open(&wn), 0);
    EXPECT_EQ(wn_error, 1);
    EXPECT_EQ(wn.inner, 0);
    EXPECT_EQ(wn.under_image, nullptr);
    expect_painted(0, 24, 0, 79);
    release_heap(blocks);
}

// The second open has to put the first background back before it saves again. Otherwise it would
// save the window's own frame and text, and the close would leave them on the screen.
TEST_F(OpenTest, OpeningAnOpenWindowReopensOverTheRealBackground) {
    window wn;
    wn_define(&wn, 2, 5, 6, 30, &wn_border_single);
    wn.save_under = 1;
    ASSERT_EQ(wn_open(&wn), 1);
    wn_puts("first", &wn);
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(wn.inner, 1);
    EXPECT_EQ(text_at(3, 7, 5), "     "); // blank again
    EXPECT_EQ(ch_at(2, 5), 0xDA);
    EXPECT_EQ(wn_close(&wn), 0);
    expect_painted(0, 24, 0, 79);
}

// Forty backgrounds of 4000 bytes come to 160,000, more than a 64 KB segment holds, so an open
// that dropped the old block would run out of memory.
TEST_F(OpenTest, ReopeningDoesNotLoseMemory) {
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, &wn_border_double); // 4000-byte background
    wn.save_under = 1;
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(wn_open(&wn), 1) << i;
    EXPECT_EQ(wn_close(&wn), 0);
    expect_painted(0, 24, 0, 79);
}

// Whatever is done to an open save-under window's record, closing it puts back exactly the
// background it saved, where it took it from. Another save-under window is open beside it,
// so that reading past the first one's saved cells would bring the other's onto the screen.
struct RecordChange {
    const char *name;
    std::function<void(window *)> change;
};
void PrintTo(const RecordChange &c, std::ostream *os) { *os << c.name; }

// These changes leave the record disagreeing with the saved block in place, size, page or flags.
// With save_under switched off, the close still has to go by the block it holds.
const RecordChange kChanges[] = {
    {"grown", [](window *w) { wn_place(5, 10, 10, 30, w); }},
    {"moved", [](window *w) { wn_place(15, 40, 3, 5, w); }},
    {"shrunk", [](window *w) { wn_place(6, 11, 1, 2, w); }},
    {"edges_past_the_screen", [](window *w) { w->bottom = 60; w->right = 200; }},
    {"other_page", [](window *w) { w->page = 1; }},
    {"save_under_switched_off", [](window *w) { w->save_under = 0; }},
    {"closed_inner_flag", [](window *w) { wn_inner(0, w); wn_place(0, 0, 25, 80, w); }},
};

struct CloseAfterAChange : OpenTest, ::testing::WithParamInterface<RecordChange> {};

TEST_P(CloseAfterAChange, PutsBackTheSavedBackgroundWhereItWasTaken) {
    window other;
    wn_define_abs(&other, 5, 7, 16, 20, 0, 0, nullptr); // right beside, same rows
    other.save_under = 1;
    ASSERT_EQ(wn_open(&other), 1);
    wn_puts("other", &other);
    for (int i = 0; i < 2048; i++) // page 1, which the window may be moved to
        pc_pokew(pcm::text_seg(), (uint16_t)(4096 + 2 * i), 0x0731);
    // Two whole pages, taken with the other window already open, so its cells are part of what
    // must survive.
    const std::vector<uint8_t> before(pcm::memory() + 0xB8000, pcm::memory() + 0xB8000 + 8192);

    window wn;
    wn_define_abs(&wn, 5, 7, 10, 14, 0, 0, nullptr); // 3 rows of 5: 30 bytes saved
    wn.save_under = 1;
    ASSERT_EQ(wn_open(&wn), 1);
    // Fifteen letters fill the 3 x 5 window, so no cell passes the comparison merely because it
    // was never overwritten.
    wn_puts("abcdefghijklmno", &wn);
    GetParam().change(&wn);
    EXPECT_EQ(wn_close(&wn), 0);

    const std::vector<uint8_t> after(pcm::memory() + 0xB8000, pcm::memory() + 0xB8000 + 8192);
    for (size_t i = 0; i < before.size(); i += 2) {
        // Byte 5000, for example, is page 1, cell 452, which is row 5, column 52.
        int page = (int)(i / 4096), cell = (int)(i % 4096 / 2);
        ASSERT_EQ(after[i] | after[i + 1] << 8, before[i] | before[i + 1] << 8)
            << "page " << page << " row " << cell / 80 << " col " << cell % 80;
    }
    EXPECT_EQ(wn.under_image, nullptr);
    EXPECT_EQ(wn.row, 0);
    EXPECT_EQ(wn.col, 0);
    EXPECT_EQ(wn_close(&other), 0);
    expect_painted(0, 24, 0, 79);
}

INSTANTIATE_TEST_SUITE_P(Changes, CloseAfterAChange, ::testing::ValuesIn(kChanges),
                         [](const auto &info) { return std::string(info.param.name); });

// The window is moved while closed, when its edges are the outer ones. A width of 79 ends at
// column 78 and leaves column 79 alone; a frame and a margin on each side put the text between
// columns 2 and 76.
TEST_F(OpenTest, PlaceAndReopenAsForALongName) {
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    wn.save_under = 1;
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(wn_close(&wn), 0);
    wn_place(0, 0, 8, 79, &wn);
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(ch_at(0, 0), 0xC9);
    EXPECT_EQ(ch_at(0, 78), 0xBB);
    EXPECT_EQ(pcm::cell(0, 79), painted(0, 79));
    EXPECT_EQ(wn.left, 2);
    EXPECT_EQ(wn.right, 76);
    EXPECT_EQ(wn_close(&wn), 0);
    expect_painted(0, 24, 0, 79);
}

// ---- Frame and title ----

TEST_F(OpenTest, DoubleFrameOfTheProgressWindow) {
    fill_screen('.');
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_TRUE(screen_matches("progress_frame"));
}

// The print job's two windows as a file shows them; closing them puts back the screen.
TEST_F(OpenTest, TheJobsTwoWindows) {
    fill_screen(' ');
    window progress, echo;
    show_job_windows(&progress, &echo);
    ASSERT_EQ(progress.inner, 1);
    ASSERT_EQ(echo.inner, 1);
    EXPECT_TRUE(screen_matches("job_windows"));
    EXPECT_EQ(wn_close(&progress), 0);
    EXPECT_EQ(wn_close(&echo), 0);
    for (int r = 0; r < 25; r++)
        EXPECT_EQ(pcm::row_text(r), std::string(80, ' ')) << r;
}

// On the CGA profile the retraces are counted: two rows of 40 with the corners, and six cells on
// each side between them, make 92. A corner written twice would raise the count.
TEST(FrameSnow, WritesEveryFrameCellOnce) {
    fresh(pcm::Profile{pcm::Adapter::cga, false});
    wn_start();
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    pcm::clear_logs();
    wn_draw_border(&wn, wn.border);
    EXPECT_EQ(retrace_starts(), 2u * 40u + 2u * 6u);
}

// border_attr and attr are attribute numbers that the library turns into colours. The margin at
// column 11 takes the window's colour, not the frame's.
TEST_F(OpenTest, BorderAttributeIsTranslated) {
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_single);
    wn.border_attr = 2; // colour 0x71
    wn.attr = 3;        // colour 0x1F
    ASSERT_EQ(wn_open(&wn), 1);
    EXPECT_EQ(pcm::cell(0, 10), 0x7100 | 0xDA);
    EXPECT_EQ(pcm::cell(3, 10), 0x7100 | 0xB3);
    EXPECT_EQ(pcm::cell(3, 11), 0x1F20);
}

// The zero in second place is the horizontal character. Without it neither the sides, the corners
// nor the title are drawn, although the other characters are given, and the whole rectangle is
// blank.
TEST_F(OpenTest, FrameWithoutHorizontalCharacterIsNoFrame) {
    border_def odd = {0x07, 0, '|', '+', '+', '+', '+', 0};
    window wn;
    wn_define(&wn, 2, 5, 6, 30, &odd);
    wn.title = "Title";
    ASSERT_EQ(wn_open(&wn), 1);
    for (int r = 2; r <= 7; r++)
        for (int c = 5; c <= 34; c++)
            ASSERT_EQ(pcm::cell(r, c), 0x1720) << r << "," << c;
    EXPECT_EQ(wn.top, 2); // only the margins come off
    EXPECT_EQ(wn.left, 6);
}

// The record is in text area coordinates during the call, yet the frame belongs on the outer edge,
// so wn_draw_border has to switch over and back. top being 3 again shows that it did.
TEST_F(OpenTest, DrawBorderKeepsCursorAttributeAndState) {
    window wn;
    wn_define(&wn, 2, 5, 6, 30, &wn_border_single);
    ASSERT_EQ(wn_open(&wn), 1);
    wn_goto(2, 3, &wn);
    wn.attr = 5;
    wn_draw_border(&wn, &wn_border_double);
    EXPECT_EQ(ch_at(2, 5), 0xC9);
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 3);
    EXPECT_EQ(wn.attr, 5);
    EXPECT_EQ(wn.inner, 1);
    EXPECT_EQ(wn.top, 3);
    wn_draw_border(&wn, nullptr); // nothing
    EXPECT_EQ(ch_at(2, 5), 0xC9);
}

// Titles on the top line of a window 40 wide: a room of 38 cells from column 1; '=' stands
// for the frame's horizontal character.
std::string word(char c, int n) { return std::string(n, c); }

TEST_F(OpenTest, TitleCuts) {
    struct Case {
        int16_t options;
        std::string title, shown;
    } cases[] = {
        {1, "Report", "Report" + word('=', 32)},
        {0, "Report", "Report" + word('=', 32)},
        // Longer than the room, the 39th character white space: the first 38 appear.
        {1, word('a', 20) + " " + word('b', 17) + " dd", word('a', 20) + " " + word('b', 17)},
        // Longer, no word wrap: cut at the edge.
        {0, word('a', 20) + " " + word('b', 19), word('a', 20) + " " + word('b', 17)},
        // Word wrap: cut after the last space, the rest of the room blanked.
        {1, word('a', 20) + " " + word('b', 19), word('a', 20) + " " + word(' ', 17)},
        // ... or left as the frame when option bit 2 is set.
        {1 | 2, word('a', 20) + " " + word('b', 19), word('a', 20) + " " + word('=', 17)},
        // No space in the room: no title text at all.
        {1, word('x', 45), word('=', 38)},
        // A line feed ends the title; the rest of the room is blanked.
        {1, "ab\ncd", "ab   " + word('=', 33)},
    };
    for (const Case &c : cases) {
        // Each case gets a new machine, so no title is left over from the one before.
        fresh(pcm::Profile{});
        wn_start();
        window wn;
        wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
        wn.options = c.options;
        wn.title = c.title.c_str();
        ASSERT_EQ(wn_open(&wn), 1);
        std::string top;
        for (int col = 11; col <= 48; col++) {
            uint8_t ch = ch_at(0, col);
            // 0xCD is the double frame's horizontal character, so a cell the title left alone
            // reads as '='.
            top += ch == 0xCD ? '=' : (char)ch;
            EXPECT_EQ(attr_at(0, col), 0x17) << col;
        }
        EXPECT_EQ(top, c.shown) << c.title << " options " << c.options;
        EXPECT_EQ(ch_at(0, 10), 0xC9);
        EXPECT_EQ(ch_at(0, 49), 0xBB);
        EXPECT_EQ(wn.row, 0);
        EXPECT_EQ(wn.col, 0);
    }
}

} // namespace
