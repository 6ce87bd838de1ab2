// fuzz_list_line.cpp - one line of a list file through the job-list rules (job_list_name):
// the name buffer never overflows, and the name is the one the rules give, computed here
// again with std::string: first two blank-separated tokens; a second token that begins
// with a digit is a size column and counts as empty; "." joins a second token that does
// not begin with one; tokens or a name too long for their buffers pass the line over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "print_job/print_job.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string token(const std::string &s, size_t *at) {
    size_t i = *at;
    while (i < s.size() && blank(s[i]))
        i++;
    size_t start = i;
    while (i < s.size() && !blank(s[i]))
        i++;
    *at = i;
    return s.substr(start, i - start);
}

std::string expected_name(const std::string &line) {
    if (line.empty() || line[0] == ' ' || line[0] == '.' || line[0] == '\r' || line[0] == '\n')
        return "";
    size_t at = 0;
    std::string first = token(line, &at);
    std::string second = token(line, &at);
    if (!second.empty() && second[0] >= '0' && second[0] <= '9')
        second.clear();
    if (first.size() >= NAME_BUF || second.size() >= 10)
        return "";
    std::string name = first;
    if (!second.empty() && second[0] != '.')
        name += ".";
    name += second;
    return name.size() >= NAME_BUF ? "" : name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The line as the list loop hands it over: a C string from a 160-byte read, here of any
    // length, in a buffer of exactly its size so that a read past its end is caught.
    size_t n = strnlen((const char *)data, size);
    char *line = (char *)malloc(n + 1);
    memcpy(line, data, n);
    line[n] = 0;
    char *name = (char *)malloc(NAME_BUF);
    memset(name, 'x', NAME_BUF);

    int16_t got = job_list_name(line, name);
    std::string want = expected_name(std::string(line, n));
    size_t len = strnlen(name, NAME_BUF);
    if (len == NAME_BUF)
        abort(); // no terminating NUL inside the buffer
    if (got != (want.empty() ? 0 : 1) || (got && want != name))
        abort();
    free(name);
    free(line);
    return 0;
}
