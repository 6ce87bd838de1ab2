#!/usr/bin/env python3
"""Whole-process benchmark of sheafout against the floor and a standard-tools peer.

On one file (the 1200-page file of sheafout_gentext unless --file is given), in rounds that
run every command once, in turn:
  (a) floor: `cat FILE FILE >/dev/null` plus `cat FILE >OUT` (read twice, write once)
  (b) sheafout FILE N     screen off (SHEAFOUT_SCREEN=none): the dry run
  (c) sheafout FILE P     screen off, printer device wired to a file (SHEAFOUT_PRN=OUT)
  (d) as (g), with the screen shown on a pty-backed 80x25 terminal (SHEAFOUT_SCREEN=tty): a
      run long enough for the screen to be drawn (it is drawn at most every 20 ms, and a
      job that ends sooner never takes the terminal)
  (e) peer: expand | GNU pr (57-line pages, form feeds honoured) | awk | tac, pages last
      first, each ended by CR FF, into a file
  (g) as (c), on the file --screen-copies times over (10 unless told)
  (f) bench/sheafout_plain: the job's scan, then every page walked piece by piece (the way
      the job still takes a page that is not plain) in plain C, without the emulated PC,
      windows or keyboard: for reading the others, with no goal
On a large file (`sheafout_gentext -p PAGES`, 24,000 pages unless --large-pages or
--large-file says otherwise; 240,000 pages make 917 MB), in the same rounds:
  (m) the floor on it, as (a)
  (h) sheafout F P, printer to a file   (i) sheafout F N, the dry run
  (j) bench/sheafout_standalone F OUT   (k) sheafout_standalone -d F, its dry run
  (l) sheafout_standalone -t F: its scan and page table alone
      the standalone makes sheafout's stream (bench/standalone_check.py) as fast as plain C
      can: (h)/(j) and (i)/(k) are shown beside the 1.5 that the job is to reach, with no
      effect on the exit status
Prints medians of wall time and CPU time (and, by GNU time in one more run, the peak RSS of
(h) to (l): the standalone maps the file, so its figure counts the file's pages it touched),
and the ratios (b)/(a), (c)/(a), (d)/(g), (e)/(c) against their goals. Every output file is removed before its command runs, outside the
timing. With --startup RUNS it also times, in alternation, `cat ONE` and the dry run
`sheafout ONE N` on a one-line file, RUNS times each: what starting the program costs. With --serial PAGES it also runs `sheafout FILE 1` with COM1 on a pty
(a reader on the other side) and reports the process's CPU share of one core.

    bench/run.py --build build            # sheafout and bench/sheafout_gentext from there
    bench/run.py --build build --rounds 11 --serial 3 --markdown perf.md
    bench/run.py --build build --only abc --callgrind    # instructions a byte, by valgrind
    bench/run.py --build build --only a --startup 200    # start-up against cat's
    bench/run.py --build build --only hijklm --large-pages 240000 --rounds 7   # 917 MB
"""
import argparse
import fcntl
import filecmp
import os
import pty
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

GOALS = [  # (name, numerator, denominator, goal, True when the ratio must stay at or below it)
    ("(b)/(a) dry run vs floor", "b", "a", 1.5, True),
    ("(c)/(a) file print vs floor", "c", "a", 2.0, True),
    ("(d)/(g) screen on a terminal", "d", "g", 1.10, True),
    ("(e)/(c) peer vs file print", "e", "c", 4.0, False),
]
STARTUP_GOAL = 1.3  # sheafout on a one-line file against cat on it, at most
INFO = [("(f)/(a) the piece-by-piece walk in plain C vs floor", "f", "a"),  # no goal: for reading the others
        ("(b)/(f) dry run vs the piece-by-piece walk in plain C", "b", "f"),
        ("(j)/(m) large file: standalone print vs floor", "j", "m"),
        ("(h)/(m) large file: sheafout print vs floor", "h", "m")]
# The large file against the standalone: where the job is to get to, not yet a goal it meets.
TARGETS = [("(h)/(j) large file: sheafout print vs standalone print", "h", "j", 1.5),
           ("(i)/(k) large file: sheafout dry run vs standalone dry run", "i", "k", 1.5)]
GNU_TIME = "/usr/bin/time"  # peak RSS of a child: a child of Python's inherits Python's own

