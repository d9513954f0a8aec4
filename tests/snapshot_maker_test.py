#!/usr/bin/env python3
# End-to-end tests of scripts/ancestrix-snapshot through the simulated kernel and
# the tool. A snapshot is split into what a real machine gives: its registry with
# the IOKitDiagnostics that the kernel publishes on the root entry, written as
# `ioreg -a -l` writes it, and the tool's own direct lookup of every class name.
# The maker puts them back together, and the result must boot and make both of
# the tool's methods print what they print on the original. Then each other form
# of dump (ioreg's arrays and text, the registry explorer's archives) from small
# fixtures in the shapes that real machines write, and the maker's refusals.
#
# The maker runs ioreg and the tool only on Darwin. The tests that take that path
# run it through a small runner that stands in for its platform check.
#
#   snapshot_maker_test.py [unittest names] --maker PATH --tool PATH --legacy-dir DIR
#       --probe PATH --gen PATH --sample PATH --atlas-maker PATH -- [EMULATOR...]
#
# Everything after "--" is the command prefix that runs the built programs (an
# emulator in a cross build); it is empty natively.
import argparse
import base64
import errno
import gzip
import hashlib
import os
import plistlib
import re
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from cut_pipe import LONG_OUTPUT, run_into_cut_pipe
from keyed_archive import KeyedArchive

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


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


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


# Runs the maker with some of its settings changed: the first argument is the
# maker's path (the file that zipapp packed, which Python imports from as it
# does from a folder), the second Python statements run on its loaded package.
RUNNER = """import sys
sys.path.insert(0, sys.argv.pop(1))
import ancestrix.common, ancestrix.common.host
exec(sys.argv.pop(1))
from ancestrix.commands.snapshot import main
sys.exit(main())
"""

# A class table for the fixtures below, as "Class Superclass" lines.
PLAIN_CLASSES = ("OSObject\nIORegistryEntry OSObject\nIOService IORegistryEntry\n"
                 "IOPlatformExpertDevice IOService\nIOStorage IOService\nIOMedia IOStorage\n")
def hand_atlas(dumps, crlf=False):
    """A class atlas of DUMPS, each (its record's fields from DARWIN to ARCH,
    {class: superclass or None}), as the format's documentation says."""
    lines = ["# a comment", "ancestrix-atlas\t2"]
    said = {}
    for number, (fields, classes) in enumerate(dumps, 1):
        lines.append("dump\t%s\t%064x\tdump%d.ioreg" % (fields, number, number))
        for name, superclass in classes.items():
            said.setdefault((name, superclass or ""), []).append(str(number))
    lines += ["class\t%s\t%s\t%s" % (name, superclass, ",".join(numbers)) for (name, superclass), numbers in said.items()]
    return ("\r\n" if crlf else "\n").join(lines + [""])


MEDIA_CHAIN = "Superclasses of IOMedia:\n  IOStorage\n  IOService\n  IORegistryEntry\n  OSObject\n"


def platform_expert(children=None, **properties):
    entry = dict(properties, IOObjectClass="IOPlatformExpertDevice", IORegistryEntryName="Mac")
    if children:
        entry["IORegistryEntryChildren"] = children
    return entry


def plane_warning(label):
    return ("ancestrix-snapshot: %s: the root entry has no platform expert device (IOPlatformExpertDevice) among "
            "its children, as the IOService plane has: the dump seems to be of another plane (ioreg -p), and "
            "Ancestrix -o, which walks the IOService plane, may find no instance\n" % label)


def keyed_archive(entries, planes=("IOService", "IODeviceTree")):
    """A registry explorer archive of ENTRIES, as its Save writes one: each entry
    a dictionary of name, chain (own class first, OSObject last), bundle,
    properties, children (entry indexes per plane) and root."""
    archive = KeyedArchive()
    add, array, dictionary = archive.add, archive.array, archive.dictionary
    rex_entry = archive.archived_class("RexRegistryEntry")
    store = add(None)
    refs = [add(None) for _ in entries]
    for ref, entry in zip(refs, entries):
        children = entry.get("children", {})
        archive.place(ref, {
            "$class": rex_entry,
            "name": add(entry["name"]),
            "bundleID": add(entry["bundle"]) if "bundle" in entry else plistlib.UID(0),
            "inheritance": array(add(c) for c in entry["chain"]),
            "properties": plistlib.dumps(entry.get("properties", {}), fmt=plistlib.FMT_XML),
            "childrenInPlanes": dictionary([(plane, array(refs[i] for i in children.get(plane, [])))
                                            for plane in planes]),
            "namesInPlanes": dictionary([(plane, add(entry["name"])) for plane in planes]),
            "isRegistryRoot": entry.get("root", False),
            "isActive": True,
            "entryTag": 1,
        })
    archive.place(store, {"$class": archive.archived_class("RexDataStore"), "dataStoreVersion": 1,
                          "hostName": add("test"), "archName": add("i386"), "byteOrder": 1,
                          "registryPlanes": array(add(p) for p in planes), "registryEntries": array(refs)})
    return archive.bytes(store)


# `ioreg -l -w0` on a small machine: the root's IOKitDiagnostics in the kernel's
# order, not sorted; properties of every kind, one of them data that ioreg prints
# as text, one a string over two lines, one clipped; an entry name with its
# location; a leaf whose properties have no tree line beside them.
TEXT_DUMP = """\
+-o Root  <class IORegistryEntry, id 0x100000100, retain 19>
  | {
  |   "IOKitBuildVersion" = "Darwin Kernel "quoted" Version"
  |   "IOKitDiagnostics" = {"Instance allocation"=1087166,"Classes"={"IOService"=3,"OSObject"=9,\
"IORegistryEntry"=1,"IOPlatformExpertDevice"=1,"IOMedia"=1,"AppleUnusedDriver"=0,"IOStorage"=0}}
  |   "IOConsoleLocked" = No
  | }
  | 
  +-o Mac-1@0  <class IOPlatformExpertDevice, id 0x100000116, registered, matched, active, busy 0 (6180 ms), \
retain 47>
    | {
    |   "model" = <"iMac19,1">
    |   "serial" = <0011ff>
    |   "Size" = 18446744072635809794
    |   "Empty" = ""
    |   "Notes" = "first line
second line"
    |   "Banner" = "He said "hi"
and left"
    |   "Nested" = {"a"=(1,Yes,"x, y"),"b"={},"c"=()}
    |   "Clipped" = "abc$
    | }
    | 
    +-o Disk  <class IOMedia, id 0x100000200, !registered, !matched, active, busy 0, retain 8>
        {
          "Whole" = Yes
        }
        
"""
TEXT_REGISTRY = {
    "IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
    "IOKitBuildVersion": 'Darwin Kernel "quoted" Version',
    "IOKitDiagnostics": {"Instance allocation": 1087166,
                         "Classes": {"IOService": 3, "OSObject": 9, "IORegistryEntry": 1, "IOPlatformExpertDevice": 1,
                                     "IOMedia": 1, "AppleUnusedDriver": 0, "IOStorage": 0}},
    "IOConsoleLocked": False,
    "IORegistryEntryChildren": [{
        "IOObjectClass": "IOPlatformExpertDevice", "IORegistryEntryName": "Mac-1@0", "serial": b"\x00\x11\xff",
        "Size": 18446744072635809794, "Empty": "", "Nested": {"a": [1, True, "x, y"], "b": {}, "c": []},
        "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk", "Whole": True}],
    }],
}
TEXT_NOTE = ("ancestrix-snapshot: %s: left out 4 properties that ioreg's text does not give back for certain "
             "(1 clipped, 1 data printed as text, 2 strings over several lines)\n"
             "ancestrix-snapshot: left out of the class table 1 class of the registry's IOKitDiagnostics that no "
             "source tells and no entry needs: AppleUnusedDriver\n")

# `ioreg -i` without -l, on an older system: the tree alone, each class field
# the chain without OSObject, in the old form with its retain count.
CHAIN_TEXT_DUMP = """\
+-o Root  <class IORegistryEntry, retain count 11>
  +-o PowerMac10,2  <class IORegistryEntry:IOService:IOPlatformExpertDevice, registered, retain count 29>
    +-o Disk  <class IORegistryEntry:IOService:IOStorage:IOMedia, !registered, retain count 8>
    +-o Other  <class IORegistryEntry:IOService:IOStorage, retain count 3>
"""


