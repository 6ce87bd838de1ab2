// tlayer.cpp - TLAYER.COM: the DOS machine layer and C library tried on the machine itself.
//
// TLAYER <case> [args]: runs one case and writes "ok <what>" or "FAIL <what>: details"
// lines (and data lines the test compares) to standard output; the exit status is the
// number of failures, unless the case says otherwise.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pc/pc.h"

extern "C" {
extern char __heap_start[];
extern char __heap_end[];
extern char __bss_start[];
extern char __bss_end[];
}

namespace {

int failures;

void check(bool ok, const char *what, const char *detail = "") {
    if (ok) {
        printf("ok %s\n", what);
    } else {
        printf("FAIL %s: %s\n", what, detail);
        failures++;
    }
}

char detail[128];

// ---- exit status and arguments ----

int case_args(int argc, char **argv) {
    printf("argc=%d", argc);
    for (int i = 0; i < argc; i++) printf(" [%s]", argv[i]);
    printf("\n");
    return 0;
}

// ---- formatting on the machine: 32-bit long, 16-bit values in 32-bit ints ----

int case_format() {
    long big = 0x7FFFFFFFL;
    long neg = -1L;
    printf("[%d][%5d][%-5d][%05d][%u][%x][%X]\n", -32768, 42, 42, -42, 65535u, 0xBEEFu, 0xBEEFu);
    printf("[%lx][%lx][%ld][%lu][%c][%s][%8s][%-8s|]\n", big, neg, -70000L, 4000000000UL, 'Q', "str", "right",
           "left");
    printf("\n%d %lx %d", 1, 0L, 57);
    printf("\n%d %lx %d\n", 1200, 0x1A2B3CL, 3);
    char buf[32];
    int n = snprintf(buf, 6, "%d", 1234567);
    printf("snprintf=%d[%s]\n", n, buf);
    char a[80], b[10];
    a[0] = b[0] = 0;
    n = sscanf("README   TXT       856\n", "%s%s", a, b);
    printf("sscanf=%d[%s][%s]\n", n, a, b);
    printf("atoi=%d,%d,%d\n", atoi("57"), atoi(" 66x"), atoi("junk"));
    printf("sizeof long=%d int=%d\n", (int)sizeof(long), (int)sizeof(int));
    return 0;
}

// ---- files: text and binary reading, ftell and fseek ----

void show_line(const char *s) {
    putchar('<');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '\r') printf("\\r");
        else if (c == '\n') printf("\\n");
        else if (c < 32 || c > 126) printf("\\x%02x", c);
        else putchar(c);
    }
    printf(">\n");
}

int case_read(const char *name, const char *mode) {
    FILE *f = fopen(name, mode);
    if (!f) {
        printf("cannot open %s\n", name);
        return 1;
    }
    char line[257];
    long offsets[64];
    int count = 0;
    for (;;) {
        long at = ftell(f);
        if (!fgets(line, sizeof line, f)) break;
        if (count < 64) offsets[count++] = at;
        printf("%ld ", at);
        show_line(line);
    }
    printf("end %ld\n", ftell(f));
    // Back to each recorded line, last first, as page output does.
    for (int i = count - 1; i >= 0; i--) {
        if (fseek(f, offsets[i], SEEK_SET) || !fgets(line, sizeof line, f)) {
            printf("reread %d failed\n", i);
            failures++;
            continue;
        }
        printf("again %ld ", offsets[i]);
        show_line(line);
    }
    fclose(f);
    return failures;
}

int case_write(const char *name) {
    FILE *f = fopen(name, "w");
    FILE *g = fopen("BIN.OUT", "wb");
    if (!f || !g) return 1;
    fprintf(f, "text %d\n", 1);
    fputs("two\n", f);
    fprintf(g, "bin %d\n", 2);
    check(fclose(f) == 0 && fclose(g) == 0, "close written files");
    check(fopen("NOSUCH.TXT", "r") == 0, "missing file");
    return failures;
}

// ---- memory through far addresses ----

