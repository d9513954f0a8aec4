# What a registry holds, as ancestrix-diff compares it (its classes, and the
# entries of one plane by the paths that ioreg gives them), and the
# differences of two.
import datetime

from ..classes.chains import ClassNames
from ..common import Failure, shown_name
from ..model.registry import SERVICE, Paths, walk
from ..readers.forms import read_registry
from ..readers.snapshot_form import SnapshotDump

# What a dump gives of an entry that is not one of its properties: its place
# and class, or its state, which ioreg's text shows in the class field.
NOT_PROPERTIES = frozenset((
    "IOObjectClass", "IORegistryEntryName", "IORegistryEntryChildren", "IOObjectInheritance",
    "IORegistryEntryID", "IOObjectRetainCount", "IOServiceBusyState", "IOServiceBusyTime", "IOServiceState"))

# The root's own property that the classes' live counts stand for.
DIAGNOSTICS = "IOKitDiagnostics"


def read_any(data, label, replaced, output):
    """The Dump of DATA, any form the maker reads or one of our snapshots,
    with its Registry (dump.registry) of every plane the dump holds."""
    return read_registry(data, label, replaced, output)


class Side:
    """A registry as compared: the classes it names (in its class dictionary,
    as an entry's class or in a chain), whether it publishes a class
    dictionary (TELLS_CLASSES: else it tells only the classes it names, not
    that any other is missing), the superclass of each class where it is told
    (None for a root class), its bundle and live count where told, and the
    entries of PLANE by path (a number of PATHS), an entry with several
    parents at each of its paths."""

    def __init__(self, dump, paths, plane=SERVICE):
        registry = dump.registry
        self.label = dump.label
        if plane not in registry.planes:
            raise Failure("%s: no plane %s among the dump's planes (%s): --plane names one that both dumps hold" %
                          (dump.label, shown_name(plane), ", ".join(shown_name(p) for p in registry.planes)))
        names = ClassNames()
        named = {}
        if isinstance(dump, SnapshotDump):
            for name, superclass in dump.superclass.items():
                names.define(name, superclass, dump.label, dump.where(name))
            named.update(dict.fromkeys(dump.unknown))
        defined = set()  # chains by identity: entries of an archive share them
        for chain, where in dump.chains:
            named[chain[0]] = None
            if id(chain) in defined:
                continue
            defined.add(id(chain))
            if len(chain) > 1:
                names.define(chain[-1], None, dump.label, where)
            for i in range(len(chain) - 1):
                names.define(chain[i], chain[i + 1], dump.label, where)
        self.superclass = names.superclass
        self.bundle = {name: bundle for name, (bundle, _) in dump.bundles.items() if bundle}
        self.count = {}
        root = registry.root
        diagnostics = root.properties.get(DIAGNOSTICS) if root is not None else None
        self.tells_classes = isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict) and \
            not dump.added_root
        if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
            for name, count in diagnostics["Classes"].items():
                named[name] = None
                if isinstance(count, int) and not isinstance(count, bool):
                    self.count[name] = count
        named.update(dict.fromkeys(self.superclass))
        named.update(dict.fromkeys(s for s in self.superclass.values() if s is not None))
        self.classes = named
        self.registry = registry
        self.plane = plane
        self.entries = {}   # path: entry; the first path ioreg prints an entry at stays its
        for path, entry in walk(registry, plane, paths):
            self.entries.setdefault(path, entry)


# The name kept for what the diff compares, from before the model.
Registry = Side


class Differences:
    """The differences of OLD and NEW, each list sorted; the properties only
    when asked for (PROPERTIES). An entry added (or removed) below one added
    (removed) is not listed: the list gives the top of each subtree, and
    BELOW how many entries are below each."""

    def __init__(self, old, new, paths, properties=False):
        self.paths = paths
        self.classes = {
            # Whether a class exists is compared only where both sides tell:
            # a side without a class dictionary tells only the classes it names.
            "added": sorted(n for n in new.classes if n not in old.classes and old.tells_classes),
            "removed": sorted(n for n in old.classes if n not in new.classes and new.tells_classes),
            "superclass": changed(old.superclass, new.superclass, "class"),
            "bundle": changed(old.bundle, new.bundle, "class"),
            "count": changed(old.count, new.count, "class"),
        }
        self.below = {}
        added = self.tops(new.entries, old.entries)
        removed = self.tops(old.entries, new.entries)
        changed_class = [p for p, e in new.entries.items()
                         if p != Paths.ROOT and p in old.entries and e.class_name != old.entries[p].class_name]
        shown = self.shown(added + removed + changed_class)
        self.entries = {
            "added": sorted(shown[p] for p in added),
            "removed": sorted(shown[p] for p in removed),
            "class": sorted(({"path": shown[p], "old": old.entries[p].class_name, "new": new.entries[p].class_name}
                             for p in changed_class), key=lambda d: d["path"]),
        }
        self.below_shown = {shown[p]: n for p, n in self.below.items()}
        self.properties = compare_properties(old, new, self) if properties else None

    def tops(self, these, those):
        """The paths of THESE that THOSE lacks whose parent path THOSE has; how
        many of the others are below each, in BELOW."""
        parent = self.paths.parent
        tops = []
        for path in these:
            if path == Paths.ROOT or path in those:
                continue
            up = parent[path]
            if up is None or up in those or up not in these:
                tops.append(path)
                self.below.setdefault(path, 0)
                continue
            # Below a path that is missing too: counted at the top of the
            # subtree, found once for each path.
            top = self.top_of(path, these, those)
            self.below[top] = self.below.get(top, 0) + 1
        return tops

    def top_of(self, path, these, those):
        cache = self.__dict__.setdefault("_tops", {})
        parent = self.paths.parent
        route = []
        while path not in cache:
            up = parent[path]
            if up is None or up in those or up not in these:
                cache[path] = path
                break
            route.append(path)
            path = up
        top = cache[path]
        for p in route:
            cache[p] = top
        return top

    def shown(self, paths):
        """Each of PATHS spelled out."""
        return {p: self.paths.show(p) for p in paths}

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