class SnapshotMaker(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)
        self.runner = write(self.dir.name, "runner.py", RUNNER)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    # These tests take superclasses from the dump, the class names and the tool
    # alone; the class atlas has tests of its own.
    def make(self, *args, env=None, stdin=None):
        return run([ARGS.maker, "--no-atlas"] + list(args), env, stdin)

    def make_patched(self, settings, *args, env=None):
        return run([sys.executable, self.runner, ARGS.maker, settings, "--no-atlas"] + list(args), env)

    def make_on_darwin(self, *args, env=None):
        """The maker as it runs on Darwin, where it may run ioreg and the tool."""
        return self.make_patched("ancestrix.common.host.on_darwin = lambda: True", *args, env=env)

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

    def classes_of(self, out):
        return {n: i.get("Superclass") for n, i in read_plist(out)["Classes"].items()}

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
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))
        self.assert_same_reports(None, out, names, sorted(names))

        # The plain form of the same class names, on standard input, gives the same snapshot.
        plain = "".join(n + (" " + table[n] if table[n] else "") + "\n" for n in names)
        plain_out = self.path("plain.plist")
        self.assertEqual(self.make("--registry", registry, "--classes", "-", plain_out, stdin=plain.encode()),
                         (0, "", ""))
        # The same snapshot, but for where each superclass came from.
        from_file, from_stdin = read_plist(out), read_plist(plain_out)
        self.assertEqual({info["SuperclassSource"] for info in from_file["Classes"].values()}, {"classes " + classes})
        self.assertEqual({info.pop("SuperclassSource") for info in from_stdin["Classes"].values()},
                         {"classes standard input"})
        for info in from_file["Classes"].values():
            del info["SuperclassSource"]
        self.assertEqual(from_file, from_stdin)
        self.assertEqual({info["BundleIdentifier"] for info in from_file["Classes"].values()}, {""},
                         "no bundle that the dump does not give")

    def test_machines_through_the_live_tool_on_darwin(self):
        generated = self.path("generated.plist")
        status, _, err = run(EMULATOR + [ARGS.gen, "3000", "400", generated, "30"])
        self.assertEqual(status, 0, err)
        # A class name that starts with a dash, first in the dump's sorted class names:
        # the tool must take it as a name, not as options.
        dash = write(self.dir.name, "dash.plist", plistlib.dumps({
            "Classes": {"OSObject": {}, "IORegistryEntry": {"Superclass": "OSObject"},
                        "IOService": {"Superclass": "IORegistryEntry"},
                        "IOPlatformExpertDevice": {"Superclass": "IOService"},
                        "-AxDashDriver": {"Superclass": "IOService"}},
            "Registry": {"IOObjectClass": "IORegistryEntry",
                         "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": "-AxDashDriver"}])]},
        }, sort_keys=False))
        for original in (generated, dash):
            with self.subTest(machine=os.path.basename(original)):
                dump, names, table = machine_of(original, original)
                registry = write(self.dir.name, "registry.plist", dump)
                out = self.path("out.plist")
                # The tool answers on the original machine, as it would on the machine of the dump.
                status, stdout, err = self.make_on_darwin("--registry", registry, "--tool", self.tool_wrapper(), out,
                                                          env=registry_env(original))
                self.assertEqual((status, stdout), (0, ""))
                self.assertEqual(err, "" if original == dash else plane_warning(registry))
                made = read_plist(out)
                self.assertEqual({n: i.get("Superclass") for n, i in made["Classes"].items()}, table)
                self.assertEqual(made["Registry"], plistlib.loads(dump))
                self.assert_same_reports(original, out, names, sorted(names))
        # The last machine's dump lists "-AxDashDriver" first, so the maker's run of the tool starts with it.
        self.assertEqual(sorted(names)[0], "-AxDashDriver")

    def test_on_darwin_ioreg_and_the_tool_on_path_are_run(self):
        dump, names, table = machine_of(None, ARGS.sample)
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        write(self.dir.name, "ioreg-output.plist", dump)
        for name, script in (("ioreg", "#!/bin/sh\n[ \"$*\" = \"-a -l\" ] || exit 3\nexec cat %s\n" %
                              shlex.quote(self.path("ioreg-output.plist"))),
                             ("Ancestrix", "#!/bin/sh\nexec %s \"$@\"\n" %
                              " ".join(shlex.quote(a) for a in EMULATOR + [ARGS.tool]))):
            os.chmod(write(bin_dir, name, script), 0o755)
        out = self.path("out.plist")
        self.assertEqual(self.make_on_darwin(out, env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]}),
                         (0, "", ""))
        self.assertEqual(self.classes_of(out), table)
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))

    def test_off_darwin_no_tool_is_ever_run(self):
        # Stand-ins for ioreg and the tool that leave a mark when they run.
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        mark = self.path("ran")
        for name in ("Ancestrix", "ioreg"):
            os.chmod(write(bin_dir, name, "#!/bin/sh\necho %s >> %s\necho 'Superclasses of IOMedia:' >&2\n" %
                           (name, shlex.quote(mark))), 0o755)
        env = {"PATH": bin_dir + os.pathsep + os.environ["PATH"]}
        registry = write(self.dir.name, "registry.plist", plistlib.dumps({
            "IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [platform_expert()],
            "IOKitDiagnostics": {"Classes": {"IORegistryEntry": 1, "IOPlatformExpertDevice": 1}}}))
        out = self.path("out.plist")
        before = os.listdir(self.dir.name)
        choices = (r"nothing tells the superclasses of its classes: give them with --classes file \(the saved "
                   r"output of Ancestrix run with every class name, or \"Class Superclass\" lines\), or take a dump "
                   r"that carries class chains \(ioreg -i, or the registry explorer's \.ioreg\), or add "
                   r"--unknown-as-root to make every class a root class, or drop --no-atlas to take them from the "
                   r"class atlas")
        cases = [
            (["--registry", registry, out], 1, r"^ancestrix-snapshot: .*registry\.plist: " + choices + "\n$"),
            (["--registry", registry, "--tool", bin_dir + "/Ancestrix", out], 2,
             r"ancestrix-snapshot: error: --tool runs Ancestrix on the Darwin machine of the dump, and this is not "
             r"Darwin; give the saved output of that run with --classes file\n$"),
            ([out], 2, r"ancestrix-snapshot: error: off Darwin there is no ioreg to run: give a dump taken there "
                       r"with --registry dump\n$"),
        ]
        for args, status, error in cases:
            with self.subTest(args=args):
                result = self.make(*args, env=env)
                self.assertEqual(result[:2], (status, ""))
                self.assertRegex(result[2], error)
                self.assertFalse(os.path.exists(mark), "no tool was run")
                self.assert_no_output(self.dir.name, before)
        # On Darwin, a dump given with --registry may be of another machine: the
        # tool on PATH is not asked about it unless --tool says it is this one.
        result = self.make_on_darwin("--registry", registry, out, env=env)
        self.assertEqual(result[:2], (1, ""))
        self.assertRegex(result[2], choices + r", or --tool PATH if the dump is of this machine\n$")
        self.assertFalse(os.path.exists(mark))
        # The same stand-in, run on Darwin: it is asked, and its answer is read.
        result = self.make_on_darwin("--registry", registry, "--tool", bin_dir + "/Ancestrix", out, env=env)
        self.assertEqual(result[:2], (1, ""))
        self.assertIn("no report for 2 class names, such as IOPlatformExpertDevice", result[2])
        with open(mark) as f:
            self.assertEqual(f.read(), "Ancestrix\n")

    def test_on_darwin_the_tool_must_answer_for_every_name(self):
        published = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia"}],
                     "IOKitDiagnostics": {"Classes": {"IORegistryEntry": 1, "IOMedia": 1}}}
        chain = "Superclasses of IORegistryEntry:\n  OSObject\n"
        # Stand-ins for the tool, which print TEXT on stderr, as the tool prints its reports.
        tools = self.path("tools")
        os.mkdir(tools)

        def tool(name, text, status=0):
            output = write(tools, name + ".txt", text)
            path = write(tools, name, "#!/bin/sh\n/bin/cat %s >&2\nexit %d\n" % (shlex.quote(output), status))
            os.chmod(path, 0o755)
            return path

        registry = write(self.dir.name, "registry.plist", plistlib.dumps(published))
        # ioreg alone on PATH, which writes the dump.
        os.chmod(write(tools, "ioreg", "#!/bin/sh\nexec /bin/cat %s\n" % shlex.quote(registry)), 0o755)
        cases = [
            ([], r"Ancestrix is not on PATH; name it with --tool path, or give its saved output with --classes file"),
            (["--registry", registry, "--tool", tool("short", chain)],
             r"the output of .*/short: no report for 1 class name, such as IOMedia"),
            (["--tool", tool("failing", "usage: [options] Ancestrix className...\n", 1)],
             r".*/failing: exited with status 1: usage: \[options\] Ancestrix className\.\.\."),
        ]
        for args, error in cases:
            with self.subTest(error=error):
                before = os.listdir(self.dir.name)
                status, stdout, err = self.make_on_darwin(*(args + [self.path("out.plist")]), env={"PATH": tools})
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, "^ancestrix-snapshot: " + error + "\n$")
                self.assert_no_output(self.dir.name, before)
        # A published class that the tool calls unknown has been answered: it
        # is written as unknown, as the tool said.
        status, stdout, err = self.make_on_darwin("--tool", tool("unknown", chain + "\nUnknown class 'IOMedia'.\n"),
                                                  self.path("out.plist"), env={"PATH": tools})
        self.assertEqual((status, stdout), (0, ""))
        self.assertTrue(err.startswith("ancestrix-snapshot: 1 class whose superclass no source tells is written as "
                                       "unknown to the kernel: IOMedia (--unknown-as-root adds it as a root class)\n"),
                        err)
        self.assertEqual(read_plist(self.path("out.plist"))["Classes"], {
            "IORegistryEntry": {"Superclass": "OSObject", "BundleIdentifier": "", "SuperclassSource": "tool"},
            "OSObject": {"BundleIdentifier": "", "SuperclassSource": "tool"}, "IOMedia": {"Unknown": True}})
        # What XML forbids in the tool's output is replaced, as in the dump.
        status, stdout, err = self.make_on_darwin("--tool", tool("forbidden", chain + "\nSuperclasses of IOMedia:\n"
                                                                 "  IOSto\x1brage\n  IORegistryEntry\n  OSObject\n"),
                                                  self.path("out.plist"), env={"PATH": tools})
        self.assertEqual((status, stdout), (0, ""), err)
        self.assertIn("ancestrix-snapshot: the output of %s: replaced 1 character that XML forbids in 1 string\n"
                      % os.path.join(tools, "forbidden"), err)
        self.assertEqual(read_plist(self.path("out.plist"))["Classes"]["IOMedia"]["Superclass"], "IOSto\ufffdrage")
        self.assertEqual(run_tool(["IOMedia"], self.path("out.plist"))[0], 0)

    def test_a_run_that_took_the_registry_scan_is_refused(self):
        dump, names, _ = machine_of(None, ARGS.sample)
        registry = write(self.dir.name, "registry.plist", dump)
        status, _, scan_output = run_tool(["--"] + names, None, legacy=True)
        self.assertEqual(status, 0)
        saved = write(self.dir.name, "scan.txt", scan_output)
        tool = self.tool_wrapper()
        before = os.listdir(self.dir.name)
        out = self.path("out.plist")
        status, stdout, err = self.make_on_darwin("--registry", registry, "--tool", tool, out,
                                                  env={"LD_LIBRARY_PATH": ARGS.legacy_dir})
        self.assertEqual((status, stdout), (1, ""))
        self.assertRegex(err, r"^ancestrix-snapshot: the output of .*: line 1: the Ancestrix run took the registry "
                              r"scan \(\"Looking for superclasses of \w+:\"\): its kernel "
                              r"lacks the superclass query, so the run tells no superclass\n$")
        status, stdout, err = self.make("--registry", registry, "--classes", saved, out)
        self.assertEqual((status, stdout), (1, ""))
        self.assertIn(saved + ": line 1: the Ancestrix run took the registry scan (\"No instances of ", err)
        self.assert_no_output(self.dir.name, before)

    def test_characters_that_xml_forbids_become_replacement_characters(self):
        registry = {
            "IOObjectClass": "IORegistryEntry",
            "IORegistryEntryName": "Root",
            "IORegistryEntryChildren": [
                platform_expert(),
                {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk",
                 "USB Product Name": "Flash@BELL@Drive @ESC@", "Size": 18446744073709551615,
                 "Kept": "tab\tand\nline feed, U+FFFD \ufffd, U+FDD0 \ufdd0, U+1FFFE \U0001fffe",
                 "Blob": bytes(range(256)), "Nonchars": "@FFFE@ and @FFFF@@US@", "Surrogate": "@SURROGATE@"},
                {"IOObjectClass": "IOService", "Serial": "@NUL@"},
            ],
        }
        dump = plistlib.dumps(registry, fmt=plistlib.FMT_XML, sort_keys=True)
        for mark, raw in ((b"@BELL@", b"\x07"), (b"@ESC@", b"\x1b"), (b"@NUL@", b"\x00"), (b"@US@", b"\x1f"),
                          (b"@FFFE@", "\ufffe".encode("utf-8")), (b"@FFFF@", "\uffff".encode("utf-8")),
                          (b"@SURROGATE@", b"\xed\xa0\x80")):
            dump = dump.replace(mark, raw)
        self.assertIn(b"\n\t\t\t", dump[dump.index(b"<data>"):dump.index(b"</data>")], "wrapped base64")
        raw = write(self.dir.name, "registry.plist", dump)
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        # As it is, the kernel refuses the whole dump for one byte that the tool never reads.
        wrapped = dump.replace(b"<plist version=\"1.0\">\n<dict>",
                               b"<plist version=\"1.0\">\n<dict><key>Classes</key><dict/><key>Registry</key><dict>", 1)
        wrapped = wrapped.replace(b"</dict>\n</plist>", b"</dict></dict>\n</plist>")
        status, _, err = run_tool(["IOMedia"], write(self.dir.name, "wrapped.plist", wrapped))
        self.assertEqual(status, 65)
        self.assertIn("not well-formed (invalid token)", err)

        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", raw, "--classes", classes, out),
                         (0, "", "ancestrix-snapshot: replaced 7 characters that XML forbids in 4 strings\n"))
        made = read_plist(out)["Registry"]
        expected = dict(registry)
        expected["IORegistryEntryChildren"] = [dict(child) for child in registry["IORegistryEntryChildren"]]
        expected["IORegistryEntryChildren"][1].update({"USB Product Name": "Flash\ufffdDrive \ufffd",
                                                       "Nonchars": "\ufffd and \ufffd\ufffd",
                                                       "Surrogate": "\ufffd"})
        expected["IORegistryEntryChildren"][2]["Serial"] = "\ufffd"
        self.assertEqual(made, expected)
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))

        # In a text dump, as in a string of the XML form.
        text = write(self.dir.name, "dump.txt", TEXT_DUMP.replace("first line", "first\x1bline")
                     .replace('"quoted"', "\x07quoted\uffff").encode("utf-8"))
        status, _, err = self.make("--registry", text, "--classes", classes, out)
        self.assertEqual(status, 0, err)
        self.assertTrue(err.startswith("ancestrix-snapshot: replaced 3 characters that XML forbids in 2 strings\n"),
                        err)
        self.assertEqual(read_plist(out)["Registry"]["IOKitBuildVersion"], "Darwin Kernel \ufffdquoted\ufffd Version")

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
        # Without any source of superclasses, the maker stops.
        status, _, err = self.make("--registry", dump, out)
        self.assertEqual(status, 1)
        self.assertIn("nothing tells the superclasses of its classes", err)
        self.assert_no_output(self.dir.name, before)
        with open(out) as f:
            self.assertEqual(f.read(), "an older snapshot", "a failed run leaves OUT as it was")

        # With a source, what it does not tell is written as unknown: the entries'
        # classes first, then the superclasses named.
        unknown = {"Unknown": True}
        cases = [(classes, "AxGoneDriver, IOMedia", {"AxGoneDriver": unknown, "IOMedia": unknown},
                  "Unknown class 'AxGoneDriver'.\n\nUnknown class 'IOMedia'.\n"),
                 (plain, "AxGoneDriver, IOStorage", {"AxGoneDriver": unknown, "IOStorage": unknown},
                  "Unknown class 'AxGoneDriver'.\n\nSuperclasses of IOMedia:\n  IOStorage\n")]
        for names, shown, expected, answers in cases:
            with self.subTest(classes=names):
                self.assertEqual(self.make("--registry", dump, "--classes", names, out),
                                 (0, "", "ancestrix-snapshot: 2 classes whose superclass no source tells are written "
                                         "as unknown to the kernel: %s (--unknown-as-root adds them as root "
                                         "classes)\n"
                                         "ancestrix-snapshot: left out of the class table 1 class of the registry's "
                                         "IOKitDiagnostics that no source tells and no entry needs: AxUnusedDriver\n"
                                 % shown + plane_warning(dump)))
                made = read_plist(out)["Classes"]
                self.assertEqual({n: made[n] for n in made if made[n].get("Unknown")}, expected)
                self.assertNotIn("AxUnusedDriver", made)
                self.assertEqual(run_tool(["AxGoneDriver", "IOMedia"], out)[2], answers)

        # A directory is no snapshot's file: refused before anything is read.
        os.mkdir(self.path("a directory"))
        status, stdout, err = self.make("--unknown-as-root", "--registry", dump, "--classes", plain,
                                        self.path("a directory"))
        self.assertEqual((status, stdout), (1, ""))
        self.assertRegex(err, r"^ancestrix-snapshot: .*/a directory: a directory; name the snapshot's file\n$")
        self.assert_no_output(self.dir.name, before + ["a directory"])

        self.assertEqual(self.make("--unknown-as-root", "--registry", dump, "--classes", plain, out),
                         (0, "", "ancestrix-snapshot: added 2 classes as root classes: AxGoneDriver, IOStorage\n"
                                 "ancestrix-snapshot: left out of the class table 1 class of the registry's "
                                 "IOKitDiagnostics that no source tells and no entry needs: AxUnusedDriver\n" +
                                 plane_warning(dump)))
        status, _, err = run_tool(["AxGoneDriver", "IOMedia"], out)
        self.assertEqual((status, err), (0, "Superclasses of AxGoneDriver:\n\n"
                                            "Superclasses of IOMedia:\n  IOStorage\n"))

    def test_long_lists_are_summarised_unless_verbose(self):
        children = [{"IOObjectClass": "AxDriver%d" % i} for i in range(7)]
        dump = write(self.dir.name, "registry.plist", plistlib.dumps(
            {"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [platform_expert(children)]}))
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        out = self.path("out.plist")
        names = ["AxDriver%d" % i for i in range(7)]
        unknown = "ancestrix-snapshot: 7 classes whose superclass no source tells are written as unknown to the kernel: "
        self.assertEqual(self.make("--registry", dump, "--classes", classes, out),
                         (0, "", unknown + "AxDriver0, AxDriver1, AxDriver2, AxDriver3, AxDriver4 and 2 more "
                                           "(--verbose lists them all) (--unknown-as-root adds them as root classes)\n"))
        self.assertEqual(self.make("--registry", dump, "--classes", classes, "--verbose", out),
                         (0, "", unknown + ", ".join(names) + " (--unknown-as-root adds them as root classes)\n"))
        # Six names are shown whole: a summary would be no shorter.
        dump = write(self.dir.name, "registry.plist", plistlib.dumps(
            {"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [platform_expert(children[:6])]}))
        self.assertEqual(self.make("--registry", dump, "--classes", classes, "--unknown-as-root", out),
                         (0, "", "ancestrix-snapshot: added 6 classes as root classes: " + ", ".join(names[:6]) +
                                 "\n"))

    def test_text_dump_keeps_the_kernel_order_of_its_diagnostics(self):
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        out = self.path("out.plist")
        for line_end in ("\n", "\r\n"):
            with self.subTest(line_end=repr(line_end)):
                dump = write(self.dir.name, "dump.txt", TEXT_DUMP.replace("\n", line_end).encode("utf-8"))
                self.assertEqual(self.make("--registry", dump, "--classes", classes, out),
                                 (0, "", TEXT_NOTE % dump))
                self.assertEqual(read_plist(out)["Registry"], TEXT_REGISTRY)
                self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))
                # The registry scan lists in the order that the machine's kernel printed.
                self.assertEqual(run_tool(["-o", "IOMedia"], out),
                                 (0, "", "Looking for superclasses of IOMedia:\n  IOService\n  OSObject\n"
                                         "  IORegistryEntry\n  IOStorage\n"))

    def test_text_dump_with_chains_and_without_properties(self):
        dump = write(self.dir.name, "dump.txt", CHAIN_TEXT_DUMP)
        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", dump, out), (0, "", ""))
        self.assertEqual(self.classes_of(out), {"IORegistryEntry": "OSObject", "OSObject": None,
                                                "IOService": "IORegistryEntry",
                                                "IOPlatformExpertDevice": "IOService", "IOStorage": "IOService",
                                                "IOMedia": "IOStorage"})
        self.assertEqual(read_plist(out)["Registry"], {
            "IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
            "IORegistryEntryChildren": [{
                "IOObjectClass": "IOPlatformExpertDevice", "IORegistryEntryName": "PowerMac10,2",
                "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk"},
                                            {"IOObjectClass": "IOStorage", "IORegistryEntryName": "Other"}]}]})
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))
        # Without its diagnostics, the kernel publishes them in the table's order.
        self.assertEqual(run_tool(["-o", "IOMedia"], out),
                         (0, "", "Looking for superclasses of IOMedia:\n  OSObject\n  IORegistryEntry\n"
                                 "  IOService\n  IOStorage\n"))

    def test_clipped_text_lines_are_completed_or_refused(self):
        def dump(*classes):
            lines = ['+-o Root  <class IORegistryEntry, id 0x100000100, retain 19>',
                     '  | {',
                     '  |   "IOKitDiagnostics" = {"Classes"={"IOPlatformExpertDevice"=1,"AppleACPIPlatformExpert"=1,'
                     '"IOPCIBridge"=1,"IOPCI2PCIBridge"=1,"AppleAC$',
                     '  | }',
                     '  | ',
                     '  +-o iMac19,1  <class IOPlatformExpertDevice, id 0x100000116, registered, matched, act$']
            for depth, cls in enumerate(classes, 2):
                lines.append("  " * depth + "+-o Entry  <class " + cls)
            return write(self.dir.name, "dump.txt", "\n".join(lines) + "\n")

        out = self.path("out.plist")
        status, stdout, err = self.make("--registry", dump("AppleACPIPlatfor$", "IOPCIBri$", "IOPCIBridge, id 0x1>"),
                                        "--unknown-as-root", out)
        self.assertEqual((status, stdout), (0, ""), err)
        self.assertIn("ancestrix-snapshot: %s: completed 2 class names that ioreg clipped, from the class names "
                      "that the dump holds whole\n" % self.path("dump.txt"), err)
        self.assertIn("(1 clipped)", err)
        registry = read_plist(out)["Registry"]
        self.assertNotIn("IOKitDiagnostics", registry, "a clipped value is not kept")
        entry = registry["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0]
        self.assertEqual(entry["IOObjectClass"], "AppleACPIPlatformExpert")
        self.assertEqual(entry["IORegistryEntryChildren"][0]["IOObjectClass"], "IOPCIBridge")

        # "AppleA" begins only AppleACPIPlatformExpert of the whole names: the
        # clipped "AppleAC" key of the diagnostics is no candidate.
        status, _, err = self.make("--registry", dump("AppleA$"), "--unknown-as-root", out)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_plist(out)["Registry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0]
                         ["IOObjectClass"], "AppleACPIPlatformExpert")
        w0 = "; take the dump with ioreg -w0, which does not clip\n$"
        cases = [
            (("IOPCI$",), r"line 7: ioreg clipped this line inside its class name \(\"IOPCI\"\), and 2 class names "
                          r"of the dump begin so \(IOPCI2PCIBridge, IOPCIBridge\)" + w0),
            (("AppleZ$",), r"line 7: ioreg clipped this line inside its class name \(\"AppleZ\"\), and no class "
                           r"name of the dump begins so" + w0),
        ]
        for classes, error in cases:
            with self.subTest(classes=classes):
                status, stdout, err = self.make("--registry", dump(*classes), "--unknown-as-root", out)
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, "^ancestrix-snapshot: .*dump.txt: " + error)
        # With -i, the classes before the clip are whole, and the clipped one is completed.
        path = write(self.dir.name, "dump.txt", "+-o Root  <class IORegistryEntry, retain 1>\n  | {\n"
                                                "  |   \"IOKitDiagnostics\" = {\"Classes\"={\"AppleMacPE\"=1}}\n"
                                                "  | }\n  | \n"
                                                "  +-o Mac  <class IORegistryEntry:IOService:IOPlatformExpertDevice:"
                                                "AppleMa$\n")
        status, _, err = self.make("--registry", path, out)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.classes_of(out), {"OSObject": None, "IORegistryEntry": "OSObject",
                                                "IOService": "IORegistryEntry", "IOPlatformExpertDevice": "IOService",
                                                "AppleMacPE": "IOPlatformExpertDevice"})
        # A whole name that only another line's chain holds, after the clip or before it.
        for first, second in ((0, 1), (1, 0)):
            with self.subTest(chain_line=second):
                lines = ["  +-o Bridge  <class IORegistryEntry:IOService:IOPCIBri$",
                         "  +-o Port  <class IORegistryEntry:IOService:IOPCIBridge:AppleBridgePort, id 0x5>"]
                path = write(self.dir.name, "dump.txt", "+-o Root  <class IORegistryEntry, retain 1>\n  +-o Mac  "
                                                        "<class IORegistryEntry:IOService:IOPlatformExpertDevice>\n" +
                             lines[first] + "\n" + lines[second] + "\n")
                status, _, err = self.make("--registry", path, out)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.classes_of(out)["AppleBridgePort"], "IOPCIBridge")
                self.assertEqual([e["IOObjectClass"] for e in read_plist(out)["Registry"]["IORegistryEntryChildren"]],
                                 ["IOPlatformExpertDevice"] + (["IOPCIBridge", "AppleBridgePort"] if first == 0 else
                                                               ["AppleBridgePort", "IOPCIBridge"]))
        path = write(self.dir.name, "dump.txt", "+-o Root  <class IORegistryEntry, retain 1>\n"
                                                "  +-o A very long entry na$\n")
        status, _, err = self.make("--registry", path, "--unknown-as-root", out)
        self.assertEqual(status, 1)
        self.assertRegex(err, r"line 2: ioreg clipped this line before its class \(A very long entry na\)" + w0)

    def test_xml_array_gets_a_root_entry(self):
        entries = [{"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk", "Size": 1},
                   {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Other",
                    "IORegistryEntryChildren": [{"IOObjectClass": "IOService"}]}]
        dump = write(self.dir.name, "dump.plist", plistlib.dumps(entries))
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", dump, "--classes", classes, out),
                         (0, "", "ancestrix-snapshot: %s: an array of 2 entries (ioreg -a -r): added a root entry "
                                 "(IORegistryEntry, Root) above them; the kernel publishes the root's "
                                 "IOKitDiagnostics itself\n" % dump))
        self.assertEqual(read_plist(out)["Registry"], {"IOObjectClass": "IORegistryEntry",
                                                       "IORegistryEntryName": "Root",
                                                       "IORegistryEntryChildren": entries})
        self.assertEqual(run_tool(["-o", "IOMedia"], out),
                         (0, "", "Looking for superclasses of IOMedia:\n  OSObject\n  IORegistryEntry\n"
                                 "  IOService\n  IOStorage\n"))
        # The kernel publishes the class table in the order of the --classes
        # file, not root class first: the file reversed reverses the scan.
        reversed_classes = write(self.dir.name, "reversed.txt",
                                 "".join(reversed(PLAIN_CLASSES.splitlines(keepends=True))))
        reversed_out = self.path("reversed.plist")
        self.assertEqual(self.make("--registry", dump, "--classes", reversed_classes, reversed_out)[0], 0)
        self.assertEqual(run_tool(["-o", "IOMedia"], reversed_out),
                         (0, "", "Looking for superclasses of IOMedia:\n  IOStorage\n  IOService\n"
                                 "  IORegistryEntry\n  OSObject\n"))

    def test_archive_gives_the_tree_the_chains_and_the_bundles(self):
        chain = ["IOMedia", "IOStorage", "IOService", "IORegistryEntry", "OSObject"]
        entries = [
            {"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "bundle": "com.apple.kernel", "root": True,
             "properties": {"IOKitBuildVersion": "Darwin", "IOKitDiagnostics": {"Classes": {"IOMedia": 2}}},
             "children": {"IOService": [1], "IODeviceTree": [4]}},
            {"name": "Mac", "chain": ["IOPlatformExpertDevice", "IOService", "IORegistryEntry", "OSObject"],
             "properties": {"model": b"Mac\0", "Count": 3}, "children": {"IOService": [2, 3]}},
            {"name": "Disk", "chain": chain, "bundle": "com.apple.iokit.IOStorageFamily",
             "properties": {"Whole": True, "Name": "A~B"}, "children": {"IOService": [3]}},
            {"name": "Other", "chain": chain, "bundle": "com.apple.iokit.IOStorageFamily"},
            {"name": "device-tree", "chain": ["IOPlatformDevice", "IOService", "IORegistryEntry", "OSObject"]},
        ]
        # The properties as the explorer keeps them, with a control character.
        archive = keyed_archive(entries).replace(b"A~B", b"A\x1bB")
        dump = write(self.dir.name, "mac.ioreg", archive)
        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", dump, out),
                         (0, "", "ancestrix-snapshot: replaced 1 character that XML forbids in 1 string\n"
                                 "ancestrix-snapshot: %s: placed 1 entry with several parents of the IOService plane "
                                 "under its first parent only\n" % dump))
        made = read_plist(out)
        # Every plane's classes, the device tree's IOPlatformDevice too; a bundle
        # only where the archive gives one.
        told = {"SuperclassSource": "dump", "BundleIdentifier": ""}
        self.assertEqual(made["Classes"], {
            "IORegistryEntry": dict(told, Superclass="OSObject", BundleIdentifier="com.apple.kernel"),
            "OSObject": told,
            "IOPlatformExpertDevice": dict(told, Superclass="IOService"),
            "IOService": dict(told, Superclass="IORegistryEntry"),
            "IOMedia": dict(told, Superclass="IOStorage", BundleIdentifier="com.apple.iokit.IOStorageFamily"),
            "IOStorage": dict(told, Superclass="IOService"),
            "IOPlatformDevice": dict(told, Superclass="IOService"),
        })
        self.assertEqual(made["Registry"], {
            "IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root", "IOKitBuildVersion": "Darwin",
            "IOKitDiagnostics": {"Classes": {"IOMedia": 2}},
            "IORegistryEntryChildren": [{
                "IOObjectClass": "IOPlatformExpertDevice", "IORegistryEntryName": "Mac", "model": b"Mac\0",
                "Count": 3,
                "IORegistryEntryChildren": [
                    {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk", "Whole": True, "Name": "A\ufffdB",
                     # Other under Disk, where the walk meets it first, and under Mac
                     # (Registry's first child) as its second child.
                     "IORegistryEntryChildren": [{
                         "IOObjectClass": "IOMedia", "IORegistryEntryName": "Other",
                         "IORegistryEntryOtherParents": "1 Registry.IORegistryEntryChildren[0]"}]}],
            }],
        })
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))
        self.assertEqual(run_tool(["-o", "IOMedia", "IOPlatformExpertDevice"], out),
                         (0, "", "Looking for superclasses of IOMedia:\n\nLooking for superclasses of "
                                 "IOPlatformExpertDevice:\n"))

    def test_where_else_entries_stand_is_recorded_within_the_archives_size(self):
        # N parents under the platform device hold N leaves: each leaf stands
        # under the first parent in the tree, and under the N - 1 others by
        # its record, as long as the records stay within some eight places an
        # entry and a link of the plane. Arrays of their own (N * N links)
        # are recorded whole; one array that all share (N links) is not, past
        # the edge.
        expert = ["IOPlatformExpertDevice", "IOService", "IORegistryEntry", "OSObject"]
        service = ["IOService", "IORegistryEntry", "OSObject"]

        def shared(n, one_array):
            archive = KeyedArchive()
            add, array, dictionary = archive.add, archive.array, archive.dictionary
            rex = archive.archived_class("RexRegistryEntry")
            refs = [add(None) for _ in range(2 * n + 2)]
            leaves = array(refs[n + 2:])
            for i, ref in enumerate(refs):
                name, chain = ("Root", ["IORegistryEntry", "OSObject"]) if i == 0 else ("Mac", expert) if i == 1 \
                    else ("P", service) if i < n + 2 else ("L", service)
                children = array([refs[1]]) if i == 0 else array(refs[2:n + 2]) if i == 1 else \
                    (leaves if one_array else array(refs[n + 2:])) if i < n + 2 else array([])
                archive.place(ref, {"$class": rex, "name": add(name), "inheritance": array(add(c) for c in chain),
                                    "properties": plistlib.dumps({}),
                                    "childrenInPlanes": dictionary([("IOService", children)]),
                                    "isRegistryRoot": i == 0})
            store = add({"$class": archive.archived_class("RexDataStore"), "registryPlanes": array([add("IOService")]),
                         "registryEntries": array(refs)})
            return archive.bytes(store)
        out = self.path("out.plist")
        for n, one_array, recorded in ((20, True, True), (100, True, False), (400, False, True), (400, True, False)):
            with self.subTest(n=n, one_array=one_array):
                dump = write(self.dir.name, "shared.ioreg", shared(n, one_array))
                status, _, err = self.make("--unknown-as-root", "--registry", dump, out)
                self.assertEqual(status, 0, err)
                note = ("ancestrix-snapshot: %s: placed %d entries with several parents of the IOService plane under "
                        "its first parent only\n" % (dump, n * (n - 1)))
                leaves = read_plist(out)["Registry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0][
                    "IORegistryEntryChildren"]
                self.assertEqual(len(leaves), n)
                records = [leaf.get("IORegistryEntryOtherParents") for leaf in leaves]
                self.assertTrue(err.endswith(note), err)
                if recorded:
                    self.assertNotIn("left out where else", err)
                    self.assertEqual(records[3], "\n".join("3 Registry.IORegistryEntryChildren[0]."
                                                           "IORegistryEntryChildren[%d]" % i for i in range(1, n)))
                else:
                    self.assertRegex(err, "^ancestrix-snapshot: %s: left out where else [0-9]+ entries with several "
                                          "parents stand \\(IORegistryEntryOtherParents\\): more places than the "
                                          "archive's size allows\n" % re.escape(dump))
                    self.assertIn(None, records)
                    self.assertIsNotNone(records[0])

    def test_sources_of_superclasses_agree_or_stop_the_maker(self):
        inherit = ["IORegistryEntry", "IOService", "IOStorage", "IOMedia"]
        dump = write(self.dir.name, "dump.plist", plistlib.dumps({
            "IOObjectClass": "IORegistryEntry",
            "IORegistryEntryChildren": [dict(platform_expert(), IOObjectInheritance=["IORegistryEntry", "IOService",
                                                                                     "IOPlatformExpertDevice"]),
                                        {"IOObjectClass": "IOMedia", "IOObjectInheritance": inherit},
                                        {"IOObjectClass": "AxDriver"}]}))
        agreeing = write(self.dir.name, "agree.txt", "IOMedia IOStorage\n")
        more = write(self.dir.name, "more.txt", "Superclasses of AxDriver:\n  IOService\n  IORegistryEntry\n"
                                                "  OSObject\n")
        out = self.path("out.plist")
        self.assertEqual(self.make("--registry", dump, "--classes", agreeing, "--classes", more, out), (0, "", ""))
        self.assertEqual(self.classes_of(out), {"IOPlatformExpertDevice": "IOService", "IOService": "IORegistryEntry",
                                                "IORegistryEntry": "OSObject", "OSObject": None,
                                                "IOMedia": "IOStorage", "IOStorage": "IOService",
                                                "AxDriver": "IOService"})
        self.assertEqual(read_plist(out)["Registry"]["IORegistryEntryChildren"][1]["IOObjectInheritance"], inherit,
                         "the chain is kept as the dump's property")
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))

        before = os.listdir(self.dir.name)
        disagreeing = write(self.dir.name, "disagree.txt", "IOMedia IOService\n")
        other = write(self.dir.name, "other.txt", "AxDriver IOMedia\n")
        cases = [
            (["--classes", disagreeing, "--classes", more],
             "the sources disagree about the superclass of IOMedia: %s (line 1) gives IOService, but %s "
             "(IORegistryEntryChildren[1].IOObjectInheritance) gave IOStorage" % (disagreeing, dump)),
            (["--classes", more, "--classes", other],
             "the sources disagree about the superclass of AxDriver: %s (line 1) gives IOMedia, but %s (line 1) "
             "gave IOService" % (other, more)),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assertEqual(self.make("--registry", dump, *args, out), (1, "", "ancestrix-snapshot: " + error +
                                                                             "\n"))
        before += ["disagree.txt", "other.txt"]
        self.assert_no_output(self.dir.name, before)
        # Chains alone leave AxDriver without a superclass: it is unknown.
        self.assertEqual(self.make("--registry", dump, out),
                         (0, "", "ancestrix-snapshot: 1 class whose superclass no source tells is written as unknown "
                                 "to the kernel: AxDriver (--unknown-as-root adds it as a root class)\n"))
        self.assertEqual(read_plist(out)["Classes"]["AxDriver"], {"Unknown": True})
        self.assertEqual(run_tool(["AxDriver"], out), (0, "", "Unknown class 'AxDriver'.\n"))

    def test_another_plane_is_made_with_a_warning(self):
        usb = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
               "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia", "IORegistryEntryName": "Root Hub"}]}
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        out = self.path("out.plist")
        # A root whose child is a platform expert device by its superclass, not its own name, is of the IOService plane.
        subclass = write(self.dir.name, "classes2.txt", PLAIN_CLASSES + "AppleMac IOPlatformExpertDevice\n")
        device_tree = ("the root entry has a child named \"%s\", as the device tree plane (IODeviceTree)%s has, not "
                       "the IOService plane: the dump seems to be of another plane (ioreg -p), and Ancestrix -o, "
                       "which walks the IOService plane, may find no instance")
        cases = [
            (usb, classes, plane_warning(self.path("usb.plist"))),
            (dict(usb, IORegistryEntryChildren=[{"IOObjectClass": "AppleMac"}]), subclass, ""),
            # The device tree's root child, of an Intel Mac and of an Apple Silicon one.
            (dict(usb, IORegistryEntryChildren=[dict(EXPERT, IORegistryEntryName="/")]), classes,
             "ancestrix-snapshot: %s: %s\n" % (self.path("usb.plist"), device_tree % ("/", ""))),
            (dict(usb, IORegistryEntryChildren=[dict(EXPERT, IORegistryEntryName="device-tree")]), classes,
             "ancestrix-snapshot: %s: %s\n" % (self.path("usb.plist"), device_tree % ("device-tree",
                                                                                    " of an Apple Silicon Mac"))),
            (dict(usb, IORegistryEntryChildren=[dict(EXPERT, IORegistryEntryName="device-trees")]), classes, ""),
        ]
        for registry, names, warning in cases:
            with self.subTest(warning=warning):
                dump = write(self.dir.name, "usb.plist", plistlib.dumps(registry))
                self.assertEqual(self.make("--registry", dump, "--classes", names, out), (0, "", warning))

    def test_each_problem_is_one_line_naming_the_input(self):
        entry = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [{"IOObjectClass": "IOMedia"}]}
        good = plistlib.dumps(entry)
        faults = plistlib.dumps(dict(entry, IORegistryEntryChildren=[{"IOObjectClass": "IOMedia", "Faults": {}}]))
        chain = "Superclasses of IOMedia:\n  IORegistryEntry\n\nSuperclasses of IORegistryEntry:\n  OSObject\n"
        archive = keyed_archive([{"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "root": True}])
        not_rex = plistlib.dumps({"$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(1)},
                                  "$objects": ["$null", {"$class": plistlib.UID(2)}, {"$classname": "NSArray"}]},
                                 fmt=plistlib.FMT_BINARY)
        xml_dump = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict/>\n</plist>\n"
        text = "+-o Root  <class IORegistryEntry, retain 1>\n"
        cases = [
            (good[:-20], "OSObject\n", r"registry\.plist: truncated: the file ends before its property list does "
                                       r"\(line \d+, column \d+: .*\)"),
            (good.replace(b"</array>", b"</dict>"), "OSObject\n",
             r"registry\.plist: not an XML property list: line 13, column 4: mismatched tag"),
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
            (b"", "OSObject\n", r"registry\.plist: an empty file, not a registry dump"),
            (b"hello\n", "OSObject\n", r"registry\.plist: not a registry dump: neither ioreg's XML \(ioreg -a\), nor "
                                       r"its text \(lines of \"\+-o\"\), nor a registry explorer archive \(\.ioreg\)"),
            (xml_dump.encode("utf-16"), "OSObject\n",
             r"registry\.plist: UTF-16 text; the maker reads UTF-8: convert it first \(iconv -f UTF-16 -t UTF-8\)"),
            (xml_dump.encode("utf-16-be"), "OSObject\n", r"registry\.plist: UTF-16 text"),
            (text.encode("utf-16-le"), "OSObject\n", r"registry\.plist: UTF-16 text"),
            (plistlib.dumps({"IOObjectClass": "IORegistryEntry"}, fmt=plistlib.FMT_BINARY), "OSObject\n",
             r"registry\.plist: a binary property list, but not a registry explorer archive \(\.ioreg\): the maker "
             r"reads ioreg's XML and text and the explorer's archives"),
            (not_rex, "OSObject\n", r"registry\.plist: a keyed archive, but not of the registry explorer \(its root "
                                    r"object is not a RexDataStore\)"),
            (archive[:-12], "OSObject\n", r"registry\.plist: a binary property list that is truncated or damaged"),
            (keyed_archive([{"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "root": True,
                             "children": {"IOService": [1, 2]}},
                            {"name": "A", "chain": ["IOMedia", "OSObject"], "bundle": "com.example.a"},
                            {"name": "B", "chain": ["IOMedia", "OSObject"], "bundle": "com.example.b"}]),
             "OSObject\n", r"registry\.plist: IORegistryEntryChildren\[1\]: the bundle of IOMedia is com\.example\.b, "
                           r"but IORegistryEntryChildren\[0\] gave com\.example\.a"),
            (text + "  | {\n  |   \"a\" = 1\n", "OSObject\n",
             r"registry\.plist: cut off at line 3, inside the properties of the entry of line 1: no entry is whole"),
            (text + "  | hello\n", "OSObject\n", r"registry\.plist: line 2: not a line of ioreg's text:   \| hello"),
            (text + "      +-o Deep  <class IOMedia>\n", "OSObject\n",
             r"registry\.plist: line 2: an entry out of the tree's indentation"),
            (text + "+-o Root  <class IORegistryEntry>\n", "OSObject\n",
             r"registry\.plist: line 2: a second tree at the left margin beside the root entry of line 1"),
            (text + "  +-o Odd\n  +-o Disk  <class IOMedia>\n", "OSObject\n",
             r"registry\.plist: line 2: an entry line without its <class \.\.\.>"),
            (text + "  | {\n  |   \"Faults\" = 1\n  | }\n", "OSObject\n",
             r"registry\.plist: line 3: a property named Faults, which snapshots keep for injected faults"),
            (read_bytes(ARGS.sample), "OSObject\n",
             r"registry\.plist: already a snapshot \(it has Classes and Registry\), not a registry dump"),
            (plistlib.dumps("IOMedia"), "OSObject\n", r"registry\.plist: the property list is neither a registry entry "
                                                      r"\(a dictionary, ioreg -a -l\) nor an array of entries"),
        ]
        for dump, classes, error in cases:
            with self.subTest(error=error):
                registry = write(self.dir.name, "registry.plist", dump)
                classes = write(self.dir.name, "classes.txt", classes)
                before = os.listdir(self.dir.name)
                status, stdout, err = self.make("--registry", registry, "--classes", classes, self.path("out.plist"))
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, "^ancestrix-snapshot: .*" + error + "[^\n]*\n$")
                self.assert_no_output(self.dir.name, before)

    def test_nesting_and_size_at_the_kernel_limits(self):
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        out = self.path("out.plist")
        # The snapshot's top-level dictionary and its Registry are two levels; the
        # property's arrays make up the rest of the kernel's 512.
        for arrays, status in ((510, 0), (511, 1)):
            with self.subTest(arrays=arrays):
                dump = write(self.dir.name, "deep.plist", plistlib.dumps(
                    {"IOObjectClass": "IORegistryEntry", "Deep": "@DEEP@", "IORegistryEntryChildren": [platform_expert()]})
                    .replace(b"<string>@DEEP@</string>", b"<array>" * arrays + b"<string>x</string>" + b"</array>" * arrays))
                result = self.make("--registry", dump, "--classes", classes, out)
                if status == 0:
                    self.assertEqual(result, (0, "", ""))
                    self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))
                else:
                    self.assertEqual(result, (1, "", "ancestrix-snapshot: %s: containers nested deeper than 512 "
                                                     "levels in the snapshot, which the kernel refuses\n" % dump))

        # Entries with equal properties share one archived object: each entry of
        # the snapshot holds its own copy, up to the kernel's size limit. The
        # copies' text is counted before the entries are made (P: the lines of
        # the three entries' properties, one tab a level), the whole snapshot
        # as it is written (S).
        properties = {"Data": bytes(1000)}
        chain = ["IOPlatformExpertDevice", "IOService", "IORegistryEntry", "OSObject"]
        archive = keyed_archive([{"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "root": True,
                                  "properties": properties, "children": {"IOService": [1, 2]}},
                                 {"name": "A", "chain": chain, "properties": properties},
                                 {"name": "B", "chain": chain, "properties": properties}])
        self.assertEqual(archive.count(b"AAAAAAAA") * 8 < 2 * 1336, True, "one archived copy of the properties")
        dump = write(self.dir.name, "shared.ioreg", archive)
        status, _, err = self.make("--registry", dump, out)
        self.assertEqual(status, 0, err)
        self.assertEqual([e["Data"] for e in read_plist(out)["Registry"]["IORegistryEntryChildren"]],
                         [bytes(1000), bytes(1000)])
        written = read_bytes(out)
        size = len(written)
        counted = sum(len(line) + 1 for line in written.split(b"\n")
                      if line.strip(b"\t") in (b"<key>Data</key>", b"<data>%s</data>" % base64.b64encode(bytes(1000))))
        self.assertEqual(counted, (len("<key>Data</key>\n") + len("<data></data>\n") + 1336) * 3 + (2 + 4 + 4) * 2)
        for limit, error in ((size, None), (size - 1, "the snapshot would have more than the %d bytes" % (size - 1)),
                             (counted, "the snapshot would have more than"),
                             (counted - 1, "the entries' properties come to more than the %d bytes" % (counted - 1))):
            with self.subTest(limit=limit):
                if os.path.exists(out):
                    os.unlink(out)
                status, _, err = self.make_patched("ancestrix.common.MAX_BYTES = %d" % limit, "--registry", dump, out)
                if error is None:
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(read_bytes(out), written)
                else:
                    self.assertEqual(status, 1)
                    self.assertIn(error, err)
                    self.assertEqual(err.count("\n"), 1)
                    self.assertFalse(os.path.exists(out))

    def test_forms_are_forced_and_xml_faults_placed_as_the_kernel_places_them(self):
        registry = write(self.dir.name, "dump.txt", TEXT_DUMP)
        classes = write(self.dir.name, "classes.txt", PLAIN_CLASSES)
        out = self.path("out.plist")
        for form, error in (("xml", r"not an XML property list: line 1, column 1: not well-formed \(invalid token\)"),
                            ("ioreg", r"dump\.txt: not a binary property list, which a registry explorer "
                                      r"archive \(\.ioreg\) is\n$"),
                            ("text", None)):
            with self.subTest(form=form):
                status, _, err = self.make("--registry", registry, "--classes", classes, "--format", form, out)
                if error is None:
                    self.assertEqual(status, 0, err)
                else:
                    self.assertEqual(status, 1)
                    self.assertRegex(err, error)
        # The same fault in the same XML: the maker and the kernel give the same line and column.
        bad = b'<?xml version="1.0"?>\n<plist>\n<dict>\n\t<key>A</key> <string>&amp;\xc3\xa9</strin>\n</dict>\n'
        path = write(self.dir.name, "bad.plist", bad)
        _, _, maker = self.make("--registry", path, "--classes", classes, out)
        status, _, kernel = run_tool(["IOMedia"], path)
        self.assertEqual(status, 65)
        where = re.compile(r"line \d+, column \d+")
        self.assertEqual(where.findall(maker), ["line 4, column 31"])
        self.assertEqual(where.findall(kernel), where.findall(maker))

        # A dump given to the kernel says what to do with it.
        dump = write(self.dir.name, "dump.plist", plistlib.dumps(TEXT_REGISTRY))
        status, _, kernel = run_tool(["IOMedia"], dump)
        self.assertEqual(status, 65)
        self.assertIn("a registry dump (ioreg -a -l), not a snapshot: the top level has IOObjectClass; "
                      "make a snapshot of it with: ancestrix-snapshot --registry %s snapshot.plist\n" % dump, kernel)



