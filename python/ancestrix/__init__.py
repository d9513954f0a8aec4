"""The readers of registry dumps, the snapshot maker, the comparison and the
page of Ancestrix, shared by ancestrix-snapshot, ancestrix-diff,
ancestrix-atlas and ancestrix-view.
Python 3 with its standard library only, so that it runs on the Darwin machine
where a dump is taken, and anywhere else.

Each reader takes the bytes of a dump and fills a Dump (model/dump.py), with
the Registry of every plane (model/registry.py) that the commands read; it
prints nothing and never exits, but raises a Failure (common/) that carries a
one-line message. Only the command lines (commands/) turn failures into
messages and exit statuses. The folders, from the bottom up:

  common/     the kernel's limits, Failure, how messages show names and text
              (__init__.py); the characters that XML forbids, replaced
              (characters.py); files and standard input, ioreg and the tool
              on Darwin (host.py); gzipped input gunzipped within the size
              limit (gzipped.py); TERM, HUP and INT (signals.py); the
              standard output and error, each write checked to its last byte
              (streams.py)
  model/      a registry as ioreg shows it, whatever its form: every plane,
              each entry with all its parents, the paths of a plane
              (registry.py); what the snapshot takes of a dump, the entries'
              shape (dump.py)
  readers/    one module a form: XML property lists read as the kernel reads
              them (plist_xml.py); ioreg -a -l and -a -r (ioreg_xml.py); the
              registry explorer's .ioreg (archive.py); ioreg -l and plain
              ioreg text (ioreg_text.py), with the lines around a saved tree
              (ioreg_saved.py), and each plane of a text dump of several, or
              the one plane of a tree (ioreg_planes.py); the class chains
              alone of "+-o NAME class: CHAIN" lines (robre.py); our own
              snapshots read back (snapshot_form.py); which form a dump is,
              told by its content, and a dump of any form read whole, every
              plane (forms.py)
  classes/    the class names and superclasses from every source (chains.py);
              another machine's dump or snapshot as a source (borrowed.py);
              the class atlas's file (atlas.py) and the atlas as the last
              source (atlas_source.py); where a snapshot's superclasses came
              from, for --why (provenance.py)
  snapshot/   the snapshot made from a dump and the sources by one rule
              (rule.py); its text, checked as it is made, and written whole or
              not at all (writer.py)
  compare/    a registry as ancestrix-diff compares it (one plane by path) and
              the differences of two (registry.py); as text and JSON (report.py); as a Graphviz
              graph (dot.py)
  view/       the page of ancestrix-view: the registries it shows and their
              classes' sources (source.py), as the page's JSON (data.py),
              what differs between two (compared.py), the page itself
              (page.py) with its template, script and style (page.html,
              view.js, view.css), which the zipapp carries as package data
  commands/   the command lines of ancestrix-snapshot (snapshot.py),
              ancestrix-atlas (atlas.py), ancestrix-diff (diff.py) and
              ancestrix-view (view.py)
"""

# This file alone is written for any Python, 2.7 included: the launchers import
# it first, and ask it whether the Python that runs them is recent enough,
# before any module that an older one could not even read.
import sys

# The project's version (CMakeLists.txt's project(), packaging/changelog's latest
# entry); scripts/package-check checks that the three agree.
__version__ = "1.0"

# The oldest Python the package runs on (the archive reader needs what 3.8
# brought), and the exit status of a command that an older one runs
# (EX_UNAVAILABLE).
PYTHON_NEEDED = (3, 8)
PYTHON_TOO_OLD_STATUS = 69


def python_too_old(program, version_info=None, executable=None):
    """The one line that says that PROGRAM needs Python 3.8 or later, when the
    Python that runs it (VERSION_INFO and EXECUTABLE, sys's by default) is
    older; None when it is recent enough."""
    if version_info is None:
        version_info = sys.version_info
    if executable is None:
        executable = sys.executable
    if tuple(version_info[:2]) >= PYTHON_NEEDED:
        return None
    return ("%s: needs Python %d.%d or later, and this is Python %s (%s); on a Mac, install the Command Line "
            "Tools (xcode-select --install: those of Xcode 12 and later have 3.8 or later) or a Python from "
            "python.org" % (program, PYTHON_NEEDED[0], PYTHON_NEEDED[1],
                            ".".join(str(part) for part in version_info[:3]), executable or "python"))
