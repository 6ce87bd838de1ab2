// idle_wrap.cpp - the program's pc_idle calls, seen by the host clock (clock.cpp): the
// sheafout link routes them here with -Wl,--wrap=_Z7pc_idlev (pc_idle's C++ symbol).
#include "pc/host/real/host.h"

extern "C" void __real__Z7pc_idlev();

extern "C" void __wrap__Z7pc_idlev() {
    real::g_program_idle = 1;
    __real__Z7pc_idlev();
    real::g_program_idle = 0;
}
