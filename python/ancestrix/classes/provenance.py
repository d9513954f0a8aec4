# Where a snapshot's superclasses came from, as its classes' SuperclassSource
# records it: the answer of ancestrix-snapshot --why CLASS SNAPSHOT.
import sys

from ..common import host
from ..common import Failure, escaped, shown_name
from ..readers.forms import FORMS, sniff
from ..readers.ioreg_xml import load_xml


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


def write_lines(lines):
    """Writes LINES to the standard output; false if they could not be written."""
    try:
        if sys.stdout is None:
            return False
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except OSError:
        return False
    return True
