# The registry explorer's saved .ioreg file: a binary keyed archive.
import plistlib

from .. import common
from ..common import Failure, plural
from ..model.dump import STRUCTURE_KEYS, Where
from .ioreg_xml import load_xml
from ..snapshot.writer import measure_items


class Archive:
    """A keyed archive's objects, which refer to each other by UID."""

    def __init__(self, objects, label):
        self.objects = objects
        self.label = label
        # Archived objects may be shared by any number of others: what is read
        # of one is kept, so that each is read once.
        self.dictionaries = {}
        self.chains = {}

    def get(self, ref, what):
        if not isinstance(ref, plistlib.UID) or ref.data >= len(self.objects):
            raise Failure("%s: %s: not a reference to an archived object" % (self.label, what))
        value = self.objects[ref.data]
        return None if value == "$null" else value

    def class_name(self, obj):
        if not isinstance(obj, dict) or "$class" not in obj:
            return None
        cls = self.get(obj["$class"], "$class")
        return cls.get("$classname") if isinstance(cls, dict) else None

    def array(self, ref, what):
        obj = self.get(ref, what)
        if obj is None:
            return []
        if not isinstance(obj, dict) or not isinstance(obj.get("NS.objects"), list):
            raise Failure("%s: %s: not an archived array" % (self.label, what))
        return obj["NS.objects"]

    def dictionary(self, ref, what):
        """The archived dictionary at REF, with its keys resolved (its values
        are left as references)."""
        if isinstance(ref, plistlib.UID) and ref.data in self.dictionaries:
            return self.dictionaries[ref.data]
        obj = self.get(ref, what)
        if obj is None:
            return {}
        keys, values = (obj.get("NS.keys"), obj.get("NS.objects")) if isinstance(obj, dict) else (None, None)
        if not isinstance(keys, list) or not isinstance(values, list) or len(keys) != len(values):
            raise Failure("%s: %s: not an archived dictionary" % (self.label, what))
        result = {}
        for key, value in zip(keys, values):
            key = self.get(key, what)
            if not isinstance(key, str):
                raise Failure("%s: %s: a key that is not a string" % (self.label, what))
            result[key] = value
        if isinstance(ref, plistlib.UID):
            self.dictionaries[ref.data] = result
        return result

    def string(self, ref, what):
        value = self.get(ref, what) if isinstance(ref, plistlib.UID) else ref
        if value is not None and not isinstance(value, str):
            raise Failure("%s: %s: not a string" % (self.label, what))
        return value


class Listed:
    """Where an entry is that the IOService plane's tree does not hold: its
    place in the archive's list of entries."""

    def __init__(self, text):
        self.text = text

    def of(self, key):
        return Listed(self.text + "." + key)

    def __str__(self):
        return self.text


