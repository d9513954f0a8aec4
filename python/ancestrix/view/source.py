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
from ..readers.forms import read_dump
from ..readers.ioreg_planes import add_plane, text_planes
from ..readers.ioreg_xml import SnapshotGiven, read_xml
from ..readers.snapshot_form import SnapshotDump, snapshot_dump

DUMP = "the dump"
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
    output = Output(False)
    told = {}
    try:
        dump = read_dump(data, label, None, replaced, output)
    except SnapshotGiven as e:
        dump = snapshot_dump(e.value, label)
        told = {name: info.get("SuperclassSource") for name, info in e.value["Classes"].items()}
    viewed = Viewed(dump, registry_of(dump, data, replaced, output))
    if replaced.note():
        viewed.notes.append("%s: %s" % (label, replaced.note()))
    # A text dump of several planes has the notes of each plane.
    by_plane = getattr(viewed.registry, "notes", None)
    if isinstance(by_plane, dict) and len(by_plane) > 1:
        for plane in viewed.registry.planes:
            viewed.notes.extend("%s: %s" % (plane, n) for n in by_plane.get(plane, ()))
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


def registry_of(dump, data, replaced, output):
    """The model of DUMP, every plane that it holds with every parent: the
    archive's reader fills it as it reads; a dump read as a tree (XML, text,
    a snapshot) is made one, each plane of a text dump of several."""
    if dump.registry is None:
        dump.registry = text_planes(data, dump, replaced, output)
    return dump.registry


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
            answer_from_atlas(built_in_atlas(), dump, sorted(missing), names, given)
            for name, kind in given.items():
                source[name] = "the atlas of " + kind[len("atlas "):]
    if isinstance(dump, SnapshotDump):
        # A snapshot says where its maker took each superclass from.
        for name in dump.superclass:
            said = snapshot_source(told.get(name))
            if said is not None:
                source[name] = said
    viewed.superclass = names.superclass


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
    its output. As in a text dump of several planes, each plane's entries are
    its own: ioreg's XML names no entry that two planes share."""
    label = "ioreg -a -l"

    def more_planes(viewed):
        registry = viewed.registry
        planes = registry.root.properties.get("IORegistryPlanes") if registry.root is not None else None
        if not isinstance(planes, dict):
            return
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
            add_plane(registry, from_tree(what, dump.root, plane), plane)
            viewed.notes.extend(dump.notes)
    return read_viewed(run(["ioreg", "-a", "-l"], label), label, more_planes=more_planes)
