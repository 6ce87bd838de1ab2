// A fresh emulated PC and a fresh print job for every test, with files in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/host/machine/machine.h"
#include "print_job/print_job.h"

class JobTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh emulated PC, its reports and the libraries' state forgotten, as at SetUp.
    static void new_machine();
    // Writes bytes to a file in the test's folder and returns its path.
    std::string file(const std::string &name, const std::string &bytes);
    // Runs the entry point with these arguments (argument 0 is added); returns the exit
    // status, whether it returned or ended through pc_exit. Standard output goes to out.
    int run(const std::vector<std::string> &args);
    // The printer device's byte stream so far, as a string.
    std::string printed() const;
    // What the job reported for standard error, one line each.
    static std::vector<std::string> reports();

    std::string dir;
    std::string out;
};

// The printer device as a slow or stuck printer: it takes one byte every us_per_byte of
// virtual time from its making (0: every byte at once) until it has taken stop_after bytes;
// what it took reaches the paper drain_us after the last byte was taken (UINT64_MAX: never).
struct PacedPrinter : pcm::Printer {
    uint64_t start_us = pcm::now_us();
    uint64_t us_per_byte = 0;
    size_t stop_after = SIZE_MAX;
    uint64_t drain_us = 0;
    std::string bytes;
    uint64_t last_take_us = 0;   // when the last byte was taken
    uint64_t last_status_us = 0; // when the job last asked whether all is out
    bool write(const uint8_t *d, size_t n) override;
    long offer(const uint8_t *d, size_t n) override;
    bool drained() override;
};

// Pages of a file: (offset, lines) as the job's scan loop records them.
std::vector<std::pair<int32_t, int16_t>> scan_all(const std::string &path, int16_t lines);

// Bytes of a case as a test name shows them: control characters by their C escapes, a run
// of four or more as one with its length ("n{69}"), cut after about 48 characters, so that
// a parameterised case reads as words in a test list.
std::string shown(const std::string &bytes);