def read_archive(data, dump, replaced):
    label = dump.label
    if not data.startswith(b"bplist"):
        raise Failure("%s: not a binary property list, which a registry explorer archive (.ioreg) is" % label)
    try:
        top = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
    except RecursionError:
        raise Failure("%s: a binary property list nested too deeply to be read" % label)
    except Exception:  # plistlib raises its own errors and those of Python's value parsers
        raise Failure("%s: a binary property list that is truncated or damaged" % label)
    if not (isinstance(top, dict) and top.get("$archiver") == "NSKeyedArchiver" and
            isinstance(top.get("$objects"), list) and isinstance(top.get("$top"), dict)):
        raise Failure("%s: a binary property list, but not a registry explorer archive (.ioreg): the maker reads "
                      "ioreg's XML and text and the explorer's archives" % label)
    archive = Archive(top["$objects"], label)
    store = archive.get(top["$top"].get("root"), "$top.root")
    if archive.class_name(store) != "RexDataStore":
        raise Failure("%s: a keyed archive, but not of the registry explorer (its root object is not a "
                      "RexDataStore)" % label)
    entries = archive.array(store.get("registryEntries"), "registryEntries")
    roots = [ref for ref in entries if isinstance(archive.get(ref, "registryEntries"), dict) and
             archive.get(ref, "registryEntries").get("isRegistryRoot") is True]
    if len(roots) != 1:
        raise Failure("%s: %s marked isRegistryRoot, where there must be one" %
                      (label, plural(len(roots), "entry", "entries")))

    blobs = {}          # the properties read, by the archived object they were read from
    sizes = {}          # what they take in the snapshot's text, by that object
    expanded = [0]      # the bytes of properties of the entries made so far

    def classes_of(ref, where):
        """The archived entry at REF, its class chain (own class first) as the
        dump's chain, and its class's bundle, where the archive gives one."""
        entry = archive.get(ref, where)
        if archive.class_name(entry) != "RexRegistryEntry":
            raise Failure("%s: %s: not a registry entry (RexRegistryEntry)" % (label, where))
        chain_ref = entry.get("inheritance")
        inheritance = archive.chains.get(chain_ref.data) if isinstance(chain_ref, plistlib.UID) else None
        if inheritance is None:
            inheritance = [archive.string(c, where.of("inheritance")) for c in
                           archive.array(chain_ref, where.of("inheritance"))]
            if not inheritance or None in inheritance:
                raise Failure("%s: %s: an entry without its class chain (inheritance)" % (label, where))
            inheritance = [replaced.in_text(c) for c in inheritance]
            if isinstance(chain_ref, plistlib.UID):
                archive.chains[chain_ref.data] = inheritance
        dump.chain(inheritance, where.of("inheritance"))
        bundle = archive.string(entry.get("bundleID"), where.of("bundleID"))
        if bundle is not None:
            dump.bundle(inheritance[0], replaced.in_text(bundle), where)
        return entry, inheritance

    def make(ref, where, depth):
        entry, inheritance = classes_of(ref, where)
        names = archive.dictionary(entry.get("namesInPlanes"), where.of("namesInPlanes"))
        name = archive.string(names["IOService"], where) if "IOService" in names else None
        if name is None:
            name = archive.string(entry.get("name"), where.of("name"))
        # The location in the plane, after the name as ioreg prints it (and as
        # a text dump gives it): NAME@LOCATION.
        locations = {} if "locationsInPlanes" not in entry else \
            archive.dictionary(entry["locationsInPlanes"], where.of("locationsInPlanes"))
        location = archive.string(locations["IOService"], where) if "IOService" in locations else None
        if name is not None and location:
            name += "@" + location
        blob = entry.get("properties")
        if isinstance(blob, plistlib.UID):
            blob = archive.get(blob, where.of("properties"))
            if isinstance(blob, dict):
                blob = blob.get("NS.data")
        properties = {}
        if blob is not None:
            if not isinstance(blob, bytes):
                raise Failure("%s: %s: properties that are not the bytes of a property list" % (label, where))
            # Entries whose properties are equal may share one archived object:
            # it is read once, but each entry of the snapshot holds a copy,
            # whose text is counted before the entry is made.
            if id(blob) not in blobs:
                properties = load_xml(replaced.in_bytes(blob, b"<"), "%s: %s" % (label, where.of("properties")),
                                      "not an XML property list")
                if not isinstance(properties, dict):
                    raise Failure("%s: %s: properties that are not a dictionary" % (label, where))
                blobs[id(blob)] = properties
                try:
                    sizes[id(blob)] = measure_items(properties)
                except Failure as e:
                    raise Failure("%s: %s: %s" % (label, where.of("properties"), e))
            properties = blobs[id(blob)]
            # The snapshot's root entry has its keys two tabs in, and each
            # level of children two more.
            size, lines = sizes[id(blob)]
            expanded[0] += size + lines * (2 + 2 * depth)
            if expanded[0] > common.MAX_BYTES:
                raise Failure("%s: the entries' properties come to more than the %d bytes of a snapshot that the "
                              "kernel boots" % (label, common.MAX_BYTES))
        for key in STRUCTURE_KEYS + ("Faults",):
            if key in properties:
                raise Failure("%s: %s: a property named %s, which snapshots keep for %s" %
                              (label, where, key, "injected faults" if key == "Faults" else "the entry itself"))
        result = {"IOObjectClass": inheritance[0]}
        if name is not None:
            result["IORegistryEntryName"] = replaced.in_text(name)
        result.update(properties)
        children = archive.dictionary(entry.get("childrenInPlanes"), where.of("childrenInPlanes"))
        children = archive.array(children["IOService"], where) if "IOService" in children else []
        referred[0] += len(children)
        return result, children

    # Depth first from the root, each entry once: an entry with several parents
    # in the plane is placed under the first that the walk meets, as ioreg
    # prints it first. Entries may share one array of children: its walk is
    # shared too, since the entries before where it stands are placed already,
    # and the references to entries placed before are counted, not walked.
    placed = {roots[0].data}
    referred = [0]      # the references to children of the entries made
    walks = {}          # the walk of each array of children, by the array
    dump.root, children = make(roots[0], Where(), 0)

    def walk(children):
        # The array is kept with its walk, so that its id is not reused.
        return walks.setdefault(id(children), (children, iter(children)))[1]
    stack = [(dump.root, walk(children), Where())]
    while stack:
        parent, refs, where = stack[-1]
        ref = next(refs, None)
        if ref is None:
            stack.pop()
            continue
        if isinstance(ref, plistlib.UID) and ref.data in placed:
            continue
        kept = parent.setdefault("IORegistryEntryChildren", [])
        child_where = where.child(len(kept))
        archive.get(ref, child_where)
        placed.add(ref.data)
        child, grandchildren = make(ref, child_where, len(stack))
        kept.append(child)
        stack.append((child, walk(grandchildren), child_where))
    again = referred[0] - (len(placed) - 1)
    # The entries of the other planes only are not placed in the tree, but
    # their class chains and bundles are the dump's all the same.
    for i, ref in enumerate(entries):
        if isinstance(ref, plistlib.UID) and ref.data not in placed:
            placed.add(ref.data)
            classes_of(ref, Listed("registryEntries[%d]" % i))
    if again:
        dump.notes.append("%s: placed %s of the IOService plane under its first parent only" %
                          (label, plural(again, "entry with several parents", "entries with several parents")))
    diagnostics = dump.root.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        dump.published = list(diagnostics["Classes"])
