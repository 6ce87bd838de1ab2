#!/usr/bin/env python3
"""Old against new: two sheafout programs on the same random DOS texts, byte for byte.

Each case is a text made of the awkward parts of DOS text (tabs, form feeds, NUL lines,
Ctrl-Z, bare LF and CR, lines of 255, 256, 257 and 1000 bytes, a missing last line end;
every fourth text longer and mostly of plain and tabbed lines) printed with a random page length, once to the printer device wired to a file and
once as a dry run, both with `debug`. For each run the printer bytes, standard output,
standard error and exit status of the two programs are compared. A text where the two may
differ by design is told apart by the model below of what the new program sends:
  - a NUL inside a line: the rest of the line goes out, the NUL as it is;
  - a last page that holds only form-feed lines, one with text: it is printed.
Every such case must match the model; every other case must be the same in both programs.
Two changes of form are set aside first: an old program's page table without the newline
after its last line gets it, and the new program's note on standard error about lines that
end in LF alone is dropped. With --exact nothing is set aside and nothing may differ: for two
builds that should behave alike, such as two commits of one design.

    bench/compare.py OLD NEW [--cases 2000] [--seed 1] [--jobs 5] [--pages-cases 20] [--exact]
"""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

CTRL_Z = 26


def pieces(data, at):
    """The pieces of lines from offset at: after an LF, after 256 bytes, or at the end."""
    while at < len(data):
        end = min(len(data), at + 256)
        lf = data.find(b"\n", at, end)
        if lf >= 0:
            end = lf + 1
        yield at, data[at:end]
        at = end


def holds_text(p):
    return any(c not in b" \t\r\n\f\x1a\x00" for c in p)


def walk(w, p):
    """w = [counted, carried, text]; returns the kind of piece p (None: the end)."""
    if p is None or p[0] == CTRL_Z:
        return "end"
    if p[0] == 0:
        return "skip"
    carried, w[1] = w[1], 0
    if b"\f" in p:
        if carried:
            w[0] += 1
            return "carried"
        if w[0] == 0:
            w[2] = w[2] or holds_text(p)
            return "opener"
        return "break"
    w[0] += 1
    return "counted"


def scan(data, n):
    """The page table: (offset, lines, carried, openers only)."""
    table, nxt, carried = [], 0, 0
    it = pieces(data, 0)
    while True:
        entry_off, entry_carried = nxt, carried
        w = [carried, 0, False]
        while True:
            pos_piece = next(it, None)
            nxt = pos_piece[0] if pos_piece else len(data)
            kind = walk(w, pos_piece[1] if pos_piece else None)
            if kind == "end":
                openers = w[0] == 0 and w[2]
                if w[0] or openers:
                    table.append((entry_off, w[0], entry_carried, openers))
                return table
            if kind == "break":
                table.append((entry_off, w[0], entry_carried, False))
                carried = 1
                break
            if kind != "skip" and w[0] >= n:
                table.append((entry_off, w[0], entry_carried, False))
                nxt = pos_piece[0] + len(pos_piece[1])
                carried = 0
                break
        if carried:
            it = pieces(data, nxt)
            next(it)  # the carried form-feed line is counted already


def expand(p):
    out, col = bytearray(), 0
    for c in p:
        if c == 9:
            out += b" " * (8 - col % 8)
            col += 8 - col % 8
        elif c not in (10, 12, CTRL_Z):
            out.append(c)
            col += 1
    return bytes(out)


def stream(data, table, first=1, last=None):
    out = bytearray()
    for off, lines, carried, openers in reversed(table[first - 1:last]):
        w, used = [0, carried, False], False
        for _, p in pieces(data, off):
            if not openers and w[0] >= lines:
                break
            kind = walk(w, p)
            if kind == "skip":
                continue
            if kind in ("end", "break"):
                break
            e = expand(p)
            if openers:
                if p.strip(b"\f\n\x1a"):
                    out += (b"\n" if used else b"") + e
                    used = True
                continue
            out += e
            if kind != "opener" or e:
                used = True
                if w[0] != lines:
                    out += b"\n"
        if used:
            out += b"\r\f"
    return bytes(out)


