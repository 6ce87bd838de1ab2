// Text output: rows with and without word wrap, option bits, positioned and formatted
// writes, scrolling.
#include "tests/window/support.h"

#include <cstring>

namespace {

// ---- Rows in a text area 8 columns wide ----
// The screen is painted with '.' first, so untouched cells show as '.' and blanked ones as ' '.

struct WrapCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    // Where the cursor starts, counted from the window's top left cell and not from the screen's.
    int16_t row, col;
    // Bits as the cases use them: 1 wraps at words, 2 leaves the rest of a row unblanked, 4 stops
    // after one row, and 8 moves the hardware cursor.
    int16_t options;
    const char *text;
    const char *rows[5]; // the window's 5 rows of 8 cells afterwards
    int16_t cur_row, cur_col;
    int rest; // offset of the returned pointer into text, -1 for null
};
// GoogleTest finds this overload by argument type and prints the name in failures instead of the
// struct's raw bytes.
void PrintTo(const WrapCase &c, std::ostream *os) { *os << c.name; }

// With wrap on, white space after a full row is swallowed up to the next word, so "abcdefgh\nxy"
// leaves no empty row; without wrap the same text does. In past_the_last_row, "one\n" and "two\n"
// use rows 3 and 4, so 8 characters are consumed, the cursor rests on row 5, just below the
// window, and the rest starts at "three". A rest of 9 in the last case points at the terminator,
// which differs from null.
const WrapCase kWraps[] = {
    {"two_words", 0, 0, 1, "hello world",
     {"hello   ", "world   ", "........", "........", "........"}, 1, 5, -1},
    {"long_word_at_col_0", 0, 0, 1, "abcdefghij",
     {"abcdefgh", "ij      ", "........", "........", "........"}, 1, 2, -1},
    {"long_word_at_col_3", 0, 3, 1, "abcdefghij",
     {"........", "abcdefgh", "ij      ", "........", "........"}, 2, 2, -1},
    {"full_row_space_word", 0, 0, 1, "abcdefgh xy",
     {"abcdefgh", "xy      ", "........", "........", "........"}, 1, 2, -1},
    {"full_row_spaces_word", 0, 0, 1, "abcdefgh   xy",
     {"abcdefgh", "xy      ", "........", "........", "........"}, 1, 2, -1},
    {"full_row_line_feed_word", 0, 0, 1, "abcdefgh\nxy",
     {"abcdefgh", "xy      ", "........", "........", "........"}, 1, 2, -1},
    {"no_wrap_full_row_line_feed_word", 0, 0, 0, "abcdefgh\nxy",
     {"abcdefgh", "        ", "xy      ", "........", "........"}, 2, 2, -1},
    {"no_wrap_cuts_words", 0, 0, 0, "hello world",
     {"hello wo", "rld     ", "........", "........", "........"}, 1, 3, -1},
    {"full_row_then_spaces", 0, 0, 1, "abcdefgh  ",
     {"abcdefgh", "        ", "........", "........", "........"}, 1, 0, -1},
    {"full_row_then_line_feed", 0, 0, 1, "abcdefgh\n",
     {"abcdefgh", "        ", "........", "........", "........"}, 1, 0, -1},
    {"exact_fill", 0, 0, 1, "abcdefgh",
     {"abcdefgh", "........", "........", "........", "........"}, 1, 0, -1},
    {"exact_fill_from_col_3", 0, 3, 1, "abcde",
     {"...abcde", "........", "........", "........", "........"}, 1, 0, -1},
    {"ends_with_line_feed", 0, 0, 1, "abc\n",
     {"abc     ", "........", "........", "........", "........"}, 1, 0, -1},
    {"two_line_feeds", 0, 0, 1, "abc\n\nde",
     {"abc     ", "        ", "de      ", "........", "........"}, 2, 2, -1},
    {"empty_blanks_to_the_edge", 1, 2, 1, "",
     {"........", "..      ", "........", "........", "........"}, 1, 2, -1},
    {"carriage_return_and_tab_are_cells", 0, 0, 1, "a\rb\tc",
     {"a\rb\tc   ", "........", "........", "........", "........"}, 0, 5, -1},
    {"space_breaks_but_tab_does_not", 0, 0, 1, "ab\tcdefghij",
     {"ab\tcdefg", "hij     ", "........", "........", "........"}, 1, 3, -1},
    {"high_codes_are_not_white", 0, 0, 1, "abcdefgh\xB0xy",
     {"abcdefgh", "\xB0xy     ", "........", "........", "........"}, 1, 3, -1},
    {"keep_rest", 0, 0, 1 | 2, "hello world",
     {"hello ..", "world...", "........", "........", "........"}, 1, 5, -1},
    {"one_row_only", 2, 0, 1 | 4, "hello world",
     {"........", "........", "hello   ", "........", "........"}, 2, 0, -1},
    {"past_the_last_row", 3, 0, 1, "one\ntwo\nthree",
     {"........", "........", "........", "one     ", "two     "}, 5, 0, 8},
    {"full_last_row_leaves_empty_rest", 4, 0, 1, "abcdefgh ",
     {"........", "........", "........", "........", "abcdefgh"}, 5, 0, 9},
};

