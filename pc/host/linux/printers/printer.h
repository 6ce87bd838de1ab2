// printer.h - the DOS printer device (handle 4) on Linux: a device or file (printer.cpp), a
// command (command_printer.cpp), a raw TCP printer (socket_printer.cpp) or a print system's
// queue (cups_printer.cpp, or cups_none.cpp in a build without the print system's library).
// What follows "Inside the folder" is what these files share, not for the rest of the host.
//
// Every printer is a StreamPrinter: the program's bytes go into its own bounded buffer and
// leave from there on a non-blocking descriptor, at each write and at each idle step, so a
// printer that stops makes the DOS write take less (0 while the buffer is full) and never
// holds the program. Usage idiom of a kind of printer:
//     struct P : StreamPrinter { ssize_t put(...) override; bool finish(int) override; };
//     p->what = "printer device (SHEAFOUT_PRN) '...'"; p->fd = nonblocking_fd;
#ifndef PC_HOST_LINUX_PRINTERS_PRINTER_H
#define PC_HOST_LINUX_PRINTERS_PRINTER_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pc/host/linux/process/process.h"
#include "pc/host/machine/machine.h"

namespace real {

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

// The default printer device: the first of /dev/usb/lp0 and /dev/lp0 that exists, or "".
std::string default_printer_path();
// The printer whose buffer every idle step hands over (null: none).
void flush_printer_when_idle(HostPrinter *printer);
// Printer commands (command_printer.cpp): every one still running is ended: its input
// closed, a short grace time, then SIGTERM and SIGKILL to its process group (the exit table's
// step, on the signal thread or at exit). From a fault's handler instead: SIGTERM to each
// group at once (async-signal-safe).
void end_commands_now();
void hurry_commands_now();

// ---- Inside the folder ----

constexpr size_t kPrinterBuffer = 16384; // the host's own buffer: what the program runs ahead
constexpr size_t kHandOver = 4096;       // held until this much, a page end or an idle step
constexpr size_t kFileGather = 1 << 20;  // a regular file's buffer: written when full (gather())
constexpr int kGraceMs = 500;            // a command's time to end by itself before each signal
constexpr int kAnnounceMs = 1000;        // a wait this long is said on stderr

struct StreamPrinter : HostPrinter {
    std::string what; // "printer device (SHEAFOUT_PRN) 'PATH'" and the like, for reports
    int fd = -1;      // non-blocking; -1 while the device is not open yet (a FIFO without reader)
    bool bad = false; // failed: reported once, nothing taken from then on
    size_t lost = 0;  // what had not reached the device when it failed
    std::unique_ptr<uint8_t[]> buf{new uint8_t[kPrinterBuffer]};
    size_t cap = kPrinterBuffer; // buf's size
    size_t head = 0, used = 0; // the bytes not sent yet: buf[head .. head + used)
    // A regular file takes every write at once and nobody waits on its pages: its buffer
    // is kFileGather and leaves when full, at idle steps, drains and the end, and at every
    // other way out through the exit table (exit_slot), so that it costs a write a MiB.
    bool gathers = false;
    int exit_slot = -1;
    std::atomic<bool> sending{false}; // a hand-over of buf is under way (the exit step then stays out)
    void gather(); // after fd is open; left as it is when the exit table is full
    ~StreamPrinter() override;

    long offer(const uint8_t *data, size_t n) override;
    bool write(const uint8_t *data, size_t n) override; // takes all, waiting for room
    bool drained() override; // nothing left here nor in the kernel's queue (queued())
    long unsent() override;  // what is left here and in the kernel's queue
    bool flush() override; // an idle step: hands over what the device takes now
    bool failed() const override { return bad; }

    void pump(); // sends what the device takes now
    long hand(const uint8_t *data, size_t n); // what the device takes now of data; -1 failed
    void fail(const std::string &why);
    // Drops what is still buffered (an abort or a give-up): said when the job did not end
    // well, with what the kernel still holds on the way (queued()).
    void drop_rest(int status);
    // How a kind's finish begins: false when it has run already; else the rest is dropped
    // (drop_rest) and *dropped says whether anything was.
    bool finish_start(int status, bool *dropped);
    bool done = false; // finish has run
    // What the kernel still holds of the bytes handed over: a pipe's or FIFO's content, a
    // tty's or socket's output queue; 0 where it does not tell (a file, a printer driver, a
    // pty, whose queue is its far side's). A kind that knows better (a server's job that has
    // not printed yet) says so here: the pages-printed counter and the end's wait follow it.
    virtual size_t queued();
    int queue_kind = -1; // what queued() asks, found once per descriptor: kQueue*
    // A pipe whose reader has gone holds its bytes for nobody: that is a failed write.
    void check_reader();

    // The kind's own parts: making the descriptor usable (false: not yet), sending, and what
    // follows each hand-over (a socket reads what the printer says).
    virtual bool ready() { return fd >= 0; }
    virtual ssize_t put(const uint8_t *data, size_t n);
    virtual void after_pump() {}
};

// The kinds: a command (command_printer.cpp) and a socket (socket_printer.cpp). Null and
// *error when it cannot be started or connected.
std::shared_ptr<HostPrinter> start_command(const std::string &command, std::string *error, int child_out,
                                           int child_err);
std::shared_ptr<HostPrinter> connect_socket(const std::string &setting, std::string *error);
// "cups:NAME" or "cups:" (cups_printer.cpp): the job is created on the queue here.
std::shared_ptr<HostPrinter> open_queue(const std::string &setting, std::string *error);
// The name the next queue's job is titled with (its file's, as lp titles it).
void set_job_title(const char *name);

// Asks done() every few milliseconds until it says true, at most limit_ms (<0: no limit).
// Escape typed on the controlling terminal, while the program is in its foreground, ends the
// wait too. Returns 1 done, 0 out of time, -1 Escape.
int wait_or_escape(const std::function<bool()> &done, int limit_ms);

void sleep_ms(int ms);
uint64_t now_ms();

} // namespace real

#endif