def dump(table):
    s = "\npage_cnt = %d\n" % len(table)
    for i, (off, lines, _, _) in enumerate(table):
        s += "\n%d %x %d" % (i + 1, off, lines)
    return s + ("\n" if table else "")


def table_of_lines(result):
    """An old program's result with its page table in the new form: every line ended."""
    status, out, err, printed = result
    if out and not out.endswith(b"\n"):
        out += b"\n"
    return status, out, err, printed


def without_lf_note(result):
    """The new program's result without the note on lines that end in LF alone."""
    status, out, err, printed = result
    err = b"".join(line for line in err.splitlines(True) if b"end in LF alone" not in line)
    return status, out, err, printed


LINE_KINDS = ["plain", "tabs", "ff", "ff_text", "nul_first", "nul_inside", "ctrlz_first",
              "ctrlz_inside", "bare_cr", "long", "empty"]


# Mostly lines that need no walk of their pieces, with now and then one that does.
PLAIN_KINDS = ["plain"] * 8 + ["tabs"] * 4 + ["long", "bare_cr", "empty", "nul_first", "ff",
                                             "ctrlz_inside"]


def random_text(rng, kinds, counts=(0, 1, 3, 10, 40, 120)):
    parts = []
    for _ in range(rng.choice(counts)):
        kind = rng.choice(kinds)
        word = bytes(rng.choice(b"abcdefgh XYZ.,") for _ in range(rng.randrange(0, 70)))
        if kind == "tabs":
            word = b"\t".join([word[:5], word[5:9], b"", word[9:]])
        elif kind == "ff":
            word = rng.choice([b"\f", b"\f\f", word + b"\f"])[:3] if rng.random() < 0.5 else b"\f"
        elif kind == "ff_text":
            word = b"\f" + (word or b"T")
        elif kind == "nul_first":
            word = b"\0" + word
        elif kind == "nul_inside":
            word = (word or b"ab") + b"\0" + word[:9]
        elif kind == "ctrlz_first":
            word = b"\x1a" + word if rng.random() < 0.2 else word
        elif kind == "ctrlz_inside":
            word = word + b"\x1a" + word[:3]
        elif kind == "bare_cr":
            word = word + b"\r" + word[:4]
        elif kind == "long":
            size = rng.choice([255, 256, 257, 1000])
            word = bytes(rng.choice(b"lmnop\t ") for _ in range(size))
        elif kind == "empty":
            word = b""
        parts.append(word + rng.choice([b"\r\n", b"\r\n", b"\r\n", b"\n", b"\r", b""]))
    if parts and rng.random() < 0.3:
        parts[-1] = parts[-1].rstrip(b"\r\n")
    return b"".join(parts)


def differs_by_design(data, n):
    """Whether the new program may send other bytes than the old one for this text."""
    for _, p in pieces(data, 0):
        if p[0] not in (0, CTRL_Z) and b"\0" in p:
            return True
    table = scan(data, n)
    return bool(table) and table[-1][3]


