#!/usr/bin/env python3
"""The built sheafout at a pty of its own as its terminal, with another pty as COM1: every
signal that ends it gives the terminal and the serial tty back as found and ends it with the
signal's own end; limits and full devices are reported failures; Ctrl-C without a screen
aborts the job as Escape does.

usage: signals_test.py SHEAFOUT [unittest arguments]
"""
import fcntl
import os
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

SHEAFOUT = None
TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)


def text_file(lines, width=60):
    """DOS text: numbered lines that differ from each other."""
    out = []
    for i in range(lines):
        body = ("%05d " % i) + "".join(chr(0x21 + (i * 7 + k) % 94) for k in range(width - 6))
        out.append(body.encode() + b"\r\n")
    return b"".join(out)


def exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0]


class Reader(threading.Thread):
    """Reads a pty master until it closes or stop(), keeping everything."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.data, self.lock = fd, bytearray(), threading.Lock()
        self.done = False
        self.start()

    def stop(self):
        self.done = True
        self.join()

    def run(self):
        while not self.done:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                k = os.read(self.fd, 65536)
            except OSError:
                return
            if not k:
                return
            with self.lock:
                self.data += k

    def got(self):
        with self.lock:
            return bytes(self.data)

    def wait_bytes(self, n, secs=30):
        deadline = time.time() + secs
        while time.time() < deadline:
            if len(self.got()) >= n:
                return True
            time.sleep(0.02)
        return False

    def wait_for(self, what, secs=30):
        deadline = time.time() + secs
        while time.time() < deadline:
            if what in self.got():
                return True
            time.sleep(0.02)
        return False


class AtAPty(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sheafout-sig-")
        self.fds = []

    def tearDown(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def openpty(self):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))  # the screen fits
        self.fds += [master, slave]
        return master, slave

    def start(self, args, term_slave, screen=True, limits=None, **wiring):
        """sheafout with term_slave as its controlling terminal (a session of its own, in the
        foreground), stderr into err.txt."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHEAFOUT_")}
        env.update({"TERM": "xterm", "LANG": "C.UTF-8"})
        env.pop("LC_ALL", None)
        if not screen:
            env["SHEAFOUT_SCREEN"] = "none"
        env.update(wiring)

        def child():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            for what, value in (limits or {}).items():
                resource.setrlimit(what, (value, value))
        err = open(self.path("err.txt"), "wb")
        p = subprocess.Popen([SHEAFOUT] + args, env=env, stdin=term_slave, stdout=term_slave, stderr=err,
                             cwd=self.dir, start_new_session=True, preexec_fn=child)
        err.close()
        return p

    def stderr(self):
        with open(self.path("err.txt"), "rb") as f:
            return f.read()

    def end(self, p):
        if p.poll() is None:
            p.kill()
            p.wait()

    def wait(self, p, secs=60):
        try:
            return p.wait(timeout=secs)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.fail("the program did not end; stderr: %r" % self.stderr())


def ending_signals():
    """Every signal whose default action ends the process, but SIGKILL, and SIGPIPE and
    SIGXFSZ, which the program ignores (their writes fail and are reported instead)."""
    names = ("SIGHUP SIGINT SIGQUIT SIGILL SIGTRAP SIGABRT SIGBUS SIGFPE SIGUSR1 SIGSEGV SIGUSR2 SIGALRM "
             "SIGTERM SIGSTKFLT SIGXCPU SIGVTALRM SIGPROF SIGPOLL SIGPWR SIGSYS").split()
    sigs = [getattr(signal, n) for n in names if hasattr(signal, n)]
    return sigs + [signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX]


