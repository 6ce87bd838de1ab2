// The terminal backends: code page 437, attributes, redraw by differences, key parsing.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc/host/machine.h"
#include "pc/host/real/real.h"

namespace {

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
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        oracle.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    std::string ours;
    for (int c = 32; c < 255; c++)
        ours += c == 0x7F ? std::string("\x7f") : utf8(real::cp437_unicode((uint8_t)c));
    EXPECT_EQ(ours, oracle);
}

TEST(Cp437, ControlRangeShowsTheCharacterGeneratorGlyphs) {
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

TEST(Attributes, ColourAndMonochromeLooks) {
    struct { uint8_t attr; bool mono; const char *sgr; } cases[] = {
        {0x07, false, "\x1b[0;37;40m"}, // light grey on black
        {0x1F, false, "\x1b[0;97;44m"}, // bright white on blue
        {0x71, false, "\x1b[0;34;47m"}, // blue on light grey
        {0x04, false, "\x1b[0;31;40m"}, // red: CGA 4 is ANSI 1
        {0x16, false, "\x1b[0;33;44m"}, // brown on blue
        {0x84, false, "\x1b[0;31;40m"}, // blink bit: not shown
        {0x07, true, "\x1b[0m"},        // normal
        {0x0F, true, "\x1b[0;1m"},      // bold
        {0x70, true, "\x1b[0;7m"},      // reverse
        {0x01, true, "\x1b[0;4m"},      // underline
        {0x09, true, "\x1b[0;1;4m"},    // bold underline
        {0x8F, true, "\x1b[0;1m"},      // blinking bold: bold
        {0x00, true, "\x1b[0m"},        // invisible (drawn as blanks)
    };
    for (auto &k : cases)
        EXPECT_EQ(real::sgr_for(k.attr, k.mono), k.sgr) << std::hex << (int)k.attr << " mono " << k.mono;
}

struct RenderTest : ::testing::Test {
    real::Frame front, back;
    void SetUp() override {
        back.rows = 25;
        back.cols = 80;
        for (int r = 0; r < 25; r++)
            for (int c = 0; c < 80; c++)
                back.cells[r * 132 + c] = 0x0720;
        back.cursor_row = 0;
        back.cursor_col = 0;
    }
    std::string frame() {
        std::string out;
        real::render(&front, back, &out);
        return out;
    }
};

TEST_F(RenderTest, FirstFrameDrawsAllThenNothingUntilAChange) {
    std::string first = frame();
    EXPECT_NE(first.find("\x1b[1;1H"), std::string::npos);
    EXPECT_GE(first.size(), 2000u); // every cell
    EXPECT_EQ(frame(), "");         // nothing changed: nothing sent
}

TEST_F(RenderTest, OneChangedCellSendsOnlyThatCell) {
    frame();
    back.cells[5 * 132 + 20] = 0x1F00 | '7';
    EXPECT_EQ(frame(), "\x1b[6;21H\x1b[0;97;44m7\x1b[1;1H");
}

TEST_F(RenderTest, NearbyChangesShareOneRunAndFarOnesDoNot) {
    frame();
    back.cells[2 * 132 + 10] = 0x0700 | 'a';
    back.cells[2 * 132 + 13] = 0x0700 | 'b'; // 2 cells between: one run
    back.cells[2 * 132 + 40] = 0x0700 | 'c'; // far: a second run
    std::string out = frame();
    EXPECT_EQ(out, "\x1b[3;11H\x1b[0;37;40ma  b\x1b[3;41Hc\x1b[1;1H");
}

TEST_F(RenderTest, CursorMovesAndHides) {
    frame();
    back.cursor_row = 23;
    back.cursor_col = 0;
    EXPECT_EQ(frame(), "\x1b[24;1H");
    back.cursor_on = false;
    EXPECT_EQ(frame(), "\x1b[?25l");
}

TEST_F(RenderTest, MonochromeInvisibleCellsAreBlanks) {
    back.mono = true;
    frame();
    back.cells[0] = 0x0000 | 'X';
    EXPECT_EQ(frame(), "\x1b[1;1H\x1b[0m \x1b[1;1H");
}

TEST(CaptureFrame, ReadsActivePageAndBiosCursor) {
    pcm::reset({pcm::Adapter::ega});
    pc_pokew(0xB800, (3 * 80 + 4) * 2, 0x1F41);
    pc_regs r = {};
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

    pcm::reset({pcm::Adapter::mono});
    pc_pokew(0xB000, 0, 0x7041);
    real::capture_frame(&f);
    EXPECT_TRUE(f.mono);
    EXPECT_EQ(f.cells[0], 0x7041);
}

// ---- keys ----

std::vector<uint16_t> keys_of(const std::string &bytes, bool quiet_after = true, bool *ctrl_c = nullptr) {
    real::KeyParser p;
    uint16_t w[64];
    bool cc = false;
    int n = real::parse_keys(&p, (const uint8_t *)bytes.data(), (int)bytes.size(), w, 64, &cc);
    std::vector<uint16_t> out(w, w + n);
    if (quiet_after) {
        n = real::flush_escape(&p, w, 64);
        out.insert(out.end(), w, w + n);
    }
    if (ctrl_c)
        *ctrl_c = cc;
    return out;
}

TEST(Keys, BytesBecomeBiosKeyWords) {
    struct { const char *name; std::string bytes; std::vector<uint16_t> words; } cases[] = {
        {"letters", "aZ", {0x1E61, 0x2C5A}},
        {"digits", "19", {0x0231, 0x0A39}},
        {"space and punctuation", " ./", {0x3920, 0x342E, 0x352F}},
        {"enter", "\r", {0x1C0D}},
        {"backspace", "\x7f", {0x0E08}},
        {"tab", "\t", {0x0F09}},
        {"lone escape", "\x1b", {0x011B}},
        {"escape twice", "\x1b\x1b", {0x011B, 0x011B}},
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
        {"alt-x", "\x1bx", {0x2D00}},
        {"ctrl-a", "\x01", {0x1E01}},
        {"utf-8 e acute", "\xc3\xa9", {0x0082}},
        {"unknown sequence dropped", "\x1b[99~q", {0x1071}},
    };
    for (auto &k : cases)
        EXPECT_EQ(keys_of(k.bytes), k.words) << k.name;
}

TEST(Keys, EscapeWaitsForQuietButSequencesDoNot) {
    // A lone ESC is not a key until the quiet time has passed: it may start a sequence.
    EXPECT_TRUE(keys_of("\x1b", false).empty());
    // A sequence split over two reads is still one key.
    real::KeyParser p;
    uint16_t w[8];
    bool cc = false;
    EXPECT_EQ(real::parse_keys(&p, (const uint8_t *)"\x1b[", 2, w, 8, &cc), 0);
    ASSERT_EQ(real::parse_keys(&p, (const uint8_t *)"A", 1, w, 8, &cc), 1);
    EXPECT_EQ(w[0], 0x4800);
}

TEST(Keys, CtrlCIsCtrlBreak) {
    bool cc = false;
    EXPECT_EQ(keys_of("\x03", true, &cc), std::vector<uint16_t>{0x0000});
    EXPECT_TRUE(cc);
}

} // namespace
