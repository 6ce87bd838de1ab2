// bios.cpp - the ROM BIOS of the emulated PC: the vector table and BIOS data area at reset,
// the video services (INT 10h, with a TopView-style shadow buffer in the multitasker
// profile), the keyboard services (INT 16h), the small services INT 11h, 12h, 1Ah, the
// default hardware interrupt handlers, and the CGA status register.
//
// BIOS data area fields used (offsets in segment 0040h):
//   00h, 02h  COM1, COM2 base       08h  LPT1 base         10h  equipment word
//   13h  memory size in KiB         17h  shift flags       1Ah/1Ch  keyboard head/tail
//   1Eh-3Dh  keyboard buffer        49h  video mode        4Ah  columns
//   4Ch  page size in bytes         4Eh  page start        50h-5Fh  cursor per page (row<<8|col)
//   60h  cursor shape               62h  active page       63h  CRTC base port
//   65h  mode control register      80h/82h  keyboard buffer start/end
//   84h  rows - 1 (EGA)             85h  character height (EGA)
//   87h  EGA information (bit 3 clear: the EGA is the active display)   88h  EGA switches
#include <cstdio>

#include "pc/host/core.h"

namespace pcm {
namespace core {

namespace {

constexpr uint16_t kEquipment = 0x10, kShiftFlags = 0x17, kKbdHead = 0x1A, kKbdTail = 0x1C;
constexpr uint16_t kVideoMode = 0x49, kColumns = 0x4A, kPageSize = 0x4C, kPageStart = 0x4E;
constexpr uint16_t kCursorPos = 0x50, kCursorShape = 0x60, kActivePage = 0x62, kCrtcBase = 0x63;
constexpr uint16_t kModeControl = 0x65, kKbdStart = 0x80, kKbdEnd = 0x82, kEgaRows = 0x84;
constexpr uint16_t kEgaCharHeight = 0x85, kEgaInfo = 0x87, kEgaSwitches = 0x88;

constexpr uint16_t kBlank = 0x0720; // space, light grey on black

uint16_t bda_w(uint16_t off) { return word_at(kBdaSeg, off); }
void set_bda_w(uint16_t off, uint16_t v) { set_word_at(kBdaSeg, off, v); }
uint8_t &bda_b(uint16_t off) { return byte_at(kBdaSeg, off); }

bool ega_bios() { return m().profile.adapter == Adapter::ega; }

void fill(uint16_t seg, uint32_t words, uint16_t v) {
    for (uint32_t i = 0; i < words; i++)
        set_word_at(seg, (uint16_t)(i * 2), v);
}

void set_mode(uint8_t al) {
    Machine &mc = m();
    // With an EGA BIOS, bit 7 asks to keep video memory as it is.
    bool keep = ega_bios() && (al & 0x80);
    uint8_t mode = ega_bios() ? (uint8_t)(al & 0x7F) : al;
    bda_b(kVideoMode) = mode;
    if (mode > 3 && mode != 7)
        return; // graphics and others: only the mode byte, nothing here draws in them
    bool mono = mode == 7;
    set_bda_w(kColumns, mode < 2 ? 40 : 80);
    set_bda_w(kPageSize, mode < 2 ? 2048 : 4096);
    set_bda_w(kPageStart, 0);
    for (int p = 0; p < 8; p++)
        set_bda_w((uint16_t)(kCursorPos + 2 * p), 0);
    set_bda_w(kCursorShape, mono ? 0x0B0C : 0x0607);
    bda_b(kActivePage) = 0;
    set_bda_w(kCrtcBase, mono ? 0x3B4 : 0x3D4);
    static const uint8_t mode_control[4] = {0x2C, 0x28, 0x2D, 0x29};
    bda_b(kModeControl) = mono ? 0x29 : mode_control[mode];
    if (keep)
        return;
    if (mono)
        fill(kMonoSeg, 2048, kBlank); // the MDA's 4 KiB
    else
        fill(kColourSeg, 16384, kBlank); // 32 KiB: 8 pages of 80 columns
    if (mc.profile.multitasker)
        fill(kShadowSeg, kShadowBytes / 2, kBlank);
}

void set_zf(uint16_t *flags, bool on) { *flags = (uint16_t)(on ? *flags | PC_ZF : *flags & ~PC_ZF); }

uint16_t keyboard_take() {
    uint16_t head = bda_w(kKbdHead);
    uint16_t word = word_at(kBdaSeg, head);
    head = (uint16_t)(head + 2);
    if (head >= bda_w(kKbdEnd))
        head = bda_w(kKbdStart);
    set_bda_w(kKbdHead, head);
    return word;
}

// With auto key on, an empty buffer with nothing scheduled reads as Enter waiting.
bool no_key_can_come() {
    Machine &mc = m();
    return mc.auto_key && mc.key_next >= mc.key_script.size();
}

// INT 16h 00h with the buffer empty: let time pass, with interrupts on as the BIOS waits.
uint16_t keyboard_wait() {
    Machine &mc = m();
    bool saved_if = mc.if_flag;
    mc.if_flag = true;
    while (keyboard_empty()) {
        bool real_time = mc.time->runs_by_itself();
        if (mc.key_next < mc.key_script.size()) {
            if (real_time) {
                idle_step();
            } else {
                // Jump to the next device event: a scripted key, or anything before it.
                mc.idles++;
                advance_to(next_event_us(), true);
            }
            continue;
        }
        if (!real_time) {
            // Nothing is scheduled: the test hook and pending interrupts get a last chance.
            end_call();
            if (!keyboard_empty())
                break;
        }
        if (mc.auto_key) {
            mc.if_flag = saved_if;
            return 0x1C0D; // Enter
        }
        if (real_time) {
            idle_step(); // a real keyboard may still be typed on
            continue;
        }
        fault("INT 16h 00h waits for a key that can never come: the keyboard buffer is empty "
              "and no key is scheduled (use pcm::push_key, pcm::key_at or pcm::set_auto_key)");
    }
    mc.if_flag = saved_if;
    return keyboard_take();
}

void timer_tick() {
    uint32_t t = (uint32_t)(bda_w(0x6C) | (uint32_t)bda_w(0x6E) << 16);
    t++;
    set_bda_w(0x6C, (uint16_t)t);
    set_bda_w(0x6E, (uint16_t)(t >> 16));
}

// The IBM BIOS's handler of unexpected hardware interrupts: remember the IRQ (0040:006B),
// mask it so that it cannot recur, send EOI.
void unexpected_irq() {
    Machine &mc = m();
    uint8_t isr = mc.pic.isr;
    bda_b(0x6B) = isr ? isr : 0xFF;
    if (isr) {
        mc.pic.imr |= (uint8_t)(isr & ~0x03); // not the timer or keyboard
        pic_eoi(mc.pic);
    }
}

} // namespace

void bios_reset() {
    Machine &mc = m();
    // Every vector has a handler: the services, the hardware defaults, an IRET for the rest.
    for (int n = 0; n < 256; n++) {
        set_word_at(0, (uint16_t)(n * 4), kRomIret);
        set_word_at(0, (uint16_t)(n * 4 + 2), kRomSeg);
    }
    auto hook = [](int n, uint16_t off) { set_word_at(0, (uint16_t)(n * 4), off); };
    hook(0x08, kRomTimer);
    hook(0x09, kRomKeyboardIrq);
    for (int n = 0x0A; n <= 0x0F; n++)
        hook(n, kRomUnexpected);
    hook(0x10, kRomVideo);
    hook(0x11, kRomEquipment);
    hook(0x12, kRomMemory);
    hook(0x16, kRomKeyboard);
    hook(0x1A, kRomTimeOfDay);
    hook(0x20, kRomDosExit);
    hook(0x21, kRomDos);

    bool mono = mc.profile.adapter == Adapter::mono;
    set_bda_w(0x00, 0x3F8);
    set_bda_w(0x02, 0x2F8);
    set_bda_w(0x08, 0x378);
    // One printer, two serial ports, a diskette drive; bits 4-5 the initial video mode.
    set_bda_w(kEquipment, (uint16_t)(0x4401 | (mono ? 0x30 : 0x20)));
    set_bda_w(0x13, 640);
    bda_b(kShiftFlags) = 0;
    set_bda_w(kKbdStart, 0x1E);
    set_bda_w(kKbdEnd, 0x3E);
    set_bda_w(kKbdHead, 0x1E);
    set_bda_w(kKbdTail, 0x1E);
    if (ega_bios()) {
        bda_b(kEgaRows) = 24;
        bda_b(kEgaCharHeight) = 14;
        bda_b(kEgaInfo) = 0x60; // 256 KiB, EGA active, colour
        bda_b(kEgaSwitches) = 0x09;
    }
    set_mode(mono ? 7 : 3);
}

bool keyboard_empty() { return bda_w(kKbdHead) == bda_w(kKbdTail); }

void keyboard_push(uint16_t word) {
    uint16_t tail = bda_w(kKbdTail);
    uint16_t next = (uint16_t)(tail + 2);
    if (next >= bda_w(kKbdEnd))
        next = bda_w(kKbdStart);
    if (next == bda_w(kKbdHead))
        return; // full: the BIOS beeps and drops the key
    set_word_at(kBdaSeg, tail, word);
    set_bda_w(kKbdTail, next);
}

void video_int(pc_regs *r, uint16_t *flags) {
    (void)flags;
    Machine &mc = m();
    uint8_t ah = (uint8_t)(r->ax >> 8), al = (uint8_t)r->ax;
    uint8_t bh = (uint8_t)(r->bx >> 8), bl = (uint8_t)r->bx;
    switch (ah) {
    case 0x00:
        set_mode(al);
        break;
    case 0x01:
        set_bda_w(kCursorShape, r->cx);
        break;
    case 0x02:
        if (bh < 8)
            set_bda_w((uint16_t)(kCursorPos + 2 * bh), r->dx);
        break;
    case 0x03:
        r->dx = bh < 8 ? bda_w((uint16_t)(kCursorPos + 2 * bh)) : 0;
        r->cx = bda_w(kCursorShape);
        break;
    case 0x05:
        if (al < 8)
            bda_b(kActivePage) = al;
        break;
    case 0x0F:
        r->ax = (uint16_t)(bda_w(kColumns) << 8 | bda_b(kVideoMode));
        r->bx = (uint16_t)(bda_b(kActivePage) << 8 | bl);
        break;
    case 0x12:
        // Alternate select, return EGA information: only an EGA BIOS knows it; older ones
        // return with the registers untouched, which is how programs tell.
        if (bl == 0x10 && ega_bios()) {
            r->bx = 0x0003; // BH 0: colour monitor; BL 3: 256 KiB
            r->cx = 0x0009; // CH feature bits 0; CL switches 9
        }
        break;
    case 0xFE:
        // Get video buffer: a multitasker answers with its shadow buffer.
        if (mc.profile.multitasker) {
            r->es = kShadowSeg;
            r->di = 0;
        }
        break;
    case 0xFF:
        // Update real screen: CX cells from ES:DI of the shadow buffer, to the same offset.
        if (mc.profile.multitasker) {
            if (mc.logging)
                mc.updates.push_back(UpdateRequest{r->es, r->di, r->cx});
            if (r->es == kShadowSeg) {
                uint16_t seg = byte_at(kBdaSeg, kVideoMode) == 7 ? kMonoSeg : kColourSeg;
                for (uint32_t i = 0; i < r->cx; i++) {
                    uint32_t off = r->di + 2 * i;
                    if (off + 1 >= kShadowBytes)
                        break; // the run leaves the shadow buffer: the rest is not ours
                    set_word_at(seg, (uint16_t)off, word_at(kShadowSeg, (uint16_t)off));
                }
            }
        }
        break;
    default:
        break;
    }
}

void keyboard_int(pc_regs *r, uint16_t *flags) {
    switch (r->ax >> 8) {
    case 0x00:
    case 0x10:
        r->ax = keyboard_wait();
        break;
    case 0x01:
    case 0x11:
        if (keyboard_empty() && no_key_can_come()) {
            // The auto key stands ready for the take that follows, so that a loop that
            // polls until a key is there (and only then takes it) ends as well.
            set_zf(flags, false);
            r->ax = 0x1C0D;
        } else if (keyboard_empty()) {
            set_zf(flags, true);
        } else {
            set_zf(flags, false);
            r->ax = word_at(kBdaSeg, bda_w(kKbdHead));
        }
        break;
    case 0x02:
        r->ax = (uint16_t)((r->ax & 0xFF00) | bda_b(kShiftFlags));
        break;
    default:
        break;
    }
}

bool rom_service(uint16_t off, pc_regs *r, uint16_t *flags) {
    Machine &mc = m();
    switch (off) {
    case kRomVideo:
        video_int(r, flags);
        break;
    case kRomKeyboard:
        keyboard_int(r, flags);
        break;
    case kRomDos:
        dos_int(r, flags);
        break;
    case kRomDosExit:
        spend(mc.costs.service);
        pc_exit(0);
    case kRomEquipment:
        r->ax = bda_w(kEquipment);
        break;
    case kRomMemory:
        r->ax = bda_w(0x13);
        break;
    case kRomTimeOfDay:
        if ((r->ax >> 8) == 0x00) {
            // 1193182 / 65536 ticks a second since midnight; no midnight flag (never read).
            uint64_t ticks = time_of_day_us() * 1193182ull / (65536ull * 1000000ull);
            r->cx = (uint16_t)(ticks >> 16);
            r->dx = (uint16_t)ticks;
            r->ax &= 0xFF00;
        }
        break;
    case kRomTimer:
        timer_tick();
        pic_eoi(mc.pic);
        break;
    case kRomKeyboardIrq:
        pic_eoi(mc.pic);
        break;
    case kRomUnexpected:
        unexpected_irq();
        break;
    default:
        return false;
    }
    spend(mc.costs.service);
    return true;
}

uint8_t video_status() {
    // A 15.7 kHz line of 64 us with 10 us of horizontal retrace; 262 lines a frame, 200 of
    // them shown. Bit 0: display disabled (horizontal or vertical retrace); bit 3: vertical
    // retrace (16 lines after the bottom border). Bits 4-7 float high.
    uint64_t t = m().now_us;
    uint64_t in_line = t % 64;
    uint64_t line = (t / 64) % 262;
    uint8_t v = 0xF0;
    if (in_line >= 54 || line >= 200)
        v |= 0x01;
    if (line >= 224 && line < 240)
        v |= 0x08;
    return v;
}

} // namespace core
} // namespace pcm
