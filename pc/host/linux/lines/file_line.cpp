// file_line.cpp - "file:PATH" as a serial line: a printer that is always ready (CTS and DSR
// on once the file is open), every byte appended to the file as it leaves the UART. A write
// that fails (a full disk, /dev/full, the file size limit) is remembered with its reason and
// reported when the line closes; the run then ends non-zero.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "pc/host/linux/lines/lines.h"
#include "pc/hw.h"

namespace real {

bool FileLine::open(std::string *error) {
    if (fd >= 0)
        return true;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = "cannot open " + name + " (SHEAFOUT_" + name + ") 'file:" + path + "': " + strerror(errno);
        return false;
    }
    return true;
}

void FileLine::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (write_errno)
        report(name + " (SHEAFOUT_" + name + ") 'file:" + path + "': write failed: " + strerror(write_errno) +
               "; bytes were lost");
}

void FileLine::format(uint32_t baud, int, char, int, uint64_t) {
    if (baud)
        open_on_first_use(this);
}

void FileLine::control(bool dtr, bool rts, uint64_t) {
    if (dtr || rts)
        open_on_first_use(this);
}

void FileLine::sent(uint8_t byte, uint64_t) {
    open_on_first_use(this);
    if (fd < 0)
        return;
    for (;;) {
        ssize_t k = ::write(fd, &byte, 1);
        if (k == 1)
            return;
        if (k < 0 && errno == EINTR)
            continue;
        if (!write_errno)
            write_errno = k < 0 ? errno : EIO;
        mark_line_failed();
        return;
    }
}

uint8_t FileLine::modem(uint64_t) { return fd >= 0 ? (uint8_t)(UART_MSR_CTS | UART_MSR_DSR) : 0; }

} // namespace real
