// socket_printer.cpp - "socket://HOST[:PORT]" as the printer device: a raw TCP printer
// (AppSocket, JetDirect), port 9100 by default; HOST a name, an IPv4 address or an IPv6
// address in brackets ([::1]:9100), resolved by getaddrinfo.
//
// Connected when the job has accepted its command line, within kConnectMs over all the
// addresses the name has. The bytes are paced by the socket like any other printer's; what
// the printer sends back is read and dropped at every hand-over. A printer that closes the
// connection or resets it while the job sends is a failure that names the reason. At the end
// the write side is shut down and the printer's own close awaited, at most kCloseMs (said
// after kAnnounceMs; Escape ends the wait): a printer closes once it has the whole job.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pc/host/machine.h"
#include "pc/host/real/printer.h"
#include "pc/host/real/real.h"

namespace real {

namespace {

constexpr int kConnectMs = 10000;
constexpr int kCloseMs = 10000;
constexpr int kSendBuffer = 32768; // the kernel's share of the bytes under way (it doubles it)
constexpr const char *kDefaultPort = "9100";

struct SocketPrinter : StreamPrinter {
    bool shut = false; // our write side is shut down

    ssize_t put(const uint8_t *data, size_t n) override { return send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT); }

    // What the printer says is dropped. 1: it closed, -1: failed (errno), 0: nothing more now.
    int read_back() {
        for (;;) {
            char b[4096];
            ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (k > 0)
                continue;
            if (k == 0)
                return 1;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }
    void after_pump() override {
        int r = read_back();
        if (r > 0)
            fail(what + ": the printer closed the connection");
        else if (r < 0)
            fail(what + ": " + strerror(errno));
    }

    bool finish(int status) override {
        bool dropped;
        if (!finish_start(status, &dropped))
            return !bad;
        if (fd < 0)
            return !bad;
        if (!dropped && !bad) {
            shutdown(fd, SHUT_WR);
            int r = 0, err = 0;
            auto closed = [&] {
                r = read_back();
                err = errno;
                return r != 0;
            };
            int w = wait_or_escape(closed, kAnnounceMs);
            if (w == 0) {
                report("waiting for the " + what + " to close the connection (Escape ends the wait)");
                flush_reports();
                w = wait_or_escape(closed, kCloseMs - kAnnounceMs);
            }
            if (w == 0)
                report("the " + what + " did not close the connection within " + std::to_string(kCloseMs / 1000) +
                       " s of the end of the job");
            else if (w > 0 && r < 0)
                fail(what + ": " + strerror(err) + " at the end of the job");
        }
        ::close(fd);
        fd = -1;
        return !bad;
    }
    ~SocketPrinter() override { finish(0); }
};

// HOST[:PORT] with HOST perhaps [v6]; false when it says nothing.
bool split_address(const std::string &address, std::string *host, std::string *port) {
    *port = kDefaultPort;
    if (!address.empty() && address[0] == '[') {
        size_t end = address.find(']');
        if (end == std::string::npos)
            return false;
        *host = address.substr(1, end - 1);
        if (end + 1 < address.size()) {
            if (address[end + 1] != ':')
                return false;
            *port = address.substr(end + 2);
        }
    } else {
        size_t colon = address.rfind(':');
        if (colon != std::string::npos && address.find(':') == colon) {
            *host = address.substr(0, colon);
            *port = address.substr(colon + 1);
        } else {
            *host = address; // no port, or a bare IPv6 address
        }
    }
    if (host->empty() || port->empty() || port->find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = atol(port->c_str());
    return n > 0 && n < 65536 && port->size() <= 5;
}

// A non-blocking connect to one address, within ms. The socket, or -1 and errno.
int connect_within(const struct addrinfo *a, int ms) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0)
        return -1;
    int size = kSendBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0)
        return s;
    if (errno != EINPROGRESS) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    uint64_t t0 = now_ms();
    for (;;) {
        int left = ms - (int)(now_ms() - t0);
        if (left <= 0) {
            ::close(s);
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {s, POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0)
            break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        ::close(s);
        errno = err;
        return -1;
    }
    return s;
}

} // namespace

std::shared_ptr<HostPrinter> connect_socket(const std::string &setting, std::string *error) {
    std::string what = "printer (SHEAFOUT_PRN) '" + setting + "'";
    std::string host, port;
    if (!split_address(setting.substr(9), &host, &port)) {
        *error = "the " + what + " is no address: socket://HOST[:PORT], HOST a name, an IPv4 address or "
                 "[an IPv6 address], PORT from 1 to 65535";
        return nullptr;
    }
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (g != 0) {
        *error = "cannot connect to the " + what + ": '" + host + "': " +
                 (g == EAI_SYSTEM ? strerror(errno) : gai_strerror(g));
        return nullptr;
    }
    uint64_t t0 = now_ms();
    int s = -1, err = 0;
    for (struct addrinfo *a = found; a && s < 0; a = a->ai_next) {
        int left = kConnectMs - (int)(now_ms() - t0);
        if (left <= 0)
            break;
        s = connect_within(a, left);
        if (s < 0)
            err = errno;
    }
    freeaddrinfo(found);
    if (s < 0) {
        *error = "cannot connect to the " + what + ": " +
                 (err == ETIMEDOUT ? "no answer within " + std::to_string(kConnectMs / 1000) + " s"
                                   : std::string(strerror(err ? err : ETIMEDOUT)));
        return nullptr;
    }
    auto p = std::make_shared<SocketPrinter>();
    p->what = what;
    p->fd = s;
    return p;
}

} // namespace real