struct Wrap : WindowTest, ::testing::WithParamInterface<WrapCase> {};

TEST_P(Wrap, Rows) {
    const WrapCase &c = GetParam();
    wn_start();
    fill_screen('.');
    window wn;
    // The edges are top, bottom, left and right, all inclusive: 5 rows of 8 cells, with window row
    // r on screen row 2 + r.
    wn_define_abs(&wn, 2, 6, 10, 17, 0, 0, nullptr);
    wn.options = c.options;
    wn_goto(c.row, c.col, &wn);
    const char *rest = wn_puts(c.text, &wn);
    for (int r = 0; r < 5; r++)
        EXPECT_EQ(text_at(2 + r, 10, 8), c.rows[r]) << "row " << r;
    EXPECT_EQ(wn.row, c.cur_row);
    EXPECT_EQ(wn.col, c.cur_col);
    // These compare addresses, not characters: the result must point into the very text that was
    // passed.
    if (c.rest < 0)
        EXPECT_EQ(rest, nullptr);
    else
        EXPECT_EQ(rest, c.text + c.rest);
    // Nothing outside the window.
    EXPECT_EQ(text_at(2, 0, 10), "..........");
    EXPECT_EQ(text_at(7, 10, 8), "........");
    for (int r = 2; r <= 6; r++)
        EXPECT_EQ(ch_at(r, 18), '.');
}

INSTANTIATE_TEST_SUITE_P(Cases, Wrap, ::testing::ValuesIn(kWraps),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowTest, TextAndBlanksTakeTheTranslatedAttribute) {
    wn_start();
    fill_screen('.');
    window wn;
    wn_define_abs(&wn, 2, 6, 10, 17, 0, 0, nullptr);
    // The attribute is an index into a map of colours, here the library's own because the window
    // has none set.
    wn.attr = 3; // colour 0x1F
    wn_puts("ab", &wn);
    EXPECT_EQ(attr_at(2, 10), 0x1F);
    EXPECT_EQ(attr_at(2, 17), 0x1F); // blank
    EXPECT_EQ(attr_at(2, 18), 0x07);
    // The index is masked with 31, so a window's own map needs all 32 entries even when a test
    // uses one. It must also outlive the writes, since the window holds only a pointer.
    uint8_t own[32] = {};
    own[3] = 0x4E;
    wn.attr_map = own;
    wn_puts_at(1, 0, "c", &wn);
    EXPECT_EQ(pcm::cell(3, 10), 0x4E00 | 'c');
}

// The index is taken as attr & 31, so 35 gives 3 and 255 gives 31. Without the mask, both would
// read beyond the map.
TEST_F(WindowTest, AttributeIndexPastTheMapWrapsRound) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 2, 6, 10, 17, 0, 0, nullptr);
    wn.attr = 32 + 3; // read as index 3
    wn_puts("a", &wn);
    EXPECT_EQ(attr_at(2, 10), 0x1F);
    wn.attr = 255; // index 31
    wn_puts_at(1, 0, "b", &wn);
    EXPECT_EQ(attr_at(3, 10), 0x00);
}

