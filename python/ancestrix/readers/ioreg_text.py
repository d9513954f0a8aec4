# ioreg's text: ioreg -l, and ioreg without -l (the tree alone).
import bisect
import html
import re

from ..common.characters import REPLACEMENT
from ..common import MAX_DEPTH, Failure, plural, shown
from ..model.dump import STRUCTURE_KEYS
from .ioreg_saved import RTF, is_rtf, later_entry_line, locate_tree
from .plist_xml import Refused, integer_in_range


# A value in ioreg's text, token by token. A string within a container ends at
# the next double quote, since ioreg prints strings without escaping them.
TOKEN = re.compile(r'\s*(?:"([^"]*)"|(0x[0-9a-fA-F]+|-?[0-9]+)(?![0-9A-Za-z])|(Yes|No)(?![0-9A-Za-z])'
                   r'|<([0-9a-fA-F]*)>|(<")|([{}()=,]))')
CLASS_FIELD = "  <class "
# What a line that is cut off before its entry holds: the tree's drawing, and
# the start of "+-o ".
TREE_PREFIX = re.compile(r"[ |]*(?:\+-?o?)?")
# The entry's ID after its class: ", id 0x100000116".
ENTRY_ID = re.compile(r", id 0x([0-9a-fA-F]{1,16})(?=[,>])")
FIELD_END = re.compile(r"[,>]")


# The reasons for leaving a property out, as one property is counted.
ONE = {"strings over several lines": "string over several lines", "duplicate keys": "duplicate key",
       "unreadable values": "unreadable value", "values nested too deeply": "value nested too deeply"}


class Unreadable(Exception):
    """A property whose text does not give its value back for certain."""

    def __init__(self, why):
        Exception.__init__(self, why)
        self.why = why


def text_integer(number):
    """The integer that ioreg printed as NUMBER (decimal, or 0x hexadecimal),
    if the kernel holds it: from -2^63 to 2^64-1. Its length is looked at
    before Python reads it."""
    hexadecimal = number.startswith("0x")
    digits = number[2:] if hexadecimal else number.lstrip("-")
    try:
        return integer_in_range(number[2:] if hexadecimal else number, digits.lstrip("0"), 16 if hexadecimal else 10)
    except Refused:
        raise Unreadable("integers out of the kernel's range")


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
            item = text_integer(number)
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
        self.id = None          # the registry entry ID that the class field gives, if it gives one


def read_text(data, dump, replaced, output, plane=None):
    """Reads ioreg's text DATA into DUMP, step by step: its lines; where the
    tree (of PLANE) lies among them; the tree's entries and properties, line
    by line; what was cut off or follows the tree; the class names that ioreg
    clipped; the snapshot's tree; the notes."""
    lines, unended = text_lines(data, replaced, dump.label)
    located = locate_tree(lines, plane, dump.label, output)
    dump.notes.extend(located.notes)
    tree = TextTree(lines, unended, located, dump, replaced)
    tree.read()
    tree.keep_whole_entries()
    note_after(tree, dump)
    published = published_classes(tree)
    complete_class_names(tree.entries, tree.whole_names, dump, output)
    place_entries(tree, dump, published)
    note_what_was_left(tree, dump)
    dump.text_tree = tree


def text_lines(data, replaced, label):
    """DATA's lines, as bytes, and whether the last has no line end: lines
    end with LF or CR LF; a dump saved with CR alone (as old Mac editors save
    text) has its lines split at each CR. The characters that XML forbids are
    replaced, a BOM left out."""
    if is_rtf(data):
        raise Failure("%s: %s" % (label, RTF))
    end = b"\r" if b"\n" not in data and b"\r" in data else b"\n"
    data = replaced.in_bytes(data, end)
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = data.split(end)
    unended = not data.endswith(end)
    if lines and lines[-1] == b"":
        lines.pop()
    return lines, unended


