// print_job.h - the print job's own records, state and steps, shared by its files and tests.
#ifndef PRINT_JOB_PRINT_JOB_H
#define PRINT_JOB_PRINT_JOB_H

#include <stdint.h>
#include <stdio.h>

#include "pc/pc.h"
#include "pc/status.h"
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

extern int16_t job_status;     // the exit status so far (pc/status.h)

// Pages to print, counted as the progress window counts them (1 the first page of a file).
extern int32_t job_first_page; // 1 unless --pages says otherwise
extern int32_t job_last_page;  // JOB_LAST_PAGE: to the end of the file
#define JOB_LAST_PAGE 0x7FFFFFFFL

// The start-up before the command line is read: the window library set up, the job's two
// windows defined, the settings at their defaults.
void job_start(void);
int16_t job_port_arg(const char *arg);
// A page range "FIRST-LAST", "FIRST-", "-LAST" or "N": 0, or -1 when it is not a range, -2
// when it is empty.
int16_t job_page_range(const char *arg, int32_t *first, int32_t *last);

// The file name that one line of a list file gives, into name (NAME_BUF bytes); 0 if none.
#define NAME_BUF 80
int16_t job_list_name(const char *line, char *name);

// ---- One-file job ----
#define MAX_PAGES 1200
extern char count_text[12]; // "%d" of a page counter

// 0 when the file was printed; -1 when it could not be (reported, job_status set).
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
extern int16_t carried_lines; // 1: the page being scanned opens with a carried form-feed line

// What a line read for a page is to that page. Both the scan and page output walk a page
// through job_walk_line, so the two count the same lines by construction.
#define JOB_LINE_END 0     // nothing read, or a Ctrl-Z first: the text has ended
#define JOB_LINE_SKIP 1    // a NUL first: neither counted nor sent
#define JOB_LINE_OPENER 2  // a form feed before the page's first counted line: sent, not counted
#define JOB_LINE_BREAK 3   // a form feed after a counted line: the page ends before this line
#define JOB_LINE_COUNTED 4 // counted and sent
#define JOB_LINE_CARRIED 5 // the form-feed line that ended the page before: counted and sent
struct job_walk {
    int16_t counted; // counted lines of the page so far
    int16_t carried; // 1 until the form-feed line carried over from the page before is met
};
// line: what one fgets gave, or null when it gave nothing. Counts the line into w.
int16_t job_walk_line(job_walk *w, const char *line);

#define LINE_BUF 257     // one fgets: 256 bytes and the NUL
extern char job_line[LINE_BUF]; // the raw line, of the scan or of page output: never both at once
#define EXPANDED_BUF 2049 // 256 tabs expand to 2048 spaces
int16_t expand_line(const char *src, char *dst, int16_t state);
int16_t scan_page(FILE *file, page_entry *entry);

// ---- Page output ----
int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port);
// The pages of table last first, the pages-printed counter going on from *printed. With a
// stamp, the file is checked against it before every page and after the last. 0, or -1 when
// the file no longer holds the pages the scan found (the page under way ends with CR FF).
int16_t job_print_part(const page_entry *table, int16_t count, FILE *file, int16_t port,
                       int32_t *printed, const pc_stamp *stamp);
// Printer output needs a staging buffer; 0, or -1 when none could be had.
int16_t job_staging_open(int16_t port);
void job_staging_close(void);
void put_out(const char *data, int16_t length, int16_t port);
[[noreturn]] void abort_job(void);
// The end of a file on a serial port: waits until the transmit ring is empty, looking at the
// keyboard; a line that takes nothing for 10 to 11 s ends the job as the abort does, status 4.
int16_t drain_port(int16_t port);
void delay_ms(int16_t ms);
int16_t dos_int(int16_t number, uint16_t *ax, uint16_t *bx, uint16_t *cx, uint16_t *dx);

#endif
