// ops.cpp - what callers do on an open port: queue bytes, wait for the ring to empty,
// receive with a time limit, status, modem lines, flow switch, trace, CRC.
//
// Foreground only. tx_in and rx_out are written here and nowhere else; every counter step
// is indivisible (COM_STEP); com_tx_next is the only way a byte reaches the UART.
#include "serial/com.h"
#include "serial/com_hw.h"

#define RX_PASSES 9       /* the receive wait: 9 passes ... */
#define RX_POLLS 10000    /* ... of 10000 polls; 90000 does not fit in 16 bits */
#define TRACE_RECEIVED 0x0100
#define CRC_POLY 0x1021   /* CCITT */


// Reading the MSR clears its change bits, and with them a modem-status interrupt that may
// be waiting behind our cli; the UART then drops the request. When the read took such a
// change, do what that interrupt would have done, or a transmitter held by CTS or DSR
// would never be restarted.
static uint8_t read_msr(com_port *p)
{
    uint16_t flags = com_irq_off();
    uint8_t msr = com_in(p, UART_MSR);
    if (msr & UART_MSR_ANY_DELTA) {
        p->modem_status = msr;
        if (p->tx_active && (com_in(p, UART_LSR) & UART_LSR_THRE))
            com_tx_next(p);
    }
    com_irq_restore(flags);
    return msr;
}

// The byte is written and tx_count raised before tx_in moves, and tx_in moves before
// tx_active is read: an interrupt in between either still sees the byte or has already
// gone idle, and then we start the transmitter ourselves.
void com_tx_put(com_port *p, uint8_t byte)
{
    volatile uint8_t *at = p->tx_in;
    *at = byte;
    COM_STEP(p->tx_count, 1);
    volatile uint8_t *next = com_ring_next(at, p->tx_start, p->tx_end);
    while (next == p->tx_out)
        pc_idle(); // full: the interrupt side frees a slot per byte it hands to the UART
    p->tx_in = next;
    if (!p->tx_active)
        com_tx_next(p);
}

uint8_t com_rx_take(com_port *p, uint8_t *check)
{
    for (uint16_t pass = 0; pass < RX_PASSES; pass++) {
        for (uint16_t poll = 0; poll < RX_POLLS; poll++) {
            if (p->rx_out != p->rx_in)
                goto arrived;
            pc_idle();
        }
    }
    return 0;

arrived:
    volatile uint8_t *at = p->rx_out;
    uint8_t c = *at;
    volatile uint8_t *next = com_ring_next(at, p->rx_start, p->rx_end);
    p->rx_out = next;
    *check = (uint8_t)(*check ^ c);
    COM_STEP(p->rx_count, -1);
    if (p->rx_count <= COM_LOW_WATER && p->xoff_sent) {
        com_tx_put(p, p->xon_char);
        COM_STEP(p->xoff_sent, -1);
    }
    return c;
}

void com_trace(com_port *p, uint16_t item)
{
    p->trace[p->trace_pos] = item;
    p->trace_pos = (uint16_t)(p->trace_pos + 1);
    if (p->trace_pos >= COM_TRACE_SIZE)
        p->trace_pos = 0;
}

int16_t com_write(const void *data, uint16_t count, int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return COM_NO_PORT;
    const uint8_t *bytes = (const uint8_t *)data;
    for (uint16_t i = 0; i < count; i++)
        com_tx_put(p, bytes[i]);
    return 0;
}

int16_t com_putc(uint8_t byte, int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return COM_NO_PORT;
    com_trace(p, byte);
    com_tx_put(p, byte);
    return 0;
}

// Feeds the UART itself whenever the holding register is empty, which also restarts a
// transmitter the interrupt side stopped driving.
void com_drain(int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return;
    while (p->tx_out != p->tx_in) {
        if (com_in(p, UART_LSR) & UART_LSR_THRE)
            com_tx_next(p);
        pc_idle();
    }
}

int16_t com_receive(uint8_t *check, uint8_t *byte_out, int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return COM_ST_NOT_READY;
    p->timed_out = 0;
    uint8_t sum = *check;
    uint8_t c = com_rx_take(p, &sum);
    if (!c) {
        p->timed_out = 0xFF;
        return com_status(port);
    }
    *check = sum;
    *byte_out = c;
    com_trace(p, (uint16_t)(TRACE_RECEIVED | c));
    return 0;
}

int16_t com_status(int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return COM_ST_NOT_READY;
    if (p->rx_out != p->rx_in) {
        p->timed_out = 0;
        return COM_ST_DATA;
    }
    if ((read_msr(p) & COM_MSR_READY) != COM_MSR_READY)
        return COM_ST_NOT_READY;
    if (p->timed_out)
        return COM_ST_TIMEOUT;
    return COM_ST_READY;
}

int16_t com_tx_free(int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return 0;
    return (int16_t)(COM_TX_SIZE - p->tx_count);
}

int16_t com_tx_pending(int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return 0;
    return (int16_t)p->tx_count;
}

int16_t com_modem_test(int16_t mask, int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return 0;
    uint8_t want = (uint8_t)(mask & 0xFF);
    return (read_msr(p) & want) == want ? 1 : 0;
}

void com_set_flow(int16_t flag, int16_t port)
{
    com_port *p = com_record(port);
    if (p)
        p->flow_enabled = (uint8_t)(flag & 0xFF);
}

void com_trace_span(uint16_t **start_out, uint16_t **end_out, uint16_t **next_out, int16_t port)
{
    com_port *p = com_record(port);
    if (!p)
        return;
    *start_out = &p->trace[0];
    *end_out = &p->trace[COM_TRACE_SIZE];
    *next_out = &p->trace[p->trace_pos];
}

// Bit-serial, message bits entering at the low end: feed the message and two zero bytes
// from 0 to get CRC-16/XMODEM.
uint16_t com_crc16(uint16_t crc, uint8_t byte)
{
    for (uint8_t bit = 0; bit < 8; bit++) {
        uint16_t top = (uint16_t)(crc & 0x8000);
        crc = (uint16_t)((uint16_t)(crc << 1) | ((byte >> (7 - bit)) & 1));
        if (top)
            crc = (uint16_t)(crc ^ CRC_POLY);
    }
    return crc;
}
