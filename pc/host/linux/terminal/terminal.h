// terminal.h - the user's terminal as the PC's screen and keyboard: the live terminal
// (terminal.cpp, with term_output.cpp, key_reader.cpp and job_control.cpp behind it), the
// renderer (screen.cpp) and the key parser (keys.cpp). What follows "Inside the folder", the
// live terminal's record and what its four files share, is for this folder's files alone.
#ifndef PC_HOST_LINUX_TERMINAL_TERMINAL_H
#define PC_HOST_LINUX_TERMINAL_TERMINAL_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <termios.h>

#include <atomic>
#include <string>

namespace real {

// ---- The live terminal (terminal.cpp), for the run ----

// Opens the controlling terminal (/dev/tty, else standard output when it is a tty) and reads
// its terminfo entry. With required false a missing terminal is no error, and a terminal that
// cannot show the screen (no cursor addressing, no entry) is one report saying why; either
// way terminal_open() then says false. With required true both are errors (false, *error).
bool open_terminal(bool required, std::string *error);
bool terminal_open();
// Memory files for a printer command's output while the screen is shown (-1: inherit).
int child_stdout();
int child_stderr();
// Standard output captured, reports held; raw mode, the alternate screen and the key reader
// follow at the first frame that is not the blank one of the set-up. False and *error when
// the terminal could not be given back on every way out (the exit table is full).
bool show_screen(std::string *error);
// The last frame, then everything given back and the captured output copied out.
void end_screen();
// The screen up now, blank or not: the program waits on a device (a pipe that is not read,
// a list that comes slowly), and meanwhile the terminal is raw and its keys are read.
void screen_come_up();
uint64_t frames_drawn();

// Everything given back, async-signal-safe and idempotent (a fault's handler's undo step).
void restore_terminal_now();

// ---- Renderer (screen.cpp) ----

// Code page 437 character to Unicode (0 shows as a space).
uint32_t cp437_unicode(uint8_t c);
// Appends the UTF-8 form of u.
void put_utf8(std::string *out, uint32_t u);

// A frame of the emulated text screen, as the renderer sees it.
struct Frame {
    int rows = 0, cols = 0;        // 0: unknown (a front buffer before the first frame)
    uint16_t cells[25 * 132] = {}; // attribute << 8 | character, 132 cells a row
    bool mono = false;             // mode 7: monochrome attributes
    int cursor_row = 0, cursor_col = 0;
    bool cursor_on = true;
};
constexpr int kFrameStride = 132; // cells from one row of Frame::cells to the next

void capture_frame(Frame *f); // from the machine: active page, BDA cursor and cursor shape

// What the terminal can do, as terminfo strings (parameters still in them, padding not).
// terminal.cpp fills it from the terminal's entry; a test may fill it from any entry.
struct TermCaps {
    std::string cup;          // cursor address (row, column); every screen needs it
    std::string clear;        // clear the screen, cursor home
    std::string sgr0;         // attributes off
    std::string bold, rev, smul;
    std::string setaf, setab; // ANSI colour numbers (red 1, blue 4)
    std::string setf, setb;   // the older pair, CGA colour numbers (blue 1, red 4)
    int colors = 0;           // 0 or 1: none
    std::string civis, cnorm; // cursor hidden / normal
    std::string smacs, rmacs; // line-drawing character set on / off
    char acs[128] = {};       // VT100 line-drawing letter -> what to send in it; 0: the terminal has none
    bool utf8 = true;         // the locale's character set is UTF-8
    bool last_cell_scrolls = false; // writing the bottom right cell scrolls (auto margins, no way off)
    int term_rows = 25, term_cols = 80; // the terminal's size
    std::string enter;        // screen on: alternate screen, line drawing enabled, auto margins off, clear
    std::string leave;        // the terminal back: attributes off, cursor shown, the user's screen
};
// The capabilities of terminal type `term` from its terminfo entry (fd: the terminal, or -1).
// False and *why when it has none or it cannot show a screen (no cursor addressing).
bool load_caps(const char *term, int fd, TermCaps *caps, std::string *why);
// The capabilities of an xterm-like terminal, for tests and as the shape of a full entry.
TermCaps ansi_caps();
// A terminfo string with its parameters put in and its padding ($<..>) taken out.
std::string tparm_text(const std::string &cap, int p1 = 0, int p2 = 0);

// Redraw by differences. render() appends to out what turns the terminal showing `front` into
// `back` (cells, colours, cursor), and makes front equal to back. A front with rows 0 is
// unknown: the screen is cleared and everything is drawn.
void render(const TermCaps &caps, Frame *front, const Frame &back, std::string *out);
// The sequence that sets one attribute's look (colour or monochrome), from attributes off.
std::string sgr_for(const TermCaps &caps, uint8_t attr, bool mono);

// ---- Without the screen (key_reader.cpp) ----
// Whether the program is in the foreground of a terminal, where Ctrl-C sends it SIGINT.
bool at_terminal();
// On: the first SIGINT is Ctrl-Break for the program (its abort), the second ends it at once.
// Off: SIGINT ends it at once. A SIGINT ignored at the start stays ignored.
void ctrl_c_aborts(bool on);

// ---- Key parser (keys.cpp) ----

// Terminal key bytes to BIOS key words. Feed bytes as they come; a lone ESC (or any unfinished
// sequence) is ended by flush_escape() after a short quiet time. Ctrl-C gives the key word 0
// (Ctrl-Break) and sets *ctrl_c.
//     KeyParser p;  uint16_t w[kKeyRead + 1];
//     int n = parse_keys(&p, buf, k, w, kKeyRead + 1, &cc);   // k <= kKeyRead
//     ... after kEscQuietMs of quiet while key_pending(&p): n = flush_escape(&p, w, 1);
struct KeyParser {
    uint8_t state = 0;           // what the bytes so far began (keys.cpp: kGround...)
    uint8_t nparams = 0;         // parameters seen in a CSI or SS3 sequence
    uint16_t params[4] = {};     // their values, each capped
    bool odd = false;            // a private marker or intermediate: a report, not a key
    uint8_t utf8[4] = {};        // a UTF-8 character so far
    uint8_t nutf8 = 0, need = 0; // its bytes so far and in all
};
// One read's bytes give at most one key word more than there are bytes (an ESC pending from the
// read before, ended by a byte that starts nothing, gives Escape and that byte's key).
constexpr int kKeyRead = 64;
// Returns the number of key words stored in words (at most max; max >= n + 1 loses none).
int parse_keys(KeyParser *p, const uint8_t *data, int n, uint16_t *words, int max, bool *ctrl_c);
int flush_escape(KeyParser *p, uint16_t *words, int max);
bool key_pending(const KeyParser *p);
uint16_t ascii_key(uint8_t c); // a plain byte as the BIOS key word of its key

// Reads what fd has (at most kKeyRead bytes, one read) and parses it into keys. Returns the
// number of words stored, or -1 when the read failed or found the end (errno says which; 0:
// the end). The key reader's step, apart for tests.
struct KeyBatch {
    uint16_t words[kKeyRead + 1];
    bool ctrl_c = false;
};
int read_keys(int fd, KeyParser *p, KeyBatch *out);

// ---- Inside the folder ----
// The live terminal's record and what terminal.cpp, term_output.cpp, key_reader.cpp and
// job_control.cpp share.

constexpr uint64_t kFrameUs = 20000; // at most 50 frames a second

// The main thread owns the record. Signal handlers only set the sig_atomic_t flags; the
// restore path (an undo step, also in a signal handler) reads fd, saved, caps.leave and the
// capture descriptors, which do not change while the screen is shown.
struct Terminal {
    int fd = -1;                       // the terminal
    struct termios saved;              // its settings as found
    struct termios raw;                // its settings while the screen is shown
    TermCaps caps;                     // what it can do
    std::atomic<int> raw_on{0};        // 1 while the screen and raw mode are on the terminal
    bool shown = false;                // between show_screen and end_screen (also while stopped)
    bool up = false;                   // the screen has come up (it stays so while stopped)
    Frame blank;                       // the emulated screen as set up, before the program drew

