// Page output: pages last first, every write through put_out, the abort sequence and the
// pause on the DOS clock.
#include <stdio.h>
#include <string.h>

#include "pc/pc.h"
#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

static void time_of_day(uint16_t *hm, uint16_t *sh);
static void line_watch_start(int16_t port);

// The printer device takes data straight from the heap, where page output builds it.
static void dos_write_printer(const char *data, int16_t length)
{
    uint16_t ax = 0x4000, bx = 4, cx = (uint16_t)length, dx = pc_data_off(data);
    dos_int(0x21, &ax, &bx, &cx, &dx);
}

// ---- The serial line, watched ----
// A printer that holds the line off must never trap the user, so the job never waits
// inside the driver: it queues only what fits in the transmit ring, and while it waits for
// room it looks at the keyboard (Escape and Ctrl-Break abort) and at the ring. Time is
// counted in seconds of the DOS clock seen to begin since a byte last left the ring (a
// count of n means n - 1 to n seconds). After STALL_NOTICE_S the progress window says so
// on its free row 4, until bytes move again; a drain (at the end of a file, and in the
// abort) gives up after STALL_GIVE_UP_S.
#define STALL_NOTICE_S 4   /* 3 to 4 s without a byte leaving: the notice */
#define STALL_GIVE_UP_S 11 /* 10 to 11 s: a drain gives up */
#define STALL_NEVER 0x7FFF /* a wait for room gives up never */
#define NOTICE_ROW 4

static struct {
    int16_t pending; /* the ring's count as last seen */
    int16_t still_s; /* seconds begun since a byte last left */
    uint8_t second;  /* the DOS clock's second as last seen */
    uint8_t notice;  /* 1 while the notice is shown */
} line_watch;

static void show_notice(uint8_t on)
{
    if (line_watch.notice == on)
        return;
    line_watch.notice = on;
    int16_t attr = progress_wn.attr;
    progress_wn.attr = 1;
    wn_puts_at(NOTICE_ROW, 0, on ? "Printer not ready - Esc aborts" : "                              ",
               &progress_wn);
    progress_wn.attr = attr;
}

void job_port_start(int16_t port)
{
    if (port >= 0)
        line_watch_start(port);
}

static void line_watch_start(int16_t port)
{
    line_watch.notice = 0;
    line_watch.still_s = 0;
    line_watch.pending = com_tx_pending(port);
}

// One look while waiting on the line: 1 when it has stood still for limit_s.
static int16_t line_wait_step(int16_t port, int16_t watch_keys, int16_t limit_s)
{
    if (watch_keys) {
        int16_t key = wn_key_poll();
        if (key == 27 || key == -1)
            abort_job();
    }
    int16_t pending = com_tx_pending(port);
    if (pending < line_watch.pending) {
        line_watch.still_s = 0;
        show_notice(0);
    }
    line_watch.pending = pending;
    uint16_t hm, sh;
    time_of_day(&hm, &sh);
    if ((uint8_t)(sh >> 8) != line_watch.second) {
        line_watch.second = (uint8_t)(sh >> 8);
        if (line_watch.still_s < STALL_NEVER)
            line_watch.still_s++;
    }
    if (line_watch.still_s >= STALL_NOTICE_S)
        show_notice(1);
    if (line_watch.still_s >= limit_s)
        return 1;
    pc_idle();
    return 0;
}

// Waits until the ring has room for length bytes (at most COM_TX_SIZE - 1, which is "until
// it is empty"), then queues data unless it is null. 0 when the line stood still for
// limit_s first.
static int16_t line_write(const char *data, int16_t length, int16_t port, int16_t watch_keys, int16_t limit_s)
{
    while (com_tx_free(port) <= length) /* the ring holds one less than it counts */
        if (line_wait_step(port, watch_keys, limit_s))
            return 0;
    if (data) {
        com_write(data, (uint16_t)length, port);
        line_watch.pending = com_tx_pending(port);
    }
    return 1;
}

#define line_drain(port, watch_keys) line_write(0, COM_TX_SIZE - 1, port, watch_keys, STALL_GIVE_UP_S)

// The way out of the abort and of a drain that gave up: the port closed, both windows
// closed, the cursor to row 23.
[[noreturn]] static void end_job(int16_t port, int16_t status)
{
    if (port >= 0)
        com_close(port);
    if (echo_wn.inner == 1)
        wn_close(&echo_wn);
    wn_close(&progress_wn);
    wn_set_cursor(23, 0, &wn_screen);
    job_reader_close();
    fflush(stdout);
    pc_exit(status);
}

int16_t drain_port(int16_t port)
{
    if (line_drain(port, 1))
        return 1;
    // Nothing left for 10 s: the job ends as the abort does, but not everything was printed.
    end_job(port, STATUS_SERIAL);
}

// The echo comes before the key poll, so that the screen drawn while the poll runs shows
// what goes out.
int16_t put_out(const char *data, int16_t length, int16_t port)
{
    if (length > 0)
        job_echo(data, length);
    int16_t key = wn_key_poll();
    if (key == 27 || key == -1)
        abort_job();
    if (length <= 0)
        return 0;
    if (port == PORT_PRINTER)
        dos_write_printer(data, length);
    else if (port >= 0)
        for (int16_t at = 0; at < length; at = (int16_t)(at + 32)) // the ring fills to the brim
            line_write(data + at, (int16_t)(length - at < 32 ? length - at : 32), port, 1, STALL_NEVER);
    return 0;
}

void abort_job(void)
{
    // Both steps share the bound: a line that stood still before the key keeps counting.
    if (settings.out_port >= 0 && line_write("\r\f", 2, settings.out_port, 0, STALL_GIVE_UP_S))
        line_drain(settings.out_port, 0);
    // The user asked for the end: files that failed before it still say so.
    end_job(settings.out_port, job_status);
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
