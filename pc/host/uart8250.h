/*
 * uart8250.h - register names of the 8250-family UART (8250, 16450; 16550 without FIFOs).
 *
 * Shared by the emulated UART (pc/host) and by anyone who drives one, so that no bare 0x20
 * is left to decode. Only constants; needs nothing but <stdint.h>. Offsets are from the
 * port's I/O base (0x3F8 for COM1, 0x2F8 for COM2).
 */
#ifndef PC_HOST_UART8250_H
#define PC_HOST_UART8250_H

#include <stdint.h>

/* ---- Register offsets ---- */
constexpr uint16_t UART_RBR = 0; /* receiver buffer (read, DLAB 0) */
constexpr uint16_t UART_THR = 0; /* transmitter holding register (write, DLAB 0) */
constexpr uint16_t UART_DLL = 0; /* divisor latch, low byte (DLAB 1) */
constexpr uint16_t UART_IER = 1; /* interrupt enable (DLAB 0) */
constexpr uint16_t UART_DLM = 1; /* divisor latch, high byte (DLAB 1) */
constexpr uint16_t UART_IIR = 2; /* interrupt identification (read) */
constexpr uint16_t UART_FCR = 2; /* FIFO control (write; 16550 only) */
constexpr uint16_t UART_LCR = 3; /* line control */
constexpr uint16_t UART_MCR = 4; /* modem control */
constexpr uint16_t UART_LSR = 5; /* line status */
constexpr uint16_t UART_MSR = 6; /* modem status */
constexpr uint16_t UART_SCR = 7; /* scratch */

/* ---- IER: interrupt enable ---- */
constexpr uint8_t UART_IER_RDI = 0x01;  /* received data available */
constexpr uint8_t UART_IER_THRI = 0x02; /* transmitter holding register empty */
constexpr uint8_t UART_IER_RLSI = 0x04; /* receiver line status */
constexpr uint8_t UART_IER_MSI = 0x08;  /* modem status */

/* ---- IIR: interrupt identification (the cause of highest priority) ---- */
constexpr uint8_t UART_IIR_NO_INT = 0x01; /* no interrupt pending */
constexpr uint8_t UART_IIR_ID = 0x06;     /* mask of the cause code */
constexpr uint8_t UART_IIR_MSI = 0x00;    /* modem status change (lowest) */
constexpr uint8_t UART_IIR_THRI = 0x02;   /* transmitter holding register empty */
constexpr uint8_t UART_IIR_RDI = 0x04;    /* received data available */
constexpr uint8_t UART_IIR_RLSI = 0x06;   /* receiver line status (highest) */

/* ---- LCR: line control ---- */
constexpr uint8_t UART_LCR_WLEN5 = 0x00; /* 5 data bits */
constexpr uint8_t UART_LCR_WLEN6 = 0x01; /* 6 data bits */
constexpr uint8_t UART_LCR_WLEN7 = 0x02; /* 7 data bits */
constexpr uint8_t UART_LCR_WLEN8 = 0x03; /* 8 data bits */
constexpr uint8_t UART_LCR_WLEN = 0x03;  /* mask of the word length */
constexpr uint8_t UART_LCR_STOP = 0x04;  /* 2 stop bits (1.5 with 5 data bits) */
constexpr uint8_t UART_LCR_PARITY = 0x08; /* parity enable */
constexpr uint8_t UART_LCR_EPAR = 0x10;  /* even parity select */
constexpr uint8_t UART_LCR_SPAR = 0x20;  /* stick parity */
constexpr uint8_t UART_LCR_SBC = 0x40;   /* set break */
constexpr uint8_t UART_LCR_DLAB = 0x80;  /* divisor latch access */

/* ---- MCR: modem control ---- */
constexpr uint8_t UART_MCR_DTR = 0x01;  /* data terminal ready */
constexpr uint8_t UART_MCR_RTS = 0x02;  /* request to send */
constexpr uint8_t UART_MCR_OUT1 = 0x04; /* user output 1 */
constexpr uint8_t UART_MCR_OUT2 = 0x08; /* user output 2: on a PC, connects the interrupt line */
constexpr uint8_t UART_MCR_LOOP = 0x10; /* local loopback */

/* ---- LSR: line status ---- */
constexpr uint8_t UART_LSR_DR = 0x01;   /* receiver data ready */
constexpr uint8_t UART_LSR_OE = 0x02;   /* overrun error */
constexpr uint8_t UART_LSR_PE = 0x04;   /* parity error */
constexpr uint8_t UART_LSR_FE = 0x08;   /* framing error */
constexpr uint8_t UART_LSR_BI = 0x10;   /* break interrupt */
constexpr uint8_t UART_LSR_THRE = 0x20; /* transmitter holding register empty */
constexpr uint8_t UART_LSR_TEMT = 0x40; /* transmitter empty: holding and shift register */
constexpr uint8_t UART_LSR_ERRORS = 0x1E; /* OE | PE | FE | BI: the line status cause */

/* ---- MSR: modem status ---- */
constexpr uint8_t UART_MSR_DCTS = 0x01; /* delta CTS */
constexpr uint8_t UART_MSR_DDSR = 0x02; /* delta DSR */
constexpr uint8_t UART_MSR_TERI = 0x04; /* trailing edge of ring indicator */
constexpr uint8_t UART_MSR_DDCD = 0x08; /* delta DCD */
constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F; /* any of the four: the modem status cause */
constexpr uint8_t UART_MSR_CTS = 0x10;  /* clear to send */
constexpr uint8_t UART_MSR_DSR = 0x20;  /* data set ready */
constexpr uint8_t UART_MSR_RI = 0x40;   /* ring indicator */
constexpr uint8_t UART_MSR_DCD = 0x80;  /* data carrier detect */

/* The baud rate is UART_CLOCK_BAUD / divisor at the PC's 1.8432 MHz crystal. */
constexpr uint32_t UART_CLOCK_BAUD = 115200;

#endif
