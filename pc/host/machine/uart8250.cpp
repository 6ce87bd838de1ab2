// uart8250.cpp - the 8250 UART, register by register, as its data sheet describes it.
//
// The far side of the line is a Line backend. The chip's INTRPT output is derived from the
// state by uart_iir() alone and recomputed after every change (uart_update_irq); on a PC it
// reaches the 8259 only while MCR OUT2 is set.
//
// Registers (offsets from the base; DLAB = LCR bit 7):
//   +0 read  RBR  received byte.              Changed by: the line, loopback.
//      write THR  byte to send.               Changed by: the program.
//      DLAB  DLL  divisor latch, low byte.
//   +1       IER  bits 0-3: RDI, THRI, RLSI, MSI.  DLAB: DLM, divisor latch high byte.
//   +2 read  IIR  bit 0: no interrupt; bits 1-2: cause, highest first: 6 line status,
//                 4 received data, 2 THR empty, 0 modem status. Reading it while it reports
//                 THR empty clears that cause.  Write: FCR, which an 8250 does not have
//                 (ignored).
//   +3       LCR  word length, stop bits, parity, break, DLAB.
//   +4       MCR  DTR, RTS, OUT1, OUT2 (gates the IRQ), LOOP.
//   +5 read  LSR  DR, OE, PE, FE, BI, THRE, TEMT. Reading clears OE, PE, FE, BI.
//                 DR changed by: the line (set), RBR read (clear). OE: a byte arriving while
//                 DR is set (the new byte replaces the old). PE/FE/BI: never set (the Line
//                 interface carries no errors).
//   +6 read  MSR  bits 0-3 deltas (CTS, DSR, trailing edge of RI, DCD), cleared by reading;
//                 bits 4-7 the line's CTS, DSR, RI, DCD. Changed by: the line, loopback.
//   +7       SCR  scratch (8250A/16450).
//
// Transmitter: a THR write moves the byte to the shift register at once when it is idle, so
// THR is empty again (THR empty cause) while the byte is on the line for (start + data +
// parity + stop bits) / (115200 / divisor) seconds; at its end Line::sent gets it and a
// waiting THR byte follows back to back. A THR write while THR is full replaces its byte.
// Writing IER with bit 1 set while THR is empty raises the THR empty cause, as the 8250 does
// (drivers start transmission this way).
//
// The line hears, with its time, every change a register write makes visible on it: DTR and
// RTS, the format (once DLAB is off again), the break (LCR bit 6). In signal context (an
// interrupt body run by the asynchronous delivery) what it is to hear, and the bytes that
// leave, are queued and handed over in order at the foreground's next step; every call into
// the line goes through line_backend(), which refuses in signal context.
//
// Loopback (MCR bit 4): sent bytes come back to RBR, MSR follows RTS->CTS, DTR->DSR,
// OUT1->RI, OUT2->DCD, the line sees DTR and RTS off, and the IRQ is disconnected (on a PC
// the OUT2 pin then no longer drives the interrupt line).
#include <stdlib.h>
#include <unistd.h>

#include "pc/host/machine/core.h"
#include "pc/hw.h"

