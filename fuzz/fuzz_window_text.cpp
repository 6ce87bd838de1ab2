// fuzz_window_text.cpp - the window text writers (wn_put_line, wn_puts, wn_puts_at,
// wn_printf) with random screen, window geometry, options, cursor and text, on the
// simulated PC.
//
// Checked after every write: no video cell outside the window's current rectangle changed
// (text memory of every adapter and the multitasker's shadow buffer), the text was read
// from a buffer of exactly its size (so ASan sees any read past its end), and what the
// writer returns points into the text or is null. The caller may also move or resize the
// window between writes; closing a save-under window must then still put back exactly
// the cells it covered when it opened.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/harness.h"
#include "window/window.h"

namespace {

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    int16_t small(int lo, int hi) { return (int16_t)(lo + byte() % (hi - lo + 1)); }
    int16_t word() { return (int16_t)(byte() | byte() << 8); }
};

constexpr uint32_t kVideo = 0xB0000, kVideoBytes = 0x10000; // mono and colour text memory
constexpr uint32_t kShadow = 0x90000, kShadowBytes = 0x8000;

std::vector<uint8_t> snapshot() {
    const uint8_t *mem = pcm::memory();
    std::vector<uint8_t> s(mem + kVideo, mem + kVideo + kVideoBytes);
    s.insert(s.end(), mem + kShadow, mem + kShadow + kShadowBytes);
    return s;
}

// The bytes the window may write, as a mask over the snapshot: its rectangle as it stands,
// in the buffer the library writes and, under a multitasker, on the screen behind it.
size_t slot(uint32_t lin) {
    if (lin >= kVideo && lin < kVideo + kVideoBytes)
        return lin - kVideo;
    if (lin >= kShadow && lin < kShadow + kShadowBytes)
        return kVideoBytes + (lin - kShadow);
    return SIZE_MAX;
}

void allow(std::vector<uint8_t> *mask, uint32_t lin) {
    for (uint32_t b = lin; b < lin + 2; b++) {
        size_t i = slot(b);
        if (i != SIZE_MAX)
            (*mask)[i] = 1;
    }
}

std::vector<uint8_t> allowed(const window &wn) {
    std::vector<uint8_t> mask(kVideoBytes + kShadowBytes, 0);
    for (int16_t r = 0; r <= wn.bottom - wn.top; r++)
        for (int16_t c = 0; c <= wn.right - wn.left; c++) {
            window t = wn;
            t.row = r;
            t.col = c;
            pc_far f = *wn_video_addr(&t);
            allow(&mask, pcm::linear(f.seg, f.off));
            if (f.seg == pcm::kShadowSeg) // the multitasker copies the cell to the screen
                allow(&mask, pcm::linear(pcm::text_seg(), f.off));
        }
    return mask;
}

void check_outside(const std::vector<uint8_t> &before, const window &wn) {
    std::vector<uint8_t> after = snapshot();
    if (after == before)
        return;
    std::vector<uint8_t> ok = allowed(wn);
    for (size_t i = 0; i < after.size(); i++) {
        if (after[i] == before[i] || ok[i])
            continue;
        // A writer wrote outside its window.
        uint32_t lin = i < kVideoBytes ? kVideo + (uint32_t)i : kShadow + (uint32_t)(i - kVideoBytes);
        uint32_t base = wn_video_seg * 16u + wn_video_off;
        uint32_t cell = (lin - base) % (uint32_t)wn_page_bytes / 2;
        fprintf(stderr,
                "cell outside the window changed: linear %05X (row %d, col %d of the page at %05X); window top %d "
                "bottom %d left %d right %d row %d col %d options %d inner %d page %d, screen %dx%d mode %d\n",
                lin, (int)(cell / wn_cols), (int)(cell % wn_cols), base, wn.top, wn.bottom, wn.left, wn.right,
                wn.row, wn.col, wn.options, wn.inner, wn.page, wn_cols, wn_rows, wn_mode);
        abort();
    }
}

