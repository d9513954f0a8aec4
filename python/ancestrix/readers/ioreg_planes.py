# The Registry of a dump read as a tree (ioreg's XML, our snapshots, ioreg's
# text), with each plane of a text dump of several (ioreg -p, each section
# after a line "PLANE:", as System Profiler saves them).
import re

from ..common.characters import Replaced
from ..model.dump import Dump
from ..model.registry import SERVICE, from_tree
from .ioreg_saved import PLANE_LINE, has_tree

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
    one that DUMP holds was. NOTES gives each plane's notes, for a command
    that reads another plane."""
    planes = plane_sections(data) if has_tree(data) and not data.lstrip().startswith(b"<") else []
    first = planes[0] if len(planes) == 1 else SERVICE
    registry = from_tree(dump.label, dump.root, first)
    registry.notes = {first: list(dump.notes)}
    if len(planes) > 1:
        # Imported here: the text reader is the forms' module's too.
        from .ioreg_text import read_text
        for plane in planes:
            if plane == first:
                continue
            other = Dump(dump.label)
            read_text(data, other, Replaced(), output, plane)
            add_plane(registry, from_tree(dump.label, other.root, plane), plane)
            dump.chains.extend(other.chains)
            registry.notes[plane] = other.notes
    for plane in planes:
        if plane not in registry.planes:
            registry.planes.append(plane)
    return registry


def add_plane(registry, part, plane):
    """The entries of PART, a Registry of the one plane PLANE, added to
    REGISTRY below its root (the root is every plane's): a text dump names no
    entry that two planes share, so each plane's entries are its own."""
    if plane not in registry.planes:
        registry.planes.append(plane)
    made = {part.root.number: registry.root}
    for entry in part.entries[1:]:
        copy = registry.add(entry.class_name)
        copy.names, copy.locations, copy.properties = entry.names, entry.locations, entry.properties
        copy.chain, copy.bundle, copy.marks = entry.chain, entry.bundle, entry.marks
        made[entry.number] = copy
    for entry in part.entries:
        for child in entry.children.get(plane, ()):
            registry.link(made[entry.number], made[child.number], plane)
