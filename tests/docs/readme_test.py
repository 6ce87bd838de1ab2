#!/usr/bin/env python3
"""The README's commands, run as a newcomer runs them, as written, in order, from a copy of
the repository's files, without a terminal or a display:

- FirstUse: every command of the blocks marked `sh first-use`, with the built program as
  build/sheafout;
- SetUpAndInstall: the set-up block's `sh tools/example.sh` alone (tools/test.sh is what
  built this very build), then the first-use blocks, the user's install and uninstall (`sh
  install`, HOME a folder of the test's) and the root's (`sh install-root`: the package built
  always; installed into /usr/local and as a package, and removed again, only as root on a
  machine without a sheafout installed, one such test at a time).

    readme_test.py SHEAFOUT SOURCE_DIR HAS_DOS [unittest arguments, e.g. FirstUse]
"""
import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SHEAFOUT, SOURCE, HAS_DOS = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
SECTION = "## First things to try"
MARK = "sh first-use"
PACKAGE_LOCK = "/tmp/sheafout-package-test.lock"  # the install tests' own

# What an installation holds, relative to its prefix.
INSTALLED = ["bin/sheafout", "share/man/man1/sheafout.1.gz", "share/doc/sheafout/copyright",
             "share/doc/sheafout/changelog.gz"] + (
    ["share/sheafout/SHEAFOUT.COM"] if HAS_DOS else [])


def fenced_blocks(text):
    """(heading of its section, info string, lines) of every fenced block."""
    blocks, heading, info, body = [], None, None, None
    for line in text.split("\n"):
        if body is not None:
            if line.startswith("```"):
                blocks.append((heading, info, body))
                body = None
            else:
                body.append(line)
        elif line.startswith("```"):
            info, body = line[3:].strip(), []
        elif line.startswith("## "):
            heading = line
    return blocks


def commands(lines):
    """The block's command lines: comments and blank lines left out, continued lines joined."""
    out, pending = [], ""
    for line in lines:
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        line, pending = pending + line, ""
        if line.strip() and not line.lstrip().startswith("#"):
            out.append(line)
    return out


def marked(blocks, mark):
    """The command lines of every block marked so, in order."""
    return [cmd for _, info, body in blocks if info == mark for cmd in commands(body)]


def clean_environment(**extra):
    """The environment of a newcomer's shell: no SHEAFOUT_* wiring, no display."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("SHEAFOUT_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["SHEAFOUT_JOBS"] = os.environ.get("SHEAFOUT_JOBS", "4")  # how the build shares the machine
    env.update(extra)
    return env


def shell(cmd, cwd, env, timeout=300):
    # A session of its own: no controlling terminal, so no screen and no keys.
    return subprocess.run(["/bin/sh", "-e", "-c", cmd], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, start_new_session=True, timeout=timeout)


def repository_copy(dest, program=True):
    """The files a clone holds (git's list when the source is a checkout), without builds."""
    r = None
    if shutil.which("git"):
        r = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True)
    if r is not None and r.returncode == 0 and r.stdout:
        for name in r.stdout.decode().split("\0"):
            if name and os.path.isfile(os.path.join(SOURCE, name)):
                os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
                shutil.copy2(os.path.join(SOURCE, name), os.path.join(dest, name))
    else:
        shutil.copytree(SOURCE, dest, dirs_exist_ok=True, symlinks=True,
                        ignore=shutil.ignore_patterns("build", "build-*", ".git", "*.prn"))
    if program:
        os.makedirs(os.path.join(dest, "build"), exist_ok=True)
        shutil.copy2(SHEAFOUT, os.path.join(dest, "build", "sheafout"))


