# The forms of dump that the maker reads, told by their content.
import re

from .archive import read_archive
from ..common import Failure
from ..model.dump import Dump
from .ioreg_saved import RTF, has_tree, is_rtf
from .ioreg_text import read_text
from .ioreg_xml import read_xml
from .robre import is_robre, read_robre


# The start of a web page, whatever the case of its letters.
HTML_PAGE = re.compile(rb"<(?:!doctype[ \t\r\n]+html|html)[ \t\r\n>]", re.IGNORECASE)

FORMS = {"xml": "ioreg's XML (ioreg -a)", "text": "ioreg's text (ioreg -l, or ioreg)",
         "ioreg": "a registry explorer archive (.ioreg)",
         "robre": "the class chains alone (ioreg -i lines of \"+-o NAME class: CHAIN\")"}


def sniff(data):
    """The form of DATA, judged by its first bytes, or a Failure for what the
    maker does not read."""
    if not data.strip():
        raise Failure("an empty file, not a registry dump")
    if data.startswith(b"bplist"):
        return "ioreg"
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or (len(data) >= 2 and (data[0] == 0) != (data[1] == 0)):
        raise Failure("UTF-16 text; the maker reads UTF-8: convert it first (iconv -f UTF-16 -t UTF-8)")
    head = data[3:] if data.startswith(b"\xef\xbb\xbf") else data
    head = head.lstrip()
    if head.startswith(b"<"):
        # A web page that holds ioreg's text, as a browser saves one.
        if HTML_PAGE.match(head) and has_tree(head):
            return "text"
        return "xml"
    if is_rtf(head):
        raise Failure(RTF)
    if is_robre(head):
        return "robre"
    if has_tree(head):
        return "text"
    raise Failure("not a registry dump: neither ioreg's XML (ioreg -a), nor its text (lines of \"+-o\"), "
                  "nor a registry explorer archive (.ioreg)")


def read_dump(data, label, form, replaced, output, plane=None, tree=True):
    """The Dump of DATA. Without TREE, an archive's entries are read into its
    Registry alone, not placed in the snapshot's tree (whose copies of shared
    properties would cost what the snapshot would): its root is the root
    entry's properties alone."""
    dump = Dump(label)
    try:
        form = form or sniff(data)
    except Failure as e:
        raise Failure("%s: %s" % (label, e))
    if plane is not None and form != "text":
        raise Failure("%s: --plane chooses among the planes of a text dump, and this is %s" % (label, FORMS[form]))
    if form == "xml":
        read_xml(data, dump, replaced)
    elif form == "text":
        read_text(data, dump, replaced, output, plane)
    elif form == "robre":
        read_robre(data, dump, replaced)
    else:
        read_archive(data, dump, replaced, tree)
    return dump


def read_registry(data, label, replaced, output):
    """The Dump of DATA, any form that the maker reads or one of our
    snapshots, with its Registry (dump.registry) of every plane that the dump
    holds: what the commands that read a registry whole (ancestrix-diff) take.
    An archive's entries are not placed in a snapshot's tree."""
    # Imported here: the snapshots' reader and the planes' build on this module's readers.
    from .ioreg_planes import text_planes
    from .ioreg_xml import SnapshotGiven
    from .snapshot_form import snapshot_dump
    try:
        dump = read_dump(data, label, None, replaced, output, tree=False)
    except SnapshotGiven as e:
        dump = snapshot_dump(e.value, label)
    if dump.registry is None:
        dump.registry = text_planes(data, dump, replaced, output)
    return dump