TEST_F(WindowTest, WithoutTranslationTheAttributeIsWrittenAsIs) {
    // Set after the fixture's reset. With translation left on, 0x4E would be taken as index 0x4E &
    // 31 = 14 and the cell would get that entry's colour.
    wn_translate = 0;
    wn_start();
    window wn;
    wn_define_abs(&wn, 2, 6, 10, 17, 0, 0, nullptr);
    wn.attr = 0x4E;
    wn_puts("a", &wn);
    EXPECT_EQ(pcm::cell(2, 10), 0x4E00 | 'a');
}

TEST_F(WindowTest, BelowTheWindowWithoutScrollWritesNothing) {
    wn_start();
    fill_screen('.');
    window wn;
    wn_define_abs(&wn, 2, 4, 10, 17, 0, 0, nullptr);
    wn.scroll = 0;
    // The window has rows 0 to 2, so row 3 is the first one below it. The loop at the end runs to
    // screen row 5 because a stray write would land there.
    wn_goto(3, 0, &wn);
    const char *text = "more";
    EXPECT_EQ(wn_puts(text, &wn), text);
    for (int r = 2; r <= 5; r++)
        EXPECT_EQ(text_at(r, 10, 8), "........");
}

TEST_F(WindowTest, BelowTheWindowWithScrollAddsOneLine) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 2, 4, 10, 17, 0, 0, nullptr);
    // Three line feeds fill the three rows and leave the cursor on row 3. Nothing scrolls yet: the
    // scroll is put off until the next write, so C stays on the last row until D arrives.
    wn_puts("A\nB\nC\n", &wn);
    EXPECT_EQ(wn.row, 3);
    EXPECT_EQ(wn_puts("D", &wn), nullptr);
    EXPECT_EQ(text_at(2, 10, 8), "B       ");
    EXPECT_EQ(text_at(3, 10, 8), "C       ");
    EXPECT_EQ(text_at(4, 10, 8), "D       ");
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 1);
    // A call that starts inside fills the last row and hands back the rest; the next call
    // scrolls once more.
    const char *text = "\nE\nF";
    // The line feed ends D's row and the cursor drops below the window, so this call stops without
    // scrolling and returns "E\nF".
    EXPECT_EQ(wn_puts(text, &wn), text + 1);
    EXPECT_EQ(text_at(4, 10, 8), "D       ");
    // This call starts below the window, so it scrolls one line, writes E, consumes its line feed
    // and stops again with only "F" left.
    EXPECT_EQ(wn_puts(text + 1, &wn), text + 3);
    EXPECT_EQ(text_at(3, 10, 8), "D       ");
    EXPECT_EQ(text_at(4, 10, 8), "E       ");
}

TEST_F(WindowTest, EchoWindowWithoutWrapContinuesOnTheNextRow) {
    wn_start();
    window echo;
    // The border takes one row at the top and two columns on each side, so the text area starts at
    // screen row 10, column 2 and is 76 cells wide. Of 100 digits, 76 fill the first row and 24 go
    // on the next, whose other 52 cells are blanked.
    wn_define(&echo, 9, 0, 14, 80, &wn_border_single);
    echo.save_under = 1;
    echo.scroll = 0;
    echo.options = 0;
    ASSERT_EQ(wn_open(&echo), 1);
    std::string line;
    for (int i = 0; i < 100; i++)
        line += (char)('0' + i % 10);
    EXPECT_EQ(wn_puts(line.c_str(), &echo), nullptr);
    EXPECT_EQ(text_at(10, 2, 76), line.substr(0, 76));
    EXPECT_EQ(text_at(11, 2, 24), line.substr(76));
    EXPECT_EQ(text_at(11, 26, 52), std::string(52, ' '));
    EXPECT_EQ(echo.row, 1);
    EXPECT_EQ(echo.col, 24);
    wn_close(&echo);
}

