/*
 * pc.h - what a real-mode PC under DOS gives a program.
 *
 * The window library, the serial driver and the print job reach memory outside their own
 * variables, I/O ports, the interrupt flag, BIOS and DOS services and process exit only
 * through these functions. Two machines implement them: pc/host (an emulated PC on Linux,
 * simulated for tests or wired to real devices) and pc/dos (the real thing).
 *
 * Usage idiom of a cell write and a BIOS call:
 *     pc_pokew(0xB800, (row * 80 + col) * 2, (uint16_t)(attr << 8 | ch));
 *     pc_regs r = {}; r.ax = 0x0F00; pc_int(0x10, &r);   // AL = video mode
 *     if (pc_int(0x16, &r) & PC_ZF) ...                    // flags come back
 */
#ifndef PC_PC_H
#define PC_PC_H

#include <stdint.h>
#include <stdio.h>

/* C linkage: the DOS machine's assembly defines some of these under their plain names. */
extern "C" {

/* A real-mode far address as it lies in memory and in a vector: offset word, then segment. */
struct pc_far {
    uint16_t off;
    uint16_t seg;
};

/* ---- Memory: 1 MiB, linear address = seg * 16 + off, wrapping at 1 MiB. ---- */

uint8_t pc_peekb(uint16_t seg, uint16_t off);
uint16_t pc_peekw(uint16_t seg, uint16_t off); /* little-endian: low byte at off */
void pc_pokeb(uint16_t seg, uint16_t off, uint8_t value);
void pc_pokew(uint16_t seg, uint16_t off, uint16_t value);

/* REP MOVSW: count words from sseg:soff to dseg:doff. With backwards set (STD) both
 * offsets name the last word of the run and step down by 2, so an overlapping move towards
 * higher addresses is safe; otherwise they name the first word and step up. Offsets wrap
 * within their segment, as on the processor. */
void pc_movew(uint16_t dseg, uint16_t doff, uint16_t sseg, uint16_t soff, uint16_t count,
              int backwards);
/* REP STOSW: count copies of value from seg:off upwards. */
void pc_fillw(uint16_t seg, uint16_t off, uint16_t value, uint16_t count);

/* ---- The program's own data segment (DS) and the heap inside it. ----
 * Buffers that must be reachable by far address (cell buffers, saved screen images, data
 * handed to DOS by DS:DX) come from pc_alloc; pc_data_off gives their offset in DS. */
uint16_t pc_data_seg(void);
void *pc_data_ptr(uint16_t off);   /* DS:off as a program pointer */
uint16_t pc_data_off(const void *p); /* only for pointers that pc_alloc returned (or inside them) */
void *pc_alloc(uint16_t size);     /* null when the heap has no block that large */
void pc_free(void *p);             /* null is ignored */
/* A block outside the data segment, for the program's own use only (never handed to DOS):
 * null when the machine has no such memory. A PC has only its segment: always null. */
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
static inline void *pc_alloc_large(uint32_t size) { (void)size; return 0; }
static inline void pc_free_large(void *p) { (void)p; }
#else
void *pc_alloc_large(uint32_t size);
void pc_free_large(void *p);       /* null is ignored */
#endif

/* ---- I/O ports ---- */
uint8_t pc_inb(uint16_t port);
void pc_outb(uint16_t port, uint8_t value);

/* ---- The interrupt flag ---- */
#define PC_CF 0x0001 /* carry flag */
#define PC_ZF 0x0040 /* zero flag */
#define PC_IF 0x0200 /* interrupt enable flag */
void pc_cli(void);                  /* disable interrupts */
void pc_sti(void);                  /* enable interrupts */
uint16_t pc_flags(void);            /* PUSHF: the IF bit tells whether interrupts are on */
void pc_set_flags(uint16_t flags);  /* POPF: only IF matters here */

/* ---- Software interrupts ----
 * Issue INT n with every register of the block loaded; every register as the interrupt
 * left it is stored back into the same block. Returns the flags word after the interrupt
 * (PC_CF, PC_ZF). DS in the block is the segment the service sees in DS (for DOS calls
 * that take DS:DX, the caller puts pc_data_seg() there). */
struct pc_regs {
    uint16_t ax, bx, cx, dx, si, di, es, ds;
};
uint16_t pc_int(uint8_t n, pc_regs *regs);

/* ---- Interrupt entries ----
 * A far code address for a routine of the program, to be stored in an interrupt vector.
 * When the interrupt is taken the machine saves the interrupted state, reaches the
 * program's data, clears IF, runs body, restores the state and returns (IRET). The body
 * itself enables interrupts and sends the end-of-interrupt when it wants them. The same
 * body always gets the same address; at most PC_ENTRY_MAX distinct bodies exist. */
#define PC_ENTRY_MAX 8
typedef void (*pc_handler)(void);
pc_far pc_entry(pc_handler body);

/* ---- Waiting ----
 * Called inside every busy-wait loop. On a PC it does nothing; on the host it lets time
 * pass and interrupts arrive without burning a core. */
void pc_idle(void);

/* ---- Time spans on the DOS clock (INT 21h 2Ch: CX hours << 8 | minutes, DX seconds << 8 |
 * hundredths) ----
 * From a reading (hm0, sh0) to a later one (hm, sh): sh - sh0, plus 60 << 8 when the
 * hours-minutes word changed. Within a minute the high byte is the whole seconds passed and
 * a second boundary counts 256, not 100, so a wait that does not fit in its starting second
 * ends early in the next one; the serial open and close timings rely on exactly this. */
static inline int16_t pc_clock_span(uint16_t hm0, uint16_t sh0, uint16_t hm, uint16_t sh)
{
    return (int16_t)(uint16_t)(sh - sh0 + (hm != hm0 ? 60 * 256 : 0));
}

/* ---- Files and reports: what the C library's streams cannot say ----
 * A text file is read twice, a scan and then its pages again at the offsets the scan found,
 * so only a regular file will do: a directory, a FIFO, a device or a socket would block,
 * fail, or give other bytes the second time. A stamp tells whether the file changed
 * between the two reads. */
struct pc_stamp {
    uint32_t size_low, size_high; /* length in bytes */
    uint32_t time, time_part;     /* last change (host: seconds and nanoseconds) */
    uint32_t status, status_part; /* last change of the file's status, which no utime can set */
    uint32_t node_low, node_high; /* the file's inode number */
    uint32_t device;              /* and the device that holds it */
};
/* Opens name for reading in binary mode ("rb") if it is a regular file, without waiting on
 * a FIFO. Otherwise null, and *why says why ("No such file or directory", "Is a directory",
 * "not a regular file"). */
FILE *pc_open_regular(const char *name, const char **why);
/* The stamp of an open file: 0, or -1 when it cannot be had. Two stamps of one file differ
 * in some byte when it changed between them. The PC, which runs one program at a time,
 * gives a stamp that never changes: a page that reads short still shows a change. */
int16_t pc_file_stamp(FILE *file, pc_stamp *stamp);
/* A machine that reads a file at an offset (PC_READS_AT): up to n bytes of file from byte
 * at into buf, fewer only at its end, without a seek and without moving the stream's own
 * place; -1 when the read failed (pc_last_error says why). The PC reads through the stream,
 * after an fseek. */
#if !defined(__STDC_HOSTED__) || __STDC_HOSTED__ != 0
#define PC_READS_AT 1
int32_t pc_read_at(FILE *file, int32_t at, char *buf, uint16_t n);
/* A machine that shows a regular file's bytes where they lie, without a copy (PC_VIEWS):
 * bytes at..at+n-1 of file, for the program's own reading only (never handed to DOS, never
 * written). *got is how many there are, fewer only at the file's end. Null when the file
 * cannot be shown so (no descriptor, not a regular file), or, with *got -1, when it failed
 * (pc_last_error says why). The bytes stay until the next call or pc_view_end, which lets
 * them go. A page that cannot be had reads as NULs, and the file has no stamp (a look finds
 * it changed) until pc_view_end: the next call finds a file cut short at its end, and fails
 * for one that could not be read. The PC reads. */
#define PC_VIEWS 1
const char *pc_view_at(FILE *file, int32_t at, uint16_t n, int32_t *got);
void pc_view_end(void);
/* Why bytes shown of file could not all be read (its disk failed under the view), or null. */
const char *pc_view_lost(FILE *file);
#endif
/* Why the C library's last call failed (errno), as a report can say it. */
const char *pc_last_error(void);
/* One line for the user on standard error, naming what failed and why ("sheafout: " goes
 * before it). While the screen is shown it is held and written after the screen goes. The
 * PC has said it on its error screen already and writes nothing. */
void pc_report(const char *text);
/* The same, formatted as printf does, never cut however long the names in it are. On the PC
 * (PC_SILENT_REPORTS) the call and its texts are left out of the program. */
#ifdef PC_SILENT_REPORTS
static inline void pc_reportf(const char *format, ...) { (void)format; }
#else
void pc_reportf(const char *format, ...) __attribute__((format(printf, 1, 2)));
#endif
/* The machine's own lines for the help text (how its devices are reached), or "". */
const char *pc_device_help(void);

/* ---- The device the program prints on ----
 * Said once, when the command line has been accepted and before any window opens: 0 COM1,
 * 1 COM2, PC_PRINTER_DEVICE the printer device (DOS handle 4). The emulated PC opens that
 * device here, so that one that cannot be opened is reported before anything is shown: 0,
 * or the exit status the program then ends with (STATUS_DEVICE), returned through the
 * program's own way out. A PC has its devices already: 0. */
#define PC_PRINTER_DEVICE (-1)
int16_t pc_will_use(int16_t device);
/* The name the job prints under (the file spec as given), said just before pc_will_use.
 * pc_printer_note: the printer device's own words for the free row of the progress window
 * (a print queue's state on the emulated PC): the text when it changed, or whenever again
 * is not 0; "" to clear the row; 0 when there is nothing new.
 * pc_job_aborted: the user ended the job; a printer device that can take its job back does
 * (the emulated PC cancels a print queue's job) and returns 1: nothing it was given prints.
 * A PC's printer device has no name, no words and takes nothing back. */
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
static inline void pc_will_print(const char *name) { (void)name; }
static inline const char *pc_printer_note(int16_t again) { (void)again; return 0; }
static inline int16_t pc_job_aborted(void) { return 0; }
#else
void pc_will_print(const char *name);
const char *pc_printer_note(int16_t again);
int16_t pc_job_aborted(void);
#endif

/* ---- What a device holds on the way ----
 * pc_unsent: bytes that the device (PC_PRINTER_DEVICE, or 0 COM1, 1 COM2) took from the
 * program but has not passed on yet, as far as the machine can tell: on the emulated PC its
 * own buffers and the kernel's queue (a pipe's content, a tty's or socket's output queue).
 * A page counts as printed once none of its bytes is held anywhere the program can see.
 * pc_stall: the device has taken nothing for seconds (once per stall), or with 0 takes bytes
 * again; the emulated PC says so on standard error when no screen shows the notice.
 * pc_stall_limit: after how many seconds without a byte taken a write gives up (the user's
 * bound), 0x7FFF never.
 * pc_is_printer_file: 1 when file is the file the printer device writes into.
 * pc_open_list: fopen(name, "r") of a list file; on the emulated PC a list that comes from
 * a pipe or a device is read in idle steps, so the screen and the keys go on meanwhile, and
 * a read gives up (error ECANCELED) when an Escape or Ctrl-Break waits.
 * pc_on_wait: notice(1) when the machine has waited 3 s for standard output or a list pipe
 * to be ready (the screen shown meanwhile), notice(0) when it is ready again; null: none.
 * A PC's printer device takes its bytes synchronously and its UART is the wire; it has no
 * one to tell and no bound. */
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
static inline int32_t pc_unsent(int16_t device) { (void)device; return 0; }
static inline void pc_stall(int16_t device, int16_t seconds) { (void)device, (void)seconds; }
static inline int16_t pc_stall_limit(void) { return 0x7FFF; }
static inline int16_t pc_is_printer_file(FILE *file) { (void)file; return 0; }
static inline FILE *pc_open_list(const char *name) { return fopen(name, "r"); }
static inline void pc_on_wait(void (*notice)(int16_t waiting)) { (void)notice; }
#else
void pc_on_wait(void (*notice)(int16_t waiting));
FILE *pc_open_list(const char *name);
int32_t pc_unsent(int16_t device);
void pc_stall(int16_t device, int16_t seconds);
int16_t pc_stall_limit(void);
int16_t pc_is_printer_file(FILE *file);
#endif

/* ---- The machine ends the program ----
 * pc_ending: 0, or the exit status the program must end with because the machine lost a
 * device it cannot do without (on the emulated PC a serial line that went away or failed;
 * it has said why). From then on every wait and every look at the keys of the program ends
 * at once: the program closes what it opened, says nothing more, sends nothing more and
 * returns that status. A PC never ends a program by itself: 0. */
#if defined(__STDC_HOSTED__) && __STDC_HOSTED__ == 0
static inline int16_t pc_ending(void) { return 0; }
#else
int16_t pc_ending(void);
#endif

/* ---- Process exit (INT 21h function 4Ch) ---- */
[[noreturn]] void pc_exit(int status);

}

#endif
