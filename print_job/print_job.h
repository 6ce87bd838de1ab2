// print_job.h - the print job's own records, state and steps, shared by its files and tests.
#ifndef PRINT_JOB_PRINT_JOB_H
#define PRINT_JOB_PRINT_JOB_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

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
    const char *debug_spec; // argument 4, or null
    int16_t crlf;           // 1: a line feed leaves with a CR before it (--crlf, SHEAFOUT_CRLF=1)
};
extern job_settings settings;
extern window progress_wn;      // file name and counters
extern window echo_wn;          // the text being sent
extern int16_t job_status;      // the exit status so far (pc/status.h)

// ---- Results inside the job ----
// Each name means one thing, and a caller tests for the names it handles. Results that end
// the same way (the file is not printed) may share a value; JOB_STOP has one of its own,
// apart from every other result and every refusal of the command line.
#define JOB_OK 0
#define JOB_END (-1)         // the text of the file has ended (scan_page, a reader's piece)
#define JOB_NOT_PRINTED (-1) // print_file: the file was not printed (reported, job_status set)
#define JOB_CHANGED (-1)     // the file no longer holds the pages the scan found
#define JOB_NO_MEMORY (-1)   // the reader's buffers could not be had
#define JOB_UNREADABLE (-1)  // the file cannot be read where the job wants it
// One way out: JOB_STOP means the job ends now, job_status holding the exit status. The
// channel is left open: print_file closes the port and the windows.
#define JOB_STOP (-16)

// Bytes and key codes the job looks for, and the progress window's two attributes.
#define JOB_CTRL_Z 26        // ends DOS text
#define JOB_KEY_ESCAPE 27    // the key code of Escape: aborts
#define JOB_KEY_BREAK (-1)   // the key code of Ctrl-Break: aborts as Escape does
#define JOB_ATTR_TEXT 1      // headings and notices
#define JOB_ATTR_VALUE 3     // the file's name and the counters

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
#define ARGS_PORT_FILE (-10)  // PORT names a file: a second file, not a port
#define ARGS_CRLF_SETTING (-11)
static_assert(JOB_STOP < ARGS_CRLF_SETTING, "the end of the job is no refusal of its command line");
int16_t job_parse_args(int argc, char **argv, job_settings *s, const char **at);
void job_report_refusal(int16_t refused, const char *at);
int16_t job_port_arg(const char *arg);
// A PORT argument of more than one character whose first character means something else than
// the whole suggests ("/dev/lp0" is no output) is reported with what it is taken as.
void job_report_port(const char *arg);
// A last word that is "debug" in some other case is reported: it turns nothing on.
void job_report_debug(const char *arg);
// A page range "FIRST-LAST", "FIRST-", "-LAST" or "N": JOB_OK, or one of RANGE_*.
#define RANGE_NONE (-1)      // not a range
#define RANGE_EMPTY (-2)     // its last page is before its first
#define RANGE_TOO_LARGE (-3) // a page number is past JOB_LAST_PAGE
int16_t job_page_range(const char *arg, int32_t *first, int32_t *last);
void job_usage(void);
void job_help(void);

// ---- The job list (list.cpp) ----
// The file name that one line of a list file gives, into name (LIST_NAME_BUF bytes): JOB_OK,
// or one of LIST_*.
#define LIST_NO_NAME (-1)   // the line names nothing
#define LIST_NAME_LONG (-2) // the name does not fit the name buffer of NAME_BUF (name holds it
                            // whole then, for the report)
#define LIST_EXT_LONG (-3)  // its second column is longer than 9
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

// JOB_OK when the file was printed; JOB_NOT_PRINTED when it could not be (reported,
// job_status set); JOB_STOP when the job ends (the port and the windows closed, the cursor on row 23).
int16_t print_file(const char *name, int16_t port, int16_t debug);
// A file that cannot be printed, in the open progress window: heading and name, a wait for
// a key, and the report; job_status says a file was not printed.
void job_file_failed(const char *heading, const char *name, const char *why);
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

