// job_screen.h - the print job's two windows as a file shows them, for the demo and the
// golden screen test: the echo window over the lower screen with a few lines of text, the
// progress window above it with its counters.
#ifndef TESTS_WINDOW_JOB_SCREEN_H
#define TESTS_WINDOW_JOB_SCREEN_H

#include "window/window.h"

// Defines and opens both windows (echo first, as the job does) and writes into them.
inline void show_job_windows(window *progress, window *echo) {
    wn_define(progress, 0, 10, 8, 40, &wn_border_double);
    progress->save_under = 1;
    wn_define(echo, 9, 0, 14, 80, &wn_border_single);
    echo->save_under = 1;
    echo->scroll = 0;
    echo->options = 0;
    wn_open(echo);
    wn_open(progress);

    progress->attr = 1;
    wn_puts_at(0, 0, "Printing: ", progress);
    progress->attr = 3;
    wn_puts_at(1, -1, "REPORT.TXT", progress);
    progress->attr = 1;
    wn_puts_at(3, 0, "Total Pages     Pages Printed", progress);
    wn_puts_at(5, 4, "12", progress);
    wn_puts_at(5, 20, "3", progress);

    wn_puts("Quarterly report\n================\n\n", echo);
    wn_puts("Sales rose in every region but the north, where the new depot opened late and the "
            "first shipments went out only in the last week of the quarter.\n",
            echo);
    wn_puts("\tTabs and carriage returns\r are written as cells.\n", echo);
}

#endif
