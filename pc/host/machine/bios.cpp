// bios.cpp - the ROM BIOS of the emulated PC: the vector table and BIOS data area at reset,
// the video services (INT 10h, with a TopView-style shadow buffer in the multitasker
// profile), the keyboard services (INT 16h), the small services INT 11h, 12h, 1Ah, the
// default hardware interrupt handlers, and the CGA status register.
//
// The BIOS data area fields it keeps are the BDA_* of pc/hw.h.
#include <cstdio>

#include "pc/host/machine/core.h"

namespace pcm {
namespace core {

namespace {

constexpr uint16_t kBlank = 0x0720; // space, light grey on black

uint16_t bda_w(uint16_t off) { return word_at(BDA_SEG, off); }
void set_bda_w(uint16_t off, uint16_t v) { set_word_at(BDA_SEG, off, v); }
uint8_t &bda_b(uint16_t off) { return byte_at(BDA_SEG, off); }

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
    bda_b(BDA_VIDEO_MODE) = mode;
    if (mode > 3 && mode != VIDEO_MODE_MONO)
        return; // graphics and others: only the mode byte, nothing here draws in them
    bool mono = mode == VIDEO_MODE_MONO;
    set_bda_w(BDA_COLUMNS, mode < 2 ? 40 : 80);
    set_bda_w(BDA_PAGE_SIZE, mode < 2 ? 2048 : 4096);
    set_bda_w(BDA_PAGE_START, 0);
    for (int p = 0; p < 8; p++)
        set_bda_w((uint16_t)(BDA_CURSOR_POS + 2 * p), 0);
    set_bda_w(BDA_CURSOR_SHAPE, mono ? 0x0B0C : 0x0607);
    bda_b(BDA_ACTIVE_PAGE) = 0;
    set_bda_w(BDA_CRTC_BASE, mono ? MDA_CRTC : CGA_CRTC);
    static const uint8_t mode_control[4] = {0x2C, 0x28, 0x2D, 0x29};
    bda_b(BDA_MODE_CONTROL) = mono ? 0x29 : mode_control[mode];
    if (keep)
        return;
    if (mono)
        fill(VIDEO_MONO_SEG, 2048, kBlank); // the MDA's 4 KiB
    else
        fill(VIDEO_COLOUR_SEG, 16384, kBlank); // 32 KiB: 8 pages of 80 columns
    if (mc.profile.multitasker)
        fill(kShadowSeg, kShadowBytes / 2, kBlank);
}

void set_zf(uint16_t *flags, bool on) { *flags = (uint16_t)(on ? *flags | PC_ZF : *flags & ~PC_ZF); }

uint16_t keyboard_take() {
    uint16_t head = bda_w(BDA_KBD_HEAD);
    uint16_t word = word_at(BDA_SEG, head);
    head = (uint16_t)(head + 2);
    if (head >= bda_w(BDA_KBD_END))
        head = bda_w(BDA_KBD_START);
    set_bda_w(BDA_KBD_HEAD, head);
    return word;
}

// INT 16h 00h with the buffer empty: let time pass, with interrupts on as the BIOS waits.
uint16_t keyboard_wait() {
    Machine &mc = m();
    bool saved_if = mc.if_flag;
    mc.if_flag = true;
    bool key = true;
    while (keyboard_empty() && key)
        key = key_wait_step();
    mc.if_flag = saved_if;
    return key ? keyboard_take() : (uint16_t)KEY_ENTER;
}

void timer_tick() {
    uint32_t t = (uint32_t)(bda_w(BDA_TIMER_COUNT) | (uint32_t)bda_w(BDA_TIMER_COUNT + 2) << 16);
    t++;
    set_bda_w(BDA_TIMER_COUNT, (uint16_t)t);
    set_bda_w(BDA_TIMER_COUNT + 2, (uint16_t)(t >> 16));
}

// The IBM BIOS's handler of unexpected hardware interrupts: remember the IRQ (0040:006B),
// mask it so that it cannot recur, send EOI.
void unexpected_irq() {
    Machine &mc = m();
    uint8_t isr = mc.pic.isr;
    bda_b(BDA_LAST_IRQ) = isr ? isr : 0xFF;
    if (isr) {
        mc.pic.imr |= (uint8_t)(isr & ~(PIC_IRQ_BIT(TIMER_IRQ) | PIC_IRQ_BIT(KEYBOARD_IRQ)));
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
    hook(PIC_VECTOR_BASE + TIMER_IRQ, kRomTimer);
    hook(PIC_VECTOR_BASE + KEYBOARD_IRQ, kRomKeyboardIrq);
    for (int irq = KEYBOARD_IRQ + 1; irq < 8; irq++)
        hook(PIC_VECTOR_BASE + irq, kRomUnexpected);
    hook(INT_VIDEO, kRomVideo);
    hook(INT_EQUIPMENT, kRomEquipment);
    hook(INT_MEMORY_SIZE, kRomMemory);
    hook(INT_KEYBOARD, kRomKeyboard);
    hook(INT_TIME_OF_DAY, kRomTimeOfDay);
    hook(INT_DOS_EXIT, kRomDosExit);
    hook(INT_DOS, kRomDos);

    bool mono = mc.profile.adapter == Adapter::mono;
    set_bda_w(BDA_COM_BASE, COM1_BASE);
    set_bda_w(BDA_COM_BASE + 2, COM2_BASE);
    set_bda_w(BDA_LPT_BASE, LPT1_BASE);
    // One printer, two serial ports, a diskette drive; bits 4-5 the initial video mode.
    set_bda_w(BDA_EQUIPMENT, (uint16_t)(0x4401 | (mono ? 0x30 : 0x20)));
    set_bda_w(BDA_MEMORY_KB, 640);
    bda_b(BDA_SHIFT_FLAGS) = 0;
    set_bda_w(BDA_KBD_START, BDA_KBD_BUFFER);
    set_bda_w(BDA_KBD_END, BDA_KBD_BUFFER_END);
    set_bda_w(BDA_KBD_HEAD, BDA_KBD_BUFFER);
    set_bda_w(BDA_KBD_TAIL, BDA_KBD_BUFFER);
    if (ega_bios()) {
        bda_b(BDA_EGA_ROWS) = 24;
        bda_b(BDA_EGA_CHAR_HEIGHT) = 14;
        bda_b(BDA_EGA_INFO) = 0x60; // 256 KiB, EGA active, colour
        bda_b(BDA_EGA_SWITCHES) = 0x09;
    }
    set_mode(mono ? 7 : 3);
}

bool keyboard_empty() { return bda_w(BDA_KBD_HEAD) == bda_w(BDA_KBD_TAIL); }

void keyboard_push(uint16_t word) {
    uint16_t tail = bda_w(BDA_KBD_TAIL);
    uint16_t next = (uint16_t)(tail + 2);
    if (next >= bda_w(BDA_KBD_END))
        next = bda_w(BDA_KBD_START);
    if (next == bda_w(BDA_KBD_HEAD))
        return; // full: the BIOS beeps and drops the key
    set_word_at(BDA_SEG, tail, word);
    set_bda_w(BDA_KBD_TAIL, next);
}

void video_int(pc_regs *r, uint16_t *flags) {
    (void)flags;
    Machine &mc = m();
    uint8_t ah = (uint8_t)(r->ax >> 8), al = (uint8_t)r->ax;
    uint8_t bh = (uint8_t)(r->bx >> 8), bl = (uint8_t)r->bx;
    switch (ah) {
    case VIDEO_SET_MODE:
        set_mode(al);
        break;
    case VIDEO_SET_SHAPE:
        set_bda_w(BDA_CURSOR_SHAPE, r->cx);
        break;
    case VIDEO_SET_CURSOR:
        if (bh < 8)
            set_bda_w((uint16_t)(BDA_CURSOR_POS + 2 * bh), r->dx);
        break;
    case VIDEO_READ_CURSOR:
        r->dx = bh < 8 ? bda_w((uint16_t)(BDA_CURSOR_POS + 2 * bh)) : 0;
        r->cx = bda_w(BDA_CURSOR_SHAPE);
        break;
    case VIDEO_SET_PAGE:
        if (al < 8)
            bda_b(BDA_ACTIVE_PAGE) = al;
        break;
    case VIDEO_GET_MODE:
        r->ax = (uint16_t)(bda_w(BDA_COLUMNS) << 8 | bda_b(BDA_VIDEO_MODE));
        r->bx = (uint16_t)(bda_b(BDA_ACTIVE_PAGE) << 8 | bl);
        break;
    case VIDEO_ALT_SELECT:
        // Alternate select, return EGA information: only an EGA BIOS knows it; older ones
        // return with the registers untouched, which is how programs tell.
        if (bl == VIDEO_EGA_INFO && ega_bios()) {
            r->bx = 0x0003; // BH 0: colour monitor; BL 3: 256 KiB
            r->cx = 0x0009; // CH feature bits 0; CL switches 9
        }
        break;
    case VIDEO_GET_BUFFER:
        // Get video buffer: a multitasker answers with its shadow buffer.
        if (mc.profile.multitasker) {
            r->es = kShadowSeg;
            r->di = 0;
        }
        break;
    case VIDEO_UPDATE:
        // Update real screen: CX cells from ES:DI of the shadow buffer, to the same offset.
        if (mc.profile.multitasker) {
            if (mc.logging)
                mc.updates.push_back(UpdateRequest{r->es, r->di, r->cx});
            if (r->es == kShadowSeg) {
                uint16_t seg = text_seg();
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
    case KBD_READ:
    case KBD_READ_ENHANCED:
        r->ax = keyboard_wait();
        break;
    case KBD_PEEK:
    case KBD_PEEK_ENHANCED:
        // On the host clock, keys typed since the machine last looked reach the buffer
        // first, as the keyboard's interrupt would have put them there by now.
        if (m().time->runs_by_itself())
            spend(0);
        if (keyboard_empty() && auto_key_ready()) {
            // The auto key stands ready for the take that follows, so that a loop that
            // polls until a key is there (and only then takes it) ends as well.
            set_zf(flags, false);
            r->ax = KEY_ENTER;
        } else if (keyboard_empty()) {
            set_zf(flags, true);
        } else {
            set_zf(flags, false);
            r->ax = word_at(BDA_SEG, bda_w(BDA_KBD_HEAD));
        }
        break;
    case KBD_SHIFT_FLAGS:
        r->ax = (uint16_t)((r->ax & 0xFF00) | bda_b(BDA_SHIFT_FLAGS));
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
        r->ax = bda_w(BDA_EQUIPMENT);
        break;
    case kRomMemory:
        r->ax = bda_w(BDA_MEMORY_KB);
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
        v |= CGA_STATUS_DISPLAY_OFF;
    if (line >= 224 && line < 240)
        v |= CGA_STATUS_VRETRACE;
    return v;
}

} // namespace core
} // namespace pcm
