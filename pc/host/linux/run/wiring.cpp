// wiring.cpp - which host device stands behind each device of the emulated PC, from the
// environment.
//
//   SHEAFOUT_PRN     printer device (handle 4): a path (created if missing, appended to; a
//                    FIFO), |command or socket://HOST[:PORT]; default the first of
//                    /dev/usb/lp0, /dev/lp0 that exists
//   SHEAFOUT_COM1/2  a tty path or file:PATH; default /dev/ttyS0, /dev/ttyS1
//   SHEAFOUT_VIDEO   mono | cga | ega (default)
//   SHEAFOUT_SCREEN  tty (default when there is one) | none
//   SHEAFOUT_STALL_LIMIT  seconds a printer may take nothing before the job gives up
//                    (1 to 32000; default: no bound, the job waits as a print queue does)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "pc/host/linux/printers/printer.h"
#include "pc/host/linux/run/run.h"

namespace real {

namespace {

const char *env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

} // namespace

bool read_wiring(Wiring *w, std::string *error) {
    if (const char *p = env("SHEAFOUT_PRN")) {
        w->prn = p;
        w->prn_default = false;
    } else {
        w->prn = default_printer_path();
        w->prn_default = true;
    }
    static const char *const com_vars[2] = {"SHEAFOUT_COM1", "SHEAFOUT_COM2"};
    static const char *const com_defaults[2] = {"/dev/ttyS0", "/dev/ttyS1"};
    for (int k = 0; k < 2; k++) {
        const char *c = env(com_vars[k]);
        w->com[k] = c ? c : com_defaults[k];
    }
    if (const char *v = env("SHEAFOUT_VIDEO")) {
        std::string s = v;
        if (s == "mono")
            w->adapter = pcm::Adapter::mono;
        else if (s == "cga")
            w->adapter = pcm::Adapter::cga;
        else if (s == "ega")
            w->adapter = pcm::Adapter::ega;
        else {
            *error = "SHEAFOUT_VIDEO='" + s + "' is none of mono, cga, ega";
            return false;
        }
    }
    if (const char *v = env("SHEAFOUT_SCREEN")) {
        std::string s = v;
        if (s == "tty") {
            w->screen = true;
            w->screen_set = true;
        } else if (s == "none") {
            w->screen = false;
        } else {
            *error = "SHEAFOUT_SCREEN='" + s + "' is neither tty nor none";
            return false;
        }
    }
    if (const char *v = env("SHEAFOUT_STALL_LIMIT")) {
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        if (*end || n < 1 || n > 32000) {
            *error = std::string("SHEAFOUT_STALL_LIMIT='") + v + "' is no number of seconds from 1 to 32000";
            return false;
        }
        w->stall_limit = (int)n;
    }
    return true;
}

} // namespace real
