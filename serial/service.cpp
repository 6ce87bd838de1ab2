// service.cpp - the interrupt side: the two entries, the service loop and its handlers,
// the receive ring with its high-water XOFF, and the transmit step.
//
// Runs with interrupts enabled (the entry enables them at once); the PIC holds this IRQ
// back until the end-of-interrupt, so the service never nests on one port. Port 1's
// service may run inside port 0's; the two share nothing.
#include "serial/com.h"
#include "serial/com_hw.h"

pc_far com_entries[COM_PORTS];

const com_handler com_handlers[4] = {
    com_on_modem, /* IIR 0: modem status change */
    com_on_thre,  /* IIR 2: transmit holding register empty */
    com_on_rx,    /* IIR 4: received data available */
    com_on_line,  /* IIR 6: receiver line status */
};

// The machine saves the interrupted state, reaches our data with IF clear, and returns
// from the interrupt after the body; the body does the rest.
static void entry_body(int16_t k)
{
    pc_sti();
    com_port *p = com_slots[k];
    if (p) // a record detached while its line was still live must not be followed
        com_service(p);
    pc_outb(PIC_CMD, PIC_EOI);
}

static void com_entry_0(void)
{
    entry_body(0);
}

static void com_entry_1(void)
{
    entry_body(1);
}

void com_make_entries(void)
{
    // pc_entry gives the same address for the same body every time; run-time filling
    // keeps static constructors out.
    com_entries[0] = pc_entry(com_entry_0);
    com_entries[1] = pc_entry(com_entry_1);
}



void com_service(com_port *p)
{
    for (;;) {
        uint8_t iir = com_in(p, UART_IIR);
        if (iir & UART_IIR_NO_INT)
            return;
        // Only bits 1-2 index the table: a FIFO UART's 0xC4 or 0xCC stays inside it.
        com_handlers[(iir & UART_IIR_ID) >> 1](p);
    }
}

void com_on_modem(com_port *p)
{
    p->modem_status = com_in(p, UART_MSR);
    if (p->tx_active && (com_in(p, UART_LSR) & UART_LSR_THRE))
        com_on_thre(p);
}

// The interrupt after a direct XOFF still runs the transmit step. Skipping it would strand
// bytes queued meanwhile (the foreground saw tx_active 1 and left them to us), and would
// leave tx_active at 1 over an empty ring; com_tx_next moves nothing unless the holding
// register is empty and there is something to send, so running it is always safe.
void com_on_thre(com_port *p)
{
    if (p->skip_thre)
        p->skip_thre = 0;
    com_tx_next(p);
}

void com_on_rx(com_port *p)
{
    if (!(com_in(p, UART_LSR) & UART_LSR_DR))
        return;
    uint8_t c = (uint8_t)(com_in(p, UART_RBR) & COM_RX_MASK);
    switch (c) {
    case 0x00:
    case COM_DEL:
        return;
    case COM_DC3:
        if (p->flow_enabled)
            p->tx_held = 1;
        return;
    case COM_DC1:
        if (p->flow_enabled) {
            p->tx_held = 0;
            com_on_thre(p);
        }
        return;
    default:
        com_rx_store(p, c);
    }
}

void com_on_line(com_port *p)
{
    p->line_status = com_in(p, UART_LSR);
}

void com_rx_store(com_port *p, uint8_t c)
{
    volatile uint8_t *at = p->rx_in;
    *at = c;
    volatile uint8_t *next = com_ring_next(at, p->rx_start, p->rx_end);
    if (next == p->rx_out)
        return; // full: the byte is lost, the slot is written again by the next arrival
    p->rx_in = next;
    COM_STEP(p->rx_count, 1);
    if (p->rx_count >= COM_HIGH_WATER)
        com_xoff_request(p);
}

void com_xoff_request(com_port *p)
{
    p->xoff_request = (uint8_t)(p->xoff_request + 1);
    if (p->tx_out == p->tx_in)
        com_xoff_send(p);
}

// Writes the owed XOFF straight to the UART, but only into an empty holding register: the
// last data byte may still sit there, and writing over it would lose it. When the register
// is full its own transmitter-empty interrupt comes back here through com_tx_next. The
// whole step runs with interrupts off so that a foreground call and an interrupt cannot
// both write the same XOFF.
void com_xoff_send(com_port *p)
{
    if (!p->xoff_request)
        return;
    uint16_t flags = com_irq_off();
    if ((com_in(p, UART_MSR) & COM_MSR_READY) == COM_MSR_READY && (com_in(p, UART_LSR) & UART_LSR_THRE)) {
        COM_STEP(p->xoff_sent, 1);
        com_out(p, UART_THR, p->xoff_char);
        p->skip_thre = (uint8_t)(p->skip_thre + 1);
        p->xoff_request = 0;
    }
    com_irq_restore(flags);
}

// Restores the caller's interrupt state instead of enabling: the service calls it with
// interrupts on, the foreground too, and a caller that holds them off keeps them off.
void com_tx_next(com_port *p)
{
    uint16_t flags = com_irq_off();
    volatile uint8_t *at = p->tx_out;
    if (at == p->tx_in) {
        p->tx_active = 0;
        com_xoff_send(p);
    } else {
        p->tx_active = 1;
        if ((com_in(p, UART_LSR) & UART_LSR_THRE) && !p->tx_held &&
            (com_in(p, UART_MSR) & COM_MSR_READY) == COM_MSR_READY) {
            uint8_t c = *at;
            volatile uint8_t *next = com_ring_next(at, p->tx_start, p->tx_end);
            p->tx_out = next;
            COM_STEP(p->tx_count, -1);
            com_out(p, UART_THR, c);
        }
    }
    com_irq_restore(flags);
}
