# Our own snapshots (Classes and Registry) read back into a Dump, so that a
# snapshot can be compared with a dump and serve as a source of superclasses.
from ..classes.chains import check_table
from ..common import Failure, shown_name
from ..model.dump import Dump, check_entries
from .ioreg_xml import load_xml


def is_snapshot(value):
    return isinstance(value, dict) and "Classes" in value and "Registry" in value and "IOObjectClass" not in value


class SnapshotDump(Dump):
    """A Dump read from a snapshot. Its class table is SUPERCLASS, in the
    table's order: each class's superclass, or None for a root class; the
    classes marked Unknown (no source told their superclass) are left out of
    it and listed in UNKNOWN. Where a class was read is "Classes.NAME"
    (where()). Its chains are the entries' own, as in every Dump: each entry's
    class alone, or the chain of its IOObjectInheritance."""

    def __init__(self, label):
        Dump.__init__(self, label)
        self.superclass = {}
        self.unknown = []
        self.sources = {}  # class: its SuperclassSource, where the snapshot records one

    @staticmethod
    def where(name):
        return "Classes.%s" % shown_name(name)


# The keys of a class's dictionary, and the kind of value of each.
CLASS_KEYS = {"Superclass": str, "BundleIdentifier": str, "SuperclassSource": str, "Unknown": bool}


def check_class(label, where, info, classes):
    """Refuses the class dictionary INFO of the table CLASSES where the kernel
    would refuse it."""
    if not isinstance(info, dict):
        raise Failure("%s: %s is not a dictionary" % (label, where))
    for key, value in info.items():
        kind = CLASS_KEYS.get(key)
        if kind is None:
            raise Failure("%s: %s: unknown key %s" % (label, where, shown_name(str(key))))
        if not isinstance(value, kind):
            raise Failure("%s: %s.%s is not a %s" % (label, where, key, "string" if kind is str else "boolean"))
    if info.get("Unknown") is True:
        for key in ("Superclass", "BundleIdentifier"):
            if key in info:
                raise Failure("%s: %s: a class marked Unknown with a %s" % (label, where, key))
    parent = info.get("Superclass")
    if parent is not None and parent not in classes:
        raise Failure("%s: %s.Superclass names %s, which the class table lacks" % (label, where, shown_name(parent)))


def read_snapshot(data, label):
    """The snapshot DATA as a SnapshotDump, or a Failure where its class table
    or its entries are not of the shape the kernel boots."""
    return snapshot_dump(load_xml(data, label), label)


def snapshot_dump(value, label):
    """The SnapshotDump of VALUE, a property list already read."""
    if not is_snapshot(value):
        raise Failure("%s: not a snapshot: no dictionary with Classes and Registry" % label)
    classes = value["Classes"]
    if not isinstance(classes, dict) or not isinstance(value["Registry"], dict):
        raise Failure("%s: Classes and Registry must be dictionaries" % label)
    dump = SnapshotDump(label)
    for name, info in classes.items():
        check_class(label, dump.where(name), info, classes)
        parent = info.get("Superclass")
        if info.get("Unknown") is True:
            dump.unknown.append(name)
        else:
            dump.superclass[name] = parent
        if isinstance(info.get("SuperclassSource"), str):
            dump.sources[name] = info["SuperclassSource"]
        # As every reader gives it: the empty string says that the dump did
        # not tell the bundle. Absent, the kernel serves __kernel__, which no
        # dump told either, so it is left out.
        bundle = info.get("BundleIdentifier")
        if bundle is not None:
            dump.bundles[name] = (bundle, dump.where(name))
    check_table(dump.superclass, label)
    dump.root = value["Registry"]
    check_entries(dump, dump.root)
    diagnostics = dump.root.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        dump.published = list(diagnostics["Classes"])
    return dump
