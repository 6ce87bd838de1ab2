// harness.cpp - see harness.h.
#include "bench/harness.h"

#include <cstring>

#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

namespace harness {

void fresh_machine(const pcm::Profile &profile) {
    pcm::reset(profile);
    wn_data_seg = 0;
    wn_mode = 7;
    wn_cols = 80;
    wn_rows = 25;
    wn_page_bytes = 4096;
    wn_video_seg = 0xB000;
    wn_video_off = 0;
    wn_snow = 0;
    wn_snow_off = 0;
    wn_ega = 0;
    wn_shadow = 1;
    wn_default_attr = 7;
    wn_translate = 1;
    wn_cell_buf = nullptr;
    wn_idle_hook = nullptr;
    wn_error = 0;
    wn_printf_size = 133;
    wn_border_bar.attr = 0x70;
    wn_border_block.attr = 0x07;
    wn_border_double.attr = 0x07;
    wn_border_single.attr = 0x07;
    com_slots[0] = com_slots[1] = nullptr;
    com_opened = 0;
    memset((void *)&com_static_port, 0, sizeof com_static_port);
    pcm::scripted_line(0)->set_modem(0, pcm::kCts | pcm::kDsr);
    pcm::scripted_line(1)->set_modem(0, pcm::kCts | pcm::kDsr);
}

void define_job_windows(int16_t port, int16_t lines) {
    wn_start();
    wn_define(&progress_wn, 0, 10, 8, 40, &wn_border_double);
    wn_define(&echo_wn, 9, 0, 14, 80, &wn_border_single);
    progress_wn.save_under = 1;
    echo_wn.save_under = 1;
    echo_wn.scroll = 0;
    echo_wn.options &= ~WN_WRAP;
    out_port = port;
    lines_per_page = lines;
    debug = 0;
}

int run_main(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"sheafout"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    try {
        return sheafout_main((int)all.size(), argv.data());
    } catch (const pcm::Exit &e) {
        return e.status;
    }
}

} // namespace harness
