#!/usr/bin/env python3
"""sheafout_standalone against sheafout, byte for byte: on a table of small awkward texts,
on random texts of bench/compare.py, on long generated files, and on files that reach 2 GiB.

For every text and page length: the printer stream of `sheafout F P LINES debug` against the
standalone's print (with each of its ways of finding bytes), the page table that sheafout dumps
against the standalone's -t, and the standalone's dry run (-d) against its own print: the
same byte count and checksum of what was formatted.

    standalone_check.py SHEAFOUT STANDALONE GENTEXT [--random 300] [--seed 5] [--big]

--big runs only the files of 2 GiB and more (sparse, a few seconds of sheafout each).
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (its random DOS texts)

ARGS = None
OFFSET_MAX = 0x7FFFFFFF
# The standalone's ways of finding bytes: its default (AVX2 where the processor has it),
# SSE2, and 8 bytes a step in plain C. set in main: sse2 only on x86-64.
KERNELS = [()]

LONG = b"x" * 300
# (name, text, lines per page): every byte the scan or page output treats apart, at the
# places where it matters.
CASES = [
    ("empty file", b"", 57),
    ("one line, no line end", b"only", 57),
    ("line ends LF, CR LF, bare CR", b"a\nb\r\nc\rd\r\n", 2),
    ("NUL first: not counted", b"\0hidden\r\nshown\r\n\0\r\nnext\r\n", 1),
    ("NUL inside a line: sent as it is", b"ab\0cd\r\nef\r\n", 57),
    ("NUL first on every line", b"\0a\n\0b\n\0c\n", 3),
    ("form feed opening the file", b"\f\r\nfirst\r\nsecond\r\n", 1),
    ("form feed line with text opening the file", b"\fTitle\r\nbody\r\n", 57),
    ("form feed after counted lines", b"one\r\ntwo\r\n\fthree\r\nfour\r\n", 57),
    ("form feed at the end of a line", b"one\r\ntwo\f\r\nthree\r\n", 57),
    ("two form feed lines in a row", b"a\r\n\f\r\n\f\r\nb\r\n", 57),
    ("form feed right after a full page", b"a\r\nb\r\n\f\r\nc\r\n", 2),
    ("form feeds after a full page", b"a\r\nb\r\n\f\r\n\f\r\n\fx\r\nc\r\n", 2),
    ("carried form feed line, N 1", b"a\r\n\fb\r\nc\r\nd\r\n", 1),
    ("only form feeds", b"\f\f\f", 57),
    ("only form feed lines", b"\f\r\n\f\n\f", 3),
    ("only form feed lines, one with text", b"\f\r\n\fTEXT\r\n\f\t\r\n", 57),
    ("openers only after a page", b"a\r\nb\r\n\fX\r\n\f\r\n", 2),
    ("Ctrl-Z first ends the text", b"a\r\nb\r\n\x1arest\r\nmore\r\n", 57),
    ("Ctrl-Z inside a line is dropped", b"a\x1ab\r\nc\r\n", 57),
    ("Ctrl-Z alone", b"\x1a", 57),
    ("Ctrl-Z after a full page", b"a\r\nb\r\n\x1a", 2),
    ("tabs to columns of 8", b"\tx\r\na\tb\r\nabcdefg\th\r\nabcdefgh\ti\r\n\t\t\r\n", 57),
    ("tab crossing the 256-byte cut", b"y" * 250 + b"\t\tz" * 3 + b"\r\n", 57),
    ("tab at the 256th byte", b"y" * 255 + b"\tafter\r\n", 57),
    ("256 tabs", b"\t" * 256 + b"\r\n", 57),
    ("line of 255, 256, 257 bytes", b"a" * 254 + b"\r\n" + b"b" * 255 + b"\n" + b"c" * 256 + b"\n", 57),
    ("line of 256 bytes and its LF alone", b"d" * 256 + b"\nz\n", 2),
    ("lines longer than 256, N 1", LONG + b"\r\n" + LONG * 3 + b"\r\n", 1),
    ("long line across a page end", b"a\r\n" * 55 + LONG * 2 + b"\r\nb\r\n", 57),
    ("long line without line end at the end", b"a\r\n" + b"q" * 700, 57),
    ("long line, form feed in its second piece", b"p" * 300 + b"\fq\r\nr\r\n", 57),
    ("long line, Ctrl-Z starting its second piece", b"p" * 256 + b"\x1aq\r\nr\r\n", 57),
    ("long line, NUL starting its second piece", b"p" * 256 + b"\0q\r\nr\r\n", 57),
    ("CR without LF, long", b"ab\r" * 200 + b"\r\n", 57),
    ("empty lines: counted, sent empty", b"\n\n\r\n\n", 2),
    ("no final line end", b"a\r\nb\r\nc", 2),
    ("exactly two full pages", b"a\r\n" * 114, 57),
    ("66 lines a page", b"".join(b"line %d\r\n" % i for i in range(200)), 66),
    ("1 line a page, mixed", b"a\r\n\fb\r\n\0c\r\n\td\r\n\x1a", 1),
    ("32767 lines a page", b"a\r\n" * 10 + b"\fb\r\n", 32767),
]


def run(argv, env=None, timeout=600):
    full = dict(os.environ, SHEAFOUT_SCREEN="none")
    full.pop("SHEAFOUT_CRLF", None)  # the stream as it is in the file
    if env:
        full.update(env)
    return subprocess.run(argv, env=full, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def sheafout(path, n, tmp, debug=True):
    prn = os.path.join(tmp, os.path.basename(path) + ".sheafout")
    if os.path.exists(prn):
        os.unlink(prn)
    p = run([ARGS.sheafout, path, "P", str(n)] + (["debug"] if debug else []), {"SHEAFOUT_PRN": prn})
    data = open(prn, "rb").read() if os.path.exists(prn) else None
    if os.path.exists(prn):
        os.unlink(prn)
    return p.returncode, p.stdout, data


def standalone(path, n, tmp, *flags):
    """(status, stdout, stderr, printer bytes or None) of the standalone."""
    prn = os.path.join(tmp, os.path.basename(path) + ".standalone")
    argv = [ARGS.standalone, "-n", str(n)] + list(flags) + [path]
    if "-d" not in flags and "-t" not in flags:
        argv.append(prn)
    p = run(argv)
    data = open(prn, "rb").read() if os.path.exists(prn) else None
    if os.path.exists(prn):
        os.unlink(prn)
    return p.returncode, p.stdout, p.stderr, data


def formatted(stderr):
    """(bytes, checksum) that -s reports."""
    m = re.search(rb"bytes (\d+) sum ([0-9a-f]+)", stderr)
    return (int(m.group(1)), m.group(2)) if m else None


def differences(path, n, tmp):
    """What differs between the two programs on the text at path, as a list of words."""
    status, dump, want = sheafout(path, n, tmp)
    found = []
    if status != 0:
        found.append("sheafout status %d" % status)
    for flags in KERNELS:
        s, _, err, got = standalone(path, n, tmp, "-s", *flags)
        if s != 0:
            found.append("print %s status %d: %r" % (flags, s, err))
        elif got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            found.append("print %s: %d bytes against %d, first difference at %d: %r against %r" %
                         (flags, len(got), len(want), at, got[max(0, at - 20):at + 20],
                          want[max(0, at - 20):at + 20]))
        elif formatted(err) is None or formatted(err)[0] != len(want):
            found.append("print %s: reported %r for %d bytes" % (flags, formatted(err), len(want)))
        else:
            s, _, derr, _ = standalone(path, n, tmp, "-s", "-d", *flags)
            if s != 0 or formatted(derr) != formatted(err):
                found.append("dry run %s: %r against the print's %r" % (flags, formatted(derr), formatted(err)))
    s, table, err, _ = standalone(path, n, tmp, "-t")
    if s != 0 or table != dump:
        found.append("table: status %d, %r against %r" % (s, table[:300], dump[:300]))
    return found


def check_all(test, cases):
    """cases: (name, bytes, n). Every case is run; the failures are listed together."""
    with tempfile.TemporaryDirectory(prefix="sheafout-standalone-") as tmp:
        def one(i, case):
            name, data, n = case
            path = os.path.join(tmp, "t%d.txt" % i)
            with open(path, "wb") as f:
                f.write(data)
            found = differences(path, n, tmp)
            os.unlink(path)
            return name, n, data, found

        bad = []
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for name, n, data, found in pool.map(lambda a: one(*a), enumerate(cases)):
                if found:
                    bad.append("%s (N %d, %d bytes %r): %s" % (name, n, len(data), data[:60], "; ".join(found)))
        test.assertEqual(bad, [], "\n".join(bad[:10]))


def gentext(tmp, name, *args):
    path = os.path.join(tmp, name)
    subprocess.run([ARGS.gentext] + list(args) + [path], check=True)
    return open(path, "rb").read()


class SameBytes(unittest.TestCase):
    def test_awkward_texts(self):
        check_all(self, CASES)

    def test_random_texts(self):
        rng = random.Random(ARGS.seed)
        cases = []
        for i in range(ARGS.random):
            if i % 4 == 3:
                data = compare.random_text(rng, compare.PLAIN_KINDS, (100, 300, 600))
            else:
                data = compare.random_text(rng, compare.LINE_KINDS)
            cases.append(("random text %d" % i, data, rng.choice([1, 2, 3, 10, 57, 66, 32767])))
        check_all(self, cases)

    def test_long_files(self):
        rng = random.Random(ARGS.seed + 1)
        cases = []
        with tempfile.TemporaryDirectory(prefix="sheafout-standalone-gen-") as tmp:
            cases.append(("generated, 3000 pages", gentext(tmp, "a", "-p", "3000"), 57))
            cases.append(("generated, Ctrl-Z at the end, many form feeds, 40 lines",
                          gentext(tmp, "b", "-p", "2500", "-n", "40", "-f", "400", "-s", "9", "-z"), 40))
            cases.append(("generated for 57 lines, paged at 66", gentext(tmp, "c", "-p", "1300", "-s", "3"), 66))
        for j in range(4):  # more than one part of 1200 pages, special lines here and there
            lines = [b"line %d%s\r\n" % (k, rng.choice([b"", b"\t", b"\f", b"\0x", b"\tz", b"", b""]))
                     for k in range(rng.randrange(2500, 6000))]
            cases.append(("marked lines %d" % j, b"".join(lines), rng.choice([1, 2])))
        check_all(self, cases)


def sparse(path, size, at, data):
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(at)
        f.write(data)


class PastTwoGiB(unittest.TestCase):
    """The job reads no byte at or past 2 GiB - 1: a text that goes on there is refused."""

    def test_limits(self):
        head = b"first\r\nsecond\r\n"
        cases = [  # (name, size, where the data goes, data, the stream; None: refused)
            ("text ends just before the limit", OFFSET_MAX, OFFSET_MAX - 4, b"\nabc",
             b"first\r\nsecond\r\nabc\r\f"),
            ("a byte at the limit", OFFSET_MAX + 1, OFFSET_MAX - 4, b"\nabcd", None),
            ("Ctrl-Z before the limit ends the text", OFFSET_MAX + 100, 0, head + b"\x1a",
             b"first\r\nsecond\r\r\f"),
        ]
        with tempfile.TemporaryDirectory(prefix="sheafout-standalone-big-") as tmp:
            path = os.path.join(tmp, "big.txt")
            for name, size, at, data, stream in cases:
                with self.subTest(name):
                    sparse(path, size, at, data)
                    if at:
                        with open(path, "r+b") as f:
                            f.write(head)
                    status, _, want = sheafout(path, 57, tmp, debug=False)
                    s, _, err, got = standalone(path, 57, tmp)
                    self.assertEqual((status, s), (0, 0) if stream else (7, 7), err)
                    self.assertEqual(want, stream or b"")
                    self.assertEqual(got, want)
                    if not stream:
                        self.assertIn(b"too large", err)
                    os.unlink(path)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("sheafout")
    ap.add_argument("standalone")
    ap.add_argument("gentext")
    ap.add_argument("--random", type=int, default=300)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--big", action="store_true")
    ARGS, rest = ap.parse_known_args()
    for kernel in ("sse2", "swar"):
        if run([ARGS.standalone, "-k", kernel, "-t", os.devnull]).returncode == 0:
            KERNELS.append(("-k", kernel))
    suite = unittest.TestLoader().loadTestsFromTestCase(PastTwoGiB if ARGS.big else SameBytes)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
