# The registries that the page shows, read from any dump that the maker reads
# (gzipped too), and where each class's superclass comes from: the dump's own
# chains, a snapshot's class table, or else the class atlas by the maker's
# rule (the dump's Darwin version or the nearest). On Darwin, the running
# machine's registry, every plane.
import re

from ..classes.atlas import built_in_atlas
from ..classes.atlas_source import answer_from_atlas
from ..classes.chains import ClassNames
from ..common import Output, shown_name
from ..common.characters import Replaced
from ..model.dump import Dump
from ..model.registry import Paths, from_tree, walk
from ..readers.forms import read_registry
from ..readers.ioreg_xml import load_xml, read_xml
from ..readers.snapshot_form import SnapshotDump

DUMP = "the dump"
# The note of a text dump's reading that names the one plane it read.
PLANES_NOTE = re.compile(r', each after a line "PLANE:": read .*; left out ')
SNAPSHOT = "the snapshot's class table"


class Viewed:
    """A registry as the page shows it: REGISTRY (the model), SUPERCLASS each
    class's superclass where a source tells it (None for a root class),
    SOURCE the text that says where each came from, BUNDLES each class's
    bundle where told, ORDER the byte order of the machine ("little" or
    "big") by which data of 1 to 8 bytes is read as a number, and NOTES;
    DUMP is what the reader gave, for the comparison."""

    def __init__(self, dump, registry):
        self.dump = dump
        self.registry = registry
        self.superclass = {}
        self.source = {}
        self.bundles = {}
        self.order = "little"
        self.notes = []


def read_viewed(data, label, atlas=True, more_planes=None):
    """The Viewed registry of the dump DATA; MORE_PLANES, given the registry
    read, adds planes to it (the live registry's)."""
    replaced = Replaced()
    dump = read_registry(data, label, replaced, Output(False))
    told = {}
    if isinstance(dump, SnapshotDump):
        # What the snapshot says of each class's source, which its Dump keeps not.
        classes = load_xml(data, label).get("Classes", {})
        told = {name: info.get("SuperclassSource") for name, info in classes.items() if isinstance(info, dict)}
    viewed = Viewed(dump, dump.registry)
    if replaced.note():
        viewed.notes.append("%s: %s" % (label, replaced.note()))
    # A text dump of several planes has the notes of each plane.
    by_plane = getattr(viewed.registry, "notes", None)
    if isinstance(by_plane, dict) and len(by_plane) > 1:
        # Each plane's reading says which plane it read and which it left
        # out; the page reads them all, and says so once.
        viewed.notes.append("%s: the file holds %d planes, each after a line \"PLANE:\": read them all (%s)" %
                            (label, len(viewed.registry.planes), ", ".join(viewed.registry.planes)))
        for plane in viewed.registry.planes:
            viewed.notes.extend("%s: %s" % (plane, n) for n in by_plane.get(plane, ()) if not PLANES_NOTE.search(n))
    else:
        viewed.notes.extend(dump.notes)
    if more_planes is not None:
        more_planes(viewed)
    # The page walks each plane as ioreg prints it (an entry under each of its
    # parents): a lattice of parents, whose paths grow exponentially, is
    # refused here as the model's walk refuses it, not left to the browser.
    for plane in viewed.registry.planes:
        for _ in walk(viewed.registry, plane, Paths(plane)):
            pass
    classes_of(viewed, dump, atlas, told)
    root = viewed.registry.root
    version = root.properties.get("IOKitBuildVersion") if root is not None else None
    if isinstance(version, str) and "PPC" in version.upper():
        viewed.order = "big"
    return viewed


def classes_of(viewed, dump, atlas, told):
    """Each class's superclass and its source, from the dump's chains (or a
    snapshot's table), then the atlas for the classes that nothing else
    tells. Chains that disagree keep the first; what no source tells stays
    unknown."""
    names = ClassNames()
    source = viewed.source

    def define(name, superclass, where):
        if name not in names.superclass:
            names.define(name, superclass, dump.label, where)
            source.setdefault(name, where)
    if isinstance(dump, SnapshotDump):
        for name, superclass in dump.superclass.items():
            define(name, superclass, SNAPSHOT)
    for entry in viewed.registry.entries:
        chain = entry.chain
        if chain:
            for i, name in enumerate(chain):
                define(name, chain[i + 1] if i + 1 < len(chain) else None, DUMP)
    for chain, _ in dump.chains:
        for i, name in enumerate(chain):
            if len(chain) > 1:
                define(name, chain[i + 1] if i + 1 < len(chain) else None, DUMP)
    for name, (bundle, _) in dump.bundles.items():
        if bundle:
            viewed.bundles[name] = bundle
    if atlas:
        needed = {e.class_name for e in viewed.registry.entries}
        needed.update(s for s in list(names.superclass.values()) if s is not None)
        missing = [n for n in needed if n not in names.superclass]
        if missing:
            given = {}
            answer_from_atlas(built_in_atlas(), AtlasAsks(dump, viewed.registry), sorted(missing), names, given)
            for name, kind in given.items():
                source[name] = "the atlas of " + kind[len("atlas "):]
    if isinstance(dump, SnapshotDump):
        # A snapshot says where its maker took each superclass from.
        for name in dump.superclass:
            said = snapshot_source(told.get(name))
            if said is not None:
                source[name] = said
    viewed.superclass = names.superclass


