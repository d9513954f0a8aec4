# What differs between two registries, for the page: entries by their paths
# in one plane (added, removed, of another class), the properties of the
# entries at one path by key path (IOHWControls[3].target-value), and the
# classes (added and removed where both sides publish their class
# dictionary, re-parented where both tell the superclass). Computed on the
# model, as ancestrix-diff -p compares: an entry with several parents at each
# of its paths, a value the same as ancestrix-diff takes it.
from ..common import plural
from ..compare.registry import NOT_PROPERTIES, same
from ..model.registry import SERVICE, Paths, walk

DIAGNOSTICS = "IOKitDiagnostics"


def differences(old, new, plane=SERVICE):
    """What differs between the Viewed OLD and NEW in PLANE, as the page's
    data (paths as ioreg's, in their text)."""
    paths = Paths(plane)
    at_old = dict(walk(old.registry, plane, paths)) if plane in old.registry.planes else {}
    at_new = dict(walk(new.registry, plane, paths)) if plane in new.registry.planes else {}
    show = paths.show
    entries = {
        "added": sorted(show(p) for p in at_new if p not in at_old),
        "removed": sorted(show(p) for p in at_old if p not in at_new),
        "class": sorted(({"path": show(p), "old": at_old[p].class_name, "new": e.class_name}
                         for p, e in at_new.items() if p in at_old and e.class_name != at_old[p].class_name),
                        key=lambda d: d["path"]),
    }
    found = {"added": [], "removed": [], "changed": []}
    for p, a in at_old.items():
        b = at_new.get(p)
        if b is None:
            continue
        skip = NOT_PROPERTIES | ({DIAGNOSTICS} if p == Paths.ROOT else frozenset())
        keys = [k for k in a.properties if k not in skip]
        keys += [k for k in b.properties if k not in skip and k not in a.properties]
        for key in keys:
            changes(p, key, a.properties.get(key, MISSING), b.properties.get(key, MISSING), found)
    text = {}
    properties = {}
    for kind, items in found.items():
        for p, _ in items:
            if p not in text:
                text[p] = show(p)
        properties[kind] = sorted(({"path": text[p], "key": k} for p, k in items), key=lambda d: (d["path"], d["key"]))
    classes = class_differences(old, new)
    # Where each class named in the lists has an entry, to link to.
    first = {}
    for p, e in list(at_new.items()) + list(at_old.items()):
        first.setdefault(e.class_name, p)
    named = set(classes["added"]) | set(classes["removed"]) | {c["class"] for c in classes["superclass"]}
    class_entries = {name: show(first[name]) for name in sorted(named) if name in first}
    summary = "; ".join((
        "entries: %d added, %d removed, %d of another class" % (
            len(entries["added"]), len(entries["removed"]), len(entries["class"])),
        "properties: %d added, %d removed, %d changed" % (
            len(properties["added"]), len(properties["removed"]), len(properties["changed"])),
        "classes: %d added, %d removed, %s" % (
            len(classes["added"]), len(classes["removed"]),
            plural(len(classes["superclass"]), "with another superclass", "with another superclass")),
    ))
    return {"plane": plane, "entries": entries, "properties": properties, "classes": classes,
            "classEntries": class_entries, "summary": summary}


MISSING = object()


def changes(path, key, a, b, found):
    """Adds to FOUND where A and B (the values at KEY) differ, by key path:
    into dictionaries by key, into arrays of one length by index; else the
    whole value."""
    stack = [(key, a, b)]
    while stack:
        k, a, b = stack.pop()
        if a is MISSING:
            found["added"].append((path, k))
        elif b is MISSING:
            found["removed"].append((path, k))
        elif isinstance(a, dict) and isinstance(b, dict):
            for sub in reversed(list(a) + [s for s in b if s not in a]):
                stack.append(("%s.%s" % (k, sub), a.get(sub, MISSING), b.get(sub, MISSING)))
        elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
            for i in reversed(range(len(a))):
                stack.append(("%s[%d]" % (k, i), a[i], b[i]))
        elif not same(a, b):
            found["changed"].append((path, k))


def class_differences(old, new):
    """Classes added and removed where both sides publish their class
    dictionary (a side that publishes none tells only its entries' classes,
    which is no answer to whether a class exists), and those whose superclass
    both sides tell and differ in."""
    result = {"added": [], "removed": [], "superclass": []}
    a, b = old.registry.classes, new.registry.classes
    if a is not None and b is not None:
        result["added"] = sorted(n for n in b if n not in a)
        result["removed"] = sorted(n for n in a if n not in b)
    for name, superclass in sorted(new.superclass.items()):
        if name in old.superclass and old.superclass[name] != superclass and \
                told(old, name) and told(new, name):
            result["superclass"].append({"class": name, "old": old.superclass[name], "new": superclass})
    return result


def told(viewed, name):
    """Whether the side itself tells NAME's superclass (the atlas's answer is
    what other Macs said, not what this one did)."""
    return not viewed.source.get(name, "the atlas").startswith("the atlas")
