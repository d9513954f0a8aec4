#!/usr/bin/env python3
# End-to-end tests of ancestrix-diff, the packed build. Two small machines, OLD
# and NEW, that differ in every kind of way the comparison tells, are written
# in each form of dump (ioreg's XML and text, the registry explorer's archive,
# a snapshot); the comparison must tell what each form gives, of one form or
# of two, and nothing that a form does not tell.
#
#   diff_test.py [unittest names] --diff PATH --maker PATH
import argparse
import copy
import gzip
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from cut_pipe import LONG_OUTPUT, run_into_cut_pipe
from keyed_archive import KeyedArchive

ARGS = None


def run(argv, stdin=None, stdout=subprocess.PIPE):
    done = subprocess.run(argv, input=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=600)
    out = done.stdout.decode("utf-8") if done.stdout is not None else None
    return done.returncode, out, done.stderr.decode("utf-8")


def diff(*args, **kwargs):
    return run([ARGS.diff] + list(args), **kwargs)


# A machine: each entry its name, location, class chain (own class first, up to
# OSObject), bundle and properties, and its children.
def entry(name, chain, loc=None, bundle=None, children=(), **props):
    return {"name": name, "loc": loc, "chain": chain, "bundle": bundle, "props": props, "children": list(children)}


SERVICE = ["IOService", "IORegistryEntry", "OSObject"]
MEDIA = ["IOMedia", "IOStorage"] + SERVICE


def old_machine():
    return entry("Root", ["IORegistryEntry", "OSObject"], bundle="com.apple.kernel", children=[
        entry("Mac", ["IOPlatformExpertDevice"] + SERVICE, loc="0", model=b"Mac\0", serial="A1", n=-2, old=True,
              children=[
                  entry("Disk", MEDIA, bundle="com.apple.storage", Size=1, Whole=True),
                  entry("Disk", MEDIA, bundle="com.apple.storage", Size=2),
                  entry("Port", ["IOPort"] + SERVICE, loc="1", bundle="com.old"),
                  entry("Bar", ["IOBar"] + SERVICE),
                  entry("Gone", ["IOGone"] + SERVICE),
              ])])


def new_machine():
    return entry("Root", ["IORegistryEntry", "OSObject"], bundle="com.apple.kernel", children=[
        entry("Mac", ["IOPlatformExpertDevice"] + SERVICE, loc="0", model=b"Mac\0", serial="B2", n=-2, new=7,
              children=[
                  entry("Disk", MEDIA, bundle="com.apple.storage", Size=1, Whole=True),
                  entry("Disk", ["IOPartition"] + MEDIA, Size=2),
                  entry("Port", ["IOPort"] + SERVICE, loc="1", bundle="com.new"),
                  entry("Bar", ["IOBar", "IOStorage"] + SERVICE),
                  entry("Foo", ["IOFoo"] + SERVICE, loc="2"),
              ])])


# What OLD and NEW differ in, where a form tells all.
EXPECTED = {
    "classes": {
        "added": ["IOFoo", "IOPartition"],
        "removed": ["IOGone"],
        "superclass": [{"class": "IOBar", "old": "IOService", "new": "IOStorage"}],
        "bundle": [{"class": "IOPort", "old": "com.old", "new": "com.new"}],
        "count": [{"class": "IOMedia", "old": 2, "new": 1}],
    },
    "entries": {
        "added": ["IOService:/Foo@2"],
        "removed": ["IOService:/Gone"],
        "class": [{"path": "IOService:/Disk\\[2]", "old": "IOMedia", "new": "IOPartition"}],
    },
    "properties": {
        "added": [{"path": "IOService:/", "key": "new", "new": 7}],
        "removed": [{"path": "IOService:/", "key": "old", "old": True}],
        "changed": [{"path": "IOService:/", "key": "serial", "old": "A1", "new": "B2"}],
    },
}


def expected(bundles=True, superclasses=True, locations=True):
    """EXPECTED without what a form does not tell."""
    result = json.loads(json.dumps(EXPECTED))
    if not bundles:
        result["classes"]["bundle"] = []
    if not superclasses:
        result["classes"]["superclass"] = []
    if not locations:
        result = json.loads(json.dumps(result).replace("@0", "").replace("@2", ""))
    return result


def walk(root):
    stack = [root]
    while stack:
        e = stack.pop()
        yield e
        stack.extend(reversed(e["children"]))


def counts(root):
    """The live counts that the kernel publishes: each class named, with its
    number of entries."""
    result = {}
    for e in walk(root):
        for c in e["chain"]:
            result.setdefault(c, 0)
    for e in walk(root):
        result[e["chain"][0]] += 1
    return result


def full_name(e):
    return e["name"] + ("@" + e["loc"] if e["loc"] else "")


def as_xml(root, inheritance=True, diagnostics=True, retain=1):
    """ioreg -a -l (-i): no locations, no bundles; the entry's state as keys."""
    def convert(e, depth):
        d = {"IOObjectClass": e["chain"][0], "IORegistryEntryName": e["name"],
             "IORegistryEntryID": 4294967296 + depth, "IOObjectRetainCount": retain + depth}
        if inheritance:
            d["IOObjectInheritance"] = list(reversed(e["chain"][:-1]))
        d.update(e["props"])
        if depth == 0 and diagnostics:
            d["IOKitDiagnostics"] = {"Classes": counts(root), "Instance allocation": retain}
        if e["children"]:
            d["IORegistryEntryChildren"] = [convert(c, depth + 1) for c in e["children"]]
        return d
    return plistlib.dumps(convert(root, 0), fmt=plistlib.FMT_XML)


def text_value(v):
    if isinstance(v, bool):
        return "Yes" if v else "No"
    if isinstance(v, int):
        return str(v % (1 << 64))  # ioreg prints numbers unsigned
    if isinstance(v, str):
        return '"%s"' % v
    if isinstance(v, bytes):
        return "<%s>" % v.hex()
    if isinstance(v, dict):
        return "{%s}" % ",".join('"%s"=%s' % (k, text_value(x)) for k, x in v.items())
    return "(%s)" % ",".join(text_value(x) for x in v)


def as_text(root, inheritance=True, retain=1):
    """ioreg -l -w0 (-i): each name with its location; no bundles."""
    lines = []

    def add(e, depth):
        chain = ":".join(reversed(e["chain"][:-1])) if inheritance else e["chain"][0]
        lines.append("  " * depth + "+-o %s  <class %s, id 0x10000%04x, registered, retain %d>" %
                     (full_name(e), chain, len(lines), retain + depth))
        props = dict(e["props"])
        if depth == 0:
            props["IOKitDiagnostics"] = {"Classes": counts(root)}
        if props:
            pad = "  " * (depth + 1)
            lines.append(pad + "| {")
            lines.extend(pad + '|   "%s" = %s' % (k, text_value(v)) for k, v in props.items())
            lines.append(pad + "| }")
        for c in e["children"]:
            add(c, depth + 1)
    add(root, 0)
    return "\n".join(lines) + "\n"


