# A registry as the page's data: plain JSON that the page's script reads, with
# every value kept exactly and every dictionary in the dump's order, and its
# text made safe to carry inside the page's <script type="application/json">.
#
# A registry is {"label", "planes", "order", "classes", "sup", "src",
# "sources", "bundles", "pv", "e"}: CLASSES names every class once, SUP is each
# class's superclass (its number in CLASSES, -1 for a root class, -2 where no
# source tells it), SRC the number in SOURCES of the text that says where that
# came from. E lists the entries, the root first, each an object:
#   c  its class (a number in CLASSES)
#   n  its name as ioreg prints it (NAME@LOCATION), left out where it is the
#      class's name; g the name as a path segment escaped, where that differs
#   pn its name in the planes where it has another: [plane, name, segment]...
#   k  its children by plane: [plane, [entry, ...], plane, [...]]
#   p  its properties: a number in PV, the registry's list of property
#      dictionaries (as below), where entries that share one dictionary (an
#      archive's shared blob) share its number; h its own chain where the
#      dump gives one that the class table does not; b its bundle (a number
#      in BUNDLES); m what the archive marks it ("new", "terminated")
# A value is a JSON string, true or false, a JSON number for an integer that a
# double holds exactly, or a list whose first item tells its kind:
#   ["i", "DIGITS"] a larger integer, ["f", "REPR"] a real number,
#   ["b", "HEX"] data, ["t", "TEXT"] a date, ["a", v, ...] an array,
#   ["d", key, v, key, v, ...] a dictionary, keys in the dump's order.
import datetime
import json

from ..model.registry import segment_text

SAFE = 1 << 53


def value_of(value):
    """VALUE as the page's data; nested values by an explicit stack, so that a
    deep value costs no recursion."""
    top = [None]
    stack = [(value, top, 0)]
    while stack:
        v, into, at = stack.pop()
        if isinstance(v, (str, bool)):
            into[at] = v
        elif isinstance(v, int):
            into[at] = v if -SAFE < v < SAFE else ["i", str(v)]
        elif isinstance(v, dict):
            out = into[at] = ["d"]
            for k, item in v.items():
                out.append(k)
                if isinstance(item, (str, bool)) or (isinstance(item, int) and -SAFE < item < SAFE):
                    out.append(item)
                else:
                    out.append(None)
                    stack.append((item, out, len(out) - 1))
        elif isinstance(v, list):
            out = into[at] = ["a"]
            for item in v:
                if isinstance(item, (str, bool)) or (isinstance(item, int) and -SAFE < item < SAFE):
                    out.append(item)
                else:
                    out.append(None)
                    stack.append((item, out, len(out) - 1))
        elif isinstance(v, bytes):
            into[at] = ["b", v.hex()]
        elif isinstance(v, float):
            into[at] = ["f", repr(v)]
        elif isinstance(v, datetime.datetime):
            into[at] = ["t", v.strftime("%Y-%m-%d %H:%M:%S") + (" UTC" if v.tzinfo is None else v.strftime(" %z"))]
        else:
            into[at] = ["t", str(v)]
    return top[0]


def registry_data(viewed):
    registry = viewed.registry
    planes = list(registry.planes)
    plane_number = {p: i for i, p in enumerate(planes)}
    classes = {}

    def class_number(name):
        n = classes.get(name)
        if n is None:
            n = classes[name] = len(classes)
        return n
    for entry in registry.entries:
        class_number(entry.class_name)
    for name, superclass in list(viewed.superclass.items()):
        class_number(name)
        if superclass is not None:
            class_number(superclass)
    sources = {}
    bundles = {}
    entries = []
    values = []
    shared = {}     # the number in VALUES of each dictionary of properties, by its id
    for entry in registry.entries:
        item = {"c": classes[entry.class_name]}
        default = default_name(entry, planes)
        if default != entry.class_name:
            item["n"] = default
        segment = segment_text(default, 1)
        if segment != default:
            item["g"] = segment
        others = []
        for plane in planes:
            name = entry.name(plane)
            if name != default:
                others.extend((plane_number[plane], name, segment_text(name, 1)))
        if others:
            item["pn"] = others
        kids = []
        for plane, children in entry.children.items():
            if children and plane in plane_number:
                kids.extend((plane_number[plane], [c.number for c in children]))
        if kids:
            item["k"] = kids
        if entry.properties:
            number = shared.get(id(entry.properties))
            if number is None:
                number = shared[id(entry.properties)] = len(values)
                values.append(value_of(entry.properties))
            item["p"] = number
        if entry.chain and not agrees(entry.chain, viewed.superclass):
            item["h"] = [class_number(c) for c in entry.chain]
        bundle = entry.bundle or viewed.bundles.get(entry.class_name)
        if bundle:
            item["b"] = bundles.setdefault(bundle, len(bundles))
        if entry.marks:
            item["m"] = list(entry.marks)
        entries.append(item)
    names = list(classes)
    sup = []
    src = []
    for name in names:
        if name in viewed.superclass:
            superclass = viewed.superclass[name]
            sup.append(-1 if superclass is None else classes[superclass])
            src.append(sources.setdefault(viewed.source.get(name, "unknown"), len(sources)))
        else:
            sup.append(-2)
            src.append(-1)
    return {"label": registry.label, "planes": planes, "order": viewed.order, "classes": names, "sup": sup,
            "src": src, "sources": list(sources), "bundles": list(bundles), "pv": values, "e": entries}


def default_name(entry, planes):
    """The name that the entry has in most of its planes: its name in the
    first plane that holds it."""
    for plane in planes:
        if plane in entry.parents or plane in entry.children:
            return entry.name(plane)
    return entry.name(planes[0] if planes else None)


def agrees(chain, superclass):
    for i, name in enumerate(chain):
        if superclass.get(name, 0) != (chain[i + 1] if i + 1 < len(chain) else None):
            return False
    return True


def script_text(data):
    """DATA as JSON text that no HTML parser can end early: every character
    beyond ASCII written \\uXXXX (U+2028 and U+2029 among them, and lone
    surrogates), and <, > and & too, so that no </script> nor <!-- can
    occur in it. These characters stand only inside JSON strings, where the
    escapes mean the same."""
    text = json.dumps(data, ensure_ascii=True, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