class TextTree:
    """The tree of ioreg's text between LOCATED's lines, read a line at a
    time: each entry line opens an entry below the last open one of less
    indentation, and a block of property lines ("{" to "}") belongs to the
    last entry opened."""

    def __init__(self, lines, unended, located, dump, replaced):
        self.lines = lines
        self.unended = unended
        self.replaced = replaced
        self.located = located
        self.dump = dump
        self.label = dump.label
        self.entries = []
        self.trees = []          # the entries at the left margin
        self.duplicated = set()  # (entry line, key) of the keys printed more than once
        self.cut_off = None      # where the file was cut off: (line, what was cut)
        self.after = None        # the first line after the tree that is not ioreg's text
        self.open_entries = []   # the path from the root to the last entry
        self.block = None        # (the entry whose properties are open, the column of its "{")
        self.last = None         # the key of the last property, while more lines may belong to it
        self.dropped = []        # (the entry, why) of each property left out
        self.whole_names = set()
        self.not_utf8 = [0, 0]   # bytes replaced, in how many lines
        self.last_line = max(i for i in range(located.start, located.end) if lines[i].strip())

    def read(self):
        for index in range(self.located.start, self.located.end):
            line = self.decoded(index)
            if index == len(self.lines) - 1 and self.unended and self.block is None and line and \
                    TREE_PREFIX.fullmatch(line):
                # Cut off within the drawing of the tree before an entry (a
                # System Profiler report stops at 524,288 characters wherever
                # that falls): the entries above are whole.
                self.cut_off = (index + 1, "inside the tree-drawing prefix of a line")
                break
            clipped = line.endswith("$")
            if clipped:
                line = line[:-1]
            if self.block is not None:
                if self.property_line(index, line, clipped) == "stop":
                    break
            elif self.tree_line(index, line, clipped) == "stop":
                break
        if self.block is not None:
            self.cut_off = (self.located.end, "inside the properties of the entry of line %d" % self.block[0].lineno)

    def decoded(self, index):
        """Line INDEX as text."""
        raw = self.lines[index]
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            # Older systems wrote some strings in their own encoding.
            line = raw.decode("utf-8", "replace")
            self.not_utf8[0] += line.count(REPLACEMENT) - raw.count(REPLACEMENT.encode("utf-8"))
            self.not_utf8[1] += 1
        if self.located.unescape:
            # An entity may stand for a character that XML forbids.
            line = self.replaced.in_text(html.unescape(line))
        return line

    def drop(self, entry, key, why):
        entry.properties.pop(key, None)
        self.dropped.append((entry, why))

    def property_line(self, index, line, clipped):
        """A line inside an entry's block of properties: its end, a property,
        or a line of a string printed over several lines."""
        lineno = index + 1
        entry, column = self.block
        inner = line[column + 2:column + 3] == '"' and line[:column + 2].strip(" |") == ""
        if line[:column].strip(" |") == "" and line[column:].rstrip() == "}":
            self.block = None
            self.last = None
            return None
        if not inner:
            # A line of a string printed over several lines: the property
            # before cannot be told from what follows it.
            if self.last is not None:
                self.drop(entry, self.last, "strings over several lines")
                self.last = None
            return None
        body = line[column + 3:]
        cut = body.find('" = ')
        if cut < 0 and index == self.last_line:
            return "stop"
        if cut < 0:
            raise Failure("%s: line %d: a property line without \" = \": %s" % (self.label, lineno, shown(line)))
        key, text = body[:cut], body[cut + 4:]
        self.last = None
        if (entry.lineno, key) in self.duplicated:
            return None
        if key in entry.properties:
            # A key printed more than once is left out whole, whichever value was the dump's.
            self.duplicated.add((entry.lineno, key))
            self.drop(entry, key, "duplicate keys")
            return None
        if clipped:
            self.clipped_property(entry, key, text)
            return None
        if key in STRUCTURE_KEYS + ("Faults",):
            raise Failure("%s: line %d: a property named %s, which snapshots keep for %s" %
                          (self.label, lineno, key, "injected faults" if key == "Faults" else "the entry itself"))
        try:
            entry.properties[key] = parse_value(text)
            self.last = key
        except Unreadable as e:
            self.dropped.append((entry, e.why))
        return None

    def clipped_property(self, entry, key, text):
        """A property that ioreg clipped is left out; of the root's, the class
        names and the build version before the clip are kept."""
        self.dropped.append((entry, "clipped"))
        if key == "IOKitDiagnostics" and entry.depth == 0:
            self.whole_names.update(clipped_class_names(text))
        if key == "IOKitBuildVersion" and entry.depth == 0:
            self.dump.build_version = text.lstrip('"')

    def tree_line(self, index, line, clipped):
        """A line outside a block of properties: an entry, the start of a
        block, a blank line, or what follows the tree."""
        lineno = index + 1
        stripped = line.lstrip(" |")
        column = len(line) - len(stripped)
        if stripped.startswith("+-o "):
            return self.entry_line(index, line, stripped, column, clipped)
        if stripped == "{" and self.open_entries:
            self.block = (self.open_entries[-1], column)
            self.last = None
        elif stripped.strip() == "" and not clipped:
            return None
        elif column == 0 and self.entries and not later_entry_line(self.lines, index + 1, self.located.end):
            # Below the tree, what is not ioreg's text (a prompt, a web form's
            # boundary) is no part of the dump.
            self.after = (lineno, line, sum(1 for i in range(index, self.located.end) if self.lines[i].strip()))
            return "stop"
        else:
            raise Failure("%s: line %d: not a line of ioreg's text: %s" % (self.label, lineno, shown(line)))
        return None

    def entry_line(self, index, line, stripped, column, clipped):
        lineno = index + 1
        if column % 2 != 0 or column // 2 > len(self.open_entries) or (column > 0 and not self.open_entries):
            raise Failure("%s: line %d: an entry out of the tree's indentation: %s" %
                          (self.label, lineno, shown(line)))
        if index == self.last_line and not clipped and not stripped.rstrip().endswith(">"):
            self.cut_off = (lineno, "inside an entry line")
            return "stop"
        entry = text_entry(stripped[4:], clipped, lineno, column // 2, self.label)
        if column == 0:
            self.trees.append(entry)
        if entry.cls is not None:
            self.whole_names.add(entry.cls)
        self.whole_names.update(entry.chain)
        del self.open_entries[entry.depth:]
        if self.open_entries:
            self.open_entries[-1].children.append(entry)
        self.open_entries.append(entry)
        self.entries.append(entry)
        return None

    def keep_whole_entries(self):
        """Where the file was cut off, the entry that was cut is not whole:
        the entries before it are."""
        if self.cut_off is None:
            return
        if self.block is not None:
            dropped_entry = self.block[0]
            self.dropped = [(entry, why) for entry, why in self.dropped if entry is not dropped_entry]
            self.entries.remove(dropped_entry)
            if dropped_entry in self.trees:
                self.trees.remove(dropped_entry)
            for parent in self.entries:
                if dropped_entry in parent.children:
                    parent.children.remove(dropped_entry)
        if not self.entries:
            raise Failure("%s: cut off at line %d, %s: no entry is whole" %
                          (self.label, self.cut_off[0], self.cut_off[1]))
        self.dump.notes.append("%s: warning: the file is cut off at line %d, %s: kept the %s before it" %
                               (self.label, self.cut_off[0], self.cut_off[1],
                                plural(len(self.entries), "whole entry", "whole entries")))


def published_classes(tree):
    """The class names of the root's IOKitDiagnostics, in the kernel's
    order, or None; they are names the dump holds whole."""
    diagnostics = tree.trees[0].properties.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        published = list(diagnostics["Classes"])
        tree.whole_names.update(published)
        return published
    return None


def place_entries(tree, dump, published):
    """The entries as a snapshot holds them, each name and property read as
    it was printed, below the root: the tree's top entry where it is the
    root's class, else a root that is added above the entries that ioreg -r
    matched."""
    label = dump.label
    trees, entries = tree.trees, tree.entries
    roots = [t for t in trees if t.cls == "IORegistryEntry"]
    if roots and len(trees) > 1:
        other = next(t for t in trees if t is not roots[0])
        raise Failure("%s: line %d: a second tree at the left margin beside the root entry of line %d" %
                      (label, other.lineno, roots[0].lineno))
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
    if roots:
        dump.root = trees[0].snapshot
        dump.published = published
        return
    dump.root = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                 "IORegistryEntryChildren": [t.snapshot for t in trees]}
    dump.added_root = True
    dump.chain(["IORegistryEntry"], "the root entry that the maker added")
    dump.notes.append("%s: %s at the left margin (ioreg -r): added a root entry (IORegistryEntry, Root) above "
                      "%s; the kernel publishes the root's IOKitDiagnostics itself" %
                      (label, plural(len(trees), "tree"), "it" if len(trees) == 1 else "them"))