def run(prog, args, prn):
    if os.path.exists(prn):
        os.unlink(prn)
    env = dict(os.environ, SHEAFOUT_SCREEN="none", SHEAFOUT_PRN=prn)
    p = subprocess.run([prog] + args, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    got = open(prn, "rb").read() if os.path.exists(prn) else b""
    return p.returncode, p.stdout, p.stderr, got


def first_past_end(data, n, extra):
    return page_range(extra)[0] > len(scan(data, n))


def one_case(old, new, workdir, index, data, n, extra=()):
    path = os.path.join(workdir, "c%d.txt" % index)
    with open(path, "wb") as f:
        f.write(data)
    results = []
    for port in ("P", "N"):
        args = list(extra) + [path, port, str(n), "debug"]
        o = run(old, args, path + ".old")
        w = run(new, args, path + ".new")
        results.append((port, o, w))
    for f in (path, path + ".old", path + ".new"):
        if os.path.exists(f):
            os.unlink(f)
    return results


def page_range(extra):
    """(first, last) of a --pages option, last None for the end of the file."""
    if not extra:
        return 1, None
    r = extra[1]
    if "-" not in r:
        return int(r), int(r)
    a, b = r.split("-")
    return int(a) if a else 1, int(b) if b else None


def model(data, n, port, extra, path):
    """What the new program gives: status, stdout, stderr, printer bytes."""
    table = scan(data, n)
    first, last = page_range(extra)
    total = len(table)
    err = b""
    status = 0
    if first > total:
        status = 7
        err = ("sheafout: cannot print '%s': it has %d pages: none from page %d on\n" %
               (path, total, first)).encode()
        printed = b""
    else:
        printed = stream(data, table, first, last)
        if last is not None and last > total and extra:
            err = ("sheafout: '%s' has %d pages: the range %d-%d was printed up to page %d\n" %
                   (path, total, first, last, total)).encode()
    return status, dump(table).encode(), err, printed if port == "P" else b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--cases", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=5)
    ap.add_argument("--pages-cases", type=int, default=20)
    ap.add_argument("--exact", action="store_true",
                    help="compare with nothing set aside: no change of form, no difference by design")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    workdir = tempfile.mkdtemp(prefix="sheafout-compare-")
    cases = []
    for i in range(a.cases):
        # Every other text leaves out what differs by design, so that most are compared exactly.
        if i % 4 == 3:
            cases.append((i, random_text(rng, PLAIN_KINDS, (100, 300, 600)), rng.choice([1, 3, 10, 57]), ()))
            continue
        kinds = LINE_KINDS if i % 2 else [k for k in LINE_KINDS if k not in ("nul_inside", "ff_text")]
        cases.append((i, random_text(rng, kinds), rng.choice([1, 2, 3, 57, 32767]), ()))
    # Files of more than one table of pages, whole and in ranges.
    for j in range(a.pages_cases):
        lines = []
        for k in range(rng.randrange(2500, 6000)):
            lines.append(b"line %d%s\r\n" % (k, rng.choice([b"", b"\t", b"\f", b"\0x", b"\tz", b"", b""])))
        data = b"".join(lines)
        n = rng.choice([1, 2])
        first = rng.randrange(1, 4000)
        rng_arg = rng.choice(["%d-%d" % (first, first + rng.randrange(0, 2500)), "%d-" % first,
                              "-%d" % first, "%d" % first])
        cases.append((a.cases + j, data, n, ("--pages", rng_arg)))
    same = by_design = bad = 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = {pool.submit(one_case, a.old, a.new, workdir, i, d, n, extra): (i, d, n, extra)
                   for i, d, n, extra in cases}
        for fut in concurrent.futures.as_completed(futures):
            i, data, n, extra = futures[fut]
            design = not a.exact and differs_by_design(data, n)
            for port, o, w in fut.result():
                if not a.exact:
                    o, w = table_of_lines(o), without_lf_note(w)
                if o == w:
                    same += 1
                    continue
                path = os.path.join(workdir, "c%d.txt" % i)
                model_ok = w == model(data, n, port, extra, path)
                if extra and first_past_end(data, n, extra) and not a.exact:
                    design = True
                if design and model_ok:
                    by_design += 1
                    continue
                bad += 1
                if bad <= 5:
                    with open(os.path.join(workdir, "bad%d.txt" % i), "wb") as f:
                        f.write(data)
                    print("DIFFERS: case %d N=%d port %s %s (design %s, model %s) in %s/bad%d.txt" %
                          (i, n, port, " ".join(extra), design, model_ok, workdir, i))
                    for name, x, y in zip(("status", "stdout", "stderr", "printer"), o, w):
                        if x != y:
                            print("  %s: old %r\n  %s  new %r" % (name, x[:200] if isinstance(x, bytes) else x,
                                                                  " " * len(name),
                                                                  y[:200] if isinstance(y, bytes) else y))
    print("%d runs the same, %d differ as designed (and match the model), %d differ otherwise" %
          (same, by_design, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