LABELS = {
    "a": "(a) floor: cat F F >/dev/null + cat F >OUT",
    "b": "(b) sheafout F N, screen off",
    "c": "(c) sheafout F P, printer to a file",
    "d": "(d) as (g), screen on a pty terminal",
    "g": "(g) as (c), the file K times over",
    "e": "(e) peer: expand|pr|awk|tac",
    "f": "(f) plain C: the scan and a walk of every piece",
    "m": "(m) large file: floor, as (a)",
    "h": "(h) large file: sheafout F P, printer to a file",
    "i": "(i) large file: sheafout F N, screen off",
    "j": "(j) large file: sheafout_standalone F OUT",
    "k": "(k) large file: sheafout_standalone -d F (dry run)",
    "l": "(l) large file: sheafout_standalone -t F (page table)",
}

# GNU pr makes pages of 57 text lines with a 5-line header (-l 62) and ends each with a form
# feed (-f); a form feed in the input starts a new page. awk drops the headers and ends each
# page with CR FF; tac puts the pages last first.
PEER = (
    "expand \"$1\" | pr -f -l 62 -h '' | "
    "awk 'BEGIN { RS = \"\\f\"; ORS = \"\" } "
    "{ p = $0; for (i = 0; i < 5; i++) { k = index(p, \"\\n\"); p = substr(p, k + 1) } "
    "sub(/\\n$/, \"\", p); if (p != \"\") print p \"\\r\\f\" }' | "
    "tac -s \"$(printf '\\f')\" > \"$2\""
)


TERMINAL_BYTES = []  # what each screen run sent to its terminal


