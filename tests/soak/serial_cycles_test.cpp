// COM1 bridged to a pty, opened and closed 200 times on the simulated PC: each cycle opens
// the host line, opens the port with the job's settings, sends a numbered message, drains
// and closes both. Nothing may stay behind: descriptors, threads, heap, the tty's settings,
// the interrupt vector and the interrupt mask are as they were after every cycle, and the
// far side gets every message once, in order.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bench/harness.h"
#include "pc/host/linux/lines/lines.h"
#include "pc/host/machine/machine.h"
#include "serial/com.h"
#include "tests/soak/memory.h"

namespace {

int entries_in(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(SoakSerial, TwoHundredOpenCloseCyclesOfCom1OnAPtyLeaveNothingBehind) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios original;
    ASSERT_EQ(tcgetattr(slave, &original), 0);

    // The far side: everything that arrives, read as it comes. Both texts get their room
    // first, so that their growth does not show as the heap's.
    std::string received, expected;
    received.reserve(64 * 1024);
    expected.reserve(64 * 1024);
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                char buf[512];
                ssize_t k = read(master, buf, sizeof buf);
                if (k > 0) {
                    std::lock_guard<std::mutex> g(lock);
                    received.append(buf, (size_t)k);
                }
            }
        }
    });

    harness::fresh_machine();
    pcm::set_logging(false);
    const pc_far vector_before = pcm::vector(0x0C);
    const uint8_t mask_before = pcm::pic_mask();

    constexpr int kCycles = 200;
    int fds_after_first = 0, threads_after_first = 0;
    size_t heap_after_first = 0;
    for (int i = 0; i < kCycles; i++) {
        auto line = real::make_line(name, "COM1");
        std::string error;
        ASSERT_TRUE(line->open(&error)) << error;
        pcm::set_line(0, line);
        ASSERT_EQ(com_open(0, 0, 0, 5, 8, 0, 3, 17, 19), 0) << "cycle " << i;
        char msg[40];
        int n = snprintf(msg, sizeof msg, "cycle %03d: the quick brown fox\r\f", i);
        ASSERT_EQ(com_write(msg, (uint16_t)n, 0), 0);
        expected.append(msg, (size_t)n);
        com_drain(0);
        pcm::advance_us(2000); // the last byte leaves the shift register
        com_close(0);
        line->close();
        pcm::set_line(0, std::make_shared<pcm::ScriptedLine>());
        line.reset();

        termios now;
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        ASSERT_TRUE(same_settings(now, original)) << "the pty's settings were not put back after cycle " << i;
        ASSERT_EQ(pcm::vector(0x0C).seg, vector_before.seg) << "cycle " << i;
        ASSERT_EQ(pcm::vector(0x0C).off, vector_before.off) << "cycle " << i;
        ASSERT_EQ(pcm::pic_mask(), mask_before) << "cycle " << i;
        if (i == 0) {
            fds_after_first = entries_in("/proc/self/fd");
            threads_after_first = entries_in("/proc/self/task");
            heap_after_first = heap_in_use();
        }
    }
    int fds_end = entries_in("/proc/self/fd");
    int threads_end = entries_in("/proc/self/task");
    size_t heap_end = heap_in_use();

    for (int wait = 0; wait < 200; wait++) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (received.size() >= expected.size())
                break;
        }
        usleep(10000);
    }
    stop = true;
    reader.join();
    close(master);
    close(slave);

    EXPECT_EQ(fds_end, fds_after_first) << "descriptors left open";
    EXPECT_EQ(threads_end, threads_after_first) << "threads left running";
    printf("host heap in use after cycle 1: %zu bytes, after cycle %d: %zu bytes\n", heap_after_first, kCycles,
           heap_end);
    EXPECT_LE(heap_end, heap_after_first + 4096) << "the heap grows with every cycle";
    EXPECT_EQ(received, expected);
}

} // namespace
