# What differs between two registries, for the page: what ancestrix-diff -p
# finds (compare/registry.py), in the IOService plane: entries added, removed
# (the top of each subtree) and of another class; properties added, removed
# and changed, a change inside a nested value by its key path
# (IOHWControls[3].target-value); classes added, removed, given another
# superclass, bundle or live count where both sides tell it. Each item names
# the path of an entry, for its link.
from ..compare.registry import Differences, Side, first_difference
from ..model.registry import SERVICE, Paths


def differences(old, new, plane=SERVICE):
    """What differs between the Viewed OLD and NEW in PLANE, as the page's
    data (paths as ioreg's, in their text), or None where one side lacks the
    plane."""
    if plane not in old.registry.planes or plane not in new.registry.planes:
        return None
    paths = Paths(plane)
    a, b = Side(old.dump, paths, plane), Side(new.dump, paths, plane)
    found = Differences(a, b, paths, properties=True)
    properties = {}
    for kind, items in found.properties.items():
        properties[kind] = [{"path": item["path"], "key": key_path(item)} for item in items]
    classes = found.classes
    # Where each class that the lists name has an entry, to link to.
    first = {}
    for side in (b, a):
        for path, entry in side.entries.items():
            first.setdefault(entry.class_name, path)
    named = set(classes["added"]) | set(classes["removed"]) | \
        {c["class"] for group in ("superclass", "bundle", "count") for c in classes[group]}
    class_entries = {name: paths.show(first[name]) for name in sorted(named) if name in first}
    entries = found.entries
    summary = "; ".join((
        "entries: %d added, %d removed, %d of another class" % (
            len(entries["added"]), len(entries["removed"]), len(entries["class"])),
        "properties: %d added, %d removed, %d changed" % (
            len(properties["added"]), len(properties["removed"]), len(properties["changed"])),
        "classes: %d added, %d removed, %d with another superclass" % (
            len(classes["added"]), len(classes["removed"]), len(classes["superclass"])),
    ))
    return {"plane": plane, "entries": entries, "below": found.below_shown, "properties": properties,
            "classes": {"added": classes["added"], "removed": classes["removed"],
                        "superclass": classes["superclass"],
                        "bundle": classes["bundle"], "count": classes["count"]},
            "classEntries": class_entries, "summary": summary}


def key_path(item):
    """The key path of a changed property as the page's outline names its
    rows: KEY, then .KEY for a dictionary's and [N] for an array's."""
    if "old" not in item or "new" not in item:
        return item["key"]
    inner = first_difference(item["old"], item["new"])
    steps = inner[0] if inner is not None else []
    return item["key"] + "".join("[%d]" % k if isinstance(k, int) else ".%s" % k for k in steps)

