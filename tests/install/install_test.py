#!/usr/bin/env python3
"""The installed sheafout: its manual page, `cmake --install` into a temporary prefix, and
the Debian package that cpack builds from the same install rules.

    install_test.py BUILD_DIR SOURCE_DIR VERSION HAS_DOS [unittest arguments, e.g. Package]
"""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE, VERSION, HAS_DOS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
EXAMPLE = os.path.join(SOURCE, "examples", "report.txt")
VERSION_TEXT = "sheafout %s\nCopyright 2026 sheafout maintainers; licence: Expat (MIT)\n" % VERSION
MANUAL = os.path.join(BUILD, "doc", "sheafout.1")

# What an installation holds, relative to its prefix.
INSTALLED = ["bin/sheafout", "share/man/man1/sheafout.1.gz", "share/doc/sheafout/copyright",
             "share/doc/sheafout/changelog.gz"] + (
    ["share/sheafout/SHEAFOUT.COM"] if HAS_DOS else [])

# Sections of the program that a stripped installation leaves out: the symbols, the
# debugging information and the compiler's version notes.
STRIPPED_SECTIONS = [".symtab", ".strtab", ".debug_info", ".debug_line", ".comment"]

# What lintian may not say about the package beyond its errors and warnings: the notes of
# a program built without hardening or installed unstripped.
LINTIAN_INFO_TAGS = ["hardening-no-bindnow", "hardening-no-fortify-functions",
                     "hardening-no-pie", "hardening-no-relro", "binary-has-unneeded-section",
                     "unstripped-binary-or-object"]


def run(cmd, env=None, **kw):
    full = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    full.update(env or {})
    return subprocess.run(cmd, env=full, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=120, **kw)


def print_example(program, workdir):
    """Prints the bundled example on the printer device wired to a file, with no screen;
    returns the exit status and the bytes that left."""
    out = os.path.join(workdir, "out.prn")
    if os.path.exists(out):
        os.unlink(out)
    r = run([program, EXAMPLE, "P", "57"], env={"SHEAFOUT_PRN": out, "SHEAFOUT_SCREEN": "none"})
    data = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            data = f.read()
    return r.returncode, data, r.stderr.decode(errors="replace")


def cache_setting(name):
    """A setting of the build's CMake cache, or ""."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % name, f.read(), re.M)
    return m.group(1).strip() if m else ""


# A sanitizer build leaves the checks of the C library's fortified calls to the sanitizers.
SANITIZED = any(cache_setting(name).upper() not in ("", "OFF", "0", "FALSE", "NO", "N")
                for name in ("SHEAFOUT_SANITIZE", "SHEAFOUT_TSAN"))


def sections(program):
    """The names of the ELF file's sections."""
    r = run(["readelf", "-SW", program])
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", r.stdout.decode(), re.M))


def settings_the_program_reads():
    """Every SHEAFOUT_* setting named in full in the backends for real use."""
    names = set()
    runtime = os.path.join(SOURCE, "pc", "host", "linux")
    for folder, _, files in os.walk(runtime):
        for f in files:
            if f.endswith(".cpp"):
                with open(os.path.join(folder, f)) as src:
                    names.update(re.findall(r'"(SHEAFOUT_[A-Z0-9]+)"', src.read()))
    return sorted(names)