namespace pcm {
namespace core {

namespace {

bool looped(const Uart &u) { return (u.mcr & UART_MCR_LOOP) != 0; }

uint16_t divisor(const Uart &u) { return (uint16_t)(u.dlm << 8 | u.dll); }

int data_bits(const Uart &u) { return 5 + (u.lcr & UART_LCR_WLEN); }

char parity(const Uart &u) {
    if (!(u.lcr & UART_LCR_PARITY))
        return 'N';
    if (u.lcr & UART_LCR_SPAR)
        return (u.lcr & UART_LCR_EPAR) ? 'S' : 'M'; // stick: even select sends 0, odd 1
    return (u.lcr & UART_LCR_EPAR) ? 'E' : 'O';
}

// One frame in half bits: start, data, parity, and 1, 1.5 (5 data bits) or 2 stop bits.
uint64_t frame_half_bits(const Uart &u) {
    int d = data_bits(u);
    uint64_t halves = 2u * (uint64_t)(1 + d + ((u.lcr & UART_LCR_PARITY) ? 1 : 0));
    if (u.lcr & UART_LCR_STOP)
        halves += d == 5 ? 3 : 4;
    else
        halves += 2;
    return halves;
}

uint64_t ceil_us(uint64_t units) { return (units + kUnitsPerUs - 1) / kUnitsPerUs; }

void start_tx(Uart &u, uint64_t start_units) {
    u.tsr = u.thr;
    u.thr_full = false;
    u.tsr_busy = true;
    u.thre_pending = true;
    uint16_t div = divisor(u);
    // Divisor 0 stops the baud generator: the byte never leaves.
    u.tsr_done = div ? start_units + (uint64_t)div * frame_half_bits(u) * kUnitsPerHalfBit : UINT64_MAX;
}

void receive_byte(Uart &u, uint8_t b) {
    if (u.lsr & UART_LSR_DR)
        u.lsr |= UART_LSR_OE;
    u.rbr = b;
    u.lsr |= UART_LSR_DR;
}

void set_modem_state(Uart &u, uint8_t state) {
    state &= 0xF0;
    uint8_t old = u.msr & 0xF0;
    uint8_t changed = (uint8_t)(old ^ state);
    uint8_t delta = 0;
    if (changed & UART_MSR_CTS)
        delta |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR)
        delta |= UART_MSR_DDSR;
    if ((old & UART_MSR_RI) && !(state & UART_MSR_RI))
        delta |= UART_MSR_TERI;
    if (changed & UART_MSR_DCD)
        delta |= UART_MSR_DDCD;
    u.msr = (uint8_t)((u.msr & 0x0F) | delta | state);
}

uint8_t loop_modem_state(const Uart &u) {
    uint8_t s = 0;
    if (u.mcr & UART_MCR_RTS)
        s |= UART_MSR_CTS;
    if (u.mcr & UART_MCR_DTR)
        s |= UART_MSR_DSR;
    if (u.mcr & UART_MCR_OUT1)
        s |= UART_MSR_RI;
    if (u.mcr & UART_MCR_OUT2)
        s |= UART_MSR_DCD;
    return s;
}

void hand_over(const Uart &u, const LineEvent &e) {
    Line *line = line_backend(u);
    if (!line)
        return;
    switch (e.kind) {
    case LineEvent::sent: line->sent(e.value, e.t_us); break;
    case LineEvent::control: line->control((e.value & 1) != 0, (e.value & 2) != 0, e.t_us); break;
    case LineEvent::format: line->format(e.baud, e.data_bits, e.parity, e.stop_bits, e.t_us); break;
    case LineEvent::brk: line->line_break(e.value != 0, e.t_us); break;
    }
}

// The line is told now, or in signal context at the foreground's next step. False: the
// queue is full (the state is told as it then stands).
bool tell(Uart &u, const LineEvent &e) {
    if (!m().in_signal) {
        hand_over(u, e);
        return true;
    }
    if (u.nqueued == kLineQueue) {
        u.told_late = true;
        return false;
    }
    u.queued[u.nqueued++] = e;
    return true;
}

// The line hears about the format only while DLAB is off, so a divisor written in two
// halves is reported once, complete.
void report_format(Uart &u) {
    if (!u.line || (u.lcr & UART_LCR_DLAB))
        return;
    uint16_t div = divisor(u);
    uint32_t baud = div ? UART_CLOCK_BAUD / div : 0;
    int d = data_bits(u);
    int s = (u.lcr & UART_LCR_STOP) ? 2 : 1; // 1.5 with 5 data bits is reported as 2
    char p = parity(u);
    if (u.fmt_known && u.fmt_baud == baud && u.fmt_data == d && u.fmt_stop == s && u.fmt_parity == p)
        return;
    LineEvent e = {};
    e.t_us = m().now_us;
    e.kind = LineEvent::format;
    e.baud = baud;
    e.data_bits = (uint8_t)d;
    e.stop_bits = (uint8_t)s;
    e.parity = p;
    if (!tell(u, e))
        return;
    u.fmt_known = true;
    u.fmt_baud = baud;
    u.fmt_data = d;
    u.fmt_stop = s;
    u.fmt_parity = p;
}

void report_control(Uart &u, bool force) {
    bool dtr = (u.mcr & UART_MCR_DTR) && !looped(u);
    bool rts = (u.mcr & UART_MCR_RTS) && !looped(u);
    if (!u.line || (!force && dtr == u.ctl_dtr && rts == u.ctl_rts))
        return;
    LineEvent e = {};
    e.t_us = m().now_us;
    e.kind = LineEvent::control;
    e.value = (uint8_t)((dtr ? 1 : 0) | (rts ? 2 : 0));
    if (!tell(u, e))
        return;
    u.ctl_dtr = dtr;
    u.ctl_rts = rts;
}

// In loopback the transmitter's output is held marking: the line sees no break.
void report_break(Uart &u, bool force) {
    bool on = (u.lcr & UART_LCR_SBC) && !looped(u);
    if (!u.line || (!force && on == u.ctl_break))
        return;
    LineEvent e = {};
    e.t_us = m().now_us;
    e.kind = LineEvent::brk;
    e.value = on ? 1 : 0;
    if (tell(u, e))
        u.ctl_break = on;
}

// A byte that finished leaving the shift register at done (units).
void report_sent(Uart &u, uint8_t byte, uint64_t done) {
    LineEvent e = {};
    e.t_us = ceil_us(done);
    e.kind = LineEvent::sent;
    e.value = byte;
    tell(u, e);
}

// The modem lines as the line has them, outside signal context; inside, they are read at
// the foreground's next step.
void read_modem_lines(Uart &u, uint64_t t_us) {
    if (looped(u) || !u.line || m().in_signal)
        return;
    if (Line *line = line_backend(u))
        set_modem_state(u, line->modem(t_us));
}

void write_thr(Uart &u, uint8_t v) {
    u.thr = v;
    u.thr_full = true;
    u.thre_pending = false;
    if (!u.tsr_busy)
        start_tx(u, m().now_us * kUnitsPerUs);
}

} // namespace

Line *line_backend(const Uart &u) {
    if (m().in_signal) {
        if (kCheckedBuild) {
            static const char say[] = "pc: machine fault: a line was called in signal context\n";
            ssize_t k = write(2, say, sizeof say - 1);
            (void)k;
            abort();
        }
        return nullptr;
    }
    return u.line.get();
}

void uart_reset(Uart &u, uint16_t base, uint8_t irq, std::shared_ptr<Line> line, uint64_t t_us) {
    events_changed();
    u = Uart{};
    u.base = base;
    u.irq = irq;
    u.line = std::move(line);
    if (Line *l = line_backend(u))
        u.msr = (uint8_t)(l->modem(t_us) & 0xF0);
    uart_update_irq(u);
}

void uart_set_line(Uart &u, std::shared_ptr<Line> line, uint64_t t_us) {
    events_changed();
    u.line = std::move(line);
    u.fmt_known = false;
    u.nqueued = 0; // what was queued was for the line before
    if (!u.line)
        return;
    report_format(u);
    report_control(u, true);
    report_break(u, u.ctl_break);
    read_modem_lines(u, t_us);
    uart_update_irq(u);
}

uint8_t uart_iir(const Uart &u) {
    if ((u.ier & UART_IER_RLSI) && (u.lsr & UART_LSR_ERRORS))
        return UART_IIR_RLSI;
    if ((u.ier & UART_IER_RDI) && (u.lsr & UART_LSR_DR))
        return UART_IIR_RDI;
    if ((u.ier & UART_IER_THRI) && u.thre_pending)
        return UART_IIR_THRI;
    if ((u.ier & UART_IER_MSI) && (u.msr & UART_MSR_ANY_DELTA))
        return UART_IIR_MSI;
    return UART_IIR_NO_INT;
}

uint8_t uart_lsr(const Uart &u) {
    uint8_t v = u.lsr & (UART_LSR_DR | UART_LSR_ERRORS);
    if (!u.thr_full) {
        v |= UART_LSR_THRE;
        if (!u.tsr_busy)
            v |= UART_LSR_TEMT;
    }
    return v;
}

void uart_update_irq(Uart &u) {
    u.intr = (uart_iir(u) & UART_IIR_NO_INT) == 0;
    bool level = u.intr && (u.mcr & UART_MCR_OUT2) && !looped(u);
    pic_line(m().pic, u.irq, level);
}

uint8_t uart_read(Uart &u, uint16_t reg) {
    bool dlab = (u.lcr & UART_LCR_DLAB) != 0;
    uint8_t v = 0xFF;
    switch (reg) {
    case UART_RBR:
        if (dlab) {
            v = u.dll;
        } else {
            v = u.rbr;
            u.lsr &= (uint8_t)~UART_LSR_DR;
        }
        break;
    case UART_IER:
        v = dlab ? u.dlm : u.ier;
        break;
    case UART_IIR:
        v = uart_iir(u);
        if (v == UART_IIR_THRI)
            u.thre_pending = false;
        break;
    case UART_LCR:
        v = u.lcr;
        break;
    case UART_MCR:
        v = u.mcr;
        break;
    case UART_LSR:
        v = uart_lsr(u);
        u.lsr &= (uint8_t)~UART_LSR_ERRORS;
        break;
    case UART_MSR:
        v = u.msr;
        u.msr &= 0xF0;
        break;
    case UART_SCR:
        v = u.scr;
        break;
    }
    uart_update_irq(u);
    return v;
}

void uart_write(Uart &u, uint16_t reg, uint8_t v) {
    events_changed();
    bool dlab = (u.lcr & UART_LCR_DLAB) != 0;
    switch (reg) {
    case UART_THR:
        if (dlab)
            u.dll = v;
        else
            write_thr(u, v);
        break;
    case UART_IER:
        if (dlab) {
            u.dlm = v;
        } else {
            u.ier = v & 0x0F;
            if ((u.ier & UART_IER_THRI) && !u.thr_full)
                u.thre_pending = true;
        }
        break;
    case UART_FCR:
        break;
    case UART_LCR:
        u.lcr = v;
        report_format(u);
        report_break(u, false);
        break;
    case UART_MCR:
        u.mcr = v & 0x1F;
        report_control(u, false);
        report_break(u, false);
        if (looped(u))
            set_modem_state(u, loop_modem_state(u));
        else
            read_modem_lines(u, m().now_us);
        break;
    case UART_SCR:
        u.scr = v;
        break;
    default: // LSR and MSR writes are a factory test on the 8250: ignored
        break;
    }
    uart_update_irq(u);
}

// In signal context: the bytes go to the queue, and the transmitter waits while it is full.
void uart_shift(Uart &u, uint64_t t_us) {
    while (u.tsr_busy && u.tsr_done <= t_us * kUnitsPerUs && u.nqueued < kLineQueue) {
        uint64_t done = u.tsr_done;
        u.tsr_busy = false;
        events_changed(); // a plain store: safe in the signal handler
        if (looped(u))
            receive_byte(u, u.tsr);
        else if (u.line)
            report_sent(u, u.tsr, done);
        if (u.thr_full)
            start_tx(u, done);
    }
    uart_update_irq(u);
}

void uart_process(Uart &u, uint64_t t_us) {
    events_changed();
    for (int i = 0; i < u.nqueued; i++)
        hand_over(u, u.queued[i]);
    u.nqueued = 0;
    if (u.told_late) {
        u.told_late = false;
        report_format(u);
        report_control(u, false);
        report_break(u, false);
    }
    while (u.tsr_busy && u.tsr_done <= t_us * kUnitsPerUs) {
        uint64_t done = u.tsr_done;
        u.tsr_busy = false;
        if (looped(u))
            receive_byte(u, u.tsr);
        else if (u.line)
            report_sent(u, u.tsr, done);
        if (u.thr_full)
            start_tx(u, done);
    }
    if (Line *line = line_backend(u)) {
        if (!looped(u))
            set_modem_state(u, line->modem(t_us));
        // Bytes that arrive while loopback cuts the receiver off are lost. The bound only
        // guards against a line that never says -1.
        for (int n = 0; n < 65536; n++) {
            int c = line->receive(t_us);
            if (c < 0)
                break;
            if (!looped(u))
                receive_byte(u, (uint8_t)c);
        }
    }
    uart_update_irq(u);
}

// Its INTRPT output and the PIC line were brought up to date by every change that could
// move them, so only the transmitter and the line's answers are left to look at.
bool uart_settled(const Uart &u, uint64_t t_us) {
    if (u.nqueued > 0 || u.told_late || (u.tsr_busy && u.tsr_done <= t_us * kUnitsPerUs))
        return false;
    Line *line = line_backend(u);
    return !line || line->quiet(t_us, (uint8_t)(u.msr & 0xF0));
}

uint64_t uart_next_event_us(const Uart &u, uint64_t t_us) {
    uint64_t e = u.tsr_busy && u.tsr_done != UINT64_MAX ? ceil_us(u.tsr_done) : UINT64_MAX;
    if (Line *line = line_backend(u)) {
        uint64_t l = line->next_event(t_us);
        if (l <= t_us)
            l = t_us + 1; // a line must name a later time; never let it stall the clock
        if (l < e)
            e = l;
    }
    return e;
}

} // namespace core
} // namespace pcm
