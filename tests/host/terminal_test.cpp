// The terminal backends: code page 437, attributes, redraw by differences (checked against
// libvterm as the model of a terminal), terminfo, key parsing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "pc/host/machine/machine.h"
#include "pc/host/linux/terminal/terminal.h"

namespace {

// Adapter around put_utf8, which appends to a string that may already hold text; here the string
// starts empty, so the result is the one encoded character.
std::string utf8(uint32_t u) {
    std::string s;
    real::put_utf8(&s, u);
    return s;
}

// Python's cp437 codec is an independent oracle for the upper half and the printable range.
TEST(Cp437, MatchesPythonCodecFor32To254) {
    FILE *p = popen("python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(32,255)).decode('cp437')"
                    ".encode('utf-8'))\"",
                    "r");
    ASSERT_NE(p, nullptr);
    std::string oracle;
    char buf[4096];
    size_t n;
    // Reads until end of file, since a pipe may hand over the UTF-8 text in pieces and even split
    // a character between two reads.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        oracle.append(buf, n);
    // pclose gives the exit status, so a missing or failing python3 stops the test here instead of
    // showing up as a confusing text difference.
    ASSERT_EQ(pclose(p), 0);
    std::string ours;
    // Covers the same 223 codes as range(32,255), whose end is exclusive. 0x7F is put in as the
    // raw byte because Python decodes it to U+007F, while cp437_unicode gives the house glyph
    // U+2302 that the next test expects.
    for (int c = 32; c < 255; c++)
        ours += c == 0x7F ? std::string("\x7f") : utf8(real::cp437_unicode((uint8_t)c));
    EXPECT_EQ(ours, oracle);
}

TEST(Cp437, ControlRangeShowsTheCharacterGeneratorGlyphs) {
    // These are codes where the screen shows a glyph and a codec would give a control character.
    // 0x00 must come out as a space, and 0xFF stands here because the oracle's range stops at 254.
    struct { uint8_t c; uint32_t u; } cases[] = {
        {0x00, 0x20}, {0x01, 0x263A}, {0x02, 0x263B}, {0x03, 0x2665}, {0x07, 0x2022}, {0x0D, 0x266A},
        {0x0C, 0x2640}, {0x10, 0x25BA}, {0x1A, 0x2192}, {0x1F, 0x25BC}, {0x7F, 0x2302}, {0xFF, 0x00A0}};
    for (auto &k : cases)
        EXPECT_EQ(real::cp437_unicode(k.c), k.u) << (int)k.c;
    // The job's frames: double and single line borders, the block border's shade.
    EXPECT_EQ(utf8(real::cp437_unicode(0xC9)) + utf8(real::cp437_unicode(0xCD)) + utf8(real::cp437_unicode(0xBB)),
              "╔═╗");
    EXPECT_EQ(utf8(real::cp437_unicode(0xDA)) + utf8(real::cp437_unicode(0xC4)) + utf8(real::cp437_unicode(0xB3)),
              "┌─│");
    EXPECT_EQ(utf8(real::cp437_unicode(0xB2)), "▓");
}

// ---- terminfo ----

real::TermCaps caps_of(const char *term, bool utf8 = true) {
    real::TermCaps c;
    std::string why;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // TermCaps can't do. On failure the caller goes on with whatever c holds.
    EXPECT_TRUE(real::load_caps(term, -1, &c, &why)) << term << ": " << why;
    // Set after loading, so the test's choice of output encoding holds whatever load_caps stored.
    c.utf8 = utf8;
    return c;
}

TEST(Terminfo, EntriesGiveWhatTheyHave) {
    real::TermCaps x = caps_of("xterm-256color");
    EXPECT_EQ(x.colors, 256);
    // Rows and columns are counted from 0 on our side and from 1 in the escape sequence, so row 4,
    // column 9 becomes 5;10.
    EXPECT_EQ(real::tparm_text(x.cup, 4, 9), "\x1b[5;10H");
    EXPECT_EQ(x.civis, "\x1b[?25l");
    // Searched for, not compared whole, because an entry may put other sequences around the switch
    // to the alternate screen.
    EXPECT_NE(x.enter.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(x.leave.find("\x1b[?1049l"), std::string::npos);
    EXPECT_EQ(x.acs[(int)'q'], 'q');
    real::TermCaps v = caps_of("vt100");
    EXPECT_EQ(v.colors, 0);
    EXPECT_TRUE(v.setaf.empty());
    EXPECT_EQ(v.smacs, "\x0e"); // shift out, padding taken out
    EXPECT_EQ(real::tparm_text(v.cup, 0, 0), "\x1b[1;1H");
    EXPECT_FALSE(v.last_cell_scrolls); // auto margins, but the VT100 holds the wrap
}

TEST(Terminfo, TerminalsThatCannotShowAScreenSayWhy) {
    struct { const char *term; const char *why; } cases[] = {
        {"dumb", "the terminal (TERM=dumb) cannot move its cursor"},
        {"no-such-terminal-type", "no terminfo entry for TERM=no-such-terminal-type"},
        {"", "TERM is not set"},
    };
    // Each case gets fresh caps and a fresh message, so no text from one refusal can satisfy the
    // next.
    for (auto &k : cases) {
        real::TermCaps c;
        std::string why;
        EXPECT_FALSE(real::load_caps(k.term, -1, &c, &why)) << k.term;
        EXPECT_EQ(why, k.why);
    }
}

// ---- attributes ----

TEST(Attributes, ColourAndMonochromeLooks) {
    real::TermCaps ansi = real::ansi_caps(), eight = caps_of("xterm"), none = caps_of("vt100");
    // Each expected string begins with the terminal's own reset, so the result doesn't depend on
    // the attribute in force before. For 0x1F in colour, the low digit 15 is colour 7 with the
    // bright bit, giving 90 + 7 = 97; the high digit is CGA blue 1, which is ANSI 4, giving 44. On
    // the 8-colour entry the same bright bit becomes bold with 37.
    struct { const real::TermCaps *caps; uint8_t attr; bool mono; const char *sgr; } cases[] = {
        {&ansi, 0x07, false, "\x1b[0m\x1b[37m\x1b[40m"}, // light grey on black
        {&ansi, 0x1F, false, "\x1b[0m\x1b[97m\x1b[44m"}, // bright white on blue
        {&ansi, 0x71, false, "\x1b[0m\x1b[34m\x1b[47m"}, // blue on light grey
        {&ansi, 0x04, false, "\x1b[0m\x1b[31m\x1b[40m"}, // red: CGA 4 is ANSI 1
        {&ansi, 0x16, false, "\x1b[0m\x1b[33m\x1b[44m"}, // brown on blue
        {&ansi, 0x84, false, "\x1b[0m\x1b[31m\x1b[40m"}, // blink bit: not shown
        {&ansi, 0x07, true, "\x1b[0m"},                  // normal
        {&ansi, 0x0F, true, "\x1b[0m\x1b[1m"},           // bold
        {&ansi, 0x70, true, "\x1b[0m\x1b[7m"},           // reverse
        {&ansi, 0x01, true, "\x1b[0m\x1b[4m"},           // underline
        {&ansi, 0x09, true, "\x1b[0m\x1b[1m\x1b[4m"},    // bold underline
        {&ansi, 0x8F, true, "\x1b[0m\x1b[1m"},           // blinking bold: bold
        {&ansi, 0x00, true, "\x1b[0m"},                  // invisible (drawn as blanks)
        {&eight, 0x1F, false, "\x1b(B\x1b[m\x1b[1m\x1b[37m\x1b[44m"}, // 8 colours: intensity is bold
        {&none, 0x1F, false, "\x1b[m\x0f\x1b[1m"},               // no colours: bright on dark is bold
        {&none, 0x71, false, "\x1b[m\x0f\x1b[7m"},               // dark on light is reverse
        {&none, 0x07, false, "\x1b[m\x0f"},
    };
    for (auto &k : cases)
        EXPECT_EQ(real::sgr_for(*k.caps, k.attr, k.mono), k.sgr) << std::hex << (int)k.attr << " mono " << k.mono;
}

// ---- the renderer against a model terminal ----

// libvterm as the terminal: bytes in, cells, attributes and cursor out.
struct Model {
    // Owned by the model: made in the constructor and freed in the destructor, so a Model is
    // handed around by reference.
    VTerm *vt;
    // Belongs to vt and goes away with it, so it is not freed separately.
    VTermScreen *screen;
    // Kept up to date by settermprop, since libvterm reports cursor visibility through that
    // callback; the position is asked for directly in cursor().
    bool cursor_visible = true;
    int rows, cols;

    Model(int r, int c) : rows(r), cols(c) {
        vt = vterm_new(r, c);
        // Without UTF-8 mode the model would take the bytes of a multi-byte character as separate
        // characters.
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        // Static because libvterm keeps the pointer and not a copy of the table. The entries are
        // positional: settermprop has to stay in the fourth slot.
        static const VTermScreenCallbacks cb = {nullptr, nullptr, nullptr, settermprop,
                                                nullptr, nullptr, nullptr, nullptr};
        // The model's own address is the user pointer that settermprop casts back, so the
        // callbacks are tied to this very object.
        vterm_screen_set_callbacks(screen, &cb, this);
        // A hard reset is needed before first use; coming after the callbacks are set, it also
        // reports the initial cursor visibility to the model.
        vterm_screen_reset(screen, 1);
    }
    ~Model() { vterm_free(vt); }
    static int settermprop(VTermProp prop, VTermValue *val, void *user) {
        if (prop == VTERM_PROP_CURSORVISIBLE)
            static_cast<Model *>(user)->cursor_visible = val->boolean;
        return 1;
    }
    void feed(const std::string &s) { vterm_input_write(vt, s.data(), s.size()); }
    VTermScreenCell cell(int r, int c) const {
        VTermScreenCell k;
        vterm_screen_get_cell(screen, VTermPos{r, c}, &k);
        return k;
    }
    uint32_t ch(int r, int c) const {
        // libvterm stores 0 for a cell that was erased or never written. Mapping it to a space
        // makes an erased cell equal to one drawn as a blank, which look the same on a screen.
        uint32_t u = cell(r, c).chars[0];
        return u ? u : ' ';
    }
    VTermPos cursor() const {
        VTermPos p;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &p);
        return p;
    }
    // The screen as text: one line a row, trailing blanks kept.
    std::string text() const {
        std::string s;
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++)
                real::put_utf8(&s, ch(r, c));
            s += "\n";
        }
        return s;
    }
};

