# The class names and their superclasses: the table that every source adds to,
# the readers of --classes files (the tool's output, or "Class Superclass"
# lines), and the checks of the table that the kernel makes.
import re

from ..common import MAX_CLASS_NAME_BYTES, Failure, shown, shown_name, text_lines


# Lines of the tool's registry scan. A run that prints them did not take the
# direct lookup, so it tells no superclass.
SCAN_LINE = re.compile(
    r"Looking for superclasses of .*:$"
    r"|No instances of '.*', can't look for superclasses\.$"
    r"|Error 0x[0-9a-f]{8} finding superclasses of .*\.$"
    r"|Failed with error 0x[0-9a-f]{8}\.$")
HEADER = re.compile(r"Superclasses of (.*):$")
UNKNOWN = re.compile(r"Unknown class '(.*)'\.$")


class ClassNames:
    """Class names and their superclasses (None for a root class), in the order
    they were given, with where each was given."""

    def __init__(self):
        self.superclass = {}
        self.origin = {}

    def define(self, name, superclass, label, where):
        if name in self.superclass and self.superclass[name] != superclass:
            def show(s):
                return "none" if s is None else shown_name(s)
            old_label, old_where = self.origin[name]
            if old_label == label:
                raise Failure("%s: %s: the superclass of %s is %s, but %s gave %s" %
                              (label, where, shown_name(name), show(superclass), old_where, show(self.superclass[name])))
            raise Failure("the sources disagree about the superclass of %s: %s (%s) gives %s, but %s (%s) gave %s"
                          % (shown_name(name), label, where, show(superclass), old_label, old_where,
                             show(self.superclass[name])))
        if name not in self.superclass:
            self.superclass[name] = superclass
            self.origin[name] = (label, where)


def parse_tool_output(lines, names, label, reported):
    """Reads the direct lookup's output: under each "Superclasses of NAME:"
    header the ancestors, nearest first; a root class has none."""
    header = None  # the open report: its name, line and ancestors
    reports = []
    for lineno, line in enumerate(lines, 1):
        m = HEADER.match(line)
        if m:
            header = (m.group(1), lineno, [])
            reports.append(header)
        elif line.startswith("  ") and header is not None:
            header[2].append((line[2:], lineno))
        elif line == "":
            header = None
        elif UNKNOWN.match(line):
            header = None
            reported.add(UNKNOWN.match(line).group(1))
        elif SCAN_LINE.match(line):
            raise Failure("%s: line %d: the Ancestrix run took the registry scan (\"%s\"): its kernel lacks the "
                          "superclass query, so the run tells no superclass" % (label, lineno, shown(line)))
        else:
            raise Failure("%s: line %d: not a line of Ancestrix's direct lookup: \"%s\"" % (label, lineno, shown(line)))
    # The reports define their classes first, in their order; the ancestors that
    # had no report of their own follow.
    for name, lineno, ancestors in reports:
        reported.add(name)
        names.define(name, ancestors[0][0] if ancestors else None, label, "line %d" % lineno)
    for name, lineno, ancestors in reports:
        chain = [(name, lineno)] + ancestors
        for i in range(1, len(chain)):
            names.define(chain[i][0], chain[i + 1][0] if i + 1 < len(chain) else None, label,
                         "line %d" % chain[i][1])


def parse_plain(lines, names, label, reported):
    """Reads "Class Superclass" lines, one class a line, a root class alone."""
    for lineno, line in enumerate(lines, 1):
        fields = line.split()
        if not fields:
            continue
        if len(fields) > 2:
            raise Failure("%s: line %d: expected \"Class Superclass\", or a root class alone: \"%s\"" %
                          (label, lineno, shown(line)))
        reported.add(fields[0])
        names.define(fields[0], fields[1] if len(fields) == 2 else None, label, "line %d" % lineno)


def parse_class_names(data, label, names):
    """Adds the class names of DATA to NAMES; returns the names it reports on."""
    lines = text_lines(data, label)
    first = next((line for line in lines if line.strip()), None)
    if first is None:
        raise Failure("%s: no class names" % label)
    reported = set()
    if HEADER.match(first) or UNKNOWN.match(first) or SCAN_LINE.match(first):
        parse_tool_output(lines, names, label, reported)
    else:
        parse_plain(lines, names, label, reported)
    return reported


def check_table(table, label):
    for name in table:
        size = len(name.encode("utf-8"))
        if size > MAX_CLASS_NAME_BYTES:
            raise Failure("%s: the class name %s... has %d bytes of UTF-8; at most %d fit an io_name_t" %
                          (label, shown(name[:40], 40), size, MAX_CLASS_NAME_BYTES))
    done = set()
    for name in table:
        path = []
        seen = set()
        while name is not None and name not in done:
            if name in seen:
                raise Failure("%s: the superclasses of %s form a cycle" % (label, shown_name(name)))
            seen.add(name)
            path.append(name)
            name = table.get(name)
        done.update(path)


def any_conforms(classes, ancestor, table):
    """Whether any of CLASSES is ANCESTOR or a subclass of it in TABLE (whose
    superclasses form no cycle). What each walk learns is kept, so that each
    class is walked past once, however many chains share it."""
    known = {ancestor: True}
    for cls in classes:
        path = []
        while cls is not None and cls not in known:
            path.append(cls)
            cls = table.get(cls)
        result = cls is not None and known[cls]
        for c in path:
            known[c] = result
        if result:
            return True
    return False
