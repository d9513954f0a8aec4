# The registry explorer's saved .ioreg file: a binary keyed archive.
import plistlib

from .. import common
from ..common import Failure, plural
from ..model.dump import STRUCTURE_KEYS, Where
from ..model.registry import OTHER_PARENTS, SERVICE, Registry, other_parents_text, path_budget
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


class InPlane:
    """Where an entry is that only another plane's children hold: the I-th
    child in PLANE of the entry at WHERE. It is told only when a message needs
    it, so that a deep plane costs no more than a wide one."""

    def __init__(self, where, plane, i, key=None):
        self.where = where
        self.plane = plane
        self.i = i
        self.key = key

    def of(self, key):
        return InPlane(self.where, self.plane, self.i, key)

    def __str__(self):
        # Without recursion: such entries may be below each other, thousands deep.
        parts = []
        where = self
        while isinstance(where, InPlane):
            parts.append(".childrenInPlanes.%s[%d]%s" % (where.plane, where.i, "." + where.key if where.key else ""))
            where = where.where
        return str(where) + "".join(reversed(parts))


def read_archive(data, dump, replaced, tree=True):
    """Reads the archive DATA into DUMP: its Registry (every plane, every
    parent), and from it (with TREE) the IOService plane's tree that the
    snapshot holds."""
    archive, entries, root = open_archive(data, dump.label)
    registry = Registry(dump.label)
    registry.planes.extend(planes_of(archive, archive.store))
    reader = EntryReader(archive, registry, replaced)
    placed = reader.read_service_tree(root)
    reader.read_the_rest(entries)
    reader.link_planes()
    registry.classes = published_classes(registry.root)
    dump.registry = registry
    if tree:
        place_tree(registry, placed, dump, reader)
    else:
        classes_only(registry, dump, reader)


def open_archive(data, label):
    """The archive's objects, its list of entries and the reference of its
    root entry (the one marked isRegistryRoot)."""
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
    archive.store = store
    entries = archive.array(store.get("registryEntries"), "registryEntries")
    roots = [ref for ref in entries if isinstance(archive.get(ref, "registryEntries"), dict) and
             archive.get(ref, "registryEntries").get("isRegistryRoot") is True]
    if len(roots) != 1:
        raise Failure("%s: %s marked isRegistryRoot, where there must be one" %
                      (label, plural(len(roots), "entry", "entries")))
    return archive, entries, roots[0]


def planes_of(archive, store):
    """The planes that the archive lists (registryPlanes), IOService first."""
    planes = [SERVICE]
    if "registryPlanes" in store:
        for ref in archive.array(store["registryPlanes"], "registryPlanes"):
            plane = archive.string(ref, "registryPlanes")
            if plane is not None and plane not in planes:
                planes.append(plane)
    return planes


def published_classes(root):
    diagnostics = root.properties.get("IOKitDiagnostics")
    if isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        return dict(diagnostics["Classes"])
    return None


# What an archive says of an entry's state, as ioreg's text shows it.
MARKS = (("isNew", True, "new"), ("dateTerminated", None, "terminated"), ("isActive", False, "inactive"))


