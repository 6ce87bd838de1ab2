// fuzz_keys.cpp - terminal bytes through the key parser: however the bytes are cut into reads,
// the same key words come out (a sequence split anywhere is still one key), no read gives more
// words than its bytes plus one, nothing is written past the words it may fill, and after the
// quiet time nothing is left pending.
//
// Input: the first byte seeds the cut points, the rest are the bytes the terminal sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc/host/linux/terminal/terminal.h"

namespace {

// Parses the bytes in reads whose lengths come from seed (1 to kKeyRead bytes each; seed 0:
// kKeyRead each), into a buffer of exactly the size the parser is promised, then ends with
// the quiet time.
std::vector<uint16_t> parse_in_reads(const uint8_t *data, size_t n, uint32_t seed) {
    real::KeyParser p;
    std::vector<uint16_t> out;
    size_t at = 0;
    while (at < n) {
        size_t len = real::kKeyRead;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            len = 1 + (seed >> 16) % real::kKeyRead;
        }
        if (len > n - at)
            len = n - at;
        uint16_t *words = (uint16_t *)malloc(sizeof(uint16_t) * (len + 1));
        bool ctrl_c = false;
        int got = real::parse_keys(&p, data + at, (int)len, words, (int)len + 1, &ctrl_c);
        if (got < 0 || got > (int)len + 1)
            abort();
        out.insert(out.end(), words, words + got);
        free(words);
        at += len;
    }
    uint16_t last[1];
    int got = real::flush_escape(&p, last, 1);
    if (got < 0 || got > 1 || real::key_pending(&p))
        abort();
    out.insert(out.end(), last, last + got);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    uint32_t seed = data[0] + 1u;
    data++;
    size--;
    std::vector<uint16_t> whole = parse_in_reads(data, size, 0); // reads as long as they come
    std::vector<uint16_t> cut = parse_in_reads(data, size, seed);
    if (whole != cut)
        abort();
    // A buffer smaller than promised is filled, never overrun.
    real::KeyParser p;
    uint16_t *two = (uint16_t *)malloc(sizeof(uint16_t) * 2);
    bool ctrl_c = false;
    int got = real::parse_keys(&p, data, (int)size, two, 2, &ctrl_c);
    if (got > 2)
        abort();
    free(two);
    return 0;
}
