// port.cpp - the port table, the fixed tables, open and close, speed and line resets, and
// the settle wait on the DOS clock.
#include "serial/com.h"
#include "serial/com_hw.h"

com_port *com_slots[COM_PORTS];
uint8_t com_opened;
com_port com_static_port;

const uint16_t com_divisors[7] = {
    0x0180, /* 300 */
    0x0060, /* 1200 */
    0x0030, /* 2400 */
    0x0018, /* 4800 */
    0x0010, /* 7200 */
    0x000C, /* 9600 */
    0x0006, /* 19200 */
};
const uint8_t com_word_lengths[4] = {UART_LCR_WLEN5, UART_LCR_WLEN6, UART_LCR_WLEN7,
                                      UART_LCR_WLEN8};
const uint8_t com_parity_bits[4] = {
    UART_LCR_SPAR | UART_LCR_EPAR | UART_LCR_PARITY, /* 0: stick parity, always 0 (0x38) */
    UART_LCR_PARITY,                                 /* 1: odd (0x08) */
    UART_LCR_EPAR | UART_LCR_PARITY,                 /* 2: even (0x18) */
    0x00,                                            /* 3: none */
};

static const uint16_t port_base[COM_PORTS] = {COM1_BASE, COM2_BASE};
static const uint8_t port_irq[COM_PORTS] = {COM1_IRQ, COM2_IRQ};

#define SPEEDS 7

static int valid_port(int16_t port)
{
    return port == 0 || port == 1;
}

static pc_far get_vector(uint8_t n)
{
    pc_regs r = {};
    r.ax = (uint16_t)(DOS_GET_VECTOR << 8 | n);
    pc_int(INT_DOS, &r);
    pc_far v;
    v.off = r.bx;
    v.seg = r.es;
    return v;
}

static void set_vector(uint8_t n, pc_far address)
{
    pc_regs r = {};
    r.ax = (uint16_t)(DOS_SET_VECTOR << 8 | n);
    r.dx = address.off;
    r.ds = address.seg;
    pc_int(INT_DOS, &r);
}



/* A settle wait of open, close or a speed change, entered and left with interrupts off.
 * It runs with them on: the waits of one open or close last over a second, and the other
 * port must be served meanwhile or its peer's bytes are lost. This port itself stays quiet:
 * close has masked its IRQ at the PIC before its first wait; open has not unmasked it yet
 * (the BIOS and our close leave it masked, and the UART's interrupt enable at 0), and if
 * another program left both on, the service it may run finds the vector, the record and
 * the line control (divisor latch off) already set, and moves bytes of the fresh rings
 * only. A speed change waits after its last register write. Either way the registers see
 * the same writes in the same order as with interrupts held off. */
static void settle_served(uint8_t n)
{
    pc_sti();
    com_settle(n);
    pc_cli();
}

static void reset_record(com_port *p)
{
    p->rx_count = 0;
    p->tx_count = 0;
    p->xoff_sent = 0;
    p->xoff_request = 0;
    p->skip_thre = 0;
    p->tx_active = 0;
    p->timed_out = 0;
    p->flow_enabled = 0;
    p->tx_held = 0;
    p->rx_start = &p->rx_buf[0];
    p->rx_in = p->rx_start;
    p->rx_out = p->rx_start;
    p->rx_end = p->rx_start + COM_RX_SIZE;
    p->tx_start = &p->tx_buf[0];
    p->tx_in = p->tx_start;
    p->tx_out = p->tx_start;
    p->tx_end = p->tx_start + COM_TX_SIZE;
}