int case_memory() {
    // A 64 KiB block of our own from DOS, to try the segment's edges.
    pc_regs r = {};
    r.ax = 0x4800;
    r.bx = 0x1000;
    uint16_t flags = pc_int(0x21, &r);
    check(!(flags & PC_CF), "DOS gives a 64 KiB block");
    uint16_t seg = r.ax;
    pc_pokeb(seg, 0, 0x11);
    pc_pokew(seg, 2, 0x3322);
    check(pc_peekb(seg, 0) == 0x11 && pc_peekw(seg, 2) == 0x3322 && pc_peekb(seg, 3) == 0x33,
          "bytes and words, little-endian");
    // The same byte through two segment:offset pairs.
    check(pc_peekb((uint16_t)(seg + 1), 0) == pc_peekb(seg, 16), "linear address = seg * 16 + off");
    pc_pokew(seg, 0xFFFF, 0xA55A);
    check(pc_peekb(seg, 0xFFFF) == 0x5A && pc_peekb(seg, 0) == 0xA5 && pc_peekw(seg, 0xFFFF) == 0xA55A,
          "a word at offset FFFF wraps to offset 0");
    for (uint16_t i = 0; i < 16; i++) pc_pokew(seg, (uint16_t)(0x100 + 2 * i), (uint16_t)(0x4100 + i));
    // Overlapping move towards higher addresses, backwards: no word repeated.
    pc_movew(seg, 0x100 + 2 * 14, seg, 0x100 + 2 * 13, 14, 1);
    bool ok = pc_peekw(seg, 0x100) == 0x4100;
    for (uint16_t i = 1; i < 15; i++) ok = ok && pc_peekw(seg, (uint16_t)(0x100 + 2 * i)) == 0x4100 + i - 1;
    check(ok, "backward overlapping move shifts by one word");
    pc_movew(seg, 0x100, seg, 0x102, 14, 0);
    ok = true;
    for (uint16_t i = 0; i < 14; i++) ok = ok && pc_peekw(seg, (uint16_t)(0x100 + 2 * i)) == 0x4100 + i;
    check(ok, "forward overlapping move shifts back");
    pc_fillw(seg, 0xFFF0, 0x0720, 8);
    ok = true;
    for (uint16_t i = 0; i < 8; i++) ok = ok && pc_peekw(seg, (uint16_t)(0xFFF0 + 2 * i)) == 0x0720;
    check(ok && pc_peekb(seg, 0) == 0xA5, "fill up to the segment's last word, not beyond");
    // Between our data segment and another: a string in and out.
    static char text[] = "far text";
    pc_movew(seg, 0x200, pc_data_seg(), pc_data_off(text), 4, 0);
    char back[9] = {0};
    pc_movew(pc_data_seg(), pc_data_off(back), seg, 0x200, 4, 0);
    check(strcmp(back, "far text") == 0, "moves between data segment and far memory");
    check(pc_data_ptr(pc_data_off(back)) == back, "data pointer and offset agree");
    // Video memory: a cell written and read back, then put back.
    uint16_t video = pc_peekb(0x40, 0x49) == 7 ? 0xB000 : 0xB800;
    uint16_t saved = pc_peekw(video, 158);
    pc_pokew(video, 158, 0x1F41);
    check(pc_peekw(video, 158) == 0x1F41, "video memory cell");
    pc_pokew(video, 158, saved);
    // The interrupt vector table: vector 21h points somewhere.
    check(pc_peekw(0, 0x21 * 4 + 2) != 0, "vector 21h read at 0000:0084");
    r = pc_regs{};
    r.ax = 0x4900;
    r.es = seg;
    check(!(pc_int(0x21, &r) & PC_CF), "block given back");
    return failures;
}

// ---- the heap ----