class Signals(AtAPty):
    def test_every_ending_signal_gives_the_terminal_and_the_line_back(self):
        self.write("long.txt", text_file(300))
        for sig in ending_signals():
            with self.subTest(signal=signal.Signals(sig).name if sig in signal.Signals._value2member_map_ else sig):
                term, term_slave = self.openpty()
                com, com_slave = self.openpty()
                term_before = termios.tcgetattr(term_slave)
                com_before = termios.tcgetattr(com_slave)
                screen = Reader(term)
                line = Reader(com)
                p = self.start(["long.txt", "1", "57"], term_slave, SHEAFOUT_COM1=os.ttyname(com_slave))
                self.addCleanup(self.end, p)
                self.assertTrue(screen.wait_for(b"Pages Printed"), self.stderr())
                self.assertTrue(line.wait_bytes(200), "no bytes came on COM1")
                self.assertEqual(exclusive(com_slave), 1)
                self.assertNotEqual(termios.tcgetattr(term_slave), term_before)  # raw while shown
                os.kill(p.pid, sig)
                self.assertEqual(self.wait(p), -sig, self.stderr())
                self.assertEqual(termios.tcgetattr(term_slave), term_before)
                screen.wait_for(b"\x1b[?1049l", secs=10)  # what it wrote last, through the pty
                shown = screen.got()
                self.assertGreater(shown.rfind(b"\x1b[?1049l"), shown.rfind(b"\x1b[?1049h"),
                                   "the alternate screen was not left")
                self.assertEqual(termios.tcgetattr(com_slave), com_before)
                self.assertEqual(exclusive(com_slave), 0)
                screen.stop()
                line.stop()
                for fd in (term, term_slave, com, com_slave):
                    os.close(fd)
                    self.fds.remove(fd)

    def test_an_ending_signal_ends_the_printer_commands_group(self):
        self.write("long.txt", text_file(3000))
        marker = "sheafout-sig-%d" % os.getpid()
        term, term_slave = self.openpty()
        screen = Reader(term)
        # The command reads nothing and leaves a sleeper of its own in its group: the job's
        # writes fill the pipe and wait.
        cmd = "|sh -c 'sleep 1000 & sleep 1000' %s" % marker
        term_before = termios.tcgetattr(term_slave)
        p = self.start(["long.txt", "P", "57"], term_slave, SHEAFOUT_PRN=cmd)
        self.addCleanup(self.end, p)
        deadline = time.time() + 20
        while True:
            shell = subprocess.run(["pgrep", "-o", "-f", marker], stdout=subprocess.PIPE).stdout.split()
            if shell:
                group = os.getpgid(int(shell[0]))  # the command's group: its first shell's pid
                if len(subprocess.run(["pgrep", "-g", str(group)], stdout=subprocess.PIPE).stdout.split()) >= 2:
                    break
            self.assertLess(time.time(), deadline, "the command never started")
            time.sleep(0.05)
        time.sleep(0.5)
        os.kill(p.pid, signal.SIGUSR1)
        self.assertEqual(self.wait(p), -signal.SIGUSR1, self.stderr())
        self.assertEqual(termios.tcgetattr(term_slave), term_before)
        deadline = time.time() + 10
        while subprocess.run(["pgrep", "-g", str(group)], stdout=subprocess.PIPE).stdout:
            self.assertLess(time.time(), deadline, "the command's group outlived the program")
            time.sleep(0.05)
        screen.stop()


class CommandSignals(AtAPty):
    def test_the_printer_command_gets_the_signals_the_program_was_given(self):
        """The command starts with the ignored signals sheafout was started with, not with
        sheafout's own (SIGPIPE, SIGXFSZ). (Its mask cannot be seen here: the shell clears it.)"""
        self.write("t.txt", text_file(10))
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHEAFOUT_")}
        env.update({"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": "|cat /proc/self/status >status.txt; cat >/dev/null"})

        def given():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        r = subprocess.run([SHEAFOUT, "t.txt", "P", "57"], env=env, cwd=self.dir, preexec_fn=given,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("status.txt")) as f:
            fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        self.assertEqual(int(fields["SigIgn"], 16), 1 << (signal.SIGHUP - 1))


