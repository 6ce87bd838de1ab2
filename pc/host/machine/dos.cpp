// dos.cpp - the DOS services (INT 21h) the program uses: set and get an interrupt vector
// (25h, 35h), the time of day (2Ch), write to a handle (40h: 1 stdout, 2 stderr, 4 the
// printer device in binary mode, which may take fewer bytes than asked), the printer
// device's output status (4407h), exit (4Ch). Any other function fails with CF set and
// AX = 1 (invalid function), as DOS reports it.
#include <cstdio>
#include <vector>

#include "pc/host/machine/core.h"

namespace pcm {
namespace core {

namespace {

void set_cf(uint16_t *flags, bool on) { *flags = (uint16_t)(on ? *flags | PC_CF : *flags & ~PC_CF); }

void fail(pc_regs *r, uint16_t *flags, uint16_t code) {
    r->ax = code;
    set_cf(flags, true);
}

void write_handle(pc_regs *r, uint16_t *flags) {
    Machine &mc = m();
    // DS:DX straight from memory; a run that wraps in the segment or at 1 MiB is gathered.
    size_t size = r->cx;
    std::vector<uint8_t> gathered;
    const uint8_t *data = flat(r->ds, r->dx, r->cx);
    if (!data) {
        gathered.resize(size);
        for (uint16_t i = 0; i < r->cx; i++)
            gathered[i] = byte_at(r->ds, (uint16_t)(r->dx + i));
        data = gathered.data();
    }
    switch (r->bx) {
    case 1:
    case 2: {
        FILE *f = r->bx == 1 ? stdout : stderr;
        size_t n = size == 0 ? 0 : fwrite(data, 1, size, f);
        fflush(f);
        if (size != 0 && n == 0) {
            fail(r, flags, 0x1D); // write fault
            return;
        }
        r->ax = (uint16_t)n;
        break;
    }
    case 4: {
        long taken = size == 0 ? 0 : mc.printer ? mc.printer->offer(data, size) : -1;
        if (taken < 0) {
            fail(r, flags, 0x1D); // write fault
            return;
        }
        r->ax = (uint16_t)taken;
        break;
    }
    default:
        fail(r, flags, 0x06); // invalid handle
        return;
    }
    set_cf(flags, false);
}

} // namespace

void dos_int(pc_regs *r, uint16_t *flags) {
    uint8_t ah = (uint8_t)(r->ax >> 8), al = (uint8_t)r->ax;
    switch (ah) {
    case 0x25: // set vector AL to DS:DX
        set_word_at(0, (uint16_t)(al * 4), r->dx);
        set_word_at(0, (uint16_t)(al * 4 + 2), r->ds);
        break;
    case 0x35: { // get vector AL into ES:BX
        pc_far v = vector(al);
        r->bx = v.off;
        r->es = v.seg;
        break;
    }
    case 0x2C: { // time: CH hours, CL minutes, DH seconds, DL hundredths
        uint64_t t = time_of_day_us() / 10000; // hundredths since midnight
        uint16_t hundredths = (uint16_t)(t % 100), s = (uint16_t)(t / 100 % 60);
        uint16_t mi = (uint16_t)(t / 6000 % 60), h = (uint16_t)(t / 360000);
        r->cx = (uint16_t)(h << 8 | mi);
        r->dx = (uint16_t)(s << 8 | hundredths);
        break;
    }
    case 0x40:
        write_handle(r, flags);
        break;
    case 0x44: // IOCTL: only the printer device's output status (07h)
        if (al != 0x07 || r->bx != 4) {
            fail(r, flags, 0x01);
            break;
        }
        r->ax = (uint16_t)((r->ax & 0xFF00) | (m().printer && !m().printer->drained() ? 0x00 : 0xFF));
        set_cf(flags, false);
        break;
    case 0x4C:
        spend(m().costs.service);
        pc_exit(al);
    default:
        fail(r, flags, 0x01);
        break;
    }
}

} // namespace core
} // namespace pcm