class EntryReader:
    """Reads each archived entry once into the Registry, however many parents
    or planes refer to it, and each shared object (a properties blob, a class
    chain, an array of children) once."""

    def __init__(self, archive, registry, replaced):
        self.archive = archive
        self.registry = registry
        self.replaced = replaced
        self.label = archive.label
        self.read = {}          # archived object number: Entry
        self.children = {}      # Entry number: {plane: the archived array of children}
        self.blobs = {}         # id of a properties blob: its properties
        self.blob_of = {}       # Entry number: the id of its blob
        self.order = []         # (Entry, where) in the order read
        self.service_references = 0

    def entry(self, ref, where):
        """The Entry of the archived entry REF, read the first time."""
        if isinstance(ref, plistlib.UID) and ref.data in self.read:
            return self.read[ref.data]
        archive, label, replaced = self.archive, self.label, self.replaced
        obj = archive.get(ref, where)
        if archive.class_name(obj) != "RexRegistryEntry":
            raise Failure("%s: %s: not a registry entry (RexRegistryEntry)" % (label, where))
        chain = self.chain(obj, where)
        entry = self.registry.add(chain[0])
        entry.chain = chain
        self.read[ref.data] = entry
        self.order.append((entry, where))
        bundle = archive.string(obj.get("bundleID"), where.of("bundleID"))
        # Names and bundles are kept as the archive gives them; the snapshot
        # replaces what XML forbids in those that it holds.
        entry.bundle = bundle
        name = archive.string(obj.get("name"), where.of("name"))
        if name is not None:
            entry.names[None] = name
        for plane, text in self.strings(obj, "namesInPlanes", where).items():
            entry.names[plane] = text
        location = archive.string(obj.get("location"), where.of("location")) if "location" in obj else None
        if location:
            entry.locations[None] = location
        for plane, text in self.strings(obj, "locationsInPlanes", where).items():
            entry.locations[plane] = text
        entry.marks = tuple(mark for key, value, mark in MARKS if key in obj and self.told(obj[key], value, where))
        entry.properties = self.properties(obj, entry, where)
        self.children[entry.number] = archive.dictionary(obj.get("childrenInPlanes"), where.of("childrenInPlanes"))
        return entry

    def told(self, item, value, where):
        """Whether ITEM (a flag, or a reference) is VALUE, or where VALUE is
        None, whether it refers to something."""
        if value is not None:
            return item is value
        return (self.archive.get(item, where) if isinstance(item, plistlib.UID) else item) is not None

    def chain(self, obj, where):
        archive = self.archive
        chain_ref = obj.get("inheritance")
        inheritance = archive.chains.get(chain_ref.data) if isinstance(chain_ref, plistlib.UID) else None
        if inheritance is None:
            inheritance = [archive.string(c, where.of("inheritance")) for c in
                           archive.array(chain_ref, where.of("inheritance"))]
            if not inheritance or None in inheritance:
                raise Failure("%s: %s: an entry without its class chain (inheritance)" % (self.label, where))
            inheritance = [self.replaced.in_text(c) for c in inheritance]
            if isinstance(chain_ref, plistlib.UID):
                archive.chains[chain_ref.data] = inheritance
        return inheritance

    def strings(self, obj, key, where):
        """The strings by plane of the archived dictionary OBJ[KEY]."""
        if key not in obj:
            return {}
        result = {}
        for plane, ref in self.archive.dictionary(obj[key], where.of(key)).items():
            text = self.archive.string(ref, where)
            if text is not None:
                result[plane] = text
        return result

    def properties(self, obj, entry, where):
        label = self.label
        blob = obj.get("properties")
        if isinstance(blob, plistlib.UID):
            blob = self.archive.get(blob, where.of("properties"))
            if isinstance(blob, dict):
                blob = blob.get("NS.data")
        if blob is None:
            return {}
        if not isinstance(blob, bytes):
            raise Failure("%s: %s: properties that are not the bytes of a property list" % (label, where))
        # Entries whose properties are equal may share one archived object: it
        # is read once, and the entries hold one dictionary.
        if id(blob) not in self.blobs:
            properties = load_xml(self.replaced.in_bytes(blob, b"<"), "%s: %s" % (label, where.of("properties")),
                                  "not an XML property list")
            if not isinstance(properties, dict):
                raise Failure("%s: %s: properties that are not a dictionary" % (label, where))
            for key in STRUCTURE_KEYS + ("Faults",):
                if key in properties:
                    raise Failure("%s: %s: a property named %s, which snapshots keep for %s" %
                                  (label, where, key, "injected faults" if key == "Faults" else "the entry itself"))
            self.blobs[id(blob)] = (blob, properties)
        self.blob_of[entry.number] = id(blob)
        return self.blobs[id(blob)][1]

    def read_service_tree(self, root):
        """Reads the entries of the IOService plane depth first from ROOT, each
        where the walk first meets it, as ioreg prints it first: the tree that
        the snapshot holds, as {Entry number: [its children in the tree]}.
        Entries may share one array of children: its walk is shared too, since
        the entries before where it stands are placed already, and the
        references to entries placed before are counted, not walked."""
        archive = self.archive
        tree = {}
        top = self.entry(root, Where())
        placed = {root.data}
        walks = {}

        def walk(entry):
            refs = self.children[entry.number].get(SERVICE)
            refs = archive.array(refs, self.order[entry.number][1]) if refs is not None else []
            self.service_references += len(refs)
            # The array is kept with its walk, so that its id is not reused.
            return walks.setdefault(id(refs), (refs, iter(refs)))[1]
        stack = [(top, walk(top), Where())]
        while stack:
            parent, refs, where = stack[-1]
            ref = next(refs, None)
            if ref is None:
                stack.pop()
                continue
            if isinstance(ref, plistlib.UID) and ref.data in placed:
                continue
            kept = tree.setdefault(parent.number, [])
            child_where = where.child(len(kept))
            archive.get(ref, child_where)
            placed.add(ref.data)
            child = self.entry(ref, child_where)
            kept.append(child)
            stack.append((child, walk(child), child_where))
        return tree

    def read_the_rest(self, entries):
        """The entries of the other planes only: read too, since their class
        chains and bundles are the dump's all the same."""
        for i, ref in enumerate(entries):
            if isinstance(ref, plistlib.UID) and ref.data not in self.read:
                self.entry(ref, Listed("registryEntries[%d]" % i))

    def link_planes(self):
        """Each entry's children and parents in every plane. Entries that share
        an archived array of children share one list of them, and the entries
        of one array share one list of parents, so that a shared array costs
        its length once, not once for each entry that holds it."""
        archive = self.archive
        lists = {}      # id of an archived array: (the array, its entries, the entries that hold it, plane)
        arrays_of = {}  # (child number, plane): the ids of the arrays it is in
        k = 0
        while k < len(self.order):
            entry, where = self.order[k]
            k += 1
            for plane, ref in self.children[entry.number].items():
                refs = archive.array(ref, where.of("childrenInPlanes"))
                if not refs:
                    continue
                if plane not in self.registry.planes:
                    self.registry.planes.append(plane)
                held = lists.get(id(refs))
                if held is None:
                    children = []
                    for i, child_ref in enumerate(refs):
                        child = self.entry(child_ref, InPlane(where, plane, i))
                        children.append(child)
                        arrays_of.setdefault((child.number, plane), []).append(id(refs))
                    held = lists[id(refs)] = (refs, children, [], plane)
                held[2].append(entry)
                entry.children[plane] = held[1]
        budget = 16 * len(archive.objects) + 100000
        for (number, plane), ids in arrays_of.items():
            child = self.registry.entries[number]
            if len(ids) == 1:
                child.parents[plane] = lists[ids[0]][2]
                continue
            parents = []
            for i in dict.fromkeys(ids):
                parents.extend(lists[i][2])
                budget -= len(lists[i][2])
            if budget < 0:
                raise Failure("%s: its entries share arrays of children in more ways than the archive's size "
                              "allows (more parents than %d a child)" % (self.label, len(parents)))
            child.parents[plane] = parents