TEST_F(WindowTest, RoomPastTheBufferIsCutToOneScreenRow) {
    wn_start();
    fill_screen('.');
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, nullptr);
    std::string text(120, 'x');
    // The room claimed is 120 cells but a screen row has 80, so 80 characters are written and the
    // result points at the 81st. The other 40 must not spill into row 1, though the cursor moves
    // there.
    const char *rest = wn_put_line(text.c_str(), 120, &wn);
    EXPECT_EQ(rest, text.c_str() + 80);
    EXPECT_EQ(pcm::row_text(0), std::string(80, 'x'));
    EXPECT_EQ(pcm::row_text(1), std::string(80, '.'));
    EXPECT_EQ(wn.row, 1);
}

TEST_F(WindowTest, NoRoomMovesToTheNextRow) {
    wn_start();
    fill_screen('.');
    window wn;
    wn_define_abs(&wn, 0, 24, 0, 79, 0, 0, nullptr);
    const char *text = "abc";
    // No character is consumed and no cell is blanked, yet the cursor still advances a row.
    EXPECT_EQ(wn_put_line(text, 0, &wn), text);
    EXPECT_EQ(wn.row, 1);
    EXPECT_EQ(pcm::row_text(0), std::string(80, '.'));
}

TEST_F(WindowTest, SyncOptionMovesTheHardwareCursorAfterEachRow) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 2, 6, 10, 17, 0, 0, nullptr);
    wn.options = 1 | 8;
    // Cleared after set-up so that only cursor moves made by wn_puts are counted.
    pcm::clear_logs();
    wn_puts("ab\ncd", &wn);
    auto moves = video_calls(0x02);
    ASSERT_EQ(moves.size(), 2u);
    // INT 10h function 02h takes the row in DH and the column in DL. After "ab\n" the cursor is at
    // window row 1, column 0, which is screen 3, 10; after "cd" it is at 3, 12.
    EXPECT_EQ(moves[0].in.dx, (3 << 8) | 10);
    EXPECT_EQ(moves[1].in.dx, (3 << 8) | 12);
}

// ---- Positioned writes in the progress window's 36-column text area ----

struct AtCase {
    // -1 centres the text and -2 sets it against the right edge; another negative value such as -7
    // gives column 0.
    int16_t col;
    int length;
    int16_t expected_col;
};
// These cases have no names and are numbered by GoogleTest, so this text is what tells a failing
// one apart.
void PrintTo(const AtCase &c, std::ostream *os) { *os << "col " << c.col << " length " << c.length; }

struct At : WindowTest, ::testing::WithParamInterface<AtCase> {};

TEST_P(At, Aligns) {
    const AtCase &c = GetParam();
    wn_start();
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    ASSERT_EQ(wn_open(&wn), 1);
    std::string text(c.length, 'n');
    wn_puts_at(1, c.col, text.c_str(), &wn);
    // Stays -1 when no 'n' is found, which matches no expected column, so missing text fails the
    // test. The text area is screen columns 12 to 47, and its row 1 is screen row 2.
    int first = -1;
    for (int col = 12; col <= 47; col++)
        if (ch_at(2, col) == 'n') {
            first = col - 12;
            break;
        }
    EXPECT_EQ(first, c.expected_col);
}

// Centring rounds down: 8 characters in 36 columns give (36 - 8) / 2 = 14, and 7 give 29 / 2 = 14
// too. Right alignment of 3 gives 36 - 3 = 33. Text wider than the area, such as 41, starts at
// column 0 and not at a negative one.
INSTANTIATE_TEST_SUITE_P(Cases, At,
                         ::testing::Values(AtCase{-1, 8, 14}, AtCase{-1, 7, 14}, AtCase{-1, 35, 0},
                                           AtCase{-1, 41, 0}, AtCase{-2, 3, 33}, AtCase{-2, 36, 0},
                                           AtCase{-2, 40, 0}, AtCase{5, 3, 5}, AtCase{-7, 3, 0}));

