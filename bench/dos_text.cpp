// dos_text.cpp - the DOS text generator (see dos_text.h).
#include "bench/dos_text.h"

namespace bench {

namespace {

const char *const kWords[] = {
    "the",     "of",      "and",     "to",       "in",      "printer", "page",    "file",    "is",
    "that",    "for",     "it",      "as",       "with",    "was",     "on",      "be",      "at",
    "by",      "this",    "report",  "from",     "or",      "have",    "an",      "they",    "which",
    "one",     "you",     "were",    "her",      "all",     "she",     "there",   "would",   "their",
    "we",      "him",     "been",    "has",      "when",    "who",     "will",    "more",    "no",
    "if",      "out",     "so",      "said",     "what",    "up",      "its",     "about",   "into",
    "than",    "them",    "can",     "only",     "other",   "new",     "some",    "could",   "time",
    "these",   "two",     "may",     "then",     "do",      "first",   "any",     "my",      "now",
    "such",    "like",    "our",     "over",     "man",     "me",      "even",    "most",    "made",
    "after",   "also",    "did",     "many",     "before",  "must",    "through", "back",    "years",
    "where",   "much",    "your",    "way",      "well",    "down",    "should",  "because", "each",
    "just",    "those",   "people",  "how",      "too",     "little",  "state",   "good",    "very",
    "make",    "world",   "still",   "own",      "see",     "men",     "work",    "long",    "get",
    "here",    "between", "both",    "life",     "being",   "under",   "never",   "day",     "same",
    "another", "know",    "while",   "last",     "might",   "us",      "great",   "old",     "year",
    "off",     "come",    "since",   "against",  "go",      "came",    "right",   "used",    "take",
    "three",   "invoice", "ledger",  "quarterly", "balance", "account", "total",   "amount",  "due",
};
constexpr int kWordCount = (int)(sizeof kWords / sizeof kWords[0]);

// Words up to exactly len characters (the last one cut if need be), a comma or a full stop
// now and then, a capital after a full stop.
void prose(Rng &rng, int len, std::string *out) {
    size_t start = out->size();
    bool capital = true;
    while ((int)(out->size() - start) < len) {
        if (out->size() > start)
            out->push_back(' ');
        std::string w = kWords[rng.below(kWordCount)];
        if (capital && w[0] >= 'a' && w[0] <= 'z')
            w[0] = (char)(w[0] - 'a' + 'A');
        capital = false;
        int mark = rng.below(12);
        if (mark == 0)
            w += ",";
        else if (mark == 1) {
            w += ".";
            capital = true;
        }
        out->append(w);
    }
    out->resize(start + (size_t)len);
}

void table_row(Rng &rng, std::string *out) {
    int fields = rng.between(3, 6);
    for (int f = 0; f < fields; f++) {
        if (f)
            out->push_back('\t');
        if (f > 0 && rng.below(2)) {
            int n = rng.between(1, 99999);
            out->append(std::to_string(n / 100) + "." + std::to_string(10 + n % 90));
        } else {
            prose(rng, rng.between(3, 14), out);
        }
    }
}

// One line of text without its line end; at most max_len bytes when max_len > 0.
void text_line(Rng &rng, int max_len, std::string *out) {
    int kind = rng.below(1000);
    if (kind < 40) {
        // empty line
    } else if (kind < 50 && max_len == 0) {
        prose(rng, rng.between(257, 700), out); // longer than one read
    } else if (kind < 130) {
        table_row(rng, out);
    } else if (kind < 230) {
        int tabs = rng.between(1, 2);
        out->append((size_t)tabs, '\t');
        prose(rng, rng.between(40, 64), out);
    } else {
        prose(rng, rng.between(62, 80), out);
    }
    if (max_len > 0 && (int)out->size() > max_len)
        out->resize((size_t)max_len);
}

} // namespace

// The scan counts one line for every piece of at most 256 bytes that one read yields; a
// form-feed line after k > 0 counted lines ends the page and counts on the next one; a
// form-feed line at the start of a page is not counted at all.
std::string dos_text(const TextShape &shape) {
    Rng rng(shape.seed);
    const int n = shape.lines_per_page > 0 ? shape.lines_per_page : 1;
    std::string out;
    out.reserve((size_t)shape.pages * (size_t)n * 72);
    int pages = 0, count = 0;
    int early_end = 0; // count at which this page is ended by a form feed, 0 for none
    std::string line;

    bool page_start = true;
    while (pages < shape.pages) {
        bool last_page = pages == shape.pages - 1;
        if (page_start) {
            page_start = false;
            early_end = 0;
            if (!last_page && n >= 10 && rng.below(1000) < shape.form_feed_per_mille)
                early_end = rng.between(count + 5, n - 5);
        }
        if (count == 0) {
            if (rng.below(50) == 0) {
                out.append("\f"); // a form feed right after a full page: ignored by the scan
                if (rng.below(2))
                    prose(rng, rng.between(10, 40), &out);
                out.append("\r\n");
            }
        }
        line.clear();
        if (early_end > 0 && count == early_end) {
            line.push_back('\f');
            if (rng.below(2))
                prose(rng, rng.between(10, 40), &line);
            pages++;
            count = 1;
            page_start = true;
        } else {
            // On the last page every line fits one read, so the page ends exactly full (and with
            // very short pages no line spans two of them).
            text_line(rng, last_page || n < 4 ? 250 : 0, &line);
            int pieces = (int)((line.size() + 2 + 255) / 256);
            for (int p = 0; p < pieces; p++) {
                if (++count >= n) {
                    pages++;
                    count = 0;
                    page_start = true;
                }
            }
        }
        out.append(line);
        out.append("\r\n");
    }
    if (shape.ctrl_z)
        out.push_back('\x1a');
    return out;
}

} // namespace bench
