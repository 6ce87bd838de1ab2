#!/usr/bin/env python3
"""The README's first things to try, run as a newcomer runs them: every command of the blocks
marked `sh first-use`, as written, in order, from a copy of the repository's files with the
built program as build/sheafout, without a terminal or a display.

    readme_test.py SHEAFOUT SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SHEAFOUT, SOURCE = sys.argv[1], sys.argv[2]
SECTION = "## First things to try"
MARK = "sh first-use"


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


def repository_copy(dest):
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
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("SHEAFOUT_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        ran = []
        for heading, info, body in self.blocks:
            if info != MARK:
                continue
            for cmd in commands(body):
                with self.subTest(command=cmd):
                    # A session of its own: no controlling terminal, so no screen and no keys.
                    r = subprocess.run(["/bin/sh", "-e", "-c", cmd], cwd=self.root, env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       start_new_session=True, timeout=300)
                    self.assertEqual((r.returncode, r.stderr.decode(errors="replace")), (0, ""),
                                     "stdout:\n" + r.stdout.decode(errors="replace"))
                    ran.append(cmd)
        self.assertTrue(ran, "no command marked %r in the README" % MARK)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