// What a piece of a line is to its page. Every piece is cut by job_cut and walked through
// job_walk_line, but those of the two fast paths: the scan's run of plain pieces
// (job_reader_walk) and page output's plain page (no form feed, no Ctrl-Z). Those pieces
// hold no form feed, so each counts but one with a NUL first, which the scan passes over
// and page output leaves to the walk. The fuzz test holds the page table and the stream to
// a model of the walk, piece by piece, on every input.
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
// A piece of a line as the reader hands it out, with what it holds, found once.
struct job_piece {
    const char *text; // length bytes of the file; null at the end
    int16_t length;
    int16_t marks;    // JOB_MARK_*
};
#define JOB_MARK_FF 1  // a form feed
#define JOB_MARK_TAB 2 // a tab
#define JOB_MARK_EOF 4 // a Ctrl-Z
// Counts the piece into w.
int16_t job_walk_line(job_walk *w, const job_piece *piece);

#define LINE_BUF 257      // a piece of a line is at most LINE_BUF - 1 bytes, as one fgets gave
#define EXPANDED_BUF 2049 // 256 tabs expand to 2048 spaces
int16_t expand_line(const char *src, char *dst, int16_t state);

// The one rule that cuts a piece, where fgets into LINE_BUF would: the length of the piece
// at text, of the ahead bytes there (at least 1), is up to its first LF, at most
// LINE_BUF - 1. Its last byte is an LF unless it was cut by length or by the end. It runs
// once a line: a call would cost the DOS program's scan a twentieth of its time.
__attribute__((always_inline)) inline uint16_t job_cut(const char *text, uint16_t ahead)
{
    uint16_t n = ahead < LINE_BUF - 1 ? ahead : (uint16_t)(LINE_BUF - 1);
    const char *lf = (const char *)memchr(text, '\n', n);
    return lf ? (uint16_t)(lf - text + 1) : n;
}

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
// A machine with memory outside its segment (pc_alloc_large) keeps the pages of the first
// JOB_KEPT_PARTS parts that the first scan found, a block a part (6 MB at most), and a later
// scan of such a part copies them instead of reading the file again. The PC keeps none.
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
#define JOB_KEPT_PARTS 0
#else
#define JOB_KEPT_PARTS 640
#endif