class FirstUse(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            self.blocks = fenced_blocks(f.read())
        self.tmp = tempfile.mkdtemp(prefix="sheafout-readme-")
        self.root = os.path.join(self.tmp, "repo")
        os.makedirs(self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_every_block_of_the_section_is_marked_and_only_those(self):
        section = [(h, info) for h, info, _ in self.blocks if h == SECTION]
        marked = [(h, info) for h, info, _ in self.blocks if info == MARK]
        self.assertTrue(section, "the README has no section %r with commands" % SECTION)
        self.assertEqual(marked, [(SECTION, MARK)] * len(section),
                         "every block of %r, and no other, is marked %r" % (SECTION, MARK))

    def test_every_command_runs_as_written(self):
        repository_copy(self.root)
        env = clean_environment()
        ran = []
        for cmd in marked(self.blocks, MARK):
            with self.subTest(command=cmd):
                r = shell(cmd, self.root, env)
                self.assertEqual((r.returncode, r.stderr.decode(errors="replace")), (0, ""),
                                 "stdout:\n" + r.stdout.decode(errors="replace"))
                ran.append(cmd)
        self.assertTrue(ran, "no command marked %r in the README" % MARK)


class SetUpAndInstall(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            self.blocks = fenced_blocks(f.read())
        self.tmp = tempfile.mkdtemp(prefix="sheafout-readme-install-")
        self.root = os.path.join(self.tmp, "repo")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.root)
        os.makedirs(self.home)
        repository_copy(self.root, program=False)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_ok(self, cmd, env, stderr_empty=False):
        r = shell(cmd, self.root, env, timeout=900)
        out = "stdout:\n%s\nstderr:\n%s" % (r.stdout.decode(errors="replace")[-3000:],
                                              r.stderr.decode(errors="replace")[-3000:])
        self.assertEqual(r.returncode, 0, out)
        if stderr_empty:
            self.assertEqual(r.stderr.decode(errors="replace"), "", out)
        return r

    def assert_installed(self, prefix, present):
        for name in INSTALLED:
            self.assertEqual(os.path.exists(os.path.join(prefix, name)), present, name)

    def test_example_alone_then_first_use_and_install_run_as_written(self):
        env = clean_environment(HOME=self.home)
        set_up = marked(self.blocks, "sh set-up")
        self.assertEqual([c.split("#")[0].strip() for c in set_up], ["sh tools/example.sh", "sh tools/test.sh"])
        self.run_ok(set_up[0], env)
        built = ["build/sheafout", "build/doc/sheafout.1.gz"] + (["build/SHEAFOUT.COM"] if HAS_DOS else [])
        for name in built:
            self.assertTrue(os.path.exists(os.path.join(self.root, name)), name)
        self.assertFalse(os.path.exists(os.path.join(self.root, "build/tests")), "example.sh builds no test")

        for cmd in marked(self.blocks, MARK):
            with self.subTest(command=cmd):
                self.run_ok(cmd, env, stderr_empty=True)

        user = marked(self.blocks, "sh install")
        self.assertTrue(any(c.startswith("cmake --install") for c in user))
        self.assertTrue(any("install_manifest.txt" in c for c in user), "no uninstall")
        prefix = os.path.join(self.home, ".local")
        for cmd in user:
            with self.subTest(command=cmd):
                r = self.run_ok(cmd, env)
                if cmd.startswith("cmake --install"):
                    self.assert_installed(prefix, True)
                if " man " in " " + cmd + " ":
                    self.assertIn("SHEAFOUT(1)", r.stdout.decode(errors="replace"))
        self.assert_installed(prefix, False)
        left = [os.path.join(d, n) for d, dirs, files in os.walk(prefix) for n in dirs + files if "sheafout" in n]
        self.assertEqual(left, [], "the uninstall leaves nothing of its own")

        system = marked(self.blocks, "sh install-root")
        touching = [c for c in system if not c.startswith("(cd build && cpack")]
        self.assertEqual(len(touching), 4, "installed and uninstalled, both ways: %r" % system)
        with open(PACKAGE_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            may_install = os.geteuid() == 0 and not any(
                os.path.exists(os.path.join(p, "bin/sheafout")) for p in ("/usr", "/usr/local")) and \
                subprocess.run(["dpkg-query", "-W", "sheafout"], capture_output=True).returncode != 0
            try:
                for cmd in system:
                    with self.subTest(command=cmd):
                        if cmd in touching and not may_install:  # the system is left alone
                            self.skipTest("not root, or a sheafout is installed on this machine")
                        self.run_ok(cmd, env)
                        if cmd.startswith("cmake --install"):
                            self.assert_installed("/usr/local", True)
                        if "install_manifest" in cmd:
                            self.assert_installed("/usr/local", False)
                        if cmd.startswith("(cd build && cpack"):
                            self.assertEqual(len(glob.glob(os.path.join(self.root, "build/sheafout_*.deb"))), 1)
                        if cmd.startswith("apt "):
                            self.assert_installed("/usr", True)
                        if cmd.startswith("dpkg "):
                            self.assert_installed("/usr", False)
            finally:
                if may_install:  # whatever a failure above left behind
                    for name in INSTALLED:
                        p = os.path.join("/usr/local", name)
                        if os.path.exists(p):
                            os.unlink(p)
                    subprocess.run(["dpkg", "-r", "sheafout"], capture_output=True)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
