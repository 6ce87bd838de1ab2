// ring.h - a single-producer single-consumer byte ring between a host thread and the
// machine. Lock-free and allocation-free after construction, so either end may run inside a
// signal handler. Holds Size - 1 items; Size is a power of two.
#ifndef PC_HOST_REAL_RING_H
#define PC_HOST_REAL_RING_H

#include <stdint.h>

#include <atomic>

namespace real {

template <typename T, uint32_t Size>
struct Ring {
    static_assert((Size & (Size - 1)) == 0, "Size must be a power of two");
    T items[Size];
    std::atomic<uint32_t> in{0};  // written by the producer only
    std::atomic<uint32_t> out{0}; // written by the consumer only

    uint32_t count() const { return (in.load(std::memory_order_acquire) - out.load(std::memory_order_acquire)) & (Size - 1); }
    bool empty() const { return count() == 0; }
    bool push(T v) {
        uint32_t i = in.load(std::memory_order_relaxed);
        if (((i + 1) & (Size - 1)) == (out.load(std::memory_order_acquire) & (Size - 1)))
            return false; // full
        items[i & (Size - 1)] = v;
        in.store((i + 1) & (Size - 1), std::memory_order_release);
        return true;
    }
    bool pop(T *v) {
        uint32_t o = out.load(std::memory_order_relaxed);
        if (o == in.load(std::memory_order_acquire))
            return false;
        *v = items[o];
        out.store((o + 1) & (Size - 1), std::memory_order_release);
        return true;
    }
    // The consumer's view of the next run of items without taking them.
    uint32_t peek_run(const T **p) const {
        uint32_t o = out.load(std::memory_order_relaxed), i = in.load(std::memory_order_acquire);
        *p = &items[o];
        return i >= o ? i - o : Size - o;
    }
    void drop(uint32_t n) { out.store((out.load(std::memory_order_relaxed) + n) & (Size - 1), std::memory_order_release); }
    static constexpr uint32_t capacity() { return Size - 1; }
};

} // namespace real

#endif