border_def *border_of(uint8_t k) {
    switch (k % 6) {
    case 0: return nullptr;
    case 1: return &wn_border_none;
    case 2: return &wn_border_bar;
    case 3: return &wn_border_block;
    case 4: return &wn_border_double;
    default: return &wn_border_single;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    pcm::Profile profile;
    uint8_t m = in.byte();
    profile.adapter = m % 3 == 0 ? pcm::Adapter::mono : m % 3 == 1 ? pcm::Adapter::cga : pcm::Adapter::ega;
    profile.multitasker = (m & 4) != 0;
    harness::fresh_machine(profile);
    pcm::set_logging(false);
    wn_start();
    if (m & 8)
        wn_translate = 0;

    window wn;
    border_def *border = border_of(in.byte());
    if (in.byte() & 1)
        wn_define(&wn, in.small(-3, 27), in.small(-3, 82), in.small(-2, 28), in.small(-2, 84), border);
    else
        // Margins are counts of blank columns: a negative one puts the text area over the
        // border and, at the screen's left edge, before column 0.
        wn_define_abs(&wn, in.small(-3, 27), in.small(-3, 27), in.small(-3, 82), in.small(-3, 82),
                      in.small(0, 6), in.small(0, 6), border);
    wn.options = (int16_t)(in.byte() & 0x0F);
    wn.scroll = in.small(-2, 30);
    wn.attr = in.byte();
    wn.save_under = in.byte() & 1;
    uint8_t open = in.byte();
    // A save-under window's outer rectangle as it opened, and the memory before: closing
    // must put exactly those cells back, wherever the window went meanwhile.
    std::vector<uint8_t> before_open;
    window opened_at{};
    bool check_close = false;
    if (open & 1) {
        before_open = snapshot();
        if (wn_open(&wn) == 1 && wn.under_image != nullptr) {
            opened_at = wn;
            wn_inner(0, &opened_at);
            check_close = true;
        }
    }

    int ops = in.small(1, 8);
    for (int k = 0; k < ops && in.n > 0; k++) {
        uint8_t op = in.byte();
        if (op & 0x80) { // the caller moves the cursor anywhere
            wn.row = in.word() % 60;
            wn.col = in.word() % 200;
        }
        if ((op & 0x60) == 0x60) { // the caller moves or resizes the window, open or not
            int16_t top = in.small(-3, 27), left = in.small(-3, 82);
            int16_t height = in.small(-2, 28), width = in.small(-2, 84);
            wn_place(top, left, height, width, &wn);
        }
        int16_t row = in.small(-3, 30), col = in.small(-3, 90), room = in.word();
        size_t len = in.byte() % 2 == 0 ? in.byte() : in.word() & 0x3FF;
        if (len > in.n)
            len = in.n;
        char *text = (char *)malloc(len + 1);
        memcpy(text, in.p, len);
        text[len] = 0;
        in.p += len;
        in.n -= len;
        size_t tlen = strlen(text);

        if (getenv("FUZZ_VERBOSE"))
            fprintf(stderr, "op %d row %d col %d room %d text %zu bytes; window %d-%d x %d-%d cursor %d,%d options %d\n",
                    op % 5, row, col, room, tlen, wn.top, wn.bottom, wn.left, wn.right, wn.row, wn.col, wn.options);
        std::vector<uint8_t> before = snapshot();
        const char *rest = nullptr;
        switch (op % 5) {
        case 0: {
            // As its callers use it: the cursor inside the window, at most the room to the
            // right edge.
            if (!wn_normalize(&wn))
                break;
            int16_t edge = (int16_t)(wn.right - wn.left - wn.col + 1);
            rest = wn_put_line(text, room < edge ? room : edge, &wn);
            break;
        }
        case 1: rest = wn_puts(text, &wn); break;
        case 2: rest = wn_puts_at(row, col, text, &wn); break;
        case 3: wn_printf(&wn, "%s", text); break;
        default: wn_printf(&wn, "%d:%s|%c", (int)room, text, 'x'); break;
        }
        if (rest && (rest < text || rest > text + tlen))
            abort();
        check_outside(before, wn);
        free(text);
    }
    if (wn.inner == 1 || wn.under_image != nullptr)
        wn_close(&wn);
    if (check_close) {
        std::vector<uint8_t> after = snapshot(), ok = allowed(opened_at);
        for (size_t i = 0; i < after.size(); i++)
            if (ok[i] && after[i] != before_open[i]) {
                fprintf(stderr, "close did not put back the background at snapshot byte %zu; opened at top %d bottom %d "
                        "left %d right %d, closed at top %d bottom %d left %d right %d\n", i, opened_at.top,
                        opened_at.bottom, opened_at.left, opened_at.right, wn.top, wn.bottom, wn.left, wn.right);
                abort();
            }
    }
    return 0;
}
