// fuzz_list_line.cpp - one line of a list file (at most 159 characters, as the list loop
// reads them) through the job-list rules (job_list_name): the name buffer never overflows,
// and the name and result are the ones the rules give, computed here again with
// std::string: first two blank-separated tokens; a second token that begins with a digit is
// a size column and counts as empty; "." joins a second token that does not begin with one;
// a name too long for the name buffer, or a second token too long for its own, is refused.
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

int16_t expected_name(const std::string &line, std::string *name) {
    if (line.empty() || line[0] == ' ' || line[0] == '.' || line[0] == '\r' || line[0] == '\n')
        return -1;
    size_t at = 0;
    std::string first = token(line, &at);
    std::string second = token(line, &at);
    if (!second.empty() && second[0] >= '0' && second[0] <= '9')
        second.clear();
    if (first.empty())
        return -1;
    *name = first;
    if (!second.empty() && second[0] != '.')
        *name += ".";
    *name += second;
    return name->size() >= NAME_BUF ? -2 : second.size() >= 10 ? -3 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The line as the list loop hands it over: a C string from a 160-byte read, here of any
    // length, in a buffer of exactly its size so that a read past its end is caught.
    size_t n = strnlen((const char *)data, size < LIST_LINE_BUF ? size : LIST_LINE_BUF - 1);
    char *line = (char *)malloc(n + 1);
    memcpy(line, data, n);
    line[n] = 0;
    char *name = (char *)malloc(LIST_NAME_BUF);
    memset(name, 'x', LIST_NAME_BUF);

    int16_t got = job_list_name(line, name);
    std::string want;
    int16_t result = expected_name(std::string(line, n), &want);
    size_t len = strnlen(name, LIST_NAME_BUF);
    if (len == LIST_NAME_BUF)
        abort(); // no terminating NUL inside the buffer
    if (got != result || (got != -1 && want != name))
        abort();
    free(name);
    free(line);
    return 0;
}