// ---- The reader (reader.cpp) ----
// The file being printed as the job reads it: whole reads into one block, which it cuts into
// pieces of lines for the scan and page output. Its record is its own; the block lives from
// job_reader_open to job_reader_close (one file), the window on the file until the next
// seek or read, the read error and the note of bare LFs since job_reader_start.
//
// The reader's buffer and the staging buffer, in one block of the heap (in the heap so that
// DOS can be handed the staging buffer), as large as the heap allows: 48 KB down to 768
// bytes. JOB_OK, or JOB_NO_MEMORY when none could be had; job_reader_close gives it back.
int16_t job_reader_open(void);
void job_reader_close(void);
// A new machine: the reader forgets its block without giving it back (its heap is gone).
void job_reader_forget(void);
// The block, or null while the reader has none.
const char *job_reader_block(void);
// The block's third that page output stages in: *size bytes and one for a NUL.
char *job_reader_staging(int16_t *size);
// The reader at file's first byte, its read error and note of bare LFs forgotten: JOB_OK,
// JOB_NO_MEMORY, or JOB_UNREADABLE when it cannot be read from there.
int16_t job_reader_start(FILE *file);
// The reader on file, nothing of it held unless it is the file read already: JOB_OK or
// JOB_NO_MEMORY.
int16_t job_reader_use(FILE *file);
FILE *job_reader_file(void);
int32_t job_reader_tell(void);
#ifdef PC_VIEWS
// Bytes from..to-1 of the file are wanted soon: where the reader shows them (a view), the
// processor fetches them meanwhile. Pages go out last first, which it does not foresee.
void job_reader_prefetch(int32_t from, int32_t to);
#endif
// How many reads the reader has made: what a look at the file found after one stays true
// for every byte read until the count moves on.
uint32_t job_reader_reads(void);
// Why a read or seek failed since job_reader_start, or null when none did.
const char *job_reader_error(void);
// 1 when a piece was wanted at JOB_OFFSET_MAX since job_reader_start.
int16_t job_reader_too_large(void);
// 1 when a line read since job_reader_start ends in LF without CR.
int16_t job_reader_bare_lf(void);
// Puts the reader at offset at: JOB_OK, or JOB_UNREADABLE when the file cannot be read
// there. The after bytes from at on are wanted next, and before at those from low on (pages go out last
// first), so a read that must be made reaches back as far towards low as the buffer allows.
int16_t job_reader_seek(int32_t at, int32_t low, int32_t after);
// The next piece of a line: JOB_OK, or JOB_END at the end of the file (piece->text null).
int16_t job_reader_piece(job_piece *piece);
// The plain pieces ahead that the reader holds whole, counted into w as job_walk_line counts
// them, without a read and without a piece handed out: it stops before a piece that holds a
// form feed, that a read must complete, or that ends the text, and once w->counted reaches
// want (then 1, else 0). w->carried must be 0.
int16_t job_reader_walk(job_walk *w, int16_t want);
// The bytes from the reader's place up to offset end, when the reader holds them all and
// none of them is a form feed or a Ctrl-Z; null otherwise. Nothing is taken: job_reader_skip
// moves the reader's place on to end.
const char *job_reader_plain_to(int32_t end);
void job_reader_skip(int32_t end);
#if !(defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define JOB_PLAIN_PAGES 1 // Linux: the reader looks at a block of bytes at a time
// The normal form of the page up to offset end, when it holds lines pieces, ends in an LF, and
// holds no form feed, Ctrl-Z or NUL first, written at o before limit: where
// it ends (the last LF left out), or null when the page is not that or does not fit. Nothing
// is taken, as with job_reader_plain_to.
char *job_reader_plain_page(int32_t end, int16_t lines, char *o, const char *limit);
// How the reader compares bytes (its level): "avx2", "sse2" or "words", the best the
// processor has unless SHEAFOUT_READER names another at start-up. job_reader_use_level
// takes the named one (null: the best) and says 1, or 0 when this build or processor has
// none of that name and the level stays as it was.
const char *job_reader_level(void);
int16_t job_reader_use_level(const char *name);
#endif

// ---- The scan (pages.cpp) ----
// A new machine: the scan and the reader forget their file (job_reader_forget).
void job_scan_forget(void);
// The parts the first scan of the file noted: *part and how many.
int16_t job_scan_parts(const job_part **part);
// The end of a file: the pages kept of it are given back.
#if JOB_KEPT_PARTS
void job_scan_end(void);
// How many parts the first scan of the next file keeps (JOB_KEPT_PARTS unless a test says
// fewer).
void job_scan_keep(int16_t parts);
#else
static inline void job_scan_end(void) {}
#endif
// The scan starts at the file's first byte: JOB_OK, JOB_NO_MEMORY, or JOB_UNREADABLE when
// it cannot be read from there.
int16_t job_scan_start(FILE *file);
// The next page of file into entry: JOB_OK, or JOB_END when the text ended with it. A file
// other than the one being scanned is scanned from its first byte (job_scan_start); one
// that cannot be read there ends at once, with an empty page.
int16_t scan_page(FILE *file, page_entry *entry);
// Scans file for the pages after page skip (at most MAX_PAGES) into table, *held of them.
// JOB_SCAN_WHOLE reads to the end and notes where every part begins, which later scans
// start from (or keeps its pages, JOB_KEPT_PARTS); JOB_SCAN_SHOWN shows the total as it
// grows too. The pages of the file (seen
// so far), JOB_TOO_LARGE when a page lies past JOB_OFFSET_MAX, or JOB_READ_FAILED.
#define JOB_SCAN_PART 0
#define JOB_SCAN_WHOLE 1
#define JOB_SCAN_SHOWN 3
#define JOB_TOO_LARGE (-3)
#define JOB_READ_FAILED (-4) // a read failed: job_reader_error() says why
int32_t job_scan_pages(FILE *file, page_entry *table, int32_t skip, int16_t *held, int16_t mode);

