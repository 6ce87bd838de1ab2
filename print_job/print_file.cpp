// One file from start to end: windows, page table, output, and the way back.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

char count_text[12];

// The serial line the printer is on: 9600 baud, 8 data bits, one stop bit, no parity, and
// the XON and XOFF characters DC1 and DC3.
#define LINE_SPEED 5     // the driver's speed index of 9600 baud
#define LINE_DATA_BITS 8
#define LINE_STOP_BITS 0 // one
#define LINE_PARITY 3    // none
#define LINE_XON 17      // DC1
#define LINE_XOFF 19     // DC3

int16_t wait_any_key(window *wn)
{
    wn_puts("\nPress any key to proceed..", wn);
    wn_sync_cursor(wn);
    wn_key_wait();
    return 0;
}

static void dump_entries(const page_entry *table, int16_t count, int32_t first)
{
    for (int16_t i = 0; i < count; i++)
        printf("\n%ld %lx %d", (long)(first + i), (unsigned long)(uint32_t)table[i].offset, table[i].lines);
}

// The table's last line ends with a newline too, so that it is a whole line to a reader of
// lines (wc -l, while read) and a prompt after it starts a line of its own.
static void dump_end(int32_t count)
{
    if (count > 0)
        printf("\n");
}

void dump_pages(const page_entry *table, int16_t count)
{
    printf("\npage_cnt = %d\n", count);
    dump_entries(table, count, 1);
    dump_end(count);
}

static void show_total(int32_t pages)
{
    snprintf(count_text, sizeof count_text, "%ld", (long)pages);
    wn_puts_at(5, 4, count_text, &progress_wn);
}

void job_file_failed(const char *heading, const char *name, const char *why)
{
    wn_clear(&progress_wn);
    wn_printf(&progress_wn, "%s\n\n%s\n", heading, name);
    wait_any_key(&progress_wn);
    wn_clear(&progress_wn);
    if (pc_ending())
        return; // the machine ends the job: it has said why
    pc_reportf("cannot print '%s': %s", name, why);
    job_status = STATUS_FILE;
}

// The whole table, also of a file longer than one table: the parts are found one by one.
static void dump_all(FILE *file, page_entry *table, int32_t total, int16_t *held, int32_t *held_first)
{
    printf("\npage_cnt = %ld\n", (long)total);
    if (total <= MAX_PAGES) {
        dump_entries(table, *held, 1);
    } else {
        for (int32_t first = 0; first < total; first += MAX_PAGES) {
            job_scan_pages(file, table, first, held, JOB_SCAN_PART);
            *held_first = first + 1;
            dump_entries(table, *held, first + 1);
        }
    }
    dump_end(total);
}

// Once a run: Linux text goes out as it is, which a printer takes as line feeds without a
// return to the margin.
static void note_bare_lf(const char *name, int16_t port)
{
#ifndef PC_SILENT_REPORTS
    static int16_t noted;
    if (noted || !job_reader_bare_lf() || settings.crlf || port == PORT_NONE)
        return;
    noted = 1;
    pc_reportf("'%s' has lines that end in LF alone, which go out so (a printer may staircase them): "
               "--crlf or SHEAFOUT_CRLF=1 sends CR LF",
               name);
#else
    (void)name;
    (void)port;
#endif
}

static int32_t file_last = -1; // the last page of the range of the file under way; -1: none

// A file whose pages did not all go out: which were not printed, as the range that prints
// them. The pages counted are out, from the range's last down; the page under way, which
// may have gone out in part, is among those named.
static void report_rest(const char *name)
{
#ifdef PC_SILENT_REPORTS
    (void)name; // the PC has shown the count, and says no more
#else
    int32_t rest = file_last - job_pages_printed();
    if (file_last < 0 || rest < settings.first_page)
        return;
    if (rest == settings.first_page)
        pc_reportf("'%s': %ld of %ld pages printed; to print the rest: --pages %ld", name,
                   (long)job_pages_printed(), (long)(file_last - settings.first_page + 1), (long)rest);
    else
        pc_reportf("'%s': %ld of %ld pages printed; to print the rest: --pages %ld-%ld", name,
                   (long)job_pages_printed(), (long)(file_last - settings.first_page + 1),
                   (long)settings.first_page, (long)rest);
#endif
}

// The reason of a read that failed, for the report.
static const char *read_failed(void)
{
#ifdef PC_SILENT_REPORTS
    return "";
#else
    static char read_text[80];
    snprintf(read_text, sizeof read_text, "read failed: %s", job_reader_error());
    return read_text;
#endif
}

static void note_range(const char *name, int32_t total)
{
    pc_reportf("'%s' has %ld pages: the range %ld-%ld was printed up to page %ld", name, (long)total,
               (long)settings.first_page, (long)settings.last_page, (long)total);
}

// Pages first..last go out last first in parts of at most one table, each part one that
// the first scan noted (so that it is found from where it begins), and each found by a
// scan of its own unless the table holds it already: the stream is the one an unlimited
// table would give. JOB_OK, JOB_CHANGED, JOB_UNREADABLE, or JOB_STOP.
static int16_t print_range(FILE *file, page_entry *table, int32_t total, int16_t held, int32_t held_first,
                           int16_t port, const pc_stamp *stamp)
{
    int32_t last = settings.last_page < total ? settings.last_page : total;
    job_count_start();
    for (int32_t hi = last; hi >= settings.first_page; ) {
        int32_t lo = (hi - 1) / MAX_PAGES * MAX_PAGES + 1;
        if (lo < settings.first_page)
            lo = settings.first_page;
        if (lo < held_first || hi >= held_first + held) {
            job_scan_pages(file, table, lo - 1, &held, JOB_SCAN_PART);
            held_first = lo;
            if (held < hi - lo + 1)
                return JOB_CHANGED; // fewer pages than the first scan found
        }
        int16_t r = job_print_part(table + (lo - held_first), (int16_t)(hi - lo + 1), file, port, stamp,
                                   lo == settings.first_page);
        if (r != JOB_OK)
            return r;
        hi = lo - 1;
    }
    return JOB_OK;
}

