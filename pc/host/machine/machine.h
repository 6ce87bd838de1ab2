// machine.h - the emulated PC behind pc/pc.h on Linux, as tests and the host program see it.
//
// One machine per process (pc.h is a set of free functions). reset() builds a fresh one:
// 1 MiB of memory with the interrupt vector table, the BIOS data area, text video memory,
// the program's data segment with its heap; BIOS and DOS services behind the vectors; an
// 8259, two 8250 UARTs and the CGA status register; a clock. By default the clock is
// virtual: it advances only by modelled costs, and interrupts are delivered at machine
// calls while IF is set, so every test is deterministic.
//
// Typical test:
//     pcm::reset({pcm::Adapter::cga});
//     auto line = pcm::scripted_line(0);        // COM1's far side
//     line->set_modem(0, UART_MSR_CTS | UART_MSR_DSR);
//     ... run code that calls pc_* ...
//     EXPECT_EQ(line->captured.size(), 10u);
#ifndef PC_HOST_MACHINE_H
#define PC_HOST_MACHINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pc/hw.h"
#include "pc/pc.h"

namespace pcm {

// ---- Machine profiles ----
enum class Adapter { mono, cga, ega };
struct Profile {
    Adapter adapter = Adapter::ega; // mono: mode 7 at B000; cga: colour, no EGA BIOS (snow); ega: colour, EGA BIOS
    bool multitasker = false;       // a TopView-style shadow buffer behind INT 10h FEh/FFh
};

// ---- Fixed places in the address space ----
// The PC's own (BIOS data area, video memory) are named in pc/hw.h; these are this machine's.
constexpr uint16_t kDataSeg = 0x1000;   // the program's DS: 64 KiB, heap inside
constexpr uint16_t kShadowSeg = 0x9000; // the multitasker's shadow video buffer (offset 0)

// ---- Backends ----

// The DOS printer device (handle 4).
struct Printer {
    virtual ~Printer() = default;
    // Takes n bytes; false when the device failed (the DOS write then reports an error).
    virtual bool write(const uint8_t *data, size_t n) = 0;
    // What the DOS write hands over: how many of the n bytes the device takes now (a busy
    // printer takes fewer, or none), or -1 when it failed. By default all of them.
    virtual long offer(const uint8_t *data, size_t n) { return write(data, n) ? (long)n : -1; }
    // The output status (IOCTL 4407h): true when everything taken has reached the device.
    virtual bool drained() { return true; }
    // What the device says of itself for the job's free row (a print queue's state): the
    // text when it changed since it was last asked, or whenever again is set; "" when it has
    // nothing to say; null otherwise.
    virtual const char *note(bool again) { (void)again; return nullptr; }
    // The user ended the job (Escape, Ctrl-Break): a device that can take its job back does,
    // and says true: nothing it was given prints.
    virtual bool aborted() { return false; }
    // The name the job prints under (its file), for a device that titles its jobs.
    virtual void title(const char *name) { (void)name; }
    // Bytes taken (offer, write) that have not reached the device yet, as far as it can be
    // told: the printer's own buffers and what the kernel or a server holds on the way. A
    // page counts as printed only once this is below its end, so a kind of printer that
    // cannot tell must not say 0 while it still holds bytes. pc_unsent() asks this.
    virtual long unsent() { return 0; }
};

// The far side of one UART's line.
struct Line {
    virtual ~Line() = default;
    // The programmed format changed: baud 0 when the divisor is 0.
    virtual void format(uint32_t baud, int data_bits, char parity, int stop_bits, uint64_t t_us) {
        (void)baud, (void)data_bits, (void)parity, (void)stop_bits, (void)t_us;
    }
    // DTR or RTS changed (modem control bits 0 and 1).
    virtual void control(bool dtr, bool rts, uint64_t t_us) { (void)dtr, (void)rts, (void)t_us; }
    // The break (line control bit 6) was set or cleared: the line held at spacing.
    virtual void line_break(bool on, uint64_t t_us) { (void)on, (void)t_us; }
    // A byte finished leaving the transmit shift register at t_us.
    virtual void sent(uint8_t byte, uint64_t t_us) = 0;
    // CTS, DSR, RI, DCD as they stand at t_us: the MSR's upper nibble (UART_MSR_CTS ...).
    virtual uint8_t modem(uint64_t t_us) = 0;
    // The next byte that has arrived at the UART by t_us, or -1. Called as time passes; a
    // byte not taken by the program before the next one arrives is an overrun.
    virtual int receive(uint64_t t_us) = 0;
    // The earliest time after t_us at which modem() or receive() may change; UINT64_MAX if
    // never. The virtual clock uses it to process line events at their exact times.
    virtual uint64_t next_event(uint64_t t_us) { (void)t_us; return UINT64_MAX; }
    // True only when asking now would change nothing: modem(t_us) would return `seen` (the
    // UART's view of the lines) and receive(t_us) -1, and neither call has an effect of its
    // own. True also promises that this stays so until next_event(t_us), or until the
    // machine calls the line (or, for a scripted line, its script changes): the machine then
    // neither asks nor looks at the port again before that time, so an idle port costs
    // nothing. A line that may change by itself (input from a device) or cannot tell says
    // false (the default): it is asked at every step.
    virtual bool quiet(uint64_t t_us, uint8_t seen) { (void)t_us, (void)seen; return false; }
    // Bytes the line was given (sent()) that have not left for the far side yet: a host
    // buffer, a tty's output queue.
    virtual uint32_t unsent() { return 0; }
};

// A scripted peer for tests: modem lines and incoming bytes at chosen virtual times, and
// every byte the port sends captured with its time. Modem lines start all off.
struct ScriptedLine : Line {
    struct Byte {
        uint64_t t_us;
        uint8_t value;
    };
    void set_modem(uint64_t t_us, uint8_t bits);   // from t_us on, modem() reports bits
    void send(uint64_t t_us, uint8_t byte);        // the byte is in the receiver at t_us
    void send(uint64_t t_us, const std::string &bytes, uint64_t gap_us); // one per gap_us
    std::vector<Byte> captured;                    // bytes sent by the port
    uint32_t baud = 0;                             // last programmed format
    int data_bits = 0, stop_bits = 0;
    char parity = '?';
    bool dtr = false, rts = false;

