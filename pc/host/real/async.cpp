// async.cpp - one tick of asynchronous interrupt delivery, run in the SIGALRM handler.
//
// It may touch the machine only while no machine call is in progress: it then marks itself
// as one (so that machine calls made by interrupt bodies nest as usual), lets the device
// events due by the host clock happen and delivers what is pending while IF is set. When a
// call is in progress it does nothing: that call's own spend and end_call do the same work.
//
// The machine's call-depth flag (core::Machine::in_call) is requested from the machine; until
// it exists, the templates below find no such member and asynchronous delivery stays off
// (interrupts then arrive at machine calls only, which every wait loop makes).
#include "pc/host/core.h"
#include "pc/host/real/host.h"

namespace real {

volatile sig_atomic_t g_in_async = 0;

namespace {

template <class M>
auto depth_of(M &mc, int) -> decltype((int)mc.in_call) {
    return (int)mc.in_call;
}
template <class M>
int depth_of(M &, long) {
    return -1;
}
template <class M>
auto step_depth(M &mc, int by, int) -> decltype(mc.in_call = mc.in_call + by, void()) {
    mc.in_call = mc.in_call + by;
}
template <class M>
void step_depth(M &, int, long) {}

} // namespace

bool async_supported() { return depth_of(pcm::core::m(), 0) >= 0; }

void async_tick() {
    using namespace pcm::core;
    if (g_in_async)
        return;
    Machine &mc = m();
    if (depth_of(mc, 0) != 0)
        return;
    g_in_async = 1;
    step_depth(mc, 1, 0);
    advance_to(mc.time->after(mc.now_us, 0, false, UINT64_MAX), true);
    deliver();
    step_depth(mc, -1, 0);
    g_in_async = 0;
}

} // namespace real
