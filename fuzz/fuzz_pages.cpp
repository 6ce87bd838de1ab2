// fuzz_pages.cpp - arbitrary bytes as a text file through the page scan, the normaliser and
// page output, on the simulated PC with the printer device as the channel.
//
// Input: byte 0 sets lines_per_page (as a signed byte), the rest is the file. Checked:
// - expand_line on the whole input as one string (far longer than a read): its result is
//   the first 2048 characters of the full expansion, in a buffer of exactly EXPANDED_BUF;
// - the page table: the first page at offset 0, offsets rising and inside the file, at
//   most MAX_PAGES pages, counts within what N allows, and every entry the one that a walk
//   of fgets' pieces gives, piece by piece with no run taken at once (scan_ref);
// - the printer byte stream equals the one computed here from the page table and the file:
//   pages last first, each read from its offset piece by piece as fgets hands them out,
//   counted as the scan counts (a piece whose first byte is NUL is skipped, a form-feed
//   line before the page's first counted line is sent but not counted), a NUL inside a
//   piece sent as it is, lines joined by LF, CR FF after a page that sent anything; a last
//   page of form-feed lines only, one with text, sends those that show anything.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "print_job/print_job.h"
#include "window/window.h"

namespace {

struct Capture : pcm::Printer {
    std::string bytes;
    bool write(const uint8_t *data, size_t n) override {
        bytes.append((const char *)data, n);
        return true;
    }
};
std::shared_ptr<Capture> g_printer;

// stop_at_nul: as expand_line reads a C string; otherwise as page output reads a piece.
std::string expand_ref(const std::string &src, bool *form_feed, bool stop_at_nul = true) {
    std::string out;
    *form_feed = false;
    for (char c : src) {
        if (c == 0 && stop_at_nul)
            break;
        if (c == '\f')
            *form_feed = true;
        else if (c == '\n' || c == 26)
            continue;
        else if (c == '\t')
            out.append(8 - out.size() % 8, ' ');
        else
            out.push_back(c);
    }
    return out;
}

// The next piece that fgets into LINE_BUF hands out from position *at.
bool next_piece(const std::string &file, size_t *at, std::string *piece) {
    if (*at >= file.size())
        return false;
    size_t n = 0;
    while (*at + n < file.size() && n < LINE_BUF - 1) {
        n++;
        if (file[*at + n - 1] == '\n')
            break;
    }
    *piece = file.substr(*at, n);
    *at += n;
    return true;
}

// The page table as the scan's rules give it, one fgets piece at a time: a NUL first is
// passed over, a Ctrl-Z first ends the text, a piece with a form feed opens the page (not
// counted) before its first counted line, ends it after one (and opens the next, counted
// there), and every other piece counts. A page is full at n counted lines, tested after a
// piece that is not passed over. The last page counts with a line, or with text in its
// openers.
std::vector<page_entry> scan_ref(const std::string &file, int16_t n) {
    std::vector<page_entry> pages;
    size_t at = 0;
    bool carried = false;
    for (;;) {
        page_entry e = {(int32_t)at, 0, (int16_t)(carried ? JOB_PAGE_CARRIED : 0)};
        int16_t counted = carried ? 1 : 0;
        bool text = false, ended = false, broke = false;
        size_t line_at = at;
        std::string piece;
        if (carried) // the form-feed line that ended the page before is this page's first
            next_piece(file, &at, &piece);
        for (;;) {
            size_t piece_at = at;
            if (!next_piece(file, &at, &piece) || piece[0] == 26) {
                ended = true;
                break;
            }
            if (piece[0] == 0)
                continue;
            if (piece.find('\f') != std::string::npos) {
                if (counted > 0) {
                    broke = true;
                    line_at = piece_at;
                    break;
                }
                text = text || piece.find_first_not_of(std::string(" \t\r\n\f\x1a\0", 7)) != std::string::npos;
            } else {
                counted++;
            }
            if (counted >= n)
                break;
        }
        e.lines = counted;
        if (ended) {
            if (counted == 0 && text)
                e.flags |= JOB_PAGE_OPENERS;
            if (counted != 0 || text)
                pages.push_back(e);
            return pages;
        }
        pages.push_back(e);
        carried = broke;
        if (broke)
            at = line_at;
    }
}

std::string expected_stream(const std::string &file, const page_entry *table, int count) {
    std::string out;
    for (int i = count - 1; i >= 0; i--) {
        const page_entry &e = table[i];
        int remaining = e.lines;
        bool openers = (e.flags & JOB_PAGE_OPENERS) != 0;
        if (remaining <= 0 && !openers)
            continue;
        size_t at = (size_t)e.offset;
        bool counted_any = (e.flags & JOB_PAGE_CARRIED) != 0, used = false;
        std::string piece;
        while ((remaining > 0 || openers) && next_piece(file, &at, &piece)) {
            if (piece[0] == 26)
                break;
            if (piece[0] == 0)
                continue;
            bool ff;
            std::string line = expand_ref(piece, &ff, false);
            if (openers) { // the last page, of form-feed lines only: those that show anything
                if (piece.find_first_not_of("\f\n\x1a") == std::string::npos)
                    continue;
                if (used)
                    out += "\n";
                out += line;
                used = true;
                continue;
            }
            bool counts = !(ff && !counted_any);
            if (counts) {
                counted_any = true;
                remaining--;
            }
            out += line;
            if (counts || !line.empty()) {
                used = true;
                if (remaining != 0)
                    out += "\n";
            }
        }
        if (used)
            out += "\r\f";
    }
    return out;
}

void check_expand(const uint8_t *data, size_t size) {
    std::string src((const char *)data, strnlen((const char *)data, size));
    char *s = (char *)malloc(src.size() + 1);
    memcpy(s, src.c_str(), src.size() + 1);
    char *dst = (char *)malloc(EXPANDED_BUF);
    int16_t r = expand_line(s, dst, 7);
    bool ff;
    std::string want = expand_ref(src, &ff);
    if (want.size() > EXPANDED_BUF - 1)
        want.resize(EXPANDED_BUF - 1);
    if (r != (ff ? 0 : 7) || want != dst)
        abort();
    free(dst);
    free(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    harness::fresh_machine();
    pcm::set_logging(false);
    g_printer = std::make_shared<Capture>();
    pcm::set_printer(g_printer);
    harness::define_job_windows(PORT_PRINTER, 57);
    wn_open(&echo_wn);
    wn_open(&progress_wn);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    check_expand(data + 1, size - 1);

    settings.lines_per_page = (int16_t)(int8_t)data[0];
    std::string file((const char *)data + 1, size - 1);
    FILE *f = fmemopen((void *)file.data(), file.size(), "rb");
    if (!f)
        abort();
    static page_entry table[MAX_PAGES + 1];
    memset(table, 0x5A, sizeof table); // the entry after the last must stay untouched
    int16_t count = 0;
    if (job_scan_pages(f, table, 0, &count, JOB_SCAN_WHOLE) < 0)
        abort();
    const uint8_t *guard = (const uint8_t *)&table[MAX_PAGES];
    for (size_t i = 0; i < sizeof(page_entry); i++)
        if (guard[i] != 0x5A)
            abort();
    int16_t n = settings.lines_per_page;
    int16_t most = n >= 2 ? n : 2;
    for (int i = 0; i < count; i++) {
        const page_entry &e = table[i];
        if (e.offset < 0 || (size_t)e.offset > file.size() || e.lines < 0 || e.lines > most)
            abort();
        if ((e.flags & JOB_PAGE_OPENERS) && (i != count - 1 || e.lines != 0))
            abort(); // only a last page with no counted line
        if ((i == 0 && e.offset != 0) || (i > 0 && e.offset < table[i - 1].offset))
            abort();
    }

    std::vector<page_entry> want = scan_ref(file, n);
    if ((size_t)count != (want.size() < MAX_PAGES ? want.size() : (size_t)MAX_PAGES))
        abort();
    for (int i = 0; i < count; i++)
        if (table[i].offset != want[(size_t)i].offset || table[i].lines != want[(size_t)i].lines ||
            table[i].flags != want[(size_t)i].flags)
            abort();

    g_printer->bytes.clear();
    print_pages(table, (int16_t)count, f, PORT_PRINTER);
    fclose(f);
    if (g_printer->bytes != expected_stream(file, table, count))
        abort();
    return 0;
}
