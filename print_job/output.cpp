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

static void time_of_day(uint16_t *hm, uint16_t *sh);
static void line_watch_start(int16_t port);

int16_t print_pages(const page_entry *table, int16_t count, FILE *file, int16_t port)
{
    static char line[LINE_BUF];
    static char out[EXPANDED_BUF];
    int16_t printed = 0;
    // An abort leaves the process (or, in tests, the machine) without freeing it.
    staging = port == PORT_PRINTER ? (char *)pc_alloc(EXPANDED_BUF) : 0;
    if (port >= 0)
        line_watch_start(port);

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

// ---- The serial line, watched ----
// A printer that holds the line off must never trap the user, so the job never waits
// inside the driver: it queues only what fits in the transmit ring, and while it waits for
// room it looks at the keyboard (Escape and Ctrl-Break abort) and at the ring. When no byte
// has left for STALL_NOTICE_CS the progress window says so on its free row 4, and the
// notice goes when bytes move again. A drain (at the end of a file, and in the abort) gives
// up when no byte has left for STALL_GIVE_UP_CS. Time is the DOS time of day.
#define STALL_NOTICE_CS 300   /* 3 s without a byte leaving: the notice */
#define STALL_GIVE_UP_CS 1000 /* 10 s: a drain gives up */
#define DAY_CS 8640000L
#define NOTICE_ROW 4
#define STATUS_LINE_STALLED 4 /* the line took nothing for STALL_GIVE_UP_CS: not all was printed */

static const char stall_notice[] = "Printer not ready - Esc aborts";

static struct {
    int32_t moved_cs;  /* when the line was last seen moving (a wait reads the clock) */
    int16_t moved;     /* 1: a byte left since the last wait step, or the watch began */
    int16_t pending;   /* the ring's count as last seen */
    int16_t notice;    /* 1 while the notice is shown */
} line_watch;

static int32_t now_cs(void)
{
    uint16_t hm, sh;
    time_of_day(&hm, &sh);
    return ((int32_t)(hm >> 8) * 60 + (hm & 0xFF)) * 6000L + (int32_t)(sh >> 8) * 100 + (sh & 0xFF);
}

static int32_t since_cs(int32_t then)
{
    int32_t d = now_cs() - then;
    return d < 0 ? d + DAY_CS : d; /* over midnight */
}

static void show_notice(int16_t on)
{
    static char blank[sizeof stall_notice];
    if (line_watch.notice == on)
        return;
    line_watch.notice = on;
    if (!blank[0])
        memset(blank, ' ', sizeof blank - 1);
    int16_t attr = progress_wn.attr;
    progress_wn.attr = 1;
    wn_puts_at(NOTICE_ROW, 0, on ? stall_notice : blank, &progress_wn);
    progress_wn.attr = attr;
}

// Only a byte leaving the ring counts as the line moving; queuing one does not. The clock
// is read by the wait steps alone, so writes that find room cost nothing more.
static void line_watch_start(int16_t port)
{
    line_watch.notice = 0;
    line_watch.pending = com_tx_pending(port);
    line_watch.moved = 1;
}

// One look while waiting on the line: 1 when the line has stood still for limit_cs.
static int16_t line_wait_step(int16_t port, int16_t watch_keys, int32_t limit_cs)
{
    if (watch_keys) {
        int16_t key = wn_key_poll();
        if (key == 27 || key == -1)
            abort_job();
    }
    int16_t pending = com_tx_pending(port);
    if (pending < line_watch.pending)
        line_watch.moved = 1;
    line_watch.pending = pending;
    if (line_watch.moved) {
        line_watch.moved = 0;
        line_watch.moved_cs = now_cs();
        show_notice(0);
        pc_idle();
        return 0;
    }
    int32_t still = since_cs(line_watch.moved_cs);
    if (still >= STALL_NOTICE_CS)
        show_notice(1);
    if (still >= limit_cs)
        return 1;
    pc_idle();
    return 0;
}

// Queues length bytes as room comes. 1 when they are all queued; 0 when the line stood
// still for limit_cs first (only a drain passes a limit).
static int16_t line_write(const char *data, int16_t length, int16_t port, int16_t watch_keys, int32_t limit_cs)
{
    if (!com_has_record(port))
        return 1; /* no open port: com_write would refuse the bytes too */
    while (length > 0) {
        int16_t room = (int16_t)(com_tx_free(port) - 1); /* the ring holds one less than it counts */
        if (room <= 0) {
            if (line_wait_step(port, watch_keys, limit_cs))
                return 0;
            continue;
        }
        int16_t n = length < room ? length : room;
        com_write(data, (uint16_t)n, port);
        data += n;
        length = (int16_t)(length - n);
        line_watch.pending = com_tx_pending(port);
    }
    return 1;
}

// Waits until the ring is empty; 0 when the line stood still for STALL_GIVE_UP_CS first.
static int16_t line_drain(int16_t port, int16_t watch_keys)
{
    while (com_tx_pending(port) > 0)
        if (line_wait_step(port, watch_keys, STALL_GIVE_UP_CS))
            return 0;
    return 1;
}

static void close_windows(void)
{
    if (echo_wn.inner == 1)
        wn_close(&echo_wn);
    wn_close(&progress_wn);
    wn_set_cursor(23, 0, &wn_screen);
    fflush(stdout);
}

int16_t drain_port(int16_t port)
{
    if (line_drain(port, 1))
        return 1;
    // Nothing left for 10 s: the port is closed and the job ends as the abort does, but
    // not everything was printed.
    com_close(port);
    close_windows();
    pc_exit(STATUS_LINE_STALLED);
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
        line_write(data, length, port, 1, DAY_CS);
}

void abort_job(void)
{
    if (out_port >= 0) {
        // Both steps share the bound: a line that stood still before the key keeps counting.
        if (line_write("\r\f", 2, out_port, 0, STALL_GIVE_UP_CS))
            line_drain(out_port, 0);
        com_close(out_port);
    }
    close_windows();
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
