#!/usr/bin/env python3
"""The built sheafout printing on print queues by name (SHEAFOUT_PRN=cups:NAME): a private
cupsd of the test's own in a temporary folder (its own configuration, spool, state and
socket), queues made with lpadmin whose devices are small backends of the test's own, the
screen and keys through tmux, the jobs' states asked over IPP (ipptool).

Needs root and cupsd (Debian: cups, cups-ipp-utils); without them every case says so and
is skipped.

usage: queue_test.py SHEAFOUT [unittest arguments, e.g. Queues]
"""
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_test as pt  # noqa: E402

# The backends: each gets its device URI, and the job as the file of its sixth argument.
COPY_BACKEND = r"""#!/bin/sh
# copy:PATH - the job's bytes into PATH, as a printer would get them
[ $# -eq 0 ] && { echo 'direct copy "Unknown" "copy to a file"'; exit 0; }
[ -n "$6" ] && exec < "$6"
cat > "${DEVICE_URI#copy:}.part" && mv "${DEVICE_URI#copy:}.part" "${DEVICE_URI#copy:}"
"""
STALL_BACKEND = r"""#!/bin/sh
# stall:X - takes the job and never prints it
[ $# -eq 0 ] && { echo 'direct stall "Unknown" "never prints"'; exit 0; }
echo "INFO: warming up" >&2
exec sleep 3600
"""
MEDIA_BACKEND = r"""#!/bin/sh
# media:PATH - says that the paper is out, waits a little, then prints into PATH
[ $# -eq 0 ] && { echo 'direct media "Unknown" "out of paper"'; exit 0; }
[ -n "$6" ] && exec < "$6"
echo "STATE: +media-empty-error" >&2
sleep 3
cat > "${DEVICE_URI#media:}.part" && mv "${DEVICE_URI#media:}.part" "${DEVICE_URI#media:}"
"""
FAIL_BACKEND = r"""#!/bin/sh
# fail:X - the printer does not answer: the job fails
[ $# -eq 0 ] && { echo 'direct fail "Unknown" "fails"'; exit 0; }
cat > /dev/null
echo "ERROR: the printer does not answer" >&2
exit 1
"""

JOB_TEST = """{
  NAME "job state"
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR name requesting-user-name $user
  STATUS successful-ok
  DISPLAY job-state
  DISPLAY job-name
  DISPLAY job-originating-user-name
  DISPLAY document-format
}
"""


