// Repeated cells, runs, clearing, screen images and their save and restore.
#include "tests/window/support.h"

namespace {

// Checks what the cell-level window calls leave on a simulated PC text screen. The CellsTest
// fixture starts the library and then paints the screen, so that a cell still equal to painted(r,
// c) counts as untouched and a stray write shows up. A test defines a window, places its cursor,
// makes a call and compares the return value, the screen and the cursor; the image tests also
// follow what becomes of the heap block. ShadowCells runs under a multitasker profile instead and
// inspects the screen update request a call sends.
struct CellsTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        wn_start();
        paint_screen();
    }
};

// The window starts at screen row 3, column 10, so cursor (1, 2) is screen cell (4, 12). A count
// of 0 succeeds with 1 and a negative count gives -1, both without writing. A fill leaves the
// cursor where it was, unlike the runs tested below.
TEST_F(CellsTest, FillCounts) {
    window wn;
    wn_define_abs(&wn, 3, 6, 10, 29, 0, 0, nullptr);
    wn_goto(1, 2, &wn);
    EXPECT_EQ(wn_fill('x', 0, &wn), 1);
    EXPECT_EQ(pcm::cell(4, 12), painted(4, 12));
    EXPECT_EQ(wn_fill('x', -1, &wn), -1);
    EXPECT_EQ(pcm::cell(4, 12), painted(4, 12));
    EXPECT_EQ(wn_fill('x', 3, &wn), 1);
    EXPECT_EQ(text_at(4, 11, 5), std::string(1, (char)painted(4, 11)) + "xxx" + (char)painted(4, 15));
    EXPECT_EQ(attr_at(4, 12), 0x17);
    EXPECT_EQ(wn.row, 1);
    EXPECT_EQ(wn.col, 2);
}

// The high byte 0x12 must not leak into the attribute: the cell gets 0x17 from the window and
// 0x41, 'A', from the character.
TEST_F(CellsTest, FillUsesOnlyTheLowByteOfTheCharacter) {
    window wn;
    wn_define_abs(&wn, 3, 6, 10, 29, 0, 0, nullptr);
    wn_fill(0x1241, 1, &wn);
    EXPECT_EQ(pcm::cell(3, 10), 0x1700 | 'A');
}

// A fill ignores the window's right edge and follows video memory. Cell (24, 79) is at offset 3998
// and the page is 4096 bytes long, so of the 60 cells asked for only (4096 - 3998) / 2 = 49 fit.
TEST_F(CellsTest, FillRunsOnInScreenOrderButStopsAtThePageEnd) {
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, nullptr);
    wn_goto(0, 78, &wn);
    wn_fill('y', 4, &wn);
    EXPECT_EQ(text_at(0, 78, 2), "yy");
    EXPECT_EQ(text_at(1, 0, 2), "yy");
    // From the last visible cell of page 0, 60 cells would run into page 1.
    pc_pokew(0xB800, 4096, 0x0755);
    wn_goto(24, 79, &wn);
    EXPECT_EQ(wn_fill('z', 60, &wn), 1);
    EXPECT_EQ(ch_at(24, 79), 'z');
    for (uint16_t off = 4000; off < 4096; off += 2)
        EXPECT_EQ(pc_peekb(0xB800, off), 'z') << off; // the unseen rest of the page
    // The word poked at the first cell of page 1 has to survive.
    EXPECT_EQ(pc_peekw(0xB800, 4096), 0x0755);
}

// A run, unlike a fill, stays between the window's edges and moves the cursor. From (3, 35) in a
// window 40 wide, five cells end the row and five start the next, which leaves the cursor at (4,
// 5).
TEST_F(CellsTest, HrunWrapsToTheNextRow) {
    window wn;
    wn_define_abs(&wn, 2, 9, 0, 39, 0, 0, nullptr);
    wn_goto(3, 35, &wn);
    EXPECT_EQ(wn_hrun('h', 10, &wn), 1);
    EXPECT_EQ(text_at(5, 35, 5), "hhhhh");
    EXPECT_EQ(ch_at(5, 40), (char)painted(5, 40)); // not past the window's right edge
    EXPECT_EQ(text_at(6, 0, 5), "hhhhh");
    EXPECT_EQ(ch_at(6, 5), (char)painted(6, 5));
    EXPECT_EQ(wn.row, 4);
    EXPECT_EQ(wn.col, 5);
}