def as_archive(root, retain=1, empty_bundle=()):
    """The registry explorer's .ioreg: a keyed archive of every entry, with
    its chain, bundle, location in each plane and properties."""
    archive = KeyedArchive()
    add, array, dictionary = archive.add, archive.array, archive.dictionary
    rex = archive.archived_class("RexRegistryEntry")
    entries = list(walk(root))
    refs = {id(e): add(None) for e in entries}
    for e in entries:
        props = dict(e["props"])
        if e is root:
            props["IOKitDiagnostics"] = {"Classes": counts(root)}
        location = add(e["loc"]) if e["loc"] else plistlib.UID(0)
        archive.place(refs[id(e)], {
            "$class": rex, "name": add(e["name"]), "location": location,
            "bundleID": add("" if e["chain"][0] in empty_bundle else e["bundle"]) if e["bundle"] else plistlib.UID(0),
            "inheritance": array(add(c) for c in e["chain"]),
            "properties": plistlib.dumps(props, fmt=plistlib.FMT_XML),
            "childrenInPlanes": dictionary([("IOService", array(refs[id(c)] for c in e["children"]))]),
            "namesInPlanes": dictionary([("IOService", add(e["name"])), ("IODeviceTree", add("other"))]),
            "locationsInPlanes": dictionary([("IOService", location)] if e["loc"] else []),
            "kernelRetainCount": retain, "isRegistryRoot": e is root, "isActive": True, "entryTag": 1})
    store = add({"$class": archive.archived_class("RexDataStore"), "dataStoreVersion": 1,
                 "registryPlanes": array([add("IOService")]), "registryEntries": array(refs.values())})
    return archive.bytes(store)


def as_snapshot(root, unknown=(), no_bundle=(), extra=()):
    """A snapshot as the maker writes one: names with their locations; the
    classes in UNKNOWN marked Unknown, those in NO_BUNDLE with the empty bundle;
    the classes of EXTRA added as Unknown classes that nothing else names."""
    classes = {name: {"Unknown": True} for name in extra}
    for e in walk(root):
        chain = e["chain"]
        for i, c in enumerate(chain):
            if c in unknown:
                classes[c] = {"Unknown": True}
                continue
            info = classes.setdefault(c, {})
            if i + 1 < len(chain):
                info["Superclass"] = chain[i + 1]
            info["SuperclassSource"] = "dump"
        if e["bundle"] and chain[0] not in unknown:
            classes[chain[0]]["BundleIdentifier"] = "" if chain[0] in no_bundle else e["bundle"]

    def convert(e):
        d = {"IOObjectClass": e["chain"][0], "IORegistryEntryName": full_name(e)}
        d.update(e["props"])
        if e is root:
            d["IOKitDiagnostics"] = {"Classes": counts(root)}
        if e["children"]:
            d["IORegistryEntryChildren"] = [convert(c) for c in e["children"]]
        return d
    return plistlib.dumps({"Classes": classes, "Registry": convert(root)}, fmt=plistlib.FMT_XML)


# Each form: how to write a machine in it, and what it tells of the differences.
def as_robre(root):
    """The chains alone, as the archive robre/ioreg-archive keeps them: each
    line "+-o NAME class: CHAIN", the chain root first, without OSObject."""
    lines = []

    def add(e, depth):
        lines.append("  " * depth + "+-o %s class: %s" % (full_name(e), ":".join(reversed(e["chain"][:-1]))))
        for c in e["children"]:
            add(c, depth + 1)
    add(root, 0)
    return ("\n".join(lines) + "\n").encode("utf-8")


FORMS = {
    "xml": (lambda m, **k: as_xml(m, **k), dict(bundles=False, locations=False)),
    "text": (lambda m, **k: as_text(m, **k).encode("utf-8"), dict(bundles=False)),
    "ioreg": (lambda m, **k: as_archive(m, **k), {}),
    "snapshot": (lambda m, **k: as_snapshot(m), {}),
}


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def form(self, form, machine, name, **kwargs):
        return self.write(name, FORMS[form][0](machine, **kwargs))

    def json_diff(self, *args):
        status, out, err = diff("--json", *args)
        self.assertNotIn("Traceback", err)
        return status, (json.loads(out) if out else None), err


class DiffEachKind(Base):
    def test_each_kind_of_difference_in_each_form_and_across_forms(self):
        # Each form against itself, then pairs of forms that tell the same
        # paths; the old and new retain counts and ids differ, which is no
        # difference.
        pairs = [(f, f) for f in FORMS] + [("ioreg", "text"), ("text", "snapshot"), ("snapshot", "ioreg")]
        for old_form, new_form in pairs:
            with self.subTest(old=old_form, new=new_form):
                old = self.form(old_form, old_machine(), "old." + old_form)
                new = self.form(new_form, new_machine(), "new." + new_form, **({"retain": 5} if new_form in
                                                                              ("xml", "text", "ioreg") else {}))
                tells = dict(bundles=True, locations=True)
                for form in (old_form, new_form):
                    for k, v in FORMS[form][1].items():
                        tells[k] = tells[k] and v
                status, got, err = self.json_diff("-p", old, new)
                self.assertEqual((status, got, err), (1, expected(**tells), ""))
                # Without -p, no properties key.
                status, got, err = self.json_diff(old, new)
                want = expected(**tells)
                del want["properties"]
                self.assertEqual((status, got), (1, want))

    def test_a_machine_against_itself_in_each_form_is_no_difference(self):
        for form in FORMS:
            with self.subTest(form=form):
                one = self.form(form, new_machine(), "one." + form)
                two = self.form(form, new_machine(), "two." + form,
                                **({"retain": 9} if form in ("xml", "text", "ioreg") else {}))
                status, out, err = diff("-p", one, two)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, "classes: 0 added, 0 removed, 0 superclass changed, 0 bundle changed, "
                                      "0 count changed; entries: 0 added, 0 removed, 0 class changed; "
                                      "properties: 0 added, 0 removed, 0 changed\n")

    def test_an_archive_against_the_snapshot_made_from_it_is_no_difference(self):
        archive = self.form("ioreg", old_machine(), "mac.ioreg")
        snapshot = os.path.join(self.dir.name, "mac.plist")
        status, _, err = run([ARGS.maker, "--registry", archive, snapshot])
        self.assertEqual(status, 0, err)
        for a, b in ((archive, snapshot), (snapshot, archive)):
            with self.subTest(old=a):
                status, got, err = self.json_diff("-p", a, b)
                self.assertEqual((status, err), (0, ""))
                self.assertFalse(any(v for group in got.values() for v in group.values()), got)
        # The snapshot keeps each location in the entry's name, as the text does.
        with open(snapshot, "rb") as f:
            made = plistlib.load(f)
        self.assertEqual([c["IORegistryEntryName"] for c in made["Registry"]["IORegistryEntryChildren"]], ["Mac@0"])

    def test_the_same_machine_as_text_and_as_archive_differs_in_nothing_the_text_tells(self):
        # The text without -i tells no superclass and no bundle; its numbers
        # are unsigned where the archive's are signed.
        text = self.write("mac.txt", as_text(old_machine(), inheritance=False).encode("utf-8"))
        archive = self.form("ioreg", old_machine(), "mac.ioreg")
        with open(text, "rb") as f:
            self.assertIn(b'"n" = 18446744073709551614', f.read())
        status, got, err = self.json_diff("-p", text, archive)
        self.assertEqual((status, err), (0, ""))
        self.assertFalse(any(v for group in got.values() for v in group.values()), got)
        # Against NEW's archive, all but the superclass and the bundle.
        status, got, err = self.json_diff("-p", text, self.form("ioreg", new_machine(), "new.ioreg"))
        self.assertEqual((status, got), (1, expected(bundles=False, superclasses=False)))


    def test_the_chains_alone_tell_the_classes_and_the_entries(self):
        # No class dictionary, bundle, live count or property: those are not
        # differences (a class is missing only where a dictionary says so).
        old = self.write("old.txt", as_robre(old_machine()))
        new = self.write("new.txt", as_robre(new_machine()))
        want = expected(bundles=False)
        want["classes"].update(added=[], removed=[], count=[])
        want["properties"] = {"added": [], "removed": [], "changed": []}
        for other in (new, self.form("ioreg", new_machine(), "new.ioreg")):
            with self.subTest(new=other):
                status, got, err = self.json_diff("-p", old, other)
                self.assertEqual((status, err), (1, ""))
                if other == new:
                    self.assertEqual(got, want)
                else:
                    self.assertEqual(got["classes"]["superclass"], want["classes"]["superclass"])
                    self.assertEqual(got["entries"], want["entries"])