def why_no_cupsd():
    if os.geteuid() != 0:
        return "a private cupsd needs root (its backends and spool); CI runs these as root"
    for tool in ("cupsd", "lpadmin", "ipptool", "tmux"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            return "%s is not installed (tools/setup.sh installs cups, cups-ipp-utils, tmux)" % tool
    if not os.path.exists("/usr/lib/cups/daemon/cups-exec"):
        return "cupsd's cups-exec is not installed (Debian: cups-daemon)"
    return None


class Server:
    """A cupsd of its own: configuration, spool, state, backends and socket under dir."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sheafout-cups-")
        os.chmod(self.dir, 0o755)  # cupsd's helpers run as lp
        d = self.dir
        for sub in ("conf", "spool", "spool/tmp", "cache", "state", "log", "bin/backend", "bin/daemon", "out"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.chmod(os.path.join(d, "spool/tmp"), 0o1777)
        os.symlink("/usr/lib/cups/daemon/cups-exec", os.path.join(d, "bin/daemon/cups-exec"))
        for name, text in (("copy", COPY_BACKEND), ("stall", STALL_BACKEND), ("media", MEDIA_BACKEND),
                           ("fail", FAIL_BACKEND)):
            p = os.path.join(d, "bin/backend", name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, 0o700)  # root's alone: cupsd runs it as root
        self.sock = os.path.join(d, "cups.sock")
        with open(os.path.join(d, "conf/cupsd.conf"), "w") as f:
            f.write("Listen %s\nBrowsing Off\nWebInterface No\nLogLevel info\nMaxJobs 0\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n" % self.sock)
        with open(os.path.join(d, "conf/cups-files.conf"), "w") as f:
            f.write("ServerRoot {d}/conf\nRequestRoot {d}/spool\nTempDir {d}/spool/tmp\nCacheDir {d}/cache\n"
                    "StateDir {d}/state\nServerBin {d}/bin\nErrorLog {d}/log/error_log\n"
                    "AccessLog {d}/log/access_log\nPageLog {d}/log/page_log\nFileDevice Yes\n"
                    "User lp\nGroup lp\nSystemGroup root\n".format(d=d))
        with open(os.path.join(d, "job.test"), "w") as f:
            f.write(JOB_TEST)
        cupsd = shutil.which("cupsd") or "/usr/sbin/cupsd"
        with open(os.path.join(d, "log/cupsd.out"), "wb") as log:
            self.proc = subprocess.Popen([cupsd, "-f", "-c", os.path.join(d, "conf/cupsd.conf"),
                                          "-s", os.path.join(d, "conf/cups-files.conf")],
                                         stdout=log, stderr=subprocess.STDOUT, env=self.env())
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                with open(os.path.join(d, "log/cupsd.out"), "rb") as f:
                    raise RuntimeError("cupsd ended at its start: %s" % f.read().decode(errors="replace"))
            if os.path.exists(self.sock) and self.run(["lpstat", "-r"]).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("cupsd did not answer within 30 s")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("SHEAFOUT_") and k not in ("LPDEST", "PRINTER", "CUPS_USER")}
        env.update(CUPS_SERVER=self.sock, CUPS_SERVERROOT=os.path.join(self.dir, "conf"), HOME=self.dir)
        env.update(extra)
        return env

    def run(self, args, **extra):
        return subprocess.run(args, env=self.env(**extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=60)

    def queue(self, name, backend, *options):
        """A raw queue on one of the backends; its printer's file for copy: and media:."""
        out = os.path.join(self.dir, "out", name + ".prn")
        r = self.run(["lpadmin", "-p", name, "-E", "-v", "%s:%s" % (backend, out)] + list(options))
        if r.returncode != 0:
            raise RuntimeError("lpadmin: %s" % r.stderr.decode(errors="replace"))
        return out

    def job(self, queue, job_id):
        """The job's state, name, user and format, over IPP."""
        uri = "ipp://%s/printers/%s" % (self.sock.replace("/", "%2F"), queue)
        r = self.run(["ipptool", "-c", "-d", "job=%d" % job_id, "-d", "user=root", uri,
                      os.path.join(self.dir, "job.test")])
        lines = r.stdout.decode().strip().split("\n")
        if r.returncode != 0 or len(lines) < 2:
            raise AssertionError("ipptool: %s %s" % (r.stdout, r.stderr))
        return dict(zip(lines[0].split(","), lines[1].split(",")))

    def wait_job(self, queue, job_id, states, secs=60):
        deadline = time.time() + secs
        while time.time() < deadline:
            j = self.job(queue, job_id)
            if j["job-state"] in states:
                return j
            time.sleep(0.1)
        raise AssertionError("job %s-%d never reached %s: %s" % (queue, job_id, states, j))

    def stop(self):
        self.run(["cancel", "-a", "-x"])
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Throttle:
    """A way to the server's socket through a narrow pipe: each connection carries its first
    `free` bytes to the server at once, then `rate` bytes a second (0: none at all), so that
    the queue takes a job slowly, or takes nothing, as a far server on a slow or stuck
    network does. Its own socket is `sock`."""

    def __init__(self, target, sock, free=32768, rate=0):
        self.target, self.sock, self.free, self.rate = target, sock, free, rate
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock)
        self.listener.listen(16)
        self.conns = []
        self.closed = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closed:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.target)
            self.conns += [c, s]
            threading.Thread(target=self.carry, args=(c, s, True), daemon=True).start()
            threading.Thread(target=self.carry, args=(s, c, False), daemon=True).start()

    def carry(self, src, dst, limited):
        given = 0
        try:
            while True:
                want = 65536
                if limited and given >= self.free:
                    if self.rate == 0:
                        while self.rate == 0 and not self.closed:
                            time.sleep(0.05)
                        if self.closed:
                            break
                    want = max(1, self.rate // 10)
                data = src.recv(want)
                if not data:
                    break
                dst.sendall(data)
                given += len(data)
                if limited and given > self.free and self.rate:
                    time.sleep(len(data) / self.rate)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.listener.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


class QueueBase(pt.Base):
    server = None
    skip_why = None

    @classmethod
    def setUpClass(cls):
        cls.skip_why = why_no_cupsd()
        if not cls.skip_why:
            cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.stop()
            cls.server = None

    def setUp(self):
        if self.skip_why:
            self.skipTest(self.skip_why)
        super().setUp()
        os.chmod(self.dir, 0o755)

    def queue_job(self, args, queue_env=None, timeout=120, **wiring):
        env = self.server.env(**(queue_env or {}))
        env["SHEAFOUT_SCREEN"] = "none"
        env.update(wiring)
        return subprocess.run([pt.SHEAFOUT] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, cwd=self.dir)

    def job_id(self, stderr, queue):
        m = re.search((r"job %s-(\d+)" % re.escape(queue)).encode(), stderr)
        self.assertIsNotNone(m, stderr)
        return int(m.group(1))

    def reference(self, args):
        """The byte stream of the same job through a file printer."""
        out = self.path("reference.prn")
        if os.path.exists(out):
            os.unlink(out)
        r = self.queue_job(args, SHEAFOUT_PRN=out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            return f.read()

    def last_job(self, queue):
        """The highest job id on the queue, from the server's own list (lpstat -W all)."""
        r = self.server.run(["lpstat", "-W", "all", "-o", queue])
        ids = [int(m) for m in re.findall((r"^%s-(\d+)" % re.escape(queue)).encode(), r.stdout, re.M)]
        return max(ids) if ids else 0


class Queues(QueueBase):
    def test_bytes_arrive_as_a_file_printers_page_for_page(self):
        out = self.server.queue("office", "copy")
        src = self.write("report.txt", pt.text_file(300, width=70) + b"\x0cshort page\r\n")
        lst = self.write("two.lst", b"report.txt\r\nab.txt\r\n")
        self.write("ab.txt", pt.AB)
        for args in (["report.txt", "P", "20"], ["@two.lst", "P", "7"], ["--pages", "3-5", "report.txt", "P", "20"]):
            with self.subTest(args=args):
                if os.path.exists(out):
                    os.unlink(out)
                before = self.last_job("office")
                r = self.queue_job(args, SHEAFOUT_PRN="cups:office")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"canceled", r.stderr)
                job = self.last_job("office")
                self.assertGreater(job, before)
                self.server.wait_job("office", job, ("completed",))
                with open(out, "rb") as f:
                    got = f.read()
                want = self.reference(args)
                self.assertEqual(got.count(b"\f"), want.count(b"\f"))
                self.assertEqual(got, want)
        # Titled as lp titles it: the file's name; the user's; raw.
        j = self.server.job("office", job)
        self.assertEqual(j["job-name"], os.path.basename(src))
        self.assertEqual(j["job-originating-user-name"], "root")
        self.assertEqual(j["document-format"], "application/vnd.cups-raw")

    def test_refused_before_anything_shows(self):
        self.server.queue("office", "copy")
        self.server.queue("stall", "stall")
        self.write("ab.txt", pt.AB)
        gone = os.path.join(self.dir, "nothing.sock")
        for setting, extra, why in (
                ("cups:nosuch", {}, b"no print queue 'nosuch' on the print server '%s'" % self.server.sock.encode()),
                ("cups:", {}, b"no default print queue"),
                ("cups:", {"LPDEST": "gone"}, b"no print queue 'gone' (LPDEST)"),
                ("cups:office", {"CUPS_SERVER": gone}, b"cannot reach the print server '%s'" % gone.encode())):
            with self.subTest(setting=setting, extra=extra):
                r = self.queue_job(["ab.txt", "P", "2"], queue_env=extra, SHEAFOUT_PRN=setting)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                if "CUPS_SERVER" not in extra:
                    self.assertRegex(r.stderr, rb"its queues: (.*, )?office(, .*)?\n")
                    self.assertIn(b"stall", r.stderr)

    def test_default_queue_as_lp_picks_it(self):
        a = self.server.queue("alpha", "copy")
        b = self.server.queue("beta", "copy")
        self.write("ab.txt", pt.AB)
        self.server.run(["lpadmin", "-d", "alpha"])
        try:
            for extra, out in (({}, a), ({"PRINTER": "beta"}, b), ({"LPDEST": "beta", "PRINTER": "alpha"}, b)):
                with self.subTest(extra=extra):
                    for p in (a, b):
                        if os.path.exists(p):
                            os.unlink(p)
                    r = self.queue_job(["ab.txt", "P", "2"], queue_env=extra, SHEAFOUT_PRN="cups:")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.server.wait_job(os.path.basename(out)[:-4], self.last_job(os.path.basename(out)[:-4]),
                                         ("completed",))
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), pt.AB_STREAM)
                    self.assertFalse(os.path.exists(a if out == b else b))
            r = self.queue_job(["--printers"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"cups:alpha (default) is idle\n", r.stdout)
            self.assertIn(b"cups:beta is idle\n", r.stdout)
            self.assertTrue(r.stdout.endswith(b"default: cups:alpha\n"), r.stdout)
        finally:
            self.server.run(["lpadmin", "-x", "alpha"])

    def test_printers_lists_the_queues_with_their_state(self):
        self.server.queue("office", "copy")
        self.server.queue("resting", "copy")
        self.server.run(["cupsdisable", "resting"])
        self.server.queue("closed", "copy")
        self.server.run(["cupsreject", "closed"])
        r = self.queue_job(["--printers"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"cups:office is idle\n", r.stdout)
        self.assertIn(b"cups:resting is stopped; disabled\n", r.stdout)
        self.assertIn(b"cups:closed is idle, rejecting jobs\n", r.stdout)
        self.assertTrue(r.stdout.endswith(b"no default queue\n"), r.stdout)
        # No server: status 2, the reason.
        r = self.queue_job(["--printers"], queue_env={"CUPS_SERVER": os.path.join(self.dir, "none.sock")})
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"cannot reach the print server", r.stderr)
        self.assertEqual(r.stdout, b"")
        r = self.queue_job(["--printers", "office"])
        self.assertEqual(r.returncode, 5, r.stderr)
        # A queue that refuses jobs is refused before anything shows.
        self.write("ab.txt", pt.AB)
        r = self.queue_job(["ab.txt", "P", "2"], SHEAFOUT_PRN="cups:closed")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"print queue (SHEAFOUT_PRN) 'closed' takes no job", r.stderr)

    def test_disabled_queue_keeps_the_job_until_it_is_enabled(self):
        out = self.server.queue("paused", "copy")
        self.server.run(["cupsdisable", "paused"])
        src = self.write("report.txt", pt.text_file(100))
        r = self.queue_job(["report.txt", "P", "20"], SHEAFOUT_PRN="cups:paused")
        self.assertEqual(r.returncode, 0, r.stderr)
        job = self.job_id(r.stderr, "paused")
        self.assertIn(b"print queue 'paused': stopped, disabled", r.stderr)
        self.assertIn(b"job paused-%d left to the queue (the queue is stopped): `cancel paused-%d` removes it"
                      % (job, job), r.stderr)
        self.assertEqual(self.server.job("paused", job)["job-state"], "pending")
        self.assertFalse(os.path.exists(out))
        self.server.run(["cupsenable", "paused"])
        self.server.wait_job("paused", job, ("completed",))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.reference(["report.txt", "P", "20"]))
        del src

    def test_out_of_paper_without_a_screen(self):
        out = self.server.queue("media", "media")
        self.write("ab.txt", pt.AB)
        r = self.queue_job(["ab.txt", "P", "2"], SHEAFOUT_PRN="cups:media")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Said on a line of its own while the program waited for the job, once per change.
        lines = r.stderr.split(b"\n")
        self.assertTrue(any(l.startswith(b"sheafout: print queue 'media': out of paper") for l in lines), r.stderr)
        self.assertEqual(len(lines), len(set(lines)), r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), pt.AB_STREAM)

    def test_a_job_the_queue_ends_is_status_3_with_the_reason(self):
        self.server.queue("flaky", "fail", "-o", "printer-error-policy=abort-job")
        self.server.queue("hang", "stall")
        self.write("ab.txt", pt.AB)
        r = self.queue_job(["ab.txt", "P", "2"], SHEAFOUT_PRN="cups:flaky")
        self.assertEqual(r.returncode, 3, r.stderr)
        job = self.job_id(r.stderr, "flaky")
        self.assertIn(b"job flaky-%d was aborted by the print queue" % job, r.stderr)
        self.assertEqual(self.server.job("flaky", job)["job-state"], "aborted")
        # Canceled by someone else while the program waits for it to be printed.
        env = self.server.env(SHEAFOUT_SCREEN="none", SHEAFOUT_PRN="cups:hang")
        p = subprocess.Popen([pt.SHEAFOUT, "ab.txt", "P", "2"], env=env, cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.time() + 60
            job = 0
            while time.time() < deadline and not job:
                job = self.last_job("hang")
                time.sleep(0.1)
            self.server.wait_job("hang", job, ("processing",))
            self.server.run(["cancel", "hang-%d" % job])
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 3, err)
        self.assertIn(b"job hang-%d was canceled by the print queue" % job, err)

    def test_a_queue_that_takes_nothing_gives_up_at_the_end_of_the_file(self):
        self.server.queue("far", "copy")
        # Small enough for the program's buffer, the pipe and the socket to take it all.
        self.write("big.txt", pt.text_file(1500))
        stuck = Throttle(self.server.sock, self.path("stuck.sock"), rate=0)
        try:
            r = self.queue_job(["big.txt", "P", "20"], SHEAFOUT_PRN="cups:far", CUPS_SERVER=stuck.sock)
        finally:
            stuck.close()
        self.assertEqual(r.returncode, 3, r.stderr)
        job = self.job_id(r.stderr, "far")
        self.assertRegex(r.stderr, rb"print queue \(SHEAFOUT_PRN\) 'far': \d+ bytes were not taken by the printer\n")
        self.assertRegex(r.stderr, rb"job far-%d canceled: the print queue did not get all of it \(\d+ bytes short\), "
                                   rb"so none of its pages print, counted or not\n" % job)
        self.assertEqual(self.server.wait_job("far", job, ("canceled",))["job-state"], "canceled")

    def test_a_signal_while_the_queue_takes_nothing_cancels_the_job(self):
        self.server.queue("far", "copy")
        self.write("big.txt", pt.text_file(20000))
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                stuck = Throttle(self.server.sock, self.path("stuck.sock"), rate=0)
                try:
                    before = self.last_job("far")
                    env = self.server.env(SHEAFOUT_SCREEN="none", SHEAFOUT_PRN="cups:far", CUPS_SERVER=stuck.sock)
                    p = subprocess.Popen([pt.SHEAFOUT, "big.txt", "P", "20"], env=env, cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    try:
                        deadline = time.time() + 60
                        while time.time() < deadline and self.last_job("far") == before:
                            time.sleep(0.1)
                        job = self.last_job("far")
                        self.assertGreater(job, before)
                        time.sleep(0.5)  # into the document, which the queue never gets whole
                        p.send_signal(sig)
                        p.communicate(timeout=60)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                    self.assertEqual(p.returncode, -sig)
                    # Canceled by the way out, not left half sent on the queue.
                    self.assertEqual(self.server.wait_job("far", job, ("canceled",))["job-state"], "canceled")
                finally:
                    stuck.close()
                    os.unlink(self.path("stuck.sock"))


class QueueScreen(QueueBase):
    """The screen and the keys through tmux (the helpers of program_test's Screen, not its cases)."""

    tmux = pt.Screen.tmux
    start = pt.Screen.start
    screen = pt.Screen.screen
    wait_for = pt.Screen.wait_for
    wait_status = pt.Screen.wait_status
    assert_terminal_given_back = pt.Screen.assert_terminal_given_back

    def setUp(self):
        super().setUp()
        self.sock = pt.fresh_tmux_socket("queue")

    def tearDown(self):
        pt.end_tmux(self.sock)
        super().tearDown()

    def run_in_pane(self, args, **wiring):
        env = dict(CUPS_SERVER=self.server.sock, CUPS_SERVERROOT=os.path.join(self.server.dir, "conf"),
                   HOME=self.server.dir)
        env.update(wiring)
        self.start(args + ["2>err.txt"], **env)

    def err(self):
        with open(self.path("err.txt"), "rb") as f:
            return f.read()

    def wait_err(self, text, secs=60):
        deadline = time.time() + secs
        while time.time() < deadline:
            if os.path.exists(self.path("err.txt")) and text in self.err():
                return
            time.sleep(0.1)
        self.fail("%r never came on stderr; screen:\n%s" % (text, "\n".join(self.screen())))

    def test_queue_state_on_the_free_row(self):
        self.server.queue("media", "media")
        self.write("ab.txt", pt.AB)
        # The queue says the paper is out (its backend, on an earlier job): shown while a long
        # job goes to it over a slow way.
        r = self.queue_job(["ab.txt", "P", "2"], SHEAFOUT_PRN="cups:media")
        self.assertEqual(r.returncode, 0, r.stderr)
        slow = Throttle(self.server.sock, self.path("slow.sock"), rate=100000)
        try:
            self.write("big.txt", pt.text_file(20000))
            self.run_in_pane(["big.txt", "P", "20"], SHEAFOUT_PRN="cups:media", CUPS_SERVER=slow.sock)
            s = self.wait_for("Queue: out of paper", secs=60)
            self.assertTrue(s[5][12:48].startswith("Queue: out of paper"), s[5])
            self.tmux("send-keys", "-t", "0", "Escape")
            self.assertEqual(self.wait_status(), 0)
        finally:
            slow.close()
        job = self.job_id(self.err(), "media")
        self.assertIn(b"job media-%d canceled (Escape): none of it prints" % job, self.err())
        self.assertEqual(self.server.wait_job("media", job, ("canceled",))["job-state"], "canceled")
        self.assert_terminal_given_back()

    def test_queue_that_takes_nothing_then_escape_cancels_the_job(self):
        self.server.queue("far", "copy")
        stuck = Throttle(self.server.sock, self.path("stuck.sock"), rate=0)
        try:
            self.write("big.txt", pt.text_file(20000))
            self.run_in_pane(["big.txt", "P", "20"], SHEAFOUT_PRN="cups:far", CUPS_SERVER=stuck.sock)
            try:
                self.wait_for("Printer not ready - Esc aborts", secs=60)
            except AssertionError as e:  # the program ended first: what it said tells why
                status = self.path("status")
                self.fail("%s\nstatus %s, stderr %r" % (
                    e, open(status).read().strip() if os.path.exists(status) else "(running)",
                    self.err() if os.path.exists(self.path("err.txt")) else b""))
            self.tmux("send-keys", "-t", "0", "Escape")
            self.assertEqual(self.wait_status(), 0)
        finally:
            stuck.close()
        job = self.job_id(self.err(), "far")
        self.assertIn(b"job far-%d canceled (Escape): none of it prints" % job, self.err())
        # The canceled job prints none of the pages the queue had taken: all of them are owed.
        self.assertIn(b"'big.txt': 0 of 1000 pages printed; to print the rest: --pages 1-1000\n", self.err())
        self.assertEqual(self.server.wait_job("far", job, ("canceled",))["job-state"], "canceled")
        self.assertFalse(os.path.exists(os.path.join(self.server.dir, "out", "far.prn")))
        self.assert_terminal_given_back()

    def test_escape_after_the_last_byte_leaves_the_job_to_the_queue(self):
        self.server.queue("slowpoke", "stall")
        self.write("ab.txt", pt.AB * 30)
        self.run_in_pane(["ab.txt", "P", "2"], SHEAFOUT_PRN="cups:slowpoke")
        self.wait_err(b"(Escape leaves it to the queue)")
        self.tmux("send-keys", "-t", "0", "Escape")
        self.assertEqual(self.wait_status(), 0)
        job = self.job_id(self.err(), "slowpoke")
        self.assertIn(b"job slowpoke-%d left to the queue: `cancel slowpoke-%d` removes it\n" % (job, job), self.err())
        self.assertEqual(self.server.job("slowpoke", job)["job-state"], "processing")
        self.server.run(["cancel", "slowpoke-%d" % job])


if __name__ == "__main__":
    pt.SHEAFOUT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
