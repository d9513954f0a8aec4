# The command line of ancestrix-atlas: the class atlas made, or grown, from
# dumps that carry class chains (the registry explorer's .ioreg, ioreg -i, also
# gzipped) and snapshots.
import os

from .. import common
from ..common import host, streams
from ..classes.atlas import Atlas, darwin_of, model_of, read_atlas
from ..classes.borrowed import define_registry, read_registry
from ..classes.chains import ClassNames
from .snapshot import say
from ..common import Failure, OutputFailure, plural
from ..snapshot.writer import write_atomically

PROG = "ancestrix-atlas"


def one_line(text):
    return " ".join(text.replace("\t", " ").splitlines()) or "?"


def add_dump(atlas, path):
    """Adds to ATLAS what the dump or snapshot at PATH says of its classes."""
    label = "standard input" if path == "-" else path
    dump = read_registry(host.read_input(path, label), label)
    root = dump.root
    version = darwin_of(root) or darwin_of({"IOKitBuildVersion": dump.build_version})
    if version is None:
        raise Failure("%s: no Darwin version (the root entry's IOKitBuildVersion, \"Darwin Kernel Version N...\"), "
                      "under which the atlas would file its classes" % label)
    names = ClassNames()
    if not define_registry(dump, names, label):
        raise Failure("%s: no class chains, which the atlas is made of: take the dump with ioreg -i, or the "
                      "registry explorer's .ioreg" % label)
    for name, superclass in names.superclass.items():
        for cls in (name, superclass or ""):
            if not cls.isprintable():
                raise Failure("%s: the class name %s holds a character that the atlas's lines cannot hold" %
                              (label, common.shown(cls)))
    for name, superclass in names.superclass.items():
        atlas.add(name, version[0], superclass)
    atlas.dumps.append((version[0], one_line(version[1]), one_line(model_of(root) or "unknown"),
                        one_line(os.path.basename(label))))
    return len(names.superclass)


def main():
    parser = streams.ArgumentParser(
        prog=PROG,
        description="Makes the class atlas of ancestrix-snapshot: each class's superclass as the class chains of "
                    "real machines' registries give it, for each Darwin major version (the root entry's "
                    "IOKitBuildVersion), with how many dumps said so. It reads the registry explorer's .ioreg "
                    "archives, dumps of ioreg -i (XML or text) and snapshots, gzipped or not.")
    parser.add_argument("--from", dest="start", metavar="atlas",
                        help="grow this atlas: keep its dumps and counts and add those of the dumps named")
    parser.add_argument("out", help="the atlas to write, or - for standard output")
    parser.add_argument("dumps", metavar="dump", nargs="+", help="a dump with class chains, or a snapshot")
    args = parser.parse_args()
    if args.dumps.count("-") + (args.start == "-") > 1:
        parser.error("only one input can read standard input")
    try:
        atlas = Atlas("the atlas")
        if args.start is not None:
            atlas = read_atlas(host.read_input(args.start, args.start), args.start)
        for path in args.dumps:
            name = one_line(os.path.basename(path))
            if any(d[3] == name for d in atlas.dumps):
                raise Failure("%s: the atlas has a dump of this name already, and counts each dump once" % path)
            add_dump(atlas, path)
        write_atomically(args.out, atlas.text())
    except Failure as e:
        say(["%s: %s" % (PROG, e)])
        return 74 if isinstance(e, OutputFailure) else 1
    versions = atlas.versions()
    return 0 if say(["%s: %s from %s of Darwin %s" % (
        PROG, plural(len(atlas.counts), "class", "classes"), plural(len(atlas.dumps), "dump"),
        ", ".join(str(v) for v in versions))]) else 74
