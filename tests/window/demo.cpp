// demo.cpp - the print job's two windows on the simulated screen, printed to stdout.
//
// pcm::screen_text() is printed with code page 437 characters as UTF-8.
#include <cstdio>
#include <string>

#include "pc/host/machine/machine.h"
#include "tests/window/cp437.h"
#include "tests/window/job_screen.h"
#include "window/window.h"

int main() {
    pcm::reset(pcm::Profile{});
    wn_start();

    window progress_wn, echo_wn;
    show_job_windows(&progress_wn, &echo_wn);

    // The machine's view of the screen, code page 437 bytes with '\n' after each row.
    std::string screen = pcm::screen_text(), out, line;
    for (char byte : screen) {
        if (byte == '\n') {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out += line + "\n";
            line.clear();
        } else {
            line += cp437_utf8((uint8_t)byte);
        }
    }
    std::fputs(out.c_str(), stdout);

    wn_close(&progress_wn);
    wn_close(&echo_wn);
    return 0;
}
