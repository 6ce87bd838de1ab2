// machine.cpp - the emulated PC's core: reset, memory, the clock, interrupt delivery, port
// dispatch, software interrupts, interrupt entries, and the test API of machine.h.
//
// A machine call (pc_inb, pc_outb, pc_int, pc_idle, pc_sti, pc_set_flags) runs in this order:
// its own effect at the current time, then its modelled cost on the clock (device events due
// in that time are processed at their exact times, without delivery), then the test hook,
// then every interrupt that is pending while IF is set. Waits (pc_idle, advance_us, the key
// wait of INT 16h 00h) deliver interrupts at each device event as it happens.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "pc/host/machine/core.h"

namespace pcm {
namespace core {

Machine *g_machine = nullptr;

namespace {

Entries g_entries; // zero-initialised, no constructor

// The simulation's clock: only modelled costs move it.
struct VirtualTime : TimeSource {
    uint64_t after(uint64_t now_us, uint64_t cost_us, bool, uint64_t) override { return now_us + cost_us; }
    bool runs_by_itself() const override { return false; }
};

// The default DOS printer device: keeps every byte for printed().
struct CapturePrinter : Printer {
    std::vector<uint8_t> *out;
    explicit CapturePrinter(std::vector<uint8_t> *o) : out(o) {}
    bool write(const uint8_t *data, size_t n) override {
        out->insert(out->end(), data, data + n);
        return true;
    }
};

// Resets a flag on every way out, so that an Exit thrown by a body leaves the machine usable.
struct FlagGuard {
    bool &flag;
    explicit FlagGuard(bool &f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
};

void run_pollers(Machine &mc) {
    mc.polled_us = mc.now_us;
    for (auto &poll : mc.pollers)
        poll(mc.now_us);
}

void process_due() {
    Machine &mc = m();
    for (Uart &u : mc.uart)
        if (!uart_settled(u, mc.now_us)) // an idle port: nothing to step, but a line to ask
            uart_process(u, mc.now_us);
    if (mc.key_next < mc.key_script.size() && mc.key_script[mc.key_next].t_us <= mc.now_us) {
        while (mc.key_next < mc.key_script.size() && mc.key_script[mc.key_next].t_us <= mc.now_us)
            keyboard_push(mc.key_script[mc.key_next++].word);
        events_changed();
    }
    run_pollers(mc);
}

// The earliest time at which process_due could find anything to do but run the pollers:
// now while a port is not settled (its line must be asked at every step), else the first
// device event.
uint64_t work_out_due() {
    Machine &mc = m();
    for (const Uart &u : mc.uart)
        if (!uart_settled(u, mc.now_us))
            return mc.now_us;
    return next_event_us();
}

uint16_t caller_flags() { return (uint16_t)(0x0002 | (m().if_flag ? PC_IF : 0)); }

Uart *uart_at(uint16_t port, uint16_t *reg) {
    for (Uart &u : m().uart) {
        if (port >= u.base && port < u.base + 8) {
            *reg = (uint16_t)(port - u.base);
            return &u;
        }
    }
    return nullptr;
}

uint16_t status_port() { return m().profile.adapter == Adapter::mono ? MDA_STATUS : CGA_STATUS; }

uint8_t port_read(uint16_t port) {
    Machine &mc = m();
    uint16_t reg;
    if (port == PIC_CMD || port == PIC_IMR)
        return pic_read(mc.pic, port);
    if (Uart *u = uart_at(port, &reg)) {
        if (!mc.in_signal)
            uart_process(*u, mc.now_us); // a line changed by a test since the last step counts now
        return uart_read(*u, reg);
    }
    if (port == status_port())
        return video_status();
    return 0xFF; // nothing answers: the data bus floats high
}

void port_write(uint16_t port, uint8_t v) {
    Machine &mc = m();
    uint16_t reg;
    if (port == PIC_CMD || port == PIC_IMR) {
        pic_write(mc.pic, port, v);
        return;
    }
    if (Uart *u = uart_at(port, &reg)) {
        if (!mc.in_signal)
            uart_process(*u, mc.now_us);
        uart_write(*u, reg, v);
    }
}

} // namespace

Entries &entries() { return g_entries; }

Machine &first_machine() {
    reset();
    return *g_machine;
}

// Signal context, as deliver_async runs it on this thread: what a handler must not reach is
// refused with a fixed text (write, no stdio) and abort. In a build with a sanitizer every
// allocation is watched too.
namespace {
thread_local volatile sig_atomic_t t_in_handler = 0;

void say(const char *text) {
    ssize_t k = write(2, text, strlen(text));
    (void)k;
}
} // namespace

bool in_signal_context() { return t_in_handler != 0; }

[[noreturn]] void refuse_in_signal(const char *what) {
    say("pc: machine fault: ");
    say(what);
    say(" in signal context\n");
    abort();
}

#ifdef PCM_MALLOC_HOOKS
} // namespace core
} // namespace pcm
// The sanitizers' runtime (sanitizer/allocator_interface.h, which g++ does not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
namespace pcm {
namespace core {
namespace {
void on_malloc(const volatile void *, size_t) {
    if (t_in_handler)
        refuse_in_signal("an allocation");
}
void on_free(const volatile void *) {}
[[maybe_unused]] const int g_malloc_hook = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace
#endif

[[noreturn]] void fault(const char *fmt, ...) {
    if (t_in_handler) {
        say("pc: machine fault in signal context: ");
        say(fmt); // its arguments would need stdio
        say("\n");
        abort();
    }
    va_list ap;
    va_start(ap, fmt);
    fputs("pc: machine fault: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    fflush(stderr);
    abort();
}

// ---- Clock ----

uint64_t next_event_us() {
    Machine &mc = m();
    uint64_t e = UINT64_MAX;
    for (const Uart &u : mc.uart)
        e = std::min(e, uart_next_event_us(u, mc.now_us));
    if (mc.key_next < mc.key_script.size())
        e = std::min(e, mc.key_script[mc.key_next].t_us);
    return e;
}

void advance_to(uint64_t t_us, bool deliver_each) {
    Machine &mc = m();
    if (t_us < mc.due_us) {
        // Nothing is due before t_us: the clock moves and the backends look at the world,
        // which is all the loop below would do; at a time they have seen, they look no more.
        if (t_us > mc.now_us)
            mc.now_us = t_us;
        keep_ticks(mc);
        if (mc.now_us != mc.polled_us)
            run_pollers(mc);
        return;
    }
    for (;;) {
        uint64_t e = next_event_us();
        if (e == UINT64_MAX || e > t_us)
            break;
        if (e > mc.now_us)
            mc.now_us = e;
        process_due();
        if (deliver_each)
            deliver();
    }
    // A body run above may have spent time beyond t_us; the clock never goes back.
    if (t_us > mc.now_us)
        mc.now_us = t_us;
    keep_ticks(mc);
    process_due();
    mc.due_us = work_out_due();
}

void spend(uint64_t cost_us) {
    Machine &mc = m();
    if (mc.in_signal)
        return; // the foreground's next call catches up
    advance_to(mc.time->after(mc.now_us, cost_us, false, UINT64_MAX), false);
}


uint64_t time_of_day_us() {
    Machine &mc = m();
    constexpr uint64_t day = 86400ull * 1000000ull;
    return (mc.tod_base_us + (mc.now_us - mc.tod_set_us)) % day;
}

// 1193182 / 65536 ticks a second since midnight, as INT 1Ah reads them.
void set_ticks(Machine &mc) {
    constexpr uint64_t kTickUnits = 65536ull * 1000000ull, kHz = 1193182, kDay = 86400ull * 1000000ull;
    uint64_t tod = (mc.tod_base_us + (mc.now_us - mc.tod_set_us)) % kDay;
    uint64_t ticks = tod * kHz / kTickUnits;
    uint8_t *bda = mc.mem.get() + linear(BDA_SEG, BDA_TIMER_COUNT);
    for (int i = 0; i < 4; i++)
        bda[i] = (uint8_t)(ticks >> (8 * i));
    uint64_t next = std::min(((ticks + 1) * kTickUnits + kHz - 1) / kHz, kDay); // midnight starts at 0
    mc.next_tick_us = mc.now_us + (next - tod);
}

// ---- Waiting: the one place that says what an idle step is ----
//
// An idle step is counted and lets time pass in one of two ways: by the idle cost (which a
// real clock turns into a sleep until the next device event), or, on the virtual clock only,
// by a jump to the next device event. The program takes one
//   - at each pc_idle;
//   - at an empty INT 16h 01h poll through the BIOS's own handler that directly follows
//     another such poll (a key-wait loop that does not call pc_idle), while poll_idle is on;
//     a machine call made by an interrupt body inside another call does not break the run,
//     as the outer call says what the program was doing;
//   - at each turn of INT 16h 00h with the buffer empty (key_wait_step).

void idle_step(Until until) {
    Machine &mc = m();
    mc.idles++;
    if (until == Until::next_event)
        advance_to(next_event_us(), true);
    else
        advance_to(mc.time->after(mc.now_us, mc.costs.idle, true, next_event_us()), true);
}

void program_step(bool empty_key_poll) {
    Machine &mc = m();
    if (mc.in_call != 1)
        return;
    if (empty_key_poll && mc.last_was_empty_poll && mc.poll_idle)
        idle_step(Until::cost);
    mc.last_was_empty_poll = empty_key_poll;
}

bool auto_key_ready() {
    Machine &mc = m();
    return mc.auto_key && mc.key_next >= mc.key_script.size();
}

bool key_wait_step() {
    Machine &mc = m();
    bool real_time = mc.time->runs_by_itself();
    if (mc.key_next < mc.key_script.size()) {
        // A scripted key comes: the virtual clock jumps to it, or to anything before it.
        idle_step(real_time ? Until::cost : Until::next_event);
        return true;
    }
    if (!real_time) {
        // Nothing is scheduled: the test hook and pending interrupts get a last chance.
        end_call();
        if (!keyboard_empty())
            return true;
    }
    if (mc.auto_key)
        return false;
    if (real_time) {
        idle_step(Until::cost); // a real keyboard may still be typed on
        return true;
    }
    fault("INT 16h 00h waits for a key that can never come: the keyboard buffer is empty "
          "and no key is scheduled (use pcm::push_key, pcm::key_at or pcm::set_auto_key)");
}

// ---- Delivery ----

void end_call() {
    Machine &mc = m();
    if (mc.hook && !mc.in_hook && !mc.in_signal) {
        FlagGuard guard(mc.in_hook);
        mc.hook();
    }
    deliver();
}

void deliver() {
    Machine &mc = m();
    while (mc.if_flag && pic_requested(mc.pic)) {
        int irq = pic_pending(mc.pic);
        if (irq < 0)
            break;
        pic_acknowledge(mc.pic, irq);
        pc_regs scratch = {};
        uint16_t flags = caller_flags();
        invoke((uint8_t)(mc.pic.base + irq), &scratch, &flags, true);
    }
}

void deliver_async(uint64_t t_us) {
    Machine *mc = g_machine; // never m(): that would build a machine
    if (!mc || mc->in_call != 0 || mc->in_signal)
        return;
    mc->in_call = mc->in_call + 1;
    mc->in_signal = 1;
    t_in_handler = 1;
    if (t_us > mc->now_us)
        mc->now_us = t_us;
    keep_ticks(*mc);
    for (Uart &u : mc->uart)
        uart_shift(u, mc->now_us);
    deliver();
    t_in_handler = 0;
    mc->in_signal = 0;
    mc->in_call = mc->in_call - 1;
}

void invoke(uint8_t n, pc_regs *regs, uint16_t *flags, bool hardware) {
    Machine &mc = m();
    pc_far v = vector(n);
    uint32_t at = linear(v.seg, v.off);
    if (v.seg == 0 && v.off == 0)
        fault("%s interrupt %02Xh through the null vector 0000:0000", hardware ? "hardware" : "software", n);
    uint32_t entry0 = linear(kEntrySeg, 0);
    if (at >= entry0 && at < entry0 + 16u * (uint32_t)g_entries.count && (at - entry0) % 16 == 0) {
        // A program body: as the processor takes an interrupt, IF is clear inside; IRET
        // puts the interrupted flags back.
        bool saved_if = mc.if_flag;
        mc.if_flag = false;
        g_entries.body[(at - entry0) / 16]();
        mc.if_flag = saved_if;
        return;
    }
    if (at >= linear(kRomSeg, 0)) {
        uint16_t off = (uint16_t)(at - linear(kRomSeg, 0));
        if (off == kRomIret)
            return;
        if (rom_service(off, regs, flags))
            return;
    }
    fault("interrupt %02Xh to %04X:%04X, where no code is", n, v.seg, v.off);
}

} // namespace core

using namespace core;

// ---- Machine API ----

void reset(const Profile &profile) {
    delete g_machine;
    g_machine = new Machine();
    Machine &mc = *g_machine;
    mc.profile = profile;
    mc.mem.reset(memory_new());
    mc.time.reset(new VirtualTime());
    mc.printer = std::make_shared<CapturePrinter>(&mc.printed);
    pic_reset(mc.pic);
    for (int k = 0; k < 2; k++) {
        mc.scripted[k] = std::make_shared<ScriptedLine>();
        uart_reset(mc.uart[k], k == 0 ? COM1_BASE : COM2_BASE, k == 0 ? COM1_IRQ : COM2_IRQ, mc.scripted[k], 0);
    }
    bios_reset();
    heap_reset();
}

const Profile &profile() { return m().profile; }

uint8_t *memory() { return m().mem.get(); }

pc_far vector(uint8_t n) {
    const uint8_t *e = m().mem.get() + 4u * n;
    pc_far f;
    f.off = (uint16_t)(e[0] | e[1] << 8);
    f.seg = (uint16_t)(e[2] | e[3] << 8);
    return f;
}

uint16_t text_seg() { return byte_at(BDA_SEG, BDA_VIDEO_MODE) == VIDEO_MODE_MONO ? VIDEO_MONO_SEG : VIDEO_COLOUR_SEG; }

uint16_t cell(int row, int col, int page) {
    uint16_t cols = word_at(BDA_SEG, BDA_COLUMNS);
    uint16_t page_bytes = word_at(BDA_SEG, BDA_PAGE_SIZE);
    if (text_seg() == VIDEO_MONO_SEG)
        page = 0;
    uint32_t off = (uint32_t)page * page_bytes + ((uint32_t)row * cols + (uint32_t)col) * 2;
    return word_at(text_seg(), (uint16_t)off);
}

std::string row_text(int row, int page) {
    std::string s;
    int cols = word_at(BDA_SEG, BDA_COLUMNS);
    for (int c = 0; c < cols; c++)
        s += (char)(cell(row, c, page) & 0xFF);
    return s;
}

std::string screen_text(int page) {
    std::string s;
    for (int r = 0; r < 25; r++)
        s += row_text(r, page) + "\n";
    return s;
}

uint64_t now_us() { return m().now_us; }

void advance_us(uint64_t us) {
    Machine &mc = m();
    deliver();
    advance_to(mc.now_us + us, true);
    deliver();
}

void set_time_of_day(int h, int mi, int s, int hundredths) {
    Machine &mc = m();
    mc.tod_base_us = ((((uint64_t)h * 60 + (uint64_t)mi) * 60 + (uint64_t)s) * 100 + (uint64_t)hundredths) * 10000;
    mc.tod_set_us = mc.now_us;
    set_ticks(mc);
}

Costs &costs() { return m().costs; }

uint64_t idle_count() { return m().idles; }

void push_key(uint16_t word) { keyboard_push(word); }

void key_at(uint64_t t_us, uint16_t word) {
    Machine &mc = m();
    if (t_us <= mc.now_us) {
        keyboard_push(word);
        return;
    }
    auto at = std::upper_bound(mc.key_script.begin() + (ptrdiff_t)mc.key_next, mc.key_script.end(), t_us,
                               [](uint64_t t, const KeyEvent &k) { return t < k.t_us; });
    mc.key_script.insert(at, KeyEvent{t_us, word});
    events_changed();
}

int keys_waiting() {
    uint16_t head = word_at(BDA_SEG, BDA_KBD_HEAD), tail = word_at(BDA_SEG, BDA_KBD_TAIL);
    uint16_t start = word_at(BDA_SEG, BDA_KBD_START), end = word_at(BDA_SEG, BDA_KBD_END);
    int n = (int)tail - (int)head;
    if (n < 0)
        n += end - start;
    return n / 2;
}

void set_auto_key(bool on) { m().auto_key = on; }

void set_printer(std::shared_ptr<Printer> printer) { m().printer = std::move(printer); }

void set_stall_sink(std::function<void(int16_t, int16_t)> sink) { m().stall_sink = std::move(sink); }
void set_stall_limit(int16_t seconds) { m().stall_limit = seconds > 0 ? seconds : 0x7FFF; }

const std::vector<uint8_t> &printed() { return m().printed; }

void set_line(int port, std::shared_ptr<Line> line) {
    Machine &mc = m();
    if (port < 0 || port > 1)
        fault("set_line: no UART %d", port);
    mc.scripted[port].reset();
    uart_set_line(mc.uart[port], std::move(line), mc.now_us);
}

std::shared_ptr<ScriptedLine> scripted_line(int port) {
    if (port < 0 || port > 1)
        return nullptr;
    return m().scripted[port];
}

UartRegs uart_regs(int port) {
    const Uart &u = m().uart[port & 1];
    UartRegs r;
    r.rbr = u.rbr;
    r.thr = u.thr;
    r.ier = u.ier;
    r.iir = uart_iir(u);
    r.lcr = u.lcr;
    r.mcr = u.mcr;
    r.lsr = uart_lsr(u);
    r.msr = u.msr;
    r.scr = u.scr;
    r.divisor = (uint16_t)(u.dlm << 8 | u.dll);
    return r;
}

uint8_t pic_mask() { return m().pic.imr; }
uint8_t pic_in_service() { return m().pic.isr; }
uint8_t pic_requests() { return m().pic.irr; }

const std::vector<PortAccess> &port_log() { return m().port_log; }
const std::vector<IntCall> &int_log() { return m().int_log; }
const std::vector<UpdateRequest> &update_requests() { return m().updates; }

void clear_logs() {
    Machine &mc = m();
    mc.port_log.clear();
    mc.int_log.clear();
    mc.updates.clear();
}

void set_logging(bool on) { m().logging = on; }
void set_poll_idle(bool on) { m().poll_idle = on; }

void set_call_hook(std::function<void()> hook) { m().hook = std::move(hook); }
void add_poller(std::function<void(uint64_t)> poll) { m().pollers.push_back(std::move(poll)); }
bool in_call() { return m().in_call != 0; }

void end_program(int16_t status) {
    if (!m().ending)
        m().ending = status;
}

int16_t ending() { return m().ending; }

} // namespace pcm

using namespace pcm;
using namespace pcm::core;

// ---- pc.h: ports, flags, interrupts, entries, waiting, exit ----

uint8_t pc_inb(uint16_t port) {
    Machine &mc = m();
    CallGuard guard(mc);
    uint8_t v = port_read(port);
    if (mc.logging && !mc.in_signal)
        mc.port_log.push_back(PortAccess{port, v, false, mc.now_us});
    spend(mc.costs.port);
    program_step(false);
    end_call();
    return v;
}

void pc_outb(uint16_t port, uint8_t value) {
    Machine &mc = m();
    CallGuard guard(mc);
    if (mc.logging && !mc.in_signal)
        mc.port_log.push_back(PortAccess{port, value, true, mc.now_us});
    port_write(port, value);
    spend(mc.costs.port);
    program_step(false);
    end_call();
}

void pc_cli(void) {
    CallGuard guard(m());
    m().if_flag = false;
}

void pc_sti(void) {
    Machine &mc = m();
    CallGuard guard(mc);
    mc.if_flag = true;
    program_step(false);
    end_call();
}

uint16_t pc_flags(void) {
    CallGuard guard(m());
    return caller_flags();
}

void pc_set_flags(uint16_t flags) {
    Machine &mc = m();
    CallGuard guard(mc);
    mc.if_flag = (flags & PC_IF) != 0;
    program_step(false);
    end_call();
}

uint16_t pc_int(uint8_t n, pc_regs *regs) {
    // A service from an interrupt body the timer's signal runs would reach the screen, the
    // keyboard or the printer from a handler: never done there.
    if (in_signal_context()) {
        if (kCheckedBuild)
            refuse_in_signal("pc_int");
        return (uint16_t)(caller_flags() | PC_CF);
    }
    Machine &mc = m();
    CallGuard guard(mc);
    uint8_t function = (uint8_t)(regs->ax >> 8);
    uint16_t flags = caller_flags();
    if (mc.logging && !mc.in_signal) {
        IntCall call;
        call.n = n;
        call.in = *regs;
        try {
            invoke(n, regs, &flags, false);
        } catch (const Exit &) {
            call.out = *regs;
            call.flags = flags;
            mc.int_log.push_back(call);
            throw;
        }
        call.out = *regs;
        call.flags = flags;
        mc.int_log.push_back(call);
    } else {
        // No copy of the block: it was just written word by word, and reading it whole at
        // once would stall the processor on every call.
        invoke(n, regs, &flags, false);
    }
    bool empty_poll = n == INT_KEYBOARD && function == 0x01 && (flags & PC_ZF) &&
                      vector(INT_KEYBOARD).seg == kRomSeg && vector(INT_KEYBOARD).off == kRomKeyboard;
    program_step(empty_poll);
    end_call();
    return flags;
}

pc_far pc_entry(pc_handler body) {
    CallGuard guard(m());
    Entries &e = entries();
    if (!body)
        fault("pc_entry: null body");
    int i = 0;
    while (i < e.count && e.body[i] != body)
        i++;
    if (i == e.count) {
        if (e.count == kEntrySlots)
            fault("pc_entry: more than %d interrupt entries in this process", kEntrySlots);
        e.body[e.count++] = body;
    }
    Machine &mc = m();
    mc.entries_used |= 1ull << i;
    if (__builtin_popcountll(mc.entries_used) > PC_ENTRY_MAX)
        fault("pc_entry: more than %d interrupt entries", PC_ENTRY_MAX);
    pc_far f;
    f.seg = kEntrySeg;
    f.off = (uint16_t)(i * 16);
    return f;
}

int32_t pc_unsent(int16_t device) {
    Machine &mc = m();
    uint64_t n = 0;
    if (device == PC_PRINTER_DEVICE && mc.printer) {
        long k = mc.printer->unsent();
        n = k > 0 ? (uint64_t)k : 0;
    } else if (device == 0 || device == 1) {
        // Bytes that left the ring are on the way until the line has passed them on: in the
        // chip, in the queue for the line, and in the line's own buffers.
        const Uart &u = mc.uart[device];
        n = (u.thr_full ? 1u : 0u) + (u.tsr_busy ? 1u : 0u);
        for (int i = 0; i < u.nqueued; i++)
            n += u.queued[i].kind == LineEvent::sent;
        if (u.line)
            n += u.line->unsent();
    }
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)n;
}

void pc_stall(int16_t device, int16_t seconds) {
    if (m().stall_sink)
        m().stall_sink(device, seconds);
}

int16_t pc_stall_limit(void) { return m().stall_limit; }

void pc_idle(void) {
    if (in_signal_context()) { // an idle step sleeps: not in a handler
        if (kCheckedBuild)
            refuse_in_signal("pc_idle");
        return;
    }
    Machine &mc = m();
    CallGuard guard(mc);
    idle_step(Until::cost);
    program_step(false);
    end_call();
}

int16_t pc_ending(void) { return m().ending; }

[[noreturn]] void pc_exit(int status) { throw Exit{status}; }
