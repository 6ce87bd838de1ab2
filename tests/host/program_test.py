#!/usr/bin/env python3
"""The built sheafout run as a user runs it, wired to real host devices: printer files,
devices and commands, a pty as COM1, and the screen and keys through tmux.

usage: program_test.py SHEAFOUT [unittest arguments, e.g. Printer]
"""
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

SHEAFOUT = None
TMUX_SERVERS = 0

# A page of two counted lines of DOS text: A CR LF B CR CR FF.
AB = b"A\r\nB\r\n"
AB_STREAM = b"A\r\nB\r\r\f"


def text_file(lines, width=60):
    """DOS text: numbered lines that differ from each other, so a lost or doubled byte shows."""
    out = []
    for i in range(lines):
        body = ("%05d " % i) + "".join(chr(0x21 + (i * 7 + k) % 94) for k in range(width - 6))
        out.append(body.encode() + b"\r\n")
    return b"".join(out)


def env_for(**wiring):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SHEAFOUT_")}
    env["SHEAFOUT_SCREEN"] = "none"
    env.update(wiring)
    return env


def recv_all(conn):
    """What a printer's peer receives until the sender closes."""
    data = b""
    while True:
        k = conn.recv(65536)
        if not k:
            return data
        data += k


def fresh_tmux_socket(kind):
    """A tmux socket name not used before in this run: a session asked for on a socket whose
    server is still ending (after kill-server, or after start-server, whose server ends at once
    with no session) is lost with it. tmux starts the server with the first session."""
    global TMUX_SERVERS
    TMUX_SERVERS += 1
    return "sheafout-%s-%d-%d" % (kind, os.getpid(), TMUX_SERVERS)


