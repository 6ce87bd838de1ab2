#!/usr/bin/env python3
"""Old against new in DOSBox: two SHEAFOUT.COM programs on the same random DOS texts.

The texts are compare.py's (every kind of awkward line, and long texts of mostly plain and
tabbed lines), each printed on COM1 with a random page length and `debug`, one DOSBox run a
program for all of them. COM1 goes to a TCP server here through DOSBox's nullmodem; the
debug dumps go to files. The two programs' COM1 streams, dumps and exit statuses must be
the same.

    bench/dos_compare.py OLD.COM NEW.COM [--cases 40] [--seed 1] [--cycles 50000]
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import dosbox  # noqa: E402


class Collect:
    """A TCP server for DOSBox's nullmodem: keeps every byte until DOSBox lets go."""

    def __init__(self):
        self.srv, self.port = dosbox.listen_local()
        self.data = bytearray()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.srv.accept()
        while True:
            b = conn.recv(65536)
            if not b:
                break
            self.data += b
        conn.close()


def run_program(com, texts, cycles):
    """(COM1 bytes, {file: bytes}) of one DOSBox run of com over texts [(name, data, n)]."""
    folder = tempfile.mkdtemp(prefix="sheafout-doscmp-")
    try:
        c = os.path.join(folder, "c")
        os.mkdir(c)
        shutil.copy(com, os.path.join(c, "SHEAFOUT.COM"))
        batch = []
        for i, (name, data, n) in enumerate(texts):
            with open(os.path.join(c, name), "wb") as f:
                f.write(data)
            batch.append("SHEAFOUT %s 1 %d debug > D%d.TXT" % (name, n, i))
            batch.append("IF ERRORLEVEL 1 ECHO %d failed >> ST.TXT" % i)
        srv = Collect()
        dosbox.dosbox(folder, cycles, batch, serial1="nullmodem server:127.0.0.1 port:%d transparent:1" % srv.port,
                      limit=1800.0)
        srv.thread.join(timeout=10)
        files = {}
        for name in sorted(os.listdir(c)):
            if name.startswith("D") or name == "ST.TXT":
                with open(os.path.join(c, name), "rb") as f:
                    files[name] = f.read()
        return bytes(srv.data), files
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--cases", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cycles", type=int, default=50000)
    a = ap.parse_args()
    if not shutil.which("dosbox"):
        sys.exit("dosbox is not installed")
    rng = random.Random(a.seed)
    texts = []
    for i in range(a.cases):
        if i % 2:
            data = compare.random_text(rng, compare.PLAIN_KINDS, (100, 300, 600))
            n = rng.choice([1, 3, 10, 57])
        else:
            data = compare.random_text(rng, compare.LINE_KINDS)
            n = rng.choice([1, 2, 3, 57])
        texts.append(("T%d.TXT" % i, data, n))
    old_serial, old_files = run_program(a.old, texts, a.cycles)
    new_serial, new_files = run_program(a.new, texts, a.cycles)
    bad = 0
    if old_serial != new_serial:
        bad += 1
        at = next((i for i, (x, y) in enumerate(zip(old_serial, new_serial)) if x != y),
                  min(len(old_serial), len(new_serial)))
        print("COM1 streams differ at byte %d (old %d bytes, new %d)" % (at, len(old_serial), len(new_serial)))
    for name in sorted(set(old_files) | set(new_files)):
        old = old_files.get(name)
        # A table of an old program without the line end after its last line gets it.
        if name.startswith("D") and old and not old.endswith(b"\r\n"):
            old += b"\r\n"
        if old != new_files.get(name):
            bad += 1
            print("%s differs: old %r, new %r" % (name, old_files.get(name, b"")[:120], new_files.get(name, b"")[:120]))
    print("%d texts, COM1 %d bytes from each program, %d dumps: %s" %
          (len(texts), len(new_serial), len([k for k in new_files if k.startswith("D")]),
           "all the same" if bad == 0 else "%d differences" % bad))
    return 1 if bad or not new_serial else 0


if __name__ == "__main__":
    sys.exit(main())
