/*
 * com_hw.h - private to serial/: 8250 and 8259 register names, the flow-control marks,
 * and the small interrupt-flag helpers the driver's files share. Not for callers.
 */
#ifndef SERIAL_COM_HW_H
#define SERIAL_COM_HW_H

#include <stdint.h>

#include "pc/pc.h"
#include "serial/com.h"

/* ---- 8250 registers, offsets from the port's base ---- */
#define COM_RBR 0 /* receive buffer (read, DLAB 0) */
#define COM_THR 0 /* transmit holding register (write, DLAB 0) */
#define COM_DLL 0 /* divisor latch low byte (DLAB 1) */
#define COM_IER 1 /* interrupt enable (DLAB 0) */
#define COM_DLM 1 /* divisor latch high byte (DLAB 1) */
#define COM_IIR 2 /* interrupt identification (read) */
#define COM_LCR 3 /* line control */
#define COM_MCR 4 /* modem control */
#define COM_LSR 5 /* line status */
#define COM_MSR 6 /* modem status */

/* Interrupt enable: the driver runs with RDA | THRE | MSI; line status stays off. */
#define COM_IER_RDA 0x01  /* received data available */
#define COM_IER_THRE 0x02 /* transmit holding register empty */
#define COM_IER_RLS 0x04  /* receiver line status */
#define COM_IER_MSI 0x08  /* modem status change */
#define COM_IER_DRIVER (COM_IER_RDA | COM_IER_THRE | COM_IER_MSI) /* 0x0B */

/* Interrupt identification. Bits 1-2 carry the 8250 cause; a 16550 with its FIFOs left on
 * also sets bits 6-7 and reports a character timeout as 0x0C, which bits 1-2 turn into
 * "received data". */
#define COM_IIR_NO_INT 0x01 /* no interrupt pending */
#define COM_IIR_CAUSE 0x06  /* 0 modem, 2 THRE, 4 received data, 6 line status */

/* Line control. */
#define COM_LCR_STOP2 0x04 /* two stop bits (1.5 with 5 data bits) */
#define COM_LCR_DLAB 0x80  /* divisor latch access */

/* Modem control. */
#define COM_MCR_DTR 0x01  /* data terminal ready */
#define COM_MCR_RTS 0x02  /* request to send */
#define COM_MCR_OUT1 0x04 /* user output 1 */
#define COM_MCR_OUT2 0x08 /* user output 2: gates the IRQ line to the PIC on a PC */

/* Line status. */
#define COM_LSR_DR 0x01   /* data ready */
#define COM_LSR_THRE 0x20 /* transmit holding register empty */

/* Modem status. */
#define COM_MSR_DELTAS 0x0F /* DCTS, DDSR, TERI, DDCD: the modem-status cause; cleared by a read */
#define COM_MSR_CTS 0x10 /* clear to send */
#define COM_MSR_DSR 0x20 /* data set ready */
#define COM_MSR_READY (COM_MSR_CTS | COM_MSR_DSR) /* both must be on to send */

/* ---- 8259 ---- */
#define COM_PIC_CMD 0x20 /* command port */
#define COM_PIC_IMR 0x21 /* interrupt mask register */
#define COM_PIC_EOI 0x20 /* non-specific end of interrupt */

/* ---- Characters and marks of the flow control ---- */
#define COM_DC1 0x11        /* received "go" (fixed, not xon_char) */
#define COM_DC3 0x13        /* received "stop" (fixed, not xoff_char) */
#define COM_DEL 0x7F
#define COM_RX_MASK 0x7F    /* every received byte is cut to 7 bits */
#define COM_HIGH_WATER 1702 /* a store leaving rx_count at this or more asks for an XOFF */
#define COM_LOW_WATER 486   /* a take leaving rx_count at this or less pays back one XON */

/* ---- Interrupt flag ---- */
static inline uint16_t com_irq_off(void)
{
    uint16_t flags = pc_flags();
    pc_cli();
    return flags;
}

static inline void com_irq_restore(uint16_t flags)
{
    pc_set_flags(flags);
}

/* Indivisible counter steps. A C "x += 1" on a volatile is a load, an add and a store, and
 * an interrupt between them would lose the other side's step; the step therefore runs with
 * interrupts off, whichever side calls it. */
#define COM_STEP(field, delta)                     \
    do {                                           \
        uint16_t com_step_flags_ = com_irq_off();  \
        (field) = (field) + (delta);               \
        com_irq_restore(com_step_flags_);          \
    } while (0)

/* The record of a valid port number, or null (number outside 0..1, or no record). */
static inline com_port *com_record(int16_t port)
{
    return (port == 0 || port == 1) ? com_slots[port] : (com_port *)0;
}

/* Fills com_entries (pc_entry of the two entry bodies); service.cpp. */
void com_make_entries(void);

#endif
