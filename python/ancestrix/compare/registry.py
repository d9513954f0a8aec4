# What a registry holds, as ancestrix-diff compares it (its classes, and the
# entries of the IOService plane by path), and the differences of two.
import datetime

from ..classes.chains import ClassNames
from ..common import Failure
from ..readers.forms import read_dump
from ..readers.ioreg_xml import SnapshotGiven
from ..readers.snapshot_form import SnapshotDump, snapshot_dump

# What a dump gives of an entry that is not one of its properties: its place
# and class, or its state, which ioreg's text shows in the class field.
NOT_PROPERTIES = frozenset((
    "IOObjectClass", "IORegistryEntryName", "IORegistryEntryChildren", "IOObjectInheritance",
    "IORegistryEntryID", "IOObjectRetainCount", "IOServiceBusyState", "IOServiceBusyTime", "IOServiceState"))

# The root's own property that the classes' live counts stand for.
DIAGNOSTICS = "IOKitDiagnostics"


def read_any(data, label, replaced, output):
    """The Dump of DATA, any form the maker reads or one of our snapshots."""
    try:
        return read_dump(data, label, None, replaced, output)
    except SnapshotGiven as e:
        return snapshot_dump(e.value, label)


class Registry:
    """A registry as compared: the classes it names (in a dictionary, as an
    entry's class or in a chain), the superclass of each where it is told
    (None for a root class), its bundle and live count where told, and the
    entries of the plane by path (a number of PATHS: the names from the
    root's child down, each as the dump gives it, NAME[2] for a second sibling
    of one name)."""

    def __init__(self, dump, paths):
        self.label = dump.label
        names = ClassNames()
        named = {}
        if isinstance(dump, SnapshotDump):
            for name, superclass in dump.superclass.items():
                names.define(name, superclass, dump.label, dump.where(name))
            named.update(dict.fromkeys(dump.unknown))
        for chain, where in dump.chains:
            named[chain[0]] = None
            if len(chain) > 1:
                names.define(chain[-1], None, dump.label, where)
            for i in range(len(chain) - 1):
                names.define(chain[i], chain[i + 1], dump.label, where)
        self.superclass = names.superclass
        self.bundle = {name: bundle for name, (bundle, _) in dump.bundles.items() if bundle}
        self.count = {}
        diagnostics = dump.root.get(DIAGNOSTICS)
        if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
            for name, count in diagnostics["Classes"].items():
                named[name] = None
                if isinstance(count, int) and not isinstance(count, bool):
                    self.count[name] = count
        named.update(dict.fromkeys(self.superclass))
        named.update(dict.fromkeys(s for s in self.superclass.values() if s is not None))
        self.classes = named
        self.root = dump.root
        self.entries = {}   # path: entry
        stack = [(Paths.ROOT, dump.root)]
        while stack:
            path, entry = stack.pop()
            self.entries[path] = entry
            seen = {}
            for child in entry.get("IORegistryEntryChildren", []):
                name = entry_name(child)
                seen[name] = seen.get(name, 0) + 1
                stack.append((paths.child(path, name if seen[name] == 1 else "%s[%d]" % (name, seen[name])), child))


class Paths:
    """The paths of both registries, each a number: the root's is 0, and a
    child's is told by its parent's and its name, so that a deep tree costs no
    more than a wide one; a path is spelled out only where it is shown."""

    ROOT = 0

    def __init__(self):
        self.numbers = {}
        self.parent = [None]
        self.name = [None]

    def child(self, parent, name):
        number = self.numbers.setdefault((parent, name), len(self.parent))
        if number == len(self.parent):
            self.parent.append(parent)
            self.name.append(name)
        return number

    def show(self, path):
        names = []
        while path:
            names.append(self.name[path])
            path = self.parent[path]
        return "/".join(reversed(names)) if names else "/"


def entry_name(entry):
    """The entry's name as the dump gives it: NAME@LOCATION from a text dump
    or an archive, which tell locations (ioreg's XML does not); an entry
    without a name is named by its class, as IOKit does."""
    name = entry.get("IORegistryEntryName")
    return name if isinstance(name, str) else entry["IOObjectClass"]