# A platform expert device, so that a dump is of the IOService plane.
EXPERT = {"IOObjectClass": "IOPlatformExpertDevice"}


class SnapshotMakerOutput(unittest.TestCase):
    """A snapshot that cannot be written to standard output is no success: one
    line, status 74."""

    def test_a_failed_write_to_standard_output_ends_with_74(self):
        with tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-") as directory:
            registry = write(directory, "registry.plist", plistlib.dumps({"IOObjectClass": "OSObject",
                                                                          "IORegistryEntryChildren": [EXPERT]}))
            classes = write(directory, "classes.txt", "OSObject\nIOPlatformExpertDevice OSObject\n")
            argv = [ARGS.maker, "--registry", registry, "--classes", classes, "-"]
            written = os.path.join(directory, "written.plist")
            with open(written, "wb") as out:
                done = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            source = {"BundleIdentifier": "", "SuperclassSource": "classes " + classes}
            self.assertEqual(read_plist(written)["Classes"],
                             {"OSObject": source, "IOPlatformExpertDevice": dict(source, Superclass="OSObject")})
            cases = [("full", "No space left on device", lambda: os.dup2(os.open("/dev/full", os.O_WRONLY), 1)),
                     ("closed", "Bad file descriptor", lambda: os.close(1))]
            for what, reason, prepare in cases:
                with self.subTest(stdout=what):
                    done = subprocess.run(argv, stderr=subprocess.PIPE, preexec_fn=prepare, timeout=TIMEOUT)
                    self.assertEqual((done.returncode, done.stderr.decode()),
                                     (74, "ancestrix-snapshot: standard output: %s\n" % reason))

    def test_notes_that_cannot_be_written_end_with_74(self):
        with tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-") as directory:
            registry = write(directory, "registry.plist", plistlib.dumps([EXPERT]))
            classes = write(directory, "classes.txt", "OSObject\nIOPlatformExpertDevice OSObject\n")
            out = os.path.join(directory, "out.plist")
            argv = [ARGS.maker, "--unknown-as-root", "--registry", registry, "--classes", classes, out]
            cases = [("written", lambda: None, 0),
                     ("full", lambda: os.dup2(os.open("/dev/full", os.O_WRONLY), 2), 74),
                     ("closed", lambda: os.close(2), 74)]
            for what, prepare, status in cases:
                with self.subTest(stderr=what):
                    done = subprocess.run(argv, stdout=subprocess.PIPE, preexec_fn=prepare, timeout=TIMEOUT)
                    self.assertEqual((done.returncode, done.stdout), (status, b""))
                    self.assertIn("IORegistryEntry", read_plist(out)["Classes"], "the snapshot is written all the same")
                    os.unlink(out)

    def test_a_reader_that_goes_away_or_a_full_output_is_status_74(self):
        """Each command's standard output into a pipe whose reader closes
        after 100 bytes, and into /dev/full: one line, status 74, never a cut
        output called success."""
        with tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-") as directory:
            # Class names near the kernel's limit make a long atlas of few entries.
            names = ["Ax%s%05d" % ("L" * 115, i) for i in range(8000)]
            archive = write(directory, "long.ioreg", versioned_archive("14.5.0", "AxMac1,1", [[n] for n in names]))
            many = [dict(EXPERT, IORegistryEntryName="x%d" % i, P="v" * 300) for i in range(5000)]
            registry = write(directory, "registry.plist", plistlib.dumps({"IOObjectClass": "OSObject",
                                                                          "IORegistryEntryChildren": many}))
            classes = write(directory, "classes.txt", "OSObject\nIOPlatformExpertDevice OSObject\n")
            snapshot = os.path.join(directory, "snapshot.plist")
            self.assertEqual(run([ARGS.maker, "--registry", registry, "--classes", classes, snapshot])[0], 0)
            atlas = [sys.executable, ARGS.atlas_maker]
            commands = [("ancestrix-snapshot", [ARGS.maker, "--registry", registry, "--classes", classes, "-"]),
                        ("ancestrix-atlas", atlas + ["-", archive])]
            for prog, argv in commands:
                with self.subTest(prog=prog, reader="goes away"):
                    whole = run(argv)
                    self.assertEqual(whole[0], 0, whole[2])
                    self.assertGreater(len(whole[1]), LONG_OUTPUT)
                    status, got, err = run_into_cut_pipe(argv)
                    self.assertEqual((status, err, got), (74, "%s: standard output: Broken pipe\n" % prog,
                                                          whole[1][:100].encode()))
            # Short outputs, each into a full device.
            short = [("ancestrix-snapshot", [ARGS.maker, "--why", "IOPlatformExpertDevice", snapshot]),
                     ("ancestrix-snapshot", [ARGS.maker, "--help"]),
                     ("ancestrix-snapshot", [ARGS.maker, "--version"]),
                     ("ancestrix-atlas", atlas + ["--help"])]
            with open("/dev/full", "wb") as full:
                for prog, argv in short:
                    with self.subTest(argv=argv[-2:], output="full"):
                        self.assertEqual(run(argv)[0], 0)
                        done = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT)
                        self.assertEqual((done.returncode, done.stderr.decode()),
                                         (74, "%s: standard output: No space left on device\n" % prog))
                # The atlas written into the device named as its OUT, and to
                # standard output where that is the device.
                for argv, stdout in ((atlas + ["/dev/full", archive], None), (atlas + ["-", archive], full)):
                    with self.subTest(argv=argv[-2:], output="full"):
                        done = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT)
                        self.assertEqual((done.returncode, done.stderr.decode()), (74, "ancestrix-atlas: %s: No "
                                         "space left on device\n" % ("standard output" if stdout else "/dev/full")))
                # The atlas written, but not the line that says what it holds.
                out = os.path.join(directory, "atlas.txt")
                done = subprocess.run(atlas + [out, archive], stdout=subprocess.PIPE, stderr=full, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stdout), (74, b""))
                self.assertIn(b"\nancestrix-atlas\t2\n", read_bytes(out))


class SnapshotMakerEdges(unittest.TestCase):
    """The maker's edges, each from a small dump and a file of class names."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)

    def make(self, children, classes, dump=None, umask=None):
        """Runs the maker on a root OSObject entry with CHILDREN (entries) beside a
        platform expert device (so that the dump is of the IOService plane) and
        the class names CLASSES; returns (status, stderr, the snapshot or None)."""
        if dump is None:
            dump = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": children + [EXPERT]})
        registry = write(self.dir.name, "registry.plist", dump)
        names = write(self.dir.name, "classes.txt", classes + "IOPlatformExpertDevice OSObject\n")
        out = os.path.join(self.dir.name, "out.plist")
        if os.path.exists(out):
            os.unlink(out)
        done = subprocess.run([ARGS.maker, "--no-atlas", "--registry", registry, "--classes", names, out],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))
        made = read_plist(out) if os.path.exists(out) else None
        return done.returncode, done.stderr.decode("utf-8"), made

    def test_a_raw_unit_separator_is_replaced(self):
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "Name": "a-b",
                               "IORegistryEntryChildren": [EXPERT]}).replace(b"a-b", b"a\x1fb")
        status, err, made = self.make([], "OSObject\n", dump=dump)
        self.assertEqual((status, err), (0, "ancestrix-snapshot: replaced 1 character that XML forbids in 1 string\n"))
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
        self.assertEqual(status, 0)
        self.assertEqual(err, "ancestrix-snapshot: 1 class whose superclass no source tells is written as unknown to "
                              "the kernel: IOMissing (--unknown-as-root adds it as a root class)\n")
        self.assertEqual(made["Classes"]["IOMissing"], {"Unknown": True})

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
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "Name": "x", "IORegistryEntryChildren": [EXPERT]})
        dump = dump.replace(b'<plist version="1.0">', b'<plist version="9">').replace(b"<string>x", b'<string a="1">x')
        self.assertIn(b'<string a="1">', dump)
        status, err, made = self.make([], "OSObject\n", dump=dump)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(made["Registry"]["Name"], "x")
        utf16 = dump[dump.index(b"<plist"):].decode("utf-8").encode("utf-16-le")
        status, err, made = self.make([], "OSObject\n", dump=utf16)
        self.assertEqual((status, made), (1, None))
        self.assertRegex(err, r"^ancestrix-snapshot: .*registry\.plist: UTF-16 text; the maker reads UTF-8")

    def test_a_class_given_as_a_root_and_with_a_superclass_is_refused(self):
        for classes, line, gave in (("OSObject\nA\nA OSObject\n", 3, "none"), ("OSObject\nA OSObject\nA\n", 3, "OSObject")):
            with self.subTest(classes=classes):
                status, err, made = self.make([{"IOObjectClass": "A"}], classes)
                self.assertEqual((status, made), (1, None))
                self.assertRegex(err, r"line %d: the superclass of A is .*, but line 2 gave %s\n$" % (line, gave))


# A small `ioreg -l -i` dump: each entry's class chain makes the dump a source of
# superclasses, so that the shapes below need no file of class names.
SAVED_TREE = """\
+-o Root  <class IORegistryEntry, id 0x100000100, retain 19>
  | {
  |   "IOKitBuildVersion" = "Darwin"
  | }
  | 
  +-o Mac  <class IORegistryEntry:IOService:IOPlatformExpertDevice, id 0x100000116, registered, retain 47>
    +-o Disk  <class IORegistryEntry:IOService:IOStorage:IOMedia, id 0x100000200, !registered, retain 8>
        {
          "Whole" = Yes
          "Name" = "A&B"
        }
        
"""
SAVED_DISK = {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk", "Whole": True, "Name": "A&B"}
SAVED_MAC = {"IOObjectClass": "IOPlatformExpertDevice", "IORegistryEntryName": "Mac"}
SAVED_REGISTRY = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root", "IOKitBuildVersion": "Darwin",
                  "IORegistryEntryChildren": [dict(SAVED_MAC, IORegistryEntryChildren=[SAVED_DISK])]}
# The same machine's device tree plane: the platform expert is named "/" there.
SAVED_DEVICE_TREE = """\
+-o Root  <class IORegistryEntry, id 0x100000100, retain 19>
  +-o /  <class IORegistryEntry:IOService:IOPlatformExpertDevice, id 0x100000116, registered, retain 47>