// A colour that isn't a palette index, such as an RGB one, gives -1. No CGA attribute maps to -1,
// so a cell drawn without its palette colour can't pass by chance.
int colour_index(const VTermColor &c) { return VTERM_COLOR_IS_INDEXED(&c) ? c.indexed.idx : -1; }

// CGA has blue in bit 0 and red in bit 2, ANSI the other way round, so the table swaps those two
// bits: brown 6 (110) becomes 3 (011).
const int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7}; // CGA colour number to ANSI

// Rows lie kFrameStride cells apart whatever cols is, so a 40-column frame uses the same indexes
// as an 80-column one. Many tests below write that stride as 132. The fill 0x0720 is a space in
// light grey on black.
real::Frame blank_frame(int cols = 80) {
    real::Frame f;
    f.rows = 25;
    f.cols = cols;
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < cols; c++)
            f.cells[r * real::kFrameStride + c] = 0x0720;
    return f;
}

// Packs attribute and character into one word: 0x1F and 'A' give 0x1F41. The cast to uint8_t
// matters for line-drawing bytes such as 0xC9, which as a signed char would extend into the
// attribute's bits. There is no clipping, so the caller keeps the text within the row.
void put_text(real::Frame *f, int row, int col, const char *text, uint8_t attr) {
    for (int i = 0; text[i]; i++)
        f->cells[row * real::kFrameStride + col + i] = (uint16_t)(attr << 8 | (uint8_t)text[i]);
}