class EarlySignals(AtAPty):
    """SIGTERM, SIGHUP and SIGINT at random moments of the first 50 ms of a job at a pty with
    a printer command: around its fork and exec, the threads' start, the screen coming up and
    the first writes. Each run: the signal's own end, nothing written twice, the terminal as
    found, nothing of the command left. Runs go side by side, each on a pty of its own."""

    RUNS = 300
    WORKERS = 6

    def run_once(self, k, sig, delay, reference):
        """One run; a list of what went wrong."""
        d = os.path.join(self.dir, "run%d" % k)
        os.mkdir(d)
        out = os.path.join(d, "out.prn")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        before = termios.tcgetattr(slave)
        screen = Reader(master)
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHEAFOUT_")}
        env.update({"TERM": "xterm", "LANG": "C.UTF-8", "SHEAFOUT_PRN": "|cat >%s" % out})
        env.pop("LC_ALL", None)
        problems = []
        try:
            with open(os.path.join(d, "err.txt"), "wb") as err:
                # setsid -c: a session of its own with the pty as controlling terminal
                # (no preexec_fn: the runs are started from several threads).
                p = subprocess.Popen(["setsid", "-c", SHEAFOUT, "@jobs.lst", "P", "57"], env=env, stdin=slave,
                                     stdout=slave, stderr=err, cwd=self.dir)
            time.sleep(delay)
            # To the whole group, as the terminal's hangup and Ctrl-C send theirs: a printer
            # command not yet in a group of its own gets it too.
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                os.kill(p.pid, sig)  # so early that setsid has not made the group yet
            try:
                status = p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                status = p.wait()
                problems.append("did not end")
            if status != -sig:
                problems.append("status %r" % status)
            if termios.tcgetattr(slave) != before:
                problems.append("terminal settings not as found")
            shown = screen.got()
            if b"\x1b[?1049h" in shown:
                screen.wait_for(b"\x1b[?1049l", secs=5)
                shown = screen.got()
                if shown.rfind(b"\x1b[?1049l") < shown.rfind(b"\x1b[?1049h"):
                    problems.append("alternate screen not left")
            deadline = time.time() + 10
            while subprocess.run(["pgrep", "-f", out], stdout=subprocess.PIPE).stdout:
                if time.time() > deadline:
                    problems.append("the printer command outlived the program")
                    break
                time.sleep(0.05)
            printed = b""
            if os.path.exists(out):
                with open(out, "rb") as f:
                    printed = f.read()
            if not reference.startswith(printed):
                problems.append("printed %d bytes that are not the job's first ones" % len(printed))
            with open(os.path.join(d, "err.txt"), "rb") as f:
                err = f.read()
            if problems:
                problems.append("after %.1f ms; stderr %r" % (delay * 1000, err[-300:]))
            else:
                shutil.rmtree(d, ignore_errors=True)
        finally:
            screen.stop()
            os.close(master)
            os.close(slave)
        return problems

    def test_ending_signals_in_the_first_50_ms(self):
        import concurrent.futures
        import random
        # A file printed, then one that cannot be opened: its error waits for a key, so the
        # program is still there when the signal comes, on a fast machine as on a loaded one.
        self.write("long.txt", text_file(3000))
        self.write("jobs.lst", b"long.txt\r\nmissing.txt\r\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHEAFOUT_")}
        env.update({"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": self.path("ref.prn")})
        subprocess.run([SHEAFOUT, "@jobs.lst", "P", "57"], env=env, cwd=self.dir,  # status 7: the missing file
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(self.path("ref.prn"), "rb") as f:
            reference = f.read()
        self.assertGreater(len(reference), 100000)
        # Half of the moments in the first 10 ms, where the printer command starts.
        rng = random.Random(os.getpid())
        runs = [(k, sig, rng.uniform(0, 0.01 if k % 2 else 0.05)) for k, sig in
                enumerate([signal.SIGTERM, signal.SIGHUP, signal.SIGINT] * self.RUNS)]
        failures = []
        with concurrent.futures.ThreadPoolExecutor(self.WORKERS) as pool:
            for (k, sig, delay), problems in zip(runs, pool.map(lambda r: self.run_once(r[0], r[1], r[2], reference),
                                                                 runs)):
                if problems:
                    failures.append("%s: %s" % (signal.Signals(sig).name, "; ".join(problems)))
        self.assertEqual(failures, [], "%d of %d runs" % (len(failures), len(runs)))


class PrinterFileSignals(AtAPty):
    """A printer file gathers what the job writes and writes it a MiB at a time: an ending
    signal in the middle of a print still leaves in it every byte the job had handed over,
    once and in order."""

    def stopped(self, pid):
        """Every thread of pid stopped (a group stop), within 10 s."""
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                states = []
                for t in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                return False
            if states and all(st in "tT" for st in states):
                return True
            if any(st in "ZX" for st in states):
                return False  # it has ended
            time.sleep(0.001)
        return False

    # The system calls of a hand-over of the gathered MiB: the write, and the signal mask
    # that keeps the program from being ended in the middle of it. Stopped in one of them,
    # the buffer may be empty when the program parks, and rightly so.
    HANDING_OVER = {"x86_64": {1, 14}, "aarch64": {64, 135}}.get(os.uname().machine)

    def in_syscall(self, pid):
        """The system call the main thread of a stopped pid is in, or -1."""
        try:
            with open("/proc/%d/task/%d/syscall" % (pid, pid)) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError):
            return -1

    def test_an_ending_signal_mid_print_leaves_every_byte_handed_over(self):
        if self.HANDING_OVER is None:
            self.skipTest("the system call numbers of %s are not known here" % os.uname().machine)
        big = self.write("big.txt", text_file(1000000))
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHEAFOUT_")}
        env.update({"SHEAFOUT_SCREEN": "none", "SHEAFOUT_PRN": self.path("ref.prn")})
        t0 = time.time()
        subprocess.run([SHEAFOUT, big, "P", "57"], env=env, stdin=subprocess.DEVNULL, check=True)
        took = time.time() - t0
        with open(self.path("ref.prn"), "rb") as f:
            reference = f.read()
        os.unlink(self.path("ref.prn"))
        out = self.path("out.prn")
        env["SHEAFOUT_PRN"] = out
        import random
        rng = random.Random(os.getpid())
        hits, failures = 0, []
        for k in range(40):
            if hits >= 6:
                break
            if os.path.exists(out):
                os.unlink(out)
            sig = (signal.SIGTERM, signal.SIGHUP)[k % 2]
            p = subprocess.Popen([SHEAFOUT, big, "P", "57"], env=env, stdin=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.3, 0.95) * took)
            # Stopped, what the file has is noted; then the signal, and on it goes: what it
            # had handed over before the stop is in the file at its end.
            os.kill(p.pid, signal.SIGSTOP)
            if not self.stopped(p.pid):
                try:
                    os.kill(p.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                self.assertEqual(p.wait(timeout=60), 0, "neither stopped nor ended")
                continue  # it was ending: the next run stops sooner
            before = os.path.getsize(out) if os.path.exists(out) else 0
            busy = self.in_syscall(p.pid)
            os.kill(p.pid, sig)
            os.kill(p.pid, signal.SIGCONT)
            status = p.wait(timeout=60)
            with open(out, "rb") as f:
                printed = f.read()
            if not reference.startswith(printed):
                failures.append("run %d: %d bytes that are not the job's first ones" % (k, len(printed)))
            if status == 0 or before == 0 or before == len(reference):
                continue  # before its first MiB, or after its end: nothing to tell
            if busy in self.HANDING_OVER:
                continue  # stopped in a hand-over: the write under way has not been taken yet
            hits += 1
            if status != -sig:
                failures.append("run %d: status %r" % (k, status))
            if len(printed) <= before:
                failures.append("run %d: %d bytes at the stop, %d at the end: what it held was lost" %
                                (k, before, len(printed)))
        self.assertEqual(failures, [])
        self.assertGreaterEqual(hits, 3, "too few runs stopped in the middle of the print")


class Limits(AtAPty):
    def test_writes_that_fail_are_reported_with_their_reason(self):
        """The file size limit (SIGXFSZ ignored: the write fails with EFBIG) and a full device,
        on the printer device and on a serial line that is a file."""
        self.write("long.txt", text_file(300))
        cases = (
            ("printer past the file size limit", ["P"], {"SHEAFOUT_PRN": "out.prn"},
             {resource.RLIMIT_FSIZE: 4096}, 3, b"File too large"),
            ("line past the file size limit", ["1"], {"SHEAFOUT_COM1": "file:out.com"},
             {resource.RLIMIT_FSIZE: 4096}, 4, b"File too large"),
            ("full printer device", ["P"], {"SHEAFOUT_PRN": "/dev/full"}, {}, 3, b"No space left on device"),
            ("full device on a line", ["1"], {"SHEAFOUT_COM1": "file:/dev/full"}, {}, 4,
             b"No space left on device"),
        )
        for name, port, wiring, limits, status, why in cases:
            with self.subTest(name):
                for f in ("out.prn", "out.com"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                term, term_slave = self.openpty()
                self.addCleanup(Reader(term).stop)
                p = self.start(["long.txt"] + port + ["57"], term_slave, screen=False, limits=limits, **wiring)
                self.assertEqual(self.wait(p), status, self.stderr())
                err = self.stderr()
                self.assertIn(why, err)
                self.assertIn(wiring.get("SHEAFOUT_PRN", wiring.get("SHEAFOUT_COM1", "")).encode(), err)


class CtrlCWithoutScreen(AtAPty):
    """At a terminal without the screen, Ctrl-C is the terminal's SIGINT."""

    def ctrl_c_run(self, presses, term=None):
        """A job on a slow line (a pty at 9600 baud), Ctrl-C typed presses times at the
        terminal once it is under way. term None: SHEAFOUT_SCREEN=none; else that TERM, which
        cannot show the screen. Returns the status and what COM1 received."""
        self.write("long.txt", text_file(300))
        t, t_slave = self.openpty()
        com, com_slave = self.openpty()
        before = termios.tcgetattr(t_slave)
        self.addCleanup(Reader(t).stop)
        line = Reader(com)
        self.addCleanup(line.stop)
        wiring = {"SHEAFOUT_COM1": os.ttyname(com_slave)}
        if term:
            wiring["TERM"] = term
        p = self.start(["long.txt", "1", "57"], t_slave, screen=term is not None, **wiring)
        self.addCleanup(self.end, p)
        self.assertTrue(line.wait_bytes(1000), "the job did not get going")
        for k in range(presses):
            os.write(t, b"\x03")
            time.sleep(0.3)
        status = self.wait(p)
        self.assertEqual(termios.tcgetattr(t_slave), before)
        time.sleep(0.2)  # the last bytes through the pty
        return status, line.got()

    def test_first_ctrl_c_aborts_as_escape_does(self):
        for term in (None, "dumb"):
            with self.subTest(term=term or "SHEAFOUT_SCREEN=none"):
                status, sent = self.ctrl_c_run(1, term)
                self.assertEqual(status, 0, self.stderr())
                self.assertTrue(sent.endswith(b"\r\f"), sent[-40:])  # the abort's page end
                self.assertLess(len(sent), len(text_file(300)))
                if term:
                    self.assertIn(b"Ctrl-C aborts", self.stderr())

    def test_second_ctrl_c_ends_at_once(self):
        status, sent = self.ctrl_c_run(2)
        self.assertEqual(status, -signal.SIGINT, self.stderr())


if __name__ == "__main__":
    SHEAFOUT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
