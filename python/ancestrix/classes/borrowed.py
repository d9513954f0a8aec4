# The class chains of another machine's registry as a source of superclasses:
# a --classes file that is a dump with chains (the registry explorer's .ioreg,
# ioreg -i) or a snapshot, gzipped or not, read as a file of class names is.
from ..common.characters import Replaced
from ..common import Failure, Output
from ..common.gzipped import gunzipped
from ..readers.forms import read_dump, sniff
from ..readers.ioreg_xml import load_xml
from ..readers.snapshot_form import SnapshotDump, is_snapshot, read_snapshot


def ungzipped(data, label):
    """DATA, gunzipped if it is gzip data."""
    return gunzipped(data, label)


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


def define_table(table, names, label, where):
    """Adds to NAMES a snapshot's class table (its Unknown classes are left out
    of it): each class with its superclass, or a root class."""
    for name, superclass in table.items():
        names.define(name, superclass, label, where(name))
    return len(table)


def read_registry(data, label, replaced=None):
    """The dump or snapshot of DATA (gzipped or not), as a Dump; a snapshot's
    is a SnapshotDump, with its class table. REPLACED counts the characters
    that XML forbids, replaced in a dump."""
    data = ungzipped(data, label)
    form = dump_form(data)
    if form == "xml" and is_snapshot(load_xml(Replaced().in_bytes(data, b"<"), label)):
        return read_snapshot(data, label)
    return read_dump(data, label, form, Replaced() if replaced is None else replaced, Output(False), tree=False)


def define_registry(dump, names, label):
    """Adds to NAMES what the dump or snapshot DUMP tells of superclasses;
    returns how many chains or classes told some."""
    if isinstance(dump, SnapshotDump):
        return define_table(dump.superclass, names, label, dump.where)
    return define_chains(dump.chains, names, label)


def borrow_chains(data, label, names, notes):
    """Adds to NAMES the superclasses that the dump or snapshot DATA tells;
    NOTES says how many characters that XML forbids were replaced in it."""
    replaced = Replaced()
    dump = read_registry(data, label, replaced)
    if replaced.note():
        notes.append("%s: %s" % (label, replaced.note()))
    if not define_registry(dump, names, label):
        raise Failure("%s: %s" % (label, "a snapshot whose class table tells no superclass"
                                  if isinstance(dump, SnapshotDump) else
                                  "a registry dump without class chains, which tells no superclass: take one with "
                                  "ioreg -i, or the registry explorer's .ioreg"))
