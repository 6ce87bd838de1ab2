// files.cpp - the file and report services of pc/pc.h on Linux: regular files, their
// stamps, the C library's reasons, and the reports of the program.
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/host/machine/core.h"
#include "pc/host/machine/machine.h"
#include "pc/host/machine/reports.h"
#include "pc/pc.h"

namespace {

// Collects reports only while no sink is set. reports() hands out this very vector, so a reference
// a caller holds sees later additions and is emptied by clear_reports().
std::vector<std::string> g_reports;
void (*g_sink)(const std::string &) = nullptr;
// Holds -2 until pc_will_use stores a device, and again after clear_reports().
int g_will_use = -2;
std::function<int16_t(int16_t)> g_opener;
std::function<FILE *(const char *)> g_open_hook;
std::function<bool(int)> g_read_waiter;
void (*g_wait_notice)(int16_t) = nullptr;

// A list read from a pipe or a device: each read waits through the read waiter first.
ssize_t waited_read(void *c, char *buf, size_t n)
{
    // The cookie is the stream pc_open_list opened. Only its descriptor is read, so its own buffer
    // stays empty and no bytes are held back there.
    FILE *f = (FILE *)c;
    if (g_read_waiter && !g_read_waiter(fileno(f))) {
        // A waiter that returns false makes the read fail, not end: the list's reader sees a
        // stream error with ECANCELED instead of an end of file.
        errno = ECANCELED;
        return -1;
    }
    ssize_t k;
    do
        k = read(fileno(f), buf, n);
    while (k < 0 && errno == EINTR);
    return k;
}

// Closing the wrapper closes the stream beneath it, so the caller has one stream to close.
int waited_close(void *c) { return fclose((FILE *)c); }
struct {
    uint64_t dev, ino; // both 0: the printer is no regular file
} g_printer_file;

} // namespace

// Returns null with *why set on failure; *why is left untouched on success. A stream from the open
// hook skips every check below, while a null from the hook falls through to the ordinary open.
FILE *pc_open_regular(const char *name, const char **why)
{
    if (g_open_hook)
        if (FILE *f = g_open_hook(name))
            return f;
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    // The checks look at the open descriptor, not the name, so they hold for the very file that
    // will be read. Each reason is taken before close, which may change errno.
    if (fstat(fd, &st) != 0) {
        *why = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
        close(fd);
        return nullptr;
    }
    if ((g_printer_file.dev || g_printer_file.ino) && (uint64_t)st.st_dev == g_printer_file.dev &&
        (uint64_t)st.st_ino == g_printer_file.ino) {
        *why = "is the printer file";
        close(fd);
        return nullptr;
    }
    // The flag was needed only for the open; it is cleared before the stream is handed out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        *why = strerror(errno);
        close(fd);
    }
    return f;
}

void pc_on_wait(void (*notice)(int16_t waiting)) { g_wait_notice = notice; }