def note_after(tree, dump):
    """The note of the lines below the tree that are not ioreg's."""
    if tree.after is not None:
        after = tree.after
        dump.notes.append("%s: ignored %s below the tree, from line %d, that ioreg did not write, the first: "
                          "\"%s\"" % (dump.label, plural(after[2], "line"), after[0], shown(after[1])))


def note_what_was_left(tree, dump):
    """The notes of the bytes that are not UTF-8 and of the properties left
    out."""
    label = dump.label
    if tree.not_utf8[0]:
        dump.notes.append("%s: replaced %s not UTF-8 in %s by U+FFFD" %
                          (label, plural(tree.not_utf8[0], "byte sequence that is", "byte sequences that are"),
                           plural(tree.not_utf8[1], "line")))
    if tree.dropped:
        counts = {}
        for _, why in tree.dropped:
            counts[why] = counts.get(why, 0) + 1
        kinds = ", ".join("%d %s" % (n, ONE.get(why, why) if n == 1 else why) for why, n in sorted(counts.items()))
        dump.notes.append("%s: left out %s that ioreg's text does not give back for certain (%s)" %
                          (label, plural(len(tree.dropped), "property", "properties"), kinds))


def class_field(rest):
    """Where the class field of REST begins and where its class ends: the last
    "  <class " whose class is followed by "," or ">", or None. Each byte is
    looked at once: the search for an end stops where a later field began."""
    limit = len(rest)
    at = rest.rfind(CLASS_FIELD)
    while at >= 0:
        m = FIELD_END.search(rest, at + len(CLASS_FIELD), limit)
        if m is not None:
            return at, m.start()
        limit = at
        at = rest.rfind(CLASS_FIELD, 0, at)
    return None


def text_entry(rest, clipped, lineno, depth, label):
    """The entry of a "+-o NAME  <class CLASS, ...>" line; REST follows "+-o "."""
    m = class_field(rest)
    if m is not None:
        name, field = rest[:m[0]], rest[m[0] + len(CLASS_FIELD):m[1]]
        chain = field.split(":")
        if any(c == "" for c in chain):
            raise Failure("%s: line %d: an empty class name in %s" % (label, lineno, shown(rest)))
        entry = TextEntry(lineno, depth, name, chain[-1], chain if len(chain) > 1 else [], None)
        entry_id = ENTRY_ID.match(rest, m[1])
        if entry_id is not None:
            entry.id = int(entry_id.group(1), 16)
        return entry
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