class AtlasAsks:
    """What the atlas is asked with (as the maker asks it): the root's
    properties, for its Darwin version; the classes that the dump publishes
    and those of its chains, which a version's answer must fit."""

    def __init__(self, dump, registry):
        self.root = registry.root.properties if registry.root is not None else {}
        self.build_version = dump.build_version
        self.published = dump.published if dump.published is not None else \
            (list(registry.classes) if registry.classes is not None else None)
        self.chains = dump.chains


def snapshot_source(info):
    """What a snapshot's SuperclassSource says, in the page's words."""
    if not isinstance(info, str):
        return None
    if info == "dump":
        return "the dump (by the snapshot)"
    if info.startswith("atlas "):
        return "the atlas of " + info[len("atlas "):]
    if info.startswith("classes "):
        return "a class file (" + info[len("classes "):] + ")"
    if info == "tool":
        return "the tool, run on the Mac"
    return info


# A plane's name as the live registry's root lists it, and as it may be given
# to ioreg -p (never as an option).
PLANE_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,126}")


def read_live(run):
    """The running machine's registry, every plane: ioreg -a -l for the
    IOService plane, and ioreg -a -l -p PLANE for each other plane that the
    root's IORegistryPlanes names. RUN runs ioreg (argv, label) and gives
    its output. An entry is one entry in every plane where its
    IORegistryEntryID and class are the same (as the text reader joins the
    planes of a text dump by ID); without one, each plane's entries are its
    own."""
    label = "ioreg -a -l"

    def more_planes(viewed):
        registry = viewed.registry
        planes = registry.root.properties.get("IORegistryPlanes") if registry.root is not None else None
        if not isinstance(planes, dict):
            return
        ids = {}
        for entry in registry.entries:
            key = entry.properties.get(ENTRY_ID)
            if isinstance(key, int) and not isinstance(key, bool):
                ids.setdefault(key, entry)
        for plane in planes:
            if plane in registry.planes:
                continue
            if not PLANE_NAME.fullmatch(plane):
                viewed.notes.append("%s: left out the plane %s, a name that ioreg -p cannot be given" %
                                    (label, shown_name(plane)))
                continue
            argv = ["ioreg", "-a", "-l", "-p", plane]
            what = " ".join(argv)
            dump = Dump(what)
            read_xml(run(argv, what), dump, Replaced())
            add_plane(registry, from_tree(what, dump.root, plane), plane, ids)
            viewed.notes.extend(dump.notes)
    return read_viewed(run(["ioreg", "-a", "-l"], label), label, more_planes=more_planes)


# The property by which the live registry's XML names an entry.
ENTRY_ID = "IORegistryEntryID"


def add_plane(registry, part, plane, ids):
    """The entries of PART, a Registry of the one plane PLANE, added to
    REGISTRY below its root (the root is every plane's); an entry whose
    IORegistryEntryID and class IDS holds is that entry, named in PLANE as
    PART names it."""
    if plane not in registry.planes:
        registry.planes.append(plane)
    made = {part.root.number: registry.root}
    for entry in part.entries[1:]:
        key = entry.properties.get(ENTRY_ID)
        known = ids.get(key) if isinstance(key, int) and not isinstance(key, bool) else None
        if known is not None and known.class_name == entry.class_name:
            for have, give in ((known.names, entry.names), (known.locations, entry.locations)):
                if None in give and give[None] != have.get(None):
                    have[plane] = give[None]
            made[entry.number] = known
            continue
        copy = registry.add(entry.class_name)
        copy.names, copy.locations, copy.properties = entry.names, entry.locations, entry.properties
        copy.chain, copy.bundle, copy.marks = entry.chain, entry.bundle, entry.marks
        made[entry.number] = copy
        if key is not None and known is None and isinstance(key, int) and not isinstance(key, bool):
            ids[key] = copy
    linked = set()
    for entry in part.entries:
        for child in entry.children.get(plane, ()):
            pair = (made[entry.number].number, made[child.number].number)
            if pair not in linked:
                linked.add(pair)
                registry.link(made[entry.number], made[child.number], plane)