TEST_F(WindowTest, PutsAtWithoutTextDoesNothing) {
    wn_start();
    window wn;
    wn_define(&wn, 0, 10, 8, 40, nullptr);
    wn_goto(2, 2, &wn);
    // The null text is handled before the position is applied, so the cursor stays at 2, 2 and
    // does not move to 4, 4.
    EXPECT_EQ(wn_puts_at(4, 4, nullptr, &wn), nullptr);
    EXPECT_EQ(wn.row, 2);
    EXPECT_EQ(wn.col, 2);
}

// ---- Formatted writes ----

TEST_F(WindowTest, PrintfErrorOpening) {
    wn_start();
    window wn;
    wn_define(&wn, 0, 10, 8, 40, &wn_border_double);
    ASSERT_EQ(wn_open(&wn), 1);
    wn_clear(&wn);
    // The second line feed makes a blank row of its own, and the last one leaves the cursor at the
    // start of row 3 without blanking that row.
    EXPECT_EQ(wn_printf(&wn, "Error opening:\n\n%s\n", "x"), 1);
    EXPECT_EQ(text_at(1, 12, 36), "Error opening:" + std::string(22, ' '));
    EXPECT_EQ(text_at(2, 12, 36), std::string(36, ' '));
    EXPECT_EQ(text_at(3, 12, 36), "x" + std::string(35, ' '));
    EXPECT_EQ(wn.row, 3);
    EXPECT_EQ(wn.col, 0);
    EXPECT_EQ(wn_error, 0);
}

TEST_F(WindowTest, PrintfCutsTextLongerThanItsBuffer) {
    wn_start();
    fill_screen('.');
    window wn;
    wn_define_abs(&wn, 0, 4, 0, 79, 0, 0, nullptr);
    std::string text(200, 'x');
    // Of the 200 characters 132 are kept, 80 on the first row and 52 on the second. The cut is not
    // reported: the result is still 1.
    EXPECT_EQ(wn_printf(&wn, "%s", text.c_str()), 1);
    EXPECT_EQ(pcm::row_text(0), std::string(80, 'x'));
    EXPECT_EQ(pcm::row_text(1), std::string(52, 'x') + std::string(28, ' '));
    EXPECT_EQ(pcm::row_text(2), std::string(80, '.'));
}

// The cutting test shows that 132 characters fit in the buffer, so 600 buffers never freed would
// need at least 79,200 bytes, more than the segment's 65,536, and a later call would return 0.
TEST_F(WindowTest, PrintfGivesItsBufferBack) {
    wn_start();
    window wn;
    wn_define_abs(&wn, 0, 4, 0, 79, 0, 0, nullptr);
    // More calls than the 64 KiB data segment could hold buffers for.
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(wn_printf(&wn, "%d", i), 1) << i;
}

TEST_F(WindowTest, PrintfWithoutMemoryWritesNothing) {
    wn_start();
    fill_screen('.');
    window wn;
    wn_define_abs(&wn, 0, 4, 0, 79, 0, 0, nullptr);
    // Taken after set-up, so that the formatting buffer is the allocation that fails. The checks
    // that follow are EXPECT and not ASSERT, so the blocks are released even when one fails.
    auto blocks = exhaust_heap();
    EXPECT_EQ(wn_printf(&wn, "%s", "text"), 0);
    EXPECT_EQ(wn_error, 1);
    EXPECT_EQ(pcm::row_text(0), std::string(80, '.'));
    release_heap(blocks);
}

// ---- Scrolling a window of 3 rows whose rows begin with A, B and C ----

struct ScrollCase {
    const char *name;
    // Direction 6 scrolls up and 7 down, the same numbers as the BIOS scroll functions. The row is
    // where the cursor starts, with its column always 4.
    int16_t lines, direction, row;
    // A space stands for a row that must be blank over its whole width.
    const char *first_letters; // column 0 of the three rows afterwards
    int16_t row_after, col_after;
};
void PrintTo(const ScrollCase &c, std::ostream *os) { *os << c.name; }

