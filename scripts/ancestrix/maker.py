#!/usr/bin/env python3
# ancestrix-snapshot: makes a registry snapshot for the simulated kernel of
# Ancestrix from a dump of a machine's registry (ioreg's XML or text, or the
# registry explorer's saved .ioreg file) and the superclasses of its classes.
# Python 3 with its standard library only, so that it runs on the Darwin machine
# where the dump is taken, and anywhere else.
import argparse
import bisect
import errno
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.parsers.expat

PROG = "ancestrix-snapshot"

# What the kernel accepts in a class name: at most this many bytes of UTF-8, so
# that the name fits an io_name_t with its terminator.
MAX_CLASS_NAME_BYTES = 127

# The kernel refuses containers nested deeper than this, the snapshot's own
# top-level dictionary counting as the first.
MAX_DEPTH = 512

# The kernel refuses a snapshot larger than this.
MAX_BYTES = 1 << 30

# A long list in a message shows this many names, then how many more.
SHOWN = 5

# The characters that XML 1.0 forbids: the control characters other than tab,
# line feed and carriage return, the surrogates (whose UTF-8 form is ill-formed,
# but which some writers produce) and U+FFFE and U+FFFF. The platform's
# property-list writer leaves them in strings. In UTF-8, none of them occurs
# inside another character's bytes.
FORBIDDEN_BYTES = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f]|\xed[\xa0-\xbf][\x80-\xbf]|\xef\xbf[\xbe\xbf]")
FORBIDDEN_TEXT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
REPLACEMENT = "\ufffd"

# Lines of the tool's registry scan. A run that prints them did not take the
# direct lookup, so it tells no superclass.
SCAN_LINE = re.compile(
    r"Looking for superclasses of .*:$"
    r"|No instances of '.*', can't look for superclasses\.$"
    r"|Error 0x[0-9a-f]{8} finding superclasses of .*\.$"
    r"|Failed with error 0x[0-9a-f]{8}\.$")
HEADER = re.compile(r"Superclasses of (.*):$")
UNKNOWN = re.compile(r"Unknown class '(.*)'\.$")

# The keys by which a snapshot's entry holds what is not a property.
STRUCTURE_KEYS = ("IOObjectClass", "IORegistryEntryName", "IORegistryEntryChildren")

FORMS = {"xml": "ioreg's XML (ioreg -a)", "text": "ioreg's text (ioreg -l, or ioreg)",
         "ioreg": "a registry explorer archive (.ioreg)"}


class Failure(Exception):
    """A problem with an input: one line, then status 1."""


class OutputFailure(Failure):
    """The snapshot could not be written to standard output: one line, then status 74."""


def on_darwin():
    """Whether this is the Darwin machine of a dump, where ioreg and Ancestrix
    can be run. The tests stand in for this check, never a user."""
    return sys.platform == "darwin"


def plural(count, word, words=None):
    return "%d %s" % (count, word if count == 1 else (words or word + "s"))


class Output:
    """How long lists are shown: the first few and how many more, or with
    --verbose every one."""

    def __init__(self, verbose):
        self.verbose = verbose

    def names(self, names):
        if self.verbose or len(names) <= SHOWN + 1:
            return ", ".join(names)
        return "%s and %d more (--verbose lists them all)" % (", ".join(names[:SHOWN]), len(names) - SHOWN)


def shown(text, limit=60):
    """TEXT for a one-line message: its characters that could break the line
    escaped, and cut after LIMIT characters."""
    text = text.encode("unicode_escape").decode("ascii") if not text.isprintable() else text
    return text if len(text) <= limit else text[:limit] + "..."


def read_input(path, label):
    try:
        if path == "-":
            return sys.stdin.buffer.read()
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Failure("%s: %s" % (label, e.strerror or e))


