// terminal.h - the user's terminal as screen and keyboard (terminal.cpp), for session.cpp.
#ifndef PC_HOST_REAL_TERMINAL_H
#define PC_HOST_REAL_TERMINAL_H

#include <stdint.h>

#include <string>

namespace real {

// Opens the controlling terminal (/dev/tty, else standard output when it is a tty). With
// required false a missing terminal is no error (terminal_open() then says false).
bool open_terminal(bool required, std::string *error);
bool terminal_open();
// Memory files for a printer command's output while the screen is shown (-1: inherit).
int child_stdout();
int child_stderr();
// Raw mode, alternate screen, standard output captured, key reader started, screen drawn.
void show_screen();
// The last frame, then everything given back and the captured output copied out.
void end_screen();
uint64_t frames_drawn();

} // namespace real

#endif
