# The class atlas: each class's superclass as the registries of real machines
# give it, with which dump said so. Its file is text, a record a line of fields
# separated by tabs ("#" starts a comment):
#
#   ancestrix-atlas  2                                  the format and its version, first
#   dump   DARWIN  VERSION  MODEL  ARCH  DIGEST  FILE   a dump it was made from (the Nth record: dump N)
#   class  NAME    SUPERCLASS  DUMPS                    what the dumps numbered DUMPS (1,4,...) said
#
# SUPERCLASS is empty for a root class. ARCH is intel, arm, ppc or unknown;
# DIGEST the SHA-256 of the dump's bytes, gunzipped, so that a dump is counted
# once under any name. The built-in atlas is registries/class-atlas.txt in a
# checkout, and package data in the maker's zipapp; ancestrix-atlas makes one.
import os
import pkgutil
import re

from ..common import MAX_CLASS_NAME_BYTES, Failure, shown, shown_name, text_lines

FORMAT = "ancestrix-atlas"
FORMAT_VERSION = 2
FILE_NAME = "class-atlas.txt"
BUILT_IN = "the built-in class atlas"
ARCHES = ("intel", "arm", "ppc", "unknown")

# The root's IOKitBuildVersion: "Darwin Kernel Version 13.2.0: Thu Apr 17 ...;
# root:xnu-2422.100.13~1/RELEASE_X86_64".
BUILD_VERSION = re.compile(r"Darwin Kernel Version (([0-9]{1,9})[.0-9]*)")
RELEASE = re.compile(r"RELEASE_([A-Z0-9_]+)")
# A version, or a dump's number, in an atlas's record.
NUMBER = re.compile(r"[0-9]{1,9}")
DUMP_NUMBERS = re.compile(r"[0-9]{1,9}(?:,[0-9]{1,9})*")
DIGEST = re.compile(r"[0-9a-f]{64}")

# The platform experts that tell a machine's architecture, and the kernel
# builds' names for it.
PLATFORM_EXPERTS = {"AppleACPIPlatformExpert": "intel", "AppleARMPE": "arm", "MacRISC4PE": "ppc",
                    "MacRISC2PE": "ppc", "MacRISC3PE": "ppc"}
RELEASES = {"X86_64": "intel", "I386": "intel", "PPC": "ppc", "ARM": "arm", "ARM64": "arm"}
# Models of other systems than the Mac's, by the start of their name.
MOBILE = ("iPhone", "iPad", "iPod", "AppleTV", "Watch", "AudioAccessory", "RealityDevice")


class AtlasDump:
    """A dump that an atlas was made from."""

    __slots__ = ("darwin", "version", "model", "arch", "digest", "file")

    def __init__(self, darwin, version, model, arch, digest, file):
        self.darwin = darwin
        self.version = version
        self.model = model
        self.arch = arch
        self.digest = digest
        self.file = file

    def fields(self):
        return (self.darwin, self.version, self.model, self.arch, self.digest, self.file)


def family_of(model):
    """The model's family, its name without the numbers: MacBookAir of
    MacBookAir10,1; None for an unknown model."""
    m = re.match(r"[A-Za-z]+", model or "")
    return m.group(0) if m and model != "unknown" else None


def system_of(model):
    """"mobile" for the model of an iPhone, iPad and the like, "mac" for any
    other known model, None for an unknown one."""
    if not model or model == "unknown":
        return None
    return "mobile" if model.startswith(MOBILE) else "mac"


class Target:
    """What the atlas is asked for: the dump's Darwin major version (or the
    atlas's choice), whole version, model and architecture, each None where
    the dump does not tell it."""

    def __init__(self, darwin, version=None, model=None, arch=None):
        self.darwin = darwin
        self.version = version
        self.model = model
        self.arch = arch


def closeness(dump, target):
    """How near an atlas's dump is to the machine asked about, as a key that
    sorts the nearest first: the same architecture, then the nearest Darwin
    major version (of two as near, the newer), then within it the same whole
    version (the build), the same model, the same model family; of two Macs
    as near, a Mac's before a phone's."""
    arch = 0 if target.arch is None else 0 if dump.arch == target.arch else 1 if dump.arch == "unknown" else 2
    system = system_of(target.model)
    other = 0 if system is None or system_of(dump.model) in (None, system) else 1
    return (arch, abs(dump.darwin - target.darwin), -dump.darwin, other,
            0 if target.version is not None and dump.version == target.version else 1,
            0 if target.model is not None and dump.model == target.model else 1,
            0 if family_of(target.model) is not None and family_of(dump.model) == family_of(target.model) else 1)