def run(argv, label, hint=""):
    """Runs ARGV and returns what it wrote on (stdout, stderr); fails unless it
    exits with status 0."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise Failure("%s: cannot run it: %s%s" % (label, e.strerror or e, hint))
    if done.returncode != 0:
        how = ("was killed by signal %d" % -done.returncode if done.returncode < 0
               else "exited with status %d" % done.returncode)
        first = done.stderr.decode("utf-8", "replace").strip().split("\n")[0]
        raise Failure("%s: %s%s" % (label, how, ": " + first if first else ""))
    return done.stdout, done.stderr


class Replaced:
    """The characters that XML forbids, replaced by U+FFFD, and in how many
    strings."""

    def __init__(self):
        self.characters = 0
        self.strings = 0

    def in_bytes(self, data, boundary):
        """DATA with each forbidden character replaced; a string is a run of
        bytes between two BOUNDARY bytes (a tag's "<", or a line feed)."""
        starts = set()
        count = 0
        for m in FORBIDDEN_BYTES.finditer(data):
            count += 1
            starts.add(data.rfind(boundary, 0, m.start()))
        if count == 0:
            return data
        self.characters += count
        self.strings += len(starts)
        return FORBIDDEN_BYTES.sub(REPLACEMENT.encode("utf-8"), data)

    def in_text(self, text):
        replaced, count = FORBIDDEN_TEXT.subn(REPLACEMENT, text)
        if count:
            self.characters += count
            self.strings += 1
        return replaced

    def note(self):
        if self.characters == 0:
            return None
        return "replaced %s that XML forbids in %s" % (plural(self.characters, "character"),
                                                        plural(self.strings, "string"))


class Dump:
    """What a dump gives: the root entry, in a snapshot's shape; the class
    chains it carries; each class's bundle; the root's published class names,
    if whole; the notes the user should read."""

    def __init__(self, label):
        self.label = label
        self.root = None
        self.chains = []    # (an entry's class alone, or its chain up to a root class; where it was read)
        self.bundles = {}   # class name: (bundle identifier, where it was read)
        self.published = None
        self.added_root = False
        self.notes = []

    def chain(self, chain, where):
        self.chains.append((chain, where))

    def bundle(self, name, bundle, where):
        if name in self.bundles and self.bundles[name][0] != bundle:
            raise Failure("%s: %s: the bundle of %s is %s, but %s gave %s" %
                          (self.label, where, name, bundle, self.bundles[name][1], self.bundles[name][0]))
        self.bundles.setdefault(name, (bundle, where))


def sniff(data):
    """The form of DATA, judged by its first bytes, or a Failure for what the
    maker does not read."""
    if not data.strip():
        raise Failure("an empty file, not a registry dump")
    if data.startswith(b"bplist"):
        return "ioreg"
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or (len(data) >= 2 and (data[0] == 0) != (data[1] == 0)):
        raise Failure("UTF-16 text; the maker reads UTF-8: convert it first (iconv -f UTF-16 -t UTF-8)")
    head = data[3:] if data.startswith(b"\xef\xbb\xbf") else data
    head = head.lstrip()
    if head.startswith(b"<"):
        return "xml"
    if head.startswith(b"+-o "):
        return "text"
    raise Failure("not a registry dump: neither ioreg's XML (ioreg -a), nor its text (lines of \"+-o\"), "
                  "nor a registry explorer archive (.ioreg)")


def read_dump(data, label, form, replaced, output):
    dump = Dump(label)
    try:
        form = form or sniff(data)
    except Failure as e:
        raise Failure("%s: %s" % (label, e))
    if form == "xml":
        read_xml(data, dump, replaced)
    elif form == "text":
        read_text(data, dump, replaced, output)
    else:
        read_archive(data, dump, replaced)
    return dump


# ioreg's XML -----------------------------------------------------------------

def load_xml(data, label, what="not an XML property list"):
    """The value of the XML property list DATA, or a Failure that gives expat's
    line and column, as the kernel does (both counted from 1)."""
    try:
        return plistlib.loads(data, fmt=plistlib.FMT_XML)
    except xml.parsers.expat.ExpatError as e:
        message = xml.parsers.expat.errors.messages[e.code]
        if e.code in (xml.parsers.expat.errors.codes[xml.parsers.expat.errors.XML_ERROR_NO_ELEMENTS],
                      xml.parsers.expat.errors.codes[xml.parsers.expat.errors.XML_ERROR_UNCLOSED_TOKEN],
                      xml.parsers.expat.errors.codes[xml.parsers.expat.errors.XML_ERROR_PARTIAL_CHAR]) \
                and e.lineno >= data.count(b"\n") + (0 if data.endswith(b"\n") else 1):
            raise Failure("%s: truncated: the file ends before its property list does (line %d, column %d: %s)" %
                          (label, e.lineno, e.offset + 1, message))
        raise Failure("%s: %s: line %d, column %d: %s" % (label, what, e.lineno, e.offset + 1, message))
    except Exception as e:  # plistlib and its value parsers each raise their own
        raise Failure("%s: %s: %s" % (label, what, e))


def read_xml(data, dump, replaced):
    value = load_xml(replaced.in_bytes(data, b"<"), dump.label)
    if isinstance(value, list):
        # ioreg -a -r writes the entries that match, each with its subtree,
        # without the root entry above them.
        dump.root = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                     "IORegistryEntryChildren": value}
        dump.added_root = True
        dump.notes.append("%s: an array of %s (ioreg -a -r): added a root entry (IORegistryEntry, Root) above "
                          "%s; the kernel publishes the root's IOKitDiagnostics itself" %
                          (dump.label, plural(len(value), "entry", "entries"), "it" if len(value) == 1 else "them"))
    elif isinstance(value, dict) and "Classes" in value and "Registry" in value and "IOObjectClass" not in value:
        raise Failure("%s: already a snapshot (it has Classes and Registry), not a registry dump" % dump.label)
    elif isinstance(value, dict):
        dump.root = value
    else:
        raise Failure("%s: the property list is neither a registry entry (a dictionary, ioreg -a -l) nor an array "
                      "of entries (ioreg -a -r)" % dump.label)
    check_entries(dump, dump.root)
    diagnostics = dump.root.get("IOKitDiagnostics")
    if not dump.added_root and isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        dump.published = list(diagnostics["Classes"])


class Where:
    """Where an entry is, as the path of the snapshot's children arrays that
    leads to it. It is told only when a message needs it, so that a deep tree
    costs no more than a wide one."""

    __slots__ = ("parent", "item", "key")

    def __init__(self, parent=None, item=None, key=None):
        self.parent = parent
        self.item = item
        self.key = key

    def child(self, item):
        return Where(self, item)

    def of(self, key):
        return Where(self.parent, self.item, key)

    def __str__(self):
        items = []
        where = self
        while where is not None and where.item is not None:
            items.append(where.item)
            where = where.parent
        if not items:
            return "the root entry" + ("'s " + self.key if self.key else "")
        return ".".join("IORegistryEntryChildren[%d]" % i for i in reversed(items)) + \
            ("." + self.key if self.key else "")


