/*
 * com.h - interrupt-driven driver for the two standard PC serial ports.
 *
 * Port numbers are int16_t: 0 is COM1 (0x3F8, IRQ 4), 1 is COM2 (0x2F8, IRQ 3). Every
 * operation takes the port number last, except com_open, which takes it first.
 *
 * Usage idiom (9600 baud, 8N1, XON DC1, XOFF DC3):
 *     com_open(port, 0, 0, 5, 8, 0, 3, 17, 19);
 *     com_write(text, length, port);     // queues; waits only while the ring is full
 *     com_drain(port); com_close(port);  // close does not wait for the ring
 *
 * A port number outside 0..1, or a port without a record, is refused: the operations then
 * do nothing (com_write and com_putc return COM_NO_PORT, com_receive and com_status
 * COM_ST_NOT_READY, com_tx_free, com_tx_pending and com_modem_test 0).
 *
 * The driver allocates nothing. A port without a record of its own borrows
 * com_static_port when it is free; a record given with com_attach must be zero-filled.
 */
#ifndef SERIAL_COM_H
#define SERIAL_COM_H

#include <stddef.h>
#include <stdint.h>

#include "pc/pc.h"

#define COM_PORTS 2         /* COM1 and COM2 */
#define COM_RX_SIZE 1946    /* receive ring storage; holds at most 1945 bytes */
#define COM_TX_SIZE 2300    /* transmit ring storage; holds at most 2299 bytes */
#define COM_TRACE_SIZE 300  /* entries of the trace ring */

/* Results of com_open, com_attach, com_set_speed. */
#define COM_OK 0            /* done */
#define COM_BAD_ARG 1       /* speed index or data bits out of range, or com_open of a port number
                               outside 0..1; com_attach: slot taken */
#define COM_NO_RECORD 2     /* com_open: the port has no record and com_static_port is lent
                               to the other port; nothing was done, the port stays closed */
#define COM_NO_PORT (-1)    /* com_write, com_putc: port number outside 0..1 or no record */

/* Status codes of com_status, also com_receive's result when no byte came. */
#define COM_ST_READY 0      /* receive ring empty, CTS and DSR on, no timeout */
#define COM_ST_DATA 1       /* receive ring holds data */
#define COM_ST_NOT_READY 2  /* receive ring empty, CTS or DSR off */
#define COM_ST_TIMEOUT 5    /* receive ring empty, CTS and DSR on, last receive timed out */

/*
 * One port's state. Written by open/close/attach while the port's interrupt is off; while
 * the port is open the foreground (caller operations) and the interrupt service share it:
 * the volatile fields are the shared ones. Each ring position has one writer (rx_in the
 * interrupt side, rx_out and tx_in the foreground, tx_out com_tx_next); positions move only
 * after their byte is written or read; counters change by one indivisible step.
 * Positions point into this record's own rx_buf / tx_buf.
 */
struct com_port {
    pc_far entry;                       /* interrupt entry of the port attached to; goes into the vector at open */
    pc_far old_vector;                  /* vector found at open; put back at close */
    uint16_t base;                      /* UART I/O base */
    uint8_t irq;                        /* IRQ line */
    uint8_t irq_mask;                   /* PIC mask byte with only this IRQ's bit clear */
    uint8_t timed_out;                  /* 0xFF after a receive that timed out, else 0 (foreground) */
    volatile uint8_t line_status;       /* last LSR read by the line-status interrupt */
    volatile uint8_t modem_status;      /* last MSR that showed a change: read by the modem-status
                                           interrupt, or by a foreground read that took its cause */
    uint16_t trace_pos;                 /* next trace entry, 0..299; runs on across opens */
    uint16_t trace[COM_TRACE_SIZE];     /* low byte the character; high byte 1 received, 0 sent */
    volatile uint8_t rx_buf[COM_RX_SIZE];   /* receive ring storage */
    volatile int16_t rx_count;          /* bytes held in the receive ring */
    volatile uint8_t *rx_start;         /* first byte of rx_buf */
    volatile uint8_t *rx_end;           /* one past the last byte of rx_buf */
    volatile uint8_t *volatile rx_in;   /* next store (interrupt side) */
    volatile uint8_t *volatile rx_out;  /* next take (foreground) */
    volatile uint8_t xoff_sent;         /* XOFFs written and not yet answered by an XON */
    volatile uint8_t xoff_request;      /* nonzero while an XOFF waits to be written */
    volatile uint8_t skip_thre;         /* the next THRE interrupt follows a direct XOFF */
    volatile uint8_t tx_active;         /* 1: the interrupt side drives transmission; 0: idle */
    volatile uint8_t *tx_start;         /* first byte of tx_buf */
    volatile uint8_t *tx_end;           /* one past the last byte of tx_buf */
    volatile uint8_t *volatile tx_in;   /* next store (foreground) */
    volatile uint8_t *volatile tx_out;  /* next byte to the UART (com_tx_next) */
    volatile uint16_t tx_count;         /* bytes held in the transmit ring, incl. one being put */
    volatile uint8_t tx_buf[COM_TX_SIZE];   /* transmit ring storage */
    uint8_t xoff_char;                  /* sent to stop the peer */
    uint8_t xon_char;                   /* sent to restart the peer */
    volatile uint8_t flow_enabled;      /* nonzero: received DC3/DC1 stop/restart transmission */
    volatile uint8_t tx_held;           /* 1 after a DC3 with flow_enabled, 0 after a DC1 */
};