def end_tmux(sock):
    """Ends the tmux server on sock, and removes its socket (tmux leaves it behind)."""
    subprocess.run(["tmux", "-L", sock, "kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), "tmux-%d" % os.getuid(), sock)
    if os.path.exists(path):
        os.unlink(path)


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sheafout-prog-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_job(self, args, timeout=60, **wiring):
        return subprocess.run([SHEAFOUT] + args, env=env_for(**wiring), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, cwd=self.dir)

    def file_stream(self, args):
        """The byte stream of the same job through a file-backed printer device."""
        out = self.path("reference.prn")
        if os.path.exists(out):
            os.unlink(out)
        r = self.run_job([args[0], "P"] + args[2:], SHEAFOUT_PRN=out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            return f.read()


class Printer(Base):
    def test_file_printer_is_created_and_appended_to(self):
        src = self.write("ab.txt", AB)
        prn = self.path("out.prn")
        for _ in range(2):
            r = self.run_job([src, "P", "2"], SHEAFOUT_PRN=prn)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, b"")
        with open(prn, "rb") as f:
            self.assertEqual(f.read(), AB_STREAM * 2)

    def test_lone_file_spec_prints_on_the_printer_device(self):
        src = self.write("ab.txt", AB)
        prn = self.path("out.prn")
        r = self.run_job([src], SHEAFOUT_PRN=prn)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(prn, "rb") as f:
            self.assertEqual(f.read(), b"A\r\nB\r\r\f")  # 66 lines a page: one page

    def test_command_printer_gets_the_stream(self):
        src = self.write("ab.txt", AB)
        got = self.path("cmd.out")
        r = self.run_job([src, "P", "2"], SHEAFOUT_PRN="|cat > '%s'" % got)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), AB_STREAM)

    def test_command_printer_that_fails_makes_the_status_non_zero(self):
        src = self.write("ab.txt", AB)
        r = self.run_job([src, "P", "2"], SHEAFOUT_PRN="|cat >/dev/null; exit 5")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"exited with status 5", r.stderr)
        big = self.write("big.txt", text_file(5000))
        r = self.run_job([big, "P"], SHEAFOUT_PRN="|head -c 10 >/dev/null")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)  # reported once
        self.assertIn(b"Broken pipe", r.stderr)

    def test_unopenable_device_is_reported_before_anything_runs(self):
        src = self.write("ab.txt", AB)
        r = self.run_job([src, "P"], SHEAFOUT_PRN="/nonexistent-dir/lp0")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"SHEAFOUT_PRN", r.stderr)
        self.assertIn(b"/nonexistent-dir/lp0", r.stderr)
        self.assertIn(b"No such file or directory", r.stderr)
        self.assertEqual(r.stdout, b"")

    def test_full_device_is_reported_once_and_fails_the_run(self):
        src = self.write("ab.txt", text_file(200))
        r = self.run_job([src, "P", "20"], SHEAFOUT_PRN="/dev/full")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr.count(b"sheafout:"), 1, r.stderr)
        self.assertIn(b"/dev/full", r.stderr)
        self.assertIn(b"No space left on device", r.stderr)

    def test_usage_and_dry_run_open_no_device(self):
        src = self.write("ab.txt", AB)
        for args, status, err in (([], 5, b"sheafout: no file given\n"), ([src, "N"], 0, b""),
                                  ([src, "x"], 5, b"sheafout: 'x' is no port: 1, 2, P, p, 0, N or /\n"),
                                  ([src, "1", "abc"], 5,
                                   b"sheafout: lines per page 'abc' is not a number from 1 to 32767\n"),
                                  (["--pages", "x", src, "1"], 5, b"sheafout: --pages x: not a page range "
                                   b"(FIRST-LAST, FIRST-, -LAST or N, from 1)\n"),
                                  (["--pages", src, "P"], 5, b"sheafout: --pages %s: not a page range "
                                   b"(FIRST-LAST, FIRST-, -LAST or N, from 1)\n" % src.encode())):
            r = self.run_job(args, SHEAFOUT_PRN="/nonexistent-dir/lp0", SHEAFOUT_COM1="/dev/nonexistent")
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertEqual(r.stderr, err + (b"Try 'sheafout --help'\n" if status == 5 else b""))

    def test_missing_file_in_a_job_list_does_not_wait_for_a_key(self):
        self.write("ab.txt", AB)
        lst = self.write("files.lst", b"missing.txt\r\nab.txt\r\nalso-missing.txt\r\n")
        prn = self.path("out.prn")
        r = self.run_job(["@" + lst, "P", "2"], timeout=30, SHEAFOUT_PRN=prn)
        self.assertEqual(r.returncode, 7, r.stderr)  # a file could not be printed
        self.assertEqual(r.stderr, b"sheafout: cannot print 'missing.txt': No such file or directory\n"
                                   b"sheafout: cannot print 'also-missing.txt': No such file or directory\n")
        with open(prn, "rb") as f:
            self.assertEqual(f.read(), AB_STREAM)

    def test_screen_without_a_terminal(self):
        # setsid: no controlling terminal. Chosen explicitly it is an error; by default the run
        # goes on without a screen and without keys.
        src = self.write("ab.txt", AB)
        prn = self.path("out.prn")
        env = env_for(SHEAFOUT_PRN=prn)
        del env["SHEAFOUT_SCREEN"]
        r = subprocess.run(["setsid", "-w", SHEAFOUT, src, "P", "2"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(prn, "rb") as f:
            self.assertEqual(f.read(), AB_STREAM)
        env["SHEAFOUT_SCREEN"] = "tty"
        r = subprocess.run(["setsid", "-w", SHEAFOUT, src, "P", "2"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"SHEAFOUT_SCREEN", r.stderr)
        self.assertIn(b"/dev/tty", r.stderr)

    def test_bad_wiring_value(self):
        src = self.write("ab.txt", AB)
        r = self.run_job([src, "N"], SHEAFOUT_VIDEO="vga")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"SHEAFOUT_VIDEO", r.stderr)


class Serial(Base):
    def pty_job(self, args, slow_reader=False):
        """Runs the job with COM1 on a pty; returns (result code, bytes read, termios seen while
        running, termios before, termios after, cpu seconds, wall seconds)."""
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        before = termios.tcgetattr(slave)
        t0 = time.time()
        start = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = subprocess.Popen([SHEAFOUT] + args, env=env_for(SHEAFOUT_COM1=name), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)
        data, during = b"", None
        try:
            while True:
                r, _, _ = select.select([master], [], [], 0.1)
                if r:
                    try:
                        chunk = os.read(master, 256 if slow_reader else 65536)
                    except OSError:
                        break
                    data += chunk
                    if during is None:
                        during = termios.tcgetattr(slave)
                    if slow_reader and 2000 < len(data) < 9000:
                        time.sleep(0.5)  # a peer that falls behind: the ring must hold, not drop
                elif p.poll() is not None:
                    break
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
        wall = time.time() - t0
        end = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)
        after = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)
        err = p.stderr.read()
        p.stdout.close()
        p.stderr.close()
        return p.returncode, data, during, before, after, cpu, wall, err

    def test_pty_stream_equals_the_file_printer_stream_at_9600_8n1(self):
        src = self.write("three.txt", text_file(30, width=40))
        rc, data, during, before, after, cpu, wall, err = self.pty_job([src, "1", "10"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(data, self.file_stream([src, "1", "10"]))
        self.assertIsNotNone(during)
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = during
        self.assertEqual(ispeed, termios.B9600)
        self.assertEqual(ospeed, termios.B9600)
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertEqual(cflag & termios.PARENB, 0)
        self.assertEqual(cflag & termios.CSTOPB, 0)
        self.assertEqual(after, before)  # the tty's own settings are back

    def test_stress_long_file_slow_peer_loses_nothing_and_sleeps(self):
        src = self.write("long.txt", text_file(220, width=70))  # about 16 KB: 16 s at 9600 baud
        rc, data, during, before, after, cpu, wall, err = self.pty_job([src, "1", "57"], slow_reader=True)
        self.assertEqual(rc, 0, err)
        expected = self.file_stream([src, "1", "57"])
        self.assertEqual(len(data), len(expected))
        self.assertEqual(data, expected)
        self.assertEqual(after, before)
        share = cpu / wall
        print("\nCPU share of a job on a 9600-baud pty: %.2f%% (%.3f s CPU in %.1f s)" % (100 * share, cpu, wall),
              file=sys.stderr)
        # Instrumented builds do each step several times slower; a spinning core shows ~100%.
        self.assertLess(share, 0.15 if os.environ.get("SHEAFOUT_TEST_SANITIZED") else 0.05)
        # The line's speed holds: 10 bits a byte at 9600 baud, plus the fixed waits of open and close.
        self.assertGreater(wall, len(data) * 10 / 9600.0)

    def test_missing_port_is_reported_before_any_window(self):
        src = self.write("ab.txt", AB)
        r = self.run_job([src, "1"], SHEAFOUT_COM1="/dev/nonexistent-tty")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"COM1", r.stderr)
        self.assertIn(b"/dev/nonexistent-tty", r.stderr)
        self.assertIn(b"No such file", r.stderr)

    def test_file_line_is_a_ready_printer(self):
        src = self.write("ab.txt", text_file(12))
        out = self.path("com2.out")
        r = self.run_job([src, "2", "5"], SHEAFOUT_COM2="file:" + out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.file_stream([src, "2", "5"]))


class Screen(Base):
    """The screen on a terminal: tmux, 80 x 25."""

    starts = 0  # panes started in this process: each signals a channel of its own

    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (tools/setup.sh installs it)")
        self.sock = fresh_tmux_socket("screen")

    def tearDown(self):
        end_tmux(self.sock)
        super().tearDown()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False).stdout.decode("utf-8", "replace")

    def start(self, args, size=(80, 25), wrapper="", **wiring):
        """Starts the job in a fresh pane (80x25 unless size says otherwise, a UTF-8 locale unless
        wiring says otherwise); the shell around it records the terminal settings before and
        after and the exit status, then signals tmux's channel self.ended. wrapper: a command the
        program is started by."""
        env = " ".join("%s='%s'" % kv for kv in wiring.items())
        Screen.starts += 1
        self.ended = "sheafout-ended-%d" % Screen.starts
        cmd = ("stty -g > before.stty; env -u SHEAFOUT_SCREEN -u LC_ALL -u LC_CTYPE LANG=C.UTF-8 %s %s '%s' %s; "
               "echo $? > status; stty -g > after.stty; echo done; tmux wait-for -S %s; sleep 60") % (
                   env, wrapper, SHEAFOUT, " ".join(args), self.ended)
        r = subprocess.run(["tmux", "-L", self.sock, "-u", "-f", "/dev/null", "new-session", "-d",
                            "-x", str(size[0]), "-y", str(size[1]), "-c", self.dir, "sh", "-c", cmd],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, "tmux did not start the pane: %s" % r.stderr.decode(errors="replace"))

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0").split("\n")

    def wait_for(self, text, secs=20, row=None, cols=None):
        """The screen once text shows (anywhere, or exactly in row[cols] after stripping)."""
        deadline = time.time() + secs
        while time.time() < deadline:
            s = self.screen()
            if row is None and any(text in r for r in s):
                return s
            if row is not None and len(s) > row and s[row][cols[0]:cols[1]].strip() == text:
                return s
            time.sleep(0.1)
        self.fail("%r never showed; screen:\n%s" % (text, "\n".join(self.screen())))

    def wait_status(self, secs=120):
        """The program's exit status once the shell around it has written it: the channel that
        start's shell signals then, or the status file alone for a pane started otherwise."""
        channel = getattr(self, "ended", None)
        if channel:
            try:
                subprocess.run(["tmux", "-L", self.sock, "wait-for", channel], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=secs)
            except subprocess.TimeoutExpired:
                self.fail("the program did not end in %d s; screen:\n%s" % (secs, "\n".join(self.screen())))
            self.ended = None
            try:
                with open(self.path("status")) as f:
                    return int(f.read())
            except (FileNotFoundError, ValueError):
                self.fail("the pane ended without the program's status; screen:\n%s" % "\n".join(self.screen()))
        deadline = time.time() + secs
        while time.time() < deadline:
            try:
                with open(self.path("status")) as f:
                    s = f.read().strip()
                if s:
                    time.sleep(0.2)
                    return int(s)
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        self.fail("the program did not end; screen:\n%s" % "\n".join(self.screen()))

    def assert_terminal_given_back(self):
        with open(self.path("before.stty")) as b, open(self.path("after.stty")) as a:
            self.assertEqual(a.read(), b.read())
        s = self.screen()
        self.assertFalse(any("═" in row or "Printing:" in row for row in s), "\n".join(s))
        self.assertNotIn("?1049", self.tmux("display", "-p", "-t", "0", "#{alternate_on}"))
        self.assertEqual(self.tmux("display", "-p", "-t", "0", "#{alternate_on}").strip(), "0")
        self.assertEqual(self.tmux("display", "-p", "-t", "0", "#{cursor_flag}").strip(), "1")

    def slow_job(self, **kw):
        src = self.write("report.txt", text_file(400, width=50))
        out = self.path("com1.out")
        self.start(["report.txt", "1", "20"], SHEAFOUT_COM1="file:" + out, **kw)
        return out

    def test_windows_at_their_places_then_escape_ends_with_status_0(self):
        out = self.slow_job()
        self.wait_for("Pages Printed")
        s = self.wait_for("20", row=6, cols=(16, 18))  # Total Pages: 400 lines at 20 a page
        # The progress window: rows 0-7, columns 10-49, double frame; the echo window: rows 9-22, single.
        self.assertEqual(s[0][10:50], "╔" + "═" * 38 + "╗")
        self.assertEqual(s[7][10:50], "╚" + "═" * 38 + "╝")
        self.assertEqual(s[1][10], "║")
        self.assertEqual(s[1][49], "║")
        self.assertEqual(s[1][12:22], "Printing: ")
        name = "report.txt"
        self.assertEqual(s[2][12:48].strip(), name)
        left = s[2][12:48].index(name)
        right = 36 - left - len(name)
        self.assertLessEqual(abs(left - right), 1)  # centred
        self.assertEqual(s[4][12:41], "Total Pages     Pages Printed")
        self.assertEqual(s[9][:80], "┌" + "─" * 78 + "┐")
        self.assertEqual(s[22][:80], "└" + "─" * 78 + "┘")
        self.assertEqual(s[10][0], "│")
        printed = s[6][32:40].strip()
        self.assertTrue(printed == "" or printed.isdigit(), s[6])
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(), 0)
        self.assert_terminal_given_back()
        with open(out, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\r\f"))  # the abort's page end on a serial port
        self.assertLess(len(data), len(self.file_stream(["report.txt", "1", "20"])))

    def test_ctrl_c_ends_the_job_like_escape(self):
        self.slow_job()
        self.wait_for("Pages Printed")
        self.tmux("send-keys", "-t", "0", "C-c")
        self.assertEqual(self.wait_status(), 0)
        self.assert_terminal_given_back()

    def test_ctrl_c_twice_ends_at_once(self):
        # The first Ctrl-C starts the abort, whose drain of a full transmit ring (2299 bytes at
        # 9600 baud) and port close take about 4 s; the second ends the program at once.
        self.slow_job()
        self.wait_for("Pages Printed")
        time.sleep(3)  # the driver's ring is full by now
        self.tmux("send-keys", "-t", "0", "C-c")
        time.sleep(0.3)
        t0 = time.time()
        self.tmux("send-keys", "-t", "0", "C-c")
        self.assertEqual(self.wait_status(secs=10), 128 + signal.SIGINT)
        self.assertLess(time.time() - t0, 1.5)
        self.assert_terminal_given_back()

    def test_signals_and_crashes_give_the_terminal_back(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=sig):
                for f in ("status", "before.stty", "after.stty"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                end_tmux(self.sock)
                self.sock = fresh_tmux_socket("screen")
                self.slow_job()
                self.wait_for("Pages Printed")
                pid = subprocess.run(["pgrep", "-n", "-f", SHEAFOUT + " report.txt"],
                                     stdout=subprocess.PIPE).stdout.split()
                self.assertTrue(pid)
                os.kill(int(pid[0]), sig)
                self.assertEqual(self.wait_status(), 128 + sig)  # the signal's own end, after the restore
                self.assert_terminal_given_back()

    def test_dry_run_with_the_screen_is_not_slowed_by_key_polls(self):
        # Page output polls the keys before every write; those polls are not waits.
        self.write("many.txt", text_file(20000, width=30))
        t0 = time.time()
        self.start(["many.txt", "N", "57"])
        self.assertEqual(self.wait_status(secs=30), 0)
        self.assertLess(time.time() - t0, 10)
        self.assert_terminal_given_back()

    def test_debug_dump_is_readable_after_the_screen_is_gone(self):
        self.write("ab.txt", AB * 3)
        self.start(["ab.txt", "N", "2", "debug"])
        self.assertEqual(self.wait_status(), 0)
        self.wait_for("done")
        s = "\n".join(self.screen())
        self.assertIn("page_cnt = 3", s)
        self.assertIn("1 0 2", s)
        self.assertIn("2 6 2", s)
        self.assertIn("3 c 2", s)
        self.assert_terminal_given_back()

    def test_files_not_printed_are_named_after_the_screen_is_gone(self):
        self.write("ab.txt", AB)
        os.mkdir(self.path("sub"))
        self.write("files.lst", b"missing.txt\r\nab.txt\r\nsub\r\n")
        self.start(["@files.lst", "N", "2", "2>err.txt"])
        for _ in range(2):  # each error prompt takes a key
            self.wait_for("Press any key to proceed..")
            self.tmux("send-keys", "-t", "0", "Enter")
            time.sleep(0.5)
        self.assertEqual(self.wait_status(), 7)
        with open(self.path("err.txt"), "rb") as f:
            self.assertEqual(f.read(), b"sheafout: cannot print 'missing.txt': No such file or directory\n"
                                       b"sheafout: cannot print 'sub': Is a directory\n")
        self.assert_terminal_given_back()


# A shell's job control, and nothing else: the program runs as the foreground job in a process
# group of its own; when it stops, the terminal's settings are recorded, the terminal goes back
# to this shell, and the job goes on (in the foreground again) once the file "go" appears.
JOB_SHELL = r"""
import os, signal, subprocess, sys, time
tty = os.open("/dev/tty", os.O_RDWR)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(tty, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except OSError:
    pass
while True:
    _, st = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(st):
        os.tcsetpgrp(tty, os.getpgrp())
        with open("stopped.stty", "w") as f:
            subprocess.run(["stty", "-g"], stdin=tty, stdout=f)
        with open("stopped", "w") as f:
            f.write(str(os.WSTOPSIG(st)))
        while not os.path.exists("go"):
            time.sleep(0.05)
        os.unlink("go")
        os.unlink("stopped")
        os.tcsetpgrp(tty, pid)
        os.killpg(pid, signal.SIGCONT)
        continue
    sys.exit(os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st))
"""


class Terminal(Base):
    """What the screen does on terminals that are not an 80x25 UTF-8 xterm, and under job control
    (tmux as the terminal, with the helpers of Screen)."""

    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (tools/setup.sh installs it)")
        self.sock = fresh_tmux_socket("term")

    def tearDown(self):
        end_tmux(self.sock)
        super().tearDown()

    tmux = Screen.tmux
    start = Screen.start
    screen = Screen.screen
    wait_for = Screen.wait_for
    wait_status = Screen.wait_status
    assert_terminal_given_back = Screen.assert_terminal_given_back
    slow_job = Screen.slow_job

    def fresh_server(self, name):
        """A tmux server of its own for a subtest."""
        end_tmux(self.sock)
        self.sock = fresh_tmux_socket("term-" + name)

    def program_pid(self):
        pid = subprocess.run(["pgrep", "-n", "-f", SHEAFOUT + " report.txt"], stdout=subprocess.PIPE).stdout.split()
        self.assertTrue(pid)
        return int(pid[0])

    def pane(self, what):
        return self.tmux("display", "-p", "-t", "0", "#{%s}" % what).strip()

    def wait_until(self, what, done, secs=60):
        """Waits for done() to hold: what the test means, however slowly a loaded machine gets there."""
        deadline = time.time() + secs
        while not done():
            if time.time() > deadline:
                self.fail("%s did not happen in %d s; screen:\n%s" % (what, secs, "\n".join(self.screen())))
            time.sleep(0.05)

    def test_terminal_that_cannot_address_the_cursor_runs_without_a_screen(self):
        self.write("ab.txt", AB)
        for term, why in (("dumb", "cannot move its cursor"), ("no-such-terminal", "no terminfo entry")):
            with self.subTest(term=term):
                self.fresh_server(term)
                for f in ("status", "before.stty", "after.stty", "out.prn"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                self.start(["ab.txt", "P", "2"], TERM=term, SHEAFOUT_PRN=self.path("out.prn"))
                self.assertEqual(self.wait_status(), 0)
                s = self.wait_for("done")
                lines = [r for r in s if "sheafout:" in r]
                self.assertEqual(len(lines), 1, "\n".join(s))
                self.assertIn("no screen", lines[0])
                self.assertIn(why, lines[0])
                self.assertIn("TERM=" + term, lines[0])
                with open(self.path("out.prn"), "rb") as f:
                    self.assertEqual(f.read(), AB_STREAM)
                self.assert_terminal_given_back()

    def test_terminal_that_cannot_address_the_cursor_is_an_error_when_the_screen_is_asked_for(self):
        self.write("ab.txt", AB)
        self.start(["ab.txt", "N"], TERM="dumb", SHEAFOUT_SCREEN="tty")
        self.assertEqual(self.wait_status(), 2)
        s = "".join(self.wait_for("done"))
        self.assertIn("SHEAFOUT_SCREEN=tty", s)
        self.assertIn("TERM=dumb", s)

    # The program starts once the file "recording" exists: after the pane's output is recorded.
    AFTER_RECORDING = "sh -c 'while [ ! -e recording ]; do sleep 0.05; done; exec \"$0\" \"$@\"'"

    def start_recorded(self, args, **wiring):
        for f in ("status", "before.stty", "after.stty", "pane.out", "recording"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        self.start(args, wrapper=self.AFTER_RECORDING, **wiring)
        self.tmux("pipe-pane", "-o", "-t", "0", "cat >> '%s'" % self.path("pane.out"))
        with open(self.path("recording"), "w"):
            pass

    def recorded(self):
        """The pane's bytes, up to the "done" that the shell writes last, after the program."""
        def have_done():
            try:
                with open(self.path("pane.out"), "rb") as f:
                    return f.read().endswith(b"done\r\n")
            except FileNotFoundError:
                return False
        self.wait_until("the recording of the shell's \"done\"", have_done)
        with open(self.path("pane.out"), "rb") as f:
            return f.read()

    def recorded_run(self, args, **wiring):
        """Runs the program in a fresh pane whose output bytes are recorded from before it starts;
        returns its status and the bytes."""
        self.start_recorded(args, **wiring)
        status = self.wait_status()
        self.wait_for("done")
        return status, self.recorded()

    def test_runs_that_show_nothing_leave_the_terminal_untouched(self):
        self.write("ab.txt", AB)
        prn = self.path("none/lp0")
        for args, status, text in ((["--help"], 0, b"SHEAFOUT_PRN"), (["-h"], 0, b"SHEAFOUT_SCREEN tty (default)"),
                                   (["--version"], 0, b"sheafout "), (["ab.txt", "9"], 5, b"'9' is no port"),
                                   (["ab.txt", "P"], 2, b"cannot open the printer device")):
            with self.subTest(args=args):
                self.fresh_server(args[-1].strip("-"))
                got, out = self.recorded_run(args, SHEAFOUT_PRN=prn)
                self.assertEqual(got, status)
                self.assertIn(text, out)
                # Neither the alternate screen nor any other mode: no escape sequence at all.
                self.assertNotIn(b"\x1b", out)
                self.assertEqual(self.pane("alternate_on"), "0")
                self.assertIn(text.decode(), "\n".join(self.screen()))
                with open(self.path("before.stty")) as b, open(self.path("after.stty")) as a:
                    self.assertEqual(a.read(), b.read())
        # A run that shows its windows brings the screen up, and the recording sees it.
        self.fresh_server("job")
        self.write("long.txt", text_file(400, width=50))
        self.start_recorded(["long.txt", "1", "20"], SHEAFOUT_COM1="file:" + self.path("com1.out"))
        self.wait_for("Pages Printed")
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(), 0)
        self.assertIn(b"\x1b[?1049h", self.recorded())
        self.assert_terminal_given_back()

    def screen_with_line_drawing(self):
        """The screen with the cells drawn in the line-drawing set shown as what they draw."""
        raw = self.tmux("capture-pane", "-p", "-e", "-t", "0")
        raw = re.sub("\x1b\\[[0-9;]*m", "", raw)
        drawing = {"l": "┌", "k": "┐", "m": "└", "j": "┘", "q": "─", "x": "│", "a": "▒"}
        out, acs = [], False
        for ch in raw:
            if ch in "\x0e\x0f":
                acs = ch == "\x0e"
            else:
                out.append(drawing.get(ch, ch) if acs else ch)
        return "".join(out).split("\n")

    def test_c_locale_draws_with_the_terminals_line_drawing_set(self):
        self.slow_job(LANG="C")
        self.wait_for("Pages Printed")
        self.wait_until("the echo window's frame", lambda: self.screen_with_line_drawing()[9][:1] == "┌")
        raw = self.tmux("capture-pane", "-p", "-e", "-t", "0")
        self.assertTrue(all(ord(c) < 0x80 for c in raw), raw)  # nothing but ASCII reached the terminal
        s = self.screen_with_line_drawing()
        # Double lines have no line-drawing character of their own: single ones stand in.
        self.assertEqual(s[0][10:50], "┌" + "─" * 38 + "┐", "\n".join(s))
        self.assertEqual(s[9][:80], "┌" + "─" * 78 + "┐")
        self.assertEqual(s[1][12:22], "Printing: ")
        self.assertFalse(any("═" in r or "║" in r for r in s), "\n".join(s))
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(), 0)
        self.assert_terminal_given_back()

    def test_small_terminal_asks_to_be_enlarged_and_a_resize_redraws(self):
        self.slow_job(size=(60, 20))
        s = self.wait_for("Enlarge the terminal to 80x25")
        self.assertIn("(now 60x20; Esc aborts)", s[1])
        self.assertFalse(any("Pages Printed" in r for r in s))
        self.tmux("resize-window", "-t", "0", "-x", "80", "-y", "25")
        s = self.wait_for("Pages Printed")
        self.assertEqual(s[0][10:50], "╔" + "═" * 38 + "╗")
        self.assertFalse(any("Enlarge" in r for r in s), "\n".join(s))
        self.tmux("resize-window", "-t", "0", "-x", "100", "-y", "30")
        time.sleep(0.5)
        s = self.wait_for("Pages Printed")
        self.assertEqual(s[0][10:50], "╔" + "═" * 38 + "╗")
        self.assertEqual(s[9], "┌" + "─" * 78 + "┐")  # the wider part is blank
        self.assertTrue(all(r.strip() == "" for r in s[25:30]), "\n".join(s))
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(), 0)
        self.assert_terminal_given_back()

    def test_stop_and_continue_give_the_terminal_back_and_take_it_again(self):
        with open(self.path("jobshell.py"), "w") as f:
            f.write(JOB_SHELL)
        wrapper = "python3 '%s'" % self.path("jobshell.py")
        for how in ("ctrl-z", "sigtstp"):
            with self.subTest(how=how):
                self.fresh_server(how)
                for f in ("status", "before.stty", "after.stty"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                self.slow_job(wrapper=wrapper)
                self.wait_for("Pages Printed")
                time.sleep(0.3)
                if how == "ctrl-z":
                    self.tmux("send-keys", "-t", "0", "C-z")
                else:
                    os.kill(self.program_pid(), signal.SIGTSTP)
                self.wait_until("the stop", lambda: os.path.exists(self.path("stopped")))
                # Stopped: the terminal as it was found (tmux may show it a moment after the stop).
                with open(self.path("before.stty")) as b, open(self.path("stopped.stty")) as a:
                    self.assertEqual(a.read(), b.read())
                self.wait_until("the main screen back", lambda: self.pane("alternate_on") == "0")
                self.assertEqual(self.pane("cursor_flag"), "1")
                self.assertFalse(any("Pages Printed" in r for r in self.screen()))
                # Continued: the screen drawn whole and the keys read again.
                with open(self.path("go"), "w"):
                    pass
                s = self.wait_for("Pages Printed")
                self.assertEqual(s[0][10:50], "╔" + "═" * 38 + "╗")
                self.assertEqual(self.pane("alternate_on"), "1")
                self.tmux("send-keys", "-t", "0", "Escape")
                self.assertEqual(self.wait_status(), 0)
                self.assert_terminal_given_back()

    def test_continue_after_an_uncaught_stop_takes_raw_mode_back(self):
        # SIGSTOP cannot be caught; a shell may change the terminal meanwhile (here: stty sane).
        self.slow_job()
        self.wait_for("Pages Printed")
        pid = self.program_pid()
        os.kill(pid, signal.SIGSTOP)
        tty = self.pane("pane_tty")
        subprocess.run(["stty", "-F", tty, "sane"], check=True)
        os.kill(pid, signal.SIGCONT)
        def flags():
            return subprocess.run(["stty", "-F", tty, "-a"], stdout=subprocess.PIPE).stdout.decode().split()
        self.wait_until("raw mode back after SIGCONT", lambda: "-icanon" in flags())
        self.assertIn("-echo", flags())
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(), 0)
        self.assert_terminal_given_back()



def processes_with(marker):
    """Command lines of the running processes that hold marker (by /proc, as pgrep would)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in cmd and state != "Z":
            found.append(cmd)
    return found


class Outcomes(Base):
    """Every way out ends the printer command; standard output that fails is a failure."""

    def test_command_that_never_reads_ends_with_the_program_on_sigterm(self):
        big = self.write("big.txt", text_file(4000))  # far more than a pipe holds
        for case, command in (("stops reading", "sleep 1000; echo %s"),
                              ("ignores SIGTERM", "trap '' TERM; sleep 1000; echo %s")):
            with self.subTest(case=case):
                marker = "sheafout-marker-%d-%d" % (os.getpid(), len(case))
                p = subprocess.Popen([SHEAFOUT, big, "P"], env=env_for(SHEAFOUT_PRN="|" + command % marker),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self.dir)
                deadline = time.time() + 10
                while not processes_with(marker) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertTrue(processes_with(marker), "the command never started")
                time.sleep(0.5)  # the program is blocked on the full pipe by now
                t0 = time.time()
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, -signal.SIGTERM)
                self.assertLess(time.time() - t0, 2.5)  # input closed, grace, TERM, grace, KILL
                time.sleep(0.1)
                self.assertEqual(processes_with(marker), [])

    def test_a_file_cut_short_while_it_prints_is_reported_and_nothing_after_the_cut_leaves(self):
        # Many MiB, so that what is cut lies in the pages still to go, beyond what the
        # program holds; the printer command takes a MiB and waits until the file is cut.
        text = text_file(200000)
        src = self.write("big.txt", text)
        full = self.file_stream([src, "P", "60"])
        got, ready, go = self.path("got.prn"), self.path("ready"), self.path("go")
        command = ("head -c 1048576 > '%s'; touch '%s'; while [ ! -e '%s' ]; do sleep 0.05; done; cat >> '%s'"
                   % (got, ready, go, got))
        p = subprocess.Popen([SHEAFOUT, src, "P", "60"], env=env_for(SHEAFOUT_PRN="|" + command),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)
        deadline = time.time() + 30
        while not os.path.exists(ready) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(ready), "the command never took its first MiB")
        os.truncate(src, 4096)
        open(go, "w").close()
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 7, err)  # a file not printed, not a fault's signal
        self.assertIn(b"it changed while it was printed", err)
        with open(got, "rb") as f:
            sent = f.read()
        self.assertGreaterEqual(len(sent), 1048576)
        self.assertLess(len(sent), len(full))
        self.assertEqual(sent, full[:len(sent)], "what went out is the file as it was, up to the cut")

    def test_command_still_working_after_the_job_is_waited_for_and_said_once(self):
        src = self.write("ab.txt", AB)
        got = self.path("late.out")
        t0 = time.time()
        r = self.run_job([src, "P", "2"], SHEAFOUT_PRN="|cat > '%s'; sleep 2" % got)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(time.time() - t0, 2)
        self.assertEqual(r.stderr.count(b"waiting for the printer command"), 1, r.stderr)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), AB_STREAM)
        r = self.run_job([src, "P", "2"], SHEAFOUT_PRN="|cat >/dev/null")
        self.assertEqual(r.stderr, b"")  # a command that ends at once is not announced

    def test_what_a_command_leaves_in_its_group_is_ended(self):
        src = self.write("ab.txt", AB)
        marker = "sheafout-left-%d" % os.getpid()
        r = self.run_job([src, "P", "2"], SHEAFOUT_PRN="|cat >/dev/null; (sleep 1000; echo %s) &" % marker)
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(0.1)
        self.assertEqual(processes_with(marker), [])

    def test_closed_standard_descriptors_keep_the_printer_stream_whole(self):
        src = self.write("t.txt", text_file(200))
        expected = self.file_stream([src, "P", "20"])
        prn = self.path("closed.prn")
        for closed in ("1", "2", "0 1 2"):
            with self.subTest(closed=closed):
                if os.path.exists(prn):
                    os.unlink(prn)
                fds = [int(x) for x in closed.split()]

                def close_them():
                    for fd in fds:
                        os.close(fd)
                r = subprocess.run([SHEAFOUT, src, "P", "20", "debug"], env=env_for(SHEAFOUT_PRN=prn),
                                   stdout=subprocess.DEVNULL, preexec_fn=close_them, cwd=self.dir, timeout=60)
                self.assertEqual(r.returncode, 0)
                with open(prn, "rb") as f:
                    self.assertEqual(f.read(), expected)

    def test_standard_output_that_fails_is_reported_and_fails_the_run(self):
        src = self.write("ab.txt", AB * 3)
        with open("/dev/full", "wb") as full:
            r = subprocess.run([SHEAFOUT, src, "N", "2", "debug"], env=env_for(), stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, timeout=30, cwd=self.dir)
        self.assertEqual(r.returncode, 8, r.stderr)
        self.assertIn(b"cannot write standard output", r.stderr)
        # A pipe whose reader has gone.
        rd, wr = os.pipe()
        os.close(rd)
        r = subprocess.run([SHEAFOUT, src, "N", "2", "debug"], env=env_for(), stdin=subprocess.DEVNULL,
                           stdout=wr, stderr=subprocess.PIPE, timeout=30, cwd=self.dir)
        os.close(wr)
        self.assertEqual(r.returncode, 8, r.stderr)
        self.assertIn(b"Broken pipe", r.stderr)
        # Without debug nothing is written there: nothing fails.
        with open("/dev/full", "wb") as full:
            r = subprocess.run([SHEAFOUT, src, "N", "2"], env=env_for(), stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, timeout=30, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_shared_printer_file_takes_one_job_after_the_other(self):
        import fcntl
        src = self.write("t.txt", text_file(300))
        expected = self.file_stream([src, "P", "57"])
        prn = self.path("shared.prn")
        env = env_for(SHEAFOUT_PRN=prn)
        holder = open(prn, "ab")
        fcntl.flock(holder, fcntl.LOCK_EX)  # another job has the printer
        p = subprocess.Popen([SHEAFOUT, src, "P", "57"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)
        time.sleep(1.5)
        self.assertIsNone(p.poll(), "the second job did not wait")
        self.assertEqual(os.path.getsize(prn), 0)
        holder.write(b"FIRST JOB\f")
        holder.flush()
        fcntl.flock(holder, fcntl.LOCK_UN)
        holder.close()
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(err, b"sheafout: the printer device (SHEAFOUT_PRN) '%s' is in use by another job: "
                              b"waiting for it to end\n" % prn.encode())
        with open(prn, "rb") as f:
            self.assertEqual(f.read(), b"FIRST JOB\f" + expected)
        # Jobs started together each print whole, one after the other.
        os.unlink(prn)
        jobs = [subprocess.Popen([SHEAFOUT, src, "P", "57"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir) for _ in range(3)]
        for p in jobs:
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
        with open(prn, "rb") as f:
            self.assertEqual(f.read(), expected * 3)


class Lines(Base):
    """Serial lines that go away or are shared."""

    def start_on_pty(self, args, name):
        return subprocess.Popen([SHEAFOUT] + args, env=env_for(SHEAFOUT_COM1=name), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir)

    def test_far_side_closed_mid_job_ends_with_status_4(self):
        src = self.write("long.txt", text_file(300))
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        p = self.start_on_pty([src, "1", "57"], name)
        got = b""
        while len(got) < 3000:
            r, _, _ = select.select([master], [], [], 10)
            self.assertTrue(r, "no bytes came")
            got += os.read(master, 4096)
        os.close(master)  # the printer is unplugged
        t0 = time.time()
        out, err = p.communicate(timeout=20)
        took = time.time() - t0
        self.assertEqual(p.returncode, 4, err)
        self.assertLess(took, 2.0)
        self.assertIn(b"COM1", err)
        self.assertIn(name.encode(), err)
        self.assertEqual(err.count(b"\n"), 1, err)
        os.close(slave)

    def test_far_side_closed_while_the_job_waits_for_room(self):
        src = self.write("long.txt", text_file(300))
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        p = self.start_on_pty([src, "1", "57"], name)
        time.sleep(3)  # nobody reads: the rings are full and the job waits for room
        os.close(master)
        os.close(slave)
        t0 = time.time()
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 4, err)
        self.assertLess(time.time() - t0, 2.0)
        self.assertIn(name.encode(), err)

    def test_a_line_that_goes_or_fails_ends_the_job_with_its_one_line(self):
        # Wherever the job is when its line goes (the port still settling, a list's first file)
        # or fails (a file line on a full device), it ends at once through its own way out:
        # status 4 and one line, the machine's, with nothing of the job's own after it.
        import fcntl
        import struct
        tiocgexcl = 0x80045440  # _IOR('T', 0x40, int)
        self.write("long.txt", text_file(300))
        self.write("files.lst", b"long.txt\r\nlong.txt\r\n")
        hung_up = b"sheafout: COM1 (SHEAFOUT_COM1) '%s': the line hung up (the device went away)\n"
        for case, args in (("while the port opens", ["long.txt", "1", "57"]),
                           ("in a list's first file", ["@files.lst", "1", "57"]),
                           ("a file line on a full device", ["long.txt", "1", "57"])):
            with self.subTest(case):
                if case.startswith("a file line"):
                    t0 = time.time()
                    p = subprocess.run([SHEAFOUT] + args, env=env_for(SHEAFOUT_COM1="file:/dev/full"),
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=self.dir)
                    self.assertEqual((p.returncode, p.stdout), (4, b""), p.stderr)
                    self.assertEqual(p.stderr, b"sheafout: COM1 (SHEAFOUT_COM1) 'file:/dev/full': write failed: "
                                               b"No space left on device; bytes were lost\n")
                    self.assertLess(time.time() - t0, 10)
                    continue
                master, slave = pty.openpty()
                name = os.ttyname(slave)
                p = self.start_on_pty(args, name)
                if case == "while the port opens":  # the program holds the line; no byte has left yet
                    deadline = time.time() + 20
                    while struct.unpack("i", fcntl.ioctl(slave, tiocgexcl, b"\0" * 4))[0] == 0:
                        self.assertLess(time.time(), deadline, "the program never took the line")
                        time.sleep(0.01)
                else:
                    got = b""
                    while len(got) < 3000:
                        r, _, _ = select.select([master], [], [], 10)
                        self.assertTrue(r, "no bytes came")
                        got += os.read(master, 4096)
                os.close(master)
                t0 = time.time()
                out, err = p.communicate(timeout=30)
                self.assertLess(time.time() - t0, 2.0)
                self.assertEqual((p.returncode, out), (4, b""), err)
                self.assertEqual(err, hung_up % name.encode())
                os.close(slave)

    def test_second_program_on_the_same_line_is_refused(self):
        src = self.write("t.txt", text_file(60, width=40))
        expected = self.file_stream([src, "1", "57"])
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        before = termios.tcgetattr(slave)
        first = self.start_on_pty([src, "1", "57"], name)
        got = b""
        while not got:
            r, _, _ = select.select([master], [], [], 10)
            self.assertTrue(r, "the first program sent nothing")
            got += os.read(master, 4096)
        second = subprocess.run([SHEAFOUT, src, "1", "57"], env=env_for(SHEAFOUT_COM1=name),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=30, cwd=self.dir)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertIn(b"in use by another program", second.stderr)
        self.assertIn(b"COM1", second.stderr)
        self.assertIn(name.encode(), second.stderr)
        while first.poll() is None:
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                got += os.read(master, 65536)
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            got += os.read(master, 65536)
        self.assertEqual(first.returncode, 0, first.stderr.read())
        self.assertEqual(got, expected)  # the first one's bytes whole
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(master)
        os.close(slave)
        first.stdout.close()
        first.stderr.close()

    def test_a_signal_gives_the_line_back_as_found(self):
        import fcntl
        import struct
        tiocgexcl = 0x80045440  # _IOR('T', 0x40, int)

        def exclusive(fd):
            return struct.unpack("i", fcntl.ioctl(fd, tiocgexcl, b"\0" * 4))[0]
        src = self.write("long.txt", text_file(300))
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        before = termios.tcgetattr(slave)
        self.assertEqual(exclusive(slave), 0)
        p = self.start_on_pty([src, "1", "57"], name)
        r, _, _ = select.select([master], [], [], 10)
        self.assertTrue(r, "no bytes came")
        os.read(master, 4096)
        self.assertEqual(exclusive(slave), 1)  # the program holds the line
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=30)
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertEqual(exclusive(slave), 0)
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(master)
        os.close(slave)


class Stall(Base):
    """A serial printer that stops taking bytes, at a terminal (tmux)."""

    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (tools/setup.sh installs it)")
        self.sock = fresh_tmux_socket("stall")
        self.screen_test = Screen("run")
        self.screen_test.dir, self.screen_test.sock = self.dir, self.sock

    def tearDown(self):
        end_tmux(self.sock)
        super().tearDown()

    def test_stalled_printer_says_so_and_escape_ends_within_the_bound(self):
        s = self.screen_test
        self.write("long.txt", text_file(400, width=50))
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        before = termios.tcgetattr(slave)
        termios.tcflow(slave, termios.TCOOFF)  # the printer takes nothing: the tty's output is held
        s.start(["long.txt", "1", "57"], SHEAFOUT_COM1=name)
        screen = s.wait_for("Printer not ready - Esc aborts", secs=30)
        row = [r for r in screen if "Printer not ready" in r][0]
        self.assertEqual(screen.index(row), 5)  # the progress window's free row 4
        self.assertEqual(row[12:42], "Printer not ready - Esc aborts")
        t0 = time.time()
        s.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(s.wait_status(secs=30), 0)
        took = time.time() - t0
        print("\nEscape on a stalled printer: the program ended %.1f s later" % took, file=sys.stderr)
        # The drain gives up 10 to 11 s after the last byte left, the close of the tty 1 s after.
        self.assertLess(took, 15)
        s.assert_terminal_given_back()
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(master)
        os.close(slave)

    def test_a_line_that_goes_while_the_screen_is_shown(self):
        s = self.screen_test
        self.write("long.txt", text_file(400, width=50))
        master, slave = pty.openpty()
        name = os.ttyname(slave)
        s.start(["long.txt", "1", "57"], SHEAFOUT_COM1=name)
        got = b""
        while len(got) < 3000:
            r, _, _ = select.select([master], [], [], 10)
            self.assertTrue(r, "no bytes came")
            got += os.read(master, 4096)
        s.wait_for("Printing:")
        os.close(master)  # the printer is unplugged
        self.assertEqual(s.wait_status(secs=30), 4)
        s.assert_terminal_given_back()
        said = "sheafout: COM1 (SHEAFOUT_COM1) '%s': the line hung up (the device went away)" % name
        screen = s.wait_for("done")
        shown = "".join(screen)  # the line wraps at 80 columns
        self.assertEqual(shown.count("sheafout:"), 1, "\n".join(screen))
        self.assertIn(said, shown, "\n".join(screen))
        os.close(slave)

    def test_a_line_on_the_screens_own_terminal_is_refused(self):
        s = self.screen_test
        self.write("ab.txt", AB)
        cmd = ("stty -g > before.stty; env -u SHEAFOUT_SCREEN SHEAFOUT_COM1=$(tty) '%s' ab.txt 1 2 2> err.txt; "
               "echo $? > status; stty -g > after.stty; sleep 60") % SHEAFOUT
        s.tmux("-u", "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", "-c", self.dir, "sh", "-c", cmd)
        self.assertEqual(s.wait_status(), 2)
        with open(self.path("err.txt"), "rb") as f:
            err = f.read()
        self.assertIn(b"COM1", err)
        self.assertIn(b"the terminal the screen is on", err)
        with open(self.path("before.stty")) as b, open(self.path("after.stty")) as a:
            self.assertEqual(a.read(), b.read())



def reference_stream(test, name, args):
    """The bytes of the job `name args` through a file printer."""
    return test.file_stream([name, "P"] + args)


def gone_within(marker, secs=10):
    """Whether every process holding marker has ended within secs (it may take the grace times)."""
    deadline = time.time() + secs
    while processes_with(marker) and time.time() < deadline:
        time.sleep(0.05)
    return processes_with(marker) == []


class PrinterStops(Base):
    """A printer device that stops taking bytes, at a terminal (tmux): the screen comes up, the
    notice shows, Escape ends the job with status 0, nothing of the printer is left running,
    and the terminal is as it was found."""

    def setUp(self):
        super().setUp()
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (tools/setup.sh installs it)")
        self.n = 0
        self.sock = None
        self.write("long.txt", text_file(3000, width=70))  # some 210 KB: more than any buffer on the way

    def tearDown(self):
        if self.sock:
            subprocess.run(["tmux", "-L", self.sock, "kill-server"], stderr=subprocess.DEVNULL)
        super().tearDown()

    tmux = Screen.tmux
    screen = Screen.screen
    wait_for = Screen.wait_for
    wait_status = Screen.wait_status
    assert_terminal_given_back = Screen.assert_terminal_given_back

    def start(self, args, **wiring):
        """A tmux server of its own for each run, and the run's files fresh."""
        if self.sock:
            self.tmux("kill-server")
        self.n += 1
        self.sock = "sheafout-prn-%d-%d" % (os.getpid(), self.n)
        self.tmux("-f", "/dev/null", "start-server")
        for f in ("status", "before.stty", "after.stty"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        Screen.start(self, args, **wiring)

    def command(self, name, text):
        """A printer command as a script (any quoting), run by sh."""
        return "|sh " + self.write(name, text.encode())

    def escape_after_notice(self):
        screen = self.wait_for("Printer not ready - Esc aborts", secs=30)
        row = [r for r in screen if "Printer not ready" in r][0]
        self.assertEqual(screen.index(row), 5)  # the progress window's free row
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(secs=30), 0)
        self.assert_terminal_given_back()

    def test_stopped_printers_show_the_notice_and_escape_ends_the_job(self):
        full = reference_stream(self, "long.txt", ["57"])
        out = self.path("arrived.out")
        fifo = self.path("printer.fifo")
        os.mkfifo(fifo)
        cases = [
            # name, SHEAFOUT_PRN, the bytes that arrived (None: no file to look at)
            ("never reads", "sleep 1000.MARK", None),
            ("stops reading after 20 KB", "head -c 20000 > %s; sleep 1000.MARK" % out, full[:20000]),
            ("a child ignores SIGTERM", "(trap '' TERM; sleep 1000.MARK; :) & sleep 1000.MARK", None),
            ("a child leaves in a session of its own", "setsid sh -c 'sleep 1000.MARK; :' & sleep 1000.MARK", None),
        ]
        for name, script, arrived in cases:
            with self.subTest(case=name):
                marker = "%d%d" % (os.getpid(), self.n + 1)
                if os.path.exists(out):
                    os.unlink(out)
                self.start(["long.txt", "P", "57"],
                           SHEAFOUT_PRN=self.command("cmd.sh", script.replace("MARK", marker)))
                self.escape_after_notice()
                self.assertTrue(gone_within(marker), processes_with(marker))
                if arrived is not None:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), arrived)
        with self.subTest(case="a FIFO that nobody reads"):
            self.start(["long.txt", "P", "57"], SHEAFOUT_PRN=fifo)
            self.escape_after_notice()

    def test_a_pty_whose_far_side_stops_reading(self):
        full = reference_stream(self, "long.txt", ["57"])
        master, slave = pty.openpty()
        t = termios.tcgetattr(slave)
        tty_raw = list(t)
        tty_raw[1] &= ~termios.OPOST  # the bytes as sent
        termios.tcsetattr(slave, termios.TCSANOW, tty_raw)
        before = termios.tcgetattr(slave)
        self.start(["long.txt", "P", "57"], SHEAFOUT_PRN=os.ttyname(slave))
        got = b""
        while len(got) < 1000:  # the printer takes a little, then stops
            r, _, _ = select.select([master], [], [], 10)
            self.assertTrue(r, "no bytes came")
            got += os.read(master, 1000 - len(got))
        self.escape_after_notice()
        while select.select([master], [], [], 0.2)[0]:
            got += os.read(master, 65536)
        self.assertEqual(got, full[:len(got)])  # whatever arrived, in order and whole
        self.assertLess(len(got), len(full))
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(master)
        os.close(slave)

    def test_a_socket_printer_that_stops_reading(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.start(["long.txt", "P", "57"], SHEAFOUT_PRN="socket://127.0.0.1:%d" % listener.getsockname()[1])
        conn, _ = listener.accept()
        self.escape_after_notice()
        conn.close()
        listener.close()

    def test_after_the_job_a_command_still_working_is_waited_for_and_escape_ends_it(self):
        self.write("ab.txt", AB)
        marker = "%d77" % os.getpid()
        got = self.path("late.out")
        self.start(["ab.txt", "P", "2", "2>", "err.txt"],
                   SHEAFOUT_PRN=self.command("late.sh", "cat > %s; sleep 1000.%s" % (got, marker)))
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(self.path("err.txt")):
                with open(self.path("err.txt"), "rb") as f:
                    if b"waiting for the printer command" in f.read():
                        break
            time.sleep(0.1)
        else:
            self.fail("the wait was never said")
        self.assertTrue(processes_with(marker))
        self.assertFalse(any("Printing:" in r for r in self.screen()))  # the screen is gone by then
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(secs=30), 0)
        self.assertTrue(gone_within(marker), processes_with(marker))
        self.assert_terminal_given_back()
        with open(got, "rb") as f:
            self.assertEqual(f.read(), AB_STREAM)
        with open(self.path("err.txt"), "rb") as f:
            self.assertIn(b"was ended before it finished (Escape)", f.read())

    def test_refused_before_any_window(self):
        self.write("ab.txt", AB)
        for name, prn, why in (("the screen's own terminal", "$(tty)", b"is the terminal the screen is on"),
                               ("an empty command", "|", b"is empty")):
            with self.subTest(case=name):
                if self.sock:
                    self.tmux("kill-server")
                self.n += 1
                self.sock = "sheafout-prn-%d-%d" % (os.getpid(), self.n)
                self.tmux("-f", "/dev/null", "start-server")
                cmd = ("stty -g > before.stty; env -u SHEAFOUT_SCREEN SHEAFOUT_PRN=\"%s\" '%s' ab.txt P 2 "
                       "2> err.txt; echo $? > status; stty -g > after.stty; sleep 60") % (prn, SHEAFOUT)
                if os.path.exists(self.path("status")):
                    os.unlink(self.path("status"))
                self.tmux("-u", "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", "-c", self.dir,
                          "sh", "-c", cmd)
                self.assertEqual(self.wait_status(), 2)
                with open(self.path("err.txt"), "rb") as f:
                    self.assertIn(why, f.read())
                with open(self.path("before.stty")) as b, open(self.path("after.stty")) as a:
                    self.assertEqual(a.read(), b.read())
                self.assertFalse(any("Printing:" in r for r in self.screen()))

    def test_a_commands_standard_error_is_shown_after_the_screen_and_its_status(self):
        self.write("ab.txt", AB)
        self.start(["ab.txt", "P", "2", "2>", "err.txt"],
                   SHEAFOUT_PRN=self.command("err.sh", "cat > /dev/null; echo lp: no such queue >&2; exit 3"))
        self.assertEqual(self.wait_status(secs=30), 3)
        with open(self.path("err.txt"), "rb") as f:
            err = f.read()
        self.assertRegex(err, rb"^sheafout: printer command .* exited with status 3\nlp: no such queue\n$")