def check_entries(dump, root):
    """Checks the entries' shape as the kernel will, and reads the class chains
    of ioreg -i (IOObjectInheritance: the root class first, without OSObject)."""
    stack = [(root, Where())]
    while stack:
        entry, where = stack.pop()
        if not isinstance(entry, dict):
            raise Failure("%s: %s: an entry that is not a dictionary" % (dump.label, where))
        cls = entry.get("IOObjectClass")
        if cls is None:
            raise Failure("%s: %s: an entry without IOObjectClass" % (dump.label, where))
        if not isinstance(cls, str):
            raise Failure("%s: %s: IOObjectClass is not a string" % (dump.label, where))
        if not isinstance(entry.get("IORegistryEntryName", ""), str):
            raise Failure("%s: %s: IORegistryEntryName is not a string" % (dump.label, where))
        if "Faults" in entry:
            raise Failure("%s: %s: a property named Faults, which snapshots keep for injected faults" %
                          (dump.label, where))
        inheritance = entry.get("IOObjectInheritance")
        if inheritance is not None:
            if (not isinstance(inheritance, list) or not inheritance or
                    not all(isinstance(c, str) for c in inheritance) or inheritance[-1] != cls):
                raise Failure("%s: %s: IOObjectInheritance is not a list of class names that ends with the "
                              "entry's class" % (dump.label, where))
            dump.chain(list(reversed(inheritance)) + ["OSObject"], where.of("IOObjectInheritance"))
        else:
            dump.chain([cls], where)
        children = entry.get("IORegistryEntryChildren", [])
        if not isinstance(children, list):
            raise Failure("%s: %s: IORegistryEntryChildren is not an array" % (dump.label, where))
        for i in reversed(range(len(children))):
            stack.append((children[i], where.child(i)))


# The registry explorer's archive ---------------------------------------------

class Archive:
    """A keyed archive's objects, which refer to each other by UID."""

    def __init__(self, objects, label):
        self.objects = objects
        self.label = label

    def get(self, ref, what):
        if not isinstance(ref, plistlib.UID) or ref.data >= len(self.objects):
            raise Failure("%s: %s: not a reference to an archived object" % (self.label, what))
        value = self.objects[ref.data]
        return None if value == "$null" else value

    def class_name(self, obj):
        if not isinstance(obj, dict) or "$class" not in obj:
            return None
        cls = self.get(obj["$class"], "$class")
        return cls.get("$classname") if isinstance(cls, dict) else None

    def array(self, ref, what):
        obj = self.get(ref, what)
        if obj is None:
            return []
        if not isinstance(obj, dict) or not isinstance(obj.get("NS.objects"), list):
            raise Failure("%s: %s: not an archived array" % (self.label, what))
        return obj["NS.objects"]

    def dictionary(self, ref, what):
        """The archived dictionary at REF, with its keys resolved (its values
        are left as references)."""
        obj = self.get(ref, what)
        if obj is None:
            return {}
        keys, values = (obj.get("NS.keys"), obj.get("NS.objects")) if isinstance(obj, dict) else (None, None)
        if not isinstance(keys, list) or not isinstance(values, list) or len(keys) != len(values):
            raise Failure("%s: %s: not an archived dictionary" % (self.label, what))
        result = {}
        for key, value in zip(keys, values):
            key = self.get(key, what)
            if not isinstance(key, str):
                raise Failure("%s: %s: a key that is not a string" % (self.label, what))
            result[key] = value
        return result

    def string(self, ref, what):
        value = self.get(ref, what) if isinstance(ref, plistlib.UID) else ref
        if value is not None and not isinstance(value, str):
            raise Failure("%s: %s: not a string" % (self.label, what))
        return value


