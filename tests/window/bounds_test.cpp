// Records that no caller should build, but any caller can: crossing edges, edges far off the
// screen, a cursor anywhere, a page the adapter does not have. Whatever the record holds, no
// operation may touch memory outside the window's video page.
#include "tests/window/support.h"

#include <cstring>
#include <functional>

namespace {

constexpr uint32_t kDsStart = (uint32_t)pcm::kDataSeg * 16, kDsEnd = kDsStart + 0x10000;
constexpr uint32_t kLowEnd = 0x500; // vector table and BIOS data area (cursor positions)

// Every byte of the machine's memory that a window operation has no business changing:
// all of it but the vector table, the BIOS data area and the program's data segment.
std::vector<uint8_t> outside_snapshot() {
    const uint8_t *mem = pcm::memory();
    return std::vector<uint8_t>(mem, mem + 0x100000);
}

// The linear addresses of the video page the library writes (and, with a multitasker, the
// same page on the real screen), as [start, end) pairs.
struct Span {
    uint32_t start, end;
};

std::vector<Span> page_spans(int page) {
    std::vector<Span> spans;
    uint32_t base = (uint32_t)page * (uint32_t)wn_page_bytes;
    uint32_t lib = pcm::linear(wn_video_seg, wn_video_off) + base;
    spans.push_back({lib, lib + (uint32_t)wn_page_bytes});
    if (wn_shadow) {
        uint32_t real = pcm::linear(pcm::text_seg(), 0) + base;
        spans.push_back({real, real + (uint32_t)wn_page_bytes});
    }
    return spans;
}

// The first changed byte outside the page, or -1.
long first_stray(const std::vector<uint8_t> &before, const std::vector<Span> &page) {
    const uint8_t *mem = pcm::memory();
    for (uint32_t a = kLowEnd; a < 0x100000; a++) {
        if (a >= kDsStart && a < kDsEnd)
            continue;
        if (mem[a] == before[a])
            continue;
        bool inside = false;
        for (const Span &s : page)
            inside |= a >= s.start && a < s.end;
        if (!inside)
            return (long)a;
    }
    return -1;
}

// Every update request stays inside the page the library writes.
void expect_requests_inside(const std::vector<Span> &page, const char *what) {
    for (const auto &req : pcm::update_requests()) {
        uint32_t first = pcm::linear(req.es, req.di);
        EXPECT_GE(first, page[0].start) << what;
        EXPECT_LE(first + 2u * req.cx, page[0].end) << what << ": " << req.cx << " cells from DI " << req.di;
    }
}

// The input fuzz_window_text aborted on: a monochrome screen under a multitasker, a window
// whose columns run from 80 down to -3, and a positioned write that scrolls it.
TEST(Bounds, CrossingColumnsUnderAMultitaskerStayOnThePage) {
    fresh(pcm::Profile{pcm::Adapter::mono, true});
    wn_start();
    ASSERT_EQ(wn_shadow, 1);
    window wn;
    wn_define_abs(&wn, 0, 1, 0, 79, 0, 0, nullptr);
    wn.left = 80;
    wn.right = -3;
    wn.options = 11;
    wn.scroll = 4;
    auto before = outside_snapshot();
    pcm::clear_logs();
    wn_puts_at(1, 27, "abc", &wn);
    auto page = page_spans(0);
    EXPECT_EQ(first_stray(before, page), -1);
    expect_requests_inside(page, "wn_puts_at");
}

struct OddRecord {
    const char *name;
    std::function<void(window *)> make; // applied to a 10 x 3 window at (5, 20)
    int page;                           // the page its cells may land on
};

const OddRecord kOdd[] = {
    {"crossing_columns", [](window *w) { w->left = 80; w->right = -3; }, 0},
    {"crossing_rows", [](window *w) { w->top = 20; w->bottom = 2; }, 0},
    {"bottom_far_below", [](window *w) { w->bottom = 300; }, 0},
    {"right_far_beyond", [](window *w) { w->right = 500; }, 0},
    {"top_above_the_screen", [](window *w) { w->top = -40; }, 0},
    {"whole_screen_from_the_last_row", [](window *w) { w->top = 24; w->bottom = 48; w->left = 0; w->right = 79; }, 0},
    {"cursor_far_away", [](window *w) { w->row = 40; w->col = 300; }, 0},
    {"last_page", [](window *w) { w->page = 7; w->bottom = 40; }, 7},
    {"negative_page", [](window *w) { w->page = 0xFF; w->bottom = 40; }, 7},
    {"page_past_the_buffer", [](window *w) { w->page = 100; w->bottom = 40; }, 7},
};

struct Operation {
    const char *name;
    std::function<void(window *)> run;
};

const Operation kOps[] = {
    {"puts", [](window *w) { wn_puts("some text that wraps over the rows\nand more", w); }},
    {"puts_at_centre", [](window *w) { wn_puts_at(2, -1, "centred", w); }},
    {"printf", [](window *w) { wn_printf(w, "%s %d", "number", 12345); }},
    {"scroll_up", [](window *w) { wn_scroll(1, 6, w); }},
    {"scroll_down", [](window *w) { wn_scroll(2, 7, w); }},
    {"clear", [](window *w) { wn_clear(w); }},
    {"fill", [](window *w) { wn_fill('f', 200, w); }},
    {"hrun", [](window *w) { wn_hrun('h', 300, w); }},
    {"vrun", [](window *w) { wn_vrun('v', 300, w); }},
    {"border", [](window *w) { wn_draw_border(w, &wn_border_double); }},
    {"save_restore", [](window *w) { if (wn_save(w) == 0) wn_restore(w); }},
    {"image_restore", [](window *w) {
         std::vector<uint8_t> buf(8000, 0x41);
         uint8_t *b = (uint8_t *)wn_alloc((int16_t)buf.size());
         memcpy(b, buf.data(), buf.size());
         wn_image(b, w, 4, 1);
         wn_free(b);
     }},
    {"open_close", [](window *w) { w->save_under = 1; wn_open(w); wn_close(w); }},
};

struct BoundsCase {
    pcm::Profile profile;
    const char *profile_name;
};

void PrintTo(const BoundsCase &c, std::ostream *os) { *os << c.profile_name; }

struct Bounds : ::testing::TestWithParam<BoundsCase> {};

TEST_P(Bounds, NoOperationWritesOffThePage) {
    for (const OddRecord &odd : kOdd)
        for (const Operation &op : kOps) {
            fresh(GetParam().profile);
            wn_start();
            fill_screen('.');
            window wn;
            wn_define_abs(&wn, 5, 7, 20, 29, 0, 0, &wn_border_single);
            odd.make(&wn);
            auto before = outside_snapshot();
            pcm::clear_logs();
            op.run(&wn);
            int page = wn_mode == 7 ? 0 : odd.page;
            auto spans = page_spans(page);
            long stray = first_stray(before, spans);
            EXPECT_EQ(stray, -1) << odd.name << " / " << op.name << ": byte at " << std::hex << stray;
            if (wn_shadow)
                expect_requests_inside(spans, op.name);
        }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Bounds,
                         ::testing::Values(BoundsCase{{pcm::Adapter::ega, false}, "ega"},
                                           BoundsCase{{pcm::Adapter::cga, false}, "cga"},
                                           BoundsCase{{pcm::Adapter::mono, true}, "mono_multitasker"},
                                           BoundsCase{{pcm::Adapter::ega, true}, "ega_multitasker"}),
                         [](const auto &info) { return std::string(info.param.profile_name); });

} // namespace