class PrinterEnds(Base):
    """The printer device without a terminal: FIFOs, socket:// printers, a give-up, refusals."""

    def test_a_fifo_with_a_reader_and_two_jobs_on_one_fifo(self):
        a = self.write("a.txt", text_file(900, width=50))
        b = self.write("b.txt", text_file(700, width=64))
        ref_a, ref_b = self.file_stream([a, "P", "57"]), self.file_stream([b, "P", "57"])
        fifo = self.path("printer.fifo")
        os.mkfifo(fifo)
        out = self.path("fifo.out")
        reader = subprocess.Popen(["sh", "-c", "cat < '%s' > '%s'" % (fifo, out)])
        r = self.run_job([a, "P", "57"], SHEAFOUT_PRN=fifo)
        self.assertEqual(r.returncode, 0, r.stderr)
        reader.wait(timeout=30)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), ref_a)
        # Two jobs at once, then a reader that keeps the FIFO open (as a spooler does): one
        # job's pages whole, then the other's.
        jobs = [subprocess.Popen([SHEAFOUT, x, "P", "57"], env=env_for(SHEAFOUT_PRN=fifo), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir) for x in (a, b)]
        time.sleep(0.5)
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        got = b""
        deadline = time.time() + 60
        while len(got) < len(ref_a) + len(ref_b) and time.time() < deadline:
            select.select([fd], [], [], 0.1)
            try:
                got += os.read(fd, 65536)
            except BlockingIOError:
                pass
        os.close(fd)
        for p in jobs:
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
        self.assertIn(got, (ref_a + ref_b, ref_b + ref_a))

    def test_stopped_printers_without_a_terminal_end_on_sigterm_with_nothing_left(self):
        src = self.write("long.txt", text_file(3000, width=70))
        fifo = self.path("printer.fifo")
        os.mkfifo(fifo)
        master, slave = pty.openpty()
        marker = "%d66" % os.getpid()
        script = self.write("never.sh", ("(trap '' TERM; sleep 1000.%s; :) & sleep 1000.%s" % (marker, marker)).encode())
        for name, prn in (("a command that never reads", "|sh " + script), ("a FIFO nobody reads", fifo),
                          ("a pty nobody reads", os.ttyname(slave))):
            with self.subTest(case=name):
                p = subprocess.Popen([SHEAFOUT, src, "P", "57"], env=env_for(SHEAFOUT_PRN=prn),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self.dir)
                time.sleep(1)
                self.assertIsNone(p.poll(), "the job did not wait for the printer")
                p.send_signal(signal.SIGTERM)
                p.communicate(timeout=30)
                self.assertEqual(p.returncode, -signal.SIGTERM)
                self.assertTrue(gone_within(marker), processes_with(marker))
        os.close(master)
        os.close(slave)

    def test_a_command_that_stops_reading_gives_up_at_the_end_with_status_3(self):
        # More than the pipe and the host's buffer hold besides the 20 KB read: the last
        # bytes never leave, the end of the file waits 10 to 11 s for them and gives up.
        src = self.write("t.txt", text_file(1450, width=60))
        full = self.file_stream([src, "P", "57"])
        self.assertGreater(len(full), 20000 + 65536)
        self.assertLess(len(full), 20000 + 65536 + 16384)
        marker = "%d55" % os.getpid()
        out = self.path("head.out")
        script = self.write("head.sh", ("head -c 20000 > %s; sleep 1000.%s" % (out, marker)).encode())
        r = self.run_job([src, "P", "57"], timeout=90, SHEAFOUT_PRN="|sh " + script)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"'sh %s': %d bytes were not taken by the printer\n" % (script.encode(), len(full) - 20000),
                      r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), full[:20000])
        self.assertTrue(gone_within(marker), processes_with(marker))

    def listener(self, family, host):
        s = socket.socket(family)
        s.bind((host, 0))
        s.listen(1)
        return s

    def black_hole(self, ip, port):
        """A listener on ip:port whose accept queue is full: the SYNs that come now are
        dropped, as on a dead route."""
        s = socket.socket()
        s.bind((ip, port))
        s.listen(0)
        self.addCleanup(s.close)
        for _ in range(2):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex((ip, port))
            self.addCleanup(c.close)
        deadline = time.time() + 10
        while True:  # until a connect gets no answer
            probe = socket.socket()
            probe.settimeout(0.5)
            try:
                probe.connect((ip, port))
            except socket.timeout:
                return
            except OSError:
                pass
            finally:
                probe.close()
            self.assertLess(time.time(), deadline, "the accept queue never filled")

    def two_addresses(self, name):
        """A port free on 127.0.0.2 and 127.0.0.3, and a hosts file giving name both, in that
        order."""
        for _ in range(50):
            probe = socket.socket()
            probe.bind(("127.0.0.3", 0))
            port = probe.getsockname()[1]
            probe.close()
            other = socket.socket()
            try:
                other.bind(("127.0.0.2", port))
            except OSError:
                continue
            finally:
                other.close()
            break
        hosts = self.write("hosts", ("127.0.0.2 %s\n127.0.0.3 %s\n" % (name, name)).encode())
        return port, hosts

    def run_with_hosts(self, hosts, args, timeout=60, command=None, **wiring):
        """The job (or command) with hosts bound over /etc/hosts in a mount namespace of its own."""
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
               hosts] + (command or [SHEAFOUT] + args)
        return subprocess.run(cmd, env=env_for(**wiring), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, cwd=self.dir)

    def test_a_name_whose_first_address_is_dead_prints_on_the_next_at_once(self):
        """The addresses of a name are raced: a black-holed first address costs a quarter of a
        second, not the connect time; when all are dead, each is named with its reason, within
        the one bound."""
        name = "printer.sheafout.test"
        port, hosts = self.two_addresses(name)
        r = self.run_with_hosts(hosts, [], command=["getent", "ahostsv4", name])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l.split()[0] for l in r.stdout.splitlines() if b"STREAM" in l],
                         [b"127.0.0.2", b"127.0.0.3"], "the resolver's order")
        self.black_hole("127.0.0.2", port)
        src = self.write("t.txt", text_file(500, width=70))
        expected = self.file_stream([src, "P", "57"])
        works = socket.socket()
        works.bind(("127.0.0.3", port))
        works.listen(1)
        got = []

        def serve():
            conn, _ = works.accept()
            data = recv_all(conn)
            conn.close()
            got.append(data)
        import threading
        t = threading.Thread(target=serve)
        t.start()
        setting = "socket://%s:%d" % (name, port)
        t0 = time.time()
        r = self.run_with_hosts(hosts, [src, "P", "57"], SHEAFOUT_PRN=setting)
        took = time.time() - t0
        t.join(30)
        works.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(got, [expected])
        self.assertLess(took, 5, "the dead address held the job")  # 0.25 s and the job; 10 s before

        # All dead: one drops the SYNs, the other refuses.
        t0 = time.time()
        r = self.run_with_hosts(hosts, [src, "P", "57"], SHEAFOUT_PRN=setting)
        took = time.time() - t0
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"127.0.0.2:%d: no answer within 10 s" % port, r.stderr)
        self.assertIn(b"127.0.0.3:%d: Connection refused" % port, r.stderr)
        self.assertIn(setting.encode(), r.stderr)
        self.assertGreater(took, 9.5)
        self.assertLess(took, 14)

    def test_socket_printer_gets_the_file_printers_bytes(self):
        src = self.write("t.txt", text_file(2000, width=70))
        expected = self.file_stream([src, "P", "57"])
        for family, host, address in ((socket.AF_INET, "127.0.0.1", "127.0.0.1:%d"),
                                      (socket.AF_INET6, "::1", "[::1]:%d"),
                                      (socket.AF_INET, "127.0.0.1", "localhost:%d")):
            with self.subTest(address=address):
                try:
                    lst = self.listener(family, host)
                except OSError as e:
                    self.skipTest("no %s here: %s" % (host, e))
                got = []

                def serve():
                    conn, _ = lst.accept()
                    data = recv_all(conn)
                    conn.sendall(b"@PJL USTATUS JOB\r\n")  # what the printer says is dropped
                    conn.close()
                    got.append(data)
                import threading
                t = threading.Thread(target=serve)
                t.start()
                r = self.run_job([src, "P", "57"], SHEAFOUT_PRN="socket://" + address % lst.getsockname()[1])
                t.join(30)
                lst.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(got, [expected])

    def test_socket_printer_that_closes_mid_job_fails_with_status_3(self):
        src = self.write("t.txt", text_file(3000, width=70))
        lst = self.listener(socket.AF_INET, "127.0.0.1")

        def serve():
            conn, _ = lst.accept()
            conn.recv(1000)
            conn.close()
        import threading
        t = threading.Thread(target=serve)
        t.start()
        setting = "socket://127.0.0.1:%d" % lst.getsockname()[1]
        r = self.run_job([src, "P", "57"], SHEAFOUT_PRN=setting)
        t.join(30)
        lst.close()
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(setting.encode(), r.stderr)
        self.assertRegex(r.stderr, b"closed the connection|Connection reset by peer|Broken pipe")

    def test_refused_before_anything_runs(self):
        src = self.write("ab.txt", AB)
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
        free.close()  # nobody listens there now
        for setting, why in (("socket://127.0.0.1:%d" % port, b"Connection refused"),
                             ("socket://printer.invalid", b"printer.invalid"),
                             ("socket://printer:lpt1", b"is no address"),
                             ("socket://::1:9115", b"an IPv6 address goes in brackets, socket://[ADDRESS]:PORT"),
                             ("|", b"is empty"),
                             ("|  ", b"is empty")):
            with self.subTest(setting=setting):
                r = self.run_job([src, "P", "2"], timeout=30, SHEAFOUT_PRN=setting)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertIn(setting.encode(), r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_the_printer_file_is_never_printed_into_itself(self):
        src = self.write("r.txt", AB * 3)
        other = self.write("other.txt", AB)
        lst = self.write("files.lst", b"other.txt\r\nr.txt\r\n")
        r = self.run_job([src, "P", "2"], SHEAFOUT_PRN=src)
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertEqual(r.stderr, b"sheafout: cannot print '%s': is the printer file\n" % src.encode())
        with open(src, "rb") as f:
            self.assertEqual(f.read(), AB * 3)
        # In a list: that file is left out, the others print.
        r = self.run_job(["@" + lst, "P", "2"], SHEAFOUT_PRN=src)
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertIn(b"cannot print 'r.txt': is the printer file", r.stderr)
        with open(src, "rb") as f:
            self.assertEqual(f.read(), AB * 3 + AB_STREAM)
        self.assertTrue(os.path.exists(other))


def after_page(stream, n):
    """Where the n-th page of a stream ends (just after its FF), 0 for none."""
    at = 0
    for _ in range(n):
        at = stream.index(b"\f", at) + 1
    return at


REST = re.compile(rb"sheafout: 'long\.txt': (\d+) of (\d+) pages printed; to print the rest: --pages 1-(\d+)\n")


class Reprint(Base):
    """What the user is told is what reached the printer, on every kind of printer device: the
    count never runs ahead of the pages that arrive, a stop names the rest as a --pages range,
    and that range printed on its own completes the job page for page."""

    tmux = Screen.tmux
    screen = Screen.screen
    wait_for = Screen.wait_for
    wait_status = Screen.wait_status
    assert_terminal_given_back = Screen.assert_terminal_given_back
    start = PrinterStops.start
    command = PrinterStops.command

    def setUp(self):
        super().setUp()
        self.n = 0
        self.sock = None
        self.write("long.txt", text_file(3000, width=70))  # 53 pages, some 210 KB
        self.full = reference_stream(self, "long.txt", ["57"])

    def tearDown(self):
        if self.sock:
            subprocess.run(["tmux", "-L", self.sock, "kill-server"], stderr=subprocess.DEVNULL)
        super().tearDown()

    def shown_count(self):
        """The Pages Printed counter as the screen shows it now."""
        row = self.screen()[6]
        return int(row[30:46].split()[0]) if row[30:46].split() else 0

    def check_rest(self, err, arrived, shown=0):
        """The stop's report against what arrived, then the reprint of its range."""
        m = REST.search(err)
        self.assertTrue(m, err)
        counted, total, last = (int(g) for g in m.groups())
        self.assertEqual(total, 53)
        self.assertEqual(last, total - counted)
        self.assertGreaterEqual(counted, shown)
        self.assertLessEqual(counted, arrived.count(b"\f"), "a page counted that never arrived")
        self.assertEqual(arrived[:after_page(arrived, counted)], self.full[:after_page(self.full, counted)])
        rest = self.path("rest.prn")
        if os.path.exists(rest):
            os.unlink(rest)
        r = self.run_job(["--pages", "1-%d" % last, "long.txt", "P", "57"], SHEAFOUT_PRN=rest)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(rest, "rb") as f:
            self.assertEqual(arrived[:after_page(arrived, counted)] + f.read(), self.full)
        return counted

    def escape(self):
        shown = self.shown_count()
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(secs=30), 0)
        self.assert_terminal_given_back()
        with open(self.path("err.txt"), "rb") as f:
            return shown, f.read()

    def test_at_a_terminal_escape_names_the_rest_on_every_kind(self):
        fifo = self.path("printer.fifo")
        os.mkfifo(fifo)
        with self.subTest(case="a FIFO nobody reads"):
            self.start(["long.txt", "P", "57", "2>", "err.txt"], SHEAFOUT_PRN=fifo)
            self.wait_for("Printer not ready - Esc aborts", secs=30)
            shown, err = self.escape()
            self.assertEqual(shown, 0)
            self.assertEqual(self.check_rest(err, b""), 0)
            self.assertRegex(err, rb"'%s': \d+ bytes were not taken by the printer" % re.escape(fifo.encode()))
        with self.subTest(case="a command that reads 2 KB a second"):
            out = self.path("slow.out")
            reader = self.write("slow.py", ("import sys, time\n"
                                            "f = open(%r, 'ab', 0)\n"
                                            "while True:\n"
                                            "    b = sys.stdin.buffer.raw.read(2048)\n"
                                            "    if not b:\n"
                                            "        break\n"
                                            "    f.write(b)\n"
                                            "    time.sleep(1)\n" % out).encode())
            slow = "|python3 " + reader
            self.start(["long.txt", "P", "57", "2>", "err.txt"], SHEAFOUT_PRN=slow)
            self.wait_for("Printing:", secs=30)
            time.sleep(8)
            shown, err = self.escape()
            with open(out, "rb") as f:
                self.check_rest(err, f.read(), shown)
        with self.subTest(case="a pty whose far side stops reading"):
            master, slave = pty.openpty()
            t = termios.tcgetattr(slave)
            t[1] &= ~termios.OPOST  # the bytes as sent
            termios.tcsetattr(slave, termios.TCSANOW, t)
            self.start(["long.txt", "P", "57", "2>", "err.txt"], SHEAFOUT_PRN=os.ttyname(slave))
            got = b""
            while len(got) < 5000:  # the printer takes a page, then stops
                r, _, _ = select.select([master], [], [], 10)
                self.assertTrue(r, "no bytes came")
                got += os.read(master, 5000 - len(got))
            self.wait_for("Printer not ready - Esc aborts", secs=30)
            shown, err = self.escape()
            while select.select([master], [], [], 0.2)[0]:  # what the kernel still held arrives too
                got += os.read(master, 65536)
            self.check_rest(err, got, shown)
            os.close(master)
            os.close(slave)
        with self.subTest(case="a socket printer that accepts and never reads"):
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            self.start(["long.txt", "P", "57", "2>", "err.txt"],
                       SHEAFOUT_PRN="socket://127.0.0.1:%d" % listener.getsockname()[1])
            conn, _ = listener.accept()
            self.wait_for("Printer not ready - Esc aborts", secs=30)
            shown, err = self.escape()
            conn.settimeout(10)
            got = recv_all(conn)  # what the printer's own buffer took arrives too
            conn.close()
            listener.close()
            self.check_rest(err, got, shown)

    def test_without_a_screen_a_stall_is_said_and_the_bound_ends_it(self):
        fifo = self.path("printer.fifo")
        os.mkfifo(fifo)
        with self.subTest(case="a FIFO nobody reads"):
            r = self.run_job(["long.txt", "P", "57"], SHEAFOUT_PRN=fifo, SHEAFOUT_STALL_LIMIT="4")
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertEqual(r.stderr.count(b"not ready since"), 1, r.stderr)
            self.assertIn(b"sheafout: printer device (SHEAFOUT_PRN) '%s' not ready since 3 s; waiting up to 4 s "
                          b"(SHEAFOUT_STALL_LIMIT)\n" % fifo.encode(), r.stderr)
            self.assertEqual(self.check_rest(r.stderr, b""), 0)
        with self.subTest(case="a command that stops reading"):
            out = self.path("head.out")
            cmd = self.command("head.sh", "head -c 20000 > %s; sleep 1000" % out)
            r = self.run_job(["long.txt", "P", "57"], SHEAFOUT_PRN=cmd, SHEAFOUT_STALL_LIMIT="4")
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn(b"not ready since 3 s", r.stderr)
            with open(out, "rb") as f:
                self.check_rest(r.stderr, f.read())
        with self.subTest(case="a socket printer that accepts and never reads"):
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            p = subprocess.Popen([SHEAFOUT, "long.txt", "P", "57"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env_for(SHEAFOUT_PRN="socket://127.0.0.1:%d" % listener.getsockname()[1],
                                             SHEAFOUT_STALL_LIMIT="4"))
            conn, _ = listener.accept()
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 3, err)
            conn.settimeout(10)
            got = recv_all(conn)
            conn.close()
            listener.close()
            self.check_rest(err, got)
        with self.subTest(case="a FIFO whose reader comes late, no bound"):
            out = self.path("late.out")
            p = subprocess.Popen([SHEAFOUT, "long.txt", "P", "57"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env_for(SHEAFOUT_PRN=fifo))
            time.sleep(5)
            subprocess.run(["sh", "-c", "cat < '%s' > '%s'" % (fifo, out)], timeout=60)
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(err, b"sheafout: printer device (SHEAFOUT_PRN) '%s' not ready since 3 s; waiting "
                                  b"(Ctrl-C aborts)\nsheafout: printer device (SHEAFOUT_PRN) '%s' takes bytes "
                                  b"again\n" % (fifo.encode(), fifo.encode()))
            with open(out, "rb") as f:
                self.assertEqual(f.read(), self.full)

    def test_a_table_nobody_reads_and_a_slow_list_leave_escape_working(self):
        """Standard output into a FIFO that is not read, and a list from a FIFO that brings
        nothing: the screen comes up, the terminal is raw, the table's stall is shown as a
        printer's, Escape ends the job at once and no key is left for the shell."""
        self.write("big.txt", b"".join(b"%06d line\r\n" % i for i in range(100000)))
        self.write("a.txt", AB)
        out_fifo, list_fifo = self.path("out.fifo"), self.path("list.fifo")
        os.mkfifo(out_fifo)
        os.mkfifo(list_fifo)
        reader = os.open(out_fifo, os.O_RDONLY | os.O_NONBLOCK)  # open, never read
        writer = os.open(list_fifo, os.O_RDWR)  # open, never written
        for name, args, status in (
                ("the debug table into a FIFO nobody reads", "big.txt N 1 debug > out.fifo", 8),
                ("a list that does not come", "@/dev/stdin P < list.fifo", 0)):
            with self.subTest(case=name):
                if self.sock:
                    self.tmux("kill-server")
                self.n += 1
                self.sock = "sheafout-rep-%d-%d" % (os.getpid(), self.n)
                for f in ("status", "before.stty", "after.stty", "left", "err.txt"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                cmd = ("stty -g > before.stty; env -u SHEAFOUT_SCREEN SHEAFOUT_PRN=out.prn LANG=C.UTF-8 '%s' %s "
                       "2> err.txt; echo $? > status.tmp; stty -g > after.stty; "
                       "dd bs=1 count=16 iflag=nonblock 2>/dev/null | od -An -c > left; mv status.tmp status; "
                       "sleep 60") % (SHEAFOUT, args)
                self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", "-c", self.dir, "sh", "-c",
                          cmd)
                deadline = time.time() + 30
                while self.tmux("display", "-p", "-t", "0", "#{alternate_on}").strip() != "1":
                    self.assertLess(time.time(), deadline, "the screen never came up")
                    time.sleep(0.1)
                if status == 8:  # the table's file has its window open: the wait is told there
                    self.wait_for("Printer not ready - Esc aborts", secs=30)
                else:
                    time.sleep(0.5)
                t0 = time.time()
                self.tmux("send-keys", "-t", "0", "Escape")
                self.assertEqual(self.wait_status(secs=30), status)
                self.assertLess(time.time() - t0, 5)
                with open(self.path("before.stty")) as b, open(self.path("after.stty")) as a:
                    self.assertEqual(a.read(), b.read())
                with open(self.path("left")) as f:
                    self.assertEqual(f.read().strip(), "", "a key was left for the shell")
                with open(self.path("err.txt"), "rb") as f:
                    err = f.read()
                if status == 8:
                    self.assertIn(b"cannot write standard output: Operation canceled", err)
                    self.assertIn(b"'big.txt': 0 of 100000 pages printed; to print the rest: --pages 1-100000", err)
                else:
                    self.assertEqual(err, b"")
        os.close(reader)
        os.close(writer)

    def test_a_read_error_and_the_list_as_printer_fail_what_they_concern(self):
        r = self.run_job(["/proc/self/mem", "N"])
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertEqual(r.stderr, b"sheafout: cannot print '/proc/self/mem': read failed: Input/output error\n")
        lst = self.write("files.lst", b"long.txt\r\n")
        r = self.run_job(["@" + lst, "P"], SHEAFOUT_PRN=lst)
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertIn(b"cannot read the list file '%s': is the printer file" % lst.encode(), r.stderr)
        with open(lst, "rb") as f:
            self.assertEqual(f.read(), b"long.txt\r\n")


if __name__ == "__main__":
    SHEAFOUT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
