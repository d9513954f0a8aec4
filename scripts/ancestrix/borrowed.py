# The class chains of another machine's registry as a source of superclasses:
# a --classes file that is a dump with chains (the registry explorer's .ioreg,
# ioreg -i) or a snapshot, gzipped or not, read as a file of class names is.
import zlib

from . import common
from .characters import Replaced
from .common import Failure, Output
from .forms import read_dump, sniff
from .ioreg_xml import load_xml


def ungzipped(data, label):
    """DATA, gunzipped if it is gzip data."""
    if not data.startswith(b"\x1f\x8b"):
        return data
    unpack = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        result = unpack.decompress(data, common.MAX_BYTES + 1)
    except zlib.error as e:
        raise Failure("%s: gzip data that does not read: %s" % (label, e))
    if len(result) > common.MAX_BYTES:
        raise Failure("%s: more than %d bytes once gunzipped, more than a snapshot that the kernel boots" %
                      (label, common.MAX_BYTES))
    if not unpack.eof:
        raise Failure("%s: truncated: the gzip data ends early" % label)
    return result


def dump_form(data):
    """The form of DATA if it is a dump or a snapshot (gzipped or not), or None
    for a file of class names."""
    if data.startswith(b"\x1f\x8b"):
        return "gzip"
    try:
        return sniff(data)
    except Failure:
        return None


def define_chains(chains, names, label):
    """Adds to NAMES each chain of CHAINS that tells superclasses (an entry's
    class alone tells none); returns how many did."""
    told = 0
    for chain, where in chains:
        if len(chain) < 2:
            continue
        told += 1
        # The root class first, so that the table lists superclasses before their subclasses.
        names.define(chain[-1], None, label, where)
        for i in reversed(range(len(chain) - 1)):
            names.define(chain[i], chain[i + 1], label, where)
    return told


def define_snapshot_classes(classes, names, label):
    """Adds to NAMES the class table of a snapshot: a class with Superclass,
    or a root class; an Unknown class tells nothing."""
    if not isinstance(classes, dict):
        raise Failure("%s: a snapshot whose Classes is not a dictionary" % label)
    told = 0
    for name, info in classes.items():
        if not isinstance(info, dict) or not isinstance(info.get("Superclass", ""), str):
            raise Failure("%s: Classes.%s: not a class entry with a Superclass string" % (label, name))
        if info.get("Unknown") is True:
            continue
        names.define(name, info.get("Superclass"), label, "Classes.%s" % name)
        told += 1
    return told


def read_registry(data, label):
    """The dump or snapshot of DATA: (a Dump, or None for a snapshot; the
    snapshot, or None)."""
    data = ungzipped(data, label)
    form = dump_form(data)
    if form == "xml":
        value = load_xml(Replaced().in_bytes(data, b"<"), label)
        if isinstance(value, dict) and "Classes" in value and "Registry" in value and "IOObjectClass" not in value:
            return None, value
    return read_dump(data, label, form, Replaced(), Output(False)), None


def borrow_chains(data, label, names):
    """Adds to NAMES the superclasses that the dump or snapshot DATA tells."""
    dump, snapshot = read_registry(data, label)
    told = (define_snapshot_classes(snapshot["Classes"], names, label) if dump is None else
            define_chains(dump.chains, names, label))
    if not told and dump is None:
        raise Failure("%s: a snapshot whose class table tells no superclass" % label)
    if not told:
        raise Failure("%s: a registry dump without class chains, which tells no superclass: take one with ioreg -i, "
                      "or the registry explorer's .ioreg" % label)