// Checks every cell of the model against a colour frame drawn on a 16-colour UTF-8 terminal.
void expect_shows(const Model &m, const real::Frame &f, const char *what) {
    int wrong = 0;
    for (int r = 0; r < f.rows; r++)
        for (int c = 0; c < f.cols; c++) {
            uint16_t cell = f.cells[r * real::kFrameStride + c];
            uint8_t ch = (uint8_t)cell, attr = (uint8_t)(cell >> 8);
            VTermScreenCell k = m.cell(r, c);
            // In monochrome, an attribute with no bits in 0x77 is invisible: 0x00, 0x08, 0x80 and
            // 0x88. The terminal must then show a blank, whatever the character byte says.
            uint32_t want = f.mono && (attr & 0x77) == 0 ? ' ' : real::cp437_unicode(ch);
            bool ok = (k.chars[0] ? k.chars[0] : ' ') == want;
            if (f.mono) {
                int fg = attr & 7, bg = (attr >> 4) & 7;
                bool visible = (attr & 0x77) != 0;
                // Bold comes from bit 3, reverse needs 0 on 7 and underline needs 1 on 0. So 0x09
                // is bold and underlined, 0x78 bold and reversed, and 0x71 neither reversed nor
                // underlined. Colours aren't compared in this branch.
                ok = ok && k.attrs.bold == (visible && (attr & 8) ? 1u : 0u) &&
                     k.attrs.reverse == (visible && bg == 7 && fg == 0 ? 1u : 0u) &&
                     (k.attrs.underline != 0) == (visible && fg == 1 && bg == 0);
            } else {
                // For 0x1F the foreground index is 7 + 8 = 15 and the background 4. The mask on
                // the background drops bit 7, so a blinking cell is expected to look like a steady
                // one.
                ok = ok && colour_index(k.fg) == kAnsiOf[attr & 7] + (attr & 8) &&
                     colour_index(k.bg) == kAnsiOf[(attr >> 4) & 7];
            }
            // Reports at most five cells, as one misplaced cursor move can put a whole screen
            // wrong.
            if (!ok && wrong++ < 5)
                ADD_FAILURE() << what << ": cell " << r << "," << c << " shows U+" << std::hex << k.chars[0]
                              << " fg " << colour_index(k.fg) << " bg " << colour_index(k.bg) << " bold "
                              << k.attrs.bold << " for " << cell;
        }
    // A hidden cursor is only checked for being hidden; the terminal may have left it anywhere.
    if (f.cursor_on) {
        EXPECT_TRUE(m.cursor_visible) << what;
        EXPECT_EQ(m.cursor().row, f.cursor_row) << what;
        EXPECT_EQ(m.cursor().col, f.cursor_col) << what;
    } else {
        EXPECT_FALSE(m.cursor_visible) << what;
    }
}

