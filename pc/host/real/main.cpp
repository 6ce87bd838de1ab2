// main.cpp - sheafout on Linux: the program on the emulated PC, wired to the host's
// terminal, serial ports and printer device (see real.h and wiring.cpp).
#include "pc/host/real/real.h"
#include "print_job/job.h"

int main(int argc, char **argv) { return real::run(argc, argv, sheafout_main); }