FILE *pc_open_list(const char *name)
{
    FILE *f = fopen(name, "r");
    struct stat st;
    // Testing f first keeps fileno off a null pointer. Without a waiter, or for a regular file or
    // directory, the plain stream is returned.
    if (!f || !g_read_waiter || fstat(fileno(f), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return f;
    cookie_io_functions_t io = {};
    io.read = waited_read;
    io.close = waited_close;
    FILE *w = fopencookie(f, "r", io);
    if (!w)
        return f;
    return w;
}

int16_t pc_is_printer_file(FILE *file)
{
    struct stat st;
    return (g_printer_file.dev || g_printer_file.ino) && fstat(fileno(file), &st) == 0 &&
           (uint64_t)st.st_dev == g_printer_file.dev && (uint64_t)st.st_ino == g_printer_file.ino;
}

// Returns -1 and leaves the stamp unwritten on failure. The size is split into 32-bit halves:
// 5368709120 bytes (5 GiB) gives size_high 1 and size_low 1073741824.
int16_t pc_file_stamp(FILE *file, pc_stamp *stamp)
{
    struct stat st;
    if (pcm::core::view_faulted(file) || fstat(fileno(file), &st) != 0)
        return -1;
    uint64_t size = (uint64_t)st.st_size;
    stamp->size_low = (uint32_t)size;
    stamp->size_high = (uint32_t)(size >> 32);
    stamp->time = (uint32_t)st.st_mtim.tv_sec;
    stamp->time_part = (uint32_t)st.st_mtim.tv_nsec;
    stamp->status = (uint32_t)st.st_ctim.tv_sec;
    stamp->status_part = (uint32_t)st.st_ctim.tv_nsec;
    stamp->node_low = (uint32_t)st.st_ino;
    stamp->node_high = (uint32_t)((uint64_t)st.st_ino >> 32);
    stamp->device = (uint32_t)st.st_dev;
    return 0;
}

// Returns the bytes read, fewer than n at end of file, or -1 on error. With a descriptor, pread
// leaves the file position alone; a memory stream is moved by the seek.
int32_t pc_read_at(FILE *file, int32_t at, char *buf, uint16_t n)
{
    int fd = fileno(file);
    if (fd < 0) { // a stream on memory: through the stream
        if (fseek(file, (long)at, SEEK_SET) != 0)
            return -1;
        size_t got = fread(buf, 1, n, file);
        return got < n && ferror(file) ? -1 : (int32_t)got;
    }
    uint16_t got = 0;
    // One pread may return less than asked, so reading goes on until n bytes or end of file: with
    // 60 bytes left and n 100, the passes give 60, then 0, and the result is 60.
    while (got < n) {
        ssize_t r = pread(fd, buf + got, (size_t)(n - got), (off_t)at + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got = (uint16_t)(got + r);
    }
    return got;
}

// Reads errno as it stands, so call it before anything else can change it.
const char *pc_last_error(void) { return strerror(errno); }

void pc_report(const char *text)
{
    if (g_sink)
        g_sink(text);
    else
        g_reports.push_back(text);
}

void pc_reportf(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up args, so the formatting pass needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The measured length excludes the terminator: "%d" with 42 gives n = 2, a two-character
    // string and a limit of 3 below. An empty or failed format still reports an empty text.
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    pc_report(text.c_str());
}

const char *pc_device_help(void)
{
    return "\nOn Linux the devices are wired by the environment:\n"
           "  SHEAFOUT_PRN    a path, |command, socket://HOST[:PORT] (9100) or cups:QUEUE\n"
           "                  (--printers lists queues); default /dev/usb/lp0 or /dev/lp0\n"
           "  SHEAFOUT_COM1   COM1's line: a tty path or file:PATH (default /dev/ttyS0)\n"
           "  SHEAFOUT_COM2   COM2's line (default /dev/ttyS1)\n"
           "  SHEAFOUT_VIDEO  mono, cga, ega (default)  SHEAFOUT_SCREEN tty (default), none\n"
           "  SHEAFOUT_STALL_LIMIT  seconds a stalled printer is waited for (default: ever)\n";
}

int16_t pc_will_use(int16_t device)
{
    // Recorded before the opener runs, so will_use() shows the device even when the opener fails.
    // With no opener the result is 0.
    g_will_use = device;
    return g_opener ? g_opener(device) : (int16_t)0;
}

void pc_will_print(const char *name)
{
    if (pcm::core::m().printer)
        pcm::core::m().printer->title(name);
}

const char *pc_printer_note(int16_t again)
{
    return pcm::core::m().printer ? pcm::core::m().printer->note(again != 0) : nullptr;
}

int16_t pc_job_aborted(void)
{
    return pcm::core::m().printer && pcm::core::m().printer->aborted() ? 1 : 0;
}

namespace pcm {

const std::vector<std::string> &reports() { return g_reports; }
void clear_reports() {
    g_reports.clear();
    g_will_use = -2;
}
int will_use() { return g_will_use; }
void set_device_opener(std::function<int16_t(int16_t device)> opener) { g_opener = std::move(opener); }
void set_report_sink(void (*sink)(const std::string &text)) { g_sink = sink; }
// Passing 0 for both turns the printer file checks off.
void set_printer_file(uint64_t dev, uint64_t ino) { g_printer_file = {dev, ino}; }
void set_open_hook(std::function<FILE *(const char *name)> hook) { g_open_hook = std::move(hook); }
void set_read_waiter(std::function<bool(int fd)> waiter) { g_read_waiter = std::move(waiter); }
void (*wait_notice())(int16_t) { return g_wait_notice; }

} // namespace pcm
