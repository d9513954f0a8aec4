# The class trees of two registries as one Graphviz graph, what changed marked:
# each class beside its superclass (NEW's where NEW tells it, else OLD's), drawn
# left to right from superclass to subclass, as ancestrix-tree -d draws one tree.
#
# What keeps a picture of two real Macs readable: only the changed classes and
# the superclasses that lead to them are drawn (every class with -a); the small
# subtrees of a wide fan are text in boxes, staggered over a few columns; and the
# classes whose superclass neither registry tells (most of a text dump's) are a
# grid of their own, one per kind of change, of the first few hundred by name
# (the text report lists them all). No node has a name of its own: a
# box or a grid is named after its first class, which is drawn nowhere else, so
# no class can share a node with it, whatever its name.

# How each kind of class is drawn: its mark (as the text report's), colour,
# style, and what the legend calls it.
KINDS = {
    "added": ("+", "darkgreen", "bold", "class added"),
    "removed": ("-", "red", "dashed", "class removed"),
    "moved": ("~", "blue", "bold", "superclass changed"),
    "same": ("", "black", "solid", "unchanged"),
}
ORDER = ("added", "removed", "moved", "same")
GRID_TITLES = {"added": "classes added", "removed": "classes removed", "moved": "classes moved",
               "same": "classes unchanged"}
OLD_EDGE = 'color="gray", style="dashed", label="old"'

# A fan of more subclasses than WIDE_FAN has its subtrees of at most
# BOX_SUBTREE classes drawn in boxes of at most BOX_LINES lines, staggered over
# BOX_COLUMNS columns when there are STAGGERED_BOXES or more (as ancestrix-tree's
# are); a grid of classes whose superclass is not told has up to GRID_COLUMNS
# columns of at least GRID_ROWS, as many as GRID_WIDTH characters hold.
WIDE_FAN = 6
BOX_SUBTREE = 16
BOX_LINES = 28
BOX_COLUMNS = 2
STAGGERED_BOXES = 4
GRID_COLUMNS = 8
GRID_ROWS = 30
GRID_WIDTH = 210
# A grid shows at most GRID_LIMIT classes (all with -a), and says how many more.
GRID_LIMIT = 320