    void format(uint32_t b, int d, char p, int s, uint64_t t_us) override;
    void control(bool d, bool r, uint64_t t_us) override;
    void sent(uint8_t byte, uint64_t t_us) override;
    uint8_t modem(uint64_t t_us) override;
    int receive(uint64_t t_us) override;
    uint64_t next_event(uint64_t t_us) override;
    // From the scripts (a test may change them at any time); a derived line that changes
    // what modem() or receive() answer must override this as well.
    bool quiet(uint64_t t_us, uint8_t seen) override;

    std::vector<std::pair<uint64_t, uint8_t>> modem_script; // sorted by time
    std::vector<Byte> rx_script;                            // sorted by time
    size_t rx_next = 0;
};

// ---- The machine ----

// A fresh machine with a virtual clock at 00:00:00.00, the keyboard empty, a capturing
// printer, scripted lines on both UARTs, video mode 7 (mono) or 3 (colour) set as a BIOS
// would leave it, every vector pointing at a handler (BIOS and DOS services, an IRET for
// the rest), the PIC with every IRQ masked but the timer and keyboard.
void reset(const Profile &profile = {});
const Profile &profile();

// Memory.
uint8_t *memory(); // the 1 MiB, linear addresses
inline uint32_t linear(uint16_t seg, uint16_t off) { return ((uint32_t)seg * 16 + off) & 0xFFFFF; } // wraps at 1 MiB
pc_far vector(uint8_t n); // the interrupt vector table entry n
uint16_t text_seg();      // B000 in mode 7, else B800
uint16_t cell(int row, int col, int page = 0); // a cell of the text buffer for the current mode
std::string row_text(int row, int page = 0);   // the characters of one screen row
std::string screen_text(int page = 0);         // all rows, each ended by '\n'

// Time.
uint64_t now_us();                         // virtual microseconds since reset
void advance_us(uint64_t us);              // let time pass: line events, interrupts
// What INT 21h 2Ch reads now. The BIOS tick count at 0040:006C (and INT 1Ah) follows it.
void set_time_of_day(int h, int m, int s, int hundredths);

// Modelled costs on the virtual clock (microseconds), changeable by tests. Nothing else
// moves the clock: memory access, pc_cli, pc_flags, pc_entry and an INT that reaches a
// program body or a bare IRET cost nothing. A machine call has its effect at the current
// time, then its cost is spent (device events due meanwhile happen at their exact times),
// then the call hook runs, then pending interrupts are delivered. An idle step (pc_idle, or
// an INT 16h 01h that finds the buffer empty right after another such poll, which is how a
// key-wait loop idles without calling pc_idle) spends `idle` and delivers interrupts at each
// device event as it happens; INT 16h 00h with an empty buffer jumps to the next event.
struct Costs {
    uint64_t port = 1;    // each pc_inb / pc_outb
    uint64_t service = 5; // each pc_int that reaches a BIOS or DOS service
    uint64_t idle = 20;   // each pc_idle
};
Costs &costs();
uint64_t idle_count(); // idle steps so far: pc_idle calls, key-wait polls (INT 16h), key waits

// Keyboard: BIOS key words (scan code << 8 | character).
void push_key(uint16_t word);                // into the BIOS buffer now
void key_at(uint64_t t_us, uint16_t word);   // into the buffer at a virtual time
int keys_waiting();
// What INT 16h 00h does when the buffer is empty and no key will ever come: false (the
// default in tests) fails loudly; true behaves as if Enter were pressed.
// With it on, INT 16h 01h on an empty buffer with no key scheduled also reports Enter
// (0x1C0D) waiting, so that a poll-until-key loop ends; the key is never stored.
void set_auto_key(bool on);

// Printer device (handle 4). The default one captures into printed().
void set_printer(std::shared_ptr<Printer> printer);
// The printer device is this regular file (dev 0, ino 0: none): pc_open_regular refuses to
// open it as a file to print, since the job would write into its own input.
void set_printer_file(uint64_t dev, uint64_t ino);
const std::vector<uint8_t> &printed();

// Reads of a list that is a pipe, FIFO, socket or device first ask this (fd): false gives
// the read up (an Escape waits). Null: reads wait in the kernel.
void set_read_waiter(std::function<bool(int fd)> waiter);
// What the program asked to be told of a long wait (pc_on_wait), or null.
void (*wait_notice())(int16_t waiting);

// A test's own file behind a name: pc_open_regular asks this first (a stream with reads
// that fail, say); null from it, or no hook, opens the file itself.
void set_open_hook(std::function<FILE *(const char *name)> hook);

// A device that takes nothing: pc_stall() hands the stall on here (device, seconds; 0 when
// bytes move again); null: nobody is told. The bound of pc_stall_limit() in seconds
// (0x7FFF: none, the default after reset).
void set_stall_sink(std::function<void(int16_t device, int16_t seconds)> sink);
void set_stall_limit(int16_t seconds);

// UART lines (port 0 = COM1 at 0x3F8/IRQ 4, 1 = COM2 at 0x2F8/IRQ 3).
void set_line(int port, std::shared_ptr<Line> line);
std::shared_ptr<ScriptedLine> scripted_line(int port); // the one reset() wired, or null
struct UartRegs {
    uint8_t rbr, thr, ier, iir, lcr, mcr, lsr, msr, scr;
    uint16_t divisor;
};
UartRegs uart_regs(int port); // register state as the chip holds it, read without side effects

// PIC state.
uint8_t pic_mask();       // IMR
uint8_t pic_in_service(); // ISR
uint8_t pic_requests();   // IRR

// Logs for tests.
struct PortAccess {
    uint16_t port;
    uint8_t value;
    bool write;
    uint64_t t_us;
};
const std::vector<PortAccess> &port_log(); // every pc_inb/pc_outb since reset or clear
struct IntCall {
    uint8_t n;
    pc_regs in, out;
    uint16_t flags;
};
const std::vector<IntCall> &int_log();     // every pc_int since reset or clear
struct UpdateRequest {
    uint16_t es, di, cx;
};
const std::vector<UpdateRequest> &update_requests(); // INT 10h FFh, multitasker only
void clear_logs();
void set_logging(bool on); // off: nothing more is logged (long runs); on after reset
// The views of files shown (pc_view_at) and the bytes they held, ever: what the program
// read of files without a read.
struct ViewsShown {
    uint64_t views, bytes;
};
ViewsShown views_shown();
// Whether back-to-back empty INT 16h 01h polls count as idle steps (on after reset). A real
// run turns it off: its waits call pc_idle, and the polls of page output must never sleep.
void set_poll_idle(bool on);

// Called at every machine call (pc_inb, pc_outb, pc_int, pc_idle, pc_sti, pc_set_flags),
// before interrupts are delivered: a test can let time pass or change a line at awkward
// moments. Null to remove.
void set_call_hook(std::function<void()> hook);

// The host must end the program with status (not 0) because it lost a device the program
// cannot do without, and has said why: from the next pc_ending on, the program's waits and
// key looks end, and it returns through its own frames, closing what it opened. The first
// status stays.
void end_program(int16_t status);
int16_t ending();

// ---- For the backends of real use (pc/host/linux) ----
// A backend that must look at the world as time passes (the terminal, a tty, the key reader)
// is called at every step of the machine's time, with that time.
void add_poller(std::function<void(uint64_t)> poll);
// Whether a machine call is running now (the code asking runs inside one).
bool in_call();
// Memory by segment and offset, wrapping at 1 MiB as the PC's does.
inline uint8_t peek(uint16_t seg, uint16_t off) { return memory()[linear(seg, off)]; }
inline uint16_t peek_word(uint16_t seg, uint16_t off) {
    const uint8_t *mem = memory();
    return (uint16_t)(mem[linear(seg, off)] | mem[linear(seg, (uint16_t)(off + 1))] << 8);
}
inline void poke_word(uint16_t seg, uint16_t off, uint16_t v) {
    uint8_t *mem = memory();
    mem[linear(seg, off)] = (uint8_t)v;
    mem[linear(seg, (uint16_t)(off + 1))] = (uint8_t)(v >> 8);
}

// Thrown by pc_exit (the program's own INT 21h 4Ch, a window library that cannot go on);
// the host program catches it at its top.
struct Exit {
    int status;
};

} // namespace pcm

#endif
