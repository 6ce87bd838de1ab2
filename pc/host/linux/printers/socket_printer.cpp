// socket_printer.cpp - "socket://HOST[:PORT]" as the printer device: a raw TCP printer
// (AppSocket, JetDirect), port 9100 by default; HOST a name, an IPv4 address or an IPv6
// address in brackets ([::1]:9100), resolved by getaddrinfo.
//
// Connected when the job has accepted its command line, within kConnectMs over all the
// addresses the name has, raced as RFC 8305 says (a dead address ahead of a working one
// costs kStaggerMs, not the whole time). A bare IPv6 address (a second colon, no brackets)
// is refused: its port could not be told from the address. The bytes are paced by the
// socket like any other printer's; what the printer sends back is read and dropped at every
// hand-over. A printer that closes the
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

#include <vector>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/process/process.h"
#include "pc/host/machine/machine.h"

namespace real {

namespace {

constexpr int kConnectMs = 10000; // over all the addresses of a name
constexpr int kStaggerMs = 250;   // between the starts of two attempts (RFC 8305's Connection Attempt Delay)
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

// HOST[:PORT] with HOST perhaps [v6]; false and *why when it says nothing.
bool split_address(const std::string &address, std::string *host, std::string *port, std::string *why) {
    *port = kDefaultPort;
    *why = "socket://HOST[:PORT], HOST a name, an IPv4 address or [an IPv6 address], PORT from 1 to 65535";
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
        if (colon != std::string::npos && address.find(':') != colon) {
            // ::1:9115 is the address ::1 on port 9115, or ::1:9115 on 9100: never guessed.
            *why = "an IPv6 address goes in brackets, socket://[ADDRESS]:PORT (socket://[::1]:9100)";
            return false;
        }
        if (colon != std::string::npos) {
            *host = address.substr(0, colon);
            *port = address.substr(colon + 1);
        } else {
            *host = address;
        }
    }
    if (host->empty() || port->empty() || port->find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = atol(port->c_str());
    return n > 0 && n < 65536 && port->size() <= 5;
}

// An address as the user would write it: 127.0.0.1:9100, [::1]:9100.
std::string address_text(const struct addrinfo *a) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    int flags = NI_NUMERICHOST | NI_NUMERICSERV;
    if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv, flags) != 0)
        return "?";
    return a->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// The order of the attempts: the families taken in turn, the resolver's first family
// first, each family in the resolver's order.
std::vector<const struct addrinfo *> interleaved(const struct addrinfo *found) {
    std::vector<const struct addrinfo *> first, other;
    for (const struct addrinfo *a = found; a; a = a->ai_next)
        (a->ai_family == found->ai_family ? first : other).push_back(a);
    std::vector<const struct addrinfo *> order;
    for (size_t i = 0; i < first.size() || i < other.size(); i++) {
        if (i < first.size())
            order.push_back(first[i]);
        if (i < other.size())
            order.push_back(other[i]);
    }
    return order;
}

struct Attempt {
    const struct addrinfo *a;
    int fd;          // the socket while the connect is under way, else -1
    std::string why; // why it failed ("" while under way, or for the winner)
};

// Starts a non-blocking connect: the socket when it is connected or under way (*now says
// which), else -1 and errno.
int start_connect(const struct addrinfo *a, bool *now) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0)
        return -1;
    int size = kSendBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    *now = connect(s, a->ai_addr, a->ai_addrlen) == 0;
    if (*now || errno == EINPROGRESS)
        return s;
    int e = errno;
    ::close(s);
    errno = e;
    return -1;
}

// The addresses raced (RFC 8305): each started kStaggerMs after the last while the earlier
// ones are still under way (at once when none is), all of them polled together; the first
// to connect wins and the others are closed; kConnectMs over them all. The winner's socket,
// or -1 with *why naming each address tried and its reason.
int race(const std::vector<const struct addrinfo *> &order, std::string *why) {
    std::vector<Attempt> tries;
    size_t next = 0;
    uint64_t t0 = now_ms(), next_start = t0;
    int winner = -1;
    while (winner < 0) {
        uint64_t t = now_ms();
        if (t - t0 >= (uint64_t)kConnectMs)
            break;
        size_t under_way = 0;
        for (const Attempt &a : tries)
            under_way += a.fd >= 0;
        if (next < order.size() && (t >= next_start || under_way == 0)) {
            bool now = false;
            int s = start_connect(order[next], &now);
            tries.push_back({order[next], s, s < 0 ? strerror(errno) : ""});
            next++;
            next_start = now_ms() + kStaggerMs;
            if (now) {
                winner = s;
                tries.back().fd = -1;
            }
            continue;
        }
        if (under_way == 0)
            break; // every address has failed
        uint64_t until = t0 + kConnectMs;
        if (next < order.size() && next_start < until)
            until = next_start;
        std::vector<struct pollfd> p;
        std::vector<Attempt *> polled;
        for (Attempt &a : tries)
            if (a.fd >= 0) {
                p.push_back({a.fd, POLLOUT, 0});
                polled.push_back(&a);
            }
        int r = poll(p.data(), p.size(), until > t ? (int)(until - t) : 0);
        if (r <= 0)
            continue; // EINTR or the next start: looked at again above
        for (size_t i = 0; i < p.size(); i++) {
            if (!p[i].revents)
                continue;
            Attempt &a = *polled[i];
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            if (err == 0 && winner < 0) {
                winner = a.fd;
                a.fd = -1;
            } else if (err != 0) {
                a.why = strerror(err);
                ::close(a.fd);
                a.fd = -1;
                next_start = now_ms(); // a failure starts the next one at once
            }
        }
    }
    why->clear();
    for (Attempt &a : tries) {
        if (a.fd >= 0) {
            ::close(a.fd); // beaten, or out of time
            a.fd = -1;
            if (winner < 0)
                a.why = "no answer within " + std::to_string(kConnectMs / 1000) + " s";
        }
        if (winner < 0)
            *why += (why->empty() ? "" : "; ") + address_text(a.a) + ": " + a.why;
    }
    for (; winner < 0 && next < order.size(); next++)
        *why += (why->empty() ? "" : "; ") + address_text(order[next]) + ": not tried within " +
                std::to_string(kConnectMs / 1000) + " s";
    return winner;
}

} // namespace

std::shared_ptr<HostPrinter> connect_socket(const std::string &setting, std::string *error) {
    std::string what = "printer (SHEAFOUT_PRN) '" + setting + "'";
    std::string host, port, why;
    if (!split_address(setting.substr(9), &host, &port, &why)) {
        *error = "the " + what + " is no address: " + why;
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
    int s = race(interleaved(found), &why);
    freeaddrinfo(found);
    if (s < 0) {
        *error = "cannot connect to the " + what + ": " + why;
        return nullptr;
    }
    auto p = std::make_shared<SocketPrinter>();
    p->what = what;
    p->fd = s;
    return p;
}

} // namespace real