// The file's pages once its buffers and port are there: JOB_OK; JOB_NOT_PRINTED,
// JOB_CHANGED or JOB_UNREADABLE with *heading and *problem saying why; or JOB_STOP.
static int16_t print_scanned(FILE *file, const char *name, int16_t port, int16_t debug_on,
                             const pc_stamp *stamp, const char **heading, const char **problem)
{
    static page_entry table[MAX_PAGES];
    static char range_text[64];
    int16_t held = 0;
    int32_t held_first = 1;
    int32_t total = job_scan_pages(file, table, 0, &held, JOB_SCAN_SHOWN);
    if (pc_ending())
        return JOB_STOP;
    if (total == JOB_READ_FAILED) {
        show_total(0);
        *heading = "Error reading:";
        *problem = read_failed();
        return JOB_NOT_PRINTED;
    }
    note_bare_lf(name, port);
    if (total == JOB_TOO_LARGE) {
        show_total(0);
        *heading = "Too large:";
        *problem = "too large: pages past 2 GiB";
        return JOB_NOT_PRINTED;
    }
    int32_t last = settings.last_page < total ? settings.last_page : total;
    show_total(last >= settings.first_page ? last - settings.first_page + 1 : 0);
    if (debug_on == 1)
        dump_all(file, table, total, &held, &held_first);
    if (settings.first_page > total && (settings.first_page != 1 || settings.last_page != JOB_LAST_PAGE)) {
        snprintf(range_text, sizeof range_text, "it has %ld pages: none from page %ld on", (long)total,
                 (long)settings.first_page);
        *heading = "No such pages:";
        *problem = range_text;
        return JOB_NOT_PRINTED;
    }
    *heading = "Changed while printing:";
    *problem = "it changed while it was printed";
    file_last = last;
    int16_t printed = print_range(file, table, total, held, held_first, port, stamp);
    if ((printed == JOB_CHANGED || printed == JOB_UNREADABLE) && job_reader_error()) {
        *heading = "Error reading:";
        *problem = read_failed();
    }
    if (printed == JOB_OK && settings.last_page != JOB_LAST_PAGE && settings.last_page > total)
        note_range(name, total);
    return printed;
}

int16_t print_file(const char *name, int16_t port, int16_t debug_on)
{
    int16_t saved_row = 0, saved_col = 0;

    wn_read_cursor(&saved_row, &saved_col, 0);
    wn_open(&echo_wn);
    wn_open(&progress_wn);
    progress_wn.attr = JOB_ATTR_TEXT;
    if (strlen(name) > 30) {
        wn_close(&progress_wn);
        wn_place(0, 0, 8, 79, &progress_wn);
        wn_open(&progress_wn);
    }

    const char *heading = "Error opening:";
    const char *problem = "";
    int16_t printed = JOB_NOT_PRINTED;
    file_last = -1;
    FILE *file = pc_open_regular(name, &problem);
    if (file) {
        pc_stamp stamp;
        int16_t stamped = pc_file_stamp(file, &stamp) == 0;
        wn_puts_at(0, 0, "Printing: ", &progress_wn);
        progress_wn.attr = JOB_ATTR_VALUE;
        wn_puts_at(1, -1, name, &progress_wn);
        progress_wn.attr = JOB_ATTR_TEXT;
        wn_puts_at(3, 0, "Total Pages     Pages Printed", &progress_wn);
        progress_wn.attr = JOB_ATTR_VALUE;
        // The buffers come before the port, so that a file that cannot have them leaves
        // the port alone. With the job's own arguments the port opens unless the other one
        // still holds the driver's only record; nothing could be sent then.
        if (job_reader_open() != JOB_OK) {
            heading = "Out of memory:";
            problem = "no memory for the file's buffers";
        } else if (port >= 0 && com_open(port, 0, 0, LINE_SPEED, LINE_DATA_BITS, LINE_STOP_BITS, LINE_PARITY, LINE_XON,
                                        LINE_XOFF) != COM_OK) {
            problem = port == 0 ? "COM1 cannot be opened" : "COM2 cannot be opened";
        } else {
            printed = print_scanned(file, name, port, debug_on, stamped ? &stamp : 0, &heading, &problem);
            if (printed != JOB_STOP) {
                if (drain_port(port) == JOB_STOP)
                    printed = JOB_STOP;
                else if (port >= 0)
                    delay_ms(500);
            }
            if (port >= 0)
                com_close(port);
        }
        job_reader_close();
        job_scan_end();
        fclose(file);
    }
    // When the machine ends the job it has said why: the job says nothing more.
    int16_t ending = pc_ending();
    if (printed == JOB_STOP || ending) { // the job ends: the cursor goes below the echo window
        printed = JOB_STOP;
        saved_row = 23;
        saved_col = 0;
        if (!ending)
            report_rest(name);
    } else if (printed != JOB_OK) {
        job_file_failed(heading, name, problem);
        if (job_reader_error() && !pc_ending()) // a changed file's pages are not the ones it had
            report_rest(name);
    }

    wn_close(&progress_wn);
    if (echo_wn.inner == 1)
        wn_close(&echo_wn);
    wn_set_cursor(saved_row, saved_col, &wn_screen);
    return printed == JOB_OK || printed == JOB_STOP ? printed : JOB_NOT_PRINTED;
}
