// print_job.h - the print job's own records, state and steps, shared by its files and tests.
#ifndef PRINT_JOB_PRINT_JOB_H
#define PRINT_JOB_PRINT_JOB_H

#include <stdint.h>
#include <stdio.h>

#include "print_job/job.h"
#include "window/window.h"

// ---- Job settings, written by the entry point before the first file ----
extern int16_t out_port;       // 0 COM1, 1 COM2, -1 DOS printer device, -2 none
extern int16_t lines_per_page; // counted lines per page
extern int16_t debug;          // 1: dump the page table before printing
extern window progress_wn;     // file name and counters
extern window echo_wn;         // the text being sent

#define PORT_PRINTER (-1)
#define PORT_NONE (-2)

// The start-up before the command line is read: the window library set up, the job's two
// windows defined, the settings at their defaults.
void job_start(void);
int16_t read_port_arg(const char *arg);

// The file name that one line of a list file gives, into name (NAME_BUF bytes); 0 if none.
#define NAME_BUF 80
int16_t list_name(const char *line, char *name);

// ---- One-file job ----
#define MAX_PAGES 1200
extern char count_text[8]; // "%d" of a page counter

int16_t print_file(const char *name, int16_t port, int16_t debug);
int16_t wait_any_key(window *wn);

// ---- Page table ----
struct page_entry {
    int32_t offset;  // byte offset of the page's first line
    int16_t lines;   // counted lines
    int16_t carried; // 1: the page opens with the form-feed line that ended the page before it
};
void dump_pages(const page_entry *table, int16_t count);

extern int32_t next_offset;   // where the next page begins
extern int16_t carried_lines; // lines that already belong to the page being scanned

#define LINE_BUF 257     // one fgets: 256 bytes and the NUL
#define EXPANDED_BUF 2049 // 256 tabs expand to 2048 spaces
int16_t expand_line(const char *src, char *dst, int16_t state);
int16_t scan_page(FILE *file, page_entry *entry);

// ---- Page output ----
int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port);
void put_out(const char *data, int16_t length, int16_t port);
[[noreturn]] void abort_job(void);
// The end of a file on a serial port: waits until the transmit ring is empty, looking at the
// keyboard; a line that takes nothing for 10 s ends the job as the abort does, status 4.
int16_t drain_port(int16_t port);
void delay_ms(int16_t ms);
int16_t dos_int(int16_t number, uint16_t *ax, uint16_t *bx, uint16_t *cx, uint16_t *dx);

#endif
