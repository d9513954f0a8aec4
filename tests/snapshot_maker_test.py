#!/usr/bin/env python3
# End-to-end tests of scripts/ancestrix-snapshot through the simulated kernel and
# the tool. A snapshot is split into what a real machine gives: its registry with
# the IOKitDiagnostics that the kernel publishes on the root entry, written as
# `ioreg -a -l` writes it, and the tool's own direct lookup of every class name.
# The maker puts them back together, and the result must boot and make both of
# the tool's methods print what they print on the original.
#
#   snapshot_maker_test.py [unittest names] --maker PATH --tool PATH --legacy-dir DIR
#       --probe PATH --gen PATH --sample PATH -- [EMULATOR...]
#
# Everything after "--" is the command prefix that runs the built programs (an
# emulator in a cross build); it is empty natively.
import argparse
import os
import plistlib
import shlex
import subprocess
import sys
import tempfile
import unittest

ARGS = None
EMULATOR = []
TIMEOUT = 900


def run(argv, env=None, stdin=None):
    """Runs ARGV; returns (status, stdout, stderr) with the output as text."""
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("ANCESTRIX_") and k not in ("LD_LIBRARY_PATH", "POSIXLY_CORRECT")}
    full_env.update(env or {})
    done = subprocess.run(argv, env=full_env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def registry_env(snapshot):
    return {} if snapshot is None else {"ANCESTRIX_REGISTRY": snapshot}


def run_tool(args, snapshot, legacy=False):
    env = registry_env(snapshot)
    if legacy:
        env["LD_LIBRARY_PATH"] = ARGS.legacy_dir
    return run(EMULATOR + [ARGS.tool] + args, env)


def probe(mode, snapshot):
    status, out, err = run(EMULATOR + [ARGS.probe, mode], registry_env(snapshot))
    if status != 0:
        raise AssertionError(err)
    return out


def walk_classes(entry):
    """The classes of a registry's entries, the root first, then depth first."""
    classes = [entry["IOObjectClass"]]
    for child in entry.get("IORegistryEntryChildren", []):
        classes += walk_classes(child)
    return classes


def machine_of(snapshot, source):
    """What a real machine gives for SNAPSHOT (None: the built-in sample), whose
    file is SOURCE: the ioreg dump, the class names the kernel publishes, and the
    original's class table."""
    with open(source, "rb") as f:
        original = plistlib.load(f)
    diagnostics = plistlib.loads(probe("diagnostics", snapshot).encode("utf-8"))
    names = list(diagnostics["Classes"])
    registry = dict(original["Registry"])
    # The plane that the kernel walks is the registry of the file.
    walk = probe("walk", snapshot).split("\n")[:-1]
    if walk != walk_classes(registry):
        raise AssertionError("the kernel walks another registry than the file's")
    registry["IOKitDiagnostics"] = diagnostics
    dump = plistlib.dumps(registry, fmt=plistlib.FMT_XML, sort_keys=True)
    table = {name: info.get("Superclass") for name, info in original["Classes"].items()}
    return dump, names, table


def write(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def read_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def reordered_scan(output, order):
    """The registry scan's OUTPUT with each name's class lines in ORDER."""
    position = {name: i for i, name in enumerate(order)}
    lines = output.split("\n")
    result = []
    i = 0
    while i < len(lines):
        result.append(lines[i])
        i += 1
        if result[-1].startswith("Looking for superclasses of "):
            block = []
            while i < len(lines) and lines[i].startswith("  "):
                block.append(lines[i])
                i += 1
            result += sorted(block, key=lambda line: position[line[2:]])
    return "\n".join(result)


class SnapshotMaker(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def make(self, *args, env=None, stdin=None):
        return run([ARGS.maker] + list(args), env, stdin)

    def tool_wrapper(self):
        """The tool as --tool names it: the binary itself, or a script that runs
        it under the emulator."""
        if not EMULATOR:
            return ARGS.tool
        path = write(self.dir.name, "Ancestrix",
                     "#!/bin/sh\nexec %s \"$@\"\n" % " ".join(shlex.quote(a) for a in EMULATOR + [ARGS.tool]))
        os.chmod(path, 0o755)
        return path

    def assert_same_reports(self, original, made, names, dump_order):
        """Both methods print for every class on MADE what they print on ORIGINAL;
        the registry scan lists in the order of the dump's IOKitDiagnostics."""
        direct = run_tool(["--"] + names, original)
        self.assertEqual(direct[0], 0, direct[2])
        self.assertEqual(run_tool(["--"] + names, made), direct)
        scan = run_tool(["-o", "--"] + names, original)
        self.assertEqual(scan[0], 0, scan[2])
        self.assertIn("Looking for superclasses of", scan[2])
        made_scan = run_tool(["-o", "--"] + names, made)
        self.assertEqual(made_scan[:2], (0, ""))
        self.assertEqual(made_scan[2], reordered_scan(scan[2], dump_order))

    def assert_no_output(self, directory, before):
        self.assertEqual(sorted(os.listdir(directory)), sorted(before), "no output file, no temporary file")

    def test_sample_from_saved_dump_and_tool_output(self):
        dump, names, table = machine_of(None, ARGS.sample)
        registry = write(self.dir.name, "registry.plist", dump)
        status, _, classes_text = run_tool(["--"] + names, None)
        self.assertEqual(status, 0)
        classes = write(self.dir.name, "classes.txt", classes_text)
        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", registry, "--classes", classes, out), (0, "", ""))

        made = read_plist(out)
        self.assertEqual({n: i.get("Superclass") for n, i in made["Classes"].items()}, table)
        self.assertEqual(list(made["Classes"]), names, "the class table in the order of the class names")
        self.assertEqual(made["Registry"], plistlib.loads(dump), "the registry exactly as dumped")
        self.assertEqual(run_tool(["IOMedia"], out),
                         (0, "", "Superclasses of IOMedia:\n  IOStorage\n  IOService\n  IORegistryEntry\n"
                                 "  OSObject\n"))
        self.assert_same_reports(None, out, names, sorted(names))

        # The plain form of the same class names, on standard input, gives the same snapshot.
        plain = "".join(n + (" " + table[n] if table[n] else "") + "\n" for n in names)
        plain_out = self.path("plain.plist")
        self.assertEqual(self.make("--registry", registry, "--classes", "-", plain_out, stdin=plain.encode()),
                         (0, "", ""))
        with open(out, "rb") as a, open(plain_out, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_machines_through_the_live_tool(self):
        generated = self.path("generated.plist")
        status, _, err = run(EMULATOR + [ARGS.gen, "3000", "400", generated, "30"])
        self.assertEqual(status, 0, err)
        # A class name that starts with a dash, first in the dump's sorted class names:
        # the tool must take it as a name, not as options.
        dash = write(self.dir.name, "dash.plist", plistlib.dumps({
            "Classes": {"OSObject": {}, "IORegistryEntry": {"Superclass": "OSObject"},
                        "IOService": {"Superclass": "IORegistryEntry"}, "-AxDashDriver": {"Superclass": "IOService"}},
            "Registry": {"IOObjectClass": "IORegistryEntry",
                         "IORegistryEntryChildren": [{"IOObjectClass": "-AxDashDriver"}]},
        }, sort_keys=False))
        for original in (generated, dash):
            with self.subTest(machine=os.path.basename(original)):
                dump, names, table = machine_of(original, original)
                registry = write(self.dir.name, "registry.plist", dump)
                out = self.path("out.plist")
                # The tool answers on the original machine, as it would on the machine of the dump.
                self.assertEqual(self.make("--registry", registry, "--tool", self.tool_wrapper(), out,
                                           env=registry_env(original)), (0, "", ""))
                made = read_plist(out)
                self.assertEqual({n: i.get("Superclass") for n, i in made["Classes"].items()}, table)
                self.assertEqual(made["Registry"], plistlib.loads(dump))
                self.assert_same_reports(original, out, names, sorted(names))
        # The last machine's dump lists "-AxDashDriver" first, so the maker's run of the tool starts with it.
        self.assertEqual(sorted(names)[0], "-AxDashDriver")

    def test_a_run_that_took_the_registry_scan_is_refused(self):
        dump, names, _ = machine_of(None, ARGS.sample)
        registry = write(self.dir.name, "registry.plist", dump)
        status, _, scan_output = run_tool(["--"] + names, None, legacy=True)
        self.assertEqual(status, 0)
        saved = write(self.dir.name, "scan.txt", scan_output)
        tool = self.tool_wrapper()
        before = os.listdir(self.dir.name)
        out = self.path("out.plist")
        status, stdout, err = self.make("--registry", registry, "--tool", tool, out,
                                        env={"LD_LIBRARY_PATH": ARGS.legacy_dir})
        self.assertEqual((status, stdout), (1, ""))
        self.assertRegex(err, r"^ancestrix-snapshot: the output of .*: line 1: the Ancestrix run took the registry "
                              r"scan \(\"Looking for superclasses of \w+:\"\): its kernel "
                              r"lacks the superclass query, so the run tells no superclass\n$")
        status, stdout, err = self.make("--registry", registry, "--classes", saved, out)
        self.assertEqual((status, stdout), (1, ""))
        self.assertIn(saved + ": line 1: the Ancestrix run took the registry scan (\"No instances of ", err)
        self.assert_no_output(self.dir.name, before)

    def test_raw_control_characters_become_replacement_characters(self):
        registry = {
            "IOObjectClass": "IORegistryEntry",
            "IORegistryEntryName": "Root",
            "IORegistryEntryChildren": [
                {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk",
                 "USB Product Name": "Flash@BELL@Drive @ESC@", "Size": 18446744073709551615,
                 "Kept": "tab\tand\nline feed", "Blob": bytes(range(256))},
                {"IOObjectClass": "IOService", "Serial": "@NUL@"},
            ],
        }
        dump = plistlib.dumps(registry, fmt=plistlib.FMT_XML, sort_keys=True)
        dump = dump.replace(b"@BELL@", b"\x07").replace(b"@ESC@", b"\x1b").replace(b"@NUL@", b"\x00")
        self.assertIn(b"\n\t\t\t", dump[dump.index(b"<data>"):dump.index(b"</data>")], "wrapped base64")
        raw = write(self.dir.name, "registry.plist", dump)
        classes = write(self.dir.name, "classes.txt", "OSObject\nIORegistryEntry OSObject\n"
                                                      "IOService IORegistryEntry\nIOStorage IOService\n"
                                                      "IOMedia IOStorage\n")
        # As it is, the kernel refuses the whole dump for one byte that the tool never reads.
        wrapped = dump.replace(b"<plist version=\"1.0\">\n<dict>",
                               b"<plist version=\"1.0\">\n<dict><key>Classes</key><dict/><key>Registry</key><dict>", 1)
        wrapped = wrapped.replace(b"</dict>\n</plist>", b"</dict></dict>\n</plist>")
        status, _, err = run_tool(["IOMedia"], write(self.dir.name, "wrapped.plist", wrapped))
        self.assertEqual(status, 65)
        self.assertIn("not well-formed (invalid token)", err)

        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", raw, "--classes", classes, out),
                         (0, "", "ancestrix-snapshot: replaced 3 control characters in 2 strings\n"))
        made = read_plist(out)["Registry"]
        expected = dict(registry)
        expected["IORegistryEntryChildren"] = [dict(registry["IORegistryEntryChildren"][0]),
                                               dict(registry["IORegistryEntryChildren"][1])]
        expected["IORegistryEntryChildren"][0]["USB Product Name"] = "Flash\ufffdDrive \ufffd"
        expected["IORegistryEntryChildren"][1]["Serial"] = "\ufffd"
        self.assertEqual(made, expected)
        self.assertEqual(run_tool(["IOMedia"], out),
                         (0, "", "Superclasses of IOMedia:\n  IOStorage\n  IOService\n  IORegistryEntry\n"
                                 "  OSObject\n"))

    def test_a_class_that_the_class_names_lack(self):
        registry = {
            "IOObjectClass": "IORegistryEntry",
            "IORegistryEntryChildren": [{"IOObjectClass": "IOService"}, {"IOObjectClass": "AxGoneDriver"},
                                        {"IOObjectClass": "IOMedia"}],
            "IOKitDiagnostics": {"Classes": {"AxGoneDriver": 1, "AxUnusedDriver": 0, "IOMedia": 1, "IOService": 1}},
        }
        dump = write(self.dir.name, "registry.plist", plistlib.dumps(registry, sort_keys=True))
        # The saved run knew AxGoneDriver no longer, and IOMedia's superclass has no line.
        classes = write(self.dir.name, "classes.txt", "Superclasses of IORegistryEntry:\n  OSObject\n\n"
                                                      "Superclasses of IOService:\n  IORegistryEntry\n  OSObject\n\n"
                                                      "Unknown class 'AxGoneDriver'.\n")
        plain = write(self.dir.name, "plain.txt", "OSObject\nIORegistryEntry OSObject\nIOService IORegistryEntry\n"
                                                  "IOMedia IOStorage\n")
        out = self.path("out.plist")
        write(self.dir.name, "out.plist", "an older snapshot")
        before = os.listdir(self.dir.name)
        self.assertEqual(self.make("--registry", dump, "--classes", classes, out),
                         (1, "", "ancestrix-snapshot: the class names lack 2 classes that the registry needs: "
                                 "AxGoneDriver, IOMedia (--unknown-as-root adds them as root classes)\n"))
        self.assertEqual(self.make("--registry", dump, "--classes", plain, out),
                         (1, "", "ancestrix-snapshot: the class names lack 2 classes that the registry needs: "
                                 "AxGoneDriver, IOStorage (--unknown-as-root adds them as root classes)\n"))
        self.assert_no_output(self.dir.name, before)
        with open(out) as f:
            self.assertEqual(f.read(), "an older snapshot", "a failed run leaves OUT as it was")

        # Writing fails at the rename: the temporary file goes too.
        os.mkdir(self.path("a directory"))
        status, stdout, err = self.make("--unknown-as-root", "--registry", dump, "--classes", plain,
                                        self.path("a directory"))
        self.assertEqual((status, stdout), (1, ""))
        self.assertRegex(err, r"^ancestrix-snapshot: .*/a directory: Is a directory\n$")
        self.assert_no_output(self.dir.name, before + ["a directory"])

        self.assertEqual(self.make("--unknown-as-root", "--registry", dump, "--classes", plain, out),
                         (0, "", "ancestrix-snapshot: added 2 classes as root classes: AxGoneDriver, IOStorage\n"
                                 "ancestrix-snapshot: left out of the class table 1 class of the registry's "
                                 "IOKitDiagnostics that the class names lack: AxUnusedDriver\n"))
        status, _, err = run_tool(["AxGoneDriver", "IOMedia"], out)
        self.assertEqual((status, err), (0, "Superclasses of AxGoneDriver:\n\n"
                                            "Superclasses of IOMedia:\n  IOStorage\n"))

    def test_every_other_problem_is_one_line_naming_the_input(self):
        entry = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia"}]}
        good = plistlib.dumps(entry)
        faults = plistlib.dumps(dict(entry, IORegistryEntryChildren=[{"IOObjectClass": "IOMedia", "Faults": {}}]))
        chain = "Superclasses of IOMedia:\n  IORegistryEntry\n\nSuperclasses of IORegistryEntry:\n  OSObject\n"
        cases = [
            (good[:-20], "OSObject\n", r"registry\.plist: not an XML property list: .*line \d+, column \d+"),
            (faults, "OSObject\n", r"registry\.plist: IORegistryEntryChildren\[0\]: a property named Faults, "
                                   r"which snapshots keep for injected faults"),
            (good, "IOMedia IORegistryEntry OSObject\n",
             r"classes\.txt: line 1: expected \"Class Superclass\", or a root class alone: "
             r"\"IOMedia IORegistryEntry OSObject\""),
            (good, "IORegistryEntry IOMedia\nIOMedia IORegistryEntry\n",
             r"classes\.txt: the superclasses of IORegistryEntry form a cycle"),
            (good, chain + "usage: [options] Ancestrix className...\n",
             r"classes\.txt: line 6: not a line of Ancestrix's direct lookup: \"usage: \[options\] Ancestrix "
             r"className\.\.\.\""),
            (good, chain + "\nSuperclasses of IOMedia:\n  IOService\n",
             r"classes\.txt: line 7: the superclass of IOMedia is IOService, but line 1 gave IORegistryEntry"),
        ]
        for dump, classes, error in cases:
            with self.subTest(error=error):
                registry = write(self.dir.name, "registry.plist", dump)
                classes = write(self.dir.name, "classes.txt", classes)
                before = os.listdir(self.dir.name)
                status, stdout, err = self.make("--registry", registry, "--classes", classes, self.path("out.plist"))
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, "^ancestrix-snapshot: .*" + error + "\n$")
                self.assert_no_output(self.dir.name, before)

    def test_without_class_names_the_dump_and_the_tool_must_give_them(self):
        entry = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia"}]}
        published = dict(entry, IOKitDiagnostics={"Classes": {"IORegistryEntry": 1, "IOMedia": 1}})
        chain = "Superclasses of IORegistryEntry:\n  OSObject\n"
        # Stand-ins for the tool, which print TEXT on stderr, as the tool prints its reports.
        tools = self.path("tools")
        os.mkdir(tools)

        def tool(name, text, status=0):
            output = write(tools, name + ".txt", text)
            path = write(tools, name, "#!/bin/sh\n/bin/cat %s >&2\nexit %d\n" % (shlex.quote(output), status))
            os.chmod(path, 0o755)
            return path

        cases = [
            (entry, [], r"registry\.plist: the root entry has no IOKitDiagnostics with a Classes dictionary"),
            (dict(entry, IOKitDiagnostics={"Classes": {}}), [],
             r"registry\.plist: the root entry's IOKitDiagnostics names no class"),
            (published, [], r"Ancestrix is not on PATH; name it with --tool path"),
            (published, ["--tool", tool("short", chain)],
             r"the output of .*/short: no report for 1 class name, such as IOMedia"),
            # A published class that the tool calls unknown has been answered: what
            # is missing then is its superclass, not a report.
            (published, ["--tool", tool("unknown", chain + "\nUnknown class 'IOMedia'.\n")],
             r"the class names lack 1 class that the registry needs: IOMedia"),
            (published, ["--tool", tool("failing", "usage: [options] Ancestrix className...\n", 1)],
             r".*/failing: exited with status 1: usage: \[options\] Ancestrix className\.\.\."),
        ]
        for dump, args, error in cases:
            with self.subTest(error=error):
                registry = write(self.dir.name, "registry.plist", plistlib.dumps(dump))
                before = os.listdir(self.dir.name)
                # No Ancestrix on PATH: the maker runs under this test's own interpreter.
                status, stdout, err = run([sys.executable, ARGS.maker, "--registry", registry] + args +
                                          [self.path("out.plist")], {"PATH": tools})
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, "^ancestrix-snapshot: .*" + error + ".*\n$")
                self.assert_no_output(self.dir.name, before)



class SnapshotMakerOutput(unittest.TestCase):
    """A snapshot that cannot be written to standard output is no success: one
    line, status 74."""

    def test_a_failed_write_to_standard_output_ends_with_74(self):
        with tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-") as directory:
            registry = write(directory, "registry.plist", plistlib.dumps({"IOObjectClass": "OSObject"}))
            classes = write(directory, "classes.txt", "OSObject\n")
            argv = [ARGS.maker, "--registry", registry, "--classes", classes, "-"]
            written = os.path.join(directory, "written.plist")
            with open(written, "wb") as out:
                done = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            self.assertEqual(read_plist(written)["Classes"], {"OSObject": {}})
            cases = [("full", "No space left on device", lambda: os.dup2(os.open("/dev/full", os.O_WRONLY), 1)),
                     ("closed", "Bad file descriptor", lambda: os.close(1))]
            for what, reason, prepare in cases:
                with self.subTest(stdout=what):
                    done = subprocess.run(argv, stderr=subprocess.PIPE, preexec_fn=prepare, timeout=TIMEOUT)
                    self.assertEqual((done.returncode, done.stderr.decode()),
                                     (74, "ancestrix-snapshot: standard output: %s\n" % reason))



class SnapshotMakerEdges(unittest.TestCase):
    """The maker's edges, each from a small dump and a file of class names."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)

    def make(self, children, classes, dump=None, umask=None):
        """Runs the maker on a root OSObject entry with CHILDREN (entries) and the
        class names CLASSES; returns (status, stderr, the snapshot or None)."""
        if dump is None:
            dump = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": children})
        registry = write(self.dir.name, "registry.plist", dump)
        names = write(self.dir.name, "classes.txt", classes)
        out = os.path.join(self.dir.name, "out.plist")
        if os.path.exists(out):
            os.unlink(out)
        done = subprocess.run([ARGS.maker, "--registry", registry, "--classes", names, out],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))
        made = read_plist(out) if os.path.exists(out) else None
        return done.returncode, done.stderr.decode("utf-8"), made

    def test_a_raw_unit_separator_is_replaced(self):
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "Name": "a-b"}).replace(b"a-b", b"a\x1fb")
        status, err, made = self.make([], "OSObject\n", dump=dump)
        self.assertEqual((status, err), (0, "ancestrix-snapshot: replaced 1 control character in 1 string\n"))
        self.assertEqual(made["Registry"]["Name"], "a\ufffdb")

    def test_class_names_of_127_bytes_fit_and_of_128_do_not(self):
        for size, status in ((127, 0), (128, 1)):
            with self.subTest(size=size):
                name = "A" * size
                result = self.make([{"IOObjectClass": name}], "OSObject\n%s OSObject\n" % name)
                self.assertEqual(result[0], status, result[1])
                if status == 0:
                    self.assertIn(name, result[2]["Classes"])
                else:
                    self.assertRegex(result[1], r"the class name A{40}\.\.\. has 128 bytes of UTF-8; at most 127 fit")

    def test_a_missing_superclass_of_several_classes_is_named_once(self):
        status, err, made = self.make([{"IOObjectClass": "A"}, {"IOObjectClass": "B"}],
                                      "OSObject\nA IOMissing\nB IOMissing\n")
        self.assertEqual((status, made), (1, None))
        self.assertEqual(err, "ancestrix-snapshot: the class names lack 1 class that the registry needs: IOMissing "
                              "(--unknown-as-root adds it as a root class)\n")

    def test_the_mode_of_the_snapshot_follows_the_umask(self):
        out = os.path.join(self.dir.name, "out.plist")
        for umask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            with self.subTest(umask=oct(umask)):
                status, err, _ = self.make([], "OSObject\n", umask=umask)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(os.stat(out).st_mode & 0o777, mode)

    def test_attributes_are_ignored_and_utf16_is_not_read(self):
        # As the kernel: attributes and <plist>'s version mean nothing; UTF-16
        # without a byte-order mark is refused.
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "Name": "x"})
        dump = dump.replace(b'<plist version="1.0">', b'<plist version="9">').replace(b"<string>x", b'<string a="1">x')
        self.assertIn(b'<string a="1">', dump)
        status, err, made = self.make([], "OSObject\n", dump=dump)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(made["Registry"]["Name"], "x")
        utf16 = dump[dump.index(b"<plist"):].decode("utf-8").encode("utf-16-le")
        status, err, made = self.make([], "OSObject\n", dump=utf16)
        self.assertEqual((status, made), (1, None))
        self.assertRegex(err, r"^ancestrix-snapshot: .*registry\.plist: not an XML property list: ")

    def test_a_class_given_as_a_root_and_with_a_superclass_is_refused(self):
        for classes, line, gave in (("OSObject\nA\nA OSObject\n", 3, "none"), ("OSObject\nA OSObject\nA\n", 3, "OSObject")):
            with self.subTest(classes=classes):
                status, err, made = self.make([{"IOObjectClass": "A"}], classes)
                self.assertEqual((status, made), (1, None))
                self.assertRegex(err, r"line %d: the superclass of A is .*, but line 2 gave %s\n$" % (line, gave))


def main():
    global ARGS, EMULATOR
    argv = sys.argv[1:]
    if "--" in argv:
        EMULATOR = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser()
    for option in ("--maker", "--tool", "--legacy-dir", "--probe", "--gen", "--sample"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args(argv)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
