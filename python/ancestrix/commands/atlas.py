# The command line of ancestrix-atlas: the class atlas made, or grown, from
# dumps that carry class chains (the registry explorer's .ioreg, ioreg -i, the
# chains alone of "+-o NAME class: CHAIN" lines, also gzipped) and snapshots.
import argparse
import hashlib
import os
import re
import stat

from .. import __version__
from .. import common
from ..common import host, streams
from ..classes.atlas import AtlasDump, Atlas, arch_of, darwin_of, model_of, read_atlas, shown_file
from ..classes.borrowed import define_registry, dump_form, read_registry
from ..classes.chains import ClassNames
from .snapshot import say
from ..common import Failure, OutputFailure, escaped, plural
from ..readers.snapshot_form import SnapshotDump
from ..snapshot.writer import Destination

PROG = "ancestrix-atlas"

# A file name that states the model and the system's version, as the archive
# robre/ioreg-archive names its files: ioreg-MODEL[-ANUMBER]-VERSION.txt.
STATED = re.compile(r"ioreg-([A-Za-z]+[0-9]+,[0-9]+)(?:-A[0-9]{4})?-"
                    r"(([0-9]{1,3})(?:\.([0-9]{1,3}))?[.0-9]*[A-Za-z0-9]*)\.txt(?:\.gz)?")
# What a snapshot's SuperclassSource says of a superclass that it took from a
# machine's own registry or kernel; any other (the atlas, a class file) was
# borrowed, and is not evidence of that machine.
OWN_SOURCES = ("dump", "tool")


def darwin_of_system(model, major, minor):
    """The Darwin major version of the system that a file name states (macOS
    10.4 and later, iOS 7 and later), or None. From 2025 both are numbered by
    the year, 26 for Darwin 25."""
    if major >= 26:
        return major - 1
    mobile = model.startswith(("iPhone", "iPad", "iPod"))
    if mobile:
        return major + 6 if major >= 9 else 14 if major in (7, 8) else None
    if major == 10 and minor is not None and minor >= 4:
        return minor + 4
    return major + 9 if major >= 11 else None


def stated(path):
    """(Darwin major, the system and its version, model) as the file's name
    states them, or None."""
    m = STATED.fullmatch(os.path.basename(path))
    if not m:
        return None
    model = m.group(1)
    darwin = darwin_of_system(model, int(m.group(3)), int(m.group(4)) if m.group(4) else None)
    if darwin is None:
        return None
    system = "iOS" if model.startswith(("iPhone", "iPad", "iPod")) else "macOS"
    return darwin, "%s %s" % (system, m.group(2)), model


def own_superclasses(dump, label, notes):
    """The superclasses that DUMP tells of its own machine: its chains, or a
    snapshot's class table without what the snapshot borrowed."""
    names = ClassNames()
    if isinstance(dump, SnapshotDump):
        borrowed = [n for n in dump.superclass if dump.sources.get(n, "dump").split(" ")[0] not in OWN_SOURCES]
        if borrowed:
            notes.append("%s: left out %s that the snapshot took from another machine's word (its SuperclassSource: "
                         "the atlas or a class file), which is not evidence of this one" %
                         (label, plural(len(borrowed), "class", "classes")))
        left_out = set(borrowed)
        for name, superclass in dump.superclass.items():
            if name not in left_out:
                names.define(name, superclass, label, dump.where(name))
        if not names.superclass:
            raise Failure("%s: no superclass that the snapshot's own machine told, which the atlas is made of" % label)
        return names.superclass
    if not define_registry(dump, names, label):
        raise Failure("%s: no class chains, which the atlas is made of: take the dump with ioreg -i, or the "
                      "registry explorer's .ioreg" % label)
    return names.superclass


