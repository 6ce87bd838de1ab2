// pic8259.cpp - the 8259A interrupt controller of a PC (single, edge-triggered, fully nested).
//
// PIC_CMD: ICW1 (bit 4 set), OCW2 (bits 3-4 clear: EOI commands), OCW3 (bit 3 set: select
// IRR or ISR for reads); reads return IRR or ISR as OCW3 chose (IRR after reset).
// PIC_IMR: the mask, or ICW2..ICW4 while an initialisation is in progress.
//
// Requests: IRR bit = edge latch AND line still high, as in the data sheet's edge-sense
// circuit: a rising line sets it, a falling line withdraws it before acknowledge (the real
// part would then answer with a spurious IRQ 7, which is not modelled: nothing is raised).
// Priority: IRQ 0 highest. An IRQ is taken when its IRR bit is set, its IMR bit clear and no
// ISR bit of the same or higher priority is set, so higher priorities nest in lower ones.
#include "pc/host/machine/core.h"

namespace pcm {
namespace core {

void pic_reset(Pic &p) {
    p = Pic{};
    // As the BIOS leaves it: the timer and keyboard on, every other IRQ (COM1's 4, COM2's 3)
    // masked until a driver unmasks its own.
    p.imr = (uint8_t)~(PIC_IRQ_BIT(TIMER_IRQ) | PIC_IRQ_BIT(KEYBOARD_IRQ));
    p.base = PIC_VECTOR_BASE;
}

uint8_t pic_read(Pic &p, uint16_t port) {
    if (port == PIC_IMR)
        return p.imr;
    return p.read_isr ? p.isr : p.irr;
}

void pic_write(Pic &p, uint16_t port, uint8_t v) {
    if (port == PIC_CMD) {
        if (v & PIC_ICW1) {
            p.imr = 0;
            p.isr = 0;
            p.irr = 0;
            p.read_isr = false;
            p.icw4 = (v & PIC_ICW1_IC4) != 0;
            p.single = (v & PIC_ICW1_SNGL) != 0;
            p.icw_step = 2;
            return;
        }
        if (v & PIC_OCW3) {
            if (v & PIC_OCW3_RR)
                p.read_isr = (v & PIC_OCW3_RIS) != 0;
            return;
        }
        switch (v & PIC_OCW2_COMMAND) {
        case PIC_EOI:
            pic_eoi(p);
            break;
        case PIC_SPECIFIC_EOI:
            p.isr &= (uint8_t)~PIC_IRQ_BIT(v & PIC_OCW2_LEVEL);
            break;
        default: // rotation commands: not used on a PC, ignored
            break;
        }
        return;
    }
    // PIC_IMR.
    switch (p.icw_step) {
    case 2:
        p.base = (uint8_t)(v & PIC_ICW2_VECTOR);
        p.icw_step = p.single ? (p.icw4 ? 4 : 0) : 3;
        return;
    case 3:
        p.icw_step = p.icw4 ? 4 : 0;
        return;
    case 4:
        p.icw_step = 0;
        return;
    default:
        p.imr = v;
        return;
    }
}

void pic_line(Pic &p, int irq, bool level) {
    uint8_t bit = (uint8_t)PIC_IRQ_BIT(irq);
    bool was = (p.lines & bit) != 0;
    if (level && !was)
        p.irr |= bit;
    if (!level)
        p.irr &= (uint8_t)~bit;
    p.lines = (uint8_t)(level ? p.lines | bit : p.lines & ~bit);
}

int pic_pending(const Pic &p) {
    uint8_t ready = (uint8_t)(p.irr & ~p.imr);
    if (!ready)
        return -1; // the common case at the end of every machine call
    for (int irq = 0; irq < 8; irq++) {
        uint8_t bit = (uint8_t)PIC_IRQ_BIT(irq);
        if (p.isr & bit)
            return -1; // this one and everything below it waits for its EOI
        if (ready & bit)
            return irq;
    }
    return -1;
}

void pic_acknowledge(Pic &p, int irq) {
    uint8_t bit = (uint8_t)PIC_IRQ_BIT(irq);
    p.irr &= (uint8_t)~bit; // the edge is used up: the line must fall and rise again
    p.isr |= bit;
}

void pic_eoi(Pic &p) {
    for (int irq = 0; irq < 8; irq++) {
        if (p.isr & PIC_IRQ_BIT(irq)) {
            p.isr &= (uint8_t)~PIC_IRQ_BIT(irq);
            return;
        }
    }
}

} // namespace core
} // namespace pcm