// The cursor follows the text it was on: up one takes row 2 to 1 but leaves row 0 at 0, and down
// one takes row 2 to 3, just below the window. A count of 0, or of 3 or more, clears the window
// and sets column 0; the row becomes 3 when scrolling down by the height or more, else 0. A
// negative count or unknown direction changes nothing, and the call still returns 1.
const ScrollCase kScrolls[] = {
    {"up_one", 1, 6, 2, "BC ", 1, 4},
    {"up_one_from_row_0", 1, 6, 0, "BC ", 0, 4},
    {"down_one", 1, 7, 0, " AB", 1, 4},
    {"down_one_from_the_last_row", 1, 7, 2, " AB", 3, 4},
    {"up_two", 2, 6, 2, "C  ", 0, 4},
    {"down_two", 2, 7, 0, "  A", 2, 4},
    {"zero_clears", 0, 6, 2, "   ", 0, 0},
    {"zero_clears_down", 0, 7, 2, "   ", 0, 0},
    {"height_up_clears", 3, 6, 1, "   ", 0, 0},
    {"height_down_clears_below", 3, 7, 1, "   ", 3, 0},
    {"more_than_height_down", 9, 7, 1, "   ", 3, 0},
    {"negative_does_nothing", -1, 6, 1, "ABC", 1, 4},
    {"other_direction_does_nothing", 1, 5, 1, "ABC", 1, 4},
};

struct Scroll : WindowTest, ::testing::WithParamInterface<ScrollCase> {};

TEST_P(Scroll, MovesRows) {
    const ScrollCase &c = GetParam();
    wn_start();
    // The pattern gives neighbouring cells different values, so a cell shifted from outside the
    // window shows up in the checks at the end.
    paint_screen();
    window wn;
    wn_define_abs(&wn, 10, 12, 20, 29, 0, 0, nullptr);
    wn_puts("A row\nB row\nC row", &wn);
    // Must follow wn_puts, which leaves the cursor after its own text.
    wn_goto(c.row, 4, &wn);
    EXPECT_EQ(wn_scroll(c.lines, c.direction, &wn), 1);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(ch_at(10 + r, 20), c.first_letters[r]) << "row " << r;
        // The nine cells after the letter are checked too, to show that whole rows moved and not
        // just column 0.
        if (c.first_letters[r] != ' ')
            EXPECT_EQ(text_at(10 + r, 21, 9), " row     ");
        else
            EXPECT_EQ(text_at(10 + r, 20, 10), std::string(10, ' '));
    }
    EXPECT_EQ(wn.row, c.row_after);
    EXPECT_EQ(wn.col, c.col_after);
    // The screen around the window is as painted.
    for (int r = 9; r <= 13; r++) {
        EXPECT_EQ(pcm::cell(r, 19), painted(r, 19));
        EXPECT_EQ(pcm::cell(r, 30), painted(r, 30));
    }
    // With the columns checked above, this closes a one-cell ring around the window, corners
    // included.
    for (int col = 20; col <= 29; col++) {
        EXPECT_EQ(pcm::cell(9, col), painted(9, col));
        EXPECT_EQ(pcm::cell(13, col), painted(13, col));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Scroll, ::testing::ValuesIn(kScrolls),
                         [](const auto &info) { return std::string(info.param.name); });

// A plain TEST, because the WindowTest fixture would build the default machine and this case needs
// a CGA profile.
TEST(ScrollSnow, MovesEachCellWithTwoWaits) {
    fresh(pcm::Profile{pcm::Adapter::cga, false});
    wn_start();
    window wn;
    wn_define_abs(&wn, 10, 12, 20, 29, 0, 0, nullptr);
    wn_puts("A\nB\nC", &wn);
    wn_scroll(1, 6, &wn);
    EXPECT_EQ(ch_at(10, 20), 'B');
    EXPECT_EQ(ch_at(11, 20), 'C');
    EXPECT_EQ(ch_at(12, 20), ' ');
    // Interrupts must be enabled when the scroll returns; with the flag left clear, the processor
    // would hold off maskable interrupts such as the timer's.
    EXPECT_TRUE(pc_flags() & PC_IF);
}

} // namespace
