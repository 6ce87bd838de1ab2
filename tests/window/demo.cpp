// demo.cpp - the print job's two windows on the simulated screen, printed to stdout.
//
// pcm::screen_text() is printed with code page 437 characters as UTF-8.
#include <cstdio>
#include <string>

#include "pc/host/machine.h"
#include "tests/window/cp437.h"
#include "window/window.h"

int main() {
    pcm::reset(pcm::Profile{});
    wn_start();

    window progress_wn, echo_wn;
    wn_define(&progress_wn, 0, 10, 8, 40, &wn_border_double);
    progress_wn.save_under = 1;
    wn_define(&echo_wn, 9, 0, 14, 80, &wn_border_single);
    echo_wn.save_under = 1;
    echo_wn.scroll = 0;
    echo_wn.options = 0;

    wn_open(&echo_wn);
    wn_open(&progress_wn);

    progress_wn.attr = 1;
    wn_puts_at(0, 0, "Printing: ", &progress_wn);
    progress_wn.attr = 3;
    wn_puts_at(1, -1, "REPORT.TXT", &progress_wn);
    progress_wn.attr = 1;
    wn_puts_at(3, 0, "Total Pages     Pages Printed", &progress_wn);
    wn_puts_at(5, 4, "12", &progress_wn);
    wn_puts_at(5, 20, "3", &progress_wn);

    wn_puts("Quarterly report\n", &echo_wn);
    wn_puts("================\n", &echo_wn);
    wn_puts("\n", &echo_wn);
    wn_puts("Sales rose in every region but the north, where the new depot opened late "
            "and the first shipments went out only in the last week of the quarter.\n",
            &echo_wn);
    wn_puts("\tTabs and carriage returns are written as cells.\n", &echo_wn);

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