def printable(text):
    """TEXT as ancestrix-tree prints a name: a backslash doubled, and each
    byte of a control character (C0, DEL, C1) or of what is not text as \\xNN,
    so that distinct names stay distinct and none can forge a line."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif code < 0x20 or 0x7F <= code <= 0x9F or 0xD800 <= code <= 0xDFFF:
            try:
                data = ch.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError:
                data = ch.encode("utf-8", "surrogatepass")
            out.append("".join("\\x%02x" % b for b in data))
        else:
            out.append(ch)
    return "".join(out)


def quoted(text):
    """TEXT as a DOT string: printable, then its backslashes and quotes
    escaped once more, so that distinct names are distinct nodes."""
    return '"%s"' % printable(text).replace("\\", "\\\\").replace('"', '\\"')


def label(text):
    """TEXT as a DOT string for a label, which shows what the text report
    shows: as quoted, and "&" as an entity, since Graphviz reads entities in
    labels ("&amp;" would show as "&")."""
    return quoted(text)[:-1].replace("&", "&amp;") + '"'


def html(text):
    """TEXT for an HTML-like label: printable, its backslashes escaped once
    more (Graphviz reads them there too), "&", "<", ">" and quotes as entities."""
    return (printable(text).replace("\\", "\\\\").replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&quot;"))


def as_dot(old, new, differences, everything):
    """The DOT text of the class trees of OLD and NEW, DIFFERENCES marked: the
    changed classes and their ancestors, or with EVERYTHING every class."""
    picture = Picture(old, new, differences, everything)
    lines = ["digraph changes {", "  rankdir=LR;", "  ranksep=0.3;", "  nodesep=0.08;",
             '  node [shape=box, fontsize=11, height=0.25, margin="0.06,0.02"];',
             '  labelloc="t";', '  labeljust="l";', "  label=<%s>;" % legend(),
             # Each part laid out alone, then one below the other: a grid
             # beside the tree's root class would widen its column.
             "  pack=true;", '  packmode="array_c1";']
    lines.extend(picture.node_lines())
    lines.extend(picture.grid_lines())
    lines.extend(picture.edge_lines())
    lines.append("}")
    return "\n".join(lines) + "\n"


class Picture:
    """What is drawn of two class trees, and where: each class drawn, its
    superclass and subclasses among them, the boxes and the grids."""

    def __init__(self, old, new, differences, everything):
        self.everything = everything
        kind = dict.fromkeys(differences.classes["added"], "added")
        kind.update(dict.fromkeys(differences.classes["removed"], "removed"))
        self.moved = {d["class"]: d["old"] for d in differences.classes["superclass"]}
        kind.update(dict.fromkeys(self.moved, "moved"))
        self.kind = kind

        def superclass(name):
            return new.superclass.get(name) if name in new.superclass else old.superclass.get(name)

        if everything:
            drawn = set(old.classes) | set(new.classes) | set(kind)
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
                work.append(self.moved.get(name))
        self.names = sorted(drawn)
        self.parent = {}
        self.children = {}
        for name in self.names:
            up = superclass(name)
            if up is not None and up in drawn:
                self.parent[name] = up
                self.children.setdefault(up, []).append(name)
        self.box_of = {}  # each class in a box: the box's first class
        self.boxes = {}   # a box's first class: its subtrees' tops, and its column
        self.place_boxes()
        # Classes of no superclass that either registry tells, with nothing below.
        self.untold = {k: [] for k in ORDER}
        for name in self.names:
            if name not in self.parent and name not in new.superclass and name not in old.superclass and \
                    name not in self.children:
                self.untold[kind.get(name, "same")].append(name)
        self.in_grid = {name for group in self.untold.values() for name in group}

    def place_boxes(self):
        """Puts the small subtrees of each wide fan in boxes."""
        names, children = self.names, self.children
        # Each class counts itself into its superclasses' sizes, up to one past
        # the limit; one past it stops the climb (its superclasses are past it
        # too), which also ends the climb of a cycle.
        size = dict.fromkeys(names, 0)
        for name in names:
            up = name
            while up is not None and size[up] <= BOX_SUBTREE:
                size[up] += 1
                up = self.parent.get(up)
        for name in names:
            below = children.get(name, [])
            if size[name] <= BOX_SUBTREE or len(below) <= WIDE_FAN:
                continue
            small = [c for c in below if size[c] <= BOX_SUBTREE]
            if len(small) < 2:
                continue
            head, lines, count = None, 0, 0
            heads = []
            for top in small:
                if head is None or lines + size[top] > BOX_LINES:
                    head, lines = top, 0
                    self.boxes[head] = ([], count % BOX_COLUMNS)
                    heads.append(head)
                    count += 1
                self.boxes[head][0].append(top)
                lines += size[top]
                work = [top]
                while work:
                    member = work.pop()
                    self.box_of[member] = head
                    work.extend(children.get(member, []))
            # A few boxes stand in one column: staggered, they would only widen it.
            if count < STAGGERED_BOXES:
                for first in heads:
                    self.boxes[first] = (self.boxes[first][0], 0)

    def inside(self, name):
        """Whether NAME is drawn in a box that another class heads."""
        return name in self.box_of and self.box_of[name] != name

    def row_text(self, name):
        text = html(name)
        if self.kind.get(name) == "moved" and self.moved[name] is not None:
            text += " (was under %s)" % html(self.moved[name])
        sign = KINDS[self.kind.get(name, "same")][0]
        return "%s %s" % (sign, text) if sign else text

    def box_rows(self, top, depth, rows):
        colour = KINDS[self.kind.get(top, "same")][1]
        rows.append('<tr><td align="left"><font color="%s">%s%s</font></td></tr>'
                    % (colour, "&#160;&#160;&#160;" * depth, self.row_text(top)))
        for child in self.children.get(top, []):
            if self.box_of.get(child) == self.box_of[top]:
                self.box_rows(child, depth + 1, rows)

    def node_lines(self):
        """A line for each class drawn as a node of its own, and for each box."""
        for name in self.names:
            if name in self.in_grid or self.inside(name):
                continue
            if name in self.boxes:
                rows = []
                for top in self.boxes[name][0]:
                    self.box_rows(top, 0, rows)
                yield ('  %s [label=<<table border="0" cellborder="0" cellspacing="0" cellpadding="1">%s</table>>];'
                       % (quoted(name), "".join(rows)))
                continue
            sign, colour, style, _ = KINDS[self.kind.get(name, "same")]
            text = "%s %s" % (sign, name) if sign else name
            if self.kind.get(name) == "moved" and self.moved[name] is not None:
                text += " (was under %s)" % self.moved[name]
            yield ('  %s [label=%s, color="%s", fontcolor="%s", style="%s"];'
                   % (quoted(name), label(text), colour, colour, style))

    def grid_lines(self):
        """A line for each grid: the classes of a kind whose superclass neither
        registry tells."""
        for k in ORDER:
            group = self.untold[k]
            if not group:
                continue
            colour = KINDS[k][1]
            # They tell nothing of the tree: past GRID_LIMIT, the text lists them.
            shown = group if self.everything else group[:GRID_LIMIT]
            columns = grid_columns([len(printable(n)) + 2 for n in shown])
            rows_count = -(-len(shown) // columns)
            title = "%d %s whose superclass neither registry tells" % (len(group), GRID_TITLES[k])
            if len(shown) < len(group):
                title += " (the first %d by name; ancestrix-diff without -d lists them all)" % len(shown)
            rows = ['<tr><td align="left" colspan="%d"><b>%s</b></td></tr>' % (columns, title)]
            for r in range(rows_count):
                cells = []
                for c in range(columns):
                    i = c * rows_count + r
                    cells.append('<td align="left">%s</td>' % (self.row_text(shown[i]) if i < len(shown) else ""))
                rows.append("<tr>%s</tr>" % "".join(cells))
            yield ('  %s [label=<<table border="0" cellborder="0" cellspacing="0" cellpadding="1">%s</table>>, '
                   'color="%s", fontcolor="%s"];' % (quoted(group[0]), "".join(rows), colour, colour))

    def edge_lines(self):
        """A line for each edge from a superclass to a node, and from an old
        superclass drawn as a node of its own."""
        plain = {name for name in self.names if name not in self.in_grid and name not in self.box_of}
        for name in self.names:
            if name not in self.parent or self.inside(name):
                continue
            parent = quoted(self.parent[name])
            if name in self.boxes:
                column = self.boxes[name][1]
                yield "  %s -> %s%s;" % (parent, quoted(name), " [minlen=%d]" % (column + 1) if column else "")
                continue
            _, colour, style, _ = KINDS[self.kind.get(name, "same")]
            yield '  %s -> %s [color="%s", style="%s"];' % (parent, quoted(name), colour, style)
            # To the old superclass where it is a node of its own; in a box or
            # a grid, the label's "was under" says it.
            if name in self.moved and self.moved[name] in plain:
                yield "  %s -> %s [%s];" % (quoted(self.moved[name]), quoted(name), OLD_EDGE)


def grid_columns(lengths):
    """How many columns a grid of names of these LENGTHS (in characters) has:
    as many as fit GRID_WIDTH characters side by side (each column as wide as
    its longest name), up to GRID_COLUMNS, with at least GRID_ROWS a column."""
    for columns in range(min(GRID_COLUMNS, max(1, len(lengths) // GRID_ROWS)), 1, -1):
        rows = -(-len(lengths) // columns)
        if sum(max(lengths[c * rows:(c + 1) * rows] or [0]) for c in range(columns)) <= GRID_WIDTH:
            return columns
    return 1


def legend():
    """The graph's caption: what each colour and mark means."""
    cells = []
    for k in ORDER:
        sign, colour, _, text = KINDS[k]
        cells.append('<td align="left"><font color="%s">%s%s</font></td>' % (colour, sign + " " if sign else "", text))
    cells.append('<td align="left"><font color="gray">gray dashed edge: the old superclass</font></td>')
    return '<table border="0" cellspacing="4"><tr>%s</tr></table>' % "".join(cells)
