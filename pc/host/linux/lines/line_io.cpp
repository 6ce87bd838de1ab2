// line_io.cpp - a tty line's I/O thread: it moves bytes between the tty and the line's two
// lock-free rings, so that the machine's side never waits for the tty.
//
// It writes what the transmit ring holds as the tty takes it, looking at the ring every
// kIoPeriodMs by itself and at once when poked (bytes piling up, room made in the receive
// ring, the end); it reads what arrives into the receive ring while there is room, and wakes
// the main thread from an idle sleep. A tty that goes away (a pty whose far side closed, an
// adapter unplugged: POLLHUP, EIO, ENXIO) is seen here at once; gone() tells the main
// thread, which reports it and ends the run (session.cpp). All signals are blocked here from its start
// (start_host_thread).
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "pc/host/linux/lines/lines.h"

namespace real {

void TtyLine::start_io() {
    stop = false;
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    io = start_host_thread([this] { run_io(); });
}

void TtyLine::stop_io() {
    stop = true;
    poke();
    if (io.joinable())
        io.join();
    ::close(wake);
    wake = -1;
}

void TtyLine::poke() {
    if (wake >= 0) {
        uint64_t one = 1;
        ssize_t k = ::write(wake, &one, sizeof one);
        (void)k;
    }
}

void TtyLine::run_io() {
    while (!stop) {
        struct pollfd p[2];
        p[0].fd = hangup ? -1 : fd;
        p[0].events = (short)((rx.count() < rx.capacity() ? POLLIN : 0) | (tx.empty() ? 0 : POLLOUT));
        p[0].revents = 0;
        p[1].fd = wake;
        p[1].events = POLLIN;
        p[1].revents = 0;
        if (poll(p, 2, kIoPeriodMs) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t k = ::read(wake, &v, sizeof v);
            (void)k;
        }
        ssize_t got = 0;
        if (p[0].revents & POLLIN) {
            uint8_t buf[512];
            uint32_t room = rx.capacity() - rx.count();
            ssize_t k = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
            for (ssize_t i = 0; i < k; i++)
                rx.push(buf[i]);
            if (k > 0)
                wake_idle();
            else if (k < 0 && errno != EAGAIN && errno != EINTR)
                went_away(errno); // EIO: a pty whose far side closed, an adapter unplugged
            got = k;
        }
        if (p[0].revents & POLLOUT) {
            const uint8_t *run;
            uint32_t n = tx.peek_run(&run);
            ssize_t k = n ? ::write(fd, run, n) : 0;
            if (k > 0)
                tx.drop((uint32_t)k);
            else if (k < 0 && errno != EAGAIN && errno != EINTR)
                went_away(errno);
        }
        // The peer is gone (a pty's other side closed): lines down, once what it sent
        // before is read.
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && got <= 0)
            went_away(0);
    }
}

void TtyLine::went_away(int e) {
    if (hangup)
        return;
    hangup_errno = e;
    hangup = true;
    wake_idle(); // the main thread looks at once, also from a sleep
}

} // namespace real