int case_heap() {
    uint16_t lo = (uint16_t)(uintptr_t)__heap_start, hi = (uint16_t)(uintptr_t)__heap_end;
    printf("heap %x-%x bss %x-%x\n", lo, hi, (unsigned)(uintptr_t)__bss_start, (unsigned)(uintptr_t)__bss_end);
    check(lo >= (uint16_t)(uintptr_t)__bss_end && hi > lo, "heap after .bss");
    void *blocks[64];
    int n = 0;
    long total = 0;
    bool inside = true;
    while (n < 64) {
        void *p = pc_alloc(1000);
        if (!p) break;
        uint16_t off = pc_data_off(p);
        if (off < lo || (uint32_t)off + 1000 > hi) inside = false;
        memset(p, n, 1000);
        blocks[n++] = p;
        total += 1004;
    }
    sprintf(detail, "%d blocks", n);
    check(inside && n > 2 && n < 64, "blocks inside the heap until it is full", detail);
    bool intact = true;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 1000; k++)
            if (((unsigned char *)blocks[i])[k] != (unsigned char)i) intact = false;
    check(intact, "blocks keep their contents");
    // The last block stays: the free end of the heap lies beside it.
    for (int i = 0; i < n - 1; i += 2) pc_free(blocks[i]);
    check(pc_alloc(1500) == 0, "freed blocks apart do not make one large block");
    for (int i = 1; i < n; i += 2) pc_free(blocks[i]);
    if (n % 2) pc_free(blocks[n - 1]);
    void *big = pc_alloc((uint16_t)(total - 4));
    check(big != 0, "freed neighbours join into one block");
    pc_free(big);
    return failures;
}

// ---- software interrupts ----

int case_int() {
    pc_regs r = {};
    r.ax = 0x3000;
    uint16_t f = pc_int(0x21, &r);
    sprintf(detail, "version %u.%u", r.ax & 0xFF, r.ax >> 8);
    check(!(f & PC_CF) && (r.ax & 0xFF) >= 3, "INT 21h 30h: DOS version", detail);
    static const char missing[] = "NOSUCH.XYZ";
    r = pc_regs{};
    r.ax = 0x3D00;
    r.dx = pc_data_off(missing);
    r.ds = pc_data_seg();
    f = pc_int(0x21, &r);
    sprintf(detail, "flags %x ax %x", f, r.ax);
    check((f & PC_CF) && r.ax == 2, "open of a missing file: carry and error 2", detail);
    // ES:BX out of a service: the vector of INT 21h itself.
    r = pc_regs{};
    r.ax = 0x3521;
    pc_int(0x21, &r);
    check(r.es == pc_peekw(0, 0x86) && r.bx == pc_peekw(0, 0x84), "INT 21h 35h returns ES:BX of the vector");
    // DS and ES as the block gives them: copy a name from far memory (DS) in a DOS call.
    r = pc_regs{};
    r.ax = 0x0F00;
    pc_int(0x10, &r);
    sprintf(detail, "mode %u", r.ax & 0xFF);
    check((r.ax & 0xFF) == pc_peekb(0x40, 0x49), "INT 10h 0Fh: the video mode of the BIOS data area", detail);
    r = pc_regs{};
    r.ax = 0x0100;
    f = pc_int(0x16, &r);
    check((f & PC_ZF) != 0, "INT 16h 01h with no key: zero flag");
    // The interrupt number really varies, and the block's SI/DI and the caller's registers
    // survive: INT 1Ah (clock ticks) between two INT 21h 2Ch.
    r = pc_regs{};
    r.ax = 0x0000;
    pc_int(0x1A, &r);
    uint32_t ticks = (uint32_t)r.cx << 16 | r.dx;
    check(ticks > 0 && ticks < 0x1800B0, "INT 1Ah 00h: ticks since midnight");
    r = pc_regs{};
    r.ax = 0x2C00;
    r.si = 0x1234;
    r.di = 0x5678;
    pc_int(0x21, &r);
    check(r.si == 0x1234 && r.di == 0x5678 && (r.cx >> 8) < 24 && (r.dx >> 8) < 60,
          "INT 21h 2Ch: time, SI and DI kept");
    // Flags: interrupts on here, and pc_set_flags gives IF back as it was.
    uint16_t was = pc_flags();
    pc_cli();
    bool off = !(pc_flags() & PC_IF);
    pc_set_flags(was);
    check((was & PC_IF) && off && (pc_flags() & PC_IF), "cli, pushf and popf");
    return failures;
}