def compare_properties(old, new, differences):
    """The properties added, removed and changed, each list by path and key;
    only the paths that differ are spelled out. Entries whose properties are
    one dictionary (a blob that an archive's entries share, an entry at
    several paths) are compared once."""
    found = {"added": [], "removed": [], "changed": []}
    compared = {}   # (id of the old properties, id of the new, whether the root's): the differences
    for path, a_entry in old.entries.items():
        b_entry = new.entries.get(path)
        if b_entry is None:
            continue
        a, b = a_entry.properties, b_entry.properties
        key = (id(a), id(b), path == Paths.ROOT)
        result = compared.get(key)
        if result is None:
            result = compared[key] = properties_of(a, b, path == Paths.ROOT)
        for kind, items in result.items():
            found[kind].extend((path, k, values) for k, values in items)
    shown = differences.shown({path for items in found.values() for path, _, _ in items})
    result = {}
    for kind, items in found.items():
        items.sort(key=lambda item: (shown[item[0]], item[1]))
        result[kind] = [dict({"path": shown[path], "key": key}, **values) for path, key, values in items]
    return result


def properties_of(a, b, root):
    skip = NOT_PROPERTIES | ({DIAGNOSTICS} if root else frozenset())
    result = {"added": [], "removed": [], "changed": []}
    for key in a:
        if key in skip:
            continue
        if key not in b:
            result["removed"].append((key, {"old": a[key]}))
        elif not same(a[key], b[key]):
            result["changed"].append((key, {"old": a[key], "new": b[key]}))
    for key in b:
        if key not in skip and key not in a:
            result["added"].append((key, {"new": b[key]}))
    return result


# What stands where one side of a nested value has nothing.
ABSENT = object()


def first_difference(a, b):
    """Where the values A and B first differ, in their own order: (the key
    path, a list of keys and indexes; the old value there, the new; ABSENT for
    a side that has none there), or None where they are the same. Each part
    is looked at once, without recursion."""
    path = []
    # Each open container's parts, with the length of the path above them.
    stack = [(iter([(None, a, b)]), -1)]
    while stack:
        parts, depth = stack[-1]
        step = next(parts, None)
        if step is None:
            stack.pop()
            continue
        key, x, y = step
        if depth >= 0:
            del path[depth:]
            path.append(key)
        if x is y:
            continue
        if not same_kind(x, y):
            return path, x, y
        if isinstance(x, dict):
            if x.keys() != y.keys():
                missing = next((k for k in x if k not in y), None)
                if missing is not None:
                    return path + [missing], x[missing], ABSENT
                extra = next(k for k in y if k not in x)
                return path + [extra], ABSENT, y[extra]
            stack.append((dict_pairs(x, y), len(path)))
        elif isinstance(x, list):
            stack.append((pairs(x, y), len(path)))
        elif not same_scalar(x, y):
            return path, x, y
    return None


def dict_pairs(x, y):
    for k in x:
        yield k, x[k], y[k]


def pairs(x, y):
    for i, (p, q) in enumerate(zip(x, y)):
        yield i, p, q
    if len(x) != len(y):
        n = min(len(x), len(y))
        yield n, x[n] if n < len(x) else ABSENT, y[n] if n < len(y) else ABSENT


def same_kind(a, b):
    if a is ABSENT or b is ABSENT:
        return False
    if isinstance(a, bool) or isinstance(b, bool) or not (isinstance(a, int) and isinstance(b, int)):
        return type(a) is type(b)
    return True


def same_scalar(a, b):
    if isinstance(a, int) and not isinstance(a, bool):
        return a == b or (a - b) % (1 << 64) == 0
    if isinstance(a, float):
        return a == b or (a != a and b != b)  # a NaN is the same as a NaN
    return a == b


def same(a, b):
    """Whether two property values are the same, kind and value: Yes is not 1,
    1.0 is not 1, and an integer is the 64 bits that the kernel keeps, so that
    the XML's signed form and the text's unsigned one of a number are the
    same."""
    return a is b or first_difference(a, b) is None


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
