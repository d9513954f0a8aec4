# A registry as ioreg shows it, whatever form the dump was: every plane that
# the dump holds, each entry once, with its class, its properties as typed
# values in the dump's own order, and its parents and children in each plane;
# and the path of an entry in a plane as IORegistryEntryGetPath gives it.
#
# Every reader fills one Registry; every command reads one. A property value is
# a str, an int (exact, however large), a bool, a float, bytes, a
# datetime.datetime, a list or a dict (keys in the dump's order).
from ..common import escaped

# The plane that a dump holds when it tells no other, and the plane of the
# snapshot's tree.
SERVICE = "IOService"


class Entry:
    """One registry entry. NAMES and LOCATIONS are by plane (a name or
    location that the dump gives for no particular plane is under None);
    PARENTS and CHILDREN are lists of entries by plane, in the dump's order.
    CHAIN is the entry's class chain, its own class first, up to its root
    class, where the dump tells it, else None. BUNDLE is its class's bundle
    identifier where told. MARKS holds what an archive says of the entry's
    state ("new", "terminated")."""

    __slots__ = ("number", "class_name", "names", "locations", "properties", "parents", "children", "chain",
                 "bundle", "marks")

    def __init__(self, number, class_name):
        self.number = number
        self.class_name = class_name
        self.names = {}
        self.locations = {}
        self.properties = {}
        self.parents = {}
        self.children = {}
        self.chain = None
        self.bundle = None
        self.marks = ()

    def name(self, plane):
        """The entry's name in PLANE as ioreg prints it, NAME@LOCATION where
        it has a location there; an entry without a name is named by its
        class, as IOKit names it."""
        name = self.names.get(plane, self.names.get(None))
        if name is None:
            name = self.class_name
        location = self.locations.get(plane, self.locations.get(None))
        return name + "@" + location if location else name

    def __repr__(self):
        return "<Entry %d %s>" % (self.number, self.class_name)


class Registry:
    """A whole dump: LABEL names it in messages; PLANES are the names of the
    planes it holds, in its order; ENTRIES every entry once (ENTRIES[0] is the
    root); CLASSES the root's published class dictionary (name: count), in
    the dump's order, or None where the dump publishes none."""

    def __init__(self, label):
        self.label = label
        self.planes = []
        self.entries = []
        self.classes = None

    @property
    def root(self):
        return self.entries[0] if self.entries else None

    def add(self, class_name):
        entry = Entry(len(self.entries), class_name)
        self.entries.append(entry)
        return entry

    def link(self, parent, child, plane):
        """CHILD placed under PARENT in PLANE, after the children it has."""
        if plane not in self.planes:
            self.planes.append(plane)
        parent.children.setdefault(plane, []).append(child)
        child.parents.setdefault(plane, []).append(parent)

    def ordinals(self, parent, plane):
        """The mark of each of PARENT's children in PLANE among its siblings
        of one name: 1 for the first of a name, 2 for the second, and so on,
        in the dump's order; by the child's number."""
        result = {}
        seen = {}
        for child in parent.children.get(plane, ()):
            name = child.name(plane)
            seen[name] = seen.get(name, 0) + 1
            result.setdefault(child.number, seen[name])
        return result


class Paths:
    """The paths of a plane's entries, each a number: a path is told by its
    parent path's number and its last segment, so that a deep tree costs no
    more than a wide one, and is spelled out only where it is shown. Two
    registries' Paths may be one table, so that equal paths have equal
    numbers. The path of the root is number 0 (PLANE: alone); the root's
    child, the platform device, is PLANE:/, and each entry below it adds its
    name, as IORegistryEntryGetPath gives it."""

    ROOT = 0
    PLATFORM = 1

    def __init__(self, plane):
        self.plane = plane
        self.numbers = {}
        self.parent = [None, None]
        self.segment = [None, None]

    def child(self, parent, name, ordinal):
        key = (parent, name, ordinal)
        number = self.numbers.get(key)
        if number is None:
            number = self.numbers[key] = len(self.parent)
            self.parent.append(parent)
            self.segment.append((name, ordinal))
        return number

    def show(self, path):
        if path == Paths.ROOT:
            return self.plane + ":"
        segments = []
        while path != Paths.PLATFORM:
            segments.append(segment_text(*self.segment[path]))
            path = self.parent[path]
        return self.plane + ":/" + "/".join(reversed(segments))


def segment_text(name, ordinal):
    """A name in a path: escaped as messages escape text (so that a backslash
    is doubled), a slash in it written \\/, and the second and later siblings
    of one name marked \\[N], which no escaped name can hold."""
    text = escaped(name).replace("/", "\\/")
    return text if ordinal == 1 else "%s\\[%d]" % (text, ordinal)


def walk(registry, plane, paths):
    """Each (path, entry) of PLANE from the root, depth first in the dump's
    order: an entry with several parents at each of its paths, as ioreg
    prints it under each. An entry is never walked below itself, so that a
    dump whose parents form a cycle ends."""
    root = registry.root
    if root is None:
        return
    yield Paths.ROOT, root
    on_route = {root.number}
    platform = root.children.get(plane, ())
    stack = []
    for i, child in enumerate(platform):
        # A root with several children in the plane (a dump of matched
        # subtrees has no platform device) names each below the first.
        path = Paths.PLATFORM if i == 0 else paths.child(Paths.PLATFORM, child.name(plane),
                                                          registry.ordinals(root, plane)[child.number])
        stack.append((path, child, None))
    stack.reverse()
    while stack:
        path, entry, leave = stack.pop()
        if leave is not None:
            on_route.discard(leave)
            continue
        if entry.number in on_route:
            continue
        yield path, entry
        on_route.add(entry.number)
        stack.append((None, None, entry.number))
        children = entry.children.get(plane, ())
        if children:
            ordinals = registry.ordinals(entry, plane)
            for child in reversed(children):
                stack.append((paths.child(path, child.name(plane), ordinals[child.number]), child, None))


# The keys of a snapshot-shaped entry that are its place and class, not its
# properties.
TREE_KEYS = ("IOObjectClass", "IORegistryEntryName", "IORegistryEntryChildren", "IOObjectInheritance")


def from_tree(label, root, plane=SERVICE):
    """The Registry of a tree in a snapshot's shape (dictionaries with
    IOObjectClass, IORegistryEntryName and IORegistryEntryChildren), its one
    plane PLANE."""
    registry = Registry(label)
    registry.planes.append(plane)
    stack = [(None, root)]
    while stack:
        parent, item = stack.pop()
        entry = registry.add(item["IOObjectClass"])
        name = item.get("IORegistryEntryName")
        if isinstance(name, str):
            entry.names[None] = name
        inheritance = item.get("IOObjectInheritance")
        if isinstance(inheritance, list):
            entry.chain = list(reversed(inheritance)) + ["OSObject"]
        entry.properties = {k: v for k, v in item.items() if k not in TREE_KEYS}
        if parent is not None:
            registry.link(parent, entry, plane)
        children = item.get("IORegistryEntryChildren", ())
        stack.extend((entry, child) for child in reversed(children))
    diagnostics = root.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        registry.classes = dict(diagnostics["Classes"])
    return registry