class Differences:
    """The differences of OLD and NEW, each list sorted; the properties only
    when asked for (PROPERTIES)."""

    def __init__(self, old, new, paths, properties=False):
        self.classes = {
            "added": sorted(n for n in new.classes if n not in old.classes),
            "removed": sorted(n for n in old.classes if n not in new.classes),
            "superclass": changed(old.superclass, new.superclass, "class"),
            "bundle": changed(old.bundle, new.bundle, "class"),
            "count": changed(old.count, new.count, "class"),
        }
        old_classes = {p: e["IOObjectClass"] for p, e in old.entries.items() if p != Paths.ROOT}
        new_classes = {p: e["IOObjectClass"] for p, e in new.entries.items() if p != Paths.ROOT}
        self.entries = {
            "added": sorted(paths.show(p) for p in new_classes if p not in old_classes),
            "removed": sorted(paths.show(p) for p in old_classes if p not in new_classes),
            "class": sorted(({"path": paths.show(p), "old": old_classes[p], "new": c} for p, c in new_classes.items()
                             if p in old_classes and c != old_classes[p]), key=lambda d: d["path"]),
        }
        self.properties = compare_properties(old, new, paths) if properties else None

    def kinds(self):
        result = [("classes", self.classes), ("entries", self.entries)]
        if self.properties is not None:
            result.append(("properties", self.properties))
        return result

    def any(self):
        return any(items for _, group in self.kinds() for items in group.values())

    def as_dict(self):
        return dict(self.kinds())


def changed(old, new, key):
    """Where both OLD and NEW tell a value for a name and the values differ."""
    return [{key: name, "old": old[name], "new": value} for name, value in sorted(new.items(), key=lambda i: i[0])
            if name in old and not same(old[name], value)]


def compare_properties(old, new, paths):
    """The properties added, removed and changed, each list by path and key;
    only the paths that differ are spelled out."""
    found = {"added": [], "removed": [], "changed": []}
    for path, a in old.entries.items():
        b = new.entries.get(path)
        if b is None:
            continue
        skip = NOT_PROPERTIES | ({DIAGNOSTICS} if path == Paths.ROOT else frozenset())
        for key in set(a) | set(b):
            if key in skip:
                continue
            if key not in a:
                found["added"].append((path, key, {"new": b[key]}))
            elif key not in b:
                found["removed"].append((path, key, {"old": a[key]}))
            elif not same(a[key], b[key]):
                found["changed"].append((path, key, {"old": a[key], "new": b[key]}))
    shown = {}
    result = {}
    for kind, items in found.items():
        for path, _, _ in items:
            if path not in shown:
                shown[path] = paths.show(path)
        items.sort(key=lambda item: (shown[item[0]], item[1]))
        result[kind] = [dict({"path": shown[path], "key": key}, **values) for path, key, values in items]
    return result


def same(a, b):
    """Whether two property values are the same, kind and value: Yes is not 1,
    1.0 is not 1,
    and an integer is the 64 bits that the kernel keeps, so that the XML's
    signed form and the text's unsigned one of a number are the same."""
    stack = [(a, b)]
    while stack:
        a, b = stack.pop()
        if isinstance(a, bool) or isinstance(b, bool) or not (isinstance(a, int) and isinstance(b, int)):
            if type(a) is not type(b):
                return False
        if isinstance(a, dict):
            if a.keys() != b.keys():
                return False
            stack.extend((a[k], b[k]) for k in a)
        elif isinstance(a, list):
            if len(a) != len(b):
                return False
            stack.extend(zip(a, b))
        elif isinstance(a, int) and not isinstance(a, bool):
            if a != b and (a - b) % (1 << 64) != 0:
                return False
        elif isinstance(a, float):
            if a != b and not (a != a and b != b):  # a NaN is the same as a NaN
                return False
        elif a != b:
            return False
    return True


def plain(value):
    """VALUE with what JSON lacks in the form ioreg's text prints it: data as
    <hex digits>, a date as its ISO 8601 text."""
    if isinstance(value, bytes):
        return "<%s>" % value.hex()
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%dT%H:%M:%SZ")
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return repr(value)  # JSON has no NaN nor infinity
    if value is None or isinstance(value, (str, int, float)):
        return value
    raise Failure("a value of a kind no dump holds: %r" % type(value).__name__)
