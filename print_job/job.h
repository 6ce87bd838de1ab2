// job.h - the print job's entry point, for the machine layer that starts the program.
#ifndef PRINT_JOB_JOB_H
#define PRINT_JOB_JOB_H

// Runs sheafout with its command line (argv[0] is the program). Returns the exit status.
int sheafout_main(int argc, char **argv);
// 1 when the command line asks only for a text (--help, --version): then the program needs
// none of the machine's devices.
int sheafout_text_only(int argc, char **argv);

#endif
