// wiring.cpp - which host device stands behind each device of the emulated PC, from the
// environment, and the reports that tell the user what went wrong with one.
//
//   SHEAFOUT_PRN     printer device (handle 4): a path (created if missing, appended to) or
//                    |command; default the first of /dev/usb/lp0, /dev/lp0 that exists
//   SHEAFOUT_COM1/2  a tty path or file:PATH; default /dev/ttyS0, /dev/ttyS1
//   SHEAFOUT_VIDEO   mono | cga | ega (default)
//   SHEAFOUT_SCREEN  tty (default when there is one) | none
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "pc/host/real/real.h"

namespace real {

namespace {

// Reports come from the main thread and from the exit path; the lock keeps them whole.
struct Reports {
    std::mutex lock;
    std::vector<std::string> texts; // every text reported, in order
    size_t written = 0;             // how many of them have reached stderr
    bool hold = false;              // the screen is shown: nothing is written yet
};
Reports g_reports;

void write_pending() {
    for (; g_reports.written < g_reports.texts.size(); g_reports.written++) {
        std::string line = "sheafout: " + g_reports.texts[g_reports.written] + "\n";
        ssize_t k = ::write(2, line.data(), line.size());
        (void)k;
    }
}

const char *env(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

} // namespace

void report(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_reports.lock);
    for (const std::string &r : g_reports.texts)
        if (r == text)
            return;
    g_reports.texts.push_back(text);
    if (!g_reports.hold)
        write_pending();
}

void hold_reports(bool on) {
    std::lock_guard<std::mutex> lock(g_reports.lock);
    g_reports.hold = on;
    if (!on)
        write_pending();
}

void flush_reports() {
    std::lock_guard<std::mutex> lock(g_reports.lock);
    write_pending();
}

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
    return true;
}

// Mirrors the job's reading of its port argument: the first character only; a lone file
// spec prints on the printer device; no file spec or an unknown character gives the usage
// text and uses nothing.
// The job's options before the file spec are taken off first, as the job takes them: --help,
// -h and --version use nothing; --pages RANGE and --pages=RANGE stand before the rest.
Uses uses_of(int argc, char **argv) {
    Uses u;
    while (argc >= 2) {
        std::string a = argv[1];
        if (a == "--help" || a == "-h" || a == "--version")
            return u;
        int n = a == "--pages" ? 2 : a.rfind("--pages=", 0) == 0 ? 1 : 0;
        if (n == 0)
            break;
        if (argc < 1 + n + 1) // a usage error
            return u;
        argc -= n;
        argv += n;
    }
    if (argc == 2) {
        u.printer = true;
    } else if (argc >= 3) {
        char c = argv[2][0];
        if (c == 'p' || c == 'P' || c == '0')
            u.printer = true;
        else if (c == '1')
            u.com[0] = true;
        else if (c == '2')
            u.com[1] = true;
    }
    return u;
}

} // namespace real
