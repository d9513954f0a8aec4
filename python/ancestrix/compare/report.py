# The differences of two registries written for people (text) and for
# programs (JSON).
import datetime
import json

from ..common import escaped
from .registry import ABSENT, first_difference, plain

# Each kind of difference: its group and key, what the summary line calls it,
# and the heading of its section in the text.
KINDS = [
    ("classes", "added", "added", "Classes added"),
    ("classes", "removed", "removed", "Classes removed"),
    ("classes", "superclass", "superclass changed", "Classes with another superclass"),
    ("classes", "bundle", "bundle changed", "Classes with another bundle"),
    ("classes", "count", "count changed", "Classes with another live count"),
    ("entries", "added", "added", "Entries added"),
    ("entries", "removed", "removed", "Entries removed"),
    ("entries", "class", "class changed", "Entries of another class"),
    ("properties", "added", "added", "Properties added"),
    ("properties", "removed", "removed", "Properties removed"),
    ("properties", "changed", "changed", "Properties changed"),
]

# A value longer than this is cut in the text (the JSON gives it whole).
VALUE_LIMIT = 200


def as_json(differences):
    return json.dumps(plain(differences.as_dict()), ensure_ascii=False, sort_keys=False) + "\n"


def as_text(differences):
    groups = differences.as_dict()
    summary = []
    for group in groups:
        counts = ["%d %s" % (len(groups[group][key]), word) for g, key, word, _ in KINDS if g == group]
        summary.append("%s: %s" % (group, ", ".join(counts)))
    lines = ["; ".join(summary)]
    for group, key, _, heading in KINDS:
        items = groups.get(group, {}).get(key)
        if not items:
            continue
        lines.append("")
        lines.append(heading + ":")
        below = getattr(differences, "below_shown", None) if group == "entries" else None
        lines.extend(item_line(group, key, item, below) for item in items)
    return "\n".join(lines) + "\n"


def item_line(group, key, item, below=None):
    if isinstance(item, str):
        line = "%s %s" % ("+" if key == "added" else "-", item)
        n = (below or {}).get(item)
        return line + (" (and %d %s below it)" % (n, "entry" if n == 1 else "entries") if n else "")
    if group == "properties":
        where = "%s: \"%s\"" % (item["path"], name(item["key"]))
        if key == "added":
            return "+ " + where + " = " + value(item["new"])
        if key == "removed":
            return "- " + where + " = " + value(item["old"])
        # A change inside a nested value is told where it is, and what is
        # printed begins there, so that no cut hides it.
        inner = first_difference(item["old"], item["new"])
        keys, old, new = inner if inner is not None else ([], item["old"], item["new"])
        return "~ " + where + "".join(key_step(k) for k in keys) + " = " + value(old) + " -> " + value(new)
    what = name(item["class"]) if group == "classes" else item["path"]
    return "~ %s: %s -> %s" % (what, told(key, item["old"]), told(key, item["new"]))


def key_step(key):
    return "[%d]" % key if isinstance(key, int) else '."%s"' % name(key)


def told(key, told):
    if key == "superclass" and told is None:
        return "none (a root class)"
    return name(told) if isinstance(told, str) else str(told)


def name(text):
    """TEXT on one line: a backslash doubled, and each character that could
    break or hide the line escaped, so that no two texts look alike."""
    return escaped(text)


CUT = "... (cut; --json gives it whole)"


def value(v, limit=VALUE_LIMIT):
    """V as ioreg's text prints it, cut after LIMIT characters; only what is
    printed is made into text."""
    if v is ABSENT:
        return "(none)"
    pieces = []
    size = 0
    for piece in ioreg_pieces(v, limit + 1):
        pieces.append(piece)
        size += len(piece)
        if size > limit:
            return "".join(pieces)[:limit] + CUT
    return "".join(pieces)


def ioreg_pieces(v, room):
    """The text of V as ioreg prints a property's value, piece by piece,
    without recursion; a string or data is made into text only as far as
    ROOM characters (the pieces stop being asked for once they pass it)."""
    stack = [iter([v])]
    closers = [None]
    while stack:
        item = next(stack[-1], ABSENT)
        if item is ABSENT:
            stack.pop()
            closer = closers.pop()
            if closer is not None:
                yield closer
            continue
        if isinstance(item, Separator):
            yield item.text
            continue
        if isinstance(item, bool):
            yield "Yes" if item else "No"
        elif isinstance(item, str):
            yield '"%s"' % escaped(item[:room])
        elif isinstance(item, bytes):
            yield "<%s>" % item[:room].hex()
        elif isinstance(item, datetime.datetime):
            yield item.strftime("%Y-%m-%dT%H:%M:%SZ")
        elif isinstance(item, dict):
            yield "{"
            stack.append(dict_parts(item, room))
            closers.append("}")
        elif isinstance(item, list):
            yield "("
            stack.append(list_parts(item))
            closers.append(")")
        else:
            yield str(item)


class Separator:
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


def dict_parts(d, room):
    for i, (k, x) in enumerate(d.items()):
        yield Separator('%s"%s"=' % ("," if i else "", escaped(k[:room])))
        yield x


def list_parts(values):
    for i, x in enumerate(values):
        if i:
            yield Separator(",")
        yield x
