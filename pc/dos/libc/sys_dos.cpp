// sys_dos.cpp - the streams' operating system: DOS handle calls through INT 21h.
//
// In the tiny model every data pointer is an offset in DS, so buffers and names go to DOS
// as DS:DX directly.
#include <stdint.h>

#include "local.h"
#include "pc/hw.h"
#include "pc/pc.h"

namespace {

uint16_t ds_off(const void *p) { return (uint16_t)(uintptr_t)p; }

// INT 21h; returns AX, or -1 when DOS reports the failure with the carry flag.
int32_t dos(pc_regs &r) {
    r.ds = pc_data_seg();
    if (pc_int(INT_DOS, &r) & PC_CF) return -1;
    return r.ax;
}

}  // namespace

int16_t dl_sys_open(const char *name, int how) {
    pc_regs r = {};
    r.dx = ds_off(name);
    if (how == DL_OPEN_CREATE) {
        r.ax = DOS_CREATE << 8;  // create or truncate, normal attribute
        r.cx = 0;
    } else {
        r.ax = DOS_OPEN << 8;  // open for reading
    }
    return (int16_t)dos(r);
}

int16_t dl_sys_close(int16_t handle) {
    pc_regs r = {};
    r.ax = DOS_CLOSE << 8;
    r.bx = (uint16_t)handle;
    return dos(r) < 0 ? -1 : 0;
}

int16_t dl_sys_read(int16_t handle, void *buf, uint16_t count) {
    pc_regs r = {};
    r.ax = DOS_READ << 8;
    r.bx = (uint16_t)handle;
    r.cx = count;
    r.dx = ds_off(buf);
    return (int16_t)dos(r);
}

int16_t dl_sys_write(int16_t handle, const void *buf, uint16_t count) {
    pc_regs r = {};
    r.ax = DOS_WRITE << 8;
    r.bx = (uint16_t)handle;
    r.cx = count;
    r.dx = ds_off(buf);
    return (int16_t)dos(r);
}

int32_t dl_sys_seek(int16_t handle, int32_t offset, int whence) {
    pc_regs r = {};
    r.ax = (uint16_t)(DOS_SEEK << 8 | (whence & 3));
    r.bx = (uint16_t)handle;
    r.cx = (uint16_t)((uint32_t)offset >> 16);
    r.dx = (uint16_t)offset;
    r.ds = pc_data_seg();
    if (pc_int(INT_DOS, &r) & PC_CF) return -1;
    return (int32_t)((uint32_t)r.dx << 16 | r.ax);
}

void dl_sys_exit(int status) { pc_exit(status); }

extern "C" char *DL(getenv)(const char *name) {
    static char value[16];
    uint16_t seg = pc_peekw(pc_data_seg(), 0x2C);
    uint16_t off = 0;
    while (seg && pc_peekb(seg, off)) {  // NAME=value strings, an empty one last
        uint16_t i = 0;
        while (name[i] && pc_peekb(seg, (uint16_t)(off + i)) == (uint8_t)name[i]) i++;
        off = (uint16_t)(off + i);
        if (!name[i] && pc_peekb(seg, off) == '=') {
            for (i = 0; i < sizeof value - 1 && pc_peekb(seg, (uint16_t)(off + 1 + i)); i++)
                value[i] = (char)pc_peekb(seg, (uint16_t)(off + 1 + i));
            value[i] = 0;
            return value;
        }
        while (pc_peekb(seg, off)) off++;
        off++;
    }
    return 0;
}
