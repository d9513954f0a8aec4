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
import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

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
        "added": ["Mac@0/Foo@2"],
        "removed": ["Mac@0/Gone"],
        "class": [{"path": "Mac@0/Disk[2]", "old": "IOMedia", "new": "IOPartition"}],
    },
    "properties": {
        "added": [{"path": "Mac@0", "key": "new", "new": 7}],
        "removed": [{"path": "Mac@0", "key": "old", "old": True}],
        "changed": [{"path": "Mac@0", "key": "serial", "old": "A1", "new": "B2"}],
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
        # No bundle, no live count, no property: those are not differences.
        old = self.write("old.txt", as_robre(old_machine()))
        new = self.write("new.txt", as_robre(new_machine()))
        want = expected(bundles=False)
        want["classes"]["count"] = []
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
            # Without IOKitDiagnostics, no count; its classes are still named
            # by the entries' chains.
            ("no live counts", as_xml(old_machine(), diagnostics=False), dict(count=[], bundle=[]),
             as_xml(new_machine())),
            ("empty bundle in an archive", as_archive(old_machine(), empty_bundle={"IOPort"}), dict(bundle=[]),
             as_archive(new_machine())),
        ]
        for name, data, unknown, new in cases:
            with self.subTest(name):
                old, new = self.write("old", data), self.write("new", new)
                status, got, _ = self.json_diff(old, new)
                want = expected(locations=name != "no live counts")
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
        self.assertEqual((status, got["entries"]["added"], got["classes"]["added"], got["classes"]["count"]),
                         (1, ["Disk[2]", "IOStorage"], ["IOStorage"], []))


