#!/usr/bin/env python3
"""SHEAFOUT.COM in DOSBox at a fixed emulated speed, against DOSBox running an empty program.

At `cycles=fixed N` DOSBox runs N emulated instructions a millisecond and no more, so wall
time stands for the program's own work on a PC of that speed. Each round runs, in turn:
  (z) an empty program (INT 20h and nothing else): DOSBox's start and end
  (n) SHEAFOUT F N on a generated text of about --kb KB (the dry run, screen shown)
  (s) with --first-byte PAGES: SHEAFOUT G 1 on a PAGES-page text with COM1 wired to a TCP
      server here; the time until its first byte arrives, less (z), is what the scan of G
      costs before the first byte leaves (DOSBox is ended at that byte)
Prints medians, (n) - (z) and (s) - (z) against their goals, and the program's free space in
its 64 KiB segment: the heap it has beyond the least the link asks for (from the linked
image's symbols, when its ELF file is found).

    bench/dosbox.py --build build                     # cycles=fixed 3000, 500 KB, 1200 pages, 3 rounds
    bench/dosbox.py --build build --cycles 10000 --first-byte 0 --rounds 5
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CONF = (
    "[sdl]\nfullscreen=false\noutput=surface\n"
    "[dosbox]\nmachine=svga_s3\nmemsize=4\n"
    "[render]\nframeskip=0\n"
    "[cpu]\ncore=normal\ncputype=386\ncycles=fixed {cycles}\n"
    "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[midi]\nmpu401=none\nmididevice=none\n"
    "[serial]\nserial1={serial1}\nserial2=disabled\n"
    "[dos]\nxms=false\nems=false\numb=false\n"
    "[autoexec]\n"
)
EMPTY_COM = bytes([0xCD, 0x20])  # INT 20h: end the program
GOALS = {"n": 10.0, "s": 30.0, "free": 4096}  # seconds above (z) at most; bytes over the heap minimum at least


def free_space(elf):
    """The linked program's heap, heap minimum and stack (bytes), from its absolute symbols."""
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    sym = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            sym[parts[2]] = int(parts[0], 16)
    return sym["__heap_bytes"], sym["__heap_min"], sym["__stack_size"]


def dosbox(folder, cycles, batch, serial1="disabled", until=None, limit=600.0):
    """Runs RUN.BAT of folder/c in DOSBox; returns wall seconds (to `until`'s event, if given)."""
    c = os.path.join(folder, "c")
    with open(os.path.join(c, "RUN.BAT"), "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in batch) + "EXIT\r\n")
    conf = os.path.join(folder, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(CONF.format(cycles=cycles, serial1=serial1))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=folder)
    log = open(os.path.join(folder, "dosbox.log"), "wb")
    t0 = time.perf_counter()
    p = subprocess.Popen(["dosbox", "-conf", conf, "-c", "MOUNT C " + c, "-c", "C:", "-c", "RUN.BAT", "-c", "EXIT"],
                         env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        if until is not None:
            t = until.wait_event(t0, limit)
            p.kill()
            p.wait()
            return t
        p.wait(timeout=limit)
        return time.perf_counter() - t0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        log.close()


def listen_local():
    """A TCP socket listening on a free port of 127.0.0.1, for DOSBox's nullmodem: (socket, port)."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    return srv, srv.getsockname()[1]


class FirstByte:
    """A TCP server for DOSBox's nullmodem: notes when the first byte arrives."""

    def __init__(self):
        self.srv, self.port = listen_local()
        self.at = None
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.srv.accept()
        while True:
            b = conn.recv(1)
            if not b:
                break
            self.at = time.perf_counter()
            break
        self.done.set()
        conn.close()

    def wait_event(self, t0, limit):
        if not self.done.wait(limit) or self.at is None:
            raise RuntimeError("no byte arrived on COM1")
        return self.at - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build folder holding SHEAFOUT.COM and bench/sheafout_gentext")
    ap.add_argument("--com", help="the DOS program (default BUILD/SHEAFOUT.COM)")
    ap.add_argument("--elf", help="the linked DOS program, for its free space "
                    "(default BUILD/pc/dos/sheafout_dos.dos/sheafout_dos.elf)")
    ap.add_argument("--cycles", type=int, default=3000, help="DOSBox cycles=fixed N (default 3000, a 386SX-class PC)")
    ap.add_argument("--kb", type=int, default=500, help="size of the dry run's text in KB (default 500)")
    ap.add_argument("--first-byte", type=int, default=1200, metavar="PAGES",
                    help="time the first serial byte of a PAGES-page text (default 1200; 0: not)")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    com = a.com or os.path.join(a.build, "SHEAFOUT.COM")
    gentext = os.path.join(a.build, "bench", "sheafout_gentext")
    elf = a.elf or os.path.join(a.build, "pc", "dos", "sheafout_dos.dos", "sheafout_dos.elf")
    if not shutil.which("dosbox"):
        sys.exit("dosbox is not installed")
    folder = tempfile.mkdtemp(prefix="sheafout-dosbox-")
    try:
        c = os.path.join(folder, "c")
        os.mkdir(c)
        shutil.copy(com, os.path.join(c, "SHEAFOUT.COM"))
        with open(os.path.join(c, "EMPTY.COM"), "wb") as f:
            f.write(EMPTY_COM)
        # About 3,820 bytes a page at the generator's 57 lines.
        pages = max(1, round(a.kb * 1000 / 3822))
        subprocess.run([gentext, "-p", str(pages), os.path.join(c, "F.TXT")], check=True)
        size = os.path.getsize(os.path.join(c, "F.TXT"))
        if a.first_byte:
            subprocess.run([gentext, "-p", str(a.first_byte), os.path.join(c, "G.TXT")], check=True)
        z, n, s = [], [], []
        for _ in range(a.rounds):
            z.append(dosbox(folder, a.cycles, ["EMPTY"]))
            n.append(dosbox(folder, a.cycles, ["SHEAFOUT F.TXT N"]))
            if a.first_byte:
                fb = FirstByte()
                s.append(dosbox(folder, a.cycles, ["SHEAFOUT G.TXT 1"],
                                serial1="nullmodem server:127.0.0.1 port:%d transparent:1" % fb.port, until=fb))
        mz, mn = statistics.median(z), statistics.median(n)
        def met(ok):
            return "yes" if ok else "NO"

        print("DOSBox cycles=fixed %d, %d rounds, medians" % (a.cycles, a.rounds))
        print("(z) empty program:            %7.2f s" % mz)
        print("(n) SHEAFOUT F N, %d bytes: %7.2f s   (n)-(z) = %.2f s (goal <= %g s: %s)" %
              (size, mn, mn - mz, GOALS["n"], met(mn - mz <= GOALS["n"])))
        if s:
            ms = statistics.median(s)
            gsize = os.path.getsize(os.path.join(c, "G.TXT"))
            print("(s) first COM1 byte, %d pages (%d bytes): %.2f s after start, %.2f s after (z) (goal <= %g s: %s)" %
                  (a.first_byte, gsize, ms, ms - mz, GOALS["s"], met(ms - mz <= GOALS["s"])))
        if os.path.exists(elf):
            heap, heap_min, stack = free_space(elf)
            print("free space: heap %d bytes, its minimum %d, stack %d: %d bytes over the heap minimum (goal >= %d: %s)" %
                  (heap, heap_min, stack, heap - heap_min, GOALS["free"], met(heap - heap_min >= GOALS["free"])))
        else:
            print("free space: %s not found (give --elf)" % elf)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
