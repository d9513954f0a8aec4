# The class atlas: each class's superclass as the registries of real Macs give
# it, for each Darwin major version, with how many dumps said so. Its file is
# text, a record a line of fields separated by tabs ("#" starts a comment):
#
#   ancestrix-atlas  1                                  the format and its version, first
#   dump   DARWIN  VERSION  MODEL  FILE                 a dump it was made from
#   class  NAME    DARWIN   SUPERCLASS  DUMPS           what DUMPS dumps of Darwin DARWIN said
#
# SUPERCLASS is empty for a root class. The built-in atlas is
# registries/class-atlas.txt in a checkout, and package data in the maker's
# zipapp; scripts/ancestrix-atlas makes one.
import os
import pkgutil
import re

from ..common import Failure, shown_name

FORMAT = "ancestrix-atlas"
FORMAT_VERSION = 1
FILE_NAME = "class-atlas.txt"
BUILT_IN = "the built-in class atlas"

# The root's IOKitBuildVersion: "Darwin Kernel Version 13.2.0: Thu Apr 17 ...".
BUILD_VERSION = re.compile(r"Darwin Kernel Version (([0-9]{1,9})[.0-9]*)")
# A version or a count in an atlas's record.
NUMBER = re.compile(r"[0-9]{1,9}")


class Atlas:
    def __init__(self, label):
        self.label = label
        self.dumps = []    # (darwin major, version, model, file name), in the file's order
        self.counts = {}   # class: {darwin major: {superclass or None: dumps}}

    def add(self, name, darwin, superclass, dumps=1):
        versions = self.counts.setdefault(name, {})
        said = versions.setdefault(darwin, {})
        said[superclass] = said.get(superclass, 0) + dumps

    def versions(self):
        return sorted({d[0] for d in self.dumps})

    def superclass(self, name, darwin, fits=None):
        """What the atlas gives for NAME on Darwin DARWIN: (superclass, the
        version it is from), from DARWIN itself or else the nearest version that
        knows NAME (of two as near, the newer); of superclasses that the dumps of
        one version disagree on, the one that most dumps give (of those, the
        first by name, a root first). With FITS, only a superclass for which it
        is true counts, and a version that gives none such is passed over. None
        when no version gives one."""
        versions = self.counts.get(name)
        if not versions:
            return None
        for version in sorted(versions, key=lambda v: (abs(v - darwin), -v)):
            said = {s: n for s, n in versions[version].items() if s is None or fits is None or fits(s)}
            if said:
                return min(said, key=lambda s: (-said[s], s is not None, s or "")), version
        return None

    def text(self):
        lines = ["# The class atlas of Ancestrix: each class's superclass as the registries of real Macs give it,",
                 "# by Darwin major version. Made by scripts/ancestrix-atlas from the dumps listed below;",
                 "# its format is in docs/snapshot-format.md (The class atlas).",
                 "%s\t%d" % (FORMAT, FORMAT_VERSION)]
        for dump in sorted(self.dumps, key=lambda d: (d[0], d[3])):
            lines.append("dump\t%d\t%s\t%s\t%s" % dump)
        for name in sorted(self.counts):
            for darwin in sorted(self.counts[name]):
                said = self.counts[name][darwin]
                for superclass in sorted(said, key=lambda s: (-said[s], s is not None, s or "")):
                    lines.append("class\t%s\t%d\t%s\t%d" % (name, darwin, superclass or "", said[superclass]))
        return ("\n".join(lines) + "\n").encode("utf-8")


def read_atlas(data, label):
    atlas = Atlas(label)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("%s: not UTF-8 (byte %d)" % (label, e.start))
    seen_format = False
    for lineno, line in enumerate(text.split("\n"), 1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if not seen_format:
            if fields != [FORMAT, str(FORMAT_VERSION)]:
                raise Failure("%s: line %d: not a class atlas of format %d (its first record must be \"%s\t%d\")" %
                              (label, lineno, FORMAT_VERSION, FORMAT, FORMAT_VERSION))
            seen_format = True
            continue
        if fields[0] == "dump" and len(fields) == 5 and NUMBER.fullmatch(fields[1]):
            atlas.dumps.append((int(fields[1]), fields[2], fields[3], fields[4]))
        elif (fields[0] == "class" and len(fields) == 5 and fields[1] and NUMBER.fullmatch(fields[2]) and
              NUMBER.fullmatch(fields[4]) and int(fields[4]) > 0):
            darwin, superclass = int(fields[2]), fields[3] or None
            if superclass in atlas.counts.get(fields[1], {}).get(darwin, {}):
                raise Failure("%s: line %d: %s under %s on Darwin %d a second time" %
                              (label, lineno, shown_name(fields[1]), shown_name(superclass or "no superclass"), darwin))
            atlas.add(fields[1], darwin, superclass, int(fields[4]))
        else:
            raise Failure("%s: line %d: not a record of a class atlas (\"dump\", DARWIN, VERSION, MODEL, FILE or "
                          "\"class\", NAME, DARWIN, SUPERCLASS, DUMPS, separated by tabs)" % (label, lineno))
    if not seen_format:
        raise Failure("%s: not a class atlas: no \"%s\" record" % (label, FORMAT))
    known = set(atlas.versions())
    for name, versions in atlas.counts.items():
        for darwin in versions:
            if darwin not in known:
                raise Failure("%s: %s on Darwin %d, a version of none of its dumps" % (label, shown_name(name), darwin))
    return atlas


def built_in_atlas():
    """The atlas that the maker carries: package data in its zipapp, or the
    file under registries/ beside the package in a checkout."""
    try:
        data = pkgutil.get_data("ancestrix", FILE_NAME)
    except OSError:
        data = None
    if data is None:
        checkout = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                                "registries", FILE_NAME)
        try:
            with open(checkout, "rb") as f:
                data = f.read()
        except OSError as e:
            raise Failure("%s is missing (%s: %s): reinstall the maker, or do without the atlas with --no-atlas" %
                          (BUILT_IN, FILE_NAME, e.strerror or e))
    return read_atlas(data, BUILT_IN)


def darwin_of(root):
    """The Darwin version that a registry's root entry gives (its
    IOKitBuildVersion), as (major, whole version), or None."""
    m = BUILD_VERSION.match(root.get("IOKitBuildVersion", "")) if isinstance(root, dict) and \
        isinstance(root.get("IOKitBuildVersion"), str) else None
    return (int(m.group(2)), m.group(1)) if m else None


def model_of(root):
    """The machine's model, from its platform expert (the root's child with
    a model property, or else the first child's name), or None."""
    children = root.get("IORegistryEntryChildren", []) if isinstance(root, dict) else []
    for child in children:
        model = child.get("model") if isinstance(child, dict) else None
        if isinstance(model, bytes):
            model = model.rstrip(b"\0").decode("utf-8", "replace")
        if isinstance(model, str) and model:
            return model
    if children and isinstance(children[0], dict) and isinstance(children[0].get("IORegistryEntryName"), str):
        return children[0]["IORegistryEntryName"]
    return None