// front is what render believes the terminal shows and term is what it really shows. The two agree
// only while all output goes to term, in order. gtest builds a new fixture for each test, so every
// test starts with an empty front and an untouched model.
struct RenderTest : ::testing::Test {
    real::TermCaps caps = real::ansi_caps();
    real::Frame front, back = blank_frame();
    Model term{25, 80};
    // Draws the change from front to back, plays it into the model and returns the bytes, so a
    // test can check both the picture and the cost. render brings front up to date, which is why a
    // second call without changes gives an empty string.
    std::string frame() {
        std::string out;
        real::render(caps, &front, back, &out);
        term.feed(out);
        return out;
    }
};

TEST_F(RenderTest, FirstFrameDrawsAllThenNothingUntilAChange) {
    put_text(&back, 3, 5, "Hello", 0x1F);
    std::string first = frame();
    EXPECT_GE(first.size(), 2000u); // every cell
    expect_shows(term, back, "first frame");
    EXPECT_EQ(frame(), ""); // nothing changed: nothing sent
}

TEST_F(RenderTest, OneChangedCellSendsOnlyThatCell) {
    frame();
    back.cells[5 * 132 + 20] = 0x1F00 | '7';
    // Row 5, column 20 is addressed as 6;21, then come reset, colours and the character. The last
    // sequence puts the visible cursor back at 1;1, because drawing has moved it.
    EXPECT_EQ(frame(), "\x1b[6;21H\x1b[0m\x1b[97m\x1b[44m7\x1b[1;1H");
    expect_shows(term, back, "one cell");
}

TEST_F(RenderTest, NearbyChangesShareOneRunAndFarOnesDoNot) {
    frame();
    back.cells[2 * 132 + 10] = 0x0700 | 'a';
    back.cells[2 * 132 + 13] = 0x0700 | 'b'; // 2 cells between: one run
    back.cells[2 * 132 + 40] = 0x0700 | 'c'; // far: a second run
    // The two unchanged blanks between a and b are sent again, 2 bytes where a cursor move would
    // take 7. The second run needs a move but no colours, since attribute 0x07 is still in force.
    EXPECT_EQ(frame(), "\x1b[3;11H\x1b[0m\x1b[37m\x1b[40ma  b\x1b[3;41Hc\x1b[1;1H");
    expect_shows(term, back, "two runs");
}

TEST_F(RenderTest, CursorMovesHidesAndShowsAgainWhereItIs) {
    frame();
    back.cursor_row = 23;
    EXPECT_EQ(frame(), "\x1b[24;1H");
    back.cursor_on = false;
    // Exactly the hide sequence: no cell changed and a hidden cursor needs no placing.
    EXPECT_EQ(frame(), "\x1b[?25l");
    // Hidden, the cursor stays put while cells are drawn elsewhere; shown again, it is placed.
    back.cursor_row = 0;
    back.cells[24 * 132 + 79] = 0x0700 | 'z';
    frame();
    back.cursor_on = true;
    frame();
    expect_shows(term, back, "shown again");
}

// The frame's cursor position is 0,0 in both frames, so comparing only the two positions would
// find nothing to move. Showing the cursor must still place it, because drawing has left it
// elsewhere.
TEST_F(RenderTest, ACursorShownAgainWithoutMovingIsWhereTheFrameSays) {
    back.cursor_on = false;
    frame(); // the whole frame: the terminal's cursor ends after the last cell drawn
    back.cursor_on = true;
    frame();
    EXPECT_EQ(term.cursor().row, 0);
    EXPECT_EQ(term.cursor().col, 0);
    EXPECT_TRUE(term.cursor_visible);
}

TEST_F(RenderTest, ANarrowerFrameClearsWhatItDoesNotCover) {
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < 80; c++)
            back.cells[r * 132 + c] = 0x0700 | 'X';
    frame();
    // The cells from column 40 on still hold 'X' in back, so the blanks on the terminal have to
    // come from the smaller width and not from the cells.
    back.cols = 40; // the same cells, 40 columns
    frame();
    for (int r = 0; r < 25; r++)
        for (int c = 40; c < 80; c++)
            ASSERT_EQ(term.ch(r, c), (uint32_t)' ') << r << "," << c;
    expect_shows(term, back, "40 columns");
}

