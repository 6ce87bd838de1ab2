// serial_util.cpp - how well a whole job keeps the serial line busy at 9600 baud, on the
// simulated PC: the job `sheafout FILE 1` runs in-process, the scripted peer on COM1
// captures every byte with the virtual time at which it left the UART, and the rate while
// pages are being sent (first byte to last) is compared with the line's 960 bytes a second
// (10 bits a character, 8N1). The byte stream must equal what the printer device gets for
// the same file.
//     serial_utilisation [--pages P] [--min PERCENT]   (exit 1 below PERCENT)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/dos_text.h"
#include "bench/harness.h"

int main(int argc, char **argv) {
    int pages = 20;
    double min_percent = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--pages"))
            pages = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--min"))
            min_percent = atof(argv[i + 1]);
    }
    bench::TextShape shape;
    shape.pages = pages;
    std::string text = bench::dos_text(shape);
    char path[] = "/tmp/sheafout-serial-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
        return 2;
    close(fd);

    harness::fresh_machine();
    pcm::set_logging(false);
    harness::run_main({path, "P"});
    std::vector<uint8_t> expected = pcm::printed();

    harness::fresh_machine();
    pcm::set_logging(false);
    auto started = std::chrono::steady_clock::now();
    int status = harness::run_main({path, "1"});
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    unlink(path);
    const auto &bytes = pcm::scripted_line(0)->captured;
    if (status != 0 || bytes.size() < 2) {
        printf("job failed: status %d, %zu bytes sent\n", status, bytes.size());
        return 1;
    }
    bool same = bytes.size() == expected.size();
    for (size_t i = 0; same && i < bytes.size(); i++)
        same = bytes[i].value == expected[i];

    const double char_us = 10 * 1e6 / 9600;
    // Bytes leave one character time apart at best: the first one's own time counts too.
    double span_us = (double)(bytes.back().t_us - bytes.front().t_us) + char_us;
    double rate = (double)bytes.size() / (span_us / 1e6);
    uint64_t max_gap = 0;
    size_t slow_gaps = 0;
    for (size_t i = 1; i < bytes.size(); i++) {
        uint64_t gap = bytes[i].t_us - bytes[i - 1].t_us;
        if (gap > max_gap)
            max_gap = gap;
        if ((double)gap > 1.5 * char_us)
            slow_gaps++;
    }
    double percent = 100.0 * rate / 960.0;
    printf("serial 9600 8N1, %d pages, %zu bytes in %.3f s virtual (%.2f s host): %.1f bytes/s, "
           "utilisation %.2f%%\n",
           pages, bytes.size(), span_us / 1e6, wall, rate, percent);
    printf("largest gap between bytes %llu us (character time %.0f us), gaps over 1.5 character times: %zu\n",
           (unsigned long long)max_gap, char_us, slow_gaps);
    printf("byte stream %s the printer device's\n", same ? "equals" : "DIFFERS FROM");
    if (!same)
        return 1;
    if (min_percent > 0 && percent < min_percent) {
        printf("below the goal of %.1f%%\n", min_percent);
        return 1;
    }
    return 0;
}