def read_archive(data, dump, replaced):
    label = dump.label
    try:
        top = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
    except Exception as e:  # plistlib raises its own and the value parsers' errors
        raise Failure("%s: a binary property list that is truncated or damaged: %s" % (label, e))
    if not (isinstance(top, dict) and top.get("$archiver") == "NSKeyedArchiver" and
            isinstance(top.get("$objects"), list) and isinstance(top.get("$top"), dict)):
        raise Failure("%s: a binary property list, but not a registry explorer archive (.ioreg): the maker reads "
                      "ioreg's XML and text and the explorer's archives" % label)
    archive = Archive(top["$objects"], label)
    store = archive.get(top["$top"].get("root"), "$top.root")
    if archive.class_name(store) != "RexDataStore":
        raise Failure("%s: a keyed archive, but not of the registry explorer (its root object is not a "
                      "RexDataStore)" % label)
    entries = archive.array(store.get("registryEntries"), "registryEntries")
    roots = [ref for ref in entries if isinstance(archive.get(ref, "registryEntries"), dict) and
             archive.get(ref, "registryEntries").get("isRegistryRoot") is True]
    if len(roots) != 1:
        raise Failure("%s: %s marked isRegistryRoot, where there must be one" %
                      (label, plural(len(roots), "entry", "entries")))

    blobs = {}          # the properties read, by the archived object they were read from
    expanded = [0]      # the bytes of properties of the entries made so far

    def make(ref, where):
        entry = archive.get(ref, where)
        if archive.class_name(entry) != "RexRegistryEntry":
            raise Failure("%s: %s: not a registry entry (RexRegistryEntry)" % (label, where))
        inheritance = [archive.string(c, where.of("inheritance")) for c in
                       archive.array(entry.get("inheritance"), where.of("inheritance"))]
        if not inheritance or None in inheritance:
            raise Failure("%s: %s: an entry without its class chain (inheritance)" % (label, where))
        inheritance = [replaced.in_text(c) for c in inheritance]
        names = archive.dictionary(entry.get("namesInPlanes"), where.of("namesInPlanes"))
        name = archive.string(names["IOService"], where) if "IOService" in names else None
        if name is None:
            name = archive.string(entry.get("name"), where.of("name"))
        blob = entry.get("properties")
        if isinstance(blob, plistlib.UID):
            blob = archive.get(blob, where.of("properties"))
            if isinstance(blob, dict):
                blob = blob.get("NS.data")
        properties = {}
        if blob is not None:
            if not isinstance(blob, bytes):
                raise Failure("%s: %s: properties that are not the bytes of a property list" % (label, where))
            # Entries whose properties are equal may share one archived object:
            # it is read once, but each entry of the snapshot holds a copy.
            expanded[0] += len(blob)
            if expanded[0] > MAX_BYTES:
                raise Failure("%s: the entries' properties come to more than the %d bytes of a snapshot that the "
                              "kernel boots" % (label, MAX_BYTES))
            if id(blob) not in blobs:
                properties = load_xml(replaced.in_bytes(blob, b"<"), "%s: %s" % (label, where.of("properties")),
                                      "not an XML property list")
                if not isinstance(properties, dict):
                    raise Failure("%s: %s: properties that are not a dictionary" % (label, where))
                blobs[id(blob)] = properties
            properties = blobs[id(blob)]
        for key in STRUCTURE_KEYS + ("Faults",):
            if key in properties:
                raise Failure("%s: %s: a property named %s, which snapshots keep for %s" %
                              (label, where, key, "injected faults" if key == "Faults" else "the entry itself"))
        result = {"IOObjectClass": inheritance[0]}
        if name is not None:
            result["IORegistryEntryName"] = replaced.in_text(name)
        result.update(properties)
        dump.chain(inheritance, where.of("inheritance"))
        bundle = archive.string(entry.get("bundleID"), where.of("bundleID"))
        if bundle is not None:
            dump.bundle(inheritance[0], replaced.in_text(bundle), where)
        children = archive.dictionary(entry.get("childrenInPlanes"), where.of("childrenInPlanes"))
        return result, archive.array(children["IOService"], where) if "IOService" in children else []

    # Depth first from the root, each entry once: an entry with several parents
    # in the plane is placed under the first that the walk meets, as ioreg
    # prints it first.
    placed = {roots[0].data}
    dump.root, children = make(roots[0], Where())
    stack = [(dump.root, iter(children), Where())]
    again = 0
    while stack:
        parent, refs, where = stack[-1]
        ref = next(refs, None)
        if ref is None:
            stack.pop()
            continue
        if isinstance(ref, plistlib.UID) and ref.data in placed:
            again += 1
            continue
        kept = parent.setdefault("IORegistryEntryChildren", [])
        child_where = where.child(len(kept))
        archive.get(ref, child_where)
        placed.add(ref.data)
        child, grandchildren = make(ref, child_where)
        kept.append(child)
        stack.append((child, iter(grandchildren), child_where))
    if again:
        dump.notes.append("%s: placed %s of the IOService plane under its first parent only" %
                          (label, plural(again, "entry with several parents", "entries with several parents")))
    diagnostics = dump.root.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        dump.published = list(diagnostics["Classes"])


# ioreg's text ----------------------------------------------------------------

# A value in ioreg's text, token by token. A string within a container ends at
# the next double quote, since ioreg prints strings without escaping them.
TOKEN = re.compile(r'\s*(?:"([^"]*)"|(0x[0-9a-fA-F]+|-?[0-9]+)(?![0-9A-Za-z])|(Yes|No)(?![0-9A-Za-z])'
                   r'|<([0-9a-fA-F]*)>|(<")|([{}()=,]))')
ENTRY_CLASS = re.compile(r"  <class ([^,>]*)([,>])")


class Unreadable(Exception):
    """A property whose text does not give its value back for certain."""

    def __init__(self, why):
        Exception.__init__(self, why)
        self.why = why


def parse_value(text):
    """The value that ioreg printed as TEXT, a whole property's value."""
    if len(text) >= 2 and text.startswith('"') and text.endswith('"'):
        # A string alone is all between its quotes, whatever quotes it holds.
        return text[1:-1]
    if text.startswith('"') and '"' not in text[1:]:
        raise Unreadable("strings over several lines")
    # Each open container with what may come next in it: in an array "item",
    # "item or close", "comma or close"; in a dictionary "key", "key or close",
    # "=", "value", "comma or close".
    stack = []
    result = []  # the value, once read
    pos = 0
    while True:
        m = TOKEN.match(text, pos)
        if m is None:
            break
        pos = m.end()
        string, number, boolean, data, textdata, punct = m.groups()
        if textdata is not None:
            raise Unreadable("data printed as text")
        top = stack[-1] if stack else None
        if punct == "=":
            if top is None or top[1] != "=":
                raise Unreadable("unreadable values")
            top[1] = "value"
            continue
        if punct == ",":
            if top is None or top[1] != "comma or close":
                raise Unreadable("unreadable values")
            top[1] = "key" if isinstance(top[0], dict) else "item"
            continue
        if punct in ("}", ")"):
            if top is None or isinstance(top[0], dict) != (punct == "}") or \
                    top[1] not in ("comma or close", "key or close", "item or close"):
                raise Unreadable("unreadable values")
            stack.pop()
            continue
        if punct in ("{", "("):
            item = {} if punct == "{" else []
        elif string is not None:
            item = string
        elif number is not None:
            item = int(number, 16) if number.startswith("0x") else int(number)
        elif boolean is not None:
            item = boolean == "Yes"
        elif len(data) % 2 == 0:
            item = bytes.fromhex(data)
        else:
            raise Unreadable("unreadable values")
        if top is None:
            if result:
                raise Unreadable("unreadable values")
            result.append(item)
        elif isinstance(top[0], list):
            if top[1] not in ("item", "item or close"):
                raise Unreadable("unreadable values")
            top[0].append(item)
            top[1] = "comma or close"
        elif top[1] in ("key", "key or close"):
            if not isinstance(item, str) or item in top[0]:
                raise Unreadable("unreadable values")
            top[2] = item
            top[1] = "="
            continue
        elif top[1] == "value":
            top[0][top[2]] = item
            top[1] = "comma or close"
        else:
            raise Unreadable("unreadable values")
        if isinstance(item, (dict, list)):
            if len(stack) >= MAX_DEPTH:
                raise Unreadable("values nested too deeply")
            stack.append([item, "key or close" if isinstance(item, dict) else "item or close", None])
    if stack or not result or text[pos:].strip():
        raise Unreadable("unreadable values")
    return result[0]