TEST_F(RenderTest, MonochromeInvisibleCellsAreBlanks) {
    back.mono = true;
    // A blank frame first, so that the four cells below are drawn as differences.
    frame();
    // The character is still in the cell; only attribute 0 makes it invisible. The next three
    // cells are reverse, underline and bold.
    back.cells[0] = 0x0000 | 'X';
    back.cells[1] = 0x7000 | 'R';
    back.cells[2] = 0x0100 | 'U';
    back.cells[3] = 0x0F00 | 'B';
    frame();
    EXPECT_EQ(term.ch(0, 0), (uint32_t)' ');
    expect_shows(term, back, "mono");
}

// Random frames drawn by differences, on a terminal that shows every step: the model terminal
// must show each frame exactly, cursor included.
TEST_F(RenderTest, RandomFramePairsDrawnByDifferencesShowTheNewFrame) {
    // A fixed seed, so a failing round number can be run again.
    std::mt19937 rng(1234);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    for (int round = 0; round < 400; round++) {
        real::Frame a = blank_frame(), b;
        a.mono = pick(4) == 0;
        for (int i = 0; i < pick(300); i++)
            a.cells[pick(25) * 132 + pick(80)] = (uint16_t)rng();
        a.cursor_on = pick(2);
        a.cursor_row = pick(25);
        a.cursor_col = pick(80);
        b = a;
        if (pick(8) == 0)
            b.cols = pick(2) ? 40 : 80;
        for (int i = 0; i < pick(40); i++) {
            // Runs of 1 to 12 cells, clipped at column 80. About one cell in three keeps its old
            // value, which leaves short unchanged gaps inside a run and so tests how render joins
            // nearby changes.
            int r = pick(25), c = pick(80), len = 1 + pick(12);
            for (int k = c; k < c + len && k < 80; k++)
                b.cells[r * 132 + k] = pick(3) ? (uint16_t)rng() : a.cells[r * 132 + k];
        }
        if (pick(3) == 0)
            b.cursor_on = !b.cursor_on;
        if (pick(3) == 0) {
            b.cursor_row = pick(25);
            b.cursor_col = pick(b.cols);
        }
        // A new model and an empty shown frame for each round, as they have to start out in
        // agreement.
        Model m(25, 80);
        real::Frame shown;
        std::string out;
        // The first call draws all of a, the second only what differs in b. Both go into one
        // string, so the state render leaves behind after a must be right for b to come out right.
        real::render(caps, &shown, a, &out);
        real::render(caps, &shown, b, &out);
        m.feed(out);
        std::string what = "round " + std::to_string(round);
        expect_shows(m, b, what.c_str());
        // expect_shows stops at b.cols; this looks at the rest of the row, which must be blank
        // after a change to 40 columns.
        for (int r = 0; r < 25 && b.cols < 80; r++)
            for (int c = b.cols; c < 80; c++)
                ASSERT_EQ(m.ch(r, c), (uint32_t)' ') << what << " " << r << "," << c;
        // expect_shows reports without ending the test, so the loop stops here after the first bad
        // round.
        if (HasFailure())
            return;
    }
}

// The job's screen, as the program draws it.
real::Frame job_frame() {
    real::Frame f = blank_frame();
    // The text is in code page 437 bytes, not UTF-8: one byte is one cell.
    const char *top = "\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
                      "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB";
    put_text(&f, 0, 10, top, 0x1F);
    for (int r = 1; r < 7; r++) {
        put_text(&f, r, 10, "\xBA                                      \xBA", 0x1F);
    }
    // The bottom edge reuses the top one, with the bytes at 0 and 39 replaced by the lower
    // corners.
    std::string bottom = top;
    bottom[0] = '\xC8';
    bottom[39] = '\xBC';
    put_text(&f, 7, 10, bottom.c_str(), 0x1F);
    put_text(&f, 1, 12, "Printing: ", 0x1F);
    put_text(&f, 2, 24, "r\x82sum\x82.txt", 0x1F);
    put_text(&f, 4, 12, "Total Pages     Pages Printed", 0x1F);
    put_text(&f, 6, 16, "20", 0x1F);
    put_text(&f, 6, 32, "3", 0x1F);
    put_text(&f, 9, 0, "\xDA", 0x07);
    put_text(&f, 22, 0, "\xC0", 0x07);
    // Columns 1 to 78 only; 0 and 79 hold the corners.
    for (int c = 1; c < 79; c++) {
        put_text(&f, 9, c, "\xC4", 0x07);
        put_text(&f, 22, c, "\xC4", 0x07);
    }
    put_text(&f, 9, 79, "\xBF", 0x07);
    put_text(&f, 22, 79, "\xD9", 0x07);
    for (int r = 10; r < 22; r++) {
        put_text(&f, r, 0, "\xB3", 0x07);
        put_text(&f, r, 79, "\xB3", 0x07);
    }
    // The literal is split after \xF1 because a hex escape takes in every hex digit that follows,
    // so the 5 would become part of it. The line mixes accented letters, signs, three shades and
    // two control-range glyphs, to exercise each kind of fallback.
    put_text(&f, 10, 1, "00001 Caf\x82 cr\x8Ame \xF1" "5\xF8 \xB2\xB2\xB1\xB1\xB0\xB0 \x01\x10 done", 0x07);
    f.cursor_on = false;
    return f;
}