class Atlas:
    def __init__(self, label):
        self.label = label
        self.dumps = []   # AtlasDump, in the order of their numbers (the first is dump 0 here, 1 in the file)
        self.said = {}    # class: {dump number: superclass or None}

    def add_dump(self, dump, superclasses):
        """Adds the dump DUMP (an AtlasDump) and what it says: {class:
        superclass or None}."""
        number = len(self.dumps)
        self.dumps.append(dump)
        for name, superclass in superclasses.items():
            self.said.setdefault(name, {})[number] = superclass

    def versions(self):
        return sorted({d.darwin for d in self.dumps})

    def dump_of_digest(self, digest):
        return next((d for d in self.dumps if d.digest == digest), None)

    def text(self):
        order = sorted(range(len(self.dumps)), key=lambda i: (self.dumps[i].darwin, self.dumps[i].file, i))
        number = {old: new for new, old in enumerate(order, 1)}
        lines = ["# The class atlas of Ancestrix: each class's superclass as the registries of real machines give it,",
                 "# and which dumps said so. Made by ancestrix-atlas from the dumps listed below;",
                 "# its format is in docs/snapshot-format.md (The class atlas).",
                 "%s\t%d" % (FORMAT, FORMAT_VERSION)]
        for i in order:
            lines.append("dump\t%d\t%s\t%s\t%s\t%s\t%s" % self.dumps[i].fields())
        for name in sorted(self.said):
            by_superclass = {}
            for dump, superclass in self.said[name].items():
                by_superclass.setdefault(superclass, []).append(number[dump])
            for superclass in sorted(by_superclass, key=lambda s: (-len(by_superclass[s]), s is not None, s or "")):
                lines.append("class\t%s\t%s\t%s" % (name, superclass or "",
                                                     ",".join(str(n) for n in sorted(by_superclass[superclass]))))
        return ("\n".join(lines) + "\n").encode("utf-8")


def read_atlas(data, label):
    atlas = Atlas(label)
    seen_format = False
    classes = []  # (line number, name, superclass, dump numbers)
    digests = {}
    for lineno, line in enumerate(text_lines(data, label), 1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if not seen_format:
            if fields == [FORMAT, "1"]:
                raise Failure("%s: line %d: a class atlas of format 1, which does not say which dump gave each "
                              "superclass: make it again with this ancestrix-atlas from its dumps" % (label, lineno))
            if fields != [FORMAT, str(FORMAT_VERSION)]:
                raise Failure("%s: line %d: not a class atlas of format %d (its first record must be \"%s\t%d\")" %
                              (label, lineno, FORMAT_VERSION, FORMAT, FORMAT_VERSION))
            seen_format = True
            continue
        if (fields[0] == "dump" and len(fields) == 7 and NUMBER.fullmatch(fields[1]) and fields[4] in ARCHES and
                DIGEST.fullmatch(fields[5])):
            if fields[5] in digests:
                raise Failure("%s: line %d: the dump of line %d a second time (the same digest)" %
                              (label, lineno, digests[fields[5]]))
            digests[fields[5]] = lineno
            atlas.dumps.append(AtlasDump(int(fields[1]), fields[2], fields[3], fields[4], fields[5], fields[6]))
        elif fields[0] == "class" and len(fields) == 4 and fields[1] and DUMP_NUMBERS.fullmatch(fields[3]):
            classes.append((lineno, fields[1], fields[2] or None, fields[3]))
        else:
            raise Failure("%s: line %d: not a record of a class atlas (\"dump\", DARWIN, VERSION, MODEL, ARCH, "
                          "DIGEST, FILE or \"class\", NAME, SUPERCLASS, DUMPS, separated by tabs)" % (label, lineno))
    if not seen_format:
        raise Failure("%s: not a class atlas: no \"%s\" record" % (label, FORMAT))
    for lineno, name, superclass, numbers in classes:
        for cls in (name, superclass or "x"):
            # A name that the kernel would refuse in a snapshot is refused here, against the atlas.
            if len(cls.encode("utf-8", "surrogatepass")) > MAX_CLASS_NAME_BYTES:
                raise Failure("%s: line %d: the class name %s is longer than the %d bytes of UTF-8 that the kernel "
                              "takes" % (label, lineno, shown(cls, 40), MAX_CLASS_NAME_BYTES))
        said = atlas.said.setdefault(name, {})
        for number in numbers.split(","):
            dump = int(number) - 1
            if not 0 <= dump < len(atlas.dumps):
                raise Failure("%s: line %d: %s of dump %s, which the atlas does not list" %
                              (label, lineno, shown_name(name), number))
            if dump in said:
                raise Failure("%s: line %d: %s of dump %s a second time" % (label, lineno, shown_name(name), number))
            said[dump] = superclass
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


def arch_of(build_version, classes):
    """The machine's architecture: the kernel build's (RELEASE_X86_64 and the
    like at the end of IOKitBuildVersion), else its platform expert's among
    CLASSES; None where neither tells."""
    if isinstance(build_version, str):
        m = RELEASE.search(build_version)
        if m:
            for release, arch in RELEASES.items():
                if m.group(1) == release or m.group(1).startswith(release + "_"):
                    return arch
    found = {PLATFORM_EXPERTS[c] for c in classes if c in PLATFORM_EXPERTS}
    return found.pop() if len(found) == 1 else None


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


def shown_file(name):
    """A dump's file name as an atlas's record and messages hold it."""
    return shown(name, 200)