class TextEntry:
    def __init__(self, lineno, depth, name, cls, chain, partial):
        self.lineno = lineno
        self.depth = depth
        self.name = name
        self.cls = cls          # None while it is clipped
        self.chain = chain      # the whole classes of -i, root class first
        self.partial = partial  # the start of a clipped class name
        self.properties = {}
        self.children = []
        self.snapshot = None


def read_text(data, dump, replaced, output):
    label = dump.label
    data = replaced.in_bytes(data, b"\n")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    entries = []
    open_entries = []   # the path from the root to the last entry
    block = None        # (the entry whose properties are open, the column of its "{")
    last = None         # the key of the last property, while more lines may belong to it
    dropped = {}        # why: how many properties
    whole_names = set()
    not_utf8 = [0, 0]   # bytes replaced, in how many lines

    def drop(entry, key, why):
        entry.properties.pop(key, None)
        dropped[why] = dropped.get(why, 0) + 1

    for lineno, raw in enumerate(lines, 1):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            # Older systems wrote some strings in their own encoding.
            line = raw.decode("utf-8", "replace")
            not_utf8[0] += line.count(REPLACEMENT) - raw.count(REPLACEMENT.encode("utf-8"))
            not_utf8[1] += 1
        clipped = line.endswith("$")
        if clipped:
            line = line[:-1]
        if block is not None:
            entry, column = block
            inner = line[column + 2:column + 3] == '"' and line[:column + 2].strip(" |") == ""
            if line[:column].strip(" |") == "" and line[column:].rstrip() == "}":
                block = None
                last = None
                continue
            if not inner:
                # A line of a string printed over several lines: the property
                # before cannot be told from what follows it.
                if last is not None:
                    drop(entry, last, "strings over several lines")
                    last = None
                continue
            body = line[column + 3:]
            cut = body.find('" = ')
            if cut < 0:
                raise Failure("%s: line %d: a property line without \" = \": %s" % (label, lineno, shown(line)))
            key, text = body[:cut], body[cut + 4:]
            last = None
            if key in entry.properties:
                drop(entry, key, "duplicate keys")
                continue
            if clipped:
                dropped["clipped"] = dropped.get("clipped", 0) + 1
                if key == "IOKitDiagnostics" and entry.depth == 0:
                    whole_names.update(clipped_class_names(text))
                continue
            if key in STRUCTURE_KEYS + ("Faults",):
                raise Failure("%s: line %d: a property named %s, which snapshots keep for %s" %
                              (label, lineno, key, "injected faults" if key == "Faults" else "the entry itself"))
            try:
                entry.properties[key] = parse_value(text)
                last = key
            except Unreadable as e:
                dropped[e.why] = dropped.get(e.why, 0) + 1
            continue
        stripped = line.lstrip(" |")
        column = len(line) - len(stripped)
        if stripped.startswith("+-o "):
            if column % 2 != 0 or column // 2 > len(open_entries) or (column > 0 and not open_entries):
                raise Failure("%s: line %d: an entry out of the tree's indentation: %s" %
                              (label, lineno, shown(line)))
            if column == 0 and entries:
                raise Failure("%s: line %d: a second root entry" % (label, lineno))
            entry = text_entry(stripped[4:], clipped, lineno, column // 2, label)
            if entry.cls is not None:
                whole_names.add(entry.cls)
            whole_names.update(entry.chain)
            del open_entries[entry.depth:]
            if open_entries:
                open_entries[-1].children.append(entry)
            open_entries.append(entry)
            entries.append(entry)
        elif stripped == "{" and open_entries:
            block = (open_entries[-1], column)
            last = None
        elif stripped.strip() == "" and not clipped:
            continue
        else:
            raise Failure("%s: line %d: not a line of ioreg's text: %s" % (label, lineno, shown(line)))
    if block is not None:
        raise Failure("%s: truncated: the file ends inside the properties of the entry of line %d" %
                      (label, block[0].lineno))
    if not entries:
        raise Failure("%s: no entry (no line of \"+-o\")" % label)

    root = entries[0]
    diagnostics = root.properties.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        dump.published = list(diagnostics["Classes"])
        whole_names.update(dump.published)
    complete_class_names(entries, whole_names, dump, output)
    # The entries as a snapshot holds them, each name and property read as it was printed.
    for entry in entries:
        snapshot = {"IOObjectClass": entry.cls}
        if entry.name is not None:
            snapshot["IORegistryEntryName"] = entry.name
        snapshot.update(entry.properties)
        entry.snapshot = snapshot
        # A chain of -i: the root class first, without OSObject.
        chain = list(reversed(entry.chain)) + ["OSObject"] if entry.chain else [entry.cls]
        dump.chain(chain, "line %d" % entry.lineno)
    for entry in entries:
        if entry.children:
            entry.snapshot["IORegistryEntryChildren"] = [child.snapshot for child in entry.children]
    dump.root = root.snapshot
    if not_utf8[0]:
        dump.notes.append("%s: replaced %s that are not UTF-8 in %s by U+FFFD" %
                          (label, plural(not_utf8[0], "byte sequence"), plural(not_utf8[1], "line")))
    if dropped:
        kinds = ", ".join("%d %s" % (n, why) for why, n in sorted(dropped.items()))
        dump.notes.append("%s: left out %s that ioreg's text does not give back for certain (%s)" %
                          (label, plural(sum(dropped.values()), "property", "properties"), kinds))


def text_entry(rest, clipped, lineno, depth, label):
    """The entry of a "+-o NAME  <class CLASS, ...>" line; REST follows "+-o "."""
    m = None
    for m in ENTRY_CLASS.finditer(rest):
        pass
    if m is not None:
        name, field = rest[:m.start()], m.group(1)
        chain = field.split(":")
        if any(c == "" for c in chain):
            raise Failure("%s: line %d: an empty class name in %s" % (label, lineno, shown(rest)))
        return TextEntry(lineno, depth, name, chain[-1], chain if len(chain) > 1 else [], None)
    at = rest.rfind("  <class ")
    if clipped and at >= 0:
        # Clipped inside the class field: the classes before the last are whole.
        chain = rest[at + 9:].split(":")
        return TextEntry(lineno, depth, rest[:at], None, chain[:-1], chain[-1])
    if clipped:
        raise Failure("%s: line %d: ioreg clipped this line before its class (%s); take the dump with "
                      "ioreg -w0, which does not clip" % (label, lineno, shown(rest)))
    raise Failure("%s: line %d: an entry line without its <class ...>: %s" % (label, lineno, shown(rest)))


CLASSES_START = re.compile(r'"Classes"=\{')
CLASS_KEY = re.compile(r'"([^"]*)"=')


def clipped_class_names(text):
    """The class names that a clipped IOKitDiagnostics line holds whole: the
    keys of its Classes dictionary before the clip."""
    m = CLASSES_START.search(text)
    if m is None:
        return []
    names = []
    pos = m.end()
    while True:
        k = CLASS_KEY.match(text, pos)
        if k is None:
            return names
        names.append(k.group(1))
        pos = k.end()
        while pos < len(text) and text[pos] not in ",}":
            pos += 1
        if pos >= len(text) or text[pos] == "}":
            return names
        pos += 1


def complete_class_names(entries, whole_names, dump, output):
    """Completes each class name that ioreg clipped from the class names that
    the dump holds whole, where exactly one of them begins so."""
    names = sorted(whole_names)
    completed = 0
    for entry in entries:
        if entry.partial is None:
            continue
        lo = bisect.bisect_left(names, entry.partial)
        hi = bisect.bisect_left(names, entry.partial + "\U0010ffff")
        if hi - lo != 1:
            which = ("no class name of the dump begins so" if hi == lo else
                     "%d class names of the dump begin so (%s)" % (hi - lo, output.names(names[lo:hi])))
            raise Failure("%s: line %d: ioreg clipped this line inside its class name (\"%s\"), and %s; take "
                          "the dump with ioreg -w0, which does not clip" %
                          (dump.label, entry.lineno, shown(entry.partial), which))
        entry.cls = names[lo]
        if entry.chain:
            entry.chain.append(entry.cls)
        completed += 1
    if completed:
        dump.notes.append("%s: completed %s that ioreg clipped, from the class names that the dump holds whole" %
                          (dump.label, plural(completed, "class name")))


# The class names and their superclasses --------------------------------------

class ClassNames:
    """Class names and their superclasses (None for a root class), in the order
    they were given, with where each was given."""

    def __init__(self):
        self.superclass = {}
        self.origin = {}

    def define(self, name, superclass, label, where):
        if name in self.superclass and self.superclass[name] != superclass:
            def show(s):
                return "none" if s is None else s
            old_label, old_where = self.origin[name]
            if old_label == label:
                raise Failure("%s: %s: the superclass of %s is %s, but %s gave %s" %
                              (label, where, name, show(superclass), old_where, show(self.superclass[name])))
            raise Failure("the sources disagree about the superclass of %s: %s (%s) gives %s, but %s (%s) gave %s"
                          % (name, label, where, show(superclass), old_label, old_where,
                             show(self.superclass[name])))
        if name not in self.superclass:
            self.superclass[name] = superclass
            self.origin[name] = (label, where)


def parse_tool_output(lines, names, label, reported):
    """Reads the direct lookup's output: under each "Superclasses of NAME:"
    header the ancestors, nearest first; a root class has none."""
    header = None  # the open report: its name, line and ancestors
    reports = []
    for lineno, line in enumerate(lines, 1):
        m = HEADER.match(line)
        if m:
            header = (m.group(1), lineno, [])
            reports.append(header)
        elif line.startswith("  ") and header is not None:
            header[2].append((line[2:], lineno))
        elif line == "":
            header = None
        elif UNKNOWN.match(line):
            header = None
            reported.add(UNKNOWN.match(line).group(1))
        elif SCAN_LINE.match(line):
            raise Failure("%s: line %d: the Ancestrix run took the registry scan (\"%s\"): its kernel lacks the "
                          "superclass query, so the run tells no superclass" % (label, lineno, line))
        else:
            raise Failure("%s: line %d: not a line of Ancestrix's direct lookup: \"%s\"" % (label, lineno, line))
    # The reports define their classes first, in their order; the ancestors that
    # had no report of their own follow.
    for name, lineno, ancestors in reports:
        reported.add(name)
        names.define(name, ancestors[0][0] if ancestors else None, label, "line %d" % lineno)
    for name, lineno, ancestors in reports:
        chain = [(name, lineno)] + ancestors
        for i in range(1, len(chain)):
            names.define(chain[i][0], chain[i + 1][0] if i + 1 < len(chain) else None, label,
                         "line %d" % chain[i][1])


def parse_plain(lines, names, label, reported):
    """Reads "Class Superclass" lines, one class a line, a root class alone."""
    for lineno, line in enumerate(lines, 1):
        fields = line.split()
        if not fields:
            continue
        if len(fields) > 2:
            raise Failure("%s: line %d: expected \"Class Superclass\", or a root class alone: \"%s\"" %
                          (label, lineno, line))
        reported.add(fields[0])
        names.define(fields[0], fields[1] if len(fields) == 2 else None, label, "line %d" % lineno)


def parse_class_names(data, label, names):
    """Adds the class names of DATA to NAMES; returns the names it reports on."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("%s: not UTF-8 (byte %d)" % (label, e.start))
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    first = next((line for line in lines if line.strip()), None)
    if first is None:
        raise Failure("%s: no class names" % label)
    reported = set()
    if HEADER.match(first) or UNKNOWN.match(first) or SCAN_LINE.match(first):
        parse_tool_output(lines, names, label, reported)
    else:
        parse_plain(lines, names, label, reported)
    return reported


def check_table(table, label):
    for name in table:
        size = len(name.encode("utf-8"))
        if size > MAX_CLASS_NAME_BYTES:
            raise Failure("%s: the class name %s... has %d bytes of UTF-8; at most %d fit an io_name_t" %
                          (label, name[:40], size, MAX_CLASS_NAME_BYTES))
    done = set()
    for name in table:
        path = []
        seen = set()
        while name is not None and name not in done:
            if name in seen:
                raise Failure("%s: the superclasses of %s form a cycle" % (label, name))
            seen.add(name)
            path.append(name)
            name = table.get(name)
        done.update(path)


def depth_of(value):
    """How deeply VALUE's containers nest, itself the first."""
    deepest = 0
    stack = [(value, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, dict):
            value = value.values()
        elif not isinstance(value, list):
            continue
        deepest = max(deepest, depth)
        if depth <= MAX_DEPTH:
            stack.extend((v, depth + 1) for v in value)
    return deepest


def conforms(cls, ancestor, table):
    seen = set()
    while cls is not None and cls not in seen:
        if cls == ancestor:
            return True
        seen.add(cls)
        cls = table.get(cls)
    return False


# The command -----------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage="%(prog)s [--registry dump] [--format xml|text|ioreg] [--classes file]... [--tool path] "
              "[--unknown-as-root] [--verbose] out",
        description="Makes a registry snapshot for the simulated kernel of Ancestrix from a dump of a machine's "
                    "registry and its classes' superclasses. The dump is read as what its content shows: "
                    "ioreg's XML (ioreg -a -l, or the array of ioreg -a -r), ioreg's text (ioreg -l, or ioreg "
                    "alone for the tree without properties) or the registry explorer's saved archive (.ioreg). "
                    "Superclasses come from the class chains that the dump carries (ioreg -i, or an archive), "
                    "from --classes files and, on Darwin only, from one run of Ancestrix; sources that disagree "
                    "stop the maker.")
    parser.add_argument("--registry", metavar="dump",
                        help="the dump, or - for standard input (default, on Darwin only: run ioreg -a -l)")
    parser.add_argument("--format", choices=sorted(FORMS),
                        help="read the dump as this form rather than as its content shows: " +
                             "; ".join("%s, %s" % (k, FORMS[k]) for k in sorted(FORMS)))
    parser.add_argument("--classes", metavar="file", action="append", default=[],
                        help="the saved output of Ancestrix run with every class name, or \"Class Superclass\" "
                             "lines; - for standard input; may be given more than once")
    parser.add_argument("--tool", metavar="path",
                        help="on Darwin, the Ancestrix to run (default: the one on PATH); with --registry, say "
                             "with it that the dump is of this machine")
    parser.add_argument("--unknown-as-root", action="store_true",
                        help="add the classes whose superclass no source tells as root classes")
    parser.add_argument("--verbose", action="store_true", help="list every name of a long list in the messages")
    parser.add_argument("out", metavar="out", help="the snapshot to write, or - for standard output")
    args = parser.parse_args()
    if args.registry == "-" and "-" in args.classes:
        parser.error("only one of --registry and --classes can read standard input")
    if args.classes.count("-") > 1:
        parser.error("only one --classes can read standard input")
    if args.tool is not None and not on_darwin():
        parser.error("--tool runs Ancestrix on the Darwin machine of the dump, and this is not Darwin; give the "
                     "saved output of that run with --classes file")
    if args.registry is None and not on_darwin():
        parser.error("off Darwin there is no ioreg to run: give a dump taken there with --registry dump")

    notes = []
    try:
        snapshot = make_snapshot(args, notes, Output(args.verbose))
        write_atomically(args.out, snapshot)
    except Failure as e:
        say(["%s: %s" % (PROG, e)])
        return 74 if isinstance(e, OutputFailure) else 1
    # What the user should know of the snapshot is part of the result: a note
    # that cannot be written fails the run.
    return 0 if say(["%s: %s" % (PROG, note) for note in notes]) else 74


def say(lines):
    """Writes LINES to the standard error; false if they could not be written
    (with the standard error closed, Python has none)."""
    if not lines:
        return True
    if sys.stderr is None:
        return False
    try:
        for line in lines:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except OSError:
        return False
    return True


def make_snapshot(args, notes, output):
    """The snapshot, as bytes; NOTES gets what the user should know of it."""
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))  # plistlib writes nested values recursively
    replaced = Replaced()
    if args.registry is not None:
        label = "standard input" if args.registry == "-" else args.registry
        data = read_input(args.registry, label)
    else:
        label = "ioreg -a -l"
        data, _ = run(["ioreg", "-a", "-l"], label)
    dump = read_dump(data, label, args.format, replaced, output)
    if replaced.note():
        notes.append(replaced.note())
    notes.extend(dump.notes)

    # Every source of superclasses, in one table: the dump's chains, then each
    # --classes file, then the run of the tool.
    names = ClassNames()
    needed = []
    for chain, where in dump.chains:
        needed.append(chain[0])
        # The root class first, so that the table lists superclasses before their subclasses.
        if len(chain) > 1:
            names.define(chain[-1], None, label, where)
        for i in reversed(range(len(chain) - 1)):
            names.define(chain[i], chain[i + 1], label, where)
    needed = list(dict.fromkeys(needed))
    for path in args.classes:
        classes_label = "standard input" if path == "-" else path
        parse_class_names(read_input(path, classes_label), classes_label, names)

    def lacking():
        """The classes without a superclass of their own, in order: the entries'
        first, then the superclasses named; each once."""
        missing = [n for n in needed if n not in names.superclass]
        missing += [s for s in names.superclass.values() if s is not None and s not in names.superclass]
        return list(dict.fromkeys(missing))

    sources = bool(args.classes) or any(len(chain) > 1 for chain, _ in dump.chains)
    missing = lacking()
    if missing and on_darwin() and (args.registry is None or args.tool is not None):
        ask = [n for n in (dump.published or []) + missing if n not in names.superclass]
        ask = list(dict.fromkeys(ask))
        run_tool(args.tool, ask, names)
        sources = True
        missing = lacking()
    elif not sources and not args.unknown_as_root:
        darwin = (", or --tool PATH if the dump is of this machine" if on_darwin() else "")
        raise Failure("%s: nothing tells the superclasses of its classes: give them with --classes file (the saved "
                      "output of Ancestrix run with every class name, or \"Class Superclass\" lines), or take a "
                      "dump that carries class chains (ioreg -i, or the registry explorer's .ioreg), or add "
                      "--unknown-as-root to make every class a root class%s" % (label, darwin))

    table = dict(names.superclass)
    if missing:
        if not args.unknown_as_root:
            raise Failure("the class names lack %s that the registry needs: %s (--unknown-as-root adds %s)" %
                          (plural(len(missing), "class", "classes"), output.names(missing),
                           "it as a root class" if len(missing) == 1 else "them as root classes"))
        for name in missing:
            table[name] = None
        notes.append("added %s: %s" % ("1 class as a root class" if len(missing) == 1 else
                                       "%d classes as root classes" % len(missing), output.names(missing)))
    if dump.published is not None:
        left_out = [n for n in dump.published if n not in table]
        if left_out:
            notes.append("left out of the class table %s of the registry's IOKitDiagnostics that the class names "
                         "lack: %s" % (plural(len(left_out), "class", "classes"), output.names(left_out)))
    check_table(table, label if not args.classes else ", ".join(args.classes))
    if not dump.added_root:
        children = dump.root.get("IORegistryEntryChildren", [])
        if not any(conforms(cls, "IOPlatformExpertDevice", table) for cls in {c["IOObjectClass"] for c in children}):
            notes.append("%s: the root entry has no platform expert device (IOPlatformExpertDevice) among its "
                         "children, as the IOService plane has: the dump seems to be of another plane (ioreg -p), "
                         "and Ancestrix -o, which walks the IOService plane, may find no instance" % label)

    classes = {}
    for name, superclass in table.items():
        classes[name] = {} if superclass is None else {"Superclass": superclass}
        if name in dump.bundles:
            classes[name]["BundleIdentifier"] = dump.bundles[name][0]
    snapshot = {"Classes": classes, "Registry": dump.root}
    if depth_of(snapshot) > MAX_DEPTH:
        raise Failure("%s: containers nested deeper than %d levels in the snapshot, which the kernel refuses" %
                      (label, MAX_DEPTH))
    try:
        result = plistlib.dumps(snapshot, fmt=plistlib.FMT_XML, sort_keys=False)
    except (OverflowError, TypeError, ValueError) as e:
        raise Failure("%s: cannot be written as a snapshot: %s" % (label, e))
    if len(result) > MAX_BYTES:
        raise Failure("%s: the snapshot would have %d bytes, more than the %d that the kernel boots" %
                      (label, len(result), MAX_BYTES))
    return result


