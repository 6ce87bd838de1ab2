// The output channels: every write, watched while the channel takes nothing; the abort
// sequence, the drain at the end of a file, the pause on the DOS clock. Page output hands
// its writes here (job_send) and echoes them itself: output calls nothing of page output.

#include "pc/hw.h"
#include "pc/pc.h"
#include "print_job/print_job.h"
#include "serial/com.h"
#include "window/window.h"

// ---- The channels, watched ----
// A printer that takes nothing must never trap the user, so the job never waits inside the
// driver or DOS: it hands over only what the channel takes now (the room in the transmit
// ring, what the DOS write of the printer device accepts), and while it waits for more it
// looks at the keyboard (Escape and Ctrl-Break abort) on every turn. Progress is a byte
// leaving the ring or taken by the printer device; whole seconds without it are counted on
// the DOS clock. After STILL_NOTICE_S the progress window says so on its free row, until
// bytes move again; a drain (at the end of a file, and in the abort) gives up after
// STILL_GIVE_UP_S. Between waits the keys are looked at once a BIOS clock tick (55 ms).
#define STILL_NOTICE_S 3   /* 3 to 4 s without progress: the notice */
#define STILL_GIVE_UP_S 10 /* 10 to 11 s: a drain gives up */
#define STILL_NEVER 0x7FFF /* a wait for room gives up never */
#define GAVE_UP 1
#define NOTICE_ROW 4
#define NOTICE_NONE 0
#define NOTICE_NOT_READY 1
#define NOTICE_STOPPING 2

static struct {
    uint16_t tick;    /* the BIOS tick count at the last look at the keys */
    int16_t port;     /* the channel of the part under way */
    int32_t held;     /* bytes taken that had not left, as last seen (unsent()) */
    int16_t still_s;  /* whole seconds without progress before hm:sh */
    uint16_t hm, sh;  /* the DOS clock since when the rest is counted */
    uint8_t timing;   /* 0: bytes moved since the clock was last read */
    uint8_t notice;   /* what the free row shows: NOTICE_* */
    uint8_t stopping; /* the abort is draining the port: a second Escape ends it */
    uint8_t renote;   /* the free row was written over: the device's note goes there again */
} watch;

// ---- What the channel took ----
// A page counts as printed once its last byte has left the program and every buffer the
// machine can see on the way (the transmit ring, the UART, the host's buffers, the kernel's
// queue): pages that are staged or under way are noted with where they end in the file's
// stream, oldest first, and counted as the bytes taken behind them leave. When the notes are
// all in use the newest one stands for more pages: they count later, never early.
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
#define JOB_MARKS 4
#else
#define JOB_MARKS 64
#endif
#define REBASE 0x20000000L /* the stream's offsets are moved back by this before they overflow */

static struct {
    int32_t handed;           /* bytes of the file's stream the channel took */
    int32_t end[JOB_MARKS];   /* where noted pages end in the stream, oldest first */
    int16_t pages[JOB_MARKS]; /* how many pages end there */
    uint16_t first, marks;    /* the oldest note, notes in use (JOB_MARKS a power of 2) */
    int32_t printed;          /* pages counted */
    char last;                /* the last byte the channel took */
} sent;

static int32_t unsent(int16_t port)
{
    if (port == PORT_NONE)
        return 0;
    if (port >= 0)
        return com_tx_pending(port) + pc_unsent(port);
    return pc_unsent(PC_PRINTER_DEVICE);
}

void job_count_start(void)
{
    sent.handed = 0;
    sent.first = sent.marks = 0;
    sent.printed = 0;
    sent.last = '\f';
}

int32_t job_pages_printed(void) { return sent.printed; }

void job_count(void)
{
    int32_t taken = sent.handed - unsent(watch.port);
    int32_t before = sent.printed;
    while (sent.marks > 0 && sent.end[sent.first] <= taken) {
        sent.printed += sent.pages[sent.first];
        sent.first = (uint16_t)((sent.first + 1) & (JOB_MARKS - 1));
        sent.marks--;
    }
    if (sent.printed == before)
        return;
    snprintf(count_text, sizeof count_text, "%ld", (long)sent.printed);
    wn_puts_at(5, 20, count_text, &progress_wn);
}

void job_page_done(int16_t staged)
{
    int32_t end = sent.handed + staged;
    uint16_t newest = (uint16_t)((sent.first + sent.marks - 1) & (JOB_MARKS - 1));
    if (sent.marks > 0 && (sent.marks == JOB_MARKS || sent.end[newest] == end)) {
        sent.end[newest] = end;
        sent.pages[newest]++;
    } else {
        newest = (uint16_t)((sent.first + sent.marks) & (JOB_MARKS - 1));
        sent.end[newest] = end;
        sent.pages[newest] = 1;
        sent.marks++;
    }
    if (staged == 0)
        job_count();
}

