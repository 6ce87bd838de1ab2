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
    int32_t offset; // byte offset of the page's first line
    int16_t lines;  // counted lines
    int16_t flags;  // JOB_PAGE_*
};
#define JOB_PAGE_CARRIED 1 // opens with the form-feed line that ended the page before it
#define JOB_PAGE_OPENERS 2 // the last page: only form-feed lines, one with text; they are sent
void dump_pages(const page_entry *table, int16_t count);

// What a piece of a line is to its page. Both the scan and page output walk a page through
// job_walk_line, so the two count the same pieces by construction.
#define JOB_LINE_END 0     // nothing read, or a Ctrl-Z first: the text has ended
#define JOB_LINE_SKIP 1    // a NUL first: neither counted nor sent
#define JOB_LINE_OPENER 2  // a form feed before the page's first counted line: sent, not counted
#define JOB_LINE_BREAK 3   // a form feed after a counted line: the page ends before this line
#define JOB_LINE_COUNTED 4 // counted and sent
#define JOB_LINE_CARRIED 5 // the form-feed line that ended the page before: counted and sent
struct job_walk {
    int16_t counted; // counted lines of the page so far
    int16_t carried; // 1 until the form-feed line carried over from the page before is met
    int16_t text;    // 1 once an opener held a printable byte
};
// piece: length bytes of the file, or null at the end. Counts the piece into w.
int16_t job_walk_line(job_walk *w, const char *piece, int16_t length);

#define LINE_BUF 257      // a piece of a line is at most LINE_BUF - 1 bytes, as one fgets gave
#define EXPANDED_BUF 2049 // 256 tabs expand to 2048 spaces
int16_t expand_line(const char *src, char *dst, int16_t state);

// Where a part of MAX_PAGES pages begins, as the first scan of a file found it. The DOS
// program keeps a few; a part past them is found by a scan from the last one kept.
struct job_part {
    int32_t offset;  // the part's first page
    int16_t carried; // 1: that page opens with a form-feed line already counted
};
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
#define JOB_PARTS 8
#else
#define JOB_PARTS 4096
#endif
#define JOB_OFFSET_MAX 0x7FFFFFFFL // no byte at or past it is read: offsets stay 32-bit

// The file being printed as the job reads it: whole reads into one buffer, which the scan
// and page output cut into pieces of lines; the scan state with it.
struct job_reader {
    FILE *file;
    char *buf;              // from pc_alloc, size bytes
    uint16_t size;
    uint16_t pos;           // next byte of buf to hand out
    uint16_t fill;          // bytes of buf that hold the file
    int32_t base;           // file offset of buf[0]
    int16_t end;            // 1: the file's end (or a read error) follows buf[fill - 1]
    int16_t too_large;      // 1: a piece was wanted at JOB_OFFSET_MAX
    int32_t next_offset;    // where the next page begins
    int16_t carried_lines;  // 1: the page being scanned opens with a carried form-feed line
    char *out;              // the staging buffer of page output, out_size bytes and a NUL
    int16_t out_size;
    int16_t staged;         // bytes of out that wait for put_out
    int16_t parts;          // entries of part that hold a part's start
    job_part part[JOB_PARTS];
};
extern job_reader job_in;

// The reader's buffer and the staging buffer, in one block of the heap (in the heap so that
// DOS can be handed the staging buffer), as large as the heap allows: 40 KB down to 640
// bytes. 0, or -1 when none could be had; job_reader_close gives it back.
int16_t job_reader_open(void);
void job_reader_close(void);
// Puts the reader at offset at: 0, or -1 when the file cannot be read there. The after
// bytes from at on are wanted next, and before at those from low on (pages go out last
// first), so a read that must be made reaches back as far towards low as the buffer allows.
int16_t job_reader_seek(int32_t at, int32_t low, int32_t after);
// The next piece of a line, *length bytes long; null at the end of the file.
const char *job_reader_piece(int16_t *length);
// The scan starts at the file's first byte: 0, or -1 when it cannot be read from there.
int16_t job_scan_start(FILE *file);
// file must be the file of the last job_scan_start.
int16_t scan_page(FILE *file, page_entry *entry);
// Scans file for the pages after page skip (at most MAX_PAGES) into table, *held of them.
// JOB_SCAN_WHOLE reads to the end and notes where every part begins, which later scans
// start from; JOB_SCAN_SHOWN shows the total as it grows too. The pages of the file (seen
// so far), or JOB_TOO_LARGE when a page lies past JOB_OFFSET_MAX.
#define JOB_SCAN_PART 0
#define JOB_SCAN_WHOLE 1
#define JOB_SCAN_SHOWN 3
#define JOB_TOO_LARGE (-3)
int32_t job_scan_pages(FILE *file, page_entry *table, int32_t skip, int16_t *held, int16_t mode);

// ---- Page output ----
int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port);
// The pages of table last first, the pages-printed counter going on from *printed. With a
// stamp, the file is checked against it before every page and after the last. 0; -1 when
// the file no longer holds the pages the scan found (the page under way ends with CR FF);
// JOB_STOP.
int16_t job_print_part(const page_entry *table, int16_t count, FILE *file, int16_t port,
                       int32_t *printed, const pc_stamp *stamp);
// The echo of what put_out sends: data holds length bytes and a NUL after them. What the
// echo window cannot show (it does not scroll) is not drawn.
void job_echo(const char *data, int16_t length);
#define JOB_STOP (-2) // the job ends now; job_status holds the exit status
// data: length bytes in the heap (pc_alloc) and a NUL after them. 0, or JOB_STOP.
int16_t put_out(const char *data, int16_t length, int16_t port);
// The output watch starts afresh, before the pages of a part go out.
void job_port_start(int16_t port);
[[noreturn]] void abort_job(void);
// The end of a file on a serial port: waits until the transmit ring is empty, looking at the
// keyboard; a line that takes nothing for 10 to 11 s ends the job as the abort does, status 4.
int16_t drain_port(int16_t port);
void delay_ms(int16_t ms);
int16_t dos_int(int16_t number, uint16_t *ax, uint16_t *bx, uint16_t *cx, uint16_t *dx);

#endif
