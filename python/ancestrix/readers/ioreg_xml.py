# ioreg's XML: ioreg -a -l (one dictionary, the root entry) and ioreg -a -r
# (an array of the entries that match).
import xml.parsers.expat

from ..common import Failure, plural
from ..model.dump import check_entries
from .plist_xml import parse_plist


class SnapshotGiven(Failure):
    """A snapshot where a dump was expected; VALUE is what it holds, for the
    readers of snapshots."""

    def __init__(self, message, value):
        Failure.__init__(self, message)
        self.value = value


def load_xml(data, label, what="not an XML property list"):
    """The value of the XML property list DATA, or a Failure that gives expat's
    line and column, as the kernel does (both counted from 1), and refuses
    what the kernel refuses in its words."""
    try:
        return parse_plist(data)
    except Failure as e:
        raise Failure("%s: %s: %s" % (label, what, e))
    except xml.parsers.expat.ExpatError as e:
        message = xml.parsers.expat.errors.messages[e.code]
        if e.code in (xml.parsers.expat.errors.codes[xml.parsers.expat.errors.XML_ERROR_NO_ELEMENTS],
                      xml.parsers.expat.errors.codes[xml.parsers.expat.errors.XML_ERROR_UNCLOSED_TOKEN],
                      xml.parsers.expat.errors.codes[xml.parsers.expat.errors.XML_ERROR_PARTIAL_CHAR]) \
                and e.lineno >= data.count(b"\n") + (0 if data.endswith(b"\n") else 1):
            raise Failure("%s: truncated: the file ends before its property list does (line %d, column %d: %s)" %
                          (label, e.lineno, e.offset + 1, message))
        raise Failure("%s: %s: line %d, column %d: %s" % (label, what, e.lineno, e.offset + 1, message))


def read_xml(data, dump, replaced):
    value = load_xml(replaced.in_bytes(data, b"<"), dump.label)
    if isinstance(value, list):
        # ioreg -a -r writes the entries that match, each with its subtree,
        # without the root entry above them.
        dump.root = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                     "IORegistryEntryChildren": value}
        dump.added_root = True
        dump.notes.append("%s: an array of %s (ioreg -a -r): added a root entry (IORegistryEntry, Root) above "
                          "%s; the kernel publishes the root's IOKitDiagnostics itself" %
                          (dump.label, plural(len(value), "entry", "entries"), "it" if len(value) == 1 else "them"))
    elif isinstance(value, dict) and "Classes" in value and "Registry" in value and "IOObjectClass" not in value:
        raise SnapshotGiven("%s: already a snapshot (it has Classes and Registry), not a registry dump" %
                            dump.label, value)
    elif isinstance(value, dict):
        dump.root = value
    else:
        raise Failure("%s: the property list is neither a registry entry (a dictionary, ioreg -a -l) nor an array "
                      "of entries (ioreg -a -r)" % dump.label)
    check_entries(dump, dump.root)
    diagnostics = dump.root.get("IOKitDiagnostics")
    if not dump.added_root and isinstance(diagnostics, dict) and isinstance(diagnostics.get("Classes"), dict):
        dump.published = list(diagnostics["Classes"])
