// demo.cpp - the print job's two windows on the simulated screen, printed to stdout.
//
// pcm::screen_text() is printed with code page 437 characters as UTF-8 (box drawing,
// shades, the tab and carriage-return glyphs and printable ASCII; anything else shows as '?').
#include <cstdio>
#include <string>

#include "pc/host/machine.h"
#include "window/window.h"

namespace {

std::string utf8(uint8_t ch) {
    if (ch >= 0x20 && ch < 0x7F)
        return std::string(1, (char)ch);
    switch (ch) {
    case 0x00: return " ";
    case 0x09: return "\u25CB";
    case 0x0D: return "\u266A";
    case 0xB0: return "\u2591";
    case 0xB1: return "\u2592";
    case 0xB2: return "\u2593";
    case 0xB3: return "\u2502";
    case 0xBA: return "\u2551";
    case 0xBB: return "\u2557";
    case 0xBC: return "\u255D";
    case 0xBF: return "\u2510";
    case 0xC0: return "\u2514";
    case 0xC4: return "\u2500";
    case 0xC8: return "\u255A";
    case 0xC9: return "\u2554";
    case 0xCD: return "\u2550";
    case 0xD9: return "\u2518";
    case 0xDA: return "\u250C";
    default: return "?";
    }
}

} // namespace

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
            line += utf8((uint8_t)byte);
        }
    }
    std::fputs(out.c_str(), stdout);

    wn_close(&progress_wn);
    wn_close(&echo_wn);
    return 0;
}