// The result is 1 while the cursor still lies in the window and 0 once the run has used up the
// last cell. The cursor then rests on the row below the window, row 2 of a window with rows 0 and
// 1.
TEST_F(CellsTest, HrunToTheLastCellReportsTheEnd) {
    window wn;
    wn_define_abs(&wn, 2, 3, 10, 14, 0, 0, nullptr); // 2 rows of 5
    wn_goto(1, 2, &wn);
    EXPECT_EQ(wn_hrun('e', 3, &wn), 0);
    EXPECT_EQ(text_at(3, 12, 3), "eee");
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 0);
    EXPECT_EQ(wn_hrun('e', 1, &wn), 0); // already below: nothing written
    EXPECT_EQ(pcm::cell(4, 10), painted(4, 10));
    // A count of 0 reports 1 even with the cursor below the window, so this result alone does not
    // tell that there is room left.
    EXPECT_EQ(wn_hrun('e', 0, &wn), 1);
}

TEST_F(CellsTest, HrunPastTheEndStopsThere) {
    window wn;
    wn_define_abs(&wn, 2, 3, 10, 14, 0, 0, nullptr);
    wn_goto(1, 0, &wn);
    EXPECT_EQ(wn_hrun('e', 50, &wn), 0);
    EXPECT_EQ(text_at(3, 10, 5), "eeeee");
    EXPECT_EQ(pcm::cell(3, 15), painted(3, 15));
    EXPECT_EQ(pcm::cell(4, 10), painted(4, 10));
}

// A vertical run that passes the bottom row goes on at the top of the next column: from (3, 0) it
// writes (3, 0), (0, 1) and (1, 1) and leaves the cursor at (2, 1).
TEST_F(CellsTest, VrunContinuesInTheNextColumn) {
    window wn;
    wn_define_abs(&wn, 2, 5, 10, 12, 0, 0, nullptr); // 4 rows of 3
    wn_goto(3, 0, &wn);
    EXPECT_EQ(wn_vrun('v', 3, &wn), 1);
    EXPECT_EQ(ch_at(5, 10), 'v');
    EXPECT_EQ(ch_at(2, 11), 'v');
    EXPECT_EQ(ch_at(3, 11), 'v');
    EXPECT_EQ(pcm::cell(4, 11), painted(4, 11));
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 1);
}

// Only one of the five cells fits. The end is reported as for a horizontal run, with the cursor at
// column 0 of the row below the window.
TEST_F(CellsTest, VrunInTheLastCellEndsBelowTheWindow) {
    window wn;
    wn_define_abs(&wn, 2, 5, 10, 12, 0, 0, nullptr);
    wn_goto(3, 2, &wn);
    EXPECT_EQ(wn_vrun('v', 5, &wn), 0);
    EXPECT_EQ(ch_at(5, 12), 'v');
    EXPECT_EQ(pcm::cell(2, 13), painted(2, 13));
    EXPECT_EQ(pcm::cell(6, 12), painted(6, 12));
    EXPECT_EQ(wn.row, 4);
    EXPECT_EQ(wn.col, 0);
}