"""
SAVED_POWER = "+-o Root  <class IORegistryEntry, id 0x100000100, retain 19>\n"


def saved_note(label, text):
    return "ancestrix-snapshot: %s: %s\n" % (label, text)


class SnapshotMakerSavedText(unittest.TestCase):
    """Text dumps as people save them and as ioreg -r writes them: each shape
    becomes a snapshot with a note on what the maker skipped or added, or one
    line that says what to do."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)
        self.out = os.path.join(self.dir.name, "out.plist")

    def make(self, text, *args):
        """Runs the maker on TEXT; returns (status, stderr, the registry or None)."""
        dump = write(self.dir.name, "dump.txt", text.encode("utf-8") if isinstance(text, str) else text)
        if os.path.exists(self.out):
            os.unlink(self.out)
        done = subprocess.run([ARGS.maker, "--no-atlas", "--registry", dump] + list(args) + [self.out],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(done.stdout, b"")
        made = read_plist(self.out)["Registry"] if os.path.exists(self.out) else None
        return done.returncode, done.stderr.decode("utf-8"), made

    def test_the_tree_is_found_among_the_lines_around_it(self):
        label = os.path.join(self.dir.name, "dump.txt")
        lines = SAVED_TREE.count("\n")
        escaped = SAVED_TREE.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
        planes = ("IODeviceTree:\n" + SAVED_DEVICE_TREE + "\nIOService:\n" + SAVED_TREE + "IOPower:\n" +
                  SAVED_POWER)
        device_tree = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                       "IORegistryEntryChildren": [dict(SAVED_MAC, IORegistryEntryName="/")]}
        held = ("the file holds 3 planes, each after a line \"PLANE:\": read %s; left out %s (--plane NAME reads "
                "another)")
        cases = [
            ("the tree alone", SAVED_TREE, [], "", SAVED_REGISTRY),
            ("a title", "IOService:\n" + SAVED_TREE, [],
             saved_note(label, "skipped 1 line above the tree, the first: \"IOService:\""), SAVED_REGISTRY),
            ("a prompt and the command", "Last login: Fri Dec 25 on ttys000\n\nmac:~ ann$ ioreg -l -i\n" + SAVED_TREE,
             [], saved_note(label, "skipped 2 lines above the tree, the first: \"Last login: Fri Dec 25 on "
                                   "ttys000\""), SAVED_REGISTRY),
            ("a quoted line of 61 characters", "x" * 61 + "\n" + SAVED_TREE, [],
             saved_note(label, "skipped 1 line above the tree, the first: \"%s...\"" % ("x" * 60)), SAVED_REGISTRY),
            ("a quoted line of 60 characters", "\tx" + "x" * 57 + "\n" + SAVED_TREE, [],
             saved_note(label, "skipped 1 line above the tree, the first: \"\\x09x%s\"" % ("x" * 57)),
             SAVED_REGISTRY),
            ("several planes", planes, [], saved_note(label, held % ("IOService", "IODeviceTree, IOPower")),
             SAVED_REGISTRY),
            ("several planes, one chosen", planes, ["--plane", "IODeviceTree"],
             saved_note(label, held % ("IODeviceTree", "IOService, IOPower")) +
             saved_note(label, "the root entry has a child named \"/\", as the device tree plane (IODeviceTree) "
                               "has, not the IOService plane: the dump seems to be of another plane (ioreg -p), and "
                               "Ancestrix -o, which walks the IOService plane, may find no instance"), device_tree),
            ("a web form's boundary below", SAVED_TREE + "------WebKitFormBoundary7MA4--\n\nmac:~ ann$ \n", [],
             saved_note(label, "ignored 2 lines below the tree, from line %d, that ioreg did not write, the first: "
                               "\"------WebKitFormBoundary7MA4--\"" % (lines + 1)), SAVED_REGISTRY),
            ("a web page", escaped, [],
             saved_note(label, "the tree's lines carry HTML's entities (&lt;class ...&gt;), as a page saved from a "
                               "web browser does: read them after unescaping the entities"), SAVED_REGISTRY),
            ("a byte-order mark", b"\xef\xbb\xbf" + SAVED_TREE.encode(), [], "", SAVED_REGISTRY),
            ("a byte-order mark and a title", b"\xef\xbb\xbfIOService:\n" + SAVED_TREE.encode(), [],
             saved_note(label, "skipped 1 line above the tree, the first: \"IOService:\""), SAVED_REGISTRY),
            ("several planes with CR LF", planes.replace("\n", "\r\n"), [],
             saved_note(label, held % ("IOService", "IODeviceTree, IOPower")), SAVED_REGISTRY),
            ("one plane twice among others", "IOPower:\n" + SAVED_POWER + planes, [],
             saved_note(label, held % ("IOService", "IOPower (2 sections), IODeviceTree")), SAVED_REGISTRY),
            ("many planes", "".join("IOP%d:\n%s" % (i, SAVED_POWER) for i in range(7)) + "IOService:\n" + SAVED_TREE,
             [], saved_note(label, held.replace("3 planes", "8 planes") % (
                 "IOService", "IOP0, IOP1, IOP2, IOP3, IOP4 and 2 more (--verbose lists them all)")), SAVED_REGISTRY),
        ]
        for what, text, args, notes, registry in cases:
            with self.subTest(what):
                self.assertEqual(self.make(text, *args), (0, notes, registry))

    def test_a_cut_text_dump_keeps_its_whole_entries(self):
        label = os.path.join(self.dir.name, "dump.txt")
        lines = SAVED_TREE.split("\n")
        disk = "\n".join(lines[:6]) + "\n"
        top = dict(SAVED_REGISTRY, IORegistryEntryChildren=[SAVED_MAC])

        def cut(line, what, kept):
            return saved_note(label, "warning: the file is cut off at line %d, %s: kept the %d whole entries before it"
                              % (line, what, kept))
        cases = [
            # Inside the class field, and after it: the line ends before its ">".
            ("inside the class", disk + lines[6][:40], cut(7, "inside an entry line", 2), top),
            ("after the class", disk + lines[6][:-10], cut(7, "inside an entry line", 2), top),
            # The line whole, without its line feed: nothing is cut.
            ("at the end of the line", disk + lines[6], "",
             dict(SAVED_REGISTRY, IORegistryEntryChildren=[dict(SAVED_MAC, IORegistryEntryChildren=[
                 {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk"}])])),
            # Inside a string, which would be left out as one over several lines,
            # and inside a key: the entry is not kept, nor counted.
            # A clipped line ends with "$", not ">": ioreg clipped it, and the
            # class is whole.
            ("a clipped line at the end", disk + lines[6][:-10] + "$\n", "",
             dict(SAVED_REGISTRY, IORegistryEntryChildren=[dict(SAVED_MAC, IORegistryEntryChildren=[
                 {"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk"}])])),
            ("inside a value", "\n".join(lines[:9]) + "\n          \"Name\" = \"A",
             cut(10, "inside the properties of the entry of line 7", 2), top),
            ("inside a key", "\n".join(lines[:9]) + "\n          \"Na", cut(10, "inside the properties of the entry of "
                                                                        "line 7", 2), top),
            # Inside the drawing of the tree before an entry line, as a System
            # Profiler report that stops at 524,288 characters may be cut: the
            # entries above are all whole. With its line feed, such a line is
            # a blank line of the tree.
        ] + [("inside the prefix %r" % prefix, disk + prefix, cut(7, "inside the tree-drawing prefix of a line", 2), top)
             for prefix in ("    ", "  | ", "  | +", "  | +-", "    +-o")] + [
            ("a blank line of the tree", disk + "  | \n", "", top),
            # The file's end, not a section's: a plane above the cut one is whole.
            ("a plane above the cut", "IOService:\n" + disk + "  | \nIOPower:\n" + SAVED_POWER + "  | ",
             saved_note(label, "the file holds 2 planes, each after a line \"PLANE:\": read IOService; left out "
                               "IOPower (--plane NAME reads another)"), top),
        ]
        for what, text, notes, registry in cases:
            with self.subTest(what):
                self.assertEqual(self.make(text), (0, notes, registry))
        # A cut that leaves no whole entry, and one of XML, stop the maker.
        xml = plistlib.dumps(SAVED_REGISTRY)
        for text, error in (("\n".join(lines[:3]), "cut off at line 3, inside the properties of the entry of line 1: "
                                                   "no entry is whole"),
                            (xml[:-30], "truncated: the file ends before its property list does")):
            with self.subTest(error=error):
                status, err, made = self.make(text)
                self.assertEqual((status, made), (1, None))
                self.assertRegex(err, "^ancestrix-snapshot: %s: %s" % (re.escape(label), error))
                self.assertEqual(err.count("\n"), 1)

    def test_trees_without_the_root_get_one(self):
        label = os.path.join(self.dir.name, "dump.txt")
        disk = "\n".join(SAVED_TREE.split("\n")[6:]).replace("    ", "", 1)
        mac = SAVED_TREE.split("\n")[5][2:] + "\n"

        def added(count):
            return saved_note(label, "%s at the left margin (ioreg -r): added a root entry (IORegistryEntry, Root) "
                                     "above %s; the kernel publishes the root's IOKitDiagnostics itself" %
                              ("1 tree" if count == 1 else "%d trees" % count, "it" if count == 1 else "them"))

        def root(*children):
            return {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                    "IORegistryEntryChildren": list(children)}
        cases = [
            ("one matched entry", disk, added(1), root(SAVED_DISK)),
            ("three matched entries", disk + disk + mac, added(3), root(SAVED_DISK, SAVED_DISK, SAVED_MAC)),
            # The platform expert matched: no warning of another plane.
            ("the platform expert", mac, added(1), root(SAVED_MAC)),
        ]
        for what, text, notes, registry in cases:
            with self.subTest(what):
                self.assertEqual(self.make(text), (0, notes, registry))
                # The matched entries are below the root, where the registry scan finds them.
                status, _, err = run_tool(["-o", registry["IORegistryEntryChildren"][0]["IOObjectClass"]], self.out)
                self.assertEqual(status, 0)
                self.assertNotIn("No instances", err)
        # Without -i, the added root's class is in the table all the same.
        plain = "+-o Disk  <class IOMedia, id 0x100000200, !registered, retain 8>\n"
        classes = write(self.dir.name, "classes.txt", "OSObject\n")
        status, err, registry = self.make(plain, "--classes", classes)
        self.assertEqual(status, 0, err)
        self.assertEqual(registry, root({"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk"}))
        self.assertEqual(read_plist(self.out)["Classes"], {"OSObject": {"BundleIdentifier": "", "SuperclassSource":
                                                                        "classes " + classes},
                                                           "IOMedia": {"Unknown": True},
                                                           "IORegistryEntry": {"Unknown": True}})
        self.assertEqual(run_tool(["IOMedia"], self.out), (0, "", "Unknown class 'IOMedia'.\n"))

    def test_what_is_no_text_dump_says_what_it_is(self):
        label = os.path.join(self.dir.name, "dump.txt")
        cases = [
            ("{\\rtf1\\ansi\\ansicpg1252\\cocoartf1671\n{\\fonttbl}\n+-o Root  <class IORegistryEntry>\\\n}\n", [],
             "an RTF file (rich text, as TextEdit saves it), not ioreg's plain text: save the dump as plain text (on "
             "a Mac, textutil -convert txt FILE)"),
            (SAVED_TREE, ["--format", "ioreg"],
             "not a binary property list, which a registry explorer archive (.ioreg) is"),
            (SAVED_TREE, ["--plane", "IOUSB"],
             "no plane IOUSB in the file: it holds one tree, not the planes of ioreg -p each after a line \"PLANE:\""),
            ("IODeviceTree:\n" + SAVED_DEVICE_TREE + "IOService:\n" + SAVED_TREE, ["--plane", "IOUSB"],
             "no plane IOUSB among the file's planes (IODeviceTree, IOService): --plane names one of them"),
            (plistlib.dumps(SAVED_REGISTRY), ["--plane", "IOService"],
             "--plane chooses among the planes of a text dump, and this is ioreg's XML (ioreg -a)"),
            (SAVED_TREE + "------WebKitFormBoundary7MA4--\n  +-o Late  <class IOService>\n", [],
             "line %d: not a line of ioreg's text: ------WebKitFormBoundary7MA4--" % (SAVED_TREE.count("\n") + 1)),
            # Two takes of one plane: neither is taken for the other.
            ("IOService:\n" + SAVED_TREE + "\nIOService:\n" + SAVED_TREE, [],
             "the plane IOService twice, after the lines \"IOService:\" 1 and %d: keep the section of the one to read"
             % (SAVED_TREE.count("\n") + 3)),
            ("IODeviceTree:\n" + SAVED_DEVICE_TREE + "IODeviceTree:\n" + SAVED_DEVICE_TREE + "IOService:\n" +
             SAVED_TREE, ["--plane", "IODeviceTree"],
             "the plane IODeviceTree twice, after the lines \"IODeviceTree:\" 1 and 4: keep the section of the one "
             "to read"),
        ]
        for text, args, error in cases:
            with self.subTest(error=error):
                self.assertEqual(self.make(text, *args), (1, "ancestrix-snapshot: %s: %s\n" % (label, error), None))
        # RTF is told with --format text too.
        status, err, _ = self.make(cases[0][0], "--format", "text")
        self.assertEqual(status, 1)
        self.assertIn("an RTF file", err)


def rearchived(archive, change):
    """ARCHIVE (the bytes of keyed_archive) with CHANGE applied to its
    objects: a list that CHANGE edits in place."""
    top = plistlib.loads(archive)
    change(top["$objects"])
    return plistlib.dumps(top, fmt=plistlib.FMT_BINARY)


def archived_entries(objects):
    """The archived registry entries of OBJECTS, in their order."""
    return [o for o in objects if isinstance(o, dict) and "isRegistryRoot" in o]


def as_data_object(objects):
    """Each entry's properties as an archived NSMutableData object, as some
    versions of the explorer keep them."""
    objects.append({"$classname": "NSMutableData", "$classes": ["NSMutableData", "NSData", "NSObject"]})
    data_class = plistlib.UID(len(objects) - 1)
    for entry in archived_entries(objects):
        objects.append({"$class": data_class, "NS.data": entry["properties"]})
        entry["properties"] = plistlib.UID(len(objects) - 1)


def renamed_in_plane(objects):
    """The entries' names in the IOService plane differ from their names."""
    for entry in archived_entries(objects):
        names = objects[entry["namesInPlanes"].data]
        objects[names["NS.objects"][0].data] = "InPlane-" + objects[entry["name"].data]


def a_reference_past_the_end(objects):
    archived_entries(objects)[1]["inheritance"] = plistlib.UID(len(objects))


ARCHIVE_CHAIN = ["IOPlatformExpertDevice", "IOService", "IORegistryEntry", "OSObject"]
BEHAVIOUR_ARCHIVE = [{"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "root": True,
                      "children": {"IOService": [1]}},
                     {"name": "Mac", "chain": ARCHIVE_CHAIN, "properties": {"model": "iMac"}}]
BEHAVIOUR_TEXT = ("+-o Root  <class IORegistryEntry, id 0x1>\n"
                  "  +-o Mac  <class IORegistryEntry:IOService:IOPlatformExpertDevice, id 0x2>\n"
                  "      {\n"
                  "        @PROPERTIES@\n"
                  "      }\n"
                  "      \n")


def behaviour_text(*properties):
    return BEHAVIOUR_TEXT.replace("@PROPERTIES@", "\n        ".join(properties))


def mac_of(made):
    return made["Registry"]["IORegistryEntryChildren"][0]


def properties_of(entry):
    return {k: v for k, v in entry.items() if k not in ("IOObjectClass", "IORegistryEntryName",
                                                        "IORegistryEntryChildren")}


class SnapshotMakerBehaviours(unittest.TestCase):
    """What the maker does with one dump each: the dump, the arguments, and
    what a correct build writes and says."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)

    def make(self, dump, args, maker=None):
        path = write(self.dir.name, "dump", dump)
        out = os.path.join(self.dir.name, "out.plist")
        if os.path.exists(out):
            os.unlink(out)
        done = subprocess.run((maker or [ARGS.maker]) + ["--no-atlas", "--registry", path] + args + [out],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        made = read_plist(out) if os.path.exists(out) else None
        return done.returncode, done.stderr.decode("utf-8").replace(path, "DUMP"), made

    def classes(self, text):
        """A file of class names TEXT, one file for each text."""
        return write(self.dir.name, "classes-%d.txt" % len(os.listdir(self.dir.name)), text)

    def test_each_dump_gives_its_snapshot(self):
        # (what, the dump, the arguments, the notes, what of the snapshot, its value)
        escaped = keyed_archive([dict(BEHAVIOUR_ARCHIVE[0]), dict(BEHAVIOUR_ARCHIVE[1], name="A~B")])
        utf8_note = "ancestrix-snapshot: DUMP: replaced 1 byte sequence that is not UTF-8 in 1 line by U+FFFD\n"
        left_out = "ancestrix-snapshot: DUMP: left out %s that ioreg's text does not give back for certain (%s)\n"
        chain_only = "+-o Root  <class IORegistryEntry, id 0x1>\n  +-o S  <class IORegistryEntry:IOService, id 0x2>\n"
        cases = [
            ("archived properties as an NSMutableData object", rearchived(keyed_archive(BEHAVIOUR_ARCHIVE),
                                                                          as_data_object), [], "",
             lambda made: mac_of(made)["model"], "iMac"),
            ("the name in the IOService plane wins", rearchived(keyed_archive(BEHAVIOUR_ARCHIVE), renamed_in_plane),
             [], "", lambda made: mac_of(made)["IORegistryEntryName"], "InPlane-Mac"),
            ("an archived entry name with ESC", escaped.replace(b"A~B", b"A\x1bB"), [],
             "ancestrix-snapshot: replaced 1 character that XML forbids in 1 string\n",
             lambda made: mac_of(made)["IORegistryEntryName"], "A\ufffdB"),
            ("a key printed twice", behaviour_text('"k" = 1', '"k" = 2', '"j" = 3').encode(), [],
             left_out % ("1 property", "1 duplicate key"), lambda made: properties_of(mac_of(made)), {"j": 3}),
            ("a key printed three times", behaviour_text('"k" = 1', '"k" = 2', '"k" = 3').encode(), [],
             left_out % ("1 property", "1 duplicate key"), lambda made: properties_of(mac_of(made)), {}),
            ("a byte that is not UTF-8", behaviour_text('"k" = "caf\xe9"').encode("latin-1"), [], utf8_note,
             lambda made: mac_of(made)["k"], "caf\ufffd"),
            ("two bytes that are not UTF-8", behaviour_text('"k" = "\xe9\xe9"').encode("latin-1"), [],
             utf8_note.replace("1 byte sequence that is", "2 byte sequences that are"),
             lambda made: mac_of(made)["k"], "\ufffd\ufffd"),
            ("values that do not read", behaviour_text('"a" = {"a"=1,"a"=2}', '"b" = 5 apples').encode(), [],
             left_out % ("2 properties", "2 unreadable values"), lambda made: properties_of(mac_of(made)), {}),
            ("forbidden characters on two property lines", behaviour_text('"a" = "\x07"', '"b" = "\x1b\x1b"')
             .encode(), [], "ancestrix-snapshot: replaced 3 characters that XML forbids in 2 strings\n",
             lambda made: properties_of(mac_of(made)), {"a": "\ufffd", "b": "\ufffd\ufffd"}),
            ("a clipped class that another line's chain holds whole",
             (BEHAVIOUR_TEXT.replace("@PROPERTIES@", '"k" = 1') + "  +-o Other  <class IOPlatformExp$\n").encode(),
             [], "ancestrix-snapshot: DUMP: completed 1 class name that ioreg clipped, from the class names that the "
                 "dump holds whole\n",
             lambda made: made["Registry"]["IORegistryEntryChildren"][1]["IOObjectClass"], "IOPlatformExpertDevice"),
            ("an -i chain of two classes", chain_only.encode(), [], plane_warning("DUMP"),
             lambda made: {n: i.get("Superclass") for n, i in made["Classes"].items()},
             {"IORegistryEntry": "OSObject", "OSObject": None, "IOService": "IORegistryEntry"}),
            ("an array of one entry", plistlib.dumps([EXPERT]), ["--classes", self.classes("OSObject\n")],
             "ancestrix-snapshot: DUMP: an array of 1 entry (ioreg -a -r): added a root entry (IORegistryEntry, Root) "
             "above it; the kernel publishes the root's IOKitDiagnostics itself\n"
             "ancestrix-snapshot: 2 classes whose superclass no source tells are written as unknown to the kernel: "
             "IORegistryEntry, IOPlatformExpertDevice (--unknown-as-root adds them as root classes)\n",
             lambda made: made["Classes"]["IOPlatformExpertDevice"], {"Unknown": True}),
            ("one class added as a root", plistlib.dumps({"IOObjectClass": "OSObject",
                                                          "IORegistryEntryChildren": [EXPERT]}),
             ["--classes", self.classes("OSObject\n"), "--unknown-as-root"],
             "ancestrix-snapshot: added 1 class as a root class: IOPlatformExpertDevice\n",
             lambda made: made["Classes"]["IOPlatformExpertDevice"], {"BundleIdentifier": ""}),
            ("a low surrogate in XML", plistlib.dumps({"IOObjectClass": "OSObject", "Name": "@",
                                                       "IORegistryEntryChildren": [EXPERT]})
             .replace(b"<string>@", b"<string>\xed\xb0\x80"),
             ["--classes", self.classes("OSObject\nIOPlatformExpertDevice OSObject\n")],
             "ancestrix-snapshot: replaced 1 character that XML forbids in 1 string\n",
             lambda made: made["Registry"]["Name"], "\ufffd"),
        ]
        for what, dump, args, notes, pick, value in cases:
            with self.subTest(what):
                status, err, made = self.make(dump, args)
                self.assertEqual((status, err), (0, notes))
                self.assertEqual(pick(made), value)

    def test_each_bad_dump_is_one_line(self):
        two_roots = [dict(BEHAVIOUR_ARCHIVE[0]), dict(BEHAVIOUR_ARCHIVE[1], root=True)]
        inheritance = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": [
            dict(EXPERT, IOObjectInheritance=["IORegistryEntry", "IOService"])]})
        classes = self.classes("OSObject\nIOPlatformExpertDevice OSObject\nIOPlatformExpertDevice OSObject\n"
                               "IOPlatformExpertDevice IOService\n")
        cases = [
            ("two roots", keyed_archive(two_roots), [], "DUMP: 2 entries marked isRegistryRoot, where there must be one"),
            ("a reference past the last object", rearchived(keyed_archive(BEHAVIOUR_ARCHIVE), a_reference_past_the_end),
             [], "DUMP: IORegistryEntryChildren[0].inheritance: not a reference to an archived object"),
            ("IOObjectClass printed as a property", behaviour_text('"IOObjectClass" = "IOMedia"').encode(), [],
             "DUMP: line 4: a property named IOObjectClass, which snapshots keep for the entry itself"),
            ("an entry two levels below its parent",
             (BEHAVIOUR_TEXT.replace("@PROPERTIES@", '"k" = 1') + "      +-o Deep  <class IOService>\n").encode(), [],
             "DUMP: line 7: an entry out of the tree's indentation:       +-o Deep  <class IOService>"),
            ("a line cut inside its class field, not clipped",
             ("+-o Root  <class IORegistryEntry, id 0x1>\n  +-o Mac  <class IOPlatformExp\n"
              "  +-o Mac  <class IORegistryEntry:IOService:IOPlatformExpertDevice, id 0x2>\n").encode(), [],
             "DUMP: line 2: an entry line without its <class ...>: Mac  <class IOPlatformExp"),
            ("an empty class name", "+-o Root  <class IORegistryEntry::IOMedia, id 0x1>\n".encode(), [],
             "DUMP: line 1: an empty class name in Root  <class IORegistryEntry::IOMedia, id 0x1>"),
            ("a bad line with a tab", (BEHAVIOUR_TEXT.replace("@PROPERTIES@", '"k" = 1') + "  |\tnote\n").encode(), [],
             "DUMP: line 7: not a line of ioreg's text:   |\\x09note"),
            ("an IOObjectInheritance that ends elsewhere", inheritance,
             ["--classes", self.classes("OSObject\n")],
             "DUMP: IORegistryEntryChildren[0]: IOObjectInheritance is not a list of class names that ends with the "
             "entry's class"),
            ("a classes file that gives a class twice", plistlib.dumps({"IOObjectClass": "OSObject",
                                                                     "IORegistryEntryChildren": [EXPERT]}),
             ["--classes", classes],
             "%s: line 4: the superclass of IOPlatformExpertDevice is IOService, but line 2 gave OSObject" % classes),
        ]
        for what, dump, args, error in cases:
            with self.subTest(what):
                self.assertEqual(self.make(dump, args), (1, "ancestrix-snapshot: %s\n" % error, None))

    def test_standard_input_is_read_once_and_the_tool_only_when_needed(self):
        status, err, _ = self.make(b"", ["--classes", "-", "--registry", "-"])
        self.assertEqual(status, 2)
        self.assertIn("only one of --registry and --classes can read standard input", err)
        # On Darwin, an archive whose chains tell every class needs no run of the tool.
        mark = os.path.join(self.dir.name, "ran")
        tool = write(self.dir.name, "Ancestrix", "#!/bin/sh\necho ran > %s\nexit 1\n" % shlex.quote(mark))
        os.chmod(tool, 0o755)
        runner = write(self.dir.name, "runner.py", RUNNER)
        darwin = [sys.executable, runner, ARGS.maker, "ancestrix.common.host.on_darwin = lambda: True"]
        status, err, made = self.make(keyed_archive(BEHAVIOUR_ARCHIVE), ["--tool", tool], maker=darwin)
        self.assertEqual((status, err), (0, ""))
        self.assertFalse(os.path.exists(mark), "the tool was not run")
        self.assertEqual(made["Classes"]["IOPlatformExpertDevice"]["SuperclassSource"], "dump")
        # The same archive with a class that no chain tells: the tool is asked.
        status, err, _ = self.make(plistlib.dumps({"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [
            dict(EXPERT, IOObjectInheritance=["IORegistryEntry", "IOService", "IOPlatformExpertDevice"]),
            {"IOObjectClass": "AxDriver"}]}), ["--tool", tool], maker=darwin)
        self.assertEqual(status, 1)
        self.assertTrue(os.path.exists(mark), "the tool was run")


def build_version(darwin):
    return "Darwin Kernel Version %s: Mon Jan  1 00:00:00 PST 2001; root:xnu-0~1/RELEASE_X86_64" % darwin


def versioned_archive(version, model, drivers):
    """An explorer archive of a machine of Darwin VERSION: the root, its
    platform expert MODEL, and an entry of each chain of DRIVERS (own class
    first, without IOService and above)."""
    top = ["IOService", "IORegistryEntry", "OSObject"]
    entries = [{"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "root": True,
                "properties": {"IOKitBuildVersion": build_version(version)}, "children": {"IOService": [1]}},
               {"name": model, "chain": ["IOPlatformExpertDevice"] + top, "properties": {"model": model.encode() + b"\0"},
                "children": {"IOService": list(range(2, 2 + len(drivers)))}}]
    entries += [{"name": chain[0], "chain": chain + top} for chain in drivers]
    return keyed_archive(entries)


# Two machines of two Darwin versions, whose chains differ as real ones do: a
# class that changed superclass, one that each version lacks.
OLD_MACHINE = [["AxPort"], ["AxHub", "AxPolicy"], ["AxOld"]]
NEW_MACHINE = [["AxPort", "AxPortInterface"], ["AxHub"], ["AxNew"]]


class SnapshotMakerAtlas(unittest.TestCase):
    """The class atlas: made from archives of two versions, then the last source
    of the superclasses of dumps without chains."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-atlas-test-")
        self.addCleanup(self.dir.cleanup)
        self.old = write(self.dir.name, "old.ioreg", versioned_archive("10.8.0", "AxBook1,1", OLD_MACHINE))
        new = versioned_archive("14.5.0", "AxMac2,1", NEW_MACHINE)
        self.new = write(self.dir.name, "new.ioreg.gz", gzip.compress(new, mtime=0))
        self.atlas = self.path("atlas.txt")
        status, _, err = self.make_atlas(self.atlas, self.old, self.new)
        self.assertEqual((status, err), (0, "ancestrix-atlas: 10 classes from 2 dumps of Darwin 10, 14\n"))

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def make_atlas(self, *args):
        return run([sys.executable, ARGS.atlas_maker] + list(args))

    def make(self, *args, maker=None):
        return run([maker or ARGS.maker] + list(args))

    def dump(self, version, form="xml", name="dump", lacks=()):
        """A dump without chains of a machine of Darwin VERSION (None: without
        IOKitBuildVersion) with an entry of AxPort, AxHub and AxNew, which also
        publishes AxOld and the classes of both versions' chains, but LACKS."""
        if form == "text":
            return write(self.dir.name, name + ".txt", (
                "+-o Root  <class IORegistryEntry, id 0x1, retain 9>\n  | {\n"
                "  |   \"IOKitBuildVersion\" = \"%s\n  | }\n  | \n"
                "  +-o Mac  <class IOPlatformExpertDevice, id 0x2, retain 9>\n"
                "    +-o Port  <class AxPort, id 0x3, retain 9>\n    +-o Hub  <class AxHub, id 0x4, retain 9>\n"
                "    +-o New  <class AxNew, id 0x5, retain 9>\n") % version)
        root = {"IOObjectClass": "IORegistryEntry",
                "IOKitDiagnostics": {"Classes": {c: n for c, n in (
                    ("OSObject", 0), ("IORegistryEntry", 1), ("IOService", 0), ("IOPlatformExpertDevice", 1),
                    ("AxHub", 1), ("AxNew", 1), ("AxOld", 0), ("AxPolicy", 0), ("AxPort", 1),
                    ("AxPortInterface", 0)) if c not in lacks}},
                "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": c} for c in ("AxPort", "AxHub",
                                                                                           "AxNew")])]}
        if version is not None:
            root["IOKitBuildVersion"] = build_version(version)
        return write(self.dir.name, name + ".plist", plistlib.dumps(root))

    def classes_of(self, out):
        return {n: (i.get("Superclass"), i.get("SuperclassSource")) for n, i in read_plist(out)["Classes"].items()}

    def test_the_atlas_holds_each_version_and_its_dumps(self):
        with open(self.atlas) as f:
            records = [line.split("\t") for line in f.read().split("\n") if line and not line.startswith("#")]
        self.assertEqual([r[:5] + r[6:] for r in records[1:3]], [
            ["dump", "10", "10.8.0", "AxBook1,1", "intel", "old.ioreg"],
            ["dump", "14", "14.5.0", "AxMac2,1", "intel", "new.ioreg.gz"]])
        self.assertEqual(records[0], ["ancestrix-atlas", "2"])
        # The digest is of the dump's content, gunzipped.
        self.assertEqual(records[2][5], hashlib.sha256(gzip.decompress(read_bytes(self.new))).hexdigest())
        classes = {(r[1], r[2]): r[3] for r in records[3:]}
        self.assertEqual(len(classes), len(records) - 3, "one record of each class and superclass")
        self.assertEqual({k: v for k, v in classes.items() if k[0] in ("AxPort", "AxHub", "AxOld", "OSObject")}, {
            ("AxPort", "IOService"): "1", ("AxPort", "AxPortInterface"): "2", ("AxHub", "AxPolicy"): "1",
            ("AxHub", "IOService"): "2", ("AxOld", "IOService"): "1", ("OSObject", ""): "1,2"})

        # Grown with a third dump: its records added; a dump is counted once,
        # whatever its name, gzipped or not.
        third_data = versioned_archive("14.0.0", "AxMac3,1", [["AxHub"]])
        third = write(self.dir.name, "third.ioreg", third_data)
        grown = self.path("grown.txt")
        self.assertEqual(self.make_atlas("--from", self.atlas, grown, third)[0], 0)
        with open(grown) as f:
            text = f.read()
        self.assertIn("dump\t14\t14.0.0\tAxMac3,1\tintel\t%s\tthird.ioreg\n" % hashlib.sha256(third_data).hexdigest(),
                      text)
        self.assertIn("class\tAxHub\tIOService\t2,3\n", text)
        self.assertIn("class\tAxPort\tAxPortInterface\t2\n", text)
        again = write(self.dir.name, "again.ioreg.gz", gzip.compress(third_data, mtime=0))
        once = "ancestrix-atlas: %s: the same dump as third.ioreg, which the atlas has already: counted once\n"
        for args, err_wanted in [
                (["--from", grown, grown, again], once % again + "ancestrix-atlas: 10 classes from 3 dumps of Darwin 10, 14\n"),
                ([grown, self.old, third, again], once % again + "ancestrix-atlas: 8 classes from 2 dumps of Darwin 10, 14\n"),
                ([grown, self.old, third, third], once % third + "ancestrix-atlas: 8 classes from 2 dumps of Darwin 10, 14\n")]:
            with self.subTest(args=args):
                self.assertEqual(self.make_atlas(*args), (0, "", err_wanted))
        # A snapshot is read as a dump with chains: its class table.
        snapshot = self.path("snapshot.plist")
        self.assertEqual(self.make("--no-atlas", "--registry", third, snapshot)[0], 0)
        self.assertEqual(self.make_atlas(self.path("from-snapshot.txt"), snapshot)[0], 0)
        with open(self.path("from-snapshot.txt")) as f:
            self.assertIn("class\tAxHub\tIOService\t1\n", f.read())

        cases = [
                ([self.path("x.txt"), self.dump(12)], "dump.plist: no class chains, which the atlas is made of"),
                ([self.path("x.txt"), write(self.dir.name, "v.ioreg", keyed_archive(
                    [{"name": "Root", "chain": ["IORegistryEntry", "OSObject"], "root": True}]))],
                 "v.ioreg: no Darwin version (the root entry's IOKitBuildVersion"),
                ([self.path("x.txt"), write(self.dir.name, "cut.ioreg.gz", read_bytes(self.new)[:-9])],
                 "cut.ioreg.gz: a damaged gzip file: it ends before its data does"),
                (["--from", self.dump(12), self.path("x.txt"), third], "dump.plist: line 1: not a class atlas"),
                # Names the atlas's lines cannot hold, or that the kernel would refuse.
                ([self.path("x.txt"), write(self.dir.name, "ioreg-Mac1,1-11.0.txt", "+-o Root class: IORegistryEntry\n"
                                            "  +-o x class: IORegistryEntry:%s\n" % ("L" * 200))],
                 "ioreg-Mac1,1-11.0.txt: the class name %s... is longer than the 127 bytes" % ("L" * 40)),
                ([self.path("x.txt"), write(self.dir.name, "ioreg-Mac1,1-11.1.txt", "+-o Root class: IORegistryEntry\n"
                                            "  +-o x class: IORegistryEntry:Ax\u0085\n")],
                 "ioreg-Mac1,1-11.1.txt: the class name Ax\\x85 holds a character that the atlas's lines do not hold")]
        before = sorted(os.listdir(self.dir.name))
        for args, error in cases:
            with self.subTest(error=error):
                status, _, err = self.make_atlas(*args)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^ancestrix-atlas: .*" + re.escape(error) + "[^\n]*\n$")
                self.assertEqual(sorted(os.listdir(self.dir.name)), before)

    def test_the_atlas_tool_guards_its_output(self):
        os.symlink("old.ioreg", self.path("link.ioreg"))
        os.mkdir(self.path("dir"))
        text = write(self.dir.name, "dump.txt", "+-o Root  <class IORegistryEntry, id 0x1, retain 9>\n")
        cases = [([self.old, self.old], "%s: the same file as %s, which the atlas would replace" % (self.old, self.old)),
                 ([self.path("link.ioreg"), self.old],
                  "%s: the same file as %s, which the atlas would replace" % (self.path("link.ioreg"), self.old)),
                 # The docs' example without its first word: the first dump is not an atlas to replace.
                 ([self.new, self.old], "%s: a registry dump (or a snapshot), not an atlas to replace" % self.new),
                 ([text, self.old], "%s: a registry dump (or a snapshot), not an atlas to replace" % text),
                 ([self.path("dir"), self.old], "%s: a directory; name the atlas's file" % self.path("dir")),
                 # Names are escaped: a line feed in one forges no line.
                 ([self.path("x.txt"), self.path("no\nsuch.ioreg")], "%s: No such file or directory" %
                  self.path("no\\x0asuch.ioreg"))]
        for args, error in cases:
            with self.subTest(args=args):
                before = {name: read_bytes(self.path(name)) for name in os.listdir(self.dir.name)
                          if os.path.isfile(self.path(name))}
                status, out, err = self.make_atlas(*args)
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, "^ancestrix-atlas: " + re.escape(error) + "[^\n]*\n$")
                self.assertEqual({name: read_bytes(self.path(name)) for name in os.listdir(self.dir.name)
                                  if os.path.isfile(self.path(name))}, before)
        # Grown in place, and over an atlas: replaced.
        with open(self.atlas) as f:
            atlas = f.read()
        third = write(self.dir.name, "third.ioreg", versioned_archive("14.0.0", "AxMac3,1", [["AxHub"]]))
        self.assertEqual(self.make_atlas("--from", self.atlas, self.atlas, third),
                         (0, "", "ancestrix-atlas: 10 classes from 3 dumps of Darwin 10, 14\n"))
        with open(self.atlas) as f:
            self.assertIn("\tthird.ioreg\n", f.read())
        self.assertEqual(self.make_atlas(self.atlas, self.old, self.new)[0], 0)
        with open(self.atlas) as f:
            self.assertEqual(f.read(), atlas)

    def test_the_chains_alone_as_a_dump_and_as_a_source(self):
        # robre/ioreg-archive's form: the file names the model and the system's version.
        lines = ("+-o Root class: IORegistryEntry\n"
                 "  +-o J313AP class: IORegistryEntry:IOService:IOPlatformExpertDevice\n"
                 "    +-o AppleARMPE class: IORegistryEntry:IOService:IOPlatformExpert:AppleARMPE\n"
                 "    | +-o hub@1 class: IORegistryEntry:IOService:AxHubBase:AxHub\n"
                 "    +-o port class: IORegistryEntry:IOService:AxPort\n")
        name = "ioreg-MacBookAir10,1-A2337-11.2.3.txt"
        chains = write(self.dir.name, name, lines)
        out = self.path("out.plist")
        status, _, err = self.make("--no-atlas", "--registry", chains, out)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(run_tool(["AxHub"], out), (0, "", "Superclasses of AxHub:\n  AxHubBase\n  IOService\n"
                                                           "  IORegistryEntry\n  OSObject\n"))
        registry = read_plist(out)["Registry"]
        platform = registry["IORegistryEntryChildren"][0]
        self.assertEqual([c["IORegistryEntryName"] for c in platform["IORegistryEntryChildren"]], ["AppleARMPE", "port"])
        self.assertEqual(platform["IORegistryEntryChildren"][0]["IORegistryEntryChildren"],
                         [{"IOObjectClass": "AxHub", "IORegistryEntryName": "hub@1"}])
        # Read into the registry model as well: each entry with its name, its
        # chain (own class first) and its place in the IOService plane.
        code = ("import sys\nsys.path.insert(0, sys.argv[1])\nfrom ancestrix.readers.robre import read_robre_registry\n"
                "r = read_robre_registry(open(sys.argv[2], 'rb').read(), 'x')\n"
                "print(r.planes)\nfor e in r.entries:\n"
                "    print(e.number, e.name('IOService'), ':'.join(e.chain), [p.number for p in e.parents.get('IOService', [])])\n")
        self.assertEqual(run([sys.executable, "-c", code, ARGS.maker, chains]), (0, (
            "['IOService']\n0 Root IORegistryEntry:OSObject []\n"
            "1 J313AP IOPlatformExpertDevice:IOService:IORegistryEntry:OSObject [0]\n"
            "2 AppleARMPE AppleARMPE:IOPlatformExpert:IOService:IORegistryEntry:OSObject [1]\n"
            "3 hub@1 AxHub:AxHubBase:IOService:IORegistryEntry:OSObject [2]\n"
            "4 port AxPort:IOService:IORegistryEntry:OSObject [1]\n"), ""))
        # As a source of the atlas: Darwin 20 for macOS 11, the model and the
        # architecture from the name and the platform expert; gzipped as well.
        gzipped = write(self.dir.name, "ioreg-iPhone12,1-14.3RC1.txt.gz", gzip.compress(lines.encode() + b"", mtime=0))
        atlas = self.path("robre.txt")
        status, _, err = self.make_atlas(atlas, chains, gzipped)
        self.assertEqual(status, 0, err)
        self.assertIn("the same dump as %s, which the atlas has already: counted once" % name, err)
        self.assertIn("\ndump\t20\tmacOS 11.2.3\tMacBookAir10,1\tarm\t", read_bytes(atlas).decode())
        cases = [("ioreg-iPhone12,1-14.3RC1.txt", [], "dump\t20\tiOS 14.3RC1\tiPhone12,1\tarm"),
                 ("ioreg-iPhone9,3-13.7.txt", [], "dump\t19\tiOS 13.7\tiPhone9,3\tarm"),
                 ("ioreg-MacBookPro18,3-A2442-13.1.txt", [], "dump\t22\tmacOS 13.1\tMacBookPro18,3\tarm"),
                 ("ioreg-iMac9,1-10.6.8.txt", [], "dump\t10\tmacOS 10.6.8\tiMac9,1\tarm"),
                 ("ioreg-MacBookAir10,1-15.1.txt", [], "dump\t24\tmacOS 15.1\tMacBookAir10,1\tarm"),
                 ("ioreg-MacBookAir10,1-26.0.txt", [], "dump\t25\tmacOS 26.0\tMacBookAir10,1\tarm"),
                 ("chains.txt", ["--darwin", "21"], "dump\t21\tunknown\tJ313AP\tarm"),
                 ("ioreg-iPhone12,1-14.3.txt", ["--darwin", "21"], "dump\t21\tunknown\tiPhone12,1\tarm")]
        for file_name, options, record in cases:
            with self.subTest(name=file_name):
                status, _, err = self.make_atlas(*options + [atlas, write(self.dir.name, file_name, lines)])
                self.assertEqual(status, 0, err)
                self.assertIn("\n" + record + "\t", read_bytes(atlas).decode())
        for file_name in ("chains.txt", "ioreg-iPhone3,1-6.1.txt", "ioreg-PowerMac10,2-10.3.9.txt"):
            with self.subTest(name=file_name):
                status, _, err = self.make_atlas(atlas, write(self.dir.name, file_name, lines))
                self.assertEqual(status, 1)
                self.assertIn("%s: no Darwin version" % file_name, err)
                self.assertIn("give it with --darwin N\n", err)
        bad = [("  +-o Root class: IORegistryEntry\n", "line 1: the first entry is not at the left margin"),
               (lines + "        +-o deep class: IORegistryEntry:AxDeep\n", "line 6: an entry two levels below the line above"),
               (lines.replace("AxHubBase", ""), "line 4: an empty class name in the chain"),
               (lines.replace("IORegistryEntry:IOService:AxPort", "IOService:AxPort"),
                "line 5: a chain that does not start at IORegistryEntry"),
               (lines + "garbage\n", "line 6: not a line of \"+-o NAME class: CHAIN\": \"garbage\""),
               (lines + "+-o Root class: IORegistryEntry\n", "line 6: a second tree at the left margin")]
        for data, error in bad:
            with self.subTest(error=error):
                status, _, err = self.make("--no-atlas", "--registry", write(self.dir.name, "bad.txt", data), out)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^ancestrix-snapshot: %s[^\n]*\n$" % re.escape("%s: %s" % (self.path("bad.txt"), error)))

    def test_only_a_snapshots_own_superclasses_grow_the_atlas(self):
        # A snapshot made with the atlas: its atlas-given classes are not evidence.
        dump = self.dump("14.5.0")
        snapshot = self.path("made.plist")
        status, _, err = self.make("--atlas", self.atlas, "--registry", dump, snapshot)
        self.assertEqual(status, 0, err)
        grown = self.path("grown.txt")
        status, _, err = self.make_atlas(grown, self.old, snapshot)
        self.assertEqual(status, 1)
        self.assertIn("made.plist: left out 10 classes that the snapshot took from another machine's word", err)
        self.assertIn("made.plist: no superclass that the snapshot's own machine told", err)
        # With the machine's own chains, those alone count.
        own = write(self.dir.name, "own.plist", plistlib.dumps({
            "IOObjectClass": "IORegistryEntry", "IOKitBuildVersion": build_version("14.5.0"),
            "IORegistryEntryChildren": [platform_expert([
                {"IOObjectClass": "AxPort", "IOObjectInheritance": ["IORegistryEntry", "IOService", "AxPort"]},
                {"IOObjectClass": "AxHub"}, {"IOObjectClass": "AxNew"}])]}))
        status, _, err = self.make("--atlas", self.atlas, "--registry", own, snapshot)
        self.assertEqual(status, 0, err)
        status, _, err = self.make_atlas(grown, snapshot)
        self.assertEqual(status, 0, err)
        self.assertIn("left out 3 classes that the snapshot took from another machine's word", err)
        records = [line.split("\t") for line in read_bytes(grown).decode().split("\n") if line.startswith("class")]
        self.assertEqual(sorted(r[1] for r in records), ["AxPort", "IORegistryEntry", "IOService", "OSObject"])

    def test_the_dumps_version_or_the_nearest_is_asked(self):
        # Darwin 10 and 14 in the atlas: 12 is as near to both, and takes the newer.
        cases = [("10.8.0", "xml", "10", "Darwin 10, the dump's own (IOKitBuildVersion 10.8.0)"),
                 ("14.5.0", "xml", "14", "Darwin 14, the dump's own (IOKitBuildVersion 14.5.0)"),
                 ("11.2.0", "xml", "10", "Darwin 10, the atlas's nearest to the dump's Darwin 11 (IOKitBuildVersion "
                                         "11.2.0), which it lacks"),
                 ("12.0.0", "xml", "14", "Darwin 14, the atlas's nearest to the dump's Darwin 12 (IOKitBuildVersion "
                                         "12.0.0), which it lacks"),
                 (None, "xml", "14", "Darwin 14, the atlas's newest, as the dump gives no Darwin version (no "
                                     "IOKitBuildVersion on its root entry)"),
                 (build_version("9.1.0") + '"', "text", "10", "Darwin 10, the atlas's nearest to the dump's Darwin 9 "
                                                              "(IOKitBuildVersion 9.1.0), which it lacks"),
                 # Clipped by ioreg: the property is left out, but its start still says the version.
                 ("Darwin Kernel Version 13.1$", "text", "14", "Darwin 14, the atlas's nearest to the dump's Darwin "
                                                               "13 (IOKitBuildVersion 13.1), which it lacks")]
        out = self.path("out.plist")
        for version, form, used, why in cases:
            with self.subTest(version=version, form=form):
                status, _, err = self.make("--atlas", self.atlas, "--registry", self.dump(version, form), out)
                self.assertEqual(status, 0, err)
                old = used == "10"
                # Between Darwin 10 and 14, AxPort and AxHub, which changed
                # superclass between them, stay unknown.
                between = "nearest" in why and "Darwin 9 " not in why
                # Published, AxPolicy and AxPortInterface are asked too: each from the version that knows it.
                taken = "8 from Darwin 10, 2 from Darwin 14" if old else "8 from Darwin 14, 2 from Darwin 10"
                if between:
                    taken = "5 from Darwin 14, 3 from Darwin 10" if old else "6 from Darwin 14, 2 from Darwin 10"
                if form == "text":  # AxOld is not published
                    taken = "7 from Darwin 10, 1 from Darwin 14" if old else "5 from Darwin 14" if between else \
                        "8 from Darwin 14"
                total = sum(int(n.split()[0]) for n in taken.split(", "))
                note = [line for line in err.split("\n") if line.startswith("ancestrix-snapshot: the class atlas")]
                self.assertEqual(note, ["ancestrix-snapshot: the class atlas %s gave the superclass of %d classes (%s), "
                                        "for %s; %s" % (self.atlas, total, taken, why, "2 classes are still unknown"
                                                        if between else "no class is still unknown")])
                classes = self.classes_of(out)
                source = "atlas Darwin " + used
                if between:
                    self.assertEqual((classes["AxPort"], classes["AxHub"]), ((None, None), (None, None)))
                    self.assertTrue(read_plist(out)["Classes"]["AxPort"]["Unknown"])
                    continue
                self.assertEqual(classes["AxPort"], ("IOService" if old else "AxPortInterface", source))
                self.assertEqual(classes["AxHub"], ("AxPolicy" if old else "IOService", source))
                # A class that only the other version knows comes from it.
                self.assertEqual(classes["AxNew"], ("IOService", "atlas Darwin 14"))
                if form == "xml":
                    self.assertEqual(classes["AxOld"], ("IOService", "atlas Darwin 10"), "published, asked too")
                self.assertEqual(classes["OSObject"], (None, source))
                status, _, chain = run_tool(["AxPort"], out)
                self.assertEqual((status, chain), (0, "Superclasses of AxPort:\n" + ("" if old else "  AxPortInterface\n")
                                                   + "  IOService\n  IORegistryEntry\n  OSObject\n"))

    def test_a_chain_through_a_class_the_dumps_kernel_lacks_is_not_taken(self):
        # The dump's IOKitDiagnostics names every class its kernel had: a
        # version's superclass that it lacks is not this machine's, and the
        # nearest version whose superclass it has answers instead.
        out = self.path("out.plist")
        cases = [("10.8.0", "AxPolicy", "AxHub", ("IOService", "atlas Darwin 14")),
                 ("14.5.0", "AxPortInterface", "AxPort", ("IOService", "atlas Darwin 10")),
                 ("10.8.0", None, "AxHub", ("AxPolicy", "atlas Darwin 10"))]
        for version, lacks, cls, answer in cases:
            with self.subTest(version=version, lacks=lacks):
                dump = self.dump(version, lacks=(lacks,) if lacks else ())
                status, _, err = self.make("--atlas", self.atlas, "--registry", dump, out)
                self.assertEqual(status, 0, err)
                classes = self.classes_of(out)
                self.assertEqual(classes[cls], answer)
                if lacks:
                    self.assertNotIn(lacks, classes)

    def test_the_other_sources_come_first(self):
        # The dump's own chain of AxPort and a class file's AxHub, against what the atlas gives for Darwin 14.
        dump = write(self.dir.name, "dump.plist", plistlib.dumps({
            "IOObjectClass": "IORegistryEntry", "IOKitBuildVersion": build_version("14.1.0"),
            "IORegistryEntryChildren": [platform_expert([
                {"IOObjectClass": "AxPort", "IOObjectInheritance": ["IORegistryEntry", "IOService", "AxPort"]},
                {"IOObjectClass": "AxHub"}])]}))
        classes = write(self.dir.name, "classes.txt", "AxHub AxPolicy\nAxPolicy IOService\n")
        out = self.path("out.plist")
        status, _, err = self.make("--atlas", self.atlas, "--registry", dump, "--classes", classes, out)
        self.assertEqual(status, 0, err)
        self.assertIn("gave the superclass of 1 class (1 from Darwin 14), for Darwin 14", err)
        self.assertEqual(self.classes_of(out), {
            "OSObject": (None, "dump"), "IORegistryEntry": ("OSObject", "dump"), "IOService": ("IORegistryEntry", "dump"),
            "AxPort": ("IOService", "dump"), "AxHub": ("AxPolicy", "classes " + classes),
            "AxPolicy": ("IOService", "classes " + classes), "IOPlatformExpertDevice": ("IOService", "atlas Darwin 14")})
        # Nothing lacking: the atlas is not asked, and says nothing.
        full = write(self.dir.name, "full.txt", "IOPlatformExpertDevice IOService\n")
        self.assertEqual(self.make("--atlas", self.atlas, "--registry", dump, "--classes", classes, "--classes", full,
                                   out), (0, "", ""))

        # --no-atlas: as without an atlas; the built-in one by default, carried
        # in the maker itself (copied to where no checkout is near).
        alone = os.path.join(tempfile.mkdtemp(dir=self.dir.name), "ancestrix-snapshot")
        with open(alone, "wb") as f:
            f.write(read_bytes(ARGS.maker))
        os.chmod(alone, 0o755)
        media = write(self.dir.name, "media.plist", plistlib.dumps({
            "IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": "IOMedia"}])]}))
        status, _, err = self.make("--no-atlas", "--registry", media, out, maker=alone)
        self.assertEqual(status, 1)
        self.assertIn("nothing tells the superclasses of its classes", err)
        status, _, err = self.make("--registry", media, out, maker=alone)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"^ancestrix-snapshot: the built-in class atlas gave the superclass of 6 classes \(6 from "
                              r"Darwin (\d+)\), for Darwin \1, the atlas's newest, as the dump gives no Darwin version "
                              r"\(no IOKitBuildVersion on its root entry\); no class is still unknown\n$")
        self.assertEqual(self.classes_of(out)["IOMedia"][0], "IOStorage")
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", MEDIA_CHAIN))
        # The atlas named instead knows no IOMedia: it stays unknown, not a root class.
        status, _, err = self.make("--atlas", self.atlas, "--registry", media, out)
        self.assertEqual((status, err), (0, "ancestrix-snapshot: the class atlas %s gave the superclass of 4 classes "
                                            "(4 from Darwin 14), for Darwin 14, the atlas's newest, as the dump gives "
                                            "no Darwin version (no IOKitBuildVersion on its root entry); 1 class is "
                                            "still unknown\nancestrix-snapshot: 1 class whose superclass no source "
                                            "tells is written as unknown to the kernel: IOMedia (--unknown-as-root "
                                            "adds it as a root class)\n" % self.atlas))
        self.assertEqual(read_plist(out)["Classes"]["IOMedia"], {"Unknown": True})
        self.assertEqual(run_tool(["IOMedia"], out), (0, "", "Unknown class 'IOMedia'.\n"))

        d = "dump\t9\t9.0\tM\tintel\t%s\tf\n" % ("0" * 64)
        bad = [("no such file", None, "No such file or directory"),
               ("not an atlas", b"IOMedia IOStorage\n", "line 1: not a class atlas of format 2"),
               ("format 1", b"ancestrix-atlas\t1\ndump\t9\t9.0\tM\tf\n", "line 1: a class atlas of format 1, which "
                "does not say which dump gave each superclass"),
               ("bad record", ("ancestrix-atlas\t2\n" + d + "class\tA\tB\n").encode(),
                "line 3: not a record of a class atlas"),
               ("not a number", ("ancestrix-atlas\t2\n" + d.replace("9", "\u00b2", 1)).encode(),
                "line 2: not a record of a class atlas"),
               ("no such arch", ("ancestrix-atlas\t2\n" + d.replace("intel", "sparc")).encode(),
                "line 2: not a record of a class atlas"),
               ("twice", ("ancestrix-atlas\t2\n" + d + "class\tA\tB\t1\nclass\tA\tC\t1\n").encode(),
                "line 4: A of dump 1 a second time"),
               ("the same dump", ("ancestrix-atlas\t2\n" + d + d).encode(), "line 3: the dump of line 2 a second time"),
               ("no dump", b"ancestrix-atlas\t2\nclass\tA\tB\t1\n", "line 2: A of dump 1, which the atlas does not list"),
               # What the kernel would refuse is refused against the atlas, not the dump.
               ("long name", ("ancestrix-atlas\t2\n" + d + "class\tIOMedia\t%s\t1\n" % ("S" * 200)).encode(),
                "line 3: the class name %s... is longer than the 127 bytes of UTF-8 that the kernel takes" % ("S" * 40))]
        for what, data, error in bad:
            with self.subTest(atlas=what):
                path = self.path("bad-atlas.txt") if data is None else write(self.dir.name, "bad-atlas.txt", data)
                if data is None:
                    path += ".missing"
                status, stdout, err = self.make("--atlas", path, "--registry", media, out)
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, r"^ancestrix-snapshot: [^\n]*bad-atlas\.txt[^\n]*: " + re.escape(error) +
                                 "[^\n]*\n$")
        status, _, err = self.make("--atlas", self.atlas, "--no-atlas", "--registry", media, out)
        self.assertEqual(status, 2)
        self.assertIn("not allowed with argument", err)
        # The atlas on standard input, alone or not.
        with open(self.atlas, "rb") as f:
            status, _, err = run([ARGS.maker, "--atlas", "-", "--registry", media, out], stdin=f.read())
        self.assertEqual(status, 0, err)
        self.assertIn("the class atlas on standard input gave the superclass of 4 classes", err)
        status, _, err = self.make("--atlas", "-", "--registry", "-", out)
        self.assertEqual(status, 2)
        self.assertIn("only one of --registry, --classes and --atlas can read standard input", err)

    def test_another_machines_dump_as_class_names(self):
        dump = self.dump("14.5.0", lacks=("AxPolicy",))
        out = self.path("out.plist")
        status, _, err = self.make("--no-atlas", "--registry", dump, "--classes", self.new, out)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "ancestrix-snapshot: left out of the class table 1 class of the registry's "
                              "IOKitDiagnostics that no source tells and no entry needs: AxOld\n")
        classes = self.classes_of(out)
        self.assertEqual(classes["AxPort"], ("AxPortInterface", "classes " + self.new))
        self.assertEqual(set(classes), {"OSObject", "IORegistryEntry", "IOService", "IOPlatformExpertDevice", "AxPort",
                                        "AxPortInterface", "AxHub", "AxNew"})
        # With the atlas after it, the archive keeps its answers and the atlas adds the rest.
        status, _, err = self.make("--atlas", self.atlas, "--registry", dump, "--classes", self.old, out)
        self.assertEqual(status, 0, err)
        # AxNew, and AxPortInterface, which the dump publishes.
        self.assertEqual(err, "ancestrix-snapshot: the class atlas %s gave the superclass of 2 classes (2 from Darwin 14), "
                              "for Darwin 14, the dump's own (IOKitBuildVersion 14.5.0); no class is still unknown\n" %
                              self.atlas)
        self.assertEqual(self.classes_of(out)["AxPort"], ("IOService", "classes " + self.old))
        self.assertEqual(self.classes_of(out)["AxNew"], ("IOService", "atlas Darwin 14"))
        # A snapshot as class names, with the last one's table.
        again = self.path("again.plist")
        status, _, err = self.make("--no-atlas", "--registry", dump, "--classes", out, again)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.classes_of(again), {n: (s, "classes " + out) for n, (s, _) in self.classes_of(out).items()})

        # Two machines that disagree stop the maker, as two class files do;
        # a dump without chains tells nothing.
        for classes, error in [([self.old, self.new], r"the sources disagree about the superclass of AxPort: .*new\.ioreg"
                                                      r"\.gz \(IORegistryEntryChildren\[0\]\.IORegistryEntryChildren\[0\]"
                                                      r"\.inheritance\) gives AxPortInterface, but .*old\.ioreg \(.*\) "
                                                      r"gave IOService"),
                               ([self.dump(10, name="other")], r".*other\.plist: a registry dump without class "
                                                               r"chains, which tells no superclass: take one with "
                                                               r"ioreg -i, or the registry explorer's \.ioreg")]:
            with self.subTest(classes=classes):
                args = sum((["--classes", c] for c in classes), [])
                status, _, err = self.make("--registry", self.dump(14), *args, out)
                self.assertEqual(status, 1)
                self.assertRegex(err, "^ancestrix-snapshot: " + error + "\n$")

    def test_what_most_dumps_of_a_version_say_is_taken(self):
        # Written by hand, in the atlas's documented format: the dumps of one
        # version disagree on AxPort (most win) and on AxHub (as many: the
        # first by name); AxLoop and AxRing make a cycle across two versions.
        top = {"OSObject": None, "IORegistryEntry": "OSObject", "IOService": "IORegistryEntry",
               "IOPlatformExpertDevice": "IOService"}
        atlas = write(self.dir.name, "hand.txt", hand_atlas([
            ("10\t10.0\tA\tunknown", {"AxRing": "AxLoop"}),
            ("14\t14.1\tB\tunknown", dict(top, AxPort="AxPortInterface", AxPortInterface="IOService", AxHub="IOService",
                                        AxLoop="AxRing")),
            ("14\t14.1\tC\tunknown", dict(top, AxPort="IOService", AxHub="AxPolicy", AxPolicy="IOService")),
            ("14\t14.1\tD\tunknown", dict(top, AxPort="IOService"))]))
        dump = write(self.dir.name, "dump.plist", plistlib.dumps({
            "IOObjectClass": "IORegistryEntry", "IOKitBuildVersion": build_version("14.0.0"),
            "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": c} for c in ("AxPort", "AxHub", "AxLoop")])]}))
        out = self.path("out.plist")
        status, _, err = self.make("--atlas", atlas, "--registry", dump, out)
        self.assertEqual(status, 0, err)
        classes = self.classes_of(out)
        self.assertEqual(classes["AxPort"], ("IOService", "atlas Darwin 14"))
        self.assertEqual(classes["AxHub"], ("AxPolicy", "atlas Darwin 14"))
        # The link that would close the cycle is not taken: AxRing stays unknown.
        self.assertEqual(classes["AxLoop"], ("AxRing", "atlas Darwin 14"))
        self.assertEqual(read_plist(out)["Classes"]["AxRing"], {"Unknown": True})
        self.assertIn("gave the superclass of 8 classes (8 from Darwin 14), for Darwin 14, the dump's own "
                      "(IOKitBuildVersion 14.0.0); 1 class is still unknown\n", err)

    def test_the_closest_evidence_answers(self):
        # Two dumps of one version that differ by build and by model, two of
        # one model family, and two of Darwin 20 that differ by architecture.
        top = {"OSObject": None, "IORegistryEntry": "OSObject", "IOService": "IORegistryEntry",
               "IOPlatformExpertDevice": "IOService", "AxBase": "IOService", "AxOldBase": "IOService",
               "AxNub": "IOService"}
        atlas = write(self.dir.name, "near.txt", hand_atlas([
            ("11\t11.0.1\tMacBookAir4,2\tintel", dict(top, AxCtl="AxOldBase", AxGfx="AxOldBase")),
            ("11\t11.4.2\tMacBookAir5,2\tintel", dict(top, AxCtl="AxBase", AxGfx="AxBase")),
            ("11\t11.4.2\tiMac12,1\tintel", dict(top, AxFam="AxOldBase")),
            ("11\t11.4.2\tMacBookPro9,1\tintel", dict(top, AxFam="AxBase")),
            ("20\t20.3.0\tMacBookAir10,1\tarm", dict(top, AxUSB="IOService", AxSoC="IOService")),
            ("20\t20.1.0\tMacBookAir9,1\tintel", dict(top, AxUSB="AxNub", AxHID="AxBase")),
            ("22\t22.2.0\tMacBookPro18,3\tarm", dict(top, AxHID="AxUC2022", AxUC2022="IOService", AxHID3="AxNub"))],
            crlf=True))
        out = self.path("out.plist")
        cases = [("11.0.1", "MacBookAir5,2", "AxCtl", "AxOldBase"),  # the same build before the same model
                 ("11.2.0", "MacBookAir5,2", "AxCtl", "AxBase"),     # the same model
                 ("11.2.0", "MacBookAir4,2", "AxGfx", "AxOldBase"),
                 ("11.2.0", "MacBookPro8,1", "AxFam", "AxBase"),     # the same family
                 ("11.2.0", "iMac11,1", "AxFam", "AxOldBase"),
                 ("20.1.0", "MacBookAir9,1", "AxUSB", "AxNub"),      # the same architecture, by the build string
                 ("20.3.0; root:xnu-7195~1/RELEASE_ARM64_T8101", "MacBookAir10,1", "AxUSB", "IOService"),
                 ("20.3.0; root:xnu-7195~1/RELEASE_X86_64", "MacBookAir10,1", "AxUSB", "AxNub"),
                 # or by the platform expert, where the build does not say
                 ("20.3.0", "AppleARMPE", "AxUSB", "IOService"),
                 ("20.3.0", "AppleACPIPlatformExpert", "AxUSB", "AxNub"),
                 # Another architecture answers of the machine's own version or an older one only.
                 ("20.1.0; root:xnu/RELEASE_X86_64", "MacBookAir9,1", "AxSoC", "IOService"),
                 ("21.1.0; root:xnu/RELEASE_X86_64", "MacBookAir9,1", "AxSoC", "IOService"),
                 ("19.1.0; root:xnu/RELEASE_X86_64", "MacBookAir9,1", "AxSoC", None),
                 # unless the atlas has no dump of the machine's architecture
                 ("19.1.0; root:xnu/RELEASE_PPC", "PowerMac9,1", "AxSoC", "IOService"),
                 # A later version's chain through a class that the machine's own version and
                 # architecture do not know is not taken; through one that they know, it is.
                 ("20.3.0; root:xnu/RELEASE_ARM64_T8101", "MacBookAir10,1", "AxHID", "AxBase"),
                 ("20.3.0; root:xnu/RELEASE_ARM64_T8101", "MacBookAir10,1", "AxHID3", "AxNub"),
                 ("21.1.0; root:xnu/RELEASE_ARM64_T8101", "MacBookAir10,1", "AxHID", "AxUC2022"),
                 # nor where the machine itself has the class (an entry of it, here)
                 ("20.3.0; root:xnu/RELEASE_ARM64_T8101", "MacBookAir10,1", "AxHID AxUC2022", "AxUC2022")]
        for version, model, cls, wanted in cases:
            with self.subTest(version=version, model=model, cls=cls):
                entries = [{"IOObjectClass": c} for c in cls.split()]
                cls = cls.split()[0]
                expert = {}
                if model.startswith("Apple"):
                    entries.append({"IOObjectClass": model})
                    top[model] = "IOService"
                else:
                    expert["model"] = model.encode() + b"\0"
                dump = write(self.dir.name, "near.plist", plistlib.dumps({
                    "IOObjectClass": "IORegistryEntry", "IOKitBuildVersion": "Darwin Kernel Version " + version,
                    "IORegistryEntryChildren": [platform_expert(entries, **expert)]}))
                status, _, err = self.make("--atlas", atlas, "--registry", dump, out)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.classes_of(out)[cls][0], wanted)
                self.assertEqual(read_plist(out)["Classes"][cls].get("Unknown", False), wanted is None)
        # The atlas's name in the note is escaped: a line feed in it forges no line.
        named = write(self.dir.name, "near\natlas.txt", read_bytes(atlas))
        status, _, err = self.make("--atlas", named, "--registry", dump, out)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"^ancestrix-snapshot: the class atlas [^\n]*near\\x0aatlas\.txt gave the superclass of "
                              r"[^\n]*\n")
        self.assertNotIn("near\n", err)

    def test_a_class_that_changed_around_the_machines_version_stays_unknown(self):
        # AxLid changed superclass between Darwin 15 and 20 on Intel; AxKeep
        # did not. A machine between them, with no Intel dump of its own
        # version (the Apple Silicon one does not count), gets neither side
        # for AxLid, and a chain through it stops below it (AxSub).
        top = {"OSObject": None, "IORegistryEntry": "OSObject", "IOService": "IORegistryEntry",
               "IOPlatformExpertDevice": "IOService", "AxHID": "IOService", "AxFamily": "IOService"}
        atlas = write(self.dir.name, "around.txt", hand_atlas([
            ("11\t11.0.1\tMacBookAir4,2\tintel", dict(top, AxMod="IOService")),
            ("12\t12.2.1\tiMac13,1\tintel", dict(top, AxMod="AxFamily")),
            ("15\t15.0.0\tiMac16,1\tintel", dict(top, AxLid="IOService", AxSub="AxLid", AxKeep="IOService")),
            ("20\t20.1.0\tMacBookAir9,1\tintel", dict(top, AxLid="AxHID", AxSub="AxLid", AxKeep="IOService")),
            ("17\t17.7.0\tMacBookAir10,1\tarm", dict(top, AxLid="IOService"))]))
        out = self.path("out.plist")
        cases = [("17.7.0", "AxLid", None), ("17.7.0", "AxKeep", "IOService"), ("17.7.0", "AxSub", "AxLid"),
                 ("15.0.0", "AxLid", "IOService"), ("16.0.0", "AxLid", None), ("19.6.0", "AxLid", None),
                 ("20.1.0", "AxLid", "AxHID"), ("21.0.0", "AxLid", "AxHID"), ("14.0.0", "AxLid", "IOService"),
                 # A dump of the machine's own major answers, whatever its build.
                 ("11.4.2", "AxMod", "IOService"), ("12.0.0", "AxMod", "AxFamily")]
        for version, cls, wanted in cases:
            with self.subTest(version=version, cls=cls):
                dump = write(self.dir.name, "around.plist", plistlib.dumps({
                    "IOObjectClass": "IORegistryEntry",
                    "IOKitBuildVersion": "Darwin Kernel Version %s: x; root:xnu/RELEASE_X86_64" % version,
                    "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": cls}], model=b"MacBookPro15,1\0")]}))
                status, _, err = self.make("--atlas", atlas, "--registry", dump, out)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.classes_of(out)[cls][0], wanted)
                self.assertEqual(read_plist(out)["Classes"][cls].get("Unknown", False), wanted is None)
                if cls == "AxSub":
                    self.assertEqual(read_plist(out)["Classes"]["AxLid"], {"Unknown": True})

    def test_a_chain_the_dictionary_contradicts_is_refused_whole(self):
        # Darwin 14 gives AxCtx2 under AxCtx; the dump's kernel had AxCtx2
        # but not AxCtx: the whole chain is refused, and Darwin 13's taken.
        top = {"OSObject": None, "IORegistryEntry": "OSObject", "IOService": "IORegistryEntry",
               "IOPlatformExpertDevice": "IOService"}
        atlas = write(self.dir.name, "ctx.txt", hand_atlas([
            ("13\t13.0.0\tA\tunknown", dict(top, AxGpu="AxCtxOld", AxCtxOld="IOService")),
            ("14\t14.0.0\tB\tunknown", dict(top, AxGpu="AxCtx2", AxCtx2="AxCtx", AxCtx="IOService",
                                             AxCtxOld="IOService"))]))
        published = dict.fromkeys(["OSObject", "IORegistryEntry", "IOService", "IOPlatformExpertDevice", "AxGpu",
                                   "AxCtx2", "AxCtxOld"], 1)
        out = self.path("out.plist")
        for lacks, wanted in [("AxCtx", ["AxGpu", "AxCtxOld", "IOService"]), (None, ["AxGpu", "AxCtx2", "AxCtx", "IOService"])]:
            with self.subTest(lacks=lacks):
                dump = write(self.dir.name, "ctx.plist", plistlib.dumps({
                    "IOObjectClass": "IORegistryEntry", "IOKitBuildVersion": build_version("14.0.0"),
                    "IOKitDiagnostics": {"Classes": dict(published, **({} if lacks else {"AxCtx": 1}))},
                    "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": "AxGpu"}])]}))
                status, _, err = self.make("--atlas", atlas, "--registry", dump, out)
                self.assertEqual(status, 0, err)
                classes = self.classes_of(out)
                chain = ["AxGpu"]
                while chain[-1] != "IOService":
                    chain.append(classes[chain[-1]][0])
                self.assertEqual(chain, wanted)

    def test_the_dictionary_wins_over_a_class_file(self):
        # The dump's kernel had no AxPolicy, which a class file gives: the
        # Darwin 10 chain through it is not this machine's, Darwin 14's is.
        dump = self.dump("10.8.0", lacks=("AxPolicy",))
        classes = write(self.dir.name, "policy.txt", "AxPolicy IOService\n")
        out = self.path("out.plist")
        status, _, err = self.make("--atlas", self.atlas, "--registry", dump, "--classes", classes, out)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.classes_of(out)["AxHub"], ("IOService", "atlas Darwin 14"))
        # Where the dictionary has it, Darwin 10's own chain answers.
        status, _, err = self.make("--atlas", self.atlas, "--registry", self.dump("10.8.0"), "--classes", classes, out)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.classes_of(out)["AxHub"], ("AxPolicy", "atlas Darwin 10"))

    def test_an_atlas_cycle_leaves_the_closing_class_unknown(self):
        top = {"OSObject": None, "IORegistryEntry": "OSObject", "IOService": "IORegistryEntry",
               "IOPlatformExpertDevice": "IOService"}
        out = self.path("out.plist")
        for links in ([("AxA", "AxB"), ("AxB", "AxA")], [("AxA", "AxB"), ("AxB", "AxC"), ("AxC", "AxA")]):
            with self.subTest(links=links):
                # Each link from a dump of its own, so that no one dump's chain is a cycle.
                atlas = write(self.dir.name, "cycle.txt", hand_atlas(
                    [("14\t14.0.0\tM%d\tunknown" % i, dict(top, **{a: b})) for i, (a, b) in enumerate(links)]))
                dump = write(self.dir.name, "cyc.plist", plistlib.dumps({
                    "IOObjectClass": "IORegistryEntry", "IOKitBuildVersion": build_version("14.0.0"),
                    "IORegistryEntryChildren": [platform_expert([{"IOObjectClass": a} for a, _ in links])]}))
                status, _, err = self.make("--atlas", atlas, "--registry", dump, out)
                self.assertEqual(status, 0, err)
                table = read_plist(out)["Classes"]
                self.assertEqual([a for a, _ in links if table[a].get("Unknown")], [links[-1][0]])
                self.assertIn("1 class whose superclass no source tells is written as unknown", err)

    def test_why_tells_where_each_superclass_came_from(self):
        dump = self.dump("14.5.0")
        classes = write(self.dir.name, "classes.txt", "AxHub AxPolicy\nAxPolicy IOService\n")
        out = self.path("out.plist")
        self.assertEqual(self.make("--atlas", self.atlas, "--registry", dump, "--classes", classes, out)[0], 0)
        self.assertEqual(self.make("--why", "AxHub", out), (0, (
            "AxHub: under AxPolicy (from classes %s)\nAxPolicy: under IOService (from classes %s)\n"
            "IOService: under IORegistryEntry (from atlas Darwin 14)\nIORegistryEntry: under OSObject (from atlas "
            "Darwin 14)\nOSObject: a root class (from atlas Darwin 14)\n") % (classes, classes), ""))
        # A snapshot that does not say, and the classes it does not know.
        old = write(self.dir.name, "old.plist", plistlib.dumps({"Classes": {
            "OSObject": {}, "AxDriver": {"Superclass": "OSObject"}, "AxLost": {"Unknown": True},
            "AxOrphan": {"Superclass": "AxLost"}}, "Registry": {"IOObjectClass": "OSObject"}}))
        for name, status, output, error in [
                ("AxDriver", 0, "AxDriver: under OSObject (the snapshot does not say where from)\n"
                                "OSObject: a root class (the snapshot does not say where from)\n", ""),
                ("AxOrphan", 0, "AxOrphan: under AxLost (the snapshot does not say where from)\n"
                                "AxLost: unknown: no source told its superclass\n", ""),
                ("IOMedia", 1, "", "ancestrix-snapshot: %s: no class IOMedia in the snapshot's class table\n" % old)]:
            with self.subTest(name=name):
                self.assertEqual(self.make("--why", name, old), (status, output, error))
        status, _, err = self.make("--why", "AxHub", "--registry", dump, out)
        self.assertEqual(status, 2)
        self.assertIn("--why reads a snapshot and makes none: it takes no other option", err)
        # A dump of any form where the snapshot should be: what it is, and the
        # command that makes a snapshot of it, its name quoted for a shell.
        text = self.dump("14.5.0", form="text", name="it's a dump")
        archive = write(self.dir.name, "mac.ioreg", keyed_archive([]))
        make = "make a snapshot of it with: ancestrix-snapshot --registry %s snapshot.plist"
        for given, form, shown in [
                (dump, "ioreg's XML (ioreg -a)", dump), (archive, "a registry explorer archive (.ioreg)", archive),
                (text, "ioreg's text (ioreg -l, or ioreg)", "'%s'" % text.replace("'", "'\"'\"'"))]:
            with self.subTest(form=form):
                status, _, err = self.make("--why", "AxHub", given)
                self.assertEqual((status, err), (1, "ancestrix-snapshot: %s: %s, not a snapshot; %s\n"
                                                 % (given, form, make % shown)))
        status, _, err = self.make("--why", "AxHub", write(self.dir.name, "empty.plist", plistlib.dumps({})))
        self.assertEqual((status, err.split(": ", 2)[2]), (1, "not a snapshot: it has no Classes dictionary\n"))


