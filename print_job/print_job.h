// print_job.h - the print job's own records, state and steps, shared by its files and tests.
#ifndef PRINT_JOB_PRINT_JOB_H
#define PRINT_JOB_PRINT_JOB_H

#include <stdint.h>
#include <stdio.h>

#include "pc/pc.h"
#include "pc/status.h"
#include "print_job/job.h"
#include "window/window.h"

// ---- Job settings: filled by the command line before the first file, only read afterwards ----
#define PORT_PRINTER (-1)
#define PORT_NONE (-2)
#define JOB_LAST_PAGE 0x7FFFFFFFL
struct job_settings {
    int16_t out_port;       // 0 COM1, 1 COM2, PORT_PRINTER the DOS printer device, PORT_NONE none
    int16_t lines_per_page; // counted lines per page
    int16_t debug;          // 1: dump the page table before printing
    int32_t first_page;     // --pages: the first page to print, 1 the first of a file
    int32_t last_page;      // --pages: the last one; JOB_LAST_PAGE: to the end of the file
    const char *file_spec;  // argument 1: the file, or '@' and the list file
    const char *port_spec;  // argument 2, or null
};
extern job_settings settings;
extern window progress_wn;      // file name and counters
extern window echo_wn;          // the text being sent
extern int16_t job_status;      // the exit status so far (pc/status.h)
#define JOB_STOP (-2)           // the job ends now: job_status holds the exit status

// The start-up before the command line is read: the window library set up, the job's two
// windows defined.
void job_start(void);

// ---- The command line (args.cpp) ----
// What the command line asks for: 0 the job, JOB_HELP or JOB_VERSION; when it is refused,
// one of the negative ARGS_* and *at the argument at fault. Only parses: nothing is shown.
#define JOB_HELP 1
#define JOB_VERSION 2
#define ARGS_NO_FILE (-1)
#define ARGS_UNKNOWN (-2)     // an option before the file that is none, and no file's name
#define ARGS_PORT (-3)
#define ARGS_LINES (-4)
#define ARGS_NO_RANGE (-5)    // --pages at the end
#define ARGS_TWO_RANGES (-6)
#define ARGS_EMPTY_RANGE (-7)
#define ARGS_TOO_LARGE (-8)
#define ARGS_NOT_A_RANGE (-9)
int16_t job_parse_args(int argc, char **argv, job_settings *s, const char **at);
void job_report_refusal(int16_t refused, const char *at);
int16_t job_port_arg(const char *arg);
// A PORT argument of more than one character whose first character means something else than
// the whole suggests ("/dev/lp0" is no output) is reported with what it is taken as.
void job_report_port(const char *arg);
// A page range "FIRST-LAST", "FIRST-", "-LAST" or "N": 0, or -1 when it is not a range, -2
// when it is empty, -3 when a page number is past JOB_LAST_PAGE.
int16_t job_page_range(const char *arg, int32_t *first, int32_t *last);
void job_usage(void);
void job_help(void);

// ---- The job list (list.cpp) ----
// The file name that one line of a list file gives, into name (LIST_NAME_BUF bytes): 0, or
// -1 when the line names nothing, -2 when the name does not fit the name buffer of NAME_BUF
// (name holds it whole then, for the report), -3 when its second column is longer than 9.
#define NAME_BUF 80
#define LIST_LINE_BUF 160
#define LIST_NAME_BUF LIST_LINE_BUF
int16_t job_list_name(const char *line, char *name);
// Every file that the list names, through print_file: the exit status, job_status unless the
// list could not be read or names no file.
int16_t job_run_list(const char *list_name);

// ---- One-file job ----
#define MAX_PAGES 1200
extern char count_text[12]; // "%d" of a page counter

// 0 when the file was printed; -1 when it could not be (reported, job_status set).
int16_t print_file(const char *name, int16_t port, int16_t debug);
// A file that cannot be printed, in the open progress window: heading and name, a wait for
// a key, and the report; job_status says a file was not printed.
void job_file_failed(const char *heading, const char *name, const char *why);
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
