# What a dump gives, whatever its form, and the checks of its entries' shape.
from ..common import Failure, shown_name


# The keys by which a snapshot's entry holds what is not a property.
STRUCTURE_KEYS = ("IOObjectClass", "IORegistryEntryName", "IORegistryEntryChildren")


class Dump:
    """What a dump gives: the root entry, in a snapshot's shape; the class
    chains it carries; each class's bundle; the root's published class names,
    if whole; the notes the user should read."""

    def __init__(self, label):
        self.label = label
        self.root = None
        self.chains = []    # (an entry's class alone, or its chain up to a root class; where it was read)
        self.bundles = {}   # class name: (bundle identifier, where it was read)
        self.published = None
        self.build_version = None  # the root's IOKitBuildVersion where its property was lost (clipped text)
        self.added_root = False
        self.notes = []
        self.snapshot_notes = []  # what the user should know of the snapshot's tree made from the dump
        self.registry = None   # the model of the whole dump (model/registry.py), where the reader fills one
        self.text_tree = None  # ioreg's text as read (readers/ioreg_text.py), for the Registry of its planes

    def chain(self, chain, where):
        if "" in chain:
            raise Failure("%s: %s: an empty class name, which no class has" % (self.label, where))
        self.chains.append((chain, where))

    def bundle(self, name, bundle, where):
        if name in self.bundles and self.bundles[name][0] != bundle:
            raise Failure("%s: %s: the bundle of %s is %s, but %s gave %s" %
                          (self.label, where, shown_name(name), shown_name(bundle), self.bundles[name][1],
                           shown_name(self.bundles[name][0])))
        self.bundles.setdefault(name, (bundle, where))


class Where:
    """Where an entry is, as the path of the snapshot's children arrays that
    leads to it. It is told only when a message needs it, so that a deep tree
    costs no more than a wide one."""

    __slots__ = ("parent", "item", "key")

    def __init__(self, parent=None, item=None, key=None):
        self.parent = parent
        self.item = item
        self.key = key

    def child(self, item):
        return Where(self, item)

    def of(self, key):
        return Where(self.parent, self.item, key)

    def __str__(self):
        items = []
        where = self
        while where is not None and where.item is not None:
            items.append(where.item)
            where = where.parent
        if not items:
            return "the root entry" + ("'s " + self.key if self.key else "")
        return ".".join("IORegistryEntryChildren[%d]" % i for i in reversed(items)) + \
            ("." + self.key if self.key else "")


def check_entries(dump, root):
    """Checks the entries' shape as the kernel will, and reads the class chains
    of ioreg -i (IOObjectInheritance: the root class first, without OSObject)."""
    stack = [(root, Where())]
    while stack:
        entry, where = stack.pop()
        if not isinstance(entry, dict):
            raise Failure("%s: %s: an entry that is not a dictionary" % (dump.label, where))
        cls = entry.get("IOObjectClass")
        if cls is None:
            raise Failure("%s: %s: an entry without IOObjectClass" % (dump.label, where))
        if not isinstance(cls, str):
            raise Failure("%s: %s: IOObjectClass is not a string" % (dump.label, where))
        if not isinstance(entry.get("IORegistryEntryName", ""), str):
            raise Failure("%s: %s: IORegistryEntryName is not a string" % (dump.label, where))
        if "Faults" in entry:
            raise Failure("%s: %s: a property named Faults, which snapshots keep for injected faults" %
                          (dump.label, where))
        inheritance = entry.get("IOObjectInheritance")
        if inheritance is not None:
            if (not isinstance(inheritance, list) or not inheritance or
                    not all(isinstance(c, str) for c in inheritance) or inheritance[-1] != cls):
                raise Failure("%s: %s: IOObjectInheritance is not a list of class names that ends with the "
                              "entry's class" % (dump.label, where))
            dump.chain(list(reversed(inheritance)) + ["OSObject"], where.of("IOObjectInheritance"))
        else:
            dump.chain([cls], where)
        children = entry.get("IORegistryEntryChildren", [])
        if not isinstance(children, list):
            raise Failure("%s: %s: IORegistryEntryChildren is not an array" % (dump.label, where))
        for i in reversed(range(len(children))):
            stack.append((children[i], where.child(i)))