def classes_only(registry, dump, reader):
    """DUMP's chains and bundles, each entry's, and its root: the root entry
    with its properties alone."""
    for entry, where in reader.order:
        dump.chain(entry.chain, where.of("inheritance"))
        if entry.bundle is not None:
            dump.bundle(entry.chain[0], reader.replaced.in_text(entry.bundle), where)
    # The root with its children in the IOService plane, one level: what the
    # root and the platform device tell of the machine.
    dump.root = shallow(registry.root)
    children = registry.root.children.get(SERVICE)
    if children:
        dump.root["IORegistryEntryChildren"] = [shallow(child) for child in children]
    if registry.classes is not None:
        dump.published = list(registry.classes)


def shallow(entry):
    item = {"IOObjectClass": entry.class_name}
    name = entry.names.get(SERVICE, entry.names.get(None))
    if name is not None:
        location = entry.locations.get(SERVICE)
        item["IORegistryEntryName"] = name + "@" + location if location else name
    item.update(entry.properties)
    return item


def place_tree(registry, tree, dump, reader):
    """The IOService plane's tree of the snapshot, an entry with several parents
    under the first that the walk meets; DUMP's root, chains and bundles; and
    the note that tells how many such entries there are."""
    label = dump.label
    sizes = {}          # what a blob takes in the snapshot's text, by the blob
    expanded = [0]      # the bytes of properties of the entries made so far

    replaced = reader.replaced

    def classes_of(entry, where):
        dump.chain(entry.chain, where.of("inheritance"))
        if entry.bundle is not None:
            dump.bundle(entry.chain[0], replaced.in_text(entry.bundle), where)

    def made(entry, where, depth):
        classes_of(entry, where)
        blob = reader.blob_of.get(entry.number)
        if blob is not None:
            # Each entry of the snapshot holds a copy of a shared blob's
            # properties, whose text is counted before the entry is made.
            if blob not in sizes:
                try:
                    sizes[blob] = measure_items(entry.properties)
                except Failure as e:
                    raise Failure("%s: %s: %s" % (label, where.of("properties"), e))
            # The snapshot's root entry has its keys two tabs in, and each
            # level of children two more.
            size, lines = sizes[blob]
            expanded[0] += size + lines * (2 + 2 * depth)
            if expanded[0] > common.MAX_BYTES:
                raise Failure("%s: the entries' properties come to more than the %d bytes of a snapshot that the "
                              "kernel boots" % (label, common.MAX_BYTES))
        result = {"IOObjectClass": entry.class_name}
        name = entry.names.get(SERVICE, entry.names.get(None))
        if name is not None:
            location = entry.locations.get(SERVICE)
            result["IORegistryEntryName"] = replaced.in_text(name + "@" + location if location else name)
        result.update(entry.properties)
        return result

    wheres = {entry.number: where for entry, where in reader.order}
    root = registry.root
    dump.root = made(root, wheres[root.number], 0)
    items = {root.number: dump.root}
    stack = [(dump.root, iter(tree.get(root.number, ())), 1)]
    while stack:
        parent, children, depth = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            continue
        item = items[child.number] = made(child, wheres[child.number], depth)
        parent.setdefault("IORegistryEntryChildren", []).append(item)
        stack.append((item, iter(tree.get(child.number, ())), depth + 1))
    placed = 1 + sum(len(kept) for kept in tree.values())
    record_other_parents(registry, tree, items, dump)
    for entry, where in reader.order[placed:]:
        classes_of(entry, where)
    again = reader.service_references - (placed - 1)
    if again:
        dump.snapshot_notes.append("%s: placed %s of the IOService plane under its first parent only" %
                          (label, plural(again, "entry with several parents", "entries with several parents")))
    if registry.classes is not None:
        dump.published = list(registry.classes)


