// core.h - the emulated PC's state and the internal operations its parts share.
//
// Not for programs (they see pc/pc.h) nor for tests (they see machine.h): for the parts of
// pc/host/machine and for the host clock of the Linux runtime (pc/host/linux/process).
//
// All state lives in one Machine record; each device is a plain record beside it, changed
// only by its own file's functions. Time and interrupt delivery go through two seams:
//   - TimeSource decides where the clock stands after each modelled cost or idle step
//     (the simulation's adds the cost; a real clock reads the host clock and sleeps);
//   - deliver() runs pending interrupts; the simulation calls it at the end of each machine
//     call and between device events; a real-time mode may call it from its own trigger.
// Backends that must look at the world as time passes (a terminal, a tty) register a poller.
//
// Signal context: deliver_async() may run inside a signal handler (pc/host/linux/process/async.cpp).
// While it runs (Machine::in_signal) machine calls change emulated registers and memory
// alone: what they leave for a UART's line is queued in the Uart with its time and handed
// over by the foreground's next step; no line, poller, hook, log or clock cost is reached.
// line_backend() is the one way into a line, and it refuses in signal context; so do pc_int
// and pc_idle, and a checked build aborts on them, on fault() and on any allocation there
// (pc/host/linux/process/process.h lists all that runs in signal context).
#ifndef PC_HOST_CORE_H
#define PC_HOST_CORE_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "pc/host/machine/machine.h"

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PCM_CHECKED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PCM_CHECKED_BUILD 1
#endif
#endif

// A build with a sanitizer: its allocator's hooks watch every allocation (machine.cpp).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PCM_MALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PCM_MALLOC_HOOKS 1
#endif
#endif

