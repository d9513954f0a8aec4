# The command line of ancestrix-snapshot: its options, and the one place where
# a failure becomes a message and an exit status.
from .. import __version__
from ..common import host, streams
from ..common import Failure, OutputFailure, Output, escaped
from ..readers.forms import FORMS
from ..classes.provenance import why, write_lines
from ..snapshot.rule import make_snapshot
from ..common.signals import end_on_signals
from ..snapshot.writer import Destination

PROG = "ancestrix-snapshot"


def main():
    parser = streams.ArgumentParser(
        prog=PROG,
        usage="%(prog)s [--registry dump] [--format xml|text|ioreg|robre] [--plane name] [--classes file]... "
              "[--tool path] [--atlas file | --no-atlas] [--unknown-as-root] [--verbose] out\n"
              "       %(prog)s --why class snapshot",
        description="Makes a registry snapshot for the simulated kernel of Ancestrix from a dump of a machine's "
                    "registry and its classes' superclasses. The dump is read as what its content shows: "
                    "ioreg's XML (ioreg -a -l, or the array of ioreg -a -r), ioreg's text (ioreg -l, or ioreg "
                    "alone for the tree without properties) or the registry explorer's saved archive (.ioreg). "
                    "Superclasses come from the class chains that the dump carries (ioreg -i, or an archive), "
                    "from --classes files, on Darwin only from one run of Ancestrix, and last from the class "
                    "atlas (the superclasses that real Macs' archives give, for the dump's Darwin version or the "
                    "nearest); sources that disagree stop the maker.")
    parser.add_argument("--registry", metavar="dump",
                        help="the dump, gzipped or not, or - for standard input (default, on Darwin only: run "
                             "ioreg -a -l)")
    parser.add_argument("--format", choices=sorted(FORMS),
                        help="read the dump as this form rather than as its content shows: " +
                             "; ".join("%s, %s" % (k, FORMS[k]) for k in sorted(FORMS)))
    parser.add_argument("--plane", metavar="name",
                        help="of a text dump of several planes, each after a line \"PLANE:\", read this plane's "
                             "(default: IOService)")
    parser.add_argument("--classes", metavar="file", action="append", default=[],
                        help="the saved output of Ancestrix run with every class name, or \"Class Superclass\" "
                             "lines, or another machine's dump with class chains or snapshot; - for standard "
                             "input; may be given more than once")
    parser.add_argument("--tool", metavar="path",
                        help="on Darwin, the Ancestrix to run (default: the one on PATH); with --registry, say "
                             "with it that the dump is of this machine")
    atlas = parser.add_mutually_exclusive_group()
    atlas.add_argument("--atlas", metavar="file",
                       help="take the superclasses that no other source tells from this class atlas (made by "
                            "ancestrix-atlas) rather than the built-in one")
    atlas.add_argument("--no-atlas", action="store_true", help="take no superclass from a class atlas")
    parser.add_argument("--why", metavar="class",
                        help="print where the superclasses of CLASS and of its ancestors came from in the snapshot "
                             "named, and make none")
    parser.add_argument("--unknown-as-root", action="store_true",
                        help="add the classes whose superclass no source tells as root classes")
    parser.add_argument("--verbose", action="store_true", help="list every name of a long list in the messages")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    parser.add_argument("out", metavar="out", help="the snapshot to write, or - for standard output (with --why: "
                                                   "the snapshot to read)")
    args = parser.parse_args()
    if args.why is not None:
        if args.registry is not None or args.classes or args.tool is not None or args.atlas is not None or \
                args.no_atlas or args.unknown_as_root or args.format is not None or args.plane is not None:
            parser.error("--why reads a snapshot and makes none: it takes no other option")
        try:
            lines = why(args.out, args.why)
        except Failure as e:
            say(["%s: %s" % (PROG, e)])
            return 1
        return 0 if write_lines(lines) else 74
    if args.registry == "-" and "-" in args.classes:
        parser.error("only one of --registry and --classes can read standard input")
    if args.atlas == "-" and (args.registry == "-" or "-" in args.classes):
        parser.error("only one of --registry, --classes and --atlas can read standard input")
    if args.classes.count("-") > 1:
        parser.error("only one --classes can read standard input")
    if args.tool is not None and not host.on_darwin():
        parser.error("--tool runs Ancestrix on the Darwin machine of the dump, and this is not Darwin; give the "
                     "saved output of that run with --classes file")
    if args.registry is None and not host.on_darwin():
        parser.error("off Darwin there is no ioreg to run: give a dump taken there with --registry dump")

    notes = []
    end_on_signals()
    inputs = [(path, "standard input" if path == "-" else escaped(path))
              for path in [args.registry] + args.classes + [args.atlas] if path is not None]
    destination = None
    try:
        destination = Destination(args.out, inputs)
        destination.prepare()
        snapshot = make_snapshot(args, notes, Output(args.verbose))
        destination.commit(snapshot)
    except Failure as e:
        say(["%s: %s" % (PROG, e)])
        return 74 if isinstance(e, OutputFailure) else 1
    except MemoryError:
        say(["%s: out of memory" % PROG])
        return 1
    finally:
        if destination is not None:
            destination.discard()
    # What the user should know of the snapshot is part of the result: a note
    # that cannot be written fails the run.
    return 0 if say(["%s: %s" % (PROG, note) for note in notes]) else 74


def say(lines):
    """Writes LINES to the standard error; false if they could not be written
    whole."""
    return streams.say(lines)