int16_t com_open(int16_t port, int16_t reserved_a, int16_t reserved_b, int16_t speed,
                 int16_t data_bits, int16_t stop_bits, int16_t parity, int16_t xon, int16_t xoff)
{
    (void)reserved_a;
    (void)reserved_b;
    if (!valid_port(port))
        return COM_BAD_ARG;
    com_port *p = com_slots[port];
    if (!p) {
        // The static record serves one port at a time; a second port needs its own.
        if (com_opened)
            return COM_NO_RECORD;
        com_install(&com_static_port, port);
        p = &com_static_port;
    }

    pc_cli();
    p->base = port_base[port];
    p->irq = port_irq[port];
    // Set before anything can fail, so that a close after a failed open masks this line
    // and not every line (a zero-filled record has irq_mask 0).
    p->irq_mask = (uint8_t)~PIC_IRQ_BIT(p->irq);

    uint8_t vector = (uint8_t)(p->irq + PIC_VECTOR_BASE);
    pc_far found = get_vector(vector);
    // Opened twice without a close: the vector already holds our entry, and saving it
    // would lose the real previous vector for good.
    if (found.seg != p->entry.seg || found.off != p->entry.off)
        p->old_vector = found;
    set_vector(vector, p->entry);

    reset_record(p);
    // Before the waits, which run with interrupts on: the record is then whole whenever
    // this port's service could run.
    p->xoff_char = (uint8_t)(xoff & 0xFF);
    p->xon_char = (uint8_t)(xon & 0xFF);

    com_out(p, UART_LCR, 0x00);
    com_out(p, UART_MCR, UART_MCR_DTR | UART_MCR_OUT1);
    settle_served(8);
    com_out(p, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    settle_served(4);
    com_out(p, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    settle_served(25);
    com_out(p, UART_LCR, UART_LCR_DLAB);

    if (speed < 0 || speed >= SPEEDS) {
        pc_sti();
        return COM_BAD_ARG;
    }
    com_out(p, UART_DLM, (uint8_t)(com_divisors[speed] >> 8));
    com_out(p, UART_DLL, (uint8_t)(com_divisors[speed] & 0xFF));

    if (data_bits < 5 || data_bits > 8) {
        pc_sti();
        return COM_BAD_ARG;
    }
    if (parity < 0)
        parity = 0;
    else if (parity > 3)
        parity = 2;
    uint8_t lcr = (uint8_t)(com_word_lengths[data_bits - 5] | com_parity_bits[parity]);
    if (stop_bits >= 1)
        lcr |= UART_LCR_STOP;
    com_out(p, UART_LCR, lcr);

    pc_outb(PIC_IMR, (uint8_t)(pc_inb(PIC_IMR) & p->irq_mask));
    com_out(p, UART_IER, COM_IER_DRIVER);
    pc_sti();
    return COM_OK;
}

void com_close(int16_t port)
{
    pc_cli();
    com_port *p = com_record(port);
    if (!p) {
        pc_sti();
        return;
    }
    if (p->base != port_base[port]) {
        // Attached but never opened on this port: no UART base, no vector to put back.
        com_uninstall(port);
        pc_sti();
        return;
    }
    pc_outb(PIC_IMR, (uint8_t)(pc_inb(PIC_IMR) | (uint8_t)~p->irq_mask));
    com_out(p, UART_LCR, (uint8_t)(com_in(p, UART_LCR) & ~UART_LCR_DLAB));
    com_out(p, UART_IER, 0x00);
    com_out(p, UART_MCR, UART_MCR_DTR | UART_MCR_OUT1);
    settle_served(8);
    com_out(p, UART_MCR, UART_MCR_DTR);
    settle_served(4);
    com_out(p, UART_MCR, UART_MCR_DTR);
    settle_served(24);
    set_vector((uint8_t)(p->irq + PIC_VECTOR_BASE), p->old_vector);
    com_uninstall(port);
    pc_sti();
}

int16_t com_attach(com_port *record, int16_t port)
{
    if (!valid_port(port))
        return COM_OK;
    if (!record) {
        com_install((com_port *)0, port);
        return COM_OK;
    }
    if (com_slots[port])
        return COM_BAD_ARG;
    // The static record is already in the other slot: two ports on one record would share
    // its rings.
    if (record == &com_static_port && com_opened)
        return COM_BAD_ARG;
    com_install(record, port);
    return COM_OK;
}

int16_t com_set_speed(int16_t speed, int16_t port)
{
    com_port *p = com_record(port);
    if (!p || speed < 0 || speed >= SPEEDS)
        return COM_BAD_ARG;
    pc_cli();
    com_out(p, UART_LCR, (uint8_t)(com_in(p, UART_LCR) | UART_LCR_DLAB));
    com_out(p, UART_DLM, (uint8_t)(com_divisors[speed] >> 8));
    com_out(p, UART_DLL, (uint8_t)(com_divisors[speed] & 0xFF));
    com_out(p, UART_LCR, (uint8_t)(com_in(p, UART_LCR) & ~UART_LCR_DLAB));
    settle_served(40);
    pc_sti();
    return COM_OK;
}

int16_t com_reset_lines(int16_t port)
{
    if (!valid_port(port))
        return COM_OK;
    uint16_t base = port_base[port];
    pc_outb((uint16_t)(base + UART_LCR), 0x00);
    pc_outb((uint16_t)(base + UART_MCR), UART_MCR_DTR | UART_MCR_OUT1);
    com_settle(8);
    pc_outb((uint16_t)(base + UART_MCR), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    com_settle(6);
    pc_outb((uint16_t)(base + UART_MCR), UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    com_settle(24);
    return COM_OK;
}

com_port *com_port_of(int16_t port)
{
    return com_record(port);
}

int16_t com_has_record(int16_t port)
{
    return com_record(port) ? 1 : 0;
}

// com_opened counts the slots that hold com_static_port (0 or 1 in practice), kept here so
// that every way into or out of the table keeps it right: it can neither go below zero nor
// let the static record be lent to a second port.
void com_install(com_port *record, int16_t port)
{
    if (!valid_port(port))
        return;
    com_make_entries();
    com_port *old = com_slots[port];
    if (old == &com_static_port && record != &com_static_port && com_opened)
        com_opened--;
    if (record == &com_static_port && old != &com_static_port)
        com_opened++;
    com_slots[port] = record;
    if (record)
        record->entry = com_entries[port];
}

void com_uninstall(int16_t port)
{
    com_install((com_port *)0, port);
}

void com_settle(uint8_t n)
{
    pc_regs r = {};
    r.ax = DOS_GET_TIME << 8;
    pc_int(INT_DOS, &r);
    uint16_t hm0 = r.cx;
    uint16_t sh0 = r.dx;
    int16_t threshold = (int16_t)(5 * n);
    for (;;) {
        r = pc_regs();
        r.ax = DOS_GET_TIME << 8;
        pc_int(INT_DOS, &r);
        if (pc_clock_span(hm0, sh0, r.cx, r.dx) >= threshold || pc_ending())
            return; // a machine that ends the program waits for no line
        pc_idle();
    }
}

void com_set_break(pc_handler handler)
{
    set_vector(VECTOR_CTRL_BREAK, pc_entry(handler));
}

void com_clear_vector(int16_t n)
{
    pc_far null_address;
    null_address.off = 0;
    null_address.seg = 0;
    set_vector((uint8_t)(n & 0xFF), null_address);
}
