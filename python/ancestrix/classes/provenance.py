# Where a snapshot's superclasses came from, as its classes' SuperclassSource
# records it: the answer of ancestrix-snapshot --why CLASS SNAPSHOT.
from ..common import host, streams
from ..common import Failure, escaped, shown_name
from ..readers.forms import FORMS, sniff
from ..readers.ioreg_xml import load_xml
from ..classes.chains import check_table
from ..readers.snapshot_form import check_class


def why(path, name):
    """The lines that say, for NAME and each of its ancestors in the snapshot
    at PATH, its superclass and where it came from."""
    label = "standard input" if path == "-" else escaped(path)
    data = host.read_input(path, label)
    try:
        form = sniff(data)
    except Failure:
        form = None
    if form in ("ioreg", "text"):
        raise Failure("%s: %s, not a snapshot; %s" % (label, FORMS[form], make_snapshot(path)))
    snapshot = load_xml(data, label, "not a snapshot (an XML property list)")
    classes = snapshot.get("Classes") if isinstance(snapshot, dict) else None
    if not isinstance(classes, dict):
        if isinstance(snapshot, list) or (isinstance(snapshot, dict) and "IOObjectClass" in snapshot):
            raise Failure("%s: %s, not a snapshot; %s" % (label, FORMS["xml"], make_snapshot(path)))
        raise Failure("%s: not a snapshot: it has no Classes dictionary" % label)
    # What the kernel would refuse has no answer: a cycle would read as a
    # chain that stops, a superclass that is no string as a root class.
    if not isinstance(snapshot.get("Registry"), dict):
        raise Failure("%s: not a snapshot: it has no Registry dictionary" % label)
    for key in snapshot:
        if key not in ("Classes", "Registry", "Faults"):
            raise Failure("%s: unknown top-level key %s" % (label, shown_name(str(key))))
    for cls, info in classes.items():
        check_class(label, "Classes.%s" % shown_name(cls), info, classes)
    check_table({cls: info.get("Superclass") for cls, info in classes.items() if info.get("Unknown") is not True},
                label)
    check_entry_classes(snapshot["Registry"], classes, label)
    if name not in classes:
        raise Failure("%s: no class %s in the snapshot's class table" % (label, shown_name(name)))
    lines = []
    seen = set()
    while name is not None and name not in seen:
        seen.add(name)
        info = classes.get(name)
        if not isinstance(info, dict):
            lines.append("%s: not in the snapshot's class table" % shown_name(name))
            break
        if info.get("Unknown") is True:
            lines.append("%s: unknown: no source told its superclass" % shown_name(name))
            break
        superclass = info.get("Superclass")
        given = info.get("SuperclassSource")
        where = "from %s" % shown_name(given) if isinstance(given, str) else "the snapshot does not say where from"
        if isinstance(superclass, str):
            lines.append("%s: under %s (%s)" % (shown_name(name), shown_name(superclass), where))
        else:
            lines.append("%s: a root class (%s)" % (shown_name(name), where))
            superclass = None
        name = superclass
    return lines


def make_snapshot(path):
    """What to do with the dump at PATH, given where a snapshot is asked for:
    the command that makes one, its name quoted for a shell where it needs it."""
    if path == "-":
        return "make a snapshot of it with: ancestrix-snapshot --registry - snapshot.plist"
    shown = escaped(path)
    if shown != path or not path or path.startswith("-") or any(
            not (c.isascii() and (c.isalnum() or c in "_./,:+@%=-")) for c in path):
        shown = "'%s'" % shown.replace("'", "'\"'\"'")
    return "make a snapshot of it with: ancestrix-snapshot --registry %s snapshot.plist" % shown


def check_entry_classes(root, classes, label):
    """Refuses an entry below ROOT that is not a dictionary or whose class
    the table CLASSES lacks, as the kernel does."""
    stack = [root]
    while stack:
        entry = stack.pop()
        cls = entry.get("IOObjectClass") if isinstance(entry, dict) else None
        if not isinstance(cls, str):
            raise Failure("%s: not a snapshot: an entry that is not a dictionary with a class (IOObjectClass)" % label)
        if cls not in classes:
            raise Failure("%s: an entry of the class %s, which the class table lacks" % (label, shown_name(cls)))
        children = entry.get("IORegistryEntryChildren", [])
        if not isinstance(children, list):
            raise Failure("%s: IORegistryEntryChildren is not an array" % label)
        stack.extend(children)


def write_lines(lines):
    """Writes LINES to the standard output; false, after one line that says
    why, if they could not be written whole."""
    try:
        streams.write_output("".join(line + "\n" for line in lines).encode("utf-8", "backslashreplace"))
    except OSError as e:
        streams.say(["ancestrix-snapshot: standard output: %s" % streams.reason(e)])
        return False
    return True
