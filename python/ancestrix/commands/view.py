# The command line of ancestrix-view: its options, and the one place where a
# failure becomes a message and an exit status (0 when the page was written,
# 1 for a dump that cannot be read, 2 for a usage error, 74 when the page
# cannot be written).
import argparse
import os
import sys
import tempfile

from .. import __version__
from ..common import Failure, host
from ..view.compared import differences
from ..view.page import page_text
from ..view.source import read_live, read_viewed

PROG = "ancestrix-view"
WRITTEN, UNREAD, USAGE, NOT_WRITTEN = 0, 1, 2, 74


class Parser(argparse.ArgumentParser):
    def error(self, message):
        say("%s: %s (%s --help tells the options)" % (PROG, message, PROG))
        sys.exit(USAGE)


def parser():
    p = Parser(
        prog=PROG, usage="%(prog)s [-o page] [dump [new]]",
        description="Writes one self-contained HTML page that shows a registry dump: every plane as a tree, each "
                    "entry's class chain, bundle, path and properties, search over names, classes, keys and "
                    "values, and a link to every entry (PAGE#PATH). With NEW, the two registries side by side, "
                    "aligned by path, with what differs marked and listed. DUMP and NEW are any dumps that "
                    "ancestrix-snapshot reads (ioreg's XML or text, the registry explorer's .ioreg, gzipped or "
                    "not), or snapshots; - is standard input. On Darwin, with no DUMP, the running machine's "
                    "registry, every plane (ioreg -a -l, and -p for each other plane). The page opens from file:// in any browser, and loads nothing from "
                    "anywhere.")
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
    try:
        viewed = [registry(path) for path in [args.dump] + ([args.new] if args.new is not None else [])]
        compared = differences(viewed[0], viewed[1]) if len(viewed) == 2 else None
        text = page_text(viewed, compared)
    except Failure as e:
        say("%s: %s" % (PROG, e))
        return UNREAD
    except RecursionError:
        say("%s: a value nested too deeply to be read (thousands of levels)" % PROG)
        return UNREAD
    except MemoryError:
        say("%s: out of memory while reading the registries" % PROG)
        return UNREAD
    except KeyboardInterrupt:
        say("%s: interrupted" % PROG)
        return 130
    for v in viewed:
        for note in v.notes:
            if not say("%s: %s" % (PROG, note)):
                return NOT_WRITTEN
    data = text.encode("utf-8")
    return WRITTEN if (write_file(args.output, data) if args.output is not None else write_out(data)) else NOT_WRITTEN


def registry(path):
    if path is None:
        return read_live(lambda argv, label: host.run(argv, label)[0])
    label = "standard input" if path == "-" else path
    return read_viewed(host.read_input(path, label), label)


def write_file(path, data):
    """Writes DATA to PATH whole or not at all: a temporary file beside it,
    renamed over it once written; a device or FIFO is written into."""
    try:
        if os.path.exists(path) and not os.path.isfile(path):
            with open(path, "wb") as f:
                f.write(data)
            return True
        directory = os.path.dirname(os.path.abspath(path))
        fd, temporary = tempfile.mkstemp(prefix=".ancestrix-view.", dir=directory)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(temporary, 0o666 & ~umask())
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
    except OSError as e:
        say("%s: cannot write %s: %s" % (PROG, path, e.strerror or e))
        return False
    return True


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_out(data):
    try:
        if sys.stdout is None:
            raise OSError("the standard output is closed")
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    except OSError as e:
        say("%s: cannot write the page: %s" % (PROG, e.strerror or e))
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, AttributeError, ValueError):
            pass
        return False
    return True


def say(line):
    """Writes LINE to the standard error; false if it could not be written."""
    if sys.stderr is None:
        return False
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except OSError:
        return False
    return True
