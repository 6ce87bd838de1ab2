// real.h - the emulated PC wired to the real world: the backends for real use on Linux
// (printer device, serial lines, terminal screen and keyboard, host clock) and the wiring
// that picks them from the environment.
//
// Usage idiom of the host program (main.cpp):
//     int main(int argc, char **argv) { return real::run(argc, argv, sheafout_main); }
// run() resets the machine, sets up the screen, runs the job (opening the device it says it
// prints on, failing early), gives everything back and returns the status. A line that goes
// away ends the job through its own way out (pcm::end_program); only pc_exit throws.
#ifndef PC_HOST_REAL_REAL_H
#define PC_HOST_REAL_REAL_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "pc/host/machine/machine.h"
#include "pc/status.h"

namespace real {

// ---- Reports ----
// A problem for the user, one line on stderr ("sheafout: " is prepended). While the screen is
// shown it is held and written after the terminal is given back. The same text is reported once.
void report(const std::string &text);
void hold_reports(bool on);
void flush_reports();
// A line for the user now, said each time (a notice of what the program waits for): after
// the reports before it, never held or kept.
void say(const std::string &text);
// Drops every text kept so far (written or held), so that each may be said again: one run's
// texts are not another's (tests run many in one process).
void forget_reports();
// text with its control characters as C escapes (\033, \r), as a report writes it.
std::string escaped(const std::string &text);
// The last byte written to standard output: a report on the same terminal after output that
// ended mid-line starts a line of its own.
void stdout_ends_with(char last);

// ---- Wiring (environment of the machine) ----
struct Wiring {
    std::string prn;            // SHEAFOUT_PRN, or the default device path
    bool prn_default = false;   // prn is the default (empty: no default device exists)
    std::string com[2];         // SHEAFOUT_COM1, SHEAFOUT_COM2 or /dev/ttyS0, /dev/ttyS1
    pcm::Adapter adapter = pcm::Adapter::ega; // SHEAFOUT_VIDEO
    bool screen = true;         // SHEAFOUT_SCREEN: tty (default) or none
    bool screen_set = false;    // SHEAFOUT_SCREEN=tty given: a missing terminal is an error
    int stall_limit = 0;        // SHEAFOUT_STALL_LIMIT: seconds a printer may take nothing (0: no bound)
};
// Reads the variables; false and *error for a value that means nothing.
bool read_wiring(Wiring *w, std::string *error);
// The default printer device: the first of /dev/usb/lp0 and /dev/lp0 that exists, or "".
std::string default_printer_path();

// ---- Printer device (DOS handle 4) ----
// A write takes what the host's own buffer holds now (offer()), and the buffer leaves for the
// device without ever blocking, at each write and at each idle step; a device that takes
// nothing makes the write take nothing, so the program sees it as not ready.
struct HostPrinter : pcm::Printer {
    // Hands what is buffered to the device now, as far as it takes it. False once it failed.
    virtual bool flush() = 0;
    // After the job: what is still buffered (an abort or a give-up) is dropped, and said when
    // status is not 0; then closes (a command: its input closed and the command waited for,
    // or ended when bytes were dropped; a socket: its write side shut and the printer's close
    // awaited). False when something sent was not printed; report() has then said why.
    virtual bool finish(int status = 0) = 0;
    virtual bool failed() const = 0;
    void title(const char *name) override; // for a print queue's job
};
// The print system's queues on standard output, the default marked (--printers): the exit
// status, STATUS_DEVICE when the print server cannot be reached.
int list_queues();
// setting: a device or file path (created if missing, appended to; a FIFO waits for its
// reader), "|command" run by /bin/sh -c with the bytes on its standard input, or
// "socket://HOST[:PORT]" (a raw TCP printer, port 9100 by default), or "cups:NAME" / "cups:"
// (a print system's queue by name, or the user's default queue). child_out/child_err:
// where a command's own output goes while the screen is shown (-1: inherited; with one its
// standard error is kept and written after the screen). Null and *error when it cannot be
// opened, started or connected, or is refused (the screen's terminal, an empty command).
std::shared_ptr<HostPrinter> open_printer(const std::string &setting, std::string *error, int child_out = -1,
                                          int child_err = -1);
// A printer opened on its first write (the command line did not choose it).
std::shared_ptr<HostPrinter> lazy_printer(const std::string &setting, int child_out = -1, int child_err = -1);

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

// ---- Host clock ----
uint64_t host_us(); // CLOCK_MONOTONIC in microseconds; async-signal-safe
// Puts the machine on the host clock: now_us follows CLOCK_MONOTONIC, INT 21h 2Ch reads local
// time, idle steps sleep until the next device event or a wake_idle().
void use_host_clock();
void wake_idle(); // from any thread or a signal handler: an idle sleep returns now
// The printer whose buffer every idle step hands over (null: none), so that nothing is held
// back while the program waits: at a prompt, for a slow serial line, in a pause.
void flush_printer_when_idle(HostPrinter *printer);
// The sleeps between key polls and in idle steps, summed (for the CPU measurement's report).
uint64_t idle_sleeps();
// Asynchronous interrupts: a timer signal preempts the foreground between machine calls.
void start_async_interrupts(); // once per run, on the machine of the run
void stop_async_interrupts();

// ---- Terminal: screen and keyboard: terminal.h ----

// ---- The whole run ----
int run(int argc, char **argv, int (*job)(int, char **));
// A text that the user asked for alone (--help, --version) into a pipe that nobody reads
// (EPIPE) is no failure: the run ends quietly, as system tools do there. Any other failure
// of standard output, and every one of a job's own output, still counts.
void closed_pipe_is_quiet();

} // namespace real

#endif
