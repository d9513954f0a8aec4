# The snapshot made from a dump and every source of superclasses, by one rule:
# the dump's chains, then the --classes files, then (on Darwin) the tool, then
# the class atlas.
import shutil
import sys

from ..common import host
from ..classes.atlas import built_in_atlas, read_atlas
from ..classes.atlas_source import answer_from_atlas
from ..classes.borrowed import borrow_chains, dump_form
from ..common.characters import Replaced
from ..classes.chains import ClassNames, any_conforms, check_table, parse_class_names
from ..common import MAX_CLASS_NAME_BYTES, Failure, escaped, plural, shown_name
from ..readers.forms import read_dump
from .writer import snapshot_bytes


def make_snapshot(args, notes, output):
    """The snapshot, as bytes; NOTES gets what the user should know of it."""
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))  # plistlib reads binary values recursively
    dump, label = registry_of(args, notes, output)
    # Every source of superclasses, in one table: the dump's chains, then each
    # --classes file, then the run of the tool, then the class atlas. SOURCE
    # says which gave each class.
    names = ClassNames()
    source = {}
    needed = define_chains_of(dump, label, names)
    mark_new(names, source, "dump")
    for path in args.classes:
        classes_data = host.read_input(path, label_of(path))
        if dump_form(classes_data) is None:
            parse_class_names(without_forbidden(classes_data, label_of(path), notes), label_of(path), names)
        else:
            borrow_chains(classes_data, label_of(path), names, notes)
        # The file's own name, as the snapshot can hold it; --why escapes it.
        mark_new(names, source, "classes " + ("standard input" if path == "-" else Replaced().in_text(path)))
    missing = ask_tool_and_atlas(args, dump, label, atlas_of(args, notes), needed, names, source, notes)
    table, unknown = class_table(args, dump, names, missing, notes, output)
    check_table(table, label if not args.classes else ", ".join(label_of(c) for c in args.classes))
    warning = other_plane(dump, table)
    if warning:
        notes.append("%s: %s: the dump seems to be of another plane (ioreg -p), and Ancestrix -o, which walks the "
                     "IOService plane, may find no instance" % (label, warning))
    classes = {}
    for name, superclass in table.items():
        if name in unknown:
            classes[name] = {"Unknown": True}
            continue
        classes[name] = {} if superclass is None else {"Superclass": superclass}
        # The dump's bundle where it gives one for the class; the empty string,
        # "not told", for every other.
        classes[name]["BundleIdentifier"] = dump.bundles[name][0] if name in dump.bundles else ""
        if name in source:
            classes[name]["SuperclassSource"] = source[name]
    return snapshot_bytes({"Classes": classes, "Registry": dump.root}, label)


def registry_of(args, notes, output):
    """The dump that ARGS name (or the live registry's), read, and its label;
    NOTES gets what its reading has to say."""
    replaced = Replaced()
    if args.registry is not None:
        label = label_of(args.registry)
        data = host.read_input(args.registry, label)
    else:
        label = "ioreg -a -l"
        data, _ = host.run(["ioreg", "-a", "-l"], label)
    dump = read_dump(data, label, args.format, replaced, output, args.plane)
    if replaced.note():
        notes.append(replaced.note())
    notes.extend(dump.notes + dump.snapshot_notes)
    leave_out_long_names(dump, notes, output)
    return dump, label


def define_chains_of(dump, label, names):
    """Defines in NAMES the superclasses that the dump's own chains give; the
    classes of its entries, in order, each once."""
    needed = []
    defined = set()  # the chains defined, by identity: entries of an archive may share one
    for chain, where in dump.chains:
        needed.append(chain[0])
        if id(chain) in defined:
            continue
        defined.add(id(chain))
        # The root class first, so that the table lists superclasses before their subclasses.
        if len(chain) > 1:
            names.define(chain[-1], None, label, where)
        for i in reversed(range(len(chain) - 1)):
            names.define(chain[i], chain[i + 1], label, where)
    return list(dict.fromkeys(needed))


def mark_new(names, source, kind):
    """Records KIND as the source of the classes that NAMES has gained since
    SOURCE was last marked."""
    for name in list(names.superclass)[len(source):]:
        source[name] = kind


def atlas_of(args, notes):
    """The class atlas to ask: --atlas's, the built-in one, or None with --no-atlas."""
    if args.atlas is not None:
        atlas_label = "the class atlas " + ("on standard input" if args.atlas == "-" else escaped(args.atlas))
        return read_atlas(without_forbidden(host.read_input(args.atlas, label_of(args.atlas)), atlas_label, notes),
                          atlas_label)
    return None if args.no_atlas else built_in_atlas()


def lacking(needed, names):
    """The classes without a superclass of their own, in order: the entries'
    (NEEDED) first, then the superclasses named; each once."""
    missing = [n for n in needed if n not in names.superclass]
    missing += [s for s in names.superclass.values() if s is not None and s not in names.superclass]
    return list(dict.fromkeys(missing))


def to_ask(dump, missing, names):
    """What the tool or the atlas is asked for: the classes that the dump
    publishes and MISSING, each once, that NAMES has no superclass of."""
    return list(dict.fromkeys(n for n in (dump.published or []) + missing if n not in names.superclass))


