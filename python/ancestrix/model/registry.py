# A registry as ioreg shows it, whatever form the dump was: every plane that
# the dump holds, each entry once, with its class, its properties as typed
# values in the dump's own order, and its parents and children in each plane;
# and the path of an entry in a plane as IORegistryEntryGetPath gives it.
#
# Every reader fills one Registry; every command reads one. A property value is
# a str, an int (exact, however large), a bool, a float, bytes, a
# datetime.datetime, a list or a dict (keys in the dump's order).
import re

from ..common import Failure, escaped, shown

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
    state ("new", "terminated", "inactive")."""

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
        # What the reader said of each plane, where it read them apart (a text
        # dump of several), by plane; the commands say those of the plane read.
        self.notes = {}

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


def links(registry, plane):
    """How many children the entries of PLANE have, each list of children
    that entries share counted once (as the dump holds it once)."""
    seen = set()
    count = 0
    for entry in registry.entries:
        children = entry.children.get(plane)
        if children and id(children) not in seen:
            seen.add(id(children))
            count += len(children)
    return count


class TooManyPaths(Failure):
    """A plane whose entries with several parents stand at more paths than its
    size allows."""


def path_budget(registry, plane):
    """How many paths a walk of PLANE may give: as ioreg prints an entry under
    each parent, a real registry's paths are a few times its entries and
    links; a lattice of entries with two parents each, which would give
    exponentially many, is refused past this."""
    return 8 * (len(registry.entries) + links(registry, plane)) + 10000


def walk(registry, plane, paths, budget=None):
    """Each (path, entry) of PLANE from the root, depth first in the dump's
    order: an entry with several parents at each of its paths, as ioreg
    prints it under each. An entry is never walked below itself, so that a
    dump whose parents form a cycle ends. Past BUDGET paths (path_budget()
    by default) the walk stops with TooManyPaths."""
    root = registry.root
    if root is None:
        return
    if budget is None:
        budget = path_budget(registry, plane)
    yield Paths.ROOT, root
    on_route = {root.number}
    platform = root.children.get(plane, ())
    stack = []
    if platform:
        ordinals = registry.ordinals(root, plane)
    for i, child in enumerate(platform):
        # A root with several children in the plane (a dump of matched
        # subtrees has no platform device) names each below the first.
        path = Paths.PLATFORM if i == 0 else paths.child(Paths.PLATFORM, child.name(plane), ordinals[child.number])
        stack.append((path, child, None))
    stack.reverse()
    # Each child met counts, walked or not (one below itself), so that the
    # budget bounds the walk's whole work.
    given = 1 + len(platform)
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
            given += len(children)
            if given > budget:
                raise TooManyPaths("%s: the %s plane's entries with several parents stand at more than %d paths, "
                                   "more than its %d entries and their links allow" %
                                   (registry.label, plane, budget, len(registry.entries)))
            ordinals = registry.ordinals(entry, plane)
            for child in reversed(children):
                stack.append((paths.child(path, child.name(plane), ordinals[child.number]), child, None))


# The key by which a snapshot's entry with several parents in the IOService
# plane, placed under the first, says where else it stands (the kernel ignores
# it): a line for each other parent, "INDEX ROUTE", where ROUTE is the parent's
# place in the snapshot as the kernel's messages give it (Registry, then
# .IORegistryEntryChildren[N] for each level) and INDEX the entry's place among
# that parent's children in the plane, from 0.
OTHER_PARENTS = "IORegistryEntryOtherParents"
ROUTE = re.compile(r"([0-9]{1,9}) Registry((?:\.IORegistryEntryChildren\[[0-9]{1,9}\])*)")
STEP = re.compile(r"\[([0-9]+)\]")


def route_text(route):
    return "Registry" + "".join(".IORegistryEntryChildren[%d]" % i for i in route)


def other_parents_text(places):
    """The value of OTHER_PARENTS for PLACES, each (index, route)."""
    return "\n".join("%d %s" % (index, route_text(route)) for index, route in places)


def read_other_parents(text, label, where):
    """The places of an OTHER_PARENTS value, each (index, route)."""
    places = []
    for line in text.split("\n"):
        m = ROUTE.fullmatch(line)
        if m is None:
            raise Failure("%s: %s.%s: not a line \"INDEX Registry.IORegistryEntryChildren[N]...\": %s" %
                          (label, where, OTHER_PARENTS, shown(line)))
        places.append((int(m.group(1)), [int(n) for n in STEP.findall(m.group(2))]))
    return places


# The keys of a snapshot-shaped entry that are its place and class, not its
# properties.
TREE_KEYS = ("IOObjectClass", "IORegistryEntryName", "IORegistryEntryChildren", "IOObjectInheritance", OTHER_PARENTS)


def from_tree(label, root, plane=SERVICE):
    """The Registry of a tree in a snapshot's shape (dictionaries with
    IOObjectClass, IORegistryEntryName and IORegistryEntryChildren), its one
    plane PLANE."""
    registry = Registry(label)
    registry.planes.append(plane)
    others = []     # (entry, its OTHER_PARENTS)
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
        if isinstance(item.get(OTHER_PARENTS), str):
            others.append((entry, item[OTHER_PARENTS]))
        if parent is not None:
            registry.link(parent, entry, plane)
        children = item.get("IORegistryEntryChildren", ())
        stack.extend((entry, child) for child in reversed(children))
    if others:
        place_others(registry, others, plane)
    diagnostics = root.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        registry.classes = dict(diagnostics["Classes"])
    return registry


def place_others(registry, others, plane):
    """Each entry of OTHERS placed under its other parents too, where its
    OTHER_PARENTS says. Routes are resolved in the tree as it was read, then
    each parent's children are merged once with those placed under it."""
    label = registry.label
    tree = {entry.number: list(entry.children.get(plane, ())) for entry, _ in others}
    inserts = {}    # parent number: [(index, entry)]
    linked = {(entry.number, parent.number) for entry, _ in others for parent in entry.parents.get(plane, ())}
    for entry, text in others:
        for index, route in read_other_parents(text, label, "the entry %s" % shown(entry.name(plane))):
            parent = registry.root
            for step in route:
                children = tree.get(parent.number)
                if children is None:
                    children = tree[parent.number] = list(parent.children.get(plane, ()))
                if step >= len(children):
                    raise Failure("%s: %s: %s names no entry of the snapshot" %
                                  (label, OTHER_PARENTS, route_text(route)))
                parent = children[step]
            if parent is entry or (entry.number, parent.number) in linked:
                raise Failure("%s: %s of %s names a parent it has already" %
                              (label, OTHER_PARENTS, shown(entry.name(plane))))
            linked.add((entry.number, parent.number))
            inserts.setdefault(parent.number, []).append((index, entry))
            entry.parents.setdefault(plane, []).append(parent)
    for number, placed in inserts.items():
        parent = registry.entries[number]
        placed.sort(key=lambda p: p[0])
        merged = []
        rest = iter(parent.children.get(plane, ()))
        for index, entry in placed:
            while len(merged) < index:
                child = next(rest, None)
                if child is None:
                    break
                merged.append(child)
            merged.append(entry)
        merged.extend(rest)
        parent.children[plane] = merged
