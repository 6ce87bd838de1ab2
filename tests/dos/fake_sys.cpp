// fake_sys.cpp - the operating-system calls of the DOS C library, over memory files.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "dl_host.h"

namespace fake_sys {
// Raw file contents under the exact name passed to dl_sys_open; no case folding takes place, and
// CR LF stays as two bytes.
std::map<std::string, std::string> files;
std::string console;
// Upper limit on what one dl_sys_read returns; a test lowers it to force short reads.
size_t read_chunk = 1 << 20;
int reads = 0;
int exit_status = -1;

namespace {
struct open_file {
    std::string name;
    size_t pos = 0;
};
std::map<int16_t, open_file> handles;
// DOS hands a program handles 0 to 4 already open, so new ones start at 5.
int16_t next_handle = 5;
}  // namespace

void reset() {
    // Streams close before the maps are emptied, so a write made while closing still finds its
    // handle and is then wiped with the rest.
    dl_close_all();
    files.clear();
    console.clear();
    handles.clear();
    read_chunk = 1 << 20;
    reads = 0;
    exit_status = -1;
}
}  // namespace fake_sys

using namespace fake_sys;

int16_t dl_sys_open(const char *name, int how) {
    // Mode 1 creates the file or cuts an existing one to nothing; other modes need the file to
    // exist.
    if (how == 1) files[name] = "";
    else if (!files.count(name)) return -1;
    handles[next_handle] = {name, 0};
    return next_handle++;
}

int16_t dl_sys_close(int16_t h) { return handles.erase(h) ? 0 : -1; }

int16_t dl_sys_read(int16_t h, void *buf, uint16_t count) {
    auto it = handles.find(h);
    if (it == handles.end()) return -1;
    reads++;
    const std::string &data = files[it->second.name];
    size_t n = 0;
    // After a seek past the end n stays 0, which also avoids an underflow in the subtraction.
    if (it->second.pos < data.size()) n = std::min({(size_t)count, read_chunk, data.size() - it->second.pos});
    std::memcpy(buf, data.data() + it->second.pos, n);
    it->second.pos += n;
    return (int16_t)n;
}

int16_t dl_sys_write(int16_t h, const void *buf, uint16_t count) {
    if (h == 1 || h == 2) {
        console.append((const char *)buf, count);
        return (int16_t)count;
    }
    auto it = handles.find(h);
    if (it == handles.end()) return -1;
    std::string &data = files[it->second.name];
    // A write beyond the end first fills the gap with NUL bytes.
    if (data.size() < it->second.pos) data.resize(it->second.pos);
    data.replace(it->second.pos, count, (const char *)buf, count);
    it->second.pos += count;
    return (int16_t)count;
}

int32_t dl_sys_seek(int16_t h, int32_t offset, int whence) {
    auto it = handles.find(h);
    if (it == handles.end()) return -1;
    int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)it->second.pos : (int64_t)files[it->second.name].size();
    // A refused seek leaves the position as it was; one past the end is accepted.
    if (base + offset < 0) return -1;
    it->second.pos = (size_t)(base + offset);
    return (int32_t)it->second.pos;
}

void dl_sys_exit(int status) {
    exit_status = status;
    // The throw keeps control from returning to the caller, while the test process lives on and
    // can check exit_status.
    throw exited{};
}
