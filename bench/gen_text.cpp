// gen_text.cpp - writes realistic DOS text to a file: the benchmark's 1200-page file by
// default.
//     sheafout_gentext [-p PAGES] [-n LINES] [-s SEED] [-f FF_PER_MILLE] [-z] OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/dos_text.h"

// Turns the options into a TextShape, generates the whole text in memory and writes it to the one
// output path. Options left out keep the TextShape defaults. Bad usage returns 2 and a failed
// write returns 1.
int main(int argc, char **argv) {
    bench::TextShape shape;
    const char *out = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // An option that comes last without its value matches no branch below and ends in the
        // usage message.
        bool has_value = i + 1 < argc;
        if (!strcmp(a, "-p") && has_value)
            shape.pages = atoi(argv[++i]);
        else if (!strcmp(a, "-n") && has_value)
            shape.lines_per_page = atoi(argv[++i]);
        else if (!strcmp(a, "-s") && has_value)
            shape.seed = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (!strcmp(a, "-f") && has_value)
            shape.form_feed_per_mille = atoi(argv[++i]);
        else if (!strcmp(a, "-z"))
            shape.ctrl_z = true;
        else if (a[0] != '-' && !out)
            out = a;
        else {
            fprintf(stderr, "usage: %s [-p PAGES] [-n LINES] [-s SEED] [-f FF_PER_MILLE] [-z] OUT\n", argv[0]);
            return 2;
        }
    }
    if (!out) {
        fprintf(stderr, "usage: %s [-p PAGES] [-n LINES] [-s SEED] [-f FF_PER_MILLE] [-z] OUT\n", argv[0]);
        return 2;
    }
    std::string text = bench::dos_text(shape);
    // Binary mode keeps each CR LF as generated.
    FILE *f = fopen(out, "wb");
    // fclose flushes buffered bytes, so a write error may first show there.
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        perror(out);
        return 1;
    }
    return 0;
}
