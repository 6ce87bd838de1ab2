// key_reader.cpp - the user's keys into the BIOS keyboard buffer.
//
// With the screen: a reader thread takes bytes from the terminal in raw mode, turns them into
// BIOS key words (keys.cpp; a lone ESC after kEscQuietMs of quiet is Escape) and queues them
// in a ring; the screen's poller moves them into the BIOS buffer, so a poll that finds
// nothing costs no system call. Ctrl-C is Ctrl-Break: the key word 0 goes to the program
// (its abort sequence runs, status 0, however long the drain of a serial port takes); a
// second Ctrl-C raises SIGINT, which ends the program at once (for a program stuck in a
// wait that does not look at keys, such as a printer holding CTS off with the ring full).
//
// Without the screen at a terminal the terminal stays as it is (cooked, echoing) and Ctrl-C
// arrives as SIGINT: the first one is Ctrl-Break for the program, as above, the second ends
// it at once. The signal thread only sets a flag; a poller puts the key in the buffer.
//
// With no keyboard at all (no terminal, or no screen) the host clock's idle step puts Enter
// in an empty BIOS buffer (set_keyless, clock.cpp), so the program is never left waiting.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "pc/host/linux/process/process.h"
#include "pc/host/linux/terminal/terminal.h"
#include "pc/host/machine/machine.h"
#include "pc/hw.h"

namespace real {

namespace {

constexpr int kEscQuietMs = 30; // a lone ESC: no further byte within this time

// The reader thread touches fd, stop and the producer's end of words; the main thread the rest.
struct Keys {
    Ring<uint16_t, 256> words;             // key words from the reader thread to the poller
    std::thread thread;
    int fd = -1;                           // the terminal
    int stop = -1;                         // eventfd: the reader thread ends
    std::atomic<bool> break_as_key{false}; // no screen: the first SIGINT is Ctrl-Break
    std::atomic<int> break_seen{0};        // it came (signal thread); the poller puts it in the buffer
    bool break_pushed = false;
};
Keys g_keys;

void reader() {
    KeyParser parser;
    bool broke = false; // Ctrl-C was pressed once
    for (;;) {
        int timeout = key_pending(&parser) ? kEscQuietMs : -1;
        struct pollfd p[2] = {{g_keys.fd, POLLIN, 0}, {g_keys.stop, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            return;
        KeyBatch batch;
        int n = 0;
        if (p[0].revents & POLLIN) {
            n = read_keys(g_keys.fd, &parser, &batch);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                if (errno == EIO && tcgetpgrp(g_keys.fd) != getpgrp()) {
                    poll(nullptr, 0, 100); // in the background for a moment: not gone
                    continue;
                }
                kill(getpid(), SIGHUP); // the terminal went away
                return;
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            kill(getpid(), SIGHUP);
            return;
        } else if (r == 0 && key_pending(&parser)) {
            n = flush_escape(&parser, batch.words, kKeyRead + 1);
        }
        if (batch.ctrl_c) {
            if (broke) {
                kill(getpid(), SIGINT);
                return;
            }
            broke = true;
        }
        for (int i = 0; i < n; i++)
            g_keys.words.push(batch.words[i]);
        if (n > 0)
            wake_idle();
    }
}

// Ctrl-Break as the BIOS takes it: the buffer emptied, then the word 0 stored, so that a key
// typed before it (or the Enter of a keyless run) does not hide it from a program that only
// looks at the next key.
void push_break() {
    pcm::poke_word(BDA_SEG, BDA_KBD_TAIL, pcm::peek_word(BDA_SEG, BDA_KBD_HEAD));
    pcm::push_key(KEY_CTRL_BREAK);
}

} // namespace

void start_keys(int fd) {
    g_keys.fd = fd;
    g_keys.stop = eventfd(0, EFD_CLOEXEC);
    g_keys.thread = start_host_thread(reader);
}

void stop_keys() {
    if (!g_keys.thread.joinable())
        return;
    uint64_t one = 1;
    ssize_t k = ::write(g_keys.stop, &one, sizeof one);
    (void)k;
    g_keys.thread.join();
    ::close(g_keys.stop);
    g_keys.stop = -1;
}

void keys_to_bios() {
    uint16_t w;
    while (!g_keys.words.empty() && pcm::keys_waiting() < 15 && g_keys.words.pop(&w)) {
        if (w == KEY_CTRL_BREAK)
            push_break();
        else
            pcm::push_key(w);
    }
}

// ---- without the screen ----

bool at_terminal() {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ours = tcgetpgrp(fd) == getpgrp(); // Ctrl-C reaches this process group
    ::close(fd);
    return ours;
}

namespace {

// On the signal thread: the first SIGINT while the program takes it as Ctrl-Break.
bool interrupt_as_break() {
    int expect = 0;
    if (!g_keys.break_as_key.load() || !g_keys.break_seen.compare_exchange_strong(expect, 1))
        return false;
    wake_idle();
    return true;
}

} // namespace

void ctrl_c_aborts(bool on) {
    set_break_filter(interrupt_as_break);
    g_keys.break_as_key = false;
    if (!on)
        return;
    g_keys.break_seen = 0;
    g_keys.break_pushed = false;
    g_keys.break_as_key = true;
    pcm::add_poller([](uint64_t) {
        if (g_keys.break_seen && !g_keys.break_pushed) {
            g_keys.break_pushed = true;
            push_break();
        }
    });
}

} // namespace real
