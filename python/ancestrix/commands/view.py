# The command line of ancestrix-view: its options, and the one place where a
# failure becomes a message and an exit status (0 when the page was written,
# 1 for a dump that cannot be read, 2 for a usage error, 74 when the page
# cannot be written).
import sys

from .. import __version__
from ..common import Failure, escaped, host, streams
from ..common.signals import end_on_signals
from ..snapshot.writer import Destination
from ..view.compared import differences
from ..view.page import page_text
from ..view.source import read_live, read_viewed

PROG = "ancestrix-view"
WRITTEN, UNREAD, USAGE, NOT_WRITTEN = 0, 1, 2, 74


def parser():
    p = streams.OneLineParser(
        prog=PROG, usage="%(prog)s [-o page] [dump [new]]",
        description="Writes one self-contained HTML page that shows a registry dump: every plane as a tree, each "
                    "entry's class chain, bundle, path and properties, search over names, classes, keys and "
                    "values, and a link to every entry (PAGE#PATH). With NEW, the two registries side by side, "
                    "aligned by path, with what differs marked and listed. DUMP and NEW are any dumps that "
                    "ancestrix-snapshot reads (ioreg's XML or text, the registry explorer's .ioreg, gzipped or "
                    "not), or snapshots; - is standard input. On Darwin, with no DUMP, the running machine's "
                    "registry, every plane (ioreg -a -l, and -p for each other plane). The page opens from "
                    "file:// in any browser, and loads nothing from anywhere.")
    p.add_argument("-o", "--output", metavar="page", help="write the page to this file (default: standard output)")
    p.add_argument("--version", action="version", version="%(prog)s " + __version__)
    p.add_argument("dump", nargs="?", help="the registry to show (with NEW: the one before, or the first machine's)")
    p.add_argument("new", nargs="?", help="a second registry, shown beside the first")
    return p


def main():
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))  # plistlib reads binary values recursively
    args = parser().parse_args()
    if args.dump == "-" and args.new == "-":
        parser().error("only one of dump and new can read standard input")
    if args.dump is None and not host.on_darwin():
        parser().error("off Darwin there is no ioreg to run: give a dump taken there")
    paths = [p for p in (args.dump, args.new) if p is not None]
    end_on_signals()
    destination = None
    try:
        # The page never replaces a dump it shows; a page that cannot be
        # made is known before anything is read.
        destination = Destination("-" if args.output is None else args.output,
                                  [(p, label_of(p)) for p in paths], "page")
        try:
            destination.prepare()
        except Failure as e:
            say("%s: cannot write %s" % (PROG, e))
            return NOT_WRITTEN
        viewed = [registry(path) for path in [args.dump] + ([args.new] if args.new is not None else [])]
        compared = differences(viewed[0], viewed[1]) if len(viewed) == 2 else None
        text = page_text(viewed, compared)
        # What the user should know of the page is part of the result: a note
        # that cannot be written fails the run, and no page is written.
        for v in viewed:
            for note in v.notes:
                if not say("%s: %s" % (PROG, note)):
                    return NOT_WRITTEN
        try:
            destination.commit(text.encode("utf-8"))
        except Failure as e:
            say("%s: cannot write %s" % (PROG, e))
            return NOT_WRITTEN
    except Failure as e:
        say("%s: %s" % (PROG, e))
        return UNREAD
    except RecursionError:
        say("%s: a value nested too deeply to be read (thousands of levels)" % PROG)
        return UNREAD
    except OSError as e:
        # The page's own files (package data), missing or damaged.
        say("%s: cannot make the page: %s" % (PROG, streams.reason(e)))
        return UNREAD
    except MemoryError:
        say("%s: out of memory while reading the registries" % PROG)
        return UNREAD
    except KeyboardInterrupt:
        say("%s: interrupted" % PROG)
        return 130
    finally:
        if destination is not None:
            destination.discard()
    return WRITTEN


def label_of(path):
    return "standard input" if path == "-" else escaped(path)


def registry(path):
    if path is None:
        return read_live(lambda argv, label: host.run(argv, label)[0])
    label = label_of(path)
    return read_viewed(host.read_input(path, label), label)


def say(line):
    """Writes LINE to the standard error; false if it could not be written
    whole."""
    return streams.say([line])