def ask_tool_and_atlas(args, dump, label, atlas, needed, names, source, notes):
    """Asks the tool (on Darwin, of the machine's own registry) and then ATLAS
    for what the dump and the --classes files leave untold; the classes still
    without a superclass."""
    sources = bool(args.classes) or any(len(chain) > 1 for chain, _ in dump.chains) or atlas is not None
    missing = lacking(needed, names)
    if missing and host.on_darwin() and (args.registry is None or args.tool is not None):
        run_tool(args.tool, to_ask(dump, missing, names), names, notes)
        mark_new(names, source, "tool")
        missing = lacking(needed, names)
    elif not sources and not args.unknown_as_root:
        darwin = (", or --tool PATH if the dump is of this machine" if host.on_darwin() else "")
        raise Failure("%s: nothing tells the superclasses of its classes: give them with --classes file (the saved "
                      "output of Ancestrix run with every class name, or \"Class Superclass\" lines), or take a "
                      "dump that carries class chains (ioreg -i, or the registry explorer's .ioreg), or add "
                      "--unknown-as-root to make every class a root class, or drop --no-atlas to take them from "
                      "the class atlas%s" % (label, darwin))
    if missing and atlas is not None:
        # As the tool, the atlas is asked for the published classes as well.
        answer = answer_from_atlas(atlas, dump, to_ask(dump, missing, names), names, source)
        missing = lacking(needed, names)
        notes.append(answer.note(len(missing)))
    return missing


def class_table(args, dump, names, missing, notes, output):
    """Each class's superclass (None for a root class) as the snapshot has
    it, and the classes of it written as unknown: MISSING, which no source
    told, unless --unknown-as-root makes them root classes."""
    table = dict(names.superclass)
    unknown = set()
    if missing and args.unknown_as_root:
        for name in missing:
            table[name] = None
        notes.append("added %s: %s" % ("1 class as a root class" if len(missing) == 1 else
                                       "%d classes as root classes" % len(missing), output.names(missing)))
    elif missing:
        # What no source tells stays unknown: the kernel answers for such a
        # class as for one it does not know, and entries may still be of it.
        unknown = set(missing)
        for name in missing:
            table[name] = None
        notes.append("%s whose superclass no source tells %s written as unknown to the kernel: %s "
                     "(--unknown-as-root adds %s)" %
                     (plural(len(missing), "class", "classes"), "is" if len(missing) == 1 else "are",
                      output.names(missing), "it as a root class" if len(missing) == 1 else "them as root classes"))
    if dump.published is not None:
        left_out = [n for n in dump.published if n not in table]
        if left_out:
            notes.append("left out of the class table %s of the registry's IOKitDiagnostics that no source tells "
                         "and no entry needs: %s" % (plural(len(left_out), "class", "classes"),
                                                     output.names(left_out)))
    return table, unknown


def other_plane(dump, table):
    """Why the dump seems to be of a plane other than IOService, or None. The
    IOService plane's root has the platform expert device among its children;
    in the device tree plane, that same entry is named "/" (on Apple Silicon,
    "device-tree"). Of the entries that ioreg -r matched, below a root the
    maker added, only the device tree's sign tells a plane: a matched entry is
    where ioreg found it."""
    children = dump.root.get("IORegistryEntryChildren", [])
    for name, whose in (("/", ""), ("device-tree", " of an Apple Silicon Mac")):
        if any(child.get("IORegistryEntryName") == name for child in children):
            return ("the root entry has a child named \"%s\", as the device tree plane (IODeviceTree)%s has, not "
                    "the IOService plane" % (name, whose))
    if dump.added_root:
        return None
    if not any_conforms({c["IOObjectClass"] for c in children}, "IOPlatformExpertDevice", table):
        return ("the root entry has no platform expert device (IOPlatformExpertDevice) among its children, as "
                "the IOService plane has")
    return None


def without_forbidden(data, label, notes):
    """DATA, the text of a file of class names, with each character that XML
    forbids replaced as in a dump, so that the class names agree with the
    dump's and the snapshot boots; NOTES says how many."""
    replaced = Replaced()
    data = replaced.in_bytes(data, b"\n")
    if replaced.note():
        notes.append("%s: %s" % (label, replaced.note()))
    return data


def label_of(path):
    """The label by which messages name the file PATH."""
    return "standard input" if path == "-" else escaped(path)


def run_tool(tool, ask, names, notes):
    """Runs the tool once with the names of ASK and adds what it tells to NAMES."""
    if tool is None:
        tool = shutil.which("Ancestrix")
        if tool is None:
            raise Failure("Ancestrix is not on PATH; name it with --tool path, or give its saved output with "
                          "--classes file")
    # "--" ends the options, so that a class name starting with "-" stays a name.
    _, output = host.run([tool, "--"] + ask, escaped(tool))
    label = "the output of " + escaped(tool)
    output = without_forbidden(output, label, notes)
    reported = parse_class_names(output, label, names) if output.strip() or ask else set()
    missing = [n for n in ask if n not in reported]
    if missing:
        raise Failure("%s: no report for %s, such as %s" %
                      (label, plural(len(missing), "class name", "class names"), shown_name(missing[0])))


def leave_out_long_names(dump, notes, output):
    """Leaves out of the root's published IOKitDiagnostics the class names
    longer than any class's can be, which the tool's registry scan could not
    ask about; a note names them."""
    if dump.published is None:
        return
    long_names = [n for n in dump.published if len(n.encode("utf-8", "surrogatepass")) > MAX_CLASS_NAME_BYTES]
    if not long_names:
        return
    left_out = set(long_names)
    diagnostics = dump.root["IOKitDiagnostics"]
    dump.root["IOKitDiagnostics"] = dict(diagnostics, Classes={k: v for k, v in diagnostics["Classes"].items()
                                                               if k not in left_out})
    dump.published = [n for n in dump.published if n not in left_out]
    notes.append("%s: left out of the root's IOKitDiagnostics %s longer than the %d bytes that a class name may "
                 "have: %s" % (dump.label, plural(len(long_names), "class name"), MAX_CLASS_NAME_BYTES,
                               output.names(long_names)))