// The screen is painted again after wn_open, over the frame too, so the comparison shows exactly
// which cells wn_clear itself writes. It also sends the cursor home from (2, 7).
TEST_F(CellsTest, ClearBlanksTheRectangleHeld) {
    window wn;
    wn_define(&wn, 4, 10, 6, 20, &wn_border_single);
    ASSERT_EQ(wn_open(&wn), 1);
    wn_puts("some text", &wn);
    paint_screen();
    wn_goto(2, 7, &wn);
    wn_clear(&wn);
    // Text area rows 5 to 8, columns 12 to 27; frame and margins keep their cells.
    for (int r = 4; r <= 9; r++)
        for (int c = 10; c <= 29; c++) {
            bool text_area = r >= 5 && r <= 8 && c >= 12 && c <= 27;
            if (text_area)
                EXPECT_EQ(pcm::cell(r, c), 0x1720) << r << "," << c;
            else
                EXPECT_EQ(pcm::cell(r, c), painted(r, c)) << r << "," << c;
        }
    EXPECT_EQ(wn.row, 0);
    EXPECT_EQ(wn.col, 0);
}

// ---- Image sizes of the progress window, outer 8 x 40, text area 6 x 36 ----

struct SizeCase {
    // Coords 0 measures the outer rectangle here and 1 the text area; row and col place the
    // cursor, from which most partial regions are measured.
    int16_t coords, region, row, col;
    int16_t bytes;
};
void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << "coords " << c.coords << " region " << c.region << " cursor " << c.row << "," << c.col;
}

struct ImageSize : WindowTest, ::testing::WithParamInterface<SizeCase> {};

// Measuring the text area of a record held in outer coordinates must leave the record in outer
// coordinates, hence the checks on inner, top and left.
TEST_P(ImageSize, Counts) {
    const SizeCase &c = GetParam();
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    wn_goto(c.row, c.col, &wn);
    EXPECT_EQ(wn_image_size(c.coords, c.region, &wn), c.bytes);
    EXPECT_EQ(wn.inner, 0);
    EXPECT_EQ(wn.top, 0);
    EXPECT_EQ(wn.left, 10);
}

// Two bytes a cell. Region 1 runs from the cursor to the end of its row: (40 - 30) * 2 = 20, or
// (36 - 30) * 2 = 12 inside the frame. Region 3 takes the cursor's row and those below, 3 * 40 * 2
// = 240, and region 5 the column from the cursor down, 3 * 2 = 6. The unlisted region 9 counts as
// the whole rectangle, and a cursor column beyond the width gives 0.
INSTANTIATE_TEST_SUITE_P(
    Regions, ImageSize,
    ::testing::Values(SizeCase{0, 4, 0, 0, 640}, SizeCase{1, 4, 0, 0, 432},
                      SizeCase{0, 0, 3, 3, 2}, SizeCase{0, 1, 0, 30, 20},
                      SizeCase{1, 1, 0, 30, 12}, SizeCase{0, 2, 5, 5, 80},
                      SizeCase{0, 3, 5, 0, 240}, SizeCase{0, 5, 5, 0, 6},
                      SizeCase{0, 6, 5, 7, 16}, SizeCase{0, 9, 5, 7, 640},
                      SizeCase{0, 1, 0, 45, 0}));