class SnapshotMakerKeepsWhatItIsGiven(unittest.TestCase):
    """No run of the maker destroys an input or a special file, and a signal
    leaves nothing behind."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)
        self.dump = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": [EXPERT]})
        self.classes = "OSObject\nIOPlatformExpertDevice OSObject\n"

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def inputs(self):
        return write(self.dir.name, "dump.plist", self.dump), write(self.dir.name, "classes.txt", self.classes)

    def test_an_output_that_is_an_input_is_refused_however_it_is_spelled(self):
        registry, classes = self.inputs()
        os.link(registry, self.path("hard link"))
        os.symlink("classes.txt", self.path("symbolic link"))
        os.mkdir(self.path("sub"))
        cases = [("registry", registry), ("registry", os.path.join(self.dir.name, "sub", "..", "dump.plist")),
                 ("registry", self.path("hard link")), ("classes", classes), ("classes", self.path("symbolic link"))]
        for which, out in cases:
            with self.subTest(which=which, out=os.path.basename(out)):
                before = sorted(os.listdir(self.dir.name))
                status, stdout, err = run([ARGS.maker, "--registry", registry, "--classes", classes, out])
                label = registry if which == "registry" else classes
                self.assertEqual((status, stdout, err),
                                 (1, "", "ancestrix-snapshot: %s: the same file as %s, which the snapshot would "
                                         "replace; nothing was written\n" % (out, label)))
                self.assertEqual((read_bytes(registry), read_bytes(classes)), (self.dump, self.classes.encode()))
                self.assertEqual(sorted(os.listdir(self.dir.name)), before)
        # A class atlas given as the output is an input too.
        atlas = write(self.dir.name, "atlas.txt", "an atlas")
        self.assertEqual(run([ARGS.maker, "--registry", registry, "--atlas", atlas, atlas]),
                         (1, "", "ancestrix-snapshot: %s: the same file as %s, which the snapshot would replace; "
                                 "nothing was written\n" % (atlas, atlas)))
        self.assertEqual(read_bytes(atlas), b"an atlas")
        # The standard input as the dump, the standard output as the snapshot,
        # both the same file: nothing is written either.
        with open(registry, "rb") as stdin, open(registry, "ab") as stdout:
            done = subprocess.run([ARGS.maker, "--registry", "-", "--classes", classes, "-"], stdin=stdin,
                                  stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (1, "ancestrix-snapshot: standard output: the same file as standard input, which the "
                             "snapshot would replace; nothing was written\n"))
        self.assertEqual(read_bytes(registry), self.dump)

    def test_special_files_are_written_into_and_a_link_keeps_pointing(self):
        registry, classes = self.inputs()
        argv = [ARGS.maker, "--registry", registry, "--classes", classes]
        status, _, err = run(argv + [self.path("plain.plist")])
        self.assertEqual((status, err), (0, ""))
        snapshot = read_bytes(self.path("plain.plist"))

        # A FIFO: a reader gets the snapshot, and the FIFO stays one. This test
        # holds it open for reading before the maker runs, so that neither
        # waits for the other (the snapshot is far smaller than a pipe holds).
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            self.assertEqual(run(argv + [fifo]), (0, "", ""))
            received = b""
            while True:
                try:
                    chunk = os.read(reader, 65536)
                except BlockingIOError:  # written into, and still held open: no snapshot comes
                    break
                if not chunk:
                    break
                received += chunk
        finally:
            os.close(reader)
        self.assertEqual(received, snapshot)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

        # /dev/stdout, a pipe here, is written into.
        done = subprocess.run(argv + ["/dev/stdout"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, snapshot, b""))

        # Device nodes made here with the numbers of the null and full devices:
        # one takes the snapshot, the other fails the write (status 74); both
        # stay the devices they were.
        for name, numbers, status, err in (("null", (1, 3), 0, ""),
                                           ("full", (1, 7), 74, "%s: No space left on device")):
            with self.subTest(device=name):
                node = self.path(name)
                try:
                    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(*numbers))
                except PermissionError:
                    self.skipTest("making a device node needs root")
                self.assertEqual(run(argv + [node]),
                                 (status, "", "ancestrix-snapshot: %s\n" % (err % node) if err else ""))
                st = os.lstat(node)
                self.assertTrue(stat.S_ISCHR(st.st_mode))
                self.assertEqual(st.st_rdev, os.makedev(*numbers))

        # A symbolic link: its target is replaced, the link kept; a dangling
        # link's target is made.
        for target in ("old target", "new target"):
            with self.subTest(link=target):
                if target == "old target":
                    write(self.dir.name, target, "an older snapshot")
                link = self.path("link to " + target)
                os.symlink(target, link)
                self.assertEqual(run(argv + [link]), (0, "", ""))
                self.assertEqual(os.readlink(link), target)
                self.assertEqual(read_bytes(self.path(target)), snapshot)
        self.assertEqual(sorted(n for n in os.listdir(self.dir.name) if n.startswith(".")), [], "no temporary file")

    def test_a_signal_removes_the_temporary_file_and_ends_the_run_as_it_would(self):
        # The dump is a FIFO that this test holds open without writing: the maker
        # is blocked in reading it, with its temporary file made, when the
        # signal comes.
        _, classes = self.inputs()
        fifo = self.path("dump fifo")
        os.mkfifo(fifo)
        out = self.path("out.plist")
        cases = [(signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGINT, False), (signal.SIGHUP, True)]
        for signum, ignored in cases:
            with self.subTest(signal=signum.name, ignored=ignored):
                def prepare():
                    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                        signal.signal(s, signal.SIG_IGN if ignored and s == signum else signal.SIG_DFL)
                maker = subprocess.Popen([ARGS.maker, "--registry", fifo, "--classes", classes, out],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=prepare)
                # Opening the FIFO for writing without blocking fails until the
                # maker has opened it for reading.
                writer = None
                while writer is None and maker.poll() is None:
                    try:
                        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    except OSError as e:
                        if e.errno != errno.ENXIO:
                            raise
                        try:
                            maker.wait(timeout=0.01)
                        except subprocess.TimeoutExpired:
                            pass
                self.assertIsNotNone(writer, "the maker ended before it read its dump")
                temporary = [n for n in os.listdir(self.dir.name) if n.startswith(".out.plist.")]
                self.assertEqual(len(temporary), 1, "the temporary file is made before the dump is read")
                maker.send_signal(signum)
                if ignored:
                    os.close(writer)  # the dump ends, empty
                stdout, stderr = maker.communicate(timeout=TIMEOUT)
                if not ignored:
                    os.close(writer)
                if ignored:
                    self.assertEqual((maker.returncode, stderr.decode()),
                                     (1, "ancestrix-snapshot: %s: an empty file, not a registry dump\n" % fifo))
                else:
                    self.assertEqual((maker.returncode, stdout, stderr), (-signum, b"", b""))
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["classes.txt", "dump fifo", "dump.plist"])


APPLE_DOCTYPE = ('<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
                 '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">')


def xml_dump(fragment, prefix=""):
    """A dump whose root entry has the property P, given as XML: FRAGMENT."""
    return (prefix + "<plist><dict><key>IOObjectClass</key><string>OSObject</string><key>P</key>" + fragment +
            "<key>IORegistryEntryChildren</key><array><dict><key>IOObjectClass</key>"
            "<string>IOPlatformExpertDevice</string></dict></array></dict></plist>\n").encode("utf-8")


def xml_snapshot(fragment, prefix=""):
    """A snapshot whose root entry has the property P, given as XML: FRAGMENT."""
    return (prefix + "<plist><dict><key>Classes</key><dict><key>OSObject</key><dict/></dict><key>Registry</key>"
            "<dict><key>IOObjectClass</key><string>OSObject</string><key>P</key>" + fragment +
            "</dict></dict></plist>\n").encode("utf-8")


class SnapshotMakerTakesWhatTheKernelBoots(unittest.TestCase):
    """The maker reads and writes what the kernel boots, refuses what it
    refuses in its words, and says everything in one line."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ancestrix-snapshot-test-")
        self.addCleanup(self.dir.cleanup)
        self.classes = write(self.dir.name, "classes.txt",
                             "OSObject\nIORegistryEntry OSObject\nIOPlatformExpertDevice OSObject\n")
        self.out = os.path.join(self.dir.name, "out.plist")

    def make(self, dump, *options, settings=None, classes=True):
        registry = write(self.dir.name, "dump", dump)
        if os.path.exists(self.out):
            os.unlink(self.out)
        argv = list(options) + ["--registry", registry] + (["--classes", self.classes] if classes else []) + [self.out]
        if settings is None:
            return run([ARGS.maker] + argv)
        runner = write(self.dir.name, "runner.py", RUNNER)
        return run([sys.executable, runner, ARGS.maker, settings] + argv)

    def test_what_the_kernel_refuses_the_maker_refuses_in_its_words(self):
        entity = '<!DOCTYPE plist [<!ENTITY x "y">]>'
        cases = [("<foo/>", ""), ("<string>a<b/>c</string>", ""), ("<string>&undefined;</string>", ""),
                 ("<string>&x;</string>", entity), ("<string>&undefined;</string>", APPLE_DOCTYPE),
                 ("<true/>", "<!DOCTYPE plist [ %p; ]>"), ("<data>ab=c</data>", ""), ("<data>abc</data>", ""),
                 ("<data>a!bc</data>", ""), ("<integer>0x10</integer>", ""), ("<integer>+5</integer>", ""),
                 ("<integer>18446744073709551616</integer>", ""), ("<integer>-9223372036854775809</integer>", ""),
                 ("<integer>%s</integer>" % ("9" * 5000), ""), ("<real>1_0</real>", ""),
                 ("<date>2020-02-30T00:00:00Z</date>", ""), ("<date>2020-2-3T00:00:00Z</date>", ""),
                 ("<true>x</true>", ""), ("<dict><key>a</key><true/><key>a</key><false/></dict>", ""),
                 ("<dict><key>a</key></dict>", ""), ("<array><key>a</key></array>", ""),
                 ("<array>x</array>", "")]
        words = re.compile(r"line \d+, column \d+: (.*)$")
        for fragment, prefix in cases:
            with self.subTest(fragment=fragment[:40]):
                status, stdout, err = self.make(xml_dump(fragment, prefix))
                self.assertEqual((status, stdout, err.count("\n")), (1, "", 1), err)
                self.assertFalse(os.path.exists(self.out))
                snapshot = write(self.dir.name, "snapshot.plist", xml_snapshot(fragment, prefix))
                kernel_status, _, kernel = run_tool(["OSObject"], snapshot)
                self.assertEqual(kernel_status, 65, kernel)
                self.assertEqual(words.search(err.rstrip("\n")).group(1), words.search(kernel.rstrip("\n")).group(1))

        # What the kernel keeps, the maker keeps, as the kernel reads it.
        kept = [("<integer>18446744073709551615</integer>", (1 << 64) - 1),
                ("<integer>-9223372036854775808</integer>", -(1 << 63)), ("<integer> 007 </integer>", 7),
                ("<real>0x1p3</real>", 8.0), ("<real>1e999</real>", float("inf")), ("<data> YW Jj </data>", b"abc"),
                ("<date>2020-02-29T23:59:59Z</date>", plistlib.loads(plistlib.dumps(
                    __import__("datetime").datetime(2020, 2, 29, 23, 59, 59))))]
        for fragment, value in kept:
            with self.subTest(fragment=fragment):
                self.assertEqual(run_tool(["OSObject"], write(self.dir.name, "snapshot.plist",
                                                              xml_snapshot(fragment)))[0], 0)
                self.assertEqual(self.make(xml_dump(fragment)), (0, "", ""))
                self.assertEqual(read_plist(self.out)["Registry"]["P"], value)
                self.assertEqual(run_tool(["OSObject"], self.out)[0], 0)

    def test_carriage_returns_stay_so_that_no_two_names_merge(self):
        # Two classes, two keys and two strings that differ only in CR against
        # LF (as character references: a raw CR is read as LF by any XML reader).
        entry = ("<dict><key>IOObjectClass</key><string>A%sB</string><key>IOObjectInheritance</key><array>"
                 "<string>A%sB</string></array><key>k%s</key><string>v%s</string><key>k%s</key><string>w</string>"
                 "</dict>")
        dump = xml_dump("<true/>").replace(b"</dict></array>", b"</dict>" + "".join(
            entry % (c, c, c, c, d) for c, d in (("&#13;", "&#10;"), ("&#10;", "&#13;"))).encode() + b"</array>")
        status, _, err = self.make(dump)
        self.assertEqual((status, err), (0, ""))
        made = read_plist(self.out)
        self.assertEqual([n for n in made["Classes"] if n.startswith("A")], ["A\rB", "A\nB"])
        children = made["Registry"]["IORegistryEntryChildren"][1:]
        self.assertEqual([sorted(c.items()) for c in children],
                         [[("IOObjectClass", "A\rB"), ("IOObjectInheritance", ["A\rB"]), ("k\n", "w"), ("k\r", "v\r")],
                          [("IOObjectClass", "A\nB"), ("IOObjectInheritance", ["A\nB"]), ("k\n", "v\n"), ("k\r", "w")]])
        self.assertEqual(run_tool(["A\rB", "A\nB"], self.out),
                         (0, "", "Superclasses of A\rB:\n  OSObject\n\nSuperclasses of A\nB:\n  OSObject\n"))

    def test_integers_of_any_length_in_text_are_kept_or_left_out_by_the_kernel_rule(self):
        values = [("a", "18446744073709551615", (1 << 64) - 1), ("b", "18446744073709551616", None),
                  ("c", "-9223372036854775808", -(1 << 63)), ("d", "-9223372036854775809", None),
                  ("e", "0xffffffffffffffff", (1 << 64) - 1), ("f", "0x1" + "0" * 16, None),
                  ("g", "0x" + "f" * 3600, None), ("h", "9" * 5000, None), ("i", "0" * 5000 + "7", 7),
                  ("j", "(1,%s)" % ("9" * 5000), None)]
        dump = ("+-o Root  <class IORegistryEntry, retain 1>\n  | {\n" +
                "".join('  |   "%s" = %s\n' % (k, v) for k, v, _ in values) +
                "  | }\n  +-o Mac  <class IOPlatformExpertDevice, retain 1>\n")
        status, _, err = self.make(dump.encode())
        self.assertEqual((status, err), (0, "ancestrix-snapshot: %s: left out 6 properties that ioreg's text does not "
                                            "give back for certain (6 integers out of the kernel's range)\n" %
                                            os.path.join(self.dir.name, "dump")))
        registry = read_plist(self.out)["Registry"]
        self.assertEqual({k: registry.get(k) for k, _, _ in values}, {k: v for k, _, v in values})

    def test_inputs_past_the_size_limit_end_with_one_line_as_they_are_read(self):
        dump = xml_dump("<true/>") + b" " * 4096  # larger than its snapshot
        for limit, status in ((len(dump), 0), (len(dump) - 1, 1)):
            with self.subTest(limit=limit):
                result = self.make(dump, settings="ancestrix.common.MAX_BYTES = %d" % limit)
                self.assertEqual(result[0], status, result[2])
                if status:
                    self.assertEqual(result[2], "ancestrix-snapshot: %s: larger than the %d bytes of a snapshot that "
                                                "the kernel boots\n" % (os.path.join(self.dir.name, "dump"), limit))
                    self.assertFalse(os.path.exists(self.out))
        # An endless input: a character device, and a pipe that never ends.
        runner = write(self.dir.name, "runner.py", RUNNER)
        for source in ("/dev/zero", "-"):
            with self.subTest(source=source):
                feeder = subprocess.Popen(["cat", "/dev/zero"], stdout=subprocess.PIPE) if source == "-" else None
                done = subprocess.run([sys.executable, runner, ARGS.maker, "ancestrix.common.MAX_BYTES = 100000",
                                       "--registry", source, "--classes", self.classes, self.out],
                                      stdin=feeder.stdout if feeder else None, capture_output=True, timeout=TIMEOUT)
                if feeder:
                    feeder.stdout.close()
                    feeder.kill()
                    feeder.wait()
                label = "standard input" if source == "-" else source
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (1, "ancestrix-snapshot: %s: larger than the 100000 bytes of a snapshot that the "
                                     "kernel boots\n" % label))

    def test_gzipped_inputs_are_read_and_damaged_ones_called_so(self):
        # Each form of dump, the class names and the atlas, gzipped: the same
        # snapshot as from the plain files.
        atlas = write(self.dir.name, "atlas.txt", "ancestrix-atlas\t2\n")
        dumps = {"xml": xml_dump("<true/>"), "text": TEXT_DUMP.encode(), "ioreg": keyed_archive(BEHAVIOUR_ARCHIVE)}
        for form, dump in dumps.items():
            with self.subTest(form=form):
                # The class names' file named alike, since the snapshot says where each superclass came from.
                classes = [] if form == "ioreg" else ["--classes", self.classes]
                status, _, err = run([ARGS.maker, "--registry", write(self.dir.name, "dump", dump)] + classes +
                                     ["--atlas", atlas, "--unknown-as-root", self.out])
                self.assertEqual(status, 0, err)
                plain = (read_bytes(self.out), err.replace(os.path.join(self.dir.name, "dump"), "DUMP"))
                packed = write(self.dir.name, "dump.gz", gzip.compress(dump, mtime=0))
                packed_classes = os.path.join(self.dir.name, "packed", "classes.txt")
                os.makedirs(os.path.dirname(packed_classes), exist_ok=True)
                write(os.path.dirname(packed_classes), "classes.txt", gzip.compress(read_bytes(self.classes)))
                status, _, err = run([ARGS.maker, "--registry", packed] +
                                     (["--classes", packed_classes] if classes else []) +
                                     ["--atlas", write(os.path.dirname(packed_classes), "atlas.txt",
                                                       gzip.compress(read_bytes(atlas))),
                                      "--unknown-as-root", self.out])
                self.assertEqual((status, read_bytes(self.out).replace(b"packed/", b""),
                                  err.replace(packed, "DUMP").replace("packed/", "")),
                                 (0,) + plain)
        data = gzip.compress(dumps["xml"], mtime=0)
        for name, damaged, why in (("cut", data[:-10], "it ends before its data does (truncated)"),
                                   ("crc", data[:-8] + bytes(4) + data[-4:], "incorrect data check"),
                                   ("junk", data + b"junk", "4 bytes after its data that are not gzip")):
            for option in ("--registry", "--classes", "--atlas"):
                with self.subTest(damaged=name, option=option):
                    path = write(self.dir.name, name + ".gz", damaged)
                    args = {"--registry": [], "--classes": [], "--atlas": []}
                    args[option] = [path]
                    argv = [ARGS.maker, "--registry", args["--registry"][0] if args["--registry"] else
                            write(self.dir.name, "dump", dumps["xml"]), "--classes",
                            args["--classes"][0] if args["--classes"] else self.classes] + \
                        (["--atlas", path] if option == "--atlas" else []) + [self.out]
                    if os.path.exists(self.out):
                        os.unlink(self.out)
                    status, _, err = run(argv)
                    self.assertEqual((status, err), (1, "ancestrix-snapshot: %s: a damaged gzip file: %s\n" %
                                                     (path, why)))
                    self.assertFalse(os.path.exists(self.out))
        # A gzip bomb costs what a file of the limit's size would: refused once
        # it gunzips past it.
        limit = 100000
        for size, status in ((limit, 0), (limit + 1, 1)):
            with self.subTest(size=size):
                dump = xml_dump("<true/>")
                dump += b" " * (size - len(dump))
                path = write(self.dir.name, "bomb.gz", gzip.compress(dump, mtime=0))
                result = self.make(read_bytes(path), settings="ancestrix.common.MAX_BYTES = %d" % limit)
                self.assertEqual(result[0], status, result[2])
                if status:
                    self.assertEqual(result[2], "ancestrix-snapshot: %s: more than %d bytes once gunzipped, more "
                                                "than a snapshot that the kernel boots\n" %
                                     (os.path.join(self.dir.name, "dump"), limit))

    def test_published_class_names_over_the_limit_are_left_out(self):
        classes = ["OSObject", "A" * 127, "B" * 128, "IOPlatformExpertDevice"]
        dump = plistlib.dumps({"IOObjectClass": "OSObject",
                               "IOKitDiagnostics": {"Classes": {n: 1 for n in classes}},
                               "IORegistryEntryChildren": [EXPERT]}, sort_keys=False)
        status, _, err = self.make(dump)
        self.assertEqual(status, 0, err)
        self.assertIn("ancestrix-snapshot: %s: left out of the root's IOKitDiagnostics 1 class name longer than the "
                      "127 bytes that a class name may have: %s\n" % (os.path.join(self.dir.name, "dump"), "B" * 128),
                      err)
        made = read_plist(self.out)
        self.assertEqual(list(made["Registry"]["IOKitDiagnostics"]["Classes"]), ["OSObject", "A" * 127,
                                                                                 "IOPlatformExpertDevice"])
        status, _, report = run_tool(["-o", "IOPlatformExpertDevice"], self.out)
        self.assertEqual(status, 0, report)

    def test_nothing_the_kernel_refuses_reaches_the_snapshot_whichever_file_it_came_from(self):
        """A character that XML forbids in a superclass of a --classes file or
        of the atlas, or as an entity of a text dump saved as a web page, is
        replaced as in a dump; the snapshot boots."""
        dump = plistlib.dumps({"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [EXPERT]})
        page = ("%s<html><body><pre>\n+-o Root  &lt;class IORegistryEntry, id 0x1&gt;\n  | {\n"
                "  |   \"P\" = \"a%sb\"\n  | }\n  | \n  +-o Mac  &lt;class IOPlatformExpertDevice, id 0x2&gt;\n"
                "</pre></body></html>\n")
        cases = []
        for bad in ("\x01", "\x0c", "\ufffe"):
            classes = "OSObject\nIORegistryEntry OSObject\nIOPlatformExpertDevice Ax%sPE\nAx%sPE OSObject\n" % (
                bad, bad)
            cases.append(("--classes", bad, dump, classes, "classes.txt: replaced 2 characters that XML forbids in "
                          "2 strings"))
            atlas = hand_atlas([("17\t17.0.0\tM\tunknown", {"IOPlatformExpertDevice": "Ax%sPE" % bad,
                                                           "Ax%sPE" % bad: "OSObject", "IORegistryEntry": "OSObject",
                                                           "OSObject": None})])
            cases.append(("--atlas", bad, dump, atlas, "the class atlas %s: replaced 2 characters that XML forbids "
                          "in 2 strings" % os.path.join(self.dir.name, "classes.txt")))
        # Another machine's dump with chains as a --classes file.
        borrowed = plistlib.dumps({"IOObjectClass": "IORegistryEntry", "IORegistryEntryChildren": [
            {"IOObjectClass": "IOPlatformExpertDevice", "IOObjectInheritance": ["AxBAD", "IOPlatformExpertDevice"]}]})
        for bad in ("\x1b", "\ufffe"):
            cases.append(("--classes", "borrowed " + bad, dump, borrowed.replace(b"AxBAD", ("Ax%sPE" % bad).encode())
                          .decode("utf-8"), "classes.txt: replaced 1 character that XML forbids in 1 string"))
        for entity in ("&#12;", "&#x0c;", "&#X0C;"):
            for doctype in ("", "<!DOCTYPE html>\n"):
                cases.append(("--classes", entity, (page % (doctype, entity)).encode(), PLAIN_CLASSES,
                              "replaced 1 character that XML forbids in 1 string"))
        for option, bad, registry, given, note in cases:
            with self.subTest(option=option, character=bad, page=b"<html>" in registry):
                write(self.dir.name, "classes.txt", given.encode("utf-8"))
                status, _, err = self.make(registry, *(["--atlas", self.classes] if option == "--atlas" else []),
                                           classes=option == "--classes")
                self.assertEqual(status, 0, err)
                self.assertIn("ancestrix-snapshot: %s%s\n" % (self.dir.name + "/" if option == "--classes" and
                                                               note.startswith("classes") else "", note), err)
                status, _, err = run_tool(["IOPlatformExpertDevice"], self.out)
                self.assertEqual(status, 0, err)
                if registry is dump:
                    self.assertEqual(err, "Superclasses of IOPlatformExpertDevice:\n  Ax\ufffdPE\n  OSObject\n")
                else:
                    self.assertEqual(read_plist(self.out)["Registry"]["P"], "a\ufffdb")
        write(self.dir.name, "classes.txt", "OSObject\nIORegistryEntry OSObject\nIOPlatformExpertDevice OSObject\n")
        # Past a reader that would let one through, the writer refuses it:
        # nothing is written for the kernel to refuse.
        for bad in ("\x01", "\ufffe"):
            with self.subTest(writer=bad):
                status, stdout, err = self.make(
                    ("+-o Root  <class OSObject>\n  | {\n  |   \"P\" = \"a%sb\"\n  | }\n  | \n"
                     "  +-o Mac  <class IOPlatformExpertDevice>\n" % bad).encode("utf-8"),
                    settings="import ancestrix.common.characters as c; c.Replaced.in_bytes = lambda self, d, b: d")
                self.assertEqual((status, stdout), (1, ""))
                self.assertRegex(err, r"^ancestrix-snapshot: .*dump: the snapshot would hold %s, a character that XML "
                                      r"forbids and the kernel refuses, at byte \d+\n$" % re.escape(
                                          "\\x01" if bad == "\x01" else "\\ufffe"))
                self.assertFalse(os.path.exists(self.out))
        # What holds the end of a CDATA section, a tag and entities is written
        # so that the kernel reads it back as it was.
        value = "]]> <![CDATA[ x ]]> &amp; </string>"
        self.assertEqual(self.make(plistlib.dumps({"IOObjectClass": "OSObject", "P": value, value: "k",
                                                   "IORegistryEntryChildren": [EXPERT]})), (0, "", ""))
        self.assertIn(b"]]&gt;", read_bytes(self.out))
        self.assertEqual(run_tool(["OSObject"], self.out)[0], 0)
        made = read_plist(self.out)["Registry"]
        self.assertEqual((made["P"], made[value]), (value, "k"))

    def test_why_answers_for_what_the_kernel_boots_and_refuses_the_rest(self):
        registry = {"IOObjectClass": "OSObject"}
        refused = [
            ({"OSObject": {}, "A": {"Superclass": "B"}, "B": {"Superclass": "A"}}, registry,
             "the superclasses of A form a cycle"),
            ({"OSObject": {}, "A": {"Superclass": "B"}, "B": {"Superclass": "C"}, "C": {"Superclass": "A"}}, registry,
             "the superclasses of A form a cycle"),
            ({"OSObject": {}, "A": {"Superclass": 7}}, registry, "Classes.A.Superclass is not a string"),
            ({"OSObject": {}, "A": {"Superclass": "Z"}}, registry,
             "Classes.A.Superclass names Z, which the class table lacks"),
            ({"OSObject": {}, "A": {"Superclass": "OSObject", "Unknown": True}}, registry,
             "Classes.A: a class marked Unknown with a Superclass"),
            ({"OSObject": {}, "A": {"Unknown": 1}}, registry, "Classes.A.Unknown is not a boolean"),
            ({"OSObject": {}, "A": {"SuperclassSource": 1}}, registry, "Classes.A.SuperclassSource is not a string"),
            ({"OSObject": {}, "A": {"Super": "OSObject"}}, registry, "Classes.A: unknown key Super"),
            ({"OSObject": {}, "A": []}, registry, "Classes.A is not a dictionary"),
            ({"OSObject": {}, "A": {}}, dict(registry, IORegistryEntryChildren=[{"IOObjectClass": "Gone"}]),
             "an entry of the class Gone, which the class table lacks"),
            ({"OSObject": {}, "A": {}, "Extra": True}, registry, "unknown top-level key Extra"),
        ]
        snapshot = os.path.join(self.dir.name, "snapshot.plist")
        for classes, root, error in refused:
            with self.subTest(error=error):
                top = {"Classes": classes, "Registry": root}
                if "Extra" in classes:
                    top = {"Classes": {k: v for k, v in classes.items() if k != "Extra"}, "Registry": root,
                           "Extra": True}
                write(self.dir.name, "snapshot.plist", plistlib.dumps(top))
                self.assertEqual(run_tool(["A"], snapshot)[0], 65)
                self.assertEqual(run([ARGS.maker, "--why", "A", snapshot]),
                                 (1, "", "ancestrix-snapshot: %s: %s\n" % (snapshot, error)))
        # What the kernel boots: Unknown false is no mark; a source with a line
        # feed is one line, escaped.
        write(self.dir.name, "snapshot.plist", plistlib.dumps({"Classes": {
            "OSObject": {"SuperclassSource": "x\nOSObject: a root class (from y)"},
            "A": {"Unknown": False, "Superclass": "OSObject", "SuperclassSource": "classes a\nB: under C (from d)"}},
            "Registry": registry}))
        self.assertEqual(run_tool(["A"], snapshot), (0, "", "Superclasses of A:\n  OSObject\n"))
        self.assertEqual(run([ARGS.maker, "--why", "A", snapshot]), (0, (
            "A: under OSObject (from classes a\\x0aB: under C (from d))\n"
            "OSObject: a root class (from x\\x0aOSObject: a root class (from y))\n"), ""))
        # The file's own name is recorded, not the label that messages escape;
        # what XML forbids in it is replaced.
        for name, recorded in (("a\\b.txt", "a\\b.txt"), ("c\x01d.txt", "c\ufffdd.txt"),
                               ("e\nf.txt", "e\nf.txt")):
            with self.subTest(classes=name):
                classes = write(self.dir.name, name, "OSObject\nIORegistryEntry OSObject\nIOPlatformExpertDevice "
                                                     "OSObject\n")
                self.assertEqual(run([ARGS.maker, "--registry", write(self.dir.name, "dump.plist", plistlib.dumps(
                    {"IOObjectClass": "OSObject", "IORegistryEntryChildren": [EXPERT]})), "--classes", classes,
                                      self.out]), (0, "", ""))
                self.assertEqual(read_plist(self.out)["Classes"]["IOPlatformExpertDevice"]["SuperclassSource"],
                                 "classes " + os.path.join(self.dir.name, recorded))
                self.assertEqual(run_tool(["OSObject"], self.out)[0], 0)

    def test_names_with_control_characters_are_escaped_in_every_message(self):
        evil = "Evil  <count 0>\n+-o Fake  <count 999>"
        shown = "Evil  <count 0>\\x0a+-o Fake  <count 999>"
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": [
            EXPERT, {"IOObjectClass": evil}, {"IOObjectClass": "Back\\slash"}]})
        status, _, err = self.make(dump, "--unknown-as-root", "--no-atlas")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "ancestrix-snapshot: added 2 classes as root classes: %s, Back\\\\slash\n" % shown)
        # What --why says of the snapshot, one line a class.
        status, stdout, err = run([ARGS.maker, "--why", evil, self.out])
        self.assertEqual((status, stdout.count("\n"), err), (0, 1, ""))
        self.assertTrue(stdout.startswith(shown + ": a root class"), stdout)
        # In a refusal, and in the name of an input.
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": [
            EXPERT, {"IOObjectClass": evil, "IOObjectInheritance": [evil]},
            {"IOObjectClass": "Y", "IOObjectInheritance": [evil, "Y"]}]})
        write(self.dir.name, "classes.txt", "OSObject\nIOPlatformExpertDevice OSObject\nY OSObject\n")
        status, _, err = self.make(dump)
        self.assertEqual((status, err.count("\n")), (1, 1), err)
        self.assertRegex(err, "the superclass of Y: .* gave %s\n$" % re.escape(shown))
        registry = write(self.dir.name, "dump\nnamed", "not a dump")
        status, _, err = run([ARGS.maker, "--registry", registry, "--classes", self.classes, self.out])
        self.assertEqual((status, err), (1, "ancestrix-snapshot: %s: not a registry dump: neither ioreg's XML "
                                            "(ioreg -a), nor its text (lines of \"+-o\"), nor a registry explorer "
                                            "archive (.ioreg)\n" % registry.replace("\n", "\\x0a")))
        # An argument that argparse quotes in its error.
        for argv in ([ARGS.maker, "--registry", self.classes, "--classes", self.classes, "--bogus\nx", self.out],
                     [sys.executable, ARGS.atlas_maker, "--bogus\nx", self.out, self.classes]):
            with self.subTest(argv=argv[0]):
                status, _, err = run(argv)
                self.assertEqual(status, 2)
                self.assertTrue(err.endswith(": error: unrecognized arguments: --bogus\\x0ax\n"), err)
        # The atlas's name in the note of what it gave.
        atlas = write(self.dir.name, "atlas\nnamed", hand_atlas([("17\t17.0.0\tM\tunknown", {
            "IOPlatformExpertDevice": "OSObject", "OSObject": None})]))
        status, _, err = self.make(plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": [EXPERT]}),
                                   "--atlas", atlas, classes=False)
        self.assertEqual((status, err), (0, "ancestrix-snapshot: the class atlas %s gave the superclass of 2 classes (2 "
                                            "from Darwin 17), for Darwin 17, the atlas's newest, as the dump gives no "
                                            "Darwin version (no IOKitBuildVersion on its root entry); no class is "
                                            "still unknown\n" % atlas.replace("\n", "\\x0a")))

    def test_a_cr_only_text_dump_is_read_line_by_line(self):
        self.assertEqual(self.make(CHAIN_TEXT_DUMP.encode(), classes=False), (0, "", ""))
        lf = read_bytes(self.out)
        self.assertEqual(self.make(CHAIN_TEXT_DUMP.replace("\n", "\r").encode(), classes=False), (0, "", ""))
        self.assertEqual(read_bytes(self.out), lf)
        self.assertEqual(len(read_plist(self.out)["Registry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"]),
                         2)

    def test_forbidden_characters_are_counted_by_the_strings_that_hold_them(self):
        # The first line's name, two in one property, none in the third line, one
        # in the last: 4 characters in 3 strings, whatever the line ends.
        dump = ("+-o Ro\x01ot  <class IORegistryEntry, retain 1>\n  | {\n  |   \"a\" = \"\x02\x1f\"\n"
                "  |   \"b\" = \"plain\"\n  |   \"c\" = \"\x7f\x0b\"\n  | }\n"
                "  +-o Mac  <class IOPlatformExpertDevice, retain 1>\n")
        for end in ("\n", "\r\n", "\r"):
            with self.subTest(end=repr(end)):
                status, _, err = self.make(dump.replace("\n", end).encode())
                self.assertEqual((status, err), (0, "ancestrix-snapshot: replaced 4 characters that XML forbids in 3 "
                                                    "strings\n"))
                registry = read_plist(self.out)["Registry"]
                self.assertEqual((registry["IORegistryEntryName"], registry["a"], registry["b"], registry["c"]),
                                 ("Ro\ufffdot", "\ufffd\ufffd", "plain", "\x7f\ufffd"))

    def test_an_empty_class_name_is_refused(self):
        dump = plistlib.dumps({"IOObjectClass": "OSObject", "IORegistryEntryChildren": [EXPERT, {"IOObjectClass": ""}]})
        self.assertEqual(self.make(dump), (1, "", "ancestrix-snapshot: %s: IORegistryEntryChildren[1]: an empty class "
                                                  "name, which no class has\n" % os.path.join(self.dir.name, "dump")))