namespace pcm {
namespace core {

// A build that checks itself (no NDEBUG, or a sanitizer): a broken rule is a fault, not a refusal.
#ifdef PCM_CHECKED_BUILD
constexpr bool kCheckedBuild = true;
#else
constexpr bool kCheckedBuild = false;
#endif

constexpr uint32_t kMemSize = 0x100000; // 1 MiB
static_assert(kMemSize - 1 == 0xFFFFF, "linear() in machine.h wraps at this size");
constexpr uint16_t kRomSeg = 0xF000;    // BIOS and DOS service entry points
constexpr uint16_t kEntrySeg = 0xF800;  // pc_entry bodies, 16 bytes apart
constexpr uint16_t kHeapStart = 0x0100; // DS offsets below this are never handed out (offset 0 looks null)
constexpr uint32_t kShadowBytes = 0x8000; // the multitasker's shadow buffer: 8 colour pages

// Entry points in ROM: the IBM-compatible fixed addresses where there is one.
constexpr uint16_t kRomIret = 0xFF53;      // dummy IRET
constexpr uint16_t kRomUnexpected = 0xFF23; // unexpected hardware interrupt: mask it, EOI
constexpr uint16_t kRomTimer = 0xFEA5;     // INT 08h
constexpr uint16_t kRomKeyboardIrq = 0xE987; // INT 09h
constexpr uint16_t kRomVideo = 0xF065;     // INT 10h
constexpr uint16_t kRomEquipment = 0xF84D; // INT 11h
constexpr uint16_t kRomMemory = 0xF841;    // INT 12h
constexpr uint16_t kRomKeyboard = 0xE82E;  // INT 16h
constexpr uint16_t kRomTimeOfDay = 0xFE6E; // INT 1Ah
constexpr uint16_t kRomDosExit = 0xA020;   // INT 20h (DOS has no ROM; ours lives here)
constexpr uint16_t kRomDos = 0xA021;       // INT 21h

// Transmitter timing is kept in exact units of 1/144 us: both a microsecond and a half bit
// at divisor 1 (1 / 230400 s = 625 units) are whole numbers of them.
constexpr uint64_t kUnitsPerUs = 144;
constexpr uint64_t kUnitsPerHalfBit = 625;

// ---- 8259 interrupt controller ----
// Changed by: the program (ports 0x20/0x21), the devices (irq lines), delivery (acknowledge).
struct Pic {
    uint8_t imr;       // interrupt mask register: 1 = masked
    uint8_t irr;       // interrupt request register: edge latched and line still high
    uint8_t isr;       // in-service register: set on acknowledge, cleared by EOI
    uint8_t lines;     // current level of each IRQ line (software view of the pins)
    uint8_t base;      // vector of IRQ 0 (ICW2), 8 on a PC
    bool read_isr;     // OCW3 selected ISR (else IRR) for reads of port 0x20
    int icw_step;      // initialisation in progress: next ICW expected at 0x21 (0 = none)
    bool icw4;         // ICW1 asked for ICW4
    bool single;       // ICW1 said single (no ICW3)
};

// ---- 8250 UART ----
// One thing a line is told (Line's calls), kept for the foreground.
struct LineEvent {
    enum Kind : uint8_t { sent, control, format, brk };
    uint64_t t_us;
    uint32_t baud;               // format: the speed (0: divisor 0)
    Kind kind;
    uint8_t value;               // sent: the byte; control: DTR bit 0, RTS bit 1; brk: 1 on
    uint8_t data_bits, stop_bits; // format
    char parity;                 // format: N O E M S
};
// What one asynchronous delivery may leave for a line: the bytes of a few timer ticks and an
// interrupt body's register changes. When it is full, the transmitter waits.
constexpr int kLineQueue = 64;

// Registers as the chip holds them, plus software-only state that the data sheet describes
// as internal flip-flops (named *_pending / *_busy).
struct Uart {
    uint16_t base;       // I/O base
    uint8_t irq;         // IRQ line at the PIC
    uint8_t rbr;         // receiver buffer; changed by: the line (or loopback)
    uint8_t thr;         // transmitter holding register; changed by: the program
    bool thr_full;       // THR holds a byte not yet moved to the shift register (LSR THRE = !thr_full)
    uint8_t tsr;         // transmit shift register
    bool tsr_busy;       // a byte is on the line (LSR TEMT = !thr_full && !tsr_busy)
    uint64_t tsr_done;   // when the byte in the shift register has left, in 1/144 us units
    uint8_t ier;         // interrupt enable, bits 0-3
    uint8_t lcr;         // line control
    uint8_t mcr;         // modem control, bits 0-4
    uint8_t lsr;         // line status: only DR and the error bits; THRE and TEMT are derived
    uint8_t msr;         // modem status: deltas (bits 0-3, cleared on read) and line state (4-7)
    uint8_t scr;         // scratch
    uint8_t dll, dlm;    // divisor latch
    bool thre_pending;   // THRE interrupt owed: set when THR empties or IER bit 1 is written while
                         // empty; cleared by an IIR read that reports it, or by a THR write
    bool intr;           // the chip's INTRPT output as last computed (before OUT2 gating)
    bool fmt_known;      // fmt_* hold what the line was last told
    uint32_t fmt_baud;
    int fmt_data, fmt_stop;
    char fmt_parity;
    bool ctl_dtr, ctl_rts; // what the line was last told about DTR and RTS
    bool ctl_break;        // and about the break
    std::shared_ptr<Line> line;
    // What the line is to be told, left by machine calls in signal context (an interrupt body
    // run by the asynchronous delivery): the bytes that left the shift register and the
    // changes of DTR/RTS, format and break, each with its time, in order. The foreground's
    // next step hands them to the line (uart_process); a line is never called in signal
    // context. A change that finds the queue full is told as the state then stands.
    LineEvent queued[kLineQueue];
    int nqueued;
    bool told_late; // a change found the queue full
};

// Where the clock goes. The simulation's adds the cost; a real clock would answer with the
// host time, and for idle steps first sleep until next_us or host input.
struct TimeSource {
    virtual ~TimeSource() = default;
    virtual uint64_t after(uint64_t now_us, uint64_t cost_us, bool idle, uint64_t next_us) = 0;
    // True when time passes by itself: a key wait may then wait for ever.
    virtual bool runs_by_itself() const = 0;
    // Where the clock stands, for a delivery from a signal handler: async-signal-safe, and it
    // changes nothing the foreground reads.
    virtual uint64_t signal_now(uint64_t now_us) const { return now_us; }
};

struct KeyEvent {
    uint64_t t_us;
    uint16_t word;
};

struct HeapBlock {
    uint32_t size; // bytes, rounded up
};

// The 1 MiB comes from calloc, which takes fresh pages from the system already zero: only
// the pages the program touches cost anything (memory.cpp).
struct MemoryFree {
    void operator()(uint8_t *p) const;
};
uint8_t *memory_new();

// The whole machine. Each device record is changed only by its own file (pic8259.cpp,
// uart8250.cpp, bios.cpp for the keyboard buffer and video state in memory); the clock
// fields only by advance_to() and set_time_of_day(); the logs by the machine calls.
struct Machine {
    Profile profile;
    std::unique_ptr<uint8_t[], MemoryFree> mem; // 1 MiB, linear addresses
    // Clock.
    uint64_t now_us = 0;       // microseconds since reset; never goes back
    uint64_t tod_base_us = 0;  // time of day at tod_set_us
    uint64_t tod_set_us = 0;   // clock reading when the time of day was set
    uint64_t next_tick_us = 0; // when the BIOS tick count moves next (keep_ticks)
    std::unique_ptr<TimeSource> time; // virtual after reset; a real-time mode swaps its own in
    Costs costs;
    uint64_t idles = 0;        // idle steps taken (pc_idle and detected key-wait polls)
    // Before this time no device event is due and every port is settled, so letting time
    // pass up to it only moves the clock and runs the pollers. 0: not known; worked out
    // again at the end of the next advance. Anything that changes a port, a line's script or
    // the key script sets it to 0 (events_changed).
    uint64_t due_us = 0;
    // CPU.
    bool if_flag = true;
    // > 0 while a pc_* function runs (nested calls from interrupt bodies count up). A real-time
    // mode's signal handler may touch the machine only while it is 0.
    volatile sig_atomic_t in_call = 0;
    // Set while deliver_async runs (a signal handler): machine calls then touch emulated
    // memory and registers alone: no device event, line, poller, hook, log or clock cost.
    volatile sig_atomic_t in_signal = 0;
    // Devices.
    Pic pic{};
    Uart uart[2]{};
    std::shared_ptr<ScriptedLine> scripted[2];
    // Keyboard.
    std::vector<KeyEvent> key_script; // sorted by time
    size_t key_next = 0;
    // Idle accounting: read and written only by the waiting functions of machine.cpp.
    bool auto_key = false;
    bool last_was_empty_poll = false; // the last outermost machine call was an empty key poll
    bool poll_idle = true; // back-to-back empty INT 16h 01h polls count as idle steps
    // Printer.
    std::shared_ptr<Printer> printer;
    std::vector<uint8_t> printed;
    std::function<void(int16_t, int16_t)> stall_sink; // pc_stall's listener, or null
    int16_t stall_limit = 0x7FFF;                      // pc_stall_limit
    // Program.
    int16_t ending = 0; // pc_ending: the status the host ends the program with (end_program)
    std::map<uint16_t, HeapBlock> heap; // DS offset -> block in use
    uint64_t entries_used = 0;          // bit i: entry slot i handed out since reset
    // Logs and test hooks.
    bool logging = true;
    std::vector<PortAccess> port_log;
    std::vector<IntCall> int_log;
    std::vector<UpdateRequest> updates;
    std::function<void()> hook;
    bool in_hook = false;
    // Backends' look at the world: at every device event and whenever the clock has moved
    // (a machine call with nothing due at a time they have seen does not run them).
    std::vector<std::function<void(uint64_t)>> pollers;
    uint64_t polled_us = UINT64_MAX; // the time the pollers last ran at
};

// The machine: reset() makes it, or the first use. m() is on every memory access, so the
// common case is inline.
extern Machine *g_machine;
Machine &first_machine();
inline Machine &m() { return __builtin_expect(g_machine != nullptr, 1) ? *g_machine : first_machine(); }

// Interrupt entries are code addresses of the program: they outlive reset(), as a program's
// code does not move when the machine is reset (a driver may keep them in a static table).
// So the table is per process and holds more bodies than one machine may use (PC_ENTRY_MAX,
// counted per machine in Machine::entries_used).
constexpr int kEntrySlots = 64;
struct Entries {
    pc_handler body[kEntrySlots];
    int count;
};
Entries &entries();

// Marks a pc_* function as running, for as long as it runs (also when an Exit unwinds it).
struct CallGuard {
    Machine &mc;
    explicit CallGuard(Machine &machine) : mc(machine) { mc.in_call = mc.in_call + 1; }
    ~CallGuard() { mc.in_call = mc.in_call - 1; }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
};

// Memory helpers (linear wrap at 1 MiB). The memory's address is read once: a byte store
// may alias anything, so each m() after one would load the machine again.
inline uint8_t &byte_at(uint16_t seg, uint16_t off) { return m().mem[linear(seg, off)]; }
inline uint16_t word_at(uint16_t seg, uint16_t off) {
    const uint8_t *mem = m().mem.get();
    return (uint16_t)(mem[linear(seg, off)] | mem[linear(seg, (uint16_t)(off + 1))] << 8);
}
inline void set_word_at(uint16_t seg, uint16_t off, uint16_t v) {
    uint8_t *mem = m().mem.get();
    mem[linear(seg, off)] = (uint8_t)v;
    mem[linear(seg, (uint16_t)(off + 1))] = (uint8_t)(v >> 8);
}
// The host address of n bytes from seg:off, or null when they wrap at the end of the
// segment or at 1 MiB (then they are not contiguous on the host side).
inline uint8_t *flat(uint16_t seg, uint16_t off, uint32_t n) {
    uint32_t a = (uint32_t)seg * 16 + off;
    if ((uint32_t)off + n > 0x10000 || a + n > kMemSize)
        return nullptr;
    return m().mem.get() + a;
}

// Clock.
inline void events_changed() { m().due_us = 0; } // device state changed: the next advance looks
void advance_to(uint64_t t_us, bool deliver_each); // process device events up to t_us
void spend(uint64_t cost_us);                      // a modelled cost; no delivery inside
uint64_t next_event_us();                          // earliest pending device event
uint64_t time_of_day_us();                         // 0 .. 24 h
// The BIOS tick count at 0040:006C as the timer interrupt would have kept it by now. The
// timer's IRQ 0 itself is not modelled: nothing the program does depends on its timing, and
// every machine call would have to make room for it; the count is what programs read.
void set_ticks(Machine &mc);
inline void keep_ticks(Machine &mc) {
    if (mc.now_us >= mc.next_tick_us)
        set_ticks(mc);
}

// Waiting (machine.cpp): every decision about idle steps is there.
enum class Until { cost, next_event }; // how an idle step lets time pass
void idle_step(Until until);        // counts one idle step; delivers at each device event
void program_step(bool empty_key_poll); // each machine call that may let time pass, before end_call
bool auto_key_ready();              // auto key on and no key scheduled: INT 16h sees Enter
bool key_wait_step();               // INT 16h 00h, buffer empty: one turn; false: take the auto key

// Delivery.
void end_call();     // the tail of every machine call: the test hook, then pending interrupts
void deliver();      // take pending IRQs while IF is set
// Asynchronous delivery from a signal handler (async-signal-safe): when no machine call is
// in progress, the transmitters' shift registers run to t_us and pending interrupts are
// taken, preempting the foreground between two of its statements. Allocates nothing.
void deliver_async(uint64_t t_us);
void invoke(uint8_t vector, pc_regs *regs, uint16_t *flags, bool hardware); // run a vector's handler
// fault() in signal context writes its fixed text alone (no stdio) before it aborts.
[[noreturn]] void fault(const char *fmt, ...);
// Whether this thread runs deliver_async (a signal handler's delivery).
bool in_signal_context();
// A rule of signal context broken (what: "pc_int", "an allocation"): a fixed text, abort.
[[noreturn]] void refuse_in_signal(const char *what);

// Views of files (views.cpp): whether a fault replaced pages of file's view since it was
// shown, which leaves the file without a stamp (files.cpp) until the view is let go.
bool view_faulted(FILE *file);

// 8259 (pic8259.cpp).
void pic_reset(Pic &p);
uint8_t pic_read(Pic &p, uint16_t port);
void pic_write(Pic &p, uint16_t port, uint8_t v);
void pic_line(Pic &p, int irq, bool level);
int pic_pending(const Pic &p);    // IRQ to deliver now, or -1
inline bool pic_requested(const Pic &p) { return (p.irr & ~p.imr) != 0; } // false: pic_pending is -1
void pic_acknowledge(Pic &p, int irq);
void pic_eoi(Pic &p);             // non-specific

// 8250 (uart8250.cpp).
void uart_reset(Uart &u, uint16_t base, uint8_t irq, std::shared_ptr<Line> line, uint64_t t_us);
uint8_t uart_read(Uart &u, uint16_t reg);
void uart_write(Uart &u, uint16_t reg, uint8_t v);
uint8_t uart_iir(const Uart &u);  // derived from the state, no side effect
uint8_t uart_lsr(const Uart &u);  // likewise
void uart_update_irq(Uart &u);    // after every change: INTRPT, OUT2 gate, PIC line
void uart_process(Uart &u, uint64_t t_us); // transmitter completions and line input due by t_us
void uart_shift(Uart &u, uint64_t t_us);   // transmitter completions alone, the line not called
bool uart_settled(const Uart &u, uint64_t t_us); // uart_process(u, t_us) would change nothing
uint64_t uart_next_event_us(const Uart &u, uint64_t t_us);
void uart_set_line(Uart &u, std::shared_ptr<Line> line, uint64_t t_us);
// Every call into a UART's line passes here: the line, or null when there is none. In signal
// context it refuses (null), and a checked build (no NDEBUG, or a sanitizer) aborts there, so
// that a call that would reach a tty from a signal handler cannot go unseen.
Line *line_backend(const Uart &u);

// BIOS (bios.cpp) and DOS (dos.cpp) services, by ROM entry point.
void bios_reset();
bool rom_service(uint16_t off, pc_regs *r, uint16_t *flags); // false: not a service address
void video_int(pc_regs *r, uint16_t *flags);
void keyboard_int(pc_regs *r, uint16_t *flags);
void dos_int(pc_regs *r, uint16_t *flags);
void keyboard_push(uint16_t word); // into the BIOS buffer, dropped when full
bool keyboard_empty();
uint8_t video_status(); // CGA status register as of now
void heap_reset();

} // namespace core
} // namespace pcm

#endif