// The last argument of wn_image is the direction: 0 copies the screen to the buffer, 1 the buffer
// to the screen. Cursor row 4 is screen row 7, so region 3 covers screen rows 7 to 9.
TEST_F(CellsTest, ImageOfTheLowerRowsGoesBackWhereItCameFrom) {
    window wn;
    wn_define_abs(&wn, 3, 9, 20, 39, 0, 0, nullptr); // 7 rows of 20
    wn_goto(4, 6, &wn);
    int16_t size = wn_image_size(0, 3, &wn);
    EXPECT_EQ(size, 3 * 20 * 2);
    uint8_t *buf = (uint8_t *)wn_alloc(size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(wn_image(buf, &wn, 3, 0), size);
    EXPECT_EQ(buf[0], (uint8_t)painted(7, 20));
    EXPECT_EQ(buf[1], (uint8_t)(painted(7, 20) >> 8));
    // Byte 40 starts the second row, since a row is 20 cells of 2 bytes.
    EXPECT_EQ(buf[40], (uint8_t)painted(8, 20)); // rows follow each other without gaps
    EXPECT_EQ(wn.row, 4);
    EXPECT_EQ(wn.col, 6);
    fill_screen('.');
    EXPECT_EQ(wn_image(buf, &wn, 3, 1), size);
    for (int r = 3; r <= 9; r++)
        for (int c = 19; c <= 40; c++) {
            bool back = r >= 7 && c >= 20 && c <= 39;
            EXPECT_EQ(pcm::cell(r, c), back ? painted(r, c) : 0x072E) << r << "," << c;
        }
    wn_free(buf);
}

// Cursor (5, 4) is screen cell (8, 24). Region 5 takes rows 8 and 9, 4 bytes; region 6 takes the
// column's 7 rows from the top, 14 bytes, with the last cell at byte 12. The record's edges and
// cursor must come back unchanged.
TEST_F(CellsTest, ImageOfOneColumnFromTheCursor) {
    window wn;
    wn_define_abs(&wn, 3, 9, 20, 39, 0, 0, nullptr);
    wn_goto(5, 4, &wn);
    uint8_t *buf = (uint8_t *)wn_alloc(14);
    EXPECT_EQ(wn_image(buf, &wn, 5, 0), 4);
    EXPECT_EQ(buf[0], (uint8_t)painted(8, 24));
    EXPECT_EQ(buf[2], (uint8_t)painted(9, 24));
    EXPECT_EQ(wn_image(buf, &wn, 6, 0), 14);
    EXPECT_EQ(buf[0], (uint8_t)painted(3, 24));
    EXPECT_EQ(buf[12], (uint8_t)painted(9, 24));
    EXPECT_EQ(wn.top, 3);
    EXPECT_EQ(wn.left, 20);
    EXPECT_EQ(wn.right, 39);
    EXPECT_EQ(wn.row, 5);
    EXPECT_EQ(wn.col, 4);
    wn_free(buf);
}

// A null buffer or a direction other than 0 and 1 moves nothing and returns 0.
TEST_F(CellsTest, ImageRefusals) {
    window wn;
    wn_define_abs(&wn, 3, 9, 20, 39, 0, 0, nullptr);
    uint8_t *buf = (uint8_t *)wn_alloc(300);
    EXPECT_EQ(wn_image(nullptr, &wn, 4, 0), 0);
    EXPECT_EQ(wn_image(buf, &wn, 4, 2), 0);
    EXPECT_EQ(wn_image(buf, &wn, 4, -1), 0);
    // An image moves whatever location says, and leaves it as it was.
    wn.location = 1;
    EXPECT_EQ(wn_image(buf, &wn, 2, 0), 40);
    EXPECT_EQ(wn.location, 1);
    wn_free(buf);
}

// The record is held in text area coordinates when it is saved, yet the image covers the frame's
// rows and columns as well. Both calls return to inner coordinates afterwards.
TEST_F(CellsTest, SaveAndRestoreTheOuterRectangle) {
    window wn;
    wn_define(&wn, 4, 10, 6, 20, &wn_border_single);
    wn_inner(1, &wn);
    wn_goto(1, 2, &wn);
    EXPECT_EQ(wn_save(&wn), 0);
    ASSERT_NE(wn.image, nullptr);
    EXPECT_EQ(wn.inner, 1);
    EXPECT_EQ(wn.row, 1);
    fill_screen('#');
    EXPECT_EQ(wn_restore(&wn), 0);
    EXPECT_EQ(wn.image, nullptr);
    EXPECT_EQ(wn.inner, 1);
    for (int r = 3; r <= 10; r++)
        for (int c = 9; c <= 30; c++) {
            bool back = r >= 4 && r <= 9 && c >= 10 && c <= 29;
            EXPECT_EQ(pcm::cell(r, c), back ? painted(r, c) : 0x0723) << r << "," << c;
        }
    // With the image gone, a second restore has nothing to put back and says so with -1.
    EXPECT_EQ(wn_restore(&wn), -1);
}

// A failed save leaves image null and sets wn_error to 1, the code for a lack of heap.
TEST_F(CellsTest, SaveWithoutMemory) {
    window wn;
    wn_define(&wn, 4, 10, 6, 20, &wn_border_single);
    wn_inner(1, &wn);
    auto blocks = exhaust_heap();
    EXPECT_EQ(wn_save(&wn), -1);
    EXPECT_EQ(wn_error, 1);
    EXPECT_EQ(wn.image, nullptr);
    EXPECT_EQ(wn.inner, 0); // left in outer coordinates
    release_heap(blocks);
}

TEST_F(CellsTest, SavingTwiceLeavesTheOlderImageToTheCaller) {
    window wn;
    wn_define_abs(&wn, 4, 5, 10, 19, 0, 0, nullptr); // 2 rows of 10
    ASSERT_EQ(wn_save(&wn), 0);
    uint8_t *first = wn.image;
    fill_screen('#');
    ASSERT_EQ(wn_save(&wn), 0);
    uint8_t *second = wn.image;
    ASSERT_NE(second, first);
    // The older block is still the caller's: whole, with the painted cells in it.
    for (int i = 0; i < 20; i++) {
        // A saved cell is the character byte followed by the attribute byte; cell 13, for
        // instance, belongs to row 5, column 13.
        uint16_t cell = (uint16_t)(first[2 * i] | first[2 * i + 1] << 8);
        ASSERT_EQ(cell, painted(4 + i / 10, 10 + i % 10)) << i;
    }
    EXPECT_EQ(wn_restore(&wn), 0); // the second image: '#' back over the rectangle
    EXPECT_EQ(text_at(4, 10, 10), std::string(10, '#'));
    wn.image = first; // and the first, later, with no double free
    EXPECT_EQ(wn_restore(&wn), 0);
    for (int r = 4; r <= 5; r++)
        for (int c = 10; c <= 19; c++)
            EXPECT_EQ(pcm::cell(r, c), painted(r, c)) << r << "," << c;
    EXPECT_EQ(wn.image, nullptr);
}

// The rectangle held has grown to 10 x 40 cells, 800 bytes, while the block has 20. Restoring by
// the record's present edges would read far past the block, so the place and size have to come
// from the time of wn_save.
TEST_F(CellsTest, RestoreAfterTheRecordChangedGoesWhereTheImageWasTaken) {
    window wn;
    wn_define_abs(&wn, 4, 5, 10, 14, 0, 0, nullptr); // 2 rows of 5: 20 bytes
    ASSERT_EQ(wn_save(&wn), 0);
    wn_place(3, 8, 10, 40, &wn); // grown past the saved cells on every side
    fill_screen('#');
    EXPECT_EQ(wn_restore(&wn), 0);
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < 80; c++) {
            bool saved = r >= 4 && r <= 5 && c >= 10 && c <= 14;
            ASSERT_EQ(pcm::cell(r, c), saved ? painted(r, c) : 0x0723) << r << "," << c;
        }
    EXPECT_EQ(wn.top, 3); // the record keeps its new place
    EXPECT_EQ(wn.right, 47);
}

