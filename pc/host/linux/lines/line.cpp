// line.cpp - a UART's line for real use: a host tty (tty_line.cpp, line_io.cpp) or a file
// that acts as a printer which is always ready (file_line.cpp), chosen by its setting; and
// what the lines share (a line that failed, the screen's terminal refused as a line).
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "pc/host/linux/lines/lines.h"

namespace real {

namespace {

struct Lines {
    std::atomic<bool> any_failed{false}; // a line failed, or could not be opened on first use
    bool refuse_screen = false;          // the screen is shown: its terminal is no line
};
Lines g_lines;

// Whether fd is the terminal the screen is on: the controlling terminal (the screen opens
// /dev/tty), or standard output when that is a tty (the screen's other choice).
bool is_screen_terminal(int fd) {
    pid_t sid = getsid(0);
    if (sid > 0 && tcgetsid(fd) == sid)
        return true;
    struct stat a, b;
    return isatty(1) && fstat(fd, &a) == 0 && fstat(1, &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

} // namespace

void mark_line_failed() { g_lines.any_failed = true; }

void line_open_failed(const std::string &error) {
    mark_line_failed();
    report(error);
}

bool refused_as_screen(int fd) { return g_lines.refuse_screen && is_screen_terminal(fd); }

unsigned termios_speed(uint32_t baud) {
    static const struct {
        uint32_t baud;
        speed_t code;
    } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
                 {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
                 {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
                 {57600, B57600}, {115200, B115200}};
    for (const auto &e : table)
        if (e.baud == baud)
            return (unsigned)e.code;
    return 0;
}

std::shared_ptr<HostLine> make_line(const std::string &setting, const std::string &name) {
    if (setting.compare(0, 5, "file:") == 0) {
        auto l = std::make_shared<FileLine>();
        l->path = setting.substr(5);
        l->name = name;
        return l;
    }
    auto l = std::make_shared<TtyLine>();
    l->path = setting;
    l->name = name;
    return l;
}

void refuse_screen_terminal(bool on) { g_lines.refuse_screen = on; }

bool line_failed_early() { return g_lines.any_failed.load(); }

} // namespace real