static void took(const char *data, int16_t n)
{
    if (n <= 0)
        return;
    sent.handed += n;
    sent.last = data[n - 1];
    if (sent.handed > 2 * REBASE) {
        sent.handed -= REBASE;
        for (int16_t i = 0; i < JOB_MARKS; i++)
            sent.end[i] -= REBASE;
    }
}

// The page under way has gone out in part: its own CR FF has not.
static int16_t page_torn(void) { return sent.last != '\f'; }

static void time_of_day(uint16_t *hm, uint16_t *sh)
{
    uint16_t ax = DOS_GET_TIME << 8, bx = 0;
    *hm = 0;
    *sh = 0;
    dos_int(INT_DOS, &ax, &bx, hm, sh);
}

static const char *const notice_text[] = {"                                 ",
                                          "Printer not ready - Esc aborts",
                                          "Stopping - Esc again ends at once"};

static void free_row(const char *text)
{
    int16_t attr = progress_wn.attr;
    progress_wn.attr = JOB_ATTR_TEXT;
    wn_puts_at(NOTICE_ROW, 0, text, &progress_wn);
    progress_wn.attr = attr;
}

static void show_notice(uint8_t notice)
{
    if (watch.notice == notice)
        return;
    watch.notice = notice;
    watch.renote = 1;
    free_row(notice_text[notice]);
}

// What the printer device says of itself (a print queue's state) has the free row while no
// notice of the job's own is there.
static void show_device_note(void)
{
    if (settings.out_port != PORT_PRINTER || watch.notice != NOTICE_NONE)
        return;
    const char *note = pc_printer_note(watch.renote);
    watch.renote = 0;
    if (!note)
        return;
    free_row(notice_text[NOTICE_NONE]);
    free_row(note);
}

static int16_t device_of(int16_t port) { return port >= 0 ? port : PC_PRINTER_DEVICE; }

static void moved(void)
{
    watch.timing = 0;
    watch.still_s = 0;
    if (watch.notice == NOTICE_NOT_READY) {
        show_notice(NOTICE_NONE);
        pc_stall(device_of(watch.port), 0);
    }
}

// Bytes leaving anywhere on the way are progress too, and count the pages behind them.
static void look_on_the_way(void)
{
    int32_t held = unsent(watch.port);
    if (held < watch.held)
        moved();
    watch.held = held;
    job_count();
}

// The machine waits for standard output or a list pipe: the notice a printer's stall gets,
// while a file's window is open to show it.
void job_machine_waits(int16_t waiting)
{
    if (progress_wn.inner)
        show_notice(waiting ? NOTICE_NOT_READY : NOTICE_NONE);
}

void job_port_start(int16_t port)
{
    watch.tick = (uint16_t)(pc_peekw(BDA_SEG, BDA_TIMER_COUNT) - 1);
    watch.port = port;
    watch.held = unsent(port);
    watch.notice = NOTICE_NONE;
    watch.stopping = 0;
    watch.renote = 1;
    moved();
}

// The key is taken, so that a second Escape can be told from it.
static int16_t look_at_keys(void)
{
    show_device_note();
    int16_t key = wn_key_poll();
    if (key != JOB_KEY_ESCAPE && key != JOB_KEY_BREAK)
        return JOB_OK;
    if (watch.stopping)
        return JOB_STOP;
    wn_key_wait();
    return abort_job();
}

int16_t job_keys(void)
{
    if (pc_ending())
        return JOB_STOP; // the machine ends the job: it has said why
    uint16_t tick = pc_peekw(BDA_SEG, BDA_TIMER_COUNT);
    if (tick == watch.tick)
        return JOB_OK;
    watch.tick = tick;
    return look_at_keys();
}

