// memory.h - how much the process holds, for the soak tests: the heap in use (the C
// library's count, or AddressSanitizer's own when it replaces the allocator) and the
// resident set. Under AddressSanitizer freed blocks wait in a quarantine, so the resident
// set says nothing about leaks there.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif

#ifdef SOAK_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void); // the ASan runtime's count
inline size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
constexpr bool kResidentSetMeansSomething = false;
#else
inline size_t heap_in_use() { return mallinfo2().uordblks; }
constexpr bool kResidentSetMeansSomething = true;
#endif

inline long rss_kb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
