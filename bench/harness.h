// harness.h - the print job in-process on a fresh simulated PC, for benchmarks, fuzz
// targets and soak tests.
//
//     harness::fresh_machine();               // new PC, libraries as at program start
//     int status = harness::run_main({"report.txt", "N"});
//     auto &bytes = pcm::printed();
#ifndef BENCH_HARNESS_H
#define BENCH_HARNESS_H

#include <string>
#include <vector>

#include "pc/host/machine/machine.h"

namespace harness {

// pcm::reset, then every global of the window library and the serial driver back to its
// value at program start (the machine's heap they pointed into is gone), and CTS and DSR
// on for both lines so that a serial job never waits for a peer.
void fresh_machine(const pcm::Profile &profile = {});

// The job's windows and settings as the entry point sets them, without running it.
void define_job_windows(int16_t port, int16_t lines);

// sheafout_main with these arguments (argument 0 is added); the exit status, also when
// the program ended through pc_exit.
int run_main(const std::vector<std::string> &args);

} // namespace harness

#endif