def record_other_parents(registry, tree, items, dump):
    """Writes into each snapshot entry (ITEMS, by entry number) that has
    several parents in the IOService plane where else it stands
    (OTHER_PARENTS), so that the snapshot read back holds each parent. The
    places and the routes' steps are bounded by the archive's size; past it,
    the rest are left out, and a note says so."""
    position = {}   # entry number: (its parent's number in the tree, its index there)
    for number, kept in tree.items():
        for i, child in enumerate(kept):
            position[child.number] = (number, i)
    budget = path_budget(registry, SERVICE)
    indexes = {}    # id of a list of children: {entry number: its index there}
    routes = {}     # entry number: its route in the tree
    left_out = 0
    for number, item in items.items():
        entry = registry.entries[number]
        parents = entry.parents.get(SERVICE, ())
        if len(parents) < 2:
            continue
        places = []
        # The parent in the tree, and a parent that lists the entry twice,
        # stand once; the root has no parent in the tree.
        seen = {position.get(number, (None,))[0]}
        for parent in parents:
            if parent.number in seen or parent.number not in items:
                continue
            seen.add(parent.number)
            children = parent.children[SERVICE]
            index = indexes.get(id(children))
            if index is None:
                index = indexes[id(children)] = {}
                for i, child in enumerate(children):
                    index.setdefault(child.number, i)
                budget -= len(children)
            route = routes.get(parent.number)
            if route is None:
                route = []
                at = parent.number
                while at in position:
                    at, i = position[at]
                    route.append(i)
                route.reverse()
                routes[parent.number] = route
            budget -= 1 + len(route)
            if budget < 0:
                break
            places.append((index[number], route))
        if budget < 0:
            left_out += 1
            continue
        if places:
            children = item.pop("IORegistryEntryChildren", None)
            item[OTHER_PARENTS] = other_parents_text(places)
            if children is not None:
                item["IORegistryEntryChildren"] = children
    if left_out:
        dump.snapshot_notes.append("%s: left out where else %s stand (%s): more places than the archive's size allows" %
                          (dump.label, plural(left_out, "entry with several parents", "entries with several parents"),
                           OTHER_PARENTS))