class DiffUnknown(Base):
    def test_what_one_side_does_not_tell_is_no_difference(self):
        cases = [
            # IOBar Unknown on the old side: its superclass is not compared,
            # nor is the bundle that the old side gives as "".
            ("unknown superclass, empty bundle", as_snapshot(old_machine(), unknown={"IOBar"}, no_bundle={"IOPort"}),
             dict(superclass=[], bundle=[]), as_archive(new_machine())),
            # Without IOKitDiagnostics, no count, and no class dictionary: its
            # classes are still named by the entries' chains, but a class it
            # does not name is not told missing (no class added); IOGone,
            # which it names, is missing from NEW's dictionary.
            ("no live counts", as_xml(old_machine(), diagnostics=False), dict(count=[], bundle=[], added=[]),
             as_xml(new_machine())),
            # The other side of it: NEW without a dictionary tells no class removed.
            ("no live counts on the new side", as_xml(old_machine()), dict(count=[], bundle=[], removed=[]),
             as_xml(new_machine(), diagnostics=False)),
            ("empty bundle in an archive", as_archive(old_machine(), empty_bundle={"IOPort"}), dict(bundle=[]),
             as_archive(new_machine())),
        ]
        for name, data, unknown, new in cases:
            with self.subTest(name):
                old, new = self.write("old", data), self.write("new", new)
                status, got, _ = self.json_diff(old, new)
                want = expected(locations=not name.startswith("no live counts"))
                del want["properties"]
                want["classes"].update(unknown)
                self.assertEqual((status, got), (1, want))

    def test_a_class_told_on_both_sides_with_another_superclass_is_a_difference(self):
        # The other side of the edge: the same two, IOBar told on both.
        old = self.write("old", as_snapshot(old_machine(), unknown={"IOGone"}))
        status, got, _ = self.json_diff(old, self.form("ioreg", new_machine(), "new.ioreg"))
        self.assertEqual(got["classes"]["superclass"], EXPECTED["classes"]["superclass"])
        self.assertEqual(got["classes"]["bundle"], EXPECTED["classes"]["bundle"])

    def test_an_unknown_class_is_still_a_class_of_the_registry(self):
        # Named by the class table alone: no entry is of it, no class below it.
        with_ghost = self.write("ghost.plist", as_snapshot(old_machine(), extra=["IOGhost"]))
        without = self.write("old.plist", as_snapshot(old_machine()))
        status, got, _ = self.json_diff(with_ghost, without)
        self.assertEqual((status, got["classes"]["removed"], got["classes"]["superclass"]), (1, ["IOGhost"], []))

    def test_an_array_of_ioreg_r_adds_no_root_to_the_paths(self):
        mac = json.loads(json.dumps({"IOObjectClass": "IOMedia", "IORegistryEntryName": "Disk"}))
        one = self.write("one.plist", plistlib.dumps([mac], fmt=plistlib.FMT_XML))
        # An entry without a name is named by its class.
        two = self.write("two.plist", plistlib.dumps([mac, mac, {"IOObjectClass": "IOStorage"}],
                                                     fmt=plistlib.FMT_XML))
        status, got, _ = self.json_diff(one, two)
        # Neither array has a class dictionary: no class is told added.
        self.assertEqual((status, got["entries"]["added"], got["classes"]["added"], got["classes"]["count"]),
                         (1, ["IOService:/Disk\\[2]", "IOService:/IOStorage"], [], []))


class DiffPaths(Base):
    def test_siblings_of_one_name_are_told_apart_by_a_mark_no_name_holds(self):
        # Below the platform device (IOService:/), the 2nd and later siblings
        # of one name are marked \[N], which no name can hold (a backslash in
        # a name is doubled, a slash written \/).
        def machine(*children):
            return entry("Root", ["IORegistryEntry", "OSObject"], children=[
                entry("Mac", ["IOPlatformExpertDevice"] + SERVICE, children=[
                    entry(n, MEDIA if c == "IOMedia" else [c] + MEDIA, children=[entry(k, MEDIA) for k in kids])
                    for n, c, kids in children])])
        disk = ("Disk", "IOMedia", ())
        cases = [
            ((disk, disk), (disk, disk, disk), {"added": ["IOService:/Disk\\[3]"], "removed": [], "class": []}),
            ((disk, disk), (disk,), {"added": [], "removed": ["IOService:/Disk\\[2]"], "class": []}),
            ((disk, disk), (disk, ("Disk", "IOPart", ())),
             {"added": [], "removed": [],
              "class": [{"path": "IOService:/Disk\\[2]", "old": "IOMedia", "new": "IOPart"}]}),
            # A sibling named Disk[2] is not the second Disk.
            ((disk, ("Disk[2]", "IOMedia", ())), (disk, disk, ("Disk[2]", "IOMedia", ())),
             {"added": ["IOService:/Disk\\[2]"], "removed": [], "class": []}),
            # A name with a slash is one entry, not an entry below another;
            # the entry below an added entry is counted, not listed.
            ((("A/B", "IOMedia", ()),), (("A", "IOMedia", ("B",)),),
             {"added": ["IOService:/A"], "removed": ["IOService:/A\\/B"], "class": []}),
            ((("A\\", "IOMedia", ()),), (("A\\", "IOMedia", ()),), {"added": [], "removed": [], "class": []}),
        ]
        for old, new, want in cases:
            with self.subTest(old=old, new=new):
                for form in ("ioreg", "text"):
                    status, got, _ = self.json_diff(self.form(form, machine(*old), "old." + form),
                                                    self.form(form, machine(*new), "new." + form))
                    self.assertEqual((status, got["entries"]), (1 if any(want.values()) else 0, want))
        status, out, _ = diff(self.form("ioreg", machine(("A/B", "IOMedia", ())), "a.ioreg"),
                              self.form("ioreg", machine(("A", "IOMedia", ("B", "C"))), "b.ioreg"))
        self.assertIn("\n+ IOService:/A (and 2 entries below it)\n", out)
        self.assertIn("\n- IOService:/A\\/B\n", out)

    def test_a_deep_tree_costs_no_recursion(self):
        # Deeper than Python's own limit of recursion.
        leaf = top = entry("Leaf", MEDIA)
        for i in range(1500):
            top = entry("Node", SERVICE, children=[top])
        root = entry("Root", ["IORegistryEntry", "OSObject"], children=[top])
        old = self.write("deep.ioreg", as_archive(root))
        leaf["chain"] = ["IOPart"] + MEDIA
        new = self.write("deep2.ioreg", as_archive(root))
        status, got, err = self.json_diff(old, new)
        self.assertEqual(status, 1, err)
        # The first Node is the platform device, IOService:/.
        self.assertEqual(got["entries"]["class"], [{"path": "IOService:/" + "/".join(["Node"] * 1499 + ["Leaf"]),
                                                    "old": "IOMedia", "new": "IOPart"}])


