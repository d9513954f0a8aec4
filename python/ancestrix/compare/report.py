# The differences of two registries written for people (text) and for
# programs (JSON).
import datetime
import json

from .registry import plain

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
        lines.extend(item_line(group, key, item) for item in items)
    return "\n".join(lines) + "\n"


def item_line(group, key, item):
    if isinstance(item, str):
        return "%s %s" % ("+" if key == "added" else "-", name(item))
    if group == "properties":
        where = "%s: \"%s\" = " % (name(item["path"]), name(item["key"]))
        if key == "added":
            return "+ " + where + value(item["new"])
        if key == "removed":
            return "- " + where + value(item["old"])
        return "~ " + where + value(item["old"]) + " -> " + value(item["new"])
    what = item["class"] if group == "classes" else item["path"]
    return "~ %s: %s -> %s" % (name(what), told(key, item["old"]), told(key, item["new"]))


def told(key, told):
    if key == "superclass" and told is None:
        return "none (a root class)"
    return name(told) if isinstance(told, str) else str(told)


def name(text):
    """TEXT on one line: its characters that could break the line escaped."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def value(v):
    text = ioreg_text(v)
    return text if len(text) <= VALUE_LIMIT else text[:VALUE_LIMIT] + "... (cut; --json gives it whole)"


def ioreg_text(v):
    """V as ioreg's text prints a property's value."""
    if isinstance(v, bool):
        return "Yes" if v else "No"
    if isinstance(v, str):
        return '"%s"' % name(v)
    if isinstance(v, bytes):
        return "<%s>" % v.hex()
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%dT%H:%M:%SZ")
    if isinstance(v, dict):
        return "{%s}" % ",".join('"%s"=%s' % (name(k), ioreg_text(x)) for k, x in v.items())
    if isinstance(v, list):
        return "(%s)" % ",".join(ioreg_text(x) for x in v)
    return str(v)
