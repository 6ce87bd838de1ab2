// job.h - the print job's entry point, for the machine layer that starts the program.
#ifndef PRINT_JOB_JOB_H
#define PRINT_JOB_JOB_H

// Runs sheafout with its command line (argv[0] is the program). Returns the exit status,
// also after an abort.
int sheafout_main(int argc, char **argv);

#endif