// ---- interrupt entries: the timer tick ----

volatile uint16_t tick_count;
volatile uint16_t seen_ss, seen_ds, seen_es, seen_flags;
volatile uint32_t seen_esp;

void on_tick(void) {
    tick_count = (uint16_t)(tick_count + 1);
    uint16_t ss, ds, es;
    uint32_t esp;
    __asm__ volatile("movw %%ss, %0\n\tmovw %%ds, %1\n\tmovw %%es, %2\n\tmovl %%esp, %3"
                     : "=r"(ss), "=r"(ds), "=r"(es), "=r"(esp));
    seen_ss = ss;
    seen_ds = ds;
    seen_es = es;
    seen_esp = esp;
    seen_flags = pc_flags();
}

void other_body(void) {}

void set_vector(uint8_t n, pc_far v) {
    pc_regs r = {};
    r.ax = (uint16_t)(0x2500 | n);
    r.ds = v.seg;
    r.dx = v.off;
    pc_int(0x21, &r);
}

pc_far get_vector(uint8_t n) {
    pc_regs r = {};
    r.ax = (uint16_t)(0x3500 | n);
    pc_int(0x21, &r);
    return pc_far{r.bx, r.es};
}

// Waits about the given hundredths of a second on the DOS clock.
void wait_hundredths(int n) {
    pc_regs r = {};
    r.ax = 0x2C00;
    pc_int(0x21, &r);
    long start = (long)(r.cx & 0xFF) * 6000 + (r.dx >> 8) * 100 + (r.dx & 0xFF);
    for (;;) {
        r = pc_regs{};
        r.ax = 0x2C00;
        pc_int(0x21, &r);
        long now = (long)(r.cx & 0xFF) * 6000 + (r.dx >> 8) * 100 + (r.dx & 0xFF);
        if (now < start) now += 360000;
        if (now - start >= n) return;
        pc_idle();
    }
}

int case_timer() {
    pc_far e = pc_entry(on_tick);
    pc_far again = pc_entry(on_tick);
    pc_far other = pc_entry(other_body);
    check(e.off == again.off && e.seg == again.seg, "the same body gets the same entry");
    check(other.off != e.off, "another body gets another entry");
    pc_far old = get_vector(0x1C);
    set_vector(0x1C, e);
    wait_hundredths(100);
    set_vector(0x1C, old);
    uint16_t n = tick_count;
    sprintf(detail, "%u ticks", n);
    check(n >= 12 && n <= 26, "INT 1Ch body ran about 18 times a second", detail);
    sprintf(detail, "ss %x ds %x es %x esp %lx flags %x", seen_ss, seen_ds, seen_es, (unsigned long)seen_esp,
            seen_flags);
    uint16_t ds = pc_data_seg();
    check(seen_ss == ds && seen_ds == ds && seen_es == ds, "body runs with SS = DS = ES = ours", detail);
    check(seen_esp < 0x10000 && seen_esp > (uint32_t)(uintptr_t)__bss_start &&
              seen_esp < (uint32_t)(uintptr_t)__bss_end,
          "body runs on the private stack, upper ESP clear", detail);
    check(!(seen_flags & PC_IF) && !(seen_flags & 0x0400), "body entered with IF and DF clear", detail);
    uint16_t later = tick_count;
    wait_hundredths(20);
    check(tick_count == later, "vector put back: the body no longer runs");
    // All entries taken: a null address, never another body's.
    static void (*const bodies[])(void) = {
        [] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {},
    };
    pc_far last = {1, 1};
    for (int i = 0; i < 7; i++) last = pc_entry(bodies[i]);
    check(last.seg == 0 && last.off == 0, "a ninth body gets the null address");
    return failures;
}

// ---- interrupt entries: COM1 at IRQ 4, the 8250 sending by transmitter-empty interrupts ----

enum {
    COM1 = 0x3F8,
    THR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6,
    PIC_MASK = 0x21, PIC_CMD = 0x20
};

