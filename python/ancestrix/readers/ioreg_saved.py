# ioreg's text as people save it: with a title, a prompt or a command above the
# tree, several planes in one file, through a web page, or as rich text.
import collections
import re

from ..common import Failure, plural, shown, shown_name


# An entry line at any depth; an entry line at the left margin, where a tree
# starts; a line that names a plane above its tree ("IOService:").
ENTRY_LINE = re.compile(rb"[ |]*\+-o ")
PLANE_LINE = re.compile(rb"([A-Za-z][A-Za-z0-9_]*):[ \t]*\r?")
# A tree line that a web page saved with its < and > as entities.
ESCAPED = re.compile(rb"[ |]*\+-o .*&lt;class ")

DEFAULT_PLANE = "IOService"


def is_rtf(data):
    return data.lstrip().startswith(b"{\\rtf")


RTF = ("an RTF file (rich text, as TextEdit saves it), not ioreg's plain text: save the dump as plain text "
       "(on a Mac, textutil -convert txt FILE)")


def has_tree(data):
    """Whether DATA has a line of ioreg's tree."""
    return re.search(rb"(?m)^[ |]*\+-o ", data) is not None


class Located:
    """Where the tree to read lies among a file's LINES: from START to END (not
    included), whether its lines need HTML's entities unescaped, and the
    notes of what the maker skipped to find it."""

    def __init__(self, start, end):
        self.start = start
        self.end = end
        self.unescape = False
        self.notes = []


def locate_tree(lines, plane, label, output=None):
    """The tree to read among LINES (bytes, without their line feeds): the
    plane PLANE's section of a file of several planes (IOService if PLANE is
    None), else the file's one tree; the lines above it are skipped. OUTPUT
    shows the list of the other planes."""
    # A plane's section starts at a line "NAME:" that the first line of a tree
    # follows, blank lines between them.
    sections = []
    pending = None
    for i, line in enumerate(lines):
        if not line.strip():
            continue
        if pending is not None and line.startswith(b"+-o "):
            sections.append((lines[pending].strip().rstrip(b":").decode("ascii"), pending))
        pending = i if PLANE_LINE.fullmatch(line) else None
    names = [name for name, _ in sections]
    located = Located(0, len(lines))
    header = None
    if len(sections) > 1:
        wanted = plane or DEFAULT_PLANE
        if wanted not in names:
            raise Failure("%s: no plane %s among the file's planes (%s): --plane names one of them" %
                          (label, shown_name(wanted), ", ".join(names)))
        if names.count(wanted) > 1:
            # Two takes of one plane: which is the dump's is not told.
            raise Failure("%s: the plane %s twice, after the lines \"%s:\" %s: keep the section of the one to read" %
                          (label, wanted, wanted, " and ".join("%d" % (start + 1) for name, start in sections
                                                              if name == wanted)))
        k = names.index(wanted)
        header = sections[k][1]
        located = Located(header + 1, sections[k + 1][1] if k + 1 < len(sections) else len(lines))
        # Each other plane once, in the file's order, with its sections counted.
        count = collections.Counter(names)
        others = [name if count[name] == 1 else "%s (%d sections)" % (name, count[name])
                  for name in count if name != wanted]
        located.notes.append("%s: the file holds %s, each after a line \"PLANE:\": read %s; left out %s "
                             "(--plane NAME reads another)" %
                             (label, plural(len(count), "plane"), wanted,
                              ", ".join(others) if output is None else output.names(others)))
    elif plane is not None and plane not in names and plane != DEFAULT_PLANE:
        raise Failure("%s: no plane %s in the file: it holds one tree%s, not the planes of ioreg -p each after a "
                      "line \"PLANE:\"" % (label, shown_name(plane), " (%s)" % names[0] if names else ""))

    # The lines above the tree: a title, a prompt and the command, blank lines.
    first = next((i for i in range(located.start, located.end) if ENTRY_LINE.match(lines[i])), None)
    if first is None:
        raise Failure("%s: no entry (no line of \"+-o\")" % label)
    skipped = [i for i in range(0, first) if lines[i].strip() and i != header and
               (i >= located.start or (header is not None and i < sections[0][1]))]
    if skipped:
        located.notes.append("%s: skipped %s above the tree, the first: \"%s\"" %
                             (label, plural(len(skipped), "line"),
                              shown(lines[skipped[0]].rstrip(b"\r").decode("utf-8", "replace"))))
    located.start = first
    if ESCAPED.match(lines[first]):
        located.unescape = True
        located.notes.append("%s: the tree's lines carry HTML's entities (&lt;class ...&gt;), as a page saved from "
                             "a web browser does: read them after unescaping the entities" % label)
    return located


def later_entry_line(lines, start, end):
    """Whether a line of LINES from START to END is an entry line."""
    return any(ENTRY_LINE.match(lines[i]) for i in range(start, end))