// An image taken with wn_image and hung into the record by hand follows the record's present
// place, unlike one from wn_save. Screen cell (10, 30) therefore shows what was at (4, 10).
TEST_F(CellsTest, ACallersOwnImageGoesOverTheRectangleHeld) {
    window wn;
    wn_define_abs(&wn, 4, 5, 10, 14, 0, 0, nullptr);
    uint8_t *own = (uint8_t *)wn_alloc(wn_image_size(0, 4, &wn));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(wn_image(own, &wn, 4, 0), 20);
    wn_place(10, 30, 2, 5, &wn); // the same size elsewhere: the caller means it to go there
    fill_screen('#');
    wn.image = own;
    EXPECT_EQ(wn_restore(&wn), 0);
    EXPECT_EQ(wn.image, nullptr);
    for (int r = 10; r <= 11; r++)
        for (int c = 30; c <= 34; c++)
            EXPECT_EQ(pcm::cell(r, c), painted(r - 6, c - 20)) << r << "," << c;
    EXPECT_EQ(pcm::cell(4, 10), 0x0723);
}

// ---- One update request per batch while a shadow buffer is in use ----

struct ShadowCells : ::testing::Test {
    void SetUp() override {
        fresh(pcm::Profile{pcm::Adapter::ega, true});
        wn_start();
        // A fatal failure in SetUp keeps the test body from running, so no test counts requests
        // without a shadow buffer.
        ASSERT_EQ(wn_shadow, 1);
        wn_define_abs(&wn, 2, 5, 10, 29, 0, 0, nullptr); // 4 rows of 20
        pcm::clear_logs();
    }
    window wn;
    // Byte offset of a screen cell in the page, comparable with a request's di; cx counts cells.
    uint16_t at(int row, int col) { return (uint16_t)((row * 80 + col) * 2); }
};

