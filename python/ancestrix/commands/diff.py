# The command line of ancestrix-diff: its options, and the one place where a
# failure becomes a message and an exit status (as diff's: 0 when nothing
# differs, 1 when something does, 2 for trouble; 74 when the output cannot be
# written).
import sys

from .. import __version__
from ..common import host, streams
from ..common.characters import Replaced
from ..common import Failure, Output, escaped
from ..compare.registry import Differences, Side, read_any
from ..model.registry import SERVICE, Paths
from ..compare.dot import as_dot
from ..compare.report import as_json, as_text

PROG = "ancestrix-diff"
SAME, DIFFERENT, TROUBLE, NOT_WRITTEN = 0, 1, 2, 74


def parser():
    p = streams.OneLineParser(
        prog=PROG, usage="%(prog)s [-p] [--plane NAME] [--json | -d [-a]] [--verbose] old new",
        description="Tells what differs between two registries: the classes (added, removed, superclass, bundle, "
                    "live count) and the entries of a plane (IOService unless --plane names another) by the paths "
                    "that ioreg gives them, an entry with several parents at each (added, removed, of another "
                    "class; with -p their properties). OLD and NEW are any dumps that ancestrix-snapshot reads "
                    "(ioreg's XML or text, the registry explorer's .ioreg), or snapshots, of the same form or not, "
                    "gzipped or not; - is standard input. What one side does not tell is not a difference. Exits "
                    "with 0 when nothing differs, 1 when something does, 2 for trouble.")
    p.add_argument("-p", "--properties", action="store_true",
                   help="compare the properties of the entries present on both sides")
    p.add_argument("--plane", metavar="NAME", default=SERVICE,
                   help="compare the entries of this plane, which both dumps must hold (default: IOService)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="write one JSON object rather than text")
    out.add_argument("-d", "--dot", action="store_true",
                     help="write the class trees as a Graphviz graph (dot -Tsvg draws it), the classes added, "
                          "removed and given another superclass marked, with their ancestors")
    p.add_argument("-a", "--all", action="store_true", help="with -d, draw every class, not only the changed")
    p.add_argument("--verbose", action="store_true", help="list every name of a long list in the messages")
    p.add_argument("--version", action="version", version="%(prog)s " + __version__)
    p.add_argument("old", help="the registry before, or the first machine's")
    p.add_argument("new", help="the registry after, or the second machine's")
    return p


def main():
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))  # nested values are written recursively
    args = parser().parse_args()
    if args.old == "-" and args.new == "-":
        parser().error("only one of old and new can read standard input")
    if args.all and not args.dot:
        parser().error("-a draws every class in the graph of -d")
    notes = []
    try:
        paths = Paths(args.plane)
        old = registry(args.old, paths, notes, args.verbose, args.plane)
        new = registry(args.new, paths, notes, args.verbose, args.plane)
        differences = Differences(old, new, paths, args.properties)
        if args.json:
            text = as_json(differences)
        elif args.dot:
            text = as_dot(old, new, differences, args.all)
        else:
            text = as_text(differences)
    except Failure as e:
        say("%s: %s" % (PROG, e))
        return TROUBLE
    except MemoryError:
        say("%s: out of memory while reading and comparing the registries" % PROG)
        return TROUBLE
    except RecursionError:
        say("%s: a property nested too deeply to be written (thousands of levels)" % PROG)
        return TROUBLE
    except KeyboardInterrupt:
        say("%s: interrupted" % PROG)
        return 130
    if not all(say("%s: %s" % (PROG, note)) for note in notes):
        return NOT_WRITTEN
    if not write(text):
        return NOT_WRITTEN
    return DIFFERENT if differences.any() else SAME


def registry(path, paths, notes, verbose, plane):
    label = "standard input" if path == "-" else escaped(path)
    replaced = Replaced()
    dump = read_any(host.read_input(path, label), label, replaced, Output(verbose))
    if replaced.note():
        notes.append("%s: %s" % (label, replaced.note()))
    side = Side(dump, paths, plane)
    # A text dump of several planes has the notes of each; those of the plane compared are said.
    told = dump.registry.notes
    notes.extend(told[plane] if plane in told else dump.notes)
    return side


def write(text):
    """Writes TEXT to the standard output; false, after one line that says why,
    if it could not be written whole."""
    try:
        streams.write_output(text.encode("utf-8", "backslashreplace"))
    except OSError as e:
        say("%s: cannot write the output: %s" % (PROG, streams.reason(e)))
        return False
    return True


def say(line):
    """Writes LINE to the standard error; false if it could not be written
    whole."""
    return streams.say([line])