// One turn of a wait for a channel that took nothing: JOB_OK, GAVE_UP when it has stood
// still for limit_s, or JOB_STOP.
static int16_t wait_step(int16_t limit_s)
{
    int16_t r = look_at_keys();
    if (r != JOB_OK)
        return r;
    uint16_t hm, sh;
    time_of_day(&hm, &sh);
    if (pc_ending()) // before the stall is said: the machine ends the job, and has said why
        return JOB_STOP;
    if (!watch.timing) {
        watch.timing = 1;
        watch.hm = hm;
        watch.sh = sh;
    }
    // A span is exact for less than a minute: a long one is taken up into still_s.
    int16_t span = pc_clock_span(watch.hm, watch.sh, hm, sh);
    int16_t still = (int16_t)(watch.still_s + (span >> 8));
    if (span < 0 || span >= 30 * 256) {
        if (still < STILL_NEVER - 60)
            watch.still_s = still;
        watch.hm = hm;
        watch.sh = sh;
    }
    if (still >= STILL_NOTICE_S && watch.notice == NOTICE_NONE) {
        show_notice(NOTICE_NOT_READY);
        pc_stall(device_of(watch.port), still);
    }
    if (still >= limit_s)
        return GAVE_UP;
    pc_idle();
    return JOB_OK;
}

// Hands length bytes of data to the channel, or with data null waits until it has taken
// everything: JOB_OK, GAVE_UP, or JOB_STOP. A printer device that failed takes no more (the
// machine says why).
static int16_t channel(const char *data, int16_t length, int16_t port, int16_t limit_s)
{
    for (;;) {
        look_on_the_way();
        if (port >= 0) {
            int16_t n = (int16_t)(com_tx_free(port) - 1); /* the ring holds one less than it counts */
            if (n > length)
                n = length;
            if (data && n > 0) {
                com_write(data, (uint16_t)n, port);
                took(data, n);
                data += n;
                length = (int16_t)(length - n);
                watch.held = unsent(port);
            }
            if (data ? length == 0 : watch.held == 0)
                return JOB_OK;
        } else {
            uint16_t ax = data ? DOS_WRITE << 8 : DOS_IOCTL << 8 | DOS_IOCTL_OUTPUT;
            uint16_t bx = DOS_PRINTER_HANDLE, cx = (uint16_t)length, dx = data ? pc_data_off(data) : 0;
            if (dos_int(INT_DOS, &ax, &bx, &cx, &dx) != 0)
                return JOB_OK; // the machine says why
            if (!data) {
                if ((uint8_t)ax == DOS_IOCTL_READY) {
                    job_count();
                    return JOB_OK;
                }
            } else if (ax != 0) {
                moved();
                took(data, (int16_t)ax);
                watch.held = unsent(port);
                data += ax;
                length = (int16_t)(length - ax);
                int16_t r = length == 0 ? JOB_OK : job_keys();
                if (length == 0 || r != JOB_OK)
                    return r;
                continue;
            }
        }
        int16_t r = wait_step(limit_s);
        if (r != JOB_OK)
            return r;
    }
}

// A write that stood still for the user's bound gives up as a drain does.
static int16_t gave_up(int16_t port)
{
    job_status = port >= 0 ? STATUS_SERIAL : STATUS_PRINTER;
    return JOB_STOP;
}

int16_t job_send(const char *data, int16_t length, int16_t port)
{
    int16_t r = job_keys();
    if (r != JOB_OK || length <= 0)
        return r;
    if (port == PORT_NONE) {
        took(data, length);
        return JOB_OK;
    }
    r = channel(data, length, port, pc_stall_limit());
    return r == GAVE_UP ? gave_up(port) : r;
}

int16_t drain_port(int16_t port)
{
    if (port == PORT_NONE)
        return JOB_OK;
    int16_t r = channel(0, 0, port, STILL_GIVE_UP_S);
    // Nothing taken for 10 s: not everything was printed.
    return r == GAVE_UP ? gave_up(port) : r;
}

int16_t abort_job(void)
{
    // A printer device that took its job back prints none of this file's pages.
    if (settings.out_port == PORT_PRINTER && pc_job_aborted())
        job_count_start();
    if (settings.out_port >= 0) {
        watch.stopping = 1;
        show_notice(NOTICE_STOPPING);
        // Both steps share the bound: a line that stood still before the key keeps counting.
        // A page that has had its own CR FF gets no second one: that would be a blank sheet.
        if (!page_torn() || channel("\r\f", 2, settings.out_port, STILL_GIVE_UP_S) == JOB_OK)
            channel(0, 0, settings.out_port, STILL_GIVE_UP_S);
    }
    // The user asked for the end: files that failed before it still say so.
    return JOB_STOP;
}

void delay_ms(int16_t ms)
{
    int16_t threshold = (int16_t)(ms / 10);
    uint16_t hm0, sh0, hm, sh;
    time_of_day(&hm0, &sh0);
    for (;;) {
        time_of_day(&hm, &sh);
        if (pc_clock_span(hm0, sh0, hm, sh) >= threshold || pc_ending())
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
