// The settle wait on the DOS time of day: a second boundary counts 256 hundredths and a
// minute boundary adds 60 * 256, so waits that do not fit the starting second end early.
#include "serial_fixture.h"

#include <ostream>

using namespace serial_test;

namespace {

struct Clock {
    int h, m, s, hs;
};

// Hundredths since midnight.
long hundredths(Clock c) { return ((c.h * 60L + c.m) * 60 + c.s) * 100 + c.hs; }

Clock reading(const pcm::IntCall &c)
{
    return Clock{c.out.cx >> 8, c.out.cx & 0xFF, c.out.dx >> 8, c.out.dx & 0xFF};
}

struct SettleCase {
    Clock start;
    uint8_t n;
    Clock ends; // the first reading at or after this time ends the wait
};

std::ostream &operator<<(std::ostream &os, const SettleCase &c)
{
    char t[64];
    snprintf(t, sizeof t, "%02d:%02d:%02d.%02d n=%d", c.start.h, c.start.m, c.start.s, c.start.hs, c.n);
    return os << t;
}

class Settle : public SerialTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settle, EndsAtTheFirstReadingPastTheThreshold)
{
    const SettleCase c = GetParam();
    pcm::set_time_of_day(c.start.h, c.start.m, c.start.s, c.start.hs);
    pcm::clear_logs();
    com_settle(c.n);

    const auto reads = dos_calls(0x2C);
    ASSERT_GE(reads.size(), 2u);
    const long day = 24L * 3600 * 100;
    auto since_start = [&](Clock t) { return (hundredths(t) - hundredths(c.start) + day) % day; };
    const long target = since_start(c.ends);
    EXPECT_EQ(since_start(reading(reads[0])), 0);
    EXPECT_GE(since_start(reading(reads.back())), target);
    EXPECT_LT(since_start(reading(reads[reads.size() - 2])), target);
    // A busy wait that lets time pass: one pc_idle per reading, not a spin.
    EXPECT_GE(pcm::now_us(), (uint64_t)target * 10000);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Settle,
    ::testing::Values(
        SettleCase{{12, 0, 10, 30}, 8, {12, 0, 10, 70}},  // fits the second: 40 hundredths
        SettleCase{{12, 0, 10, 0}, 25, {12, 0, 11, 0}},   // 125 > 99: first reading of the next second
        SettleCase{{12, 0, 10, 80}, 8, {12, 0, 11, 0}},   // 80 + 40 crosses: next second at once
        SettleCase{{12, 0, 10, 59}, 8, {12, 0, 10, 99}},  // just fits
        SettleCase{{12, 0, 10, 20}, 40, {12, 0, 11, 0}},  // 200: hundredths >= 20 - 56
        SettleCase{{12, 0, 10, 90}, 40, {12, 0, 11, 34}}, // 200: hundredths >= 90 - 56
        SettleCase{{12, 0, 59, 80}, 8, {12, 1, 0, 0}},    // across a minute
        SettleCase{{12, 59, 59, 80}, 40, {13, 0, 0, 24}}, // across an hour: 15360 - 59 * 256 - 80
        SettleCase{{23, 59, 59, 95}, 4, {0, 0, 0, 0}}));  // across midnight

} // namespace
