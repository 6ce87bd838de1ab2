/*
 * status.h - every exit status of sheafout, on DOS and on Linux alike: the job's own, the
 * host's for its devices and standard output, and the DOS start-up's. A status means the
 * same on both machines; one that a machine cannot meet is never given there.
 * Plain defines only: the DOS start-up code (assembly) includes this too.
 */
#ifndef PC_STATUS_H
#define PC_STATUS_H

#define STATUS_OK 0         /* everything printed, or the user aborted */
#define STATUS_WINDOW 1     /* fatal window error: the window library cannot go on */
#define STATUS_DEVICE 2     /* a device could not be opened or was refused: nothing printed */
#define STATUS_PRINTER 3    /* the printer device failed or took nothing: not all printed */
#define STATUS_SERIAL 4     /* a serial line failed or took nothing: not all printed */
#define STATUS_USAGE 5      /* the command line is not acceptable: nothing opened */
#define STATUS_LIST 6       /* the list file could not be opened or read, or names no file */
#define STATUS_FILE 7       /* a file could not be printed (the others were) */
#define STATUS_OUTPUT 8     /* standard output could not be written (Linux) */
#define STATUS_NO_MEMORY 9  /* DOS gave the program less than 64 KB: "Not enough memory" */

#endif