// The model's screen against a golden text file (SHEAFOUT_UPDATE_GOLDEN=1 writes it).
void expect_golden(const std::string &text, const char *name) {
    std::string path = std::string(SHEAFOUT_GOLDEN_DIR) + "/" + name;
    // Any value counts, even an empty one, as only the variable's presence is tested. Nothing is
    // compared in that mode, so the test passes on whatever was drawn.
    if (getenv("SHEAFOUT_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing golden file ends this helper but not the test that called it.
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << "golden file " << path;
}

TEST(RenderScreen, JobScreenInAUtf8Locale) {
    Model m(25, 80);
    real::Frame front;
    std::string out;
    real::render(caps_of("xterm-256color"), &front, job_frame(), &out);
    m.feed(out);
    expect_golden(m.text(), "job_utf8.txt");
}

TEST(RenderScreen, JobScreenInAnAsciiLocaleUsesTheTerminalsLineDrawing) {
    // A VT100: the line-drawing set through shift out / shift in, no colours.
    Model m(25, 80);
    real::TermCaps vt = caps_of("vt100", false);
    real::Frame front;
    // The terminal's opening sequence goes first, so that whatever it sets up is in force before
    // the first shift out.
    std::string out = vt.enter;
    real::render(vt, &front, job_frame(), &out);
    m.feed(out);
    // unsigned char is needed here: a plain char may be signed, and a byte such as 0xC4 would then
    // be negative and pass as less than 0x80.
    for (unsigned char c : out)
        ASSERT_LT(c, 0x80) << "a byte the terminal would show as garbage";
    expect_golden(m.text(), "job_vt100.txt");
    // Without a line-drawing set: ASCII only.
    real::TermCaps plain = vt;
    // An empty smacs stands for a terminal that can't switch to line drawing.
    plain.smacs.clear();
    Model p(25, 80);
    // front still describes the screen drawn on m, while p is blank. Without a new front, render
    // would find no change and send nothing.
    front = real::Frame();
    out.clear();
    real::render(plain, &front, job_frame(), &out);
    p.feed(out);
    expect_golden(p.text(), "job_ascii.txt");
}

// Redraw by differences in an ASCII locale ends where a whole redraw would.
TEST(RenderScreen, DifferencesInAnAsciiLocaleMatchAWholeRedraw) {
    // The xterm entry with UTF-8 turned off, so random character bytes go through the fallbacks as
    // well.
    real::TermCaps vt = caps_of("xterm", false);
    std::mt19937 rng(99);
    for (int round = 0; round < 100; round++) {
        real::Frame a = blank_frame(), b;
        for (int i = 0; i < 400; i++)
            a.cells[(rng() % 25) * 132 + rng() % 80] = (uint16_t)rng();
        b = a;
        for (int i = 0; i < 200; i++)
            b.cells[(rng() % 25) * 132 + rng() % 80] = (uint16_t)rng();
        Model diff(25, 80), whole(25, 80);
        real::Frame f1, f2;
        std::string o1 = vt.enter, o2 = vt.enter;
        // f1 gets a and then b by differences, f2 gets b at once. The models are compared with
        // each other, so the test needs no table of its own of which ASCII character stands for
        // which glyph.
        real::render(vt, &f1, a, &o1);
        real::render(vt, &f1, b, &o1);
        real::render(vt, &f2, b, &o2);
        diff.feed(o1);
        whole.feed(o2);
        ASSERT_EQ(diff.text(), whole.text()) << "round " << round;
        for (int r = 0; r < 25; r++)
            for (int c = 0; c < 80; c++) {
                VTermScreenCell x = diff.cell(r, c), y = whole.cell(r, c);
                ASSERT_EQ(colour_index(x.fg), colour_index(y.fg)) << r << "," << c;
                ASSERT_EQ(colour_index(x.bg), colour_index(y.bg)) << r << "," << c;
                // Bold is compared because this entry's 8 colours show the bright bit as bold, not
                // in the colour index.
                ASSERT_EQ(x.attrs.bold, y.attrs.bold) << r << "," << c;
            }
    }
}

TEST(CaptureFrame, ReadsActivePageAndBiosCursor) {
    pcm::reset({pcm::Adapter::ega});
    // Video memory has 80 words a row and is addressed in bytes: row 3, column 4 is at 244 * 2 =
    // 488. In the frame the same cell is at 3 * 132 + 4 = 400.
    pc_pokew(0xB800, (3 * 80 + 4) * 2, 0x1F41);
    pc_regs r = {};
    // BIOS video function 02h sets the cursor: row in DH, column in DL, page in BH, which is 0
    // because r is zeroed.
    r.ax = 0x0200;
    r.dx = 0x0A05; // row 10, column 5
    pc_int(0x10, &r);
    real::Frame f;
    real::capture_frame(&f);
    EXPECT_EQ(f.rows, 25);
    EXPECT_EQ(f.cols, 80);
    EXPECT_FALSE(f.mono);
    EXPECT_EQ(f.cells[3 * 132 + 4], 0x1F41);
    EXPECT_EQ(f.cursor_row, 10);
    EXPECT_EQ(f.cursor_col, 5);
    EXPECT_TRUE(f.cursor_on);

    // The same f is filled again, so capture_frame has to overwrite mono and the cells from the
    // colour screen. The monochrome text buffer is at segment B000.
    pcm::reset({pcm::Adapter::mono});
    pc_pokew(0xB000, 0, 0x7041);
    real::capture_frame(&f);
    EXPECT_TRUE(f.mono);
    EXPECT_EQ(f.cells[0], 0x7041);
}

// ---- keys ----

std::vector<uint16_t> keys_of(const std::string &bytes, bool quiet_after = true, bool *ctrl_c = nullptr) {
    real::KeyParser p;
    std::vector<uint16_t> w(bytes.size() + 1);
    bool cc = false;
    int n = real::parse_keys(&p, (const uint8_t *)bytes.data(), (int)bytes.size(), w.data(), (int)w.size(), &cc);
    // Copied out before flush_escape, which writes its words into the same buffer.
    std::vector<uint16_t> out(w.begin(), w.begin() + n);
    // Plays the part of the quiet time running out: an ESC still waiting then becomes a key.
    if (quiet_after) {
        n = real::flush_escape(&p, w.data(), (int)w.size());
        out.insert(out.end(), w.begin(), w.begin() + n);
    }
    if (ctrl_c)
        *ctrl_c = cc;
    return out;
}

// The same bytes one read a byte: a sequence split anywhere is still the same keys.
std::vector<uint16_t> keys_byte_by_byte(const std::string &bytes) {
    real::KeyParser p;
    std::vector<uint16_t> out;
    // One byte can yield two words: with an ESC waiting, "\r" gives Escape and Enter in the same
    // call.
    uint16_t w[2];
    bool cc = false;
    for (char b : bytes) {
        int n = real::parse_keys(&p, (const uint8_t *)&b, 1, w, 2, &cc);
        out.insert(out.end(), w, w + n);
    }
    int n = real::flush_escape(&p, w, 2);
    out.insert(out.end(), w, w + n);
    return out;
}

TEST(Keys, BytesBecomeBiosKeyWords) {
    // A key word has the scan code in the high byte and the character in the low one: 'a' is
    // 0x1E61. Keys without a character have 0 there, as in 0x4800 for the up arrow. A modifier
    // parameter is 1 plus shift 1, alt 2 and ctrl 4, so 7 means ctrl and alt together. The
    // trailing q in several cases proves that the parser is back in step after the sequence it
    // dropped.
    struct { const char *name; std::string bytes; std::vector<uint16_t> words; } cases[] = {
        {"letters", "aZ", {0x1E61, 0x2C5A}},
        {"digits", "19", {0x0231, 0x0A39}},
        {"space and punctuation", " ./", {0x3920, 0x342E, 0x352F}},
        {"enter", "\r", {0x1C0D}},
        {"backspace", "\x7f", {0x0E08}},
        {"tab", "\t", {0x0F09}},
        {"shift-tab", "\x1b[Z", {0x0F00}},
        {"lone escape", "\x1b", {0x011B}},
        {"escape twice", "\x1b\x1b", {0x011B, 0x011B}},
        {"escape then enter", "\x1b\r", {0x011B, 0x1C0D}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"arrows SS3", "\x1bOA\x1bOD", {0x4800, 0x4B00}},
        {"arrow with modifier", "\x1b[1;5C", {0x4D00}},
        {"home end", "\x1b[H\x1b[F\x1b[1~\x1b[4~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"page keys", "\x1b[5~\x1b[6~", {0x4900, 0x5100}},
        {"ins del", "\x1b[2~\x1b[3~", {0x5200, 0x5300}},
        {"F1-F4 xterm", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F1 F5 console", "\x1b[[A\x1b[[E", {0x3B00, 0x3F00}},
        {"F5-F10", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
         {0x3F00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
        {"F11 F12", "\x1b[23~\x1b[24~", {0x8500, 0x8600}},
        {"ctrl-F5", "\x1b[15;5~", {0x6200}},
        {"shift-F1 alt-F10 ctrl-F12", "\x1b[1;2P\x1b[21;3~\x1b[24;5~", {0x5400, 0x7100, 0x8A00}},
        {"ctrl-alt-F2: alt wins", "\x1b[1;7Q", {0x6900}},
        {"keypad enter", "\x1bOM", {0x1C0D}},
        {"keypad digits and plus", "\x1bOp\x1bOy\x1bOk", {0x5230, 0x4939, 0x4E2B}},
        {"alt-x", "\x1bx", {0x2D00}},
        {"ctrl-a", "\x01", {0x1E01}},
        {"utf-8 e acute", "\xc3\xa9", {0x0082}},
        {"unknown sequence dropped", "\x1b[99~q", {0x1071}},
        {"a report is not a key", "\x1b[?1;2cq", {0x1071}},
        {"CSI broken by enter keeps the enter", "\x1b[\r", {0x1C0D}},
        {"SS3 broken by enter keeps the enter", "\x1bO\rq", {0x1C0D, 0x1071}},
        {"CSI broken by escape starts again", "\x1b[1\x1b[A", {0x4800}},
        {"huge number", "\x1b[5555555555~q", {0x1071}},
        {"longer than any sequence", "\x1b[" + std::string(40, '5') + "~q", {0x1071}},
        {"many parameters: the first one counts", "\x1b[1;2;3;4;5;6;7;8~q", {0x4700, 0x1071}},
    };
    for (auto &k : cases) {
        EXPECT_EQ(keys_of(k.bytes), k.words) << k.name;
        EXPECT_EQ(keys_byte_by_byte(k.bytes), k.words) << k.name << ", a byte a read";
    }
}

TEST(Keys, EscapeWaitsForQuietButSequencesDoNot) {
    // A lone ESC is not a key until the quiet time has passed: it may start a sequence.
    EXPECT_TRUE(keys_of("\x1b", false).empty());
    real::KeyParser p;
    uint16_t w[8];
    bool cc = false;
    // No word yet, but the parser remembers the two bytes; the A in the next call completes the
    // arrow.
    EXPECT_EQ(real::parse_keys(&p, (const uint8_t *)"\x1b[", 2, w, 8, &cc), 0);
    EXPECT_TRUE(real::key_pending(&p));
    ASSERT_EQ(real::parse_keys(&p, (const uint8_t *)"A", 1, w, 8, &cc), 1);
    EXPECT_EQ(w[0], 0x4800);
    EXPECT_FALSE(real::key_pending(&p));
    // An unfinished sequence at the quiet time is dropped, not taken as Escape.
    real::parse_keys(&p, (const uint8_t *)"\x1b[1", 3, w, 8, &cc);
    EXPECT_EQ(real::flush_escape(&p, w, 8), 0);
}

TEST(Keys, CtrlCIsCtrlBreak) {
    bool cc = false;
    // The BIOS leaves a zero word in the key buffer for Ctrl-Break, and the flag tells it apart
    // from ordinary keys.
    EXPECT_EQ(keys_of("\x03", true, &cc), std::vector<uint16_t>{0x0000});
    EXPECT_TRUE(cc);
}

// An ESC left from one read and a full read of keys after it: every key arrives.
TEST(Keys, AFullReadAfterAPendingEscapeLosesNoKey) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    real::KeyParser p;
    real::KeyBatch batch;
    ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
    // The ESC produces no word and stays in p until the next read decides what it was.
    EXPECT_EQ(real::read_keys(fds[0], &p, &batch), 0);
    // Ctrl-A and not a letter: ESC followed by a letter would become one Alt key, and the count
    // would no longer show a lost word.
    std::string ctrl_a(real::kKeyRead, '\x01');
    ASSERT_EQ(write(fds[1], ctrl_a.data(), ctrl_a.size()), (ssize_t)ctrl_a.size());
    int n = real::read_keys(fds[0], &p, &batch);
    // One word more than the bytes read, for the waiting Escape, so a batch must have room for
    // kKeyRead + 1 words.
    ASSERT_EQ(n, real::kKeyRead + 1);
    EXPECT_EQ(batch.words[0], 0x011B);
    for (int i = 1; i < n; i++)
        ASSERT_EQ(batch.words[i], 0x1E01) << i;
    close(fds[1]);
    // A read at end of file leaves errno alone, so a marker value shows that read_keys itself sets
    // it to 0. With -1 returned in any case, errno is what tells the end from an error.
    errno = 12345;
    EXPECT_EQ(real::read_keys(fds[0], &p, &batch), -1);
    EXPECT_EQ(errno, 0); // the end, not an error
    close(fds[0]);
}

} // namespace
