// One file from start to end: windows, page table, output, and the way back.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

char count_text[12];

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

void dump_pages(const page_entry *table, int16_t count)
{
    printf("\npage_cnt = %d\n", count);
    dump_entries(table, count, 1);
}

static void show_total(int32_t pages)
{
    snprintf(count_text, sizeof count_text, "%ld", (long)pages);
    wn_puts_at(5, 4, count_text, &progress_wn);
}

// What went wrong with one file: the error screen in the progress window, and a report.
static void file_failed(const char *heading, const char *name, const char *why)
{
    char text[NAME_BUF + 160];
    wn_clear(&progress_wn);
    wn_printf(&progress_wn, "%s\n\n%s\n", heading, name);
    wait_any_key(&progress_wn);
    wn_clear(&progress_wn);
    snprintf(text, sizeof text, "cannot print '%s': %s", name, why);
    pc_report(text);
    job_status = STATUS_FILE;
}

// Scans the file from its start. The pages before page `skip` + 1 are passed over, the next
// ones (at most MAX_PAGES) go into table, *held says how many. A scan for the whole file
// (whole = 1) reads to its end, showing the total as it grows; it returns the file's pages.
static int32_t scan_pages(FILE *file, page_entry *table, int32_t skip, int16_t *held, int16_t whole)
{
    page_entry spare;
    int32_t pages = 0;
    *held = 0;
    fseek(file, 0L, SEEK_SET);
    next_offset = 0;
    carried_lines = 0;
    for (;;) {
        page_entry *entry = (pages >= skip && *held < MAX_PAGES) ? &table[*held] : &spare;
        int16_t result = scan_page(file, entry);
        if (result == 0 || entry->lines != 0) { // the last, partial page counts with a line
            pages++;
            if (entry != &spare)
                (*held)++;
        }
        if (result == -1)
            break;
        if (whole)
            show_total(pages);
        else if (*held == MAX_PAGES)
            break;
    }
    return pages;
}

// The whole table, also of a file longer than one table: the parts are found one by one.
static void dump_all(FILE *file, page_entry *table, int32_t total, int16_t *held, int32_t *held_first)
{
    printf("\npage_cnt = %ld\n", (long)total);
    if (total <= MAX_PAGES) {
        dump_entries(table, *held, 1);
        return;
    }
    for (int32_t first = 0; first < total; first += MAX_PAGES) {
        scan_pages(file, table, first, held, 0);
        *held_first = first + 1;
        dump_entries(table, *held, first + 1);
    }
}

static void note_range(const char *name, int32_t total)
{
    char text[NAME_BUF + 160];
    if (job_first_page > total)
        snprintf(text, sizeof text, "'%s' has %ld pages: the range %ld-%ld holds none of them", name,
                 (long)total, (long)job_first_page, (long)job_last_page);
    else
        snprintf(text, sizeof text, "'%s' has %ld pages: the range %ld-%ld was printed up to page %ld",
                 name, (long)total, (long)job_first_page, (long)job_last_page, (long)total);
    pc_report(text);
}

// Pages first..last go out last first in parts of at most one table, each part found by a
// scan of its own unless the table holds it already, so the stream is the one an unlimited
// table would give. 0, or -1 when the file changed.
static int16_t print_range(FILE *file, page_entry *table, int32_t total, int16_t held, int32_t held_first,
                           int16_t port, const pc_stamp *stamp)
{
    int32_t last = job_last_page < total ? job_last_page : total;
    int32_t printed = 0;
    for (int32_t hi = last; hi >= job_first_page; ) {
        int32_t lo = hi - MAX_PAGES + 1 > job_first_page ? hi - MAX_PAGES + 1 : job_first_page;
        if (lo < held_first || hi >= held_first + held) {
            scan_pages(file, table, lo - 1, &held, 0);
            held_first = lo;
            if (held < hi - lo + 1)
                return -1; // fewer pages than the first scan found
        }
        if (job_print_part(table + (lo - held_first), (int16_t)(hi - lo + 1), file, port, &printed, stamp) != 0)
            return -1;
        hi = lo - 1;
    }
    return 0;
}

int16_t print_file(const char *name, int16_t port, int16_t debug_on)
{
    static page_entry table[MAX_PAGES];
    int16_t saved_row = 0, saved_col = 0;
    int16_t result = 0;

    wn_read_cursor(&saved_row, &saved_col, 0);
    wn_open(&echo_wn);
    wn_open(&progress_wn);
    progress_wn.attr = 1;
    if (strlen(name) > 30) {
        wn_close(&progress_wn);
        wn_place(0, 0, 8, 79, &progress_wn);
        wn_open(&progress_wn);
    }

    const char *why = "";
    pc_stamp stamp;
    int16_t stamped = 0;
    FILE *file = pc_open_regular(name, &why);
    if (file)
        fseek(file, 0L, SEEK_SET); // a known position makes every later ftell free
    if (!file) {
        file_failed("Error opening:", name, why);
        result = -1;
    } else {
        stamped = pc_file_stamp(file, &stamp) == 0;
        wn_puts_at(0, 0, "Printing: ", &progress_wn);
        progress_wn.attr = 3;
        wn_puts_at(1, -1, name, &progress_wn);
        progress_wn.attr = 1;
        wn_puts_at(3, 0, "Total Pages     Pages Printed", &progress_wn);
        progress_wn.attr = 3;
        // With the job's own arguments the port opens unless the other one still holds
        // the driver's only record; nothing could be sent then.
        if (port >= 0 && com_open(port, 0, 0, 5, 8, 0, 3, 17, 19) != COM_OK) {
            file_failed("Error opening:", name, port == 0 ? "COM1 cannot be opened" : "COM2 cannot be opened");
            fclose(file);
            file = 0;
            result = -1;
        }
    }
    if (file) {
        int16_t held = 0;
        int32_t held_first = 1;
        int32_t total = scan_pages(file, table, 0, &held, 1);
        int32_t last = job_last_page < total ? job_last_page : total;
        show_total(last >= job_first_page ? last - job_first_page + 1 : 0);

        if (debug_on == 1)
            dump_all(file, table, total, &held, &held_first);
        int16_t printed;
        const char *heading = "Changed while printing:";
        const char *problem = "it changed while it was printed";
        if (job_staging_open(port) != 0) {
            printed = -1;
            heading = "Out of memory:";
            problem = "no memory for the printer buffer";
        } else {
            printed = print_range(file, table, total, held, held_first, port, stamped ? &stamp : 0);
            job_staging_close();
            if (printed != 0 && ferror(file)) {
                heading = "Error reading:";
                problem = pc_last_error();
            }
        }
        int16_t whole = job_first_page == 1 && job_last_page == JOB_LAST_PAGE;
        if (printed == 0 && !whole && (job_first_page > total || (job_last_page != JOB_LAST_PAGE && job_last_page > total)))
            note_range(name, total);
        if (port >= 0) {
            drain_port(port);
            delay_ms(500);
            com_close(port);
        }
        if (printed != 0) {
            file_failed(heading, name, problem);
            result = -1;
        }
        fclose(file);
    }

    wn_close(&progress_wn);
    if (echo_wn.inner == 1)
        wn_close(&echo_wn);
    wn_set_cursor(saved_row, saved_col, &wn_screen);
    return result;
}