def add_dump(atlas, path, darwin, notes):
    """Adds to ATLAS what the dump or snapshot at PATH says of its classes;
    false if the atlas has the same dump already (under any name)."""
    label = "standard input" if path == "-" else escaped(path)
    data = host.read_input(path, label)  # gunzipped, where it is gzip data
    digest = hashlib.sha256(data).hexdigest()
    same = atlas.dump_of_digest(digest)
    if same is not None:
        notes.append("%s: the same dump as %s, which the atlas has already: counted once" % (label, same.file))
        return False
    dump = read_registry(data, label)
    root = dump.root
    version = darwin_of(root) or darwin_of({"IOKitBuildVersion": dump.build_version})
    name_says = stated(path) if path != "-" else None
    model = model_of(root)
    if version is not None:
        darwin, whole = version
    elif darwin is not None:
        darwin, whole = darwin, "unknown"
    elif name_says is not None:
        darwin, whole, model = name_says
    else:
        raise Failure("%s: no Darwin version (the root entry's IOKitBuildVersion, \"Darwin Kernel Version N...\", or "
                      "a file name ioreg-MODEL-VERSION.txt), under which the atlas would file its classes: give it "
                      "with --darwin N" % label)
    if name_says is not None and version is None:
        model = name_says[2]
    superclasses = own_superclasses(dump, label, notes)
    for name, superclass in superclasses.items():
        for cls in (name, superclass or ""):
            if not cls.isprintable():
                raise Failure("%s: the class name %s holds a character that the atlas's lines do not hold" %
                              (label, common.shown(cls, 40)))
            if len(cls.encode("utf-8", "surrogatepass")) > common.MAX_CLASS_NAME_BYTES:
                raise Failure("%s: the class name %s is longer than the %d bytes of UTF-8 that the kernel takes" %
                              (label, common.shown(cls, 40), common.MAX_CLASS_NAME_BYTES))
    build = root.get("IOKitBuildVersion") if isinstance(root, dict) else None
    classes = set(superclasses) | {c for chain, _ in dump.chains for c in chain}
    arch = arch_of(build if isinstance(build, str) else dump.build_version, classes) or "unknown"
    atlas.add_dump(AtlasDump(darwin, shown_file(whole), shown_file(model or "unknown"), arch, digest,
                             shown_file(os.path.basename(path) if path != "-" else "standard input")), superclasses)
    return True


def guard_out(out, start):
    """Refuses an OUT that exists and is a registry dump or snapshot: not an
    atlas to replace (the atlas grown in place, OUT also --from, is)."""
    if out == "-":
        return
    try:
        st = os.stat(out)
    except OSError:
        return
    if not stat.S_ISREG(st.st_mode):
        return
    if start is not None and start != "-":
        try:
            other = os.stat(start)
            if (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
                return
        except OSError:
            pass
    try:
        with open(out, "rb") as f:
            head = f.read(1 << 16)
    except OSError:
        return
    if dump_form(head) is not None:
        raise Failure("%s: a registry dump (or a snapshot), not an atlas to replace: name the atlas to write first, "
                      "then the dumps; nothing was written" % escaped(out))


def main():
    parser = streams.ArgumentParser(
        prog=PROG,
        description="Makes the class atlas of ancestrix-snapshot: each class's superclass as the class chains of "
                    "real machines' registries give it, with which dumps said so (their Darwin version, model and "
                    "architecture). It reads the registry explorer's .ioreg archives, dumps of ioreg -i (XML or "
                    "text, or the chains alone of \"+-o NAME class: CHAIN\" lines) and snapshots, gzipped or not.")
    parser.add_argument("--from", dest="start", metavar="atlas",
                        help="grow this atlas: keep its dumps and add those named")
    parser.add_argument("--darwin", type=int, metavar="N",
                        help="the Darwin major version of the dumps that give none (their root entry has no "
                             "IOKitBuildVersion), rather than the one that their file name states")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    parser.add_argument("out", help="the atlas to write, or - for standard output")
    parser.add_argument("dumps", metavar="dump", nargs="+", help="a dump with class chains, or a snapshot")
    args = parser.parse_args()
    if args.dumps.count("-") + (args.start == "-") > 1:
        parser.error("only one input can read standard input")
    if args.darwin is not None and not 0 < args.darwin < 1000:
        parser.error("--darwin: a Darwin major version, from 1 to 999")
    notes = []
    destination = None
    try:
        inputs = [(p, "standard input" if p == "-" else escaped(p)) for p in args.dumps]
        destination = Destination(args.out, inputs, "atlas")
        guard_out(args.out, args.start)
        atlas = Atlas("the atlas")
        if args.start is not None:
            label = "standard input" if args.start == "-" else escaped(args.start)
            atlas = read_atlas(host.read_input(args.start, label), label)
        for path in args.dumps:
            add_dump(atlas, path, args.darwin, notes)
        destination.prepare()
        destination.commit(atlas.text())
    except Failure as e:
        say(["%s: %s" % (PROG, note) for note in notes] + ["%s: %s" % (PROG, e)])
        return 74 if isinstance(e, OutputFailure) else 1
    finally:
        if destination is not None:
            destination.discard()
    versions = atlas.versions()
    return 0 if say(["%s: %s" % (PROG, note) for note in notes] + ["%s: %s from %s of Darwin %s" % (
        PROG, plural(len(atlas.said), "class", "classes"), plural(len(atlas.dumps), "dump"),
        ", ".join(str(v) for v in versions))]) else 74