class DiffOutput(Base):
    def test_text_summary_sections_marks_and_order(self):
        old = self.form("ioreg", old_machine(), "old.ioreg")
        new = self.form("ioreg", new_machine(), "new.ioreg")
        status, out, err = diff("-p", old, new)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out, """\
classes: 2 added, 1 removed, 1 superclass changed, 1 bundle changed, 1 count changed; \
entries: 1 added, 1 removed, 1 class changed; properties: 1 added, 1 removed, 1 changed

Classes added:
+ IOFoo
+ IOPartition

Classes removed:
- IOGone

Classes with another superclass:
~ IOBar: IOService -> IOStorage

Classes with another bundle:
~ IOPort: com.old -> com.new

Classes with another live count:
~ IOMedia: 2 -> 1

Entries added:
+ IOService:/Foo@2

Entries removed:
- IOService:/Gone

Entries of another class:
~ IOService:/Disk\\[2]: IOMedia -> IOPartition

Properties added:
+ IOService:/: "new" = 7

Properties removed:
- IOService:/: "old" = Yes

Properties changed:
~ IOService:/: "serial" = "A1" -> "B2"
""")

    def test_values_and_names_on_one_line(self):
        controls = [{"name": "fan %d" % i, "about": "x" * 60, "target-value": 1} for i in range(4)]
        old = entry("Root", ["IORegistryEntry", "OSObject"], children=[entry("Mac", SERVICE, children=[
            entry("A\nB", SERVICE, data=b"\x00\xff", deep={"k": [1, "x"]}, long="y" * 300, root=True,
                  IOHWControls=controls, fit="f" * 198, over="o" * 199, slash="v\\x7f1")])])
        new = copy.deepcopy(old)
        changed_controls = copy.deepcopy(controls)
        changed_controls[3]["target-value"] = 2
        new["children"][0]["children"][0]["props"] = {
            "data": b"\x01", "deep": {"k": [2]}, "long": "z" * 300, "root": False, "IOHWControls": changed_controls,
            "fit": "g" * 198, "over": "p" * 199, "slash": "v\x7f1"}
        new["children"][0]["chain"] = new["children"][0]["children"][0]["chain"] = ["IOService"]
        status, out, _ = diff("-p", self.write("a", as_snapshot(old)), self.write("b", as_snapshot(new)))
        self.assertEqual(status, 1)
        lines = out.split("\n")
        where = "~ IOService:/A\\x0aB: "
        self.assertIn(where + '"data" = <00ff> -> <01>', lines)
        # A change inside a nested value: its key path, and what is there.
        self.assertIn(where + '"deep"."k"[0] = 1 -> 2', lines)
        self.assertIn(where + '"IOHWControls"[3]."target-value" = 1 -> 2', lines)
        self.assertIn(where + '"root" = Yes -> No', lines)
        self.assertIn("~ IOService: IORegistryEntry -> none (a root class)", lines)
        # 200 characters are printed whole; 201 are cut after 200.
        self.assertIn(where + '"fit" = "%s" -> "%s"' % ("f" * 198, "g" * 198), lines)
        self.assertIn(where + '"over" = "%s... (cut; --json gives it whole) -> "%s... (cut; --json gives it whole)'
                      % ("o" * 199, "p" * 199), lines)
        self.assertIn(where + '"long" = "%s... (cut; --json gives it whole) -> "%s... (cut; --json gives it '
                      'whole)' % ("y" * 199, "z" * 199), lines)
        # A backslash is doubled, so that it cannot look like an escaped character.
        self.assertIn(where + '"slash" = "v\\\\x7f1" -> "v\\x7f1"', lines)
        status, got, _ = self.json_diff("-p", self.write("a", as_snapshot(old)), self.write("b", as_snapshot(new)))
        changed = {c["key"]: (c["old"], c["new"]) for c in got["properties"]["changed"]}
        self.assertEqual(changed["data"], ("<00ff>", "<01>"))
        self.assertEqual(changed["long"], ("y" * 300, "z" * 300))
        self.assertEqual(changed["root"], (True, False))
        self.assertEqual(changed["IOHWControls"], (controls, changed_controls))

    def test_deeply_nested_values(self):
        # Compared and written as text without recursion at any depth; as
        # JSON at a depth the kernel boots, and refused in one line far beyond it.
        for depth, status in ((600, 1), (20000, 2)):
            with self.subTest(depth=depth):
                def snapshot(last):
                    # Written by hand: the platform's writer recurses.
                    deep = "<array>" * depth + "<integer>%d</integer>" % last + "</array>" * depth
                    return ('<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
                            '<key>Classes</key><dict><key>OSObject</key><dict/><key>IOService</key><dict>'
                            '<key>Superclass</key><string>OSObject</string></dict></dict>'
                            '<key>Registry</key><dict><key>IOObjectClass</key><string>OSObject</string>'
                            '<key>IORegistryEntryChildren</key><array><dict><key>IOObjectClass</key>'
                            '<string>IOService</string><key>deep</key>%s</dict></array></dict></dict></plist>'
                            % deep).encode("ascii")
                a, b = self.write("a", snapshot(0)), self.write("b", snapshot(1))
                got, out, err = diff("-p", a, b)
                self.assertEqual((got, err), (1, ""))
                self.assertIn('"deep"%s = 0 -> 1' % ("[0]" * depth), out)
                for args in (("-p", "--json", a, b),):
                    got, out, err = diff(*args)
                    self.assertEqual(got, status, err)
                    if status == 1:
                        self.assertIn('"deep"', out)
                    else:
                        self.assertEqual(err, "ancestrix-diff: a property nested too deeply to be written "
                                              "(thousands of levels)\n")
                self.assertEqual(diff(a, b)[0], 0)

    def test_an_integer_and_a_boolean_are_not_the_same(self):
        def machine(value):
            return entry("Root", ["IORegistryEntry", "OSObject"], children=[entry("A", SERVICE, v=value)])
        nan = float("nan")
        for old, new, differs in ((1, True, True), (0, False, True), (-1, 18446744073709551615, False),
                                  (1, 1.0, True), (2, 3, True), (nan, nan, False), (nan, 0.5, True)):
            with self.subTest(old=old, new=new):
                status, got, _ = self.json_diff("-p", self.write("a", as_snapshot(machine(old))),
                                                self.write("b", as_snapshot(machine(new))))
                self.assertEqual((status, len(got["properties"]["changed"])), (1, 1) if differs else (0, 0))
                if differs and old != old:
                    # JSON has no NaN: it is written as text.
                    self.assertEqual(got["properties"]["changed"][0]["old"], "nan")

    def dot_nodes(self, out):
        """The classes of a graph of -d, each with its mark ("+", "-", "~" or
        "") and colour, whether a node of its own, a box's row or a grid's."""
        found = {}
        for line in out.split("\n"):
            if " -> " in line or "[label=" not in line:
                continue
            if "label=<<table" not in line:
                label = line.split('[label="', 1)[1].split('", color=')[0]
                colour = line.split('color="', 1)[1].split('"')[0]
                sign, _, name = label.partition(" ") if label[:2] in ("+ ", "- ", "~ ") else ("", "", label)
                found[name.split(" (was under ")[0]] = (sign, colour)
                continue
            for cell in re.findall(r'<td align="left">(?:<font color="([a-z]+)">)?((?:&#160;)*)([^<]*)', line):
                colour, _, text = cell
                if not text:
                    continue
                sign, _, name = text.partition(" ") if text[:2] in ("+ ", "- ", "~ ") else ("", "", text)
                found[name.split(" (was under ")[0]] = (sign, colour or None)
        return found

    def test_dot_marks_the_changes_and_draws_their_ancestors_only(self):
        old = self.form("ioreg", old_machine(), "old.ioreg")
        new = self.form("ioreg", new_machine(), "new.ioreg")
        status, out, err = diff("-d", old, new)
        self.assertEqual((status, err), (1, ""))
        self.assertTrue(out.startswith("digraph changes {\n") and out.endswith("}\n"), out)
        self.assertEqual(self.dot_nodes(out), {
            "IOFoo": ("+", "darkgreen"), "IOPartition": ("+", "darkgreen"), "IOGone": ("-", "red"),
            "IOBar": ("~", "blue"), "IOMedia": ("", "black"), "IOStorage": ("", "black"),
            "IOService": ("", "black"), "IORegistryEntry": ("", "black"), "OSObject": ("", "black")})
        self.assertIn('  "IOBar" [label="~ IOBar (was under IOService)", color="blue", fontcolor="blue", '
                      'style="bold"];', out)
        # Every edge from a superclass to its subclass, as ancestrix-tree -d draws them.
        self.assertIn('  "IOStorage" -> "IOBar" [color="blue", style="bold"];', out)
        self.assertIn('  "IOService" -> "IOBar" [color="gray", style="dashed", label="old"];', out)
        self.assertIn('  "IOService" -> "IOStorage" [color="black", style="solid"];', out)
        self.assertIn('  "OSObject" -> "IORegistryEntry" [color="black", style="solid"];', out)
        self.assertIn("class removed", out.split("label=<", 1)[1].split(">;", 1)[0])
        # -a draws every class, the removed ones among them.
        status, everything, _ = diff("-d", "-a", old, new)
        drawn = self.dot_nodes(everything)
        self.assertEqual(drawn["IOGone"], ("-", "red"))
        self.assertEqual(drawn["IOPort"], ("", "black"))
        self.assertEqual(drawn["IOPlatformExpertDevice"], ("", "black"))
        self.assertNotIn('"IOPort"', out)
        # The old superclass is drawn with its ancestors, though it changed in nothing.
        def machine(chain):
            return entry("Root", ["IORegistryEntry", "OSObject"], children=[
                entry("X", chain + SERVICE), entry("A", ["IOA", "IOOld"] + SERVICE), entry("B", ["IONew"] + SERVICE)])
        status, moved, _ = diff("-d", self.write("a", as_snapshot(machine(["IOX", "IOOld"]))),
                                self.write("b", as_snapshot(machine(["IOX", "IONew"]))))
        self.assertIn('  "IOOld" -> "IOX" [color="gray", style="dashed", label="old"];', moved)
        self.assertIn('  "IOService" -> "IOOld" [color="black", style="solid"];', moved)
        self.assertEqual(self.dot_nodes(moved)["IOOld"], ("", "black"))
        self.assertNotIn('"IOA"', moved)
        # Nothing changed: no class at all.
        status, same, _ = diff("-d", old, old)
        self.assertEqual(status, 0)
        self.assertEqual(self.dot_nodes(same), {})

    def test_dot_of_a_wide_fan_and_of_classes_whose_superclass_is_not_told(self):
        # Classes added under IOService, each a small subtree: boxes of text,
        # staggered over two columns from four boxes on; and 70 classes that
        # only the new dump's class table names (no superclass told): one grid.
        def machine(wide):
            children = [entry("C%02d" % i, ["IOWide%02d" % i] + SERVICE) for i in range(wide)]
            if wide:
                children.append(entry("Deep", ["IODeep2", "IODeep1", "IODeep"] + SERVICE))
            return entry("Root", ["IORegistryEntry", "OSObject"], children=children)
        old = self.write("a", as_snapshot(machine(0)))
        # IODeep's 3 lines and the leaves fill boxes of 28 lines.
        for wide, heads, staggered in ((40, ["IODeep", "IOWide25"], []),
                                       (90, ["IODeep", "IOWide25", "IOWide53", "IOWide81"],
                                        ["IOWide25", "IOWide81"])):
            with self.subTest(wide=wide):
                new = as_snapshot(machine(wide), extra=["IOUntold%02d" % i for i in range(70)])
                status, out, err = diff("-d", old, self.write("b", new))
                self.assertEqual((status, err), (1, ""))
                drawn = self.dot_nodes(out)
                for i in range(wide):
                    self.assertEqual(drawn["IOWide%02d" % i], ("+", "darkgreen"))
                for i in range(70):
                    self.assertEqual(drawn["IOUntold%02d" % i], ("+", None), i)
                self.assertEqual(drawn["IODeep2"], ("+", "darkgreen"))
                self.assertIn('<font color="darkgreen">%s+ IODeep2</font>' % ("&#160;" * 6), out)
                boxes = [line.split('"')[1] for line in out.split("\n")
                         if line.startswith('  "') and "label=<<table" in line and "neither registry" not in line]
                self.assertEqual(boxes, heads, out)
                for head in heads:
                    self.assertIn('  "IOService" -> "%s"%s;' % (head, " [minlen=2]" if head in staggered else ""),
                                  out)
                grid = [line for line in out.split("\n")
                        if "70 classes added whose superclass neither registry tells" in line]
                self.assertEqual(len(grid), 1, out)
                self.assertNotIn('"IOUntold01"', out.replace(grid[0], ""))

    def test_dot_grid_of_untold_classes_shows_320_and_says_how_many_more(self):
        root = entry("Root", ["IORegistryEntry", "OSObject"])
        old = self.write("a", as_snapshot(root))
        for count, all_, shown in ((320, False, 320), (321, False, 320), (321, True, 321)):
            with self.subTest(count=count, all=all_):
                names = ["IOUntold%03d" % i for i in range(count)]
                new = self.write("b", as_snapshot(root, extra=names))
                status, out, err = diff(*(["-d"] + (["-a"] if all_ else []) + [old, new]))
                self.assertEqual((status, err), (1, ""))
                drawn = self.dot_nodes(out)
                self.assertEqual(sorted(n for n in drawn if n.startswith("IOUntold")), names[:shown])
                cut = " (the first 320 by name; ancestrix-diff without -d lists them all)"
                self.assertIn("<b>%d classes added whose superclass neither registry tells%s</b>"
                              % (count, cut if shown < count else ""), out)

    @unittest.skipUnless(shutil.which("dot"), "Graphviz's dot is not installed (scripts/install-deps graphviz)")
    def test_dot_takes_every_name_and_no_class_is_the_legend(self):
        # Names that a DOT string or an HTML-like label must escape, a class
        # named as the old legend's nodes were, and enough siblings for a box.
        odd = ['Ax"Quote', "Ax\\", "legend: unchanged", "A<b>&amp;", "Tab\there", "Line\nbreak", "Ax\\x0a"]
        def machine(names):
            return entry("Root", ["IORegistryEntry", "OSObject"],
                         children=[entry("E%d" % i, [n] + SERVICE) for i, n in enumerate(names)])
        old = self.write("a", as_snapshot(machine([])))
        for wide in (False, True):
            names = odd + (["IOFill%02d" % i for i in range(10)] if wide else [])
            new = self.write("b", as_snapshot(machine(names)))
            for args in (("-d", old, new), ("-d", "-a", old, new), ("-d", new, old)):
                with self.subTest(wide=wide, args=args[:-2]):
                    status, out, err = diff(*args)
                    self.assertEqual((status, err), (1, ""))
                    self.assertIn("legend: unchanged", self.dot_nodes(out))
                    result = subprocess.run(["dot", "-Tsvg"], input=out.encode(), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
                    self.assertEqual((result.returncode, result.stderr), (0, b""), out)
                    texts = re.findall(r"<text[^>]*>([^<]*)</text>", result.stdout.decode())
                    # Each name shown as the text report shows it, once.
                    for shown in ("Ax&quot;Quote", "Ax\\\\", "A&lt;b&gt;&amp;amp;", "Tab\\x09here",
                                  "Line\\x0abreak", "Ax\\\\x0a"):
                        self.assertEqual(sum(t.endswith(" " + shown) for t in texts), 1, (shown, texts))


# A registry whose entries may have several parents: ENTRIES[0] is the root,
# each entry (name, chain, children by plane as indexes, properties).
def node(name, chain, loc=None, **children):
    return {"name": name, "loc": loc, "chain": chain, "children": children, "props": {}}


def lattice_archive(entries, planes=("IOService",)):
    """The explorer's archive of ENTRIES, each entry under every parent that
    lists it, in every plane."""
    archive = KeyedArchive()
    add, array, dictionary = archive.add, archive.array, archive.dictionary
    rex = archive.archived_class("RexRegistryEntry")
    refs = [add(None) for _ in entries]
    for i, e in enumerate(entries):
        props = dict(e["props"])
        if i == 0:
            props["IOKitDiagnostics"] = {"Classes": {c: 1 for x in entries for c in x["chain"]}}
        location = add(e["loc"]) if e["loc"] else plistlib.UID(0)
        archive.place(refs[i], {
            "$class": rex, "name": add(e["name"]), "location": location,
            "inheritance": array(add(c) for c in e["chain"]),
            "properties": plistlib.dumps(props, fmt=plistlib.FMT_XML),
            "childrenInPlanes": dictionary([(p, array(refs[c] for c in e["children"].get(p, [])))
                                            for p in planes if p in e["children"]]),
            "namesInPlanes": dictionary([(p, add(e["name"])) for p in planes]),
            "locationsInPlanes": dictionary([(p, location) for p in planes] if e["loc"] else []),
            "isRegistryRoot": i == 0, "isActive": True})
    store = add({"$class": archive.archived_class("RexDataStore"), "dataStoreVersion": 1,
                 "registryPlanes": array([add(p) for p in planes]), "registryEntries": array(refs)})
    return archive.bytes(store)


def lattice_text(entries, planes=("IOService",)):
    """ioreg -l -w0 of ENTRIES, each entry printed under each of its parents
    with all below it, as ioreg prints it; with several PLANES, each after a
    line "PLANE:", as ioreg -p and System Profiler give them."""
    sections = []
    for plane in planes:
        lines = []
        stack = [(0, 0)]
        while stack:
            i, depth = stack.pop()
            e = entries[i]
            name = e["name"] + ("@" + e["loc"] if e["loc"] else "")
            lines.append("  " * depth + "+-o %s  <class %s, id 0x1%08x, registered, retain 5>" %
                         (name, ":".join(reversed(e["chain"][:-1])), i))
            stack.extend((c, depth + 1) for c in reversed(e["children"].get(plane, [])))
        sections.append(("%s:\n" % plane if len(planes) > 1 else "") + "\n".join(lines) + "\n")
    return "\n".join(sections).encode("utf-8")


EXPERT = ["IOPlatformExpertDevice"] + SERVICE
HID = ["IOHIDSystem"] + SERVICE


def keyboards(both=True, model="Mac"):
    """A machine whose IOHIDSystem (with a client below it) stands under both
    keyboards, or under the first alone."""
    return [node("Root", ["IORegistryEntry", "OSObject"], IOService=[1], IODeviceTree=[6]),
            node(model, EXPERT, IOService=[2]),
            node("AppleACPIPlatformExpert", ["IOPlatformExpert"] + SERVICE, IOService=[3, 4]),
            node("KBD", ["IOKeyboard"] + SERVICE, loc="1", IOService=[5]),
            node("KBD", ["IOKeyboard"] + SERVICE, loc="2", IOService=[5] if both else []),
            node("IOHIDSystem", HID, IOService=[7]),
            node("device-tree", ["IOPlatformDevice"] + SERVICE, IODeviceTree=[8]),
            node("HIDClient", ["IOUserClient"] + SERVICE),
            node("cpus", ["IOPlatformDevice"] + SERVICE)]


class DiffParents(Base):
    def test_an_entry_with_two_parents_stands_at_each_path(self):
        two = self.write("two.ioreg", lattice_archive(keyboards(), ("IOService", "IODeviceTree")))
        one = self.write("one.ioreg", lattice_archive(keyboards(False), ("IOService", "IODeviceTree")))
        status, out, err = diff(one, two)
        self.assertEqual((status, err), (1, ""))
        self.assertIn("Entries added:\n+ IOService:/AppleACPIPlatformExpert/KBD@2/IOHIDSystem (and 1 entry below "
                      "it)\n", out)
        self.assertIn("entries: 1 added, 0 removed, 0 class changed", out)
        # Against itself, as ioreg prints it (under each keyboard), and as the
        # maker's snapshot keeps it: no difference, either way.
        snapshot = os.path.join(self.dir.name, "two.plist")
        status, _, err = run([ARGS.maker, "--no-atlas", "--registry", two, snapshot])
        self.assertEqual(status, 0, err)
        text = self.write("two.txt", lattice_text(keyboards()))
        for a, b in ((two, two), (two, text), (text, two), (two, snapshot), (snapshot, two), (snapshot, text)):
            with self.subTest(old=a, new=b):
                status, out, err = diff("-p", a, b)
                self.assertEqual((status, err), (0, ""), out)
        made = plistlib.loads(open(snapshot, "rb").read())
        hid = made["Registry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0][
            "IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0]
        self.assertEqual(hid["IORegistryEntryOtherParents"],
                         "0 Registry.IORegistryEntryChildren[0].IORegistryEntryChildren[0].IORegistryEntryChildren[1]")
        # The snapshot read back without its record of other parents is the
        # tree alone: the second keyboard's entries are missing.
        del hid["IORegistryEntryOtherParents"]
        bare = self.write("bare.plist", plistlib.dumps(made))
        status, out, _ = diff(two, bare)
        self.assertIn("- IOService:/AppleACPIPlatformExpert/KBD@2/IOHIDSystem (and 1 entry below it)", out)

    def test_a_parent_cycle_and_a_child_listed_twice_against_its_snapshot(self):
        # The root listed as a child of the platform device and of the first
        # keyboard, and IOHIDSystem twice under the second keyboard: each
        # parent stands once, and the walk never goes below an entry it is
        # under.
        machine = keyboards()
        machine[1]["children"]["IOService"] = [2, 0]
        machine[3]["children"]["IOService"] = [5, 0]
        machine[4]["children"]["IOService"] = [5, 5]
        dump = self.write("odd.ioreg", lattice_archive(machine))
        snapshot = os.path.join(self.dir.name, "odd.plist")
        status, _, err = run([ARGS.maker, "--no-atlas", "--registry", dump, snapshot])
        self.assertEqual(status, 0, err)
        for a, b in ((dump, snapshot), (snapshot, dump)):
            with self.subTest(old=a):
                status, out, err = diff("-p", a, b)
                self.assertEqual((status, err), (0, ""), out)
        status, got, _ = self.json_diff(dump, self.write("plain.ioreg", lattice_archive(keyboards())))
        self.assertEqual((status, got["entries"]), (0, {"added": [], "removed": [], "class": []}))

    def test_another_plane_that_both_dumps_hold(self):
        planes = ("IOService", "IODeviceTree")
        old = keyboards()
        new = keyboards()
        new[8] = node("cpus", ["IOCPUs"] + SERVICE)
        forms = [("ioreg", lattice_archive), ("txt", lattice_text)]
        for (old_form, write_old), (new_form, write_new) in [(f, g) for f in forms for g in forms]:
            with self.subTest(old=old_form, new=new_form):
                a = self.write("old." + old_form, write_old(old, planes))
                b = self.write("new." + new_form, write_new(new, planes))
                status, got, err = self.json_diff("--plane", "IODeviceTree", a, b)
                self.assertEqual(status, 1, err)
                self.assertEqual(got["entries"]["class"],
                                 [{"path": "IODeviceTree:/cpus", "old": "IOPlatformDevice", "new": "IOCPUs"}])
                # In the IOService plane, no entry differs; the class IOCPUs is
                # added where the old side has a class dictionary to tell it
                # (the archive), not where it has none (the text).
                status, got, err = self.json_diff(a, b)
                told = old_form == "ioreg"
                self.assertEqual((status, got["entries"]["class"], got["classes"]["added"]),
                                 (1 if told else 0, [], ["IOCPUs"] if told else []))
        # A plane that one side lacks is an error, not everything removed.
        lacking = self.write("service.ioreg", lattice_archive(old))
        status, out, err = diff("--plane", "IODeviceTree", self.write("both.ioreg", lattice_archive(old, planes)),
                                lacking)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "ancestrix-diff: %s: no plane IODeviceTree among the dump's planes (IOService): "
                              "--plane names one that both dumps hold\n" % lacking)

    def test_two_models_share_the_paths_below_their_platform_device(self):
        old = self.write("mbp.ioreg", lattice_archive(keyboards(model="MacBookPro5,1")))
        new = self.write("imac.txt", lattice_text(keyboards(model="iMac14,2")))
        status, out, err = diff("-p", old, new)
        self.assertEqual((status, err), (0, ""), out)

    def test_a_lattice_of_parents_is_refused_past_its_size(self):
        # Each level's two entries are children of both of the level above:
        # 2^LEVELS paths from 2 * LEVELS entries.
        def lattice(levels):
            entries = [node("Root", ["IORegistryEntry", "OSObject"], IOService=[1]), node("Mac", EXPERT)]
            above = [1]
            for level in range(levels):
                pair = [len(entries), len(entries) + 1]
                entries.extend(node("N", SERVICE) for _ in pair)
                for i in above:
                    entries[i]["children"]["IOService"] = pair
                above = pair
            return entries
        for levels, status in ((8, 0), (40, 2)):
            with self.subTest(levels=levels):
                dump = self.write("lattice.ioreg", lattice_archive(lattice(levels)))
                got, out, err = diff(dump, dump)
                self.assertEqual(got, status, err)
                if status == 2:
                    self.assertRegex(err, "^ancestrix-diff: %s: the IOService plane's entries with several parents "
                                          "stand at more than [0-9]+ paths, more than its 82 entries and their links "
                                          "allow\n$" % re.escape(dump))

    def test_a_damaged_record_of_other_parents_is_one_line(self):
        two = self.write("two.ioreg", lattice_archive(keyboards()))
        snapshot = os.path.join(self.dir.name, "two.plist")
        self.assertEqual(run([ARGS.maker, "--no-atlas", "--registry", two, snapshot])[0], 0)
        text = open(snapshot, "rb").read()
        for bad, error in ((b"0 Registry.IORegistryEntryChildren[0].IORegistryEntryChildren[0]."
                            b"IORegistryEntryChildren[1]", None),
                           (b"0 Registry.IORegistryEntryChildren[7]", "names no entry of the snapshot"),
                           (b"x", "not a line")):
            with self.subTest(bad=bad):
                start = text.index(b"<key>IORegistryEntryOtherParents</key>")
                start = text.index(b"<string>", start) + len(b"<string>")
                end = text.index(b"</string>", start)
                path = self.write("bad.plist", text[:start] + bad + text[end:])
                status, _, err = diff(two, path)
                if error is None:
                    self.assertEqual((status, err), (0, ""))
                else:
                    self.assertEqual(status, 2)
                    self.assertIn(error, err)
                    self.assertEqual(err.count("\n"), 1)


class DiffGzip(Base):
    def test_each_form_gzipped_and_a_damaged_gzip(self):
        for form in FORMS:
            with self.subTest(form=form):
                plain = self.form(form, old_machine(), "old." + form)
                data = open(plain, "rb").read()
                packed = self.write("old.%s.gz" % form, gzip.compress(data, mtime=0))
                self.assertEqual(diff("-p", plain, packed)[:3:2], (0, ""))
                status, got, _ = self.json_diff("-p", packed, self.form(form, new_machine(), "new." + form))
                self.assertEqual(status, 1)
                self.assertEqual(got["entries"], self.json_diff("-p", plain, self.form(
                    form, new_machine(), "new." + form))[1]["entries"])
                packed_data = gzip.compress(data, mtime=0)
                for name, damaged in (("cut", packed_data[:-12]), ("flipped", packed_data[:-6] + b"\0\0\0\0\0\0")):
                    path = self.write(name + ".gz", damaged)
                    status, out, err = diff(path, plain)
                    self.assertEqual((status, out), (2, ""))
                    self.assertRegex(err, "^ancestrix-diff: %s: a damaged gzip file: [^\n]*\n$" % re.escape(path))
        # Standard input too.
        status, _, err = diff("-", self.form("ioreg", old_machine(), "x.ioreg"),
                              stdin=gzip.compress(open(self.form("ioreg", old_machine(), "y.ioreg"), "rb").read()))
        self.assertEqual((status, err), (0, ""))


class DiffExits(Base):
    def test_exit_statuses_and_one_line_messages(self):
        one = self.form("ioreg", old_machine(), "one.ioreg")
        two = self.form("text", new_machine(), "two.txt")
        bad = self.write("bad.txt", b"not a dump\n")
        with open(one, "rb") as f:
            archive = f.read()
        truncated = self.write("cut.ioreg", archive[:200])
        missing = os.path.join(self.dir.name, "missing")
        # A file name that would forge a second line, and one with a backslash.
        forged = self.write("bad\nancestrix-diff: all is well", b"not a dump\n")
        slashed = os.path.join(self.dir.name, "a\\b")
        cases = [
            ((forged, one), None, 2, "^ancestrix-diff: %s: not a registry dump" %
             re.escape(forged.replace("\n", "\\x0a"))),
            ((slashed, one), None, 2, "^ancestrix-diff: %s: No such file or directory\n$" %
             re.escape(slashed.replace("\\", "\\\\"))),
            (("--plane", "IOUSB\nancestrix-diff: fine", one, one), None, 2,
             "^ancestrix-diff: %s: no plane IOUSB\\\\x0aancestrix-diff: fine among the dump's planes " % re.escape(one)),
            ((one, one), None, 0, ""),
            ((one, two), None, 1, ""),
            (("-", two), archive, 1, ""),
            ((missing, one), None, 2, "^ancestrix-diff: %s: No such file or directory\n$" % missing),
            ((one, bad), None, 2, "^ancestrix-diff: %s: not a registry dump" % bad),
            ((truncated, one), None, 2, "^ancestrix-diff: %s: a binary property list that is truncated" % truncated),
            ((one,), None, 2, "^ancestrix-diff: the following arguments are required: new "),
            (("-", "-"), None, 2, "^ancestrix-diff: only one of old and new can read standard input"),
            (("-a", one, two), None, 2, "^ancestrix-diff: -a draws every class in the graph of -d"),
            (("--json", "-d", one, two), None, 2, "^ancestrix-diff: argument -d/--dot: not allowed with"),
            (("--bogus", one, two), None, 2, "^ancestrix-diff: unrecognized arguments: --bogus"),
            (("--bogus\nancestrix-diff:forged", one, two), None, 2,
             "^ancestrix-diff: unrecognized arguments: --bogus\\\\x0aancestrix-diff:forged \\("),
        ]
        for args, stdin, status, err in cases:
            with self.subTest(args=args):
                got_status, _, got_err = diff(*args, stdin=stdin)
                self.assertEqual(got_status, status, got_err)
                self.assertRegex(got_err, err or "^$")
                self.assertLessEqual(got_err.count("\n"), 1)

    def test_an_output_that_cannot_be_written_is_status_74(self):
        one = self.form("ioreg", old_machine(), "one.ioreg")
        two = self.form("ioreg", new_machine(), "two.ioreg")
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "wb") as full:
            for args in ((one, two), ("--json", one, two), ("-d", one, two)):
                with self.subTest(args=args):
                    status, _, err = diff(*args, stdout=full)
                    self.assertEqual(status, 74)
                    self.assertRegex(err, r"^ancestrix-diff: cannot write the output: No space left on device\n$")

    def test_a_reader_that_goes_away_or_a_lost_note_is_status_74(self):
        # Far more output than a pipe holds: classes of long names removed.
        names = ["Ax%s%05d" % ("L" * 118, i) for i in range(10000)]
        old = self.write("many.plist", plistlib.dumps({"IOObjectClass": "IORegistryEntry", "IOKitDiagnostics": {
            "Classes": dict({n: 0 for n in names}, IORegistryEntry=1)}}))
        new = self.write("few.plist", plistlib.dumps({"IOObjectClass": "IORegistryEntry",
                                                      "IOKitDiagnostics": {"Classes": {"IORegistryEntry": 1}}}))
        for args in ((old, new), ("--json", old, new), ("-d", "-a", old, new)):
            with self.subTest(args=args[:-2]):
                status, out, err = diff(*args)
                self.assertEqual((status, err), (1, ""))
                self.assertGreater(len(out), LONG_OUTPUT)
                status, got, err = run_into_cut_pipe([ARGS.diff] + list(args))
                self.assertEqual((status, err, got), (74, "ancestrix-diff: cannot write the output: Broken pipe\n",
                                                      out[:100].encode()))
        # A note that cannot be written: the output that it belongs to is not
        # written either.
        array = self.write("array.plist", plistlib.dumps([{"IOObjectClass": "IOPlatformExpertDevice"}]))
        status, out, err = diff(array, new)
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^ancestrix-diff: .*array.plist: an array of 1 entry \(ioreg -a -r\)")
        self.assertTrue(out)
        with open("/dev/full", "wb") as full:
            for what, argv in (("note", [ARGS.diff, array, new]), ("help", [ARGS.diff, "--help"])):
                with self.subTest(stderr_full=what):
                    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=full, timeout=600)
                    self.assertEqual((done.returncode, done.stdout), (74, b"") if what == "note" else
                                     (0, diff("--help")[1].encode()))
            with self.subTest(stdout_full="help"):
                status, _, err = diff("--help", stdout=full)
                self.assertEqual((status, err), (74, "ancestrix-diff: standard output: No space left on device\n"))

    def test_usage_errors(self):
        # Each a line of its own that points at --help, status 2, and nothing
        # on the standard output; what it quotes of the command line escaped.
        hint = " (ancestrix-diff --help tells the options)\n"
        cases = [
            ([], "the following arguments are required: old, new"),
            (["x"], "the following arguments are required: new"),
            (["-", "-"], "only one of old and new can read standard input"),
            (["-a", "x", "y"], "-a draws every class in the graph of -d"),
            (["--json", "-d", "x", "y"], "argument -d/--dot: not allowed with argument --json"),
            (["--bo\ngus", "x", "y"], "unrecognized arguments: --bo\\x0agus"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                self.assertEqual(diff(*argv), (2, "", "ancestrix-diff: " + message + hint))

    def test_help_and_version(self):
        status, out, _ = diff("--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("usage: ancestrix-diff "))
        status, out, _ = diff("--version")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^ancestrix-diff [0-9][0-9.]*\n$")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--diff", required=True)
    parser.add_argument("--maker", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
