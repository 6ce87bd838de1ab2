// run.h - one run of sheafout on Linux (session.cpp): the wiring read from the environment
// (wiring.cpp), the devices opened, the screen set up, the job run and everything given back.
//
// Usage idiom of the host program (main.cpp):
//     int main(int argc, char **argv) { return real::run(argc, argv, sheafout_main); }
// run() resets the machine, sets up the screen, runs the job (opening the device it says it
// prints on, failing early), gives everything back and returns the status. A line that goes
// away ends the job through its own way out (pcm::end_program); only pc_exit throws.
#ifndef PC_HOST_LINUX_RUN_RUN_H
#define PC_HOST_LINUX_RUN_RUN_H

#include <string>

#include "pc/host/machine/machine.h"

namespace real {

// ---- Wiring (environment of the machine) ----
struct Wiring {
    std::string prn;            // SHEAFOUT_PRN, or the default device path
    bool prn_default = false;   // prn is the default (empty: no default device exists)
    std::string com[2];         // SHEAFOUT_COM1, SHEAFOUT_COM2 or /dev/ttyS0, /dev/ttyS1
    pcm::Adapter adapter = pcm::Adapter::ega; // SHEAFOUT_VIDEO
    bool screen = true;         // SHEAFOUT_SCREEN: tty (default) or none
    bool screen_set = false;    // SHEAFOUT_SCREEN=tty given: a missing terminal is an error
    int stall_limit = 0;        // SHEAFOUT_STALL_LIMIT: seconds a printer may take nothing (0: no bound)
};
// Reads the variables; false and *error for a value that means nothing.
bool read_wiring(Wiring *w, std::string *error);

// ---- The whole run ----
int run(int argc, char **argv, int (*job)(int, char **));
// A text that the user asked for alone (--help, --version) into a pipe that nobody reads
// (EPIPE) is no failure: the run ends quietly, as system tools do there. Any other failure
// of standard output, and every one of a job's own output, still counts.
void closed_pipe_is_quiet();

} // namespace real

#endif