class DiffPaths(Base):
    def test_siblings_of_one_name_are_told_apart_by_their_order(self):
        def machine(*classes):
            return entry("Root", ["IORegistryEntry", "OSObject"], children=[
                entry("Disk", MEDIA if c == "IOMedia" else [c] + MEDIA) for c in classes])
        old = self.form("ioreg", machine("IOMedia", "IOMedia"), "old.ioreg")
        cases = [
            (("IOMedia", "IOMedia", "IOMedia"), {"added": ["Disk[3]"], "removed": [], "class": []}),
            (("IOMedia",), {"added": [], "removed": ["Disk[2]"], "class": []}),
            (("IOMedia", "IOPart"),
             {"added": [], "removed": [], "class": [{"path": "Disk[2]", "old": "IOMedia", "new": "IOPart"}]}),
        ]
        for classes, want in cases:
            with self.subTest(classes=classes):
                new = self.form("ioreg", machine(*classes), "new.ioreg")
                status, got, _ = self.json_diff(old, new)
                self.assertEqual((status, got["entries"]), (1, want))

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
        self.assertEqual(got["entries"]["class"], [{"path": "/".join(["Node"] * 1500 + ["Leaf"]),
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
+ Mac@0/Foo@2

Entries removed:
- Mac@0/Gone

Entries of another class:
~ Mac@0/Disk[2]: IOMedia -> IOPartition

Properties added:
+ Mac@0: "new" = 7

Properties removed:
- Mac@0: "old" = Yes

Properties changed:
~ Mac@0: "serial" = "A1" -> "B2"
""")

    def test_values_and_names_on_one_line(self):
        old = entry("Root", ["IORegistryEntry", "OSObject"], children=[
            entry("A\nB", SERVICE, data=b"\x00\xff", deep={"k": [1, "x"]}, long="y" * 300, root=True)])
        new = copy.deepcopy(old)
        new["children"][0]["props"] = {"data": b"\x01", "deep": {"k": [2]}, "long": "z" * 300, "root": False}
        new["children"][0]["chain"] = ["IOService"]
        status, out, _ = diff("-p", self.write("a", as_snapshot(old)), self.write("b", as_snapshot(new)))
        self.assertEqual(status, 1)
        lines = out.split("\n")
        self.assertIn('~ A\\nB: "data" = <00ff> -> <01>', lines)
        self.assertIn('~ A\\nB: "deep" = {"k"=(1,"x")} -> {"k"=(2)}', lines)
        self.assertIn('~ A\\nB: "root" = Yes -> No', lines)
        self.assertIn("~ IOService: IORegistryEntry -> none (a root class)", lines)
        self.assertIn('~ A\\nB: "long" = "%s... (cut; --json gives it whole) -> "%s... (cut; --json gives it '
                      'whole)' % ("y" * 199, "z" * 199), lines)
        status, got, _ = self.json_diff("-p", self.write("a", as_snapshot(old)), self.write("b", as_snapshot(new)))
        changed = {c["key"]: (c["old"], c["new"]) for c in got["properties"]["changed"]}
        self.assertEqual(changed["data"], ("<00ff>", "<01>"))
        self.assertEqual(changed["long"], ("y" * 300, "z" * 300))
        self.assertEqual(changed["root"], (True, False))

    def test_deeply_nested_values(self):
        # Compared without recursion at any depth; written at a depth the
        # kernel boots, and refused in one line far beyond it.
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
                for args in (("-p", a, b), ("-p", "--json", a, b)):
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

    def test_dot_marks_the_changes_and_draws_their_ancestors_only(self):
        old = self.form("ioreg", old_machine(), "old.ioreg")
        new = self.form("ioreg", new_machine(), "new.ioreg")
        status, out, err = diff("-d", old, new)
        self.assertEqual((status, err), (1, ""))
        self.assertTrue(out.startswith("digraph classes {\n") and out.endswith("}\n"), out)
        nodes = {line.split(" [")[0].strip() for line in out.split("\n")
                 if " [" in line and "->" not in line and not line.startswith("  node ")}
        drawn = {n.strip('"') for n in nodes if not n.startswith('"legend')}
        self.assertEqual(drawn, {"IOFoo", "IOPartition", "IOGone", "IOBar", "IOMedia", "IOStorage", "IOService",
                                 "IORegistryEntry", "OSObject"})
        self.assertIn('  "IOFoo" [color="darkgreen", fontcolor="darkgreen", style="bold"];', out)
        self.assertIn('  "IOGone" [color="red", fontcolor="red", style="dashed"];', out)
        self.assertIn('  "IOBar" [color="blue", fontcolor="blue", style="bold"];', out)
        self.assertIn('  "IOStorage" -> "IOBar" [color="blue", fontcolor="blue", style="bold"];', out)
        self.assertIn('  "IOService" -> "IOBar" [color="gray", style="dashed", label="old"];', out)
        self.assertIn('  "IOService" -> "IOStorage" [color="black"];', out)
        self.assertIn("subgraph cluster_legend", out)
        for text in ("class added", "class removed", "superclass changed", "unchanged", "old superclass"):
            self.assertIn('"legend: %s"' % text, out)
        status, everything, _ = diff("-d", "-a", old, new)
        self.assertIn('  "IOPort" [color="black"];', everything)
        self.assertIn('  "IOPlatformExpertDevice" [color="black"];', everything)
        self.assertNotIn('"IOPort"', out)
        # The old superclass is drawn with its ancestors, though it changed in nothing.
        def machine(chain):
            return entry("Root", ["IORegistryEntry", "OSObject"], children=[
                entry("X", chain + SERVICE), entry("A", ["IOA", "IOOld"] + SERVICE), entry("B", ["IONew"] + SERVICE)])
        status, moved, _ = diff("-d", self.write("a", as_snapshot(machine(["IOX", "IOOld"]))),
                                self.write("b", as_snapshot(machine(["IOX", "IONew"]))))
        self.assertIn('  "IOOld" -> "IOX" [color="gray", style="dashed", label="old"];', moved)
        self.assertIn('  "IOOld" [color="black"];', moved)
        self.assertIn('  "IOService" -> "IOOld" [color="black"];', moved)
        self.assertNotIn('"IOA"', moved)
        # Nothing changed: only the legend.
        status, same, _ = diff("-d", old, old)
        self.assertEqual(status, 0)
        self.assertNotIn('"OSObject"', same)


class DiffExits(Base):
    def test_exit_statuses_and_one_line_messages(self):
        one = self.form("ioreg", old_machine(), "one.ioreg")
        two = self.form("text", new_machine(), "two.txt")
        bad = self.write("bad.txt", b"not a dump\n")
        with open(one, "rb") as f:
            archive = f.read()
        truncated = self.write("cut.ioreg", archive[:200])
        missing = os.path.join(self.dir.name, "missing")
        cases = [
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
