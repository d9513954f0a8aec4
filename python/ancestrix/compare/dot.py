# The class trees of two registries as one Graphviz graph, what changed marked:
# each class beside its superclass (NEW's where NEW tells it, else OLD's).

# How each kind of class is drawn, and what the legend calls it.
STYLES = [
    ("added", 'color="darkgreen", fontcolor="darkgreen", style="bold"', "class added"),
    ("removed", 'color="red", fontcolor="red", style="dashed"', "class removed"),
    ("moved", 'color="blue", fontcolor="blue", style="bold"', "superclass changed"),
    ("same", 'color="black"', "unchanged"),
]
OLD_EDGE = 'color="gray", style="dashed"'


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")


def as_dot(old, new, differences, everything):
    kind = dict.fromkeys(differences.classes["added"], "added")
    kind.update(dict.fromkeys(differences.classes["removed"], "removed"))
    moved = {d["class"]: d["old"] for d in differences.classes["superclass"]}
    kind.update(dict.fromkeys(moved, "moved"))
    def superclass(name):
        return new.superclass.get(name) if name in new.superclass else old.superclass.get(name)

    if everything:
        drawn = set(old.classes) | set(new.classes)
    else:
        # The changed classes and their ancestors, the old superclass's too.
        drawn = set()
        work = list(kind)
        while work:
            name = work.pop()
            if name is None or name in drawn:
                continue
            drawn.add(name)
            work.append(superclass(name))
            work.append(moved.get(name))
    style = {k: s for k, s, _ in STYLES}
    lines = ["digraph classes {", "  rankdir=LR;", "  node [shape=box];"]
    for name in sorted(drawn):
        lines.append("  %s [%s];" % (quoted(name), style[kind.get(name, "same")]))
    for name in sorted(drawn):
        parent = superclass(name)
        if parent is not None:
            lines.append("  %s -> %s [%s];" % (quoted(parent), quoted(name), style[kind.get(name, "same")]))
        if name in moved and moved[name] is not None:
            lines.append("  %s -> %s [%s, label=\"old\"];" % (quoted(moved[name]), quoted(name), OLD_EDGE))
    lines.append("  subgraph cluster_legend {")
    lines.append("    label=\"legend\";")
    for k, s, text in STYLES:
        lines.append("    %s [%s];" % (quoted("legend: " + text), s))
    lines.append("    %s [color=\"gray\", style=\"dashed\"];" % quoted("legend: old superclass"))
    lines.append("    %s -> %s [%s, label=\"old\"];" % (quoted("legend: old superclass"),
                                                     quoted("legend: superclass changed"), OLD_EDGE))
    lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"
