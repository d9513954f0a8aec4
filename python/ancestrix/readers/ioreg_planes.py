# The Registry of a dump read as a tree (ioreg's XML, our snapshots, ioreg's
# text), with each plane of a text dump of several (ioreg -p, each section
# after a line "PLANE:", as System Profiler saves them).
import re

from ..common.characters import Replaced
from ..model.dump import Dump
from ..model.registry import SERVICE, Registry, from_tree
from .ioreg_saved import PLANE_LINE

TREE_START = re.compile(rb"\+-o ")


def plane_sections(data):
    """The planes of a text dump of several, each after a line "NAME:" that
    the first line of a tree follows (blank lines between them), in the
    file's order; each name once."""
    names = []
    pending = None
    for line in data.split(b"\n"):
        if not line.strip():
            continue
        if pending is not None and TREE_START.match(line):
            if pending not in names:
                names.append(pending)
        m = PLANE_LINE.fullmatch(line)
        pending = m.group(1).decode("ascii") if m else None
    return names


def text_planes(data, dump, replaced, output):
    """The Registry of DUMP, a dump read as a tree (its root in a snapshot's
    shape); of a text dump of several planes, every plane, each read as the
    one that DUMP holds was. Its NOTES give each plane's notes, for a command
    that reads another plane."""
    text = dump.text_tree
    planes = plane_sections(data) if text is not None else []
    first = planes[0] if len(planes) == 1 else SERVICE
    if text is None:
        registry = from_tree(dump.label, dump.root, first)
    else:
        registry = Registry(dump.label)
        ids = {}
        add_text_plane(registry, text, dump, first, ids)
    registry.notes = {first: list(dump.notes)}
    if len(planes) > 1:
        # Imported here: the text reader is the forms' module's too.
        from .ioreg_text import read_text
        for plane in planes:
            if plane == first:
                continue
            other = Dump(dump.label)
            read_text(data, other, Replaced(), output, plane)
            add_text_plane(registry, other.text_tree, other, plane, ids)
            dump.chains.extend(other.chains)
            registry.notes[plane] = other.notes
    for plane in planes:
        if plane not in registry.planes:
            registry.planes.append(plane)
    return registry


def add_text_plane(registry, text, dump, plane, ids):
    """The entries of TEXT, a tree of ioreg's text in PLANE, added to
    REGISTRY. An entry that the class field names by its ID (ioreg -l does)
    is one entry wherever it is printed, under each of its parents and in
    each plane, if its class and name are the same there; IDS holds those
    made, by ID. An entry without an ID is an entry of its own each time."""
    if plane not in registry.planes:
        registry.planes.append(plane)
    linked = set()

    def entry_of(item):
        if item.id is not None:
            known = ids.get(item.id)
            if known is not None and known[1] == (item.cls, item.name):
                return known[0], False
        entry = registry.add(item.cls)
        if item.name is not None:
            entry.names[None] = item.name
        entry.properties = item.properties
        entry.chain = list(reversed(item.chain)) + ["OSObject"] if item.chain else None
        if item.id is not None and item.id not in ids:
            ids[item.id] = (entry, (item.cls, item.name))
        return entry, True

    if dump.added_root:
        # Trees that ioreg -r matched, below the root that the reader added.
        root = registry.root or registry.add("IORegistryEntry")
        root.names.setdefault(None, "Root")
        tops = text.trees
    else:
        top = text.trees[0]
        if registry.root is None:
            root, _ = entry_of(top)
        else:
            root = registry.root
            if top.id is not None:
                ids.setdefault(top.id, (root, (top.cls, top.name)))
        tops = [(root, child) for child in top.children]
    stack = [(root, item) for item in reversed(tops)] if dump.added_root else list(reversed(tops))
    while stack:
        parent, item = stack.pop()
        entry, new = entry_of(item)
        if (parent.number, entry.number) not in linked:
            linked.add((parent.number, entry.number))
            registry.link(parent, entry, plane)
        # An entry printed again is printed with all below it: its children
        # are linked once.
        stack.extend((entry, child) for child in reversed(item.children))
