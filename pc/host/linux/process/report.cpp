// report.cpp - the reports that tell the user what went wrong: one line each on standard
// error, "sheafout: " first, written whole, held while the screen is shown.
//
// A report names files and devices as the user gave them, and a name may hold any byte: its
// control characters are written as C escapes (\033, \r), so that no name can move the
// cursor or send a sequence to the terminal. Text in UTF-8 other than C1 controls stays.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "pc/host/linux/process/process.h"

namespace real {

namespace {

// Reports come from the main thread and from the exit path; the lock keeps them whole.
struct Reports {
    std::mutex lock;
    std::vector<std::string> texts; // every text reported, in order
    std::unordered_set<std::string> seen; // the same texts, so that a repeat is known at once
    size_t written = 0;             // how many of them have reached stderr
    bool hold = false;              // the screen is shown: nothing is written yet
};
Reports g_reports;
std::atomic<bool> g_stdout_mid_line{false}; // the last byte on standard output was no LF

void escape_byte(std::string *out, unsigned char c) {
    static const char digits[] = "01234567";
    if (c == '\r' || c == '\n' || c == '\t') {
        *out += '\\';
        *out += c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        return;
    }
    *out += '\\';
    *out += digits[c >> 6];
    *out += digits[(c >> 3) & 7];
    *out += digits[c & 7];
}

// The length of the UTF-8 sequence at s (at most n bytes) of a printable character: 0 when
// there is none (a C1 control, a malformed or cut sequence).
size_t printable_utf8(const unsigned char *s, size_t n) {
    size_t len = s[0] >= 0xF0 && s[0] <= 0xF4 ? 4 : s[0] >= 0xE0 ? 3 : s[0] >= 0xC2 ? 2 : 0;
    if (len == 0 || len > n)
        return 0;
    uint32_t cp = s[0] & (0x7F >> len);
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    bool shortest = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000);
    if (!shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0)
        return 0;
    return len;
}

bool same_terminal(int a, int b) {
    struct stat sa, sb;
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// All of text, as far as standard error takes it.
void write_stderr(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t k = ::write(2, text.data() + done, text.size() - done);
        if (k <= 0)
            break;
        done += (size_t)k;
    }
}

void write_pending() {
    if (g_reports.written >= g_reports.texts.size())
        return;
    // On one terminal with the job's own output, a report follows that output and starts a
    // line of its own.
    bool shared = same_terminal(1, 2);
    if (shared)
        fflush(stdout);
    std::string lines;
    if (shared && g_stdout_mid_line.exchange(false))
        lines += "\n";
    for (; g_reports.written < g_reports.texts.size(); g_reports.written++)
        lines += "sheafout: " + escaped(g_reports.texts[g_reports.written]) + "\n";
    write_stderr(lines);
}

} // namespace

std::string escaped(const std::string &text) {
    std::string out;
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (s[i] >= 0x20 && s[i] < 0x7F) {
            out += (char)s[i++];
        } else if (size_t len = s[i] >= 0x80 ? printable_utf8(s + i, n - i) : 0) {
            out.append((const char *)s + i, len);
            i += len;
        } else {
            escape_byte(&out, s[i++]);
        }
    }
    return out;
}

void stdout_ends_with(char last) { g_stdout_mid_line = last != '\n'; }

void report(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_reports.lock);
    if (!g_reports.seen.insert(text).second)
        return;
    g_reports.texts.push_back(text);
    if (!g_reports.hold)
        write_pending();
}

void say(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_reports.lock);
    write_pending();
    std::string line = "sheafout: " + escaped(text) + "\n";
    if (same_terminal(1, 2) && g_stdout_mid_line.exchange(false))
        line = "\n" + line;
    write_stderr(line);
}

void forget_reports() {
    std::lock_guard<std::mutex> lock(g_reports.lock);
    g_reports.texts.clear();
    g_reports.seen.clear();
    g_reports.written = 0;
    g_reports.hold = false;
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

} // namespace real