def run_timed(argv, env=None, stdout=subprocess.DEVNULL, pty_screen=False):
    """Runs argv to its end; returns (wall seconds, user+sys CPU seconds, status)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    if not pty_screen:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, env=full_env, stdout=stdout, stdin=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        return wall, ru.ru_utime + ru.ru_stime, p.returncode
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    full_env.setdefault("TERM", "xterm-256color")
    received = [0]

    def drain():
        while True:
            try:
                r, _, _ = select.select([master], [], [], 1.0)
                if not r:
                    continue
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            received[0] += len(data)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=full_env, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    os.close(slave)
    reader.join(timeout=5)
    os.close(master)
    TERMINAL_BYTES.append(received[0])
    return wall, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status)


def fresh(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def instructions(sheafout, src, mode, tmp):
    """Instructions sheafout executes on src in mode (N or P, printer to a file), by callgrind."""
    out = os.path.join(tmp, "cg.prn")
    fresh(out)
    log = os.path.join(tmp, "cg.log")
    cg = os.path.join(tmp, "cg.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg, "--log-file=" + log, sheafout, src,
                    mode], env=dict(os.environ, SHEAFOUT_SCREEN="none", SHEAFOUT_PRN=out),
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
    with open(log) as fh:
        for line in fh:
            if "Collected :" in line:
                return int(line.split("Collected :")[1].strip())
    sys.exit("run.py: callgrind reported no count")


def one_round(cmds, order):
    res = {}
    for key in order:
        res[key] = cmds[key]()
    return res


def peak_rss(argv, env, tmp):
    """Peak RSS in KB of one untimed run of argv, by GNU time (None without it)."""
    if not os.access(GNU_TIME, os.X_OK):
        return None
    report = os.path.join(tmp, "rss.txt")
    subprocess.run([GNU_TIME, "-f", "%M", "-o", report] + argv, env=dict(os.environ, **env),
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=True)
    with open(report) as fh:
        return int(fh.read().split()[-1])


def serial_share(sheafout, gentext, pages, tmp):
    """CPU share of `sheafout FILE 1` with COM1 on a pty, and whether the bytes arrived."""
    f = os.path.join(tmp, "serial.txt")
    subprocess.run([gentext, "-p", str(pages), "-s", "7", f], check=True)
    expect = os.path.join(tmp, "serial.prn")
    fresh(expect)
    subprocess.run([sheafout, f, "P"], env=dict(os.environ, SHEAFOUT_SCREEN="none", SHEAFOUT_PRN=expect),
                   stdout=subprocess.DEVNULL, check=True)
    master, slave = pty.openpty()
    slave_name = os.ttyname(slave)
    got = bytearray()
    arrivals = []  # when each read returned
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    return
                got.extend(data)
                arrivals.append(time.perf_counter())

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    env = dict(os.environ, SHEAFOUT_SCREEN="none", SHEAFOUT_COM1=slave_name)
    t0 = time.perf_counter()
    p = subprocess.Popen([sheafout, f, "1"], env=env, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    time.sleep(0.3)
    stop.set()
    reader.join()
    os.close(slave)
    os.close(master)
    with open(expect, "rb") as fh:
        want = fh.read()
    cpu = ru.ru_utime + ru.ru_stime
    return {
        "pages": pages, "bytes": len(want), "received": len(got), "same": bytes(got) == want,
        "wall": wall, "cpu": cpu, "share": cpu / wall if wall else 0.0,
        "status": os.waitstatus_to_exitcode(status),
        # While pages are being sent: from the first arrival to the last.
        "rate": len(got) / (arrivals[-1] - arrivals[0]) if len(arrivals) > 1 else 0.0,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build folder holding sheafout and bench/sheafout_gentext")
    ap.add_argument("--sheafout", help="the program (default BUILD/sheafout)")
    ap.add_argument("--gentext", help="the text generator (default BUILD/bench/sheafout_gentext)")
    ap.add_argument("--plain", help="the plain C job (default BUILD/bench/sheafout_plain; row (f) when present)")
    ap.add_argument("--file", help="the text to print (default: a generated 1200-page file)")
    ap.add_argument("--rounds", type=int, default=15,
                    help="measured rounds (one warm-up round before them; the goals are for 15 or more)")
    ap.add_argument("--startup", type=int, default=0, metavar="RUNS",
                    help="also time the start-up on a one-line file against cat, RUNS alternating runs each")
    ap.add_argument("--serial", type=int, default=0, metavar="PAGES",
                    help="also measure the CPU share of a serial job of PAGES pages through a pty")
    ap.add_argument("--markdown", help="also write the figures as a Markdown table to this file")
    ap.add_argument("--only", default="abcdefghijklm", help="which commands to run (default abcdefghijklm)")
    ap.add_argument("--standalone", help="the standalone program (default BUILD/bench/sheafout_standalone)")
    ap.add_argument("--large-pages", type=int, default=24000, metavar="PAGES",
                    help="pages of the generated large file of (h) to (m) (default 24000; 240000 make 917 MB)")
    ap.add_argument("--large-file", help="the large file of (h) to (m) (default: generated, see --large-pages)")
    ap.add_argument("--screen-copies", type=int, default=10, metavar="K",
                    help="(d) and (g) print the file K times over (default 10)")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count instructions of (b) and (c) under valgrind's callgrind, per byte of the file")
    args = ap.parse_args()

    sheafout = os.path.abspath(args.sheafout or os.path.join(args.build, "sheafout"))
    gentext = os.path.abspath(args.gentext or os.path.join(args.build, "bench", "sheafout_gentext"))
    plain = os.path.abspath(args.plain or os.path.join(args.build, "bench", "sheafout_plain"))
    standalone = os.path.abspath(args.standalone or os.path.join(args.build, "bench", "sheafout_standalone"))
    large_keys = [k for k in "hijklm" if k in args.only]
    if large_keys and not os.access(standalone, os.X_OK) and any(k in "jkl" for k in large_keys):
        sys.exit(f"run.py: {standalone} is missing (build it, or give --standalone, or leave out jkl)")
    for prog in (sheafout,) + (() if args.file and (args.large_file or not large_keys) else (gentext,)):
        if not os.access(prog, os.X_OK):
            sys.exit(f"run.py: {prog} is missing (build it, or give --build/--sheafout/--gentext)")

    with tempfile.TemporaryDirectory(prefix="sheafout-bench-") as tmp:
        src = args.file
        if not src:
            src = os.path.join(tmp, "text.txt")
            subprocess.run([gentext, src], check=True)
        size = os.path.getsize(src)
        out_a = os.path.join(tmp, "a.out")
        out_c = os.path.join(tmp, "c.prn")
        out_d = os.path.join(tmp, "d.prn")
        out_e = os.path.join(tmp, "e.prn")
        out_f = os.path.join(tmp, "f.prn")
        out_g = os.path.join(tmp, "g.prn")
        long_src = os.path.join(tmp, "long.txt")
        if "d" in args.only or "g" in args.only:
            with open(src, "rb") as fh:
                text = fh.read()
            with open(long_src, "wb") as fh:
                for _ in range(args.screen_copies):
                    fh.write(text)
            del text
        big = args.large_file
        if large_keys and not big:
            big = os.path.join(tmp, "large.txt")
            subprocess.run([gentext, "-p", str(args.large_pages), big], check=True)
        big_size = os.path.getsize(big) if big else 0
        out_m = os.path.join(tmp, "m.out")
        out_h = os.path.join(tmp, "h.prn")
        out_j = os.path.join(tmp, "j.prn")
        peer_sh = os.path.join(tmp, "peer.sh")
        with open(peer_sh, "w") as fh:
            fh.write(PEER + "\n")

        def floor():
            w1, c1, s1 = run_timed(["cat", src, src])
            fresh(out_a)
            with open(out_a, "wb") as fh:
                w2, c2, s2 = run_timed(["cat", src], stdout=fh)
            return w1 + w2, c1 + c2, s1 or s2

        def dry():
            return run_timed([sheafout, src, "N"], env={"SHEAFOUT_SCREEN": "none"})

        def to_file():
            fresh(out_c)
            return run_timed([sheafout, src, "P"], env={"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": out_c})

        def on_screen():
            fresh(out_d)
            return run_timed([sheafout, long_src, "P"], env={"SHEAFOUT_SCREEN": "tty", "SHEAFOUT_PRN": out_d},
                             pty_screen=True)

        def long_to_file():
            fresh(out_g)
            return run_timed([sheafout, long_src, "P"], env={"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": out_g})

        def peer():
            fresh(out_e)
            return run_timed(["sh", peer_sh, src, out_e])

        def plain_c():
            fresh(out_f)
            return run_timed([plain, src, out_f])

        def large_floor():
            w1, c1, s1 = run_timed(["cat", big, big])
            fresh(out_m)
            with open(out_m, "wb") as fh:
                w2, c2, s2 = run_timed(["cat", big], stdout=fh)
            fresh(out_m)
            return w1 + w2, c1 + c2, s1 or s2

        def large_print():
            fresh(out_h)
            return run_timed([sheafout, big, "P"], env={"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": out_h})

        def large_dry():
            return run_timed([sheafout, big, "N"], env={"SHEAFOUT_SCREEN": "none"})

        def standalone_print():
            fresh(out_j)
            return run_timed([standalone, big, out_j])

        def standalone_dry():
            return run_timed([standalone, "-d", big])

        def standalone_table():
            return run_timed([standalone, "-t", big])

        cmds = {"a": floor, "b": dry, "c": to_file, "d": on_screen, "e": peer, "f": plain_c, "g": long_to_file,
                "m": large_floor, "h": large_print, "i": large_dry, "j": standalone_print, "k": standalone_dry,
                "l": standalone_table}
        keys = [k for k in "abcdefgmhijkl" if k in args.only and (k != "f" or os.access(plain, os.X_OK))]
        one_round(cmds, keys)  # warm-up: page cache, first-run costs
        results = {k: [] for k in keys}
        for r in range(args.rounds):
            order = keys[r % len(keys):] + keys[:r % len(keys)]  # alternate who goes first
            for k, v in one_round(cmds, order).items():
                results[k].append(v)
                if v[2] != 0:
                    sys.exit(f"run.py: {LABELS[k]} ended with status {v[2]}")

        med = {k: statistics.median(w for w, _, _ in v) for k, v in results.items()}
        cpu = {k: statistics.median(c for _, c, _ in v) for k, v in results.items()}
        lines = []
        lines.append(f"file: {size} bytes, {args.rounds} rounds (+1 warm-up), medians"
                     + (f"; large file: {big_size} bytes" if big else ""))
        lines.append("")
        large_same = None
        if "h" in keys and "j" in keys:
            large_same = (filecmp.cmp(out_h, out_j, shallow=False), os.path.getsize(out_h))
        rss = {}
        for k, argv, env in (("h", [sheafout, big, "P"], {"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": out_h}),
                             ("i", [sheafout, big, "N"], {"SHEAFOUT_SCREEN": "none"}),
                             ("j", [standalone, big, out_j], {}), ("k", [standalone, "-d", big], {}),
                             ("l", [standalone, "-t", big], {})):
            if k in keys:
                fresh(out_h)  # the printer device adds to what its file holds
                fresh(out_j)
                rss[k] = peak_rss(argv, env, tmp)
        lines.append("| command | wall ms | CPU ms | fastest wall ms | peak RSS MB |")
        lines.append("|---|---:|---:|---:|---:|")
        for k in keys:
            best = min(w for w, _, _ in results[k])
            mb = f"{rss[k] / 1024:.1f}" if rss.get(k) else ""
            lines.append(f"| {LABELS[k]} | {med[k] * 1000:.1f} | {cpu[k] * 1000:.1f} | {best * 1000:.1f} | {mb} |")
        lines.append("")
        lines.append("| ratio (wall) | value | goal | met |")
        lines.append("|---|---:|---:|---|")
        all_met = True
        for name, n, d, goal, at_most in GOALS:
            if n not in med or d not in med:
                continue
            ratio = med[n] / med[d]
            met = ratio <= goal if at_most else ratio >= goal
            all_met &= met
            lines.append(f"| {name} | {ratio:.2f} | {'<=' if at_most else '>='} {goal:g} | {'yes' if met else 'NO'} |")
        for name, n, d in INFO:
            if n in med and d in med:
                lines.append(f"| {name} | {med[n] / med[d]:.2f} | (no goal) | |")
        for name, n, d, target in TARGETS:
            if n in med and d in med:
                ratio = med[n] / med[d]
                lines.append(f"| {name} | {ratio:.2f} | target <= {target:g} | {'yes' if ratio <= target else 'not yet'} |")
        if large_same is not None:
            lines.append("")
            lines.append(f"large file: the standalone's stream {'equals' if large_same[0] else 'DIFFERS FROM'} "
                         f"sheafout's ({large_same[1]} bytes)")
            all_met &= large_same[0]
        if "c" in keys and "e" in keys:
            c_bytes, e_bytes = os.path.getsize(out_c), os.path.getsize(out_e)
            with open(out_c, "rb") as fh:
                c_pages = fh.read().count(b"\r\f")
            with open(out_e, "rb") as fh:
                e_pages = fh.read().count(b"\r\f")
            lines.append("")
            lines.append(f"output: sheafout {c_bytes} bytes, {c_pages} pages; peer {e_bytes} bytes, {e_pages} pages")
        if "c" in keys and "f" in keys:
            same = open(out_c, "rb").read() == open(out_f, "rb").read()
            lines.append(f"plain C stream {'equals' if same else 'DIFFERS FROM'} sheafout's")
        if "g" in keys and "d" in keys:
            same = open(out_g, "rb").read() == open(out_d, "rb").read()
            got = statistics.median(TERMINAL_BYTES)
            lines.append(f"screen run's printer stream {'equals' if same else 'DIFFERS FROM'} the screenless one; "
                         f"its terminal got {got:.0f} bytes a run"
                         + ("" if got else ": NOTHING DRAWN, so (d)/(g) measures no screen (more --screen-copies)"))
        if args.startup:
            one = os.path.join(tmp, "one.txt")
            with open(one, "wb") as fh:
                fh.write(b"one line\r\n")
            st = {"cat": [], "sheafout": []}
            runs = {"cat": lambda: run_timed(["cat", one]),
                    "sheafout": lambda: run_timed([sheafout, one, "N"], env={"SHEAFOUT_SCREEN": "none"})}
            for name in runs:  # warm-up
                runs[name]()
            for r in range(args.startup):
                for name in (("cat", "sheafout") if r % 2 == 0 else ("sheafout", "cat")):
                    w, _, status = runs[name]()
                    if status != 0:
                        sys.exit(f"run.py: the start-up run of {name} ended with status {status}")
                    st[name].append(w)
            mc, ms = statistics.median(st["cat"]), statistics.median(st["sheafout"])
            met = ms / mc <= STARTUP_GOAL
            all_met &= met
            lines.append("")
            lines.append(f"start-up, one-line file, {args.startup} alternating runs each, medians: cat {mc * 1000:.2f} ms, "
                         f"sheafout ONE N {ms * 1000:.2f} ms: {ms / mc:.2f}x (goal <= {STARTUP_GOAL:g}: "
                         f"{'yes' if met else 'NO'})")
        if args.callgrind:
            lines.append("")
            for key, mode in (("b", "N"), ("c", "P")):
                ir = instructions(sheafout, src, mode, tmp)
                lines.append(f"callgrind {LABELS[key]}: {ir:,} instructions, {ir / size:.1f} a byte of the file")
        if args.serial:
            s = serial_share(sheafout, gentext, args.serial, tmp)
            lines.append("")
            lines.append(
                f"serial through a pty: {s['pages']} pages, {s['received']} of {s['bytes']} bytes "
                f"({'same' if s['same'] else 'DIFFERENT'} stream), run {s['wall']:.2f} s, "
                f"{s['rate']:.0f} bytes/s from first to last byte, "
                f"CPU {s['cpu']:.3f} s = {100 * s['share']:.2f}% of one core (goal < 5%)")
        text = "\n".join(lines)
        print(text)
        if args.markdown:
            with open(args.markdown, "w") as fh:
                fh.write(text + "\n")
        return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
