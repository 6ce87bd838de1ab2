// views.cpp - a regular file's bytes shown where they lie (pc_view_at of pc.h): a mapping of
// a few MiB of the file that moves with the reader, so that the scan of a file costs no copy
// and the memory it takes stays small whatever the file's size.
//
// A page of the mapping that cannot be had faults (SIGBUS): the file was cut short under it,
// or its disk failed. The handler puts zero pages over the rest of the mapping, so that the
// reader goes on, and from then until the view is let go the file has no stamp: a look at it
// finds it changed, and nothing read after the fault leaves. The next call finds the file's
// new end, or says that it could not be read. A fault elsewhere goes to the handler before.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "pc/host/machine/core.h"
#include "pc/host/machine/machine.h"
#include "pc/pc.h"

namespace {

// A mapping is kChunk bytes of the file from a multiple of kAlign, at an address that is one
// too: the page cache's large pages are then mapped whole, a fault for each.
constexpr off_t kAlign = 2 << 20;
constexpr off_t kChunk = 4 * kAlign;

struct View {
    FILE *file = nullptr;
    int fd = -1;
    off_t size = 0;        // the file's size at the last look
    char *map = nullptr;   // len bytes of the file from offset from
    size_t len = 0;
    off_t from = 0;
};
View g_view;
std::atomic<int> g_faulted{0};  // 1: a fault replaced pages of the view's file (cut short);
                                 // 2: pages the file still holds (its disk failed)
std::atomic<int> g_fault_fd{-1}; // the descriptor of the file the fault was in
std::atomic<int> g_zeroed{0};    // 1: the mapping holds zero pages a fault put there
struct sigaction g_prior;          // the SIGBUS handler before the guard's
long g_page = 0;

void on_bus(int sig, siginfo_t *info, void *context)
{
    // The fault is on the thread that reads the view, so the record stands still meanwhile.
    char *addr = static_cast<char *>(info->si_addr);
    char *map = g_view.map;
    if (map && addr >= map && addr < map + g_view.len) {
        size_t skip = (size_t)(addr - map) / (size_t)g_page * (size_t)g_page;
        struct stat st;
        int lost = fstat(g_view.fd, &st) == 0 && g_view.from + (off_t)skip < st.st_size;
        if (mmap(map + skip, g_view.len - skip, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            g_fault_fd.store(g_view.fd);
            g_zeroed.store(1);
            if (g_faulted.load() < 2)
                g_faulted.store(lost ? 2 : 1);
            return;
        }
    }
    if (g_prior.sa_flags & SA_SIGINFO) {
        g_prior.sa_sigaction(sig, info, context);
        return;
    }
    if (g_prior.sa_handler != SIG_DFL && g_prior.sa_handler != SIG_IGN) {
        g_prior.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL); // the access faults again and ends the program as it would have
}

// The guard goes in front of whatever handles SIGBUS now, once a mapping stands.
void guard()
{
    struct sigaction now;
    if (sigaction(SIGBUS, nullptr, &now) != 0 || ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_bus))
        return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigaction(SIGBUS, &sa, &g_prior) != 0)
        g_prior = now;
}

void unmap()
{
    if (g_view.map)
        munmap(g_view.map, g_view.len);
    g_view.map = nullptr;
    g_view.len = 0;
}

// A chunk that holds [at, end) (at most kAlign bytes): from at onwards, or, when the reader
// went back before the last one (pages go out last first), up to end.
bool map_for(off_t at, off_t end)
{
    bool back = g_view.map && at < g_view.from;
    off_t from = back ? (end > kChunk - kAlign ? end - (kChunk - kAlign) : 0) : at;
    from -= from % kAlign;
    off_t to = from + kChunk < g_view.size ? from + kChunk : g_view.size;
    unmap();
    size_t len = (size_t)(to - from);
    // Room for an aligned start, taken back around the mapping once it stands there.
    size_t room = len + (size_t)kAlign;
    void *r = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED)
        return false;
    char *lo = static_cast<char *>(r);
    char *at_ = lo + ((size_t)kAlign - (uintptr_t)lo % (size_t)kAlign) % (size_t)kAlign;
    void *p = mmap(at_, len, PROT_READ, MAP_PRIVATE | MAP_FIXED, g_view.fd, from);
    if (p == MAP_FAILED) {
        munmap(r, room);
        return false;
    }
    size_t mapped = (len + (size_t)g_page - 1) / (size_t)g_page * (size_t)g_page;
    if (at_ > lo)
        munmap(lo, (size_t)(at_ - lo));
    if (lo + room > at_ + mapped)
        munmap(at_ + mapped, (size_t)(lo + room - (at_ + mapped)));
    g_view.map = at_;
    g_view.len = len;
    g_view.from = from;
    guard();
    return true;
}

char g_nothing; // where no bytes are shown: the end of the file
pcm::ViewsShown g_shown;

} // namespace

const char *pc_view_at(FILE *file, int32_t at, uint16_t n, int32_t *got)
{
    *got = 0;
    int fd = fileno(file);
    if (fd < 0)
        return nullptr;
    if (!g_page)
        g_page = sysconf(_SC_PAGESIZE);
    off_t want = (off_t)at + n;
    if (g_faulted.load() == 2 && g_view.file == file) {
        errno = EIO;
        *got = -1;
        return nullptr;
    }
    int zeroed = g_zeroed.exchange(0);
    if (g_view.file != file || g_view.fd != fd || zeroed || want > g_view.size) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            *got = -1;
            return nullptr;
        }
        if (g_view.file != file || g_view.fd != fd) {
            // Shown only where its size tells what it holds and its file system maps it:
            // an empty file, and one of /proc (its size 0) or one that cannot be mapped,
            // are read.
            pc_view_end();
            if (!S_ISREG(st.st_mode) || st.st_size <= 0)
                return nullptr;
            g_view.fd = fd;
            g_view.size = st.st_size; // what map_for maps up to
            if (!map_for(at < st.st_size ? at : 0, at < st.st_size ? at + 1 : 1)) {
                g_view.fd = -1;
                return nullptr;
            }
            g_view.file = file;
        }
        g_view.size = st.st_size; // a file that grew shows its new bytes
        if (zeroed)
            unmap(); // its zero pages are not the file's
    }
    off_t end = want < g_view.size ? want : g_view.size;
    if (end <= (off_t)at)
        return &g_nothing;
    if ((!g_view.map || at < g_view.from || end > g_view.from + (off_t)g_view.len) && !map_for(at, end)) {
        *got = -1;
        return nullptr;
    }
    *got = (int32_t)(end - at);
    g_shown.views++;
    g_shown.bytes += (uint64_t)*got;
    return g_view.map + (at - g_view.from);
}

void pc_view_end(void)
{
    unmap();
    g_view.file = nullptr;
    g_view.fd = -1;
    g_view.size = 0;
    g_faulted.store(0);
    g_fault_fd.store(-1);
    g_zeroed.store(0);
}

const char *pc_view_lost(FILE *file)
{
    return g_faulted.load() == 2 && g_view.file == file ? strerror(EIO) : nullptr;
}

bool pcm::core::view_faulted(FILE *file)
{
    return g_faulted.load() != 0 && g_fault_fd.load() == fileno(file);
}

pcm::ViewsShown pcm::views_shown() { return g_shown; }
