// lines.h - the serial lines' backends: a tty (tty_line.cpp, its I/O thread in line_io.cpp,
// speeds outside the termios table in speed2.cpp) or a file (file_line.cpp), chosen by
// line.cpp. What follows "Inside the folder" is what these files share.
#ifndef PC_HOST_LINUX_LINES_LINES_H
#define PC_HOST_LINUX_LINES_LINES_H

#include <signal.h>
#include <stdint.h>
#include <termios.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "pc/host/linux/process/process.h"
#include "pc/host/machine/machine.h"

namespace real {

// ---- Serial lines ----
struct HostLine : pcm::Line {
    virtual bool open(std::string *error) = 0; // idempotent; false and *error when it cannot
    virtual void close() = 0;                   // restores the tty as it was found; idempotent
    virtual bool failed() const = 0;            // a write or read failed while in use, or it went away
    // True once the device has gone away (hung up, EIO, ENXIO); *why names port, device, reason.
    virtual bool gone(std::string *why) = 0;
};
// setting: a tty path (serial device or pty), or "file:PATH". name: "COM1" or "COM2" for reports.
// Nothing is opened until open(), or until the program first programs the UART. A tty is
// held for exclusive use while open; one in use by another program is refused.
std::shared_ptr<HostLine> make_line(const std::string &setting, const std::string &name);
// While the screen is shown, its terminal is refused as a serial line.
void refuse_screen_terminal(bool on);
// The speed a divisor gives (115200 / divisor) as a termios constant, or 0 when none fits.
unsigned termios_speed(uint32_t baud);

// A line that could not be opened when the program first used it (the program is then ended).
bool line_failed_early();

// ---- Inside the folder ----

constexpr uint64_t kModemPollUs = 5000; // how often a tty's modem lines are read
constexpr uint32_t kTxRing = 8192;
constexpr uint32_t kRxRing = 4096;
constexpr int kIoPeriodMs = 20;         // the I/O thread's own look at the transmit ring

// A line that failed while in use, or could not be opened on its first use (reported here,
// once): the machine ends the program (line_failed_early, pcm::end_program).
void mark_line_failed();
void line_open_failed(const std::string &error);
// Whether fd is the terminal the screen is on, while that is refused as a line.
bool refused_as_screen(int fd);

// A line is opened when the program first uses it; one that cannot be opened stays failed.
template <class L> void open_on_first_use(L *line) {
    if (line->fd >= 0 || line->open_failed)
        return;
    std::string error;
    if (!line->open(&error)) {
        line->open_failed = 1;
        line_open_failed(error);
    }
}

// "file:PATH": a printer that is always ready; every byte is appended as it leaves.
struct FileLine : HostLine {
    std::string path, name;
    int fd = -1;
    int write_errno = 0;                   // why a write failed (0: none failed)
    volatile sig_atomic_t open_failed = 0;

    bool open(std::string *error) override;
    void close() override;
    bool failed() const override { return write_errno || open_failed; }
    bool gone(std::string *) override { return false; }
    void format(uint32_t baud, int, char, int, uint64_t) override;
    void control(bool dtr, bool rts, uint64_t) override;
    void sent(uint8_t byte, uint64_t) override;
    uint8_t modem(uint64_t) override;
    int receive(uint64_t) override { return -1; }
    bool quiet(uint64_t t_us, uint8_t seen) override { return modem(t_us) == seen; }
    ~FileLine() override { close(); }
};

// What the exit table puts back on a tty on any other way out.
struct TtyUndo {
    int fd = -1;
    struct termios saved {};
    bool clear_exclusive = false; // TIOCEXCL is ours: cleared too
    std::atomic<bool> brk{false}; // a break is on: cleared too
};

// A tty (a serial device or a pty). The machine's side (the Line calls) runs on the main
// thread; the I/O thread (line_io.cpp) moves bytes between the tty and the two rings.
struct TtyLine : HostLine {
    std::string path, name;
    int fd = -1;
    int was_exclusive = 0;       // TIOCEXCL as found
    int wake = -1;               // eventfd: the I/O thread looks again (bytes to send, room, stop)
    TtyUndo undo;                // the tty as found, for the exit table
    int undo_slot = -1;
    struct termios saved {};
    struct termios now {};
    std::thread io;
    std::atomic<bool> stop{false};
    Ring<uint8_t, kTxRing> tx;    // machine -> tty
    Ring<uint8_t, kRxRing> rx;    // tty -> machine
    std::atomic<bool> hangup{false}; // the tty went away (set by the I/O thread)
    std::atomic<int> hangup_errno{0}; // why, when a call said so (0: POLLHUP)
    volatile sig_atomic_t open_failed = 0;
    volatile sig_atomic_t lost = 0; // bytes that found the transmit ring full
    // Modem lines as last read, and when.
    volatile sig_atomic_t modem_bits = 0;
    uint64_t modem_read_us = 0;
    bool no_modem_lines = false; // a pty: null modem
    // Receive pacing: one byte per character time.
    uint64_t char_us = 1042;     // 10 bits at 9600 baud
    uint64_t next_rx_us = 0;
    // The format last asked for, applied again when the tty opens late.
    bool fmt_known = false;
    uint32_t fmt_baud = 0;
    int fmt_data = 8, fmt_stop = 1;
    char fmt_parity = 'N';
    bool ctl_dtr = false, ctl_rts = false;
    bool brk = false;

    std::string label() const { return name + " (SHEAFOUT_" + name + ") '" + path + "'"; }

    // tty_line.cpp
    bool open(std::string *error) override;
    void close() override;
    bool failed() const override { return open_failed || lost || hangup; }
    bool gone(std::string *why) override;
    uint32_t unsent() override; // bytes still in the ring and in the kernel's queue
    void apply_format();
    void apply_control();
    void read_modem(bool force);
    void format(uint32_t baud, int data_bits, char parity, int stop_bits, uint64_t) override;
    void control(bool dtr, bool rts, uint64_t) override;
    void line_break(bool on, uint64_t) override;
    void sent(uint8_t byte, uint64_t) override;
    uint8_t modem(uint64_t) override;
    int receive(uint64_t t_us) override;
    // An open tty changes by itself (modem lines, input, the ring's fill): asked at every step.
    bool quiet(uint64_t, uint8_t seen) override { return fd < 0 && seen == 0; }
    uint64_t next_event(uint64_t t_us) override;
    ~TtyLine() override { close(); }

    // line_io.cpp
    void start_io();
    void stop_io();
    void poke();             // the I/O thread looks again now
    void run_io();
    void went_away(int e);
};

} // namespace real

#endif
