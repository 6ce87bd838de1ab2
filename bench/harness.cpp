// harness.cpp - see harness.h.
#include "bench/harness.h"

#include <cstring>

#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/testing.h"
#include "window/window.h"

namespace harness {

// Puts the simulated PC and the libraries' globals back to their starting state, so that runs in
// one process don't affect each other. A caller then either prepares the job's windows and
// settings or runs the whole job.
void fresh_machine(const pcm::Profile &profile) {
    pcm::reset(profile);
    wn_forget();
    com_slots[0] = com_slots[1] = nullptr;
    com_opened = 0;
    memset((void *)&com_static_port, 0, sizeof com_static_port);
    pcm::scripted_line(0)->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
    pcm::scripted_line(1)->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
}

void define_job_windows(int16_t port, int16_t lines) {
    job_start();
    // Set after job_start so that these values are the ones that stay.
    settings.out_port = port;
    settings.lines_per_page = lines;
}

int run_main(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"sheafout"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    // The pointers refer to the strings in all, which must not change until the job returns.
    argv.push_back(nullptr);
    try {
        return sheafout_main((int)all.size(), argv.data());
    } catch (const pcm::Exit &e) {
        return e.status;
    }
}

} // namespace harness
