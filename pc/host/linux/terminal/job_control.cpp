// job_control.cpp - Ctrl-Z and SIGCONT while the screen is shown.
//
// The terminal's suspend character stays on (ISIG, with the interrupt and quit characters
// off), so Ctrl-Z and a SIGTSTP from elsewhere both reach on_stop, which only sets a flag.
// The screen's poller then gives the terminal back, stops the process the way the shell
// expects (SIGTSTP's own action) and, once continued, takes the terminal again and draws the
// whole screen. A SIGCONT after a stop that could not be caught (SIGSTOP) takes raw mode back
// and redraws the same way. A SIGTSTP ignored when the program started (a parent without job
// control) stays ignored, and the suspend character is then off too.
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include "pc/host/linux/process/process.h"
#include "pc/host/linux/terminal/terminal.h"

namespace real {

namespace {

struct JobControl {
    volatile sig_atomic_t stop = 0; // SIGTSTP: give the terminal back and stop
    volatile sig_atomic_t cont = 0; // SIGCONT: the terminal may have been changed meanwhile
    bool catch_stop = false;        // SIGTSTP was not ignored at start: job control is ours
};
JobControl g_jc;

void on_stop(int) {
    g_jc.stop = 1;
    wake_idle();
}

void on_cont(int) {
    g_jc.cont = 1;
    wake_idle();
}

void on_signal(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// On the main thread: the terminal back, the process stopped by SIGTSTP's own action, and
// after SIGCONT everything taken again.
void stop_here() {
    g_jc.stop = 0;
    if (g_t.up) {
        stop_keys();
        give_terminal_back();
    }
    struct sigaction dfl = {}, mine;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t tstp, was;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, &was);
    raise(SIGTSTP); // stopped here until SIGCONT
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    g_jc.cont = 0;
    if (g_t.up) {
        take_terminal();
        start_keys(g_t.fd);
        draw(true);
    }
}

} // namespace

void start_job_control(struct termios *raw) {
    struct sigaction was;
    sigaction(SIGTSTP, nullptr, &was);
    g_jc.catch_stop = was.sa_handler != SIG_IGN;
    if (!g_jc.catch_stop)
        raw->c_lflag &= ~(tcflag_t)ISIG;
    on_signal(SIGCONT, on_cont);
    if (g_jc.catch_stop)
        on_signal(SIGTSTP, on_stop);
}

void end_job_control() {
    if (g_jc.catch_stop)
        on_signal(SIGTSTP, SIG_DFL);
}

void job_control_step() {
    if (g_jc.stop) {
        stop_here();
    } else if (g_jc.cont) {
        g_jc.cont = 0; // continued after a stop we did not see: raw mode and the screen again
        if (g_t.raw_on)
            take_terminal();
        if (g_t.up)
            draw(true);
    }
}

} // namespace real