# Runs the program at sys.argv[1] as Python VERSION (sys.argv[2], "3.7.3")
# would, as far as sys.version_info tells.
OLD_PYTHON = """import runpy, sys
program, version = sys.argv[1], sys.argv[2]
sys.argv[1:] = sys.argv[3:]
sys.version_info = tuple(int(part) for part in version.split(".")) + ("final", 0)
runpy.run_path(program, run_name="__main__")
"""


class PythonVersion(unittest.TestCase):
    """The tools check the Python that runs them before anything else, and
    below 3.8 say so in one line, with a status of their own."""

    def test_the_check_says_which_version_is_needed(self):
        sys.path.insert(0, ARGS.maker)   # the package, from the zipapp itself
        self.addCleanup(sys.path.remove, ARGS.maker)
        import ancestrix
        line = ("x: needs Python 3.8 or later, and this is Python %s (/usr/bin/python3); on a Mac, install the "
                "Command Line Tools (xcode-select --install: those of Xcode 12 and later have 3.8 or later) or a "
                "Python from python.org")
        for version, too_old in [((2, 7, 18), True), ((3, 6, 9), True), ((3, 7, 3), True), ((3, 7, 99), True),
                                 ((3, 8, 0), False), ((3, 8, 9), False), ((3, 12, 1), False), ((4, 0, 0), False)]:
            with self.subTest(version=version):
                got = ancestrix.python_too_old("x", version + ("final", 0), "/usr/bin/python3")
                self.assertEqual(got, line % ".".join(map(str, version)) if too_old else None)

    def test_each_tool_run_by_an_older_python_stops_first(self):
        with tempfile.TemporaryDirectory() as tmp:
            runner = write(tmp, "old_python.py", OLD_PYTHON)
            for name, program in [("ancestrix-snapshot", ARGS.maker), ("ancestrix-atlas", ARGS.atlas_maker),
                                  ("ancestrix-diff", os.path.join(os.path.dirname(ARGS.maker), "ancestrix-diff")),
                                  ("ancestrix-view", os.path.join(os.path.dirname(ARGS.maker), "ancestrix-view"))]:
                for version, status in [("3.7.3", 69), ("3.8.0", 2)]:
                    with self.subTest(name=name, version=version):
                        # No operand: a usage error (2), once the version will do.
                        got, out, err = run([sys.executable, runner, program, version])
                        self.assertEqual((got, out), (status, ""), err)
                        if status == 69:
                            self.assertEqual(err, "%s: needs Python 3.8 or later, and this is Python 3.7.3 (%s); "
                                                  "on a Mac, install the Command Line Tools (xcode-select "
                                                  "--install: those of Xcode 12 and later have 3.8 or later) or a "
                                                  "Python from python.org\n" % (name, sys.executable))
                        else:
                            self.assertNotIn("needs Python", err)


def main():
    global ARGS, EMULATOR
    argv = sys.argv[1:]
    if "--" in argv:
        EMULATOR = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser()
    for option in ("--maker", "--tool", "--legacy-dir", "--probe", "--gen", "--sample", "--atlas-maker"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args(argv)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