def run_tool(tool, ask, names):
    """Runs the tool once with the names of ASK and adds what it tells to NAMES."""
    if tool is None:
        tool = shutil.which("Ancestrix")
        if tool is None:
            raise Failure("Ancestrix is not on PATH; name it with --tool path, or give its saved output with "
                          "--classes file")
    # "--" ends the options, so that a class name starting with "-" stays a name.
    _, output = run([tool, "--"] + ask, tool)
    label = "the output of " + tool
    reported = parse_class_names(output, label, names) if output.strip() or ask else set()
    missing = [n for n in ask if n not in reported]
    if missing:
        raise Failure("%s: no report for %s, such as %s" %
                      (label, plural(len(missing), "class name", "class names"), missing[0]))


def write_atomically(out, data):
    """Writes DATA to OUT through a temporary file beside it, so that OUT is either
    the whole snapshot or untouched, and nothing else is left behind."""
    if out == "-":
        try:
            if sys.stdout is None:  # started with standard output closed
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except OSError as e:
            raise OutputFailure("standard output: %s" % (e.strerror or e))
        return
    directory = os.path.dirname(out) or "."
    try:
        fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".", suffix=".tmp", dir=directory)
    except OSError as e:
        raise Failure("%s: %s" % (out, e.strerror or e))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, out)
        temporary = None
    except OSError as e:
        raise Failure("%s: %s" % (out, e.strerror or e))
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
