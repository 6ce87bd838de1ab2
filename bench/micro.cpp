// micro.cpp - microbenchmarks of the per-line path of the print job: the normaliser, the
// page scan over a whole file, the echo of lines into the echo window, and page output of
// a whole file in a dry run, on the simulated PC.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/dos_text.h"
#include "bench/harness.h"
#include "print_job/print_job.h"
#include "window/window.h"

namespace {

const std::string &text() {
    static const std::string t = bench::dos_text(bench::TextShape{});
    return t;
}

// The text as one fgets into LINE_BUF hands it out: pieces of at most 256 bytes, each
// ending at a LF or where the buffer is full.
const std::vector<std::string> &pieces() {
    static std::vector<std::string> p = [] {
        std::vector<std::string> out;
        const std::string &t = text();
        size_t i = 0;
        while (i < t.size()) {
            size_t n = 0;
            while (i + n < t.size() && n < LINE_BUF - 1) {
                n++;
                if (t[i + n - 1] == '\n')
                    break;
            }
            out.push_back(t.substr(i, n));
            i += n;
        }
        return out;
    }();
    return p;
}

// The text as a file, written once and removed at exit (the name lives in a plain array,
// which outlasts the exit handlers).
char g_text_path[] = "/tmp/sheafout-bench-XXXXXX";

const std::string &text_file() {
    static const std::string path = [] {
        int fd = mkstemp(g_text_path);
        if (fd < 0)
            abort();
        const std::string &t = text();
        if (write(fd, t.data(), t.size()) != (ssize_t)t.size())
            abort();
        close(fd);
        atexit([] { unlink(g_text_path); });
        return std::string(g_text_path);
    }();
    return path;
}

pcm::Adapter adapter_of(int64_t arg) {
    return arg == 0 ? pcm::Adapter::mono : arg == 1 ? pcm::Adapter::cga : pcm::Adapter::ega;
}

void BM_expand_line(benchmark::State &state) {
    static char out[EXPANDED_BUF];
    const auto &lines = pieces();
    size_t bytes = 0;
    for (const auto &l : lines)
        bytes += l.size();
    for (auto _ : state) {
        for (const auto &l : lines) {
            expand_line(l.c_str(), out, -1);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
    state.SetItemsProcessed((int64_t)(lines.size() * state.iterations()));
}
BENCHMARK(BM_expand_line)->Unit(benchmark::kMillisecond);

void BM_scan_page_file(benchmark::State &state) {
    const std::string &path = text_file();
    int pages = 0;
    for (auto _ : state) {
        static page_entry table[MAX_PAGES];
        FILE *f = fopen(path.c_str(), "rb");
        settings.lines_per_page = 57;
        job_scan_start(f);
        pages = 0;
        for (;;) {
            if (scan_page(f, &table[pages]) == -1) {
                if (table[pages].lines != 0)
                    pages++;
                break;
            }
            if (++pages == MAX_PAGES)
                break;
        }
        fclose(f);
        benchmark::DoNotOptimize(table);
    }
    if (pages != MAX_PAGES)
        state.SkipWithError("the benchmark file does not give 1200 pages");
    state.counters["pages"] = pages;
    state.SetBytesProcessed((int64_t)(text().size() * state.iterations()));
    state.SetItemsProcessed((int64_t)(pieces().size() * state.iterations()));
}
BENCHMARK(BM_scan_page_file)->Unit(benchmark::kMillisecond);

// One page's echo as put_out makes it: the window cleared, then every line and separator;
// only the first 12 rows show, the rest finds the window full.
void BM_echo_page(benchmark::State &state) {
    harness::fresh_machine({adapter_of(state.range(0))});
    pcm::set_logging(false);
    harness::define_job_windows(PORT_NONE, 57);
    wn_open(&echo_wn);
    static char out[EXPANDED_BUF];
    std::vector<std::string> page;
    for (size_t i = 0; i < 57; i++) {
        expand_line(pieces()[i].c_str(), out, -1);
        page.push_back(out);
    }
    for (auto _ : state) {
        wn_clear(&echo_wn);
        for (size_t i = 0; i < page.size(); i++) {
            wn_puts(page[i].c_str(), &echo_wn);
            if (i + 1 < page.size())
                wn_puts("\n", &echo_wn);
        }
    }
    state.SetItemsProcessed((int64_t)(page.size() * state.iterations()));
    wn_close(&echo_wn);
}
BENCHMARK(BM_echo_page)->Arg(0)->Arg(1)->Arg(2)->ArgName("mono0_cga1_ega2");

// One line that shows: written at the top row of the echo window.
void BM_echo_line(benchmark::State &state) {
    harness::fresh_machine({adapter_of(state.range(0))});
    pcm::set_logging(false);
    harness::define_job_windows(PORT_NONE, 57);
    wn_open(&echo_wn);
    static char out[EXPANDED_BUF];
    expand_line("\tThe quarterly ledger balance is due after the first of the month.\r\n", out, -1);
    size_t n = 0;
    while (out[n])
        n++;
    for (auto _ : state) {
        wn_goto(0, 0, &echo_wn);
        wn_puts(out, &echo_wn);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)(n * state.iterations()));
    wn_close(&echo_wn);
}
BENCHMARK(BM_echo_line)->Arg(0)->Arg(1)->Arg(2)->ArgName("mono0_cga1_ega2");

// Page output of the whole 1200-page file in a dry run: seek, read, normalise, poll the
// keyboard, echo, counters.
void BM_print_pages_dry(benchmark::State &state) {
    harness::fresh_machine({pcm::Adapter::ega});
    pcm::set_logging(false);
    harness::define_job_windows(PORT_NONE, 57);
    static page_entry table[MAX_PAGES];
    FILE *f = fopen(text_file().c_str(), "rb");
    job_scan_start(f);
    int16_t pages = 0;
    while (pages < MAX_PAGES && scan_page(f, &table[pages]) == 0)
        pages++;
    wn_open(&echo_wn);
    wn_open(&progress_wn);
    for (auto _ : state)
        print_pages(table, pages, f, PORT_NONE);
    wn_close(&progress_wn);
    wn_close(&echo_wn);
    fclose(f);
    state.SetBytesProcessed((int64_t)(text().size() * state.iterations()));
    state.SetItemsProcessed((int64_t)(pieces().size() * state.iterations()));
}
BENCHMARK(BM_print_pages_dry)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