typedef void (*com_handler)(com_port *p);

/* ---- Driver globals and fixed tables ---- */
extern com_port *com_slots[COM_PORTS];      /* port table: record attached to each port, or null */
extern uint8_t com_opened;                  /* 1 while com_static_port sits in a slot, else 0 */
extern com_port com_static_port;            /* lent to a port opened without a record */
extern const uint16_t com_divisors[7];      /* divisor latch per speed index: 300 .. 19200 baud */
extern const uint8_t com_word_lengths[4];   /* LCR bits 0-1 for 5..8 data bits */
extern const uint8_t com_parity_bits[4];    /* LCR bits 3-5 for parity 0 stick-0, 1 odd, 2 even, 3 none */
extern pc_far com_entries[COM_PORTS];       /* interrupt entry addresses, filled by com_install */
extern const com_handler com_handlers[4];   /* by IIR cause: modem, THRE, received data, line */

/* ---- Port table, open and close ---- */
int16_t com_open(int16_t port, int16_t reserved_a, int16_t reserved_b, int16_t speed,
                 int16_t data_bits, int16_t stop_bits, int16_t parity, int16_t xon, int16_t xoff);
void com_close(int16_t port);
int16_t com_attach(com_port *record, int16_t port); /* null record: detach */
int16_t com_set_speed(int16_t speed, int16_t port);
int16_t com_reset_lines(int16_t port);
com_port *com_port_of(int16_t port);
int16_t com_has_record(int16_t port);
void com_install(com_port *record, int16_t port);
void com_uninstall(int16_t port);
void com_settle(uint8_t n);                 /* busy wait of about 5*n hundredths on the DOS clock */
void com_set_break(pc_handler handler);     /* Ctrl-Break exit address (vector 0x23) */
void com_clear_vector(int16_t n);           /* vector n = 0000:0000 */

/* ---- Interrupt side ---- */
void com_service(com_port *p);
void com_on_modem(com_port *p);
void com_on_thre(com_port *p);
void com_on_rx(com_port *p);
void com_on_line(com_port *p);
void com_rx_store(com_port *p, uint8_t c);
void com_xoff_request(com_port *p);
void com_xoff_send(com_port *p);
void com_tx_next(com_port *p);              /* one byte to the UART; interrupt state is restored */

/* ---- Caller operations (the port must be open) ---- */
int16_t com_write(const void *data, uint16_t count, int16_t port);
int16_t com_putc(uint8_t byte, int16_t port);
void com_drain(int16_t port);
int16_t com_receive(uint8_t *check, uint8_t *byte_out, int16_t port);
int16_t com_status(int16_t port);
int16_t com_tx_free(int16_t port);          /* 2300 - tx_count */
int16_t com_tx_pending(int16_t port);       /* tx_count */
int16_t com_modem_test(int16_t mask, int16_t port);
void com_set_flow(int16_t flag, int16_t port);
void com_trace_span(uint16_t **start_out, uint16_t **end_out, uint16_t **next_out, int16_t port);
uint16_t com_crc16(uint16_t crc, uint8_t byte);

/* ---- Internal steps on a record ---- */
void com_tx_put(com_port *p, uint8_t byte);
uint8_t com_rx_take(com_port *p, uint8_t *check); /* 0: nothing came in time */
void com_trace(com_port *p, uint16_t item);

#endif