// One request spans from the first changed cell to the last, with the unchanged cells between
// them: (4 * 80 + 14) - (3 * 80 + 25) + 1 = 70.
TEST_F(ShadowCells, HrunAcrossRows) {
    wn_goto(1, 15, &wn);
    wn_hrun('h', 10, &wn);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].di, at(3, 25));
    EXPECT_EQ(pcm::update_requests()[0].cx, 70); // (3,25) .. (4,14)
    EXPECT_EQ(text_at(3, 25, 5), "hhhhh");
    EXPECT_EQ(text_at(4, 10, 5), "hhhhh");
    EXPECT_EQ(wn_shadow, 1);
}

// The cursor moves on below the window, but the request must end at the last cell written.
TEST_F(ShadowCells, HrunToTheEndOfTheWindow) {
    wn_goto(3, 10, &wn);
    wn_hrun('h', 10, &wn);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].di, at(5, 20));
    EXPECT_EQ(pcm::update_requests()[0].cx, 10);
}

// From (3, 14) to (5, 14) is two full screen rows and one cell, 161.
TEST_F(ShadowCells, VrunDownOneColumn) {
    wn_goto(1, 4, &wn);
    wn_vrun('v', 3, &wn);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].di, at(3, 14));
    EXPECT_EQ(pcm::update_requests()[0].cx, 2 * 80 + 1);
    EXPECT_EQ(ch_at(5, 14), 'v');
}

// The run starts at (4, 14) but its lowest address is (2, 15), in the next column. A request that
// began at the starting cell would miss the top of that column; the span to (5, 14) is 414 - 175 +
// 1 = 240 cells.
TEST_F(ShadowCells, VrunIntoTheNextColumnCoversBoth) {
    wn_goto(2, 4, &wn);
    wn_vrun('v', 4, &wn); // (2,4) (3,4) then (0,5) (1,5)
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].di, at(2, 15));
    EXPECT_EQ(pcm::update_requests()[0].cx, 3 * 80);
    for (int r : {4, 5})
        EXPECT_EQ(ch_at(r, 14), 'v');
    for (int r : {2, 3})
        EXPECT_EQ(ch_at(r, 15), 'v');
}

// Four rows of 20 cells go out in one request, from (2, 10) to (5, 29).
TEST_F(ShadowCells, ImageToTheScreenOnce) {
    uint8_t *buf = (uint8_t *)wn_alloc(160);
    wn_image(buf, &wn, 4, 0);
    EXPECT_TRUE(pcm::update_requests().empty()); // reading changes nothing
    wn_image(buf, &wn, 4, 1);
    ASSERT_EQ(pcm::update_requests().size(), 1u);
    EXPECT_EQ(pcm::update_requests()[0].di, at(2, 10));
    EXPECT_EQ(pcm::update_requests()[0].cx, 3 * 80 + 20);
    wn_free(buf);
}

} // namespace
