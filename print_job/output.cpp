// Page output: pages last first, every write through put_out, the abort sequence and the
// pause on the DOS clock.
#include <stdio.h>
#include <string.h>

#include "pc/pc.h"
#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

// Lines are counted exactly as scan_page counts them, so that every line of the page table
// goes out once and on its own page: a line whose first byte is NUL is skipped, and a
// form-feed line met before the page's first counted line is sent but not counted.
// The DOS write takes its data at DS:DX, so text from anywhere is staged in a buffer of the
// program's data segment, held while pages are being printed.
static char *staging;

int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port)
{
    static char line[LINE_BUF];
    static char out[EXPANDED_BUF];
    int16_t printed = 0;
    if (port == PORT_PRINTER)
        staging = (char *)pc_alloc(EXPANDED_BUF);

    for (int16_t i = (int16_t)(count - 1); i >= 0; i--) {
        const page_entry *e = &table[i];
        wn_clear(&echo_wn);
        int16_t remaining = e->lines;
        if (remaining > 0) {
            fseek(file, (long)e->offset, SEEK_SET);
            int16_t counted_any = e->carried;
            int16_t page_used = 0;
            while (remaining > 0) {
                if (!fgets(line, LINE_BUF, file) || line[0] == 26)
                    break;
                if (line[0] == 0)
                    continue;
                int16_t form_feed = expand_line(line, out, -1) == 0;
                int16_t counts = !(form_feed && !counted_any);
                int16_t length = (int16_t)strlen(out);
                if (counts) {
                    counted_any = 1;
                    remaining--;
                }
                if (length > 0)
                    put_out(out, length, port);
                if (counts || length > 0) {
                    page_used = 1;
                    if (remaining != 0)
                        put_out("\n", 1, port);
                }
            }
            if (page_used)
                put_out("\r\f", 2, port);
        }
        printed++;
        snprintf(count_text, sizeof count_text, "%d", printed);
        wn_puts_at(5, 20, count_text, &progress_wn);
    }
    pc_free(staging);
    staging = 0;
    return 0;
}

static void dos_write_printer(const char *data, int16_t length)
{
    if (!staging)
        return;
    while (length > 0) {
        int16_t n = length < EXPANDED_BUF ? length : (int16_t)EXPANDED_BUF;
        memcpy(staging, data, (size_t)n);
        uint16_t ax = 0x4000, bx = 4, cx = (uint16_t)n, dx = pc_data_off(staging);
        dos_int(0x21, &ax, &bx, &cx, &dx);
        data += n;
        length = (int16_t)(length - n);
    }
}

void put_out(const char *data, int16_t length, int16_t port)
{
    int16_t key = wn_key_poll();
    if (key == 27 || key == -1)
        abort_job();
    if (length <= 0)
        return;
    wn_puts(data, &echo_wn);
    if (port == PORT_PRINTER)
        dos_write_printer(data, length);
    else if (port >= 0)
        com_write(data, (uint16_t)length, port);
}

void abort_job(void)
{
    if (out_port >= 0) {
        com_write("\r\f", 2, out_port);
        com_drain(out_port);
        com_close(out_port);
    }
    if (echo_wn.inner == 1)
        wn_close(&echo_wn);
    wn_close(&progress_wn);
    wn_set_cursor(23, 0, &wn_screen);
    fflush(stdout);
    pc_exit(0);
}

static void time_of_day(uint16_t *hm, uint16_t *sh)
{
    uint16_t ax = 0x2C00, bx = 0;
    *hm = 0;
    *sh = 0;
    dos_int(0x21, &ax, &bx, hm, sh);
}

void delay_ms(int16_t ms)
{
    int16_t threshold = (int16_t)(ms / 10);
    uint16_t hm0, sh0, hm, sh;
    time_of_day(&hm0, &sh0);
    uint16_t hm_seen = hm0;
    for (;;) {
        time_of_day(&hm, &sh);
        if (hm != hm_seen) {
            sh = (uint16_t)(sh + 15360);
            hm_seen = hm;
        }
        int16_t elapsed = (int16_t)(uint16_t)(sh - sh0);
        if (elapsed >= threshold)
            return;
        pc_idle();
    }
}

int16_t dos_int(int16_t number, uint16_t *ax, uint16_t *bx, uint16_t *cx, uint16_t *dx)
{
    pc_regs r = {};
    r.ax = *ax;
    r.bx = *bx;
    r.cx = *cx;
    r.dx = *dx;
    r.ds = pc_data_seg();
    r.es = pc_data_seg();
    uint16_t flags = pc_int((uint8_t)number, &r);
    *ax = r.ax;
    *bx = r.bx;
    *cx = r.cx;
    *dx = r.dx;
    return (flags & PC_CF) ? (int16_t)r.ax : 0;
}
