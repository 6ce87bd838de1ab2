// main.cpp - sheafout on Linux: the program on the emulated PC, wired to the host's
// terminal, serial ports and printer device (see run.h and wiring.cpp).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/run/run.h"
#include "pc/status.h"
#include "print_job/job.h"

// --help and --version need no device and no screen: no SHEAFOUT_* setting can stop them.
static void forget_wiring()
{
    std::vector<std::string> names;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "SHEAFOUT_", 9) == 0 && strchr(*e, '='))
            names.push_back(std::string(*e, strchr(*e, '=') - *e));
    for (const std::string &name : names)
        unsetenv(name.c_str());
    setenv("SHEAFOUT_SCREEN", "none", 1);
}

int main(int argc, char **argv)
{
    // The print system's queues: a question for the print server alone, no device, no screen.
    if (argc >= 2 && strcmp(argv[1], "--printers") == 0) {
        if (argc == 2)
            return real::list_queues();
        fprintf(stderr, "sheafout: --printers takes no argument\nTry 'sheafout --help'\n");
        return STATUS_USAGE;
    }
    if (sheafout_text_only(argc, argv)) {
        forget_wiring();
        real::closed_pipe_is_quiet();
    }
    int status = real::run(argc, argv, sheafout_main);
    // After the usage text and the reason: where the whole story is.
    if (status == STATUS_USAGE)
        fputs("Try 'sheafout --help'\n", stderr);
    return status;
}