// ---- Page output (page_out.cpp) ----
// The stager: its record (what is staged, the echo's decisions, the part's file and stamp)
// is page output's own, staging in the reader's block; it hands what it stages to output
// (job_send) and draws the echo itself.
int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port);
// The pages of table last first, the pages-printed counter going on from where it stands
// (job_count_start). With a stamp, the file is checked against it before every write that
// follows a read, and after the last; ends_file: 1 when table[0] is the last page of the file to go out.
// JOB_OK; JOB_CHANGED when the file no longer holds the pages the scan found (the page
// under way ends with CR FF), JOB_UNREADABLE when it cannot be read; JOB_STOP.
int16_t job_print_part(const page_entry *table, int16_t count, FILE *file, int16_t port,
                       const pc_stamp *stamp, int16_t ends_file);
// The echo of what put_out sends: data holds length bytes and a NUL after them. What the
// echo window cannot show (it does not scroll) is not drawn.
void job_echo(const char *data, int16_t length);
// data: length bytes in the heap (pc_alloc) and a NUL after them. Echoes them, then sends
// them (job_send). JOB_OK, or JOB_STOP.
int16_t put_out(const char *data, int16_t length, int16_t port);

// ---- Output channels (output.cpp) ----
// Output's own records: the watch of the channel and the count of what it took. It calls
// nothing of page output.
// Before the pages of a part go out: the channel's watch afresh, the next job_keys due.
void job_port_start(int16_t port);
// The machine has waited long for standard output or a list (1), or no longer (0): the
// printer's not-ready notice, while a file's window is open (pc_on_wait).
void job_machine_waits(int16_t waiting);
// The pages-printed counter of a file: a page counts once the channel has taken its last
// byte and nothing of it is held on the way (the transmit ring, pc_unsent). Before a file's
// first part: job_count_start. A page all staged, staged bytes waiting before its end:
// job_page_done(staged). job_count shows the counter when pages have left since.
void job_count_start(void);
void job_page_done(int16_t staged);
void job_count(void);
int32_t job_pages_printed(void);
// Looks at the keys when a BIOS clock tick has passed since the last look, then hands all
// length bytes to the channel, waiting while it takes nothing: the keys are looked at on
// every turn of such a wait, and after 3 to 4 s without progress the progress window says
// that the printer is not ready, until bytes move. Escape and Ctrl-Break abort (abort_job).
// For the printer device data lies in memory from pc_alloc. JOB_OK or JOB_STOP.
int16_t job_send(const char *data, int16_t length, int16_t port);
// The look at the keys alone, when due: JOB_OK or JOB_STOP.
int16_t job_keys(void);
// The abort sequence on out_port: a serial port gets CR FF and is drained (the progress
// window saying so; a second Escape ends it at once), the printer device is owed nothing.
// Returns JOB_STOP, job_status as it was.
int16_t abort_job(void);
// The end of a file: waits, looking at the keys, until the channel has taken everything. A
// channel that takes nothing for 10 to 11 s ends the job: JOB_STOP, job_status 4 (serial)
// or 3 (printer device). JOB_OK otherwise, also for no channel.
int16_t drain_port(int16_t port);
void delay_ms(int16_t ms);
int16_t dos_int(int16_t number, uint16_t *ax, uint16_t *bx, uint16_t *cx, uint16_t *dx);

#endif
