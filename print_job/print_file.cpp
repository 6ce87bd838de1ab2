// One file from start to end: windows, page table, output, and the way back.
#include <stdio.h>
#include <string.h>

#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

char count_text[8];

int16_t wait_any_key(window *wn)
{
    wn_puts("\nPress any key to proceed..", wn);
    wn_sync_cursor(wn);
    wn_key_wait();
    return 0;
}

void dump_pages(const page_entry *table, int16_t count)
{
    printf("\npage_cnt = %d\n", count);
    for (int16_t i = 1; i <= count; i++)
        printf("\n%d %lx %d", i, (unsigned long)(uint32_t)table[i - 1].offset, table[i - 1].lines);
}

static void show_total(int16_t page_cnt)
{
    snprintf(count_text, sizeof count_text, "%d", page_cnt);
    wn_puts_at(5, 4, count_text, &progress_wn);
}

int16_t print_file(const char *name, int16_t port, int16_t debug_on)
{
    static page_entry table[MAX_PAGES];
    int16_t saved_row = 0, saved_col = 0;

    wn_read_cursor(&saved_row, &saved_col, 0);
    wn_open(&echo_wn);
    wn_open(&progress_wn);
    progress_wn.attr = 1;
    if (strlen(name) > 30) {
        wn_close(&progress_wn);
        wn_place(0, 0, 8, 79, &progress_wn);
        wn_open(&progress_wn);
    }

    FILE *file = fopen(name, "rb");
    if (file)
        fseek(file, 0L, SEEK_SET); // a known position makes every later ftell free
    if (!file) {
        wn_clear(&progress_wn);
        wn_printf(&progress_wn, "Error opening:\n\n%s\n", name);
        wait_any_key(&progress_wn);
        wn_clear(&progress_wn);
    } else {
        wn_puts_at(0, 0, "Printing: ", &progress_wn);
        progress_wn.attr = 3;
        wn_puts_at(1, -1, name, &progress_wn);
        progress_wn.attr = 1;
        wn_puts_at(3, 0, "Total Pages     Pages Printed", &progress_wn);
        progress_wn.attr = 3;
        if (port >= 0)
            com_open(port, 0, 0, 5, 8, 0, 3, 17, 19);

        next_offset = 0;
        carried_lines = 0;
        int16_t page_cnt = 0;
        for (;;) {
            page_entry *entry = &table[page_cnt];
            if (scan_page(file, entry) == -1) {
                if (entry->lines != 0)
                    page_cnt++;
                break;
            }
            page_cnt++;
            show_total(page_cnt);
            if (page_cnt == MAX_PAGES)
                break;
        }
        show_total(page_cnt);

        if (debug_on == 1)
            dump_pages(table, page_cnt);
        print_pages(table, page_cnt, file, port);
        if (port >= 0) {
            drain_port(port);
            delay_ms(500);
            com_close(port);
        }
        fclose(file);
    }

    wn_close(&progress_wn);
    if (echo_wn.inner == 1)
        wn_close(&echo_wn);
    wn_set_cursor(saved_row, saved_col, &wn_screen);
    return 0;
}
