// machine.cpp - pc/pc.h on a real-mode PC: far memory through FS, ports, the interrupt
// flag, interrupt entries and exit. Software interrupts and the entry stubs are in dos.S.
//
// The compiler's code (g++ -m16) assumes DS = ES = SS, the direction flag clear and the
// upper half of ESP zero; FS is the one segment register it leaves alone, so far accesses
// load it freely. Offsets go into 32-bit address registers zero-extended.
#include <stdint.h>

#include "local.h"
#include "string.h"
#include "pc/hw.h"
#include "pc/pc.h"

extern "C" {
// dos.S: the entry stubs' offsets in the code segment, and the bodies they call.
extern const uint16_t dl_entry_stubs[PC_ENTRY_MAX];
extern pc_handler dl_entry_bodies[PC_ENTRY_MAX];
}

uint8_t pc_peekb(uint16_t seg, uint16_t off) {
    uint8_t v;
    __asm__ volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0"
                     : "=q"(v)
                     : "rm"(seg), "r"((uint32_t)off)
                     : "memory");
    return v;
}

uint16_t pc_peekw(uint16_t seg, uint16_t off) {
    if (off == 0xFFFF)  // the processor faults on a word across the segment's end
        return (uint16_t)(pc_peekb(seg, 0xFFFF) | pc_peekb(seg, 0) << 8);
    uint16_t v;
    __asm__ volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0"
                     : "=r"(v)
                     : "rm"(seg), "r"((uint32_t)off)
                     : "memory");
    return v;
}

void pc_pokeb(uint16_t seg, uint16_t off, uint8_t value) {
    __asm__ volatile("movw %0, %%fs\n\tmovb %2, %%fs:(%1)"
                     :
                     : "rm"(seg), "r"((uint32_t)off), "q"(value)
                     : "memory");
}

void pc_pokew(uint16_t seg, uint16_t off, uint16_t value) {
    if (off == 0xFFFF) {
        pc_pokeb(seg, 0xFFFF, (uint8_t)value);
        pc_pokeb(seg, 0, (uint8_t)(value >> 8));
        return;
    }
    __asm__ volatile("movw %0, %%fs\n\tmovw %2, %%fs:(%1)"
                     :
                     : "rm"(seg), "r"((uint32_t)off), "r"(value)
                     : "memory");
}

// Both moves run with 16-bit addressing, so SI and DI wrap within their segments.
void pc_movew(uint16_t dseg, uint16_t doff, uint16_t sseg, uint16_t soff, uint16_t count,
              int backwards) {
    if (count == 0) return;
    uint32_t d = doff, s = soff, c = count;
    if (backwards) {
        __asm__ volatile(
            "pushw %%ds\n\tpushw %%es\n\t"
            "movw %w3, %%es\n\tmovw %w4, %%ds\n\t"
            "std\n\trep movsw (%%si), %%es:(%%di)\n\tcld\n\t"
            "popw %%es\n\tpopw %%ds"
            : "+D"(d), "+S"(s), "+c"(c)
            : "r"((uint32_t)dseg), "r"((uint32_t)sseg)
            : "memory", "cc");
    } else {
        __asm__ volatile(
            "pushw %%ds\n\tpushw %%es\n\t"
            "movw %w3, %%es\n\tmovw %w4, %%ds\n\t"
            "rep movsw (%%si), %%es:(%%di)\n\t"
            "popw %%es\n\tpopw %%ds"
            : "+D"(d), "+S"(s), "+c"(c)
            : "r"((uint32_t)dseg), "r"((uint32_t)sseg)
            : "memory", "cc");
    }
}

void pc_fillw(uint16_t seg, uint16_t off, uint16_t value, uint16_t count) {
    if (count == 0) return;
    uint32_t d = off, c = count;
    __asm__ volatile(
        "pushw %%es\n\tmovw %w2, %%es\n\t"
        "rep stosw %%ax, %%es:(%%di)\n\t"
        "popw %%es"
        : "+D"(d), "+c"(c)
        : "r"((uint32_t)seg), "a"(value)
        : "memory", "cc");
}

uint16_t pc_data_seg(void) {
    uint16_t ds;
    __asm__("movw %%ds, %0" : "=r"(ds));
    return ds;
}

void *pc_data_ptr(uint16_t off) { return (void *)(uintptr_t)off; }

uint16_t pc_data_off(const void *p) { return (uint16_t)(uintptr_t)p; }

uint8_t pc_inb(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "d"(port));
    return v;
}

void pc_outb(uint16_t port, uint8_t value) {
    __asm__ volatile("outb %0, %1" : : "a"(value), "d"(port));
}

void pc_cli(void) { __asm__ volatile("cli" ::: "memory"); }

void pc_sti(void) { __asm__ volatile("sti" ::: "memory"); }

uint16_t pc_flags(void) {
    uint16_t f;
    __asm__ volatile("pushfw\n\tpopw %0" : "=r"(f) : : "memory");
    return f;
}

void pc_set_flags(uint16_t flags) {
    // Only IF is taken over: DF must stay clear for the compiler's string instructions.
    uint16_t now = pc_flags();
    uint16_t f = (uint16_t)((now & ~PC_IF) | (flags & PC_IF));
    __asm__ volatile("pushw %0\n\tpopfw" : : "r"(f) : "memory", "cc");
}

pc_far pc_entry(pc_handler body) {
    uint16_t cs;
    __asm__("movw %%cs, %0" : "=r"(cs));
    pc_far far = {0, 0};
    int slot = -1;
    for (int i = 0; i < PC_ENTRY_MAX; i++) {
        if (dl_entry_bodies[i] == body) return pc_far{dl_entry_stubs[i], cs};
        if (slot < 0 && !dl_entry_bodies[i]) slot = i;
    }
    if (slot < 0 || !body) return far;  // all entries taken: a null vector, never a wrong one
    dl_entry_bodies[slot] = body;
    return pc_far{dl_entry_stubs[slot], cs};
}

void pc_idle(void) {}

void pc_exit(int status) {
    __asm__ volatile("int %1" : : "a"((uint16_t)(DOS_EXIT << 8 | (status & 0xFF))), "i"(INT_DOS));
    __builtin_unreachable();
}

// DOS tells a device from a file by its IOCTL device information (DX bit 7); a
// directory cannot be opened at all.
FILE *pc_open_regular(const char *name, const char **why) {
    FILE *f = fopen(name, "rb");
    if (!f) {
        *why = "cannot be opened";
        return 0;
    }
    pc_regs r = {};
    r.ax = DOS_IOCTL << 8 | DOS_IOCTL_INFO;
    r.bx = (uint16_t)f->handle;
    r.ds = pc_data_seg();
    uint16_t flags = pc_int(INT_DOS, &r);
    if ((flags & PC_CF) || (r.dx & DOS_INFO_DEVICE)) {
        fclose(f);
        *why = "not a regular file";
        return 0;
    }
    return f;
}

int16_t pc_file_stamp(FILE *file, pc_stamp *stamp) {
    (void)file;
    memset(stamp, 0, sizeof *stamp);
    return 0;
}

const char *pc_last_error(void) { return "read error"; }

void pc_report(const char *text) { (void)text; }

const char *pc_device_help(void) { return ""; }

int16_t pc_will_use(int16_t device)
{
    (void)device;
    return 0;
}