    int out_capture = -1;              // memory file standing in for standard output
    int err_capture = -1;              // the printer command's standard error, likewise
    int saved_stdout = -1;             // standard output while captured
    std::atomic<int> captured{0};      // 1 while standard output goes to out_capture
    int undo_slot = -1;                // the terminal's step in the exit table

    volatile sig_atomic_t winch = 0;   // SIGWINCH: the size changed

    Frame front, back;                 // what the terminal shows, what it is to show
    std::string out;                   // one frame's bytes
    uint64_t last_frame = 0;           // host time of the last frame drawn
    uint64_t last_look = 0;            // machine time the poller last considered a frame
    uint64_t frames = 0;               // frames that sent anything
    bool small_shown = false;          // the "enlarge the terminal" line is on the screen
};
extern Terminal g_t;

// ---- Output (term_output.cpp) ----
void write_fd(int fd, const char *p, size_t n); // all of it, riding over EINTR; async-signal-safe
void write_fd(int fd, const std::string &s);
void copy_capture(int from, int to);            // a memory file from its start; async-signal-safe
void take_terminal();       // raw mode and the screen's modes; the next frame is drawn whole
void give_terminal_back();  // the settings and screen as found; async-signal-safe, idempotent
void draw(bool force);      // a frame, at most one every kFrameUs unless forced
void watch_size();          // SIGWINCH marks the size as changed

// ---- Keys (key_reader.cpp) ----
void start_keys(int fd);    // the reader thread on the terminal
void stop_keys();           // and joined; idempotent
void keys_to_bios();        // what it read, into the BIOS buffer (main thread, cheap when none)

// ---- Job control (job_control.cpp) ----
// Ours unless the parent ignores SIGTSTP; then the suspend character is taken out of *raw.
void start_job_control(struct termios *raw);
void end_job_control();
// At the screen's poller: a stop asked for is taken (the terminal back, the process stopped,
// all taken again after SIGCONT), or a continue after a stop not seen takes raw mode back.
void job_control_step();

} // namespace real

#endif
