/*
 * com_hw.h - private to serial/: the driver's register combinations, the flow-control
 * marks, and the small helpers its files share (register access, ring steps, the interrupt
 * flag). Not for callers.
 */
#ifndef SERIAL_COM_HW_H
#define SERIAL_COM_HW_H

#include <stdint.h>

#include "pc/hw.h"
#include "pc/pc.h"
#include "serial/com.h"

/* Register offsets and bits are pc/hw.h's (UART_*, PIC_*); these are the driver's own
 * combinations of them. */
#define COM_IER_DRIVER (UART_IER_RDI | UART_IER_THRI | UART_IER_MSI) /* 0x0B: line status stays off */
#define COM_MSR_READY (UART_MSR_CTS | UART_MSR_DSR) /* both must be on to send */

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

/* ---- Register access: reg is an offset from the UART's base (UART_LCR, ...) ---- */
static inline uint8_t com_in(const com_port *p, uint16_t reg)
{
    return pc_inb((uint16_t)(p->base + reg));
}

static inline void com_out(const com_port *p, uint16_t reg, uint8_t value)
{
    pc_outb((uint16_t)(p->base + reg), value);
}

/* ---- Ring steps ----
 * The position after at in a ring of [start, end): at + 1, or start when that reaches end. */
static inline volatile uint8_t *com_ring_next(volatile uint8_t *at, volatile uint8_t *start,
                                              volatile uint8_t *end)
{
    volatile uint8_t *next = at + 1;
    return next == end ? start : next;
}

/* The record of a valid port number, or null (number outside 0..1, or no record). */
static inline com_port *com_record(int16_t port)
{
    return (port == 0 || port == 1) ? com_slots[port] : (com_port *)0;
}

/* Fills com_entries (pc_entry of the two entry bodies); service.cpp. */
void com_make_entries(void);

#endif
