# The tree lines of ioreg -i with each entry's class chain and nothing else,
# as the public archive robre/ioreg-archive keeps them:
#
#   ioreg -i -w 0 | grep '+-o' | sed 's/, id.*//g' | sed 's/ <class /class: /g'
#
# Each line is "+-o NAME class: CHAIN", drawn as ioreg draws the tree (two
# columns a level, "| " or "  "), CHAIN the entry's classes from the root
# class (IORegistryEntry) down to its own, separated by ":", without
# OSObject. No property, no class dictionary, no Darwin version.
#
# The reader is whole in itself: it fills a Dump for the maker and a Registry
# for the commands that read the registry model.
import re

from ..common import MAX_DEPTH, Failure, shown, text_lines
from ..model.dump import Dump
from ..model.registry import SERVICE, Registry

# A line of the form; the chain is the text after the last " class: ".
LINE = re.compile(r"((?:[ |] )*)\+-o (.*) class: ([^ ]+)")
# The first line of such a file, at the left margin.
FIRST = re.compile(rb"\+-o [^\n]* class: [^ \n]+\r?\n")


def is_robre(data):
    """Whether DATA starts (after a UTF-8 byte-order mark) with a line of the
    form: ioreg's own text ends its first line with "<class ...>"."""
    head = data[3:] if data.startswith(b"\xef\xbb\xbf") else data
    return FIRST.match(head + b"\n") is not None


def entry_lines(data, label, replaced=None):
    """(line number, depth, name, chain) of each line, CHAIN own class first."""
    if replaced is not None:
        data = replaced.in_bytes(data, b"\n")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = text_lines(data, label)
    result = []
    for lineno, line in enumerate(lines, 1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line.strip():
            continue
        m = LINE.fullmatch(line)
        if m is None:
            raise Failure("%s: line %d: not a line of \"+-o NAME class: CHAIN\": \"%s\"" % (label, lineno, shown(line)))
        depth = len(m.group(1)) // 2
        chain = m.group(3).split(":")
        if "" in chain:
            raise Failure("%s: line %d: an empty class name in the chain \"%s\"" % (label, lineno, shown(m.group(3))))
        if chain[0] != "IORegistryEntry":
            raise Failure("%s: line %d: a chain that does not start at IORegistryEntry: \"%s\"" %
                          (label, lineno, shown(m.group(3))))
        if depth > MAX_DEPTH:
            raise Failure("%s: line %d: entries nested deeper than %d levels" % (label, lineno, MAX_DEPTH))
        if not result:
            if depth != 0:
                raise Failure("%s: line %d: the first entry is not at the left margin" % (label, lineno))
        elif depth > result[-1][1] + 1:
            raise Failure("%s: line %d: an entry two levels below the line above" % (label, lineno))
        elif depth == 0:
            raise Failure("%s: line %d: a second tree at the left margin" % (label, lineno))
        result.append((lineno, depth, m.group(2), list(reversed(chain)) + ["OSObject"]))
    if not result:
        raise Failure("%s: no entry (no line of \"+-o\")" % label)
    if result[0][3][0] != "IORegistryEntry":
        raise Failure("%s: line %d: the first entry is not the root (of class IORegistryEntry)" %
                      (label, result[0][0]))
    return result


def read_robre(data, dump, replaced):
    """Fills DUMP (the maker's model) with the tree and the chains of DATA,
    and DUMP.REGISTRY with the Registry of the same entries."""
    registry = Registry(dump.label)
    registry.planes.append(SERVICE)
    open_entries = []
    for lineno, depth, name, chain in entry_lines(data, dump.label, replaced):
        tree = {"IOObjectClass": chain[0], "IORegistryEntryName": name}
        dump.chain(chain, "line %d" % lineno)
        entry = registry.add(chain[0])
        entry.names[None] = name
        entry.chain = chain
        del open_entries[depth:]
        if open_entries:
            open_entries[-1][0].setdefault("IORegistryEntryChildren", []).append(tree)
            registry.link(open_entries[-1][1], entry, SERVICE)
        else:
            dump.root = tree
        open_entries.append((tree, entry))
    dump.registry = registry


def read_robre_registry(data, label, replaced=None):
    """The Registry of DATA: its one plane IOService, each entry with its
    name as the line gives it (NAME@LOCATION stays whole) and its chain, own
    class first."""
    dump = Dump(label)
    read_robre(data, dump, replaced)
    return dump.registry