const char *volatile tx_next;
volatile uint16_t irq_count;
volatile uint8_t tx_done;
volatile uint16_t nested_max, nesting;

void on_com1(void) {
    irq_count = (uint16_t)(irq_count + 1);
    nesting = (uint16_t)(nesting + 1);
    if (nesting > nested_max) nested_max = nesting;
    pc_sti();  // the timer may come in meanwhile, as in the serial driver
    for (;;) {
        uint8_t iir = pc_inb(COM1 + IIR);
        if (iir & 1) break;
        if ((iir & 6) == 2) {
            if (*tx_next) pc_outb(COM1 + THR, (uint8_t)*tx_next++);
            else tx_done = 1;
        } else if ((iir & 6) == 0) {
            pc_inb(COM1 + MSR);
        } else if ((iir & 6) == 4) {
            pc_inb(COM1 + THR);
        } else {
            pc_inb(COM1 + LSR);
        }
    }
    pc_cli();
    nesting = (uint16_t)(nesting - 1);
    pc_outb(PIC_CMD, 0x20);
}

int case_com1(const char *text) {
    pc_far old = get_vector(0x0C);
    pc_cli();
    set_vector(0x0C, pc_entry(on_com1));
    pc_outb(COM1 + LCR, 0x80);
    pc_outb(COM1 + THR, 12);  // 9600 baud
    pc_outb(COM1 + IER, 0);
    pc_outb(COM1 + LCR, 0x03);  // 8N1
    pc_outb(COM1 + MCR, 0x0B);  // DTR, RTS, OUT2
    pc_outb(PIC_MASK, pc_inb(PIC_MASK) & 0xEF);
    tx_next = text;
    pc_outb(COM1 + IER, 0x02);  // transmitter empty
    pc_sti();
    // The first byte goes out by hand; the interrupts send the rest.
    while (!(pc_inb(COM1 + LSR) & 0x20)) pc_idle();
    pc_cli();
    if (*tx_next) pc_outb(COM1 + THR, (uint8_t)*tx_next++);
    pc_sti();
    long spins = 0;
    while (!tx_done && spins < 20000000L) {
        spins++;
        pc_idle();
    }
    // Let the last byte leave the UART before it is switched off.
    while (!(pc_inb(COM1 + LSR) & 0x40)) pc_idle();
    wait_hundredths(10);
    pc_cli();
    pc_outb(COM1 + IER, 0);
    pc_outb(PIC_MASK, pc_inb(PIC_MASK) | 0x10);
    pc_outb(COM1 + MCR, 0x01);
    set_vector(0x0C, old);
    pc_sti();
    sprintf(detail, "%u interrupts for %u bytes", irq_count, (unsigned)strlen(text));
    check(tx_done && irq_count >= strlen(text) - 1, "every byte sent from the IRQ 4 body", detail);
    check(nested_max == 1, "the same IRQ does not nest before its end-of-interrupt");
    return failures;
}

}  // namespace

int sheafout_main(int argc, char **argv) {
    if (argc < 2) {
        printf("TLAYER case ...\n");
        return 100;
    }
    const char *c = argv[1];
    if (!strcmp(c, "args")) return case_args(argc, argv);
    if (!strcmp(c, "exit") && argc > 2) return atoi(argv[2]);
    if (!strcmp(c, "pcexit") && argc > 2) pc_exit(atoi(argv[2]));
    if (!strcmp(c, "format")) return case_format();
    if (!strcmp(c, "read") && argc > 3) return case_read(argv[2], argv[3]);
    if (!strcmp(c, "write") && argc > 2) return case_write(argv[2]);
    if (!strcmp(c, "memory")) return case_memory();
    if (!strcmp(c, "heap")) return case_heap();
    if (!strcmp(c, "int")) return case_int();
    if (!strcmp(c, "timer")) return case_timer();
    if (!strcmp(c, "com1") && argc > 2) return case_com1(argv[2]);
    printf("unknown case %s\n", c);
    return 100;
}