class ManualPage(unittest.TestCase):
    def test_renders_without_warnings_and_says_what_it_must(self):
        r = run(["man", "--warnings", "-l", MANUAL])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "")
        text = r.stdout.decode()
        self.assertIn("SHEAFOUT(1)", text)
        self.assertIn("sheafout " + VERSION, text)
        # The sections a manual page has, in the order readers expect them.
        sections = re.findall(r"(?m)^([A-Z][A-Z ]+)$", text)
        self.assertEqual(sections, ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                    "ENVIRONMENT", "FILES", "EXAMPLES", "NOTES", "SEE ALSO"])
        settings = settings_the_program_reads()
        self.assertIn("SHEAFOUT_PRN", settings)
        for name in settings:
            self.assertIn(name, text, "the page does not document " + name)

    def test_lint_finds_nothing(self):
        r = run(["mandoc", "-T", "lint", "-W", "style", MANUAL])
        self.assertEqual((r.returncode, r.stdout.decode() + r.stderr.decode()), (0, ""))

    def test_compressed_page_is_the_page(self):
        r = run(["gzip", "-dc", MANUAL + ".gz"])
        with open(MANUAL, "rb") as f:
            self.assertEqual(r.stdout, f.read())


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sheafout-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        cls.result = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_installs_the_program_its_page_and_the_dos_program(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        found = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                       for d, _, files in os.walk(self.prefix) for f in files)
        self.assertEqual(found, sorted(INSTALLED))
        self.assertTrue(os.access(os.path.join(self.prefix, "bin/sheafout"), os.X_OK))
        if HAS_DOS:
            with open(os.path.join(BUILD, "SHEAFOUT.COM"), "rb") as built, \
                 open(os.path.join(self.prefix, "share/sheafout/SHEAFOUT.COM"), "rb") as inst:
                self.assertEqual(built.read(), inst.read())

    def test_installed_program_prints_as_the_built_one(self):
        status, installed, err = print_example(os.path.join(self.prefix, "bin/sheafout"), self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(installed.count(b"\r\f"), 4)
        status, built, err = print_example(os.path.join(BUILD, "sheafout"), self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(installed, built)

    def test_installed_program_has_the_projects_version(self):
        r = run([os.path.join(self.prefix, "bin/sheafout"), "--version"])
        self.assertEqual((r.returncode, r.stdout.decode()), (0, VERSION_TEXT))

    def test_stripped_installation_drops_symbols_debugging_and_notes(self):
        prefix = os.path.join(self.tmp, "stripped")
        r = run(["cmake", "--install", BUILD, "--prefix", prefix, "--strip"])
        self.assertEqual(r.returncode, 0, r.stderr)
        program = os.path.join(prefix, "bin/sheafout")
        built = sections(os.path.join(BUILD, "sheafout"))
        self.assertIn(".symtab", built)  # the build itself keeps them for debugging
        installed = sections(program)
        self.assertIn(".text", installed)
        for section in STRIPPED_SECTIONS:
            self.assertNotIn(section, installed)
        status, data, err = print_example(program, self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(data, print_example(os.path.join(BUILD, "sheafout"), self.tmp)[1])

    def test_man_finds_the_installed_page(self):
        r = run(["man", "-w", "sheafout"], env={"MANPATH": os.path.join(self.prefix, "share/man")})
        self.assertEqual(r.stdout.decode().strip(),
                         os.path.join(self.prefix, "share/man/man1/sheafout.1.gz"), r.stderr)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sheafout-deb-")
        cls.result = run(["cpack", "-G", "DEB", "-B", cls.tmp,
                          "--config", os.path.join(BUILD, "CPackConfig.cmake")])
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        cls.deb = os.path.join(cls.tmp, debs[0]) if len(debs) == 1 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.deb, self.result.stdout.decode() + self.result.stderr.decode())

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.decode().strip()

    def test_holds_the_installed_files_under_usr_owned_by_root(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode().splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path] = (mode, owner)
        self.assertEqual(sorted(files), sorted("./usr/" + f for f in INSTALLED))
        self.assertEqual(files["./usr/bin/sheafout"], ("-rwxr-xr-x", "root/root"))
        self.assertEqual(files["./usr/share/man/man1/sheafout.1.gz"], ("-rw-r--r--", "root/root"))

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        self.assertEqual(self.field("Package"), "sheafout")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(os.path.basename(self.deb), "sheafout_%s_%s.deb" % (VERSION, arch))
        depends = [d.split()[0] for d in self.field("Depends").split(",")]
        self.assertIn("libc6", depends)
        # Every shared library the program itself needs comes from a package it depends on,
        # so that installing it on a fresh machine brings them along (and theirs with them,
        # by their own packages' dependencies).
        program = os.path.join(BUILD, "sheafout")
        needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", run(["objdump", "-p", program]).stdout.decode(), re.M))
        libs = [path for name, path in re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", program]).stdout.decode(), re.M)
                if name in needed]
        self.assertTrue(libs)
        self.assertEqual(len(libs), len([n for n in needed if not n.startswith("ld-")]), needed)
        for lib in libs:
            owner = run(["dpkg", "-S", os.path.realpath(lib)]).stdout.decode()
            if not owner:
                owner = run(["dpkg", "-S", lib]).stdout.decode()
            package = owner.split(":")[0]
            self.assertIn(package, depends, lib)

    def test_lintian_finds_no_error_or_warning(self):
        if shutil.which("lintian") is None:
            self.fail("lintian is not installed (tools/setup.sh installs it)")
        r = run(["lintian", "--display-info", "--fail-on", "error,warning", self.deb])
        said = r.stdout.decode()
        tags = re.findall(r"^([EWIPX]): sheafout[^:]*: (\S+)", said, re.M)
        bad = [(level, tag) for level, tag in tags
               if level in "EW" or tag in LINTIAN_INFO_TAGS and
               not (SANITIZED and tag == "hardening-no-fortify-functions")]
        self.assertEqual((bad, r.returncode), ([], 0), said + r.stderr.decode())

    def test_changelog_is_of_this_version_and_maintainer(self):
        root = os.path.join(self.tmp, "changelog")
        self.assertEqual(run(["dpkg-deb", "-x", self.deb, root]).returncode, 0)
        text = run(["gzip", "-dc", os.path.join(root, "usr/share/doc/sheafout/changelog.gz")])
        self.assertEqual(text.returncode, 0, text.stderr)
        plain = os.path.join(self.tmp, "changelog.txt")
        with open(plain, "wb") as f:
            f.write(text.stdout)
        for field, expected in [("Version", VERSION), ("Maintainer", self.field("Maintainer"))]:
            got = run(["dpkg-parsechangelog", "-l", plain, "-S", field])
            self.assertEqual((got.stdout.decode().strip(), got.stderr.decode()), (expected, ""))

    def test_unpacked_program_prints(self):
        root = os.path.join(self.tmp, "root")
        self.assertEqual(run(["dpkg-deb", "-x", self.deb, root]).returncode, 0)
        status, data, err = print_example(os.path.join(root, "usr/bin/sheafout"), self.tmp)
        self.assertEqual(status, 0, err)
        self.assertEqual(data.count(b"\r\f"), 4)
        r = run([os.path.join(root, "usr/bin/sheafout"), "--version"])
        self.assertEqual(r.stdout.decode(), VERSION_TEXT)

    @unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
    def test_dpkg_installs_runs_and_removes(self):
        # One such test at a time on this machine, and never over a sheafout already there.
        with open("/tmp/sheafout-package-test.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if run(["dpkg-query", "-W", "sheafout"]).returncode == 0 or \
               os.path.exists("/usr/bin/sheafout"):
                self.skipTest("sheafout is installed on this machine already")
            r = run(["dpkg", "-i", self.deb])
            try:
                self.assertEqual(r.returncode, 0, r.stderr)
                status, data, err = print_example("/usr/bin/sheafout", self.tmp)
                self.assertEqual(status, 0, err)
                self.assertEqual(data.count(b"\r\f"), 4)
                self.assertEqual(run(["man", "-w", "sheafout"]).stdout.decode().strip(),
                                 "/usr/share/man/man1/sheafout.1.gz")
            finally:
                removed = run(["dpkg", "-r", "sheafout"])
            self.assertEqual(removed.returncode, 0, removed.stderr)
            self.assertFalse(os.path.exists("/usr/bin/sheafout"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
