"""The readers of registry dumps and the snapshot maker of Ancestrix, shared by
ancestrix-snapshot and ancestrix-diff. Python 3 with its standard library only,
so that it runs on the Darwin machine where a dump is taken, and anywhere else.

Each reader takes the bytes of a dump and fills a Dump (dump.py); it prints
nothing and never exits, but raises a Failure (common.py) that carries a
one-line message. Only the command lines (cli_*.py) turn failures into messages
and exit statuses. The modules, from the bottom up:

  common.py       the kernel's limits, Failure, how messages show names and text
  signals.py      TERM, HUP and INT: the temporary file removed, the run ended
  host.py         files and standard input; ioreg and the tool (Darwin only)
  characters.py   the characters that XML forbids, replaced
  plist_xml.py    XML property lists read as the kernel reads them
  dump.py         what a dump gives, whatever its form; the entries' shape
  ioreg_xml.py    ioreg -a -l (a dictionary) and ioreg -a -r (an array)
  archive.py      the registry explorer's saved .ioreg (a keyed archive)
  ioreg_saved.py  the lines around a text dump's tree: planes, titles, web pages
  ioreg_text.py   ioreg -l and plain ioreg text
  forms.py        which form a dump is, told by its content
  snapshot_form.py our own snapshots read back (for comparisons and as a source)
  chains.py       the class names and their superclasses from every source
  borrowed.py     another machine's dump or snapshot as a source of superclasses
  atlas.py        the class atlas's file: read, written, asked for a version
  atlas_source.py the class atlas as the last source of superclasses
  snapshot.py     the snapshot made from a dump and the sources, by one rule
  writer.py       the snapshot's text, checked as it is made; where it goes, and
                  how it is written there whole or not at all
  provenance.py   where a snapshot's superclasses came from (--why)
  cli_snapshot.py the command line of ancestrix-snapshot
  cli_atlas.py    the command line of scripts/ancestrix-atlas, which makes the atlas
  compare.py      a registry as ancestrix-diff compares it; the differences of two
  report.py       the differences as text and as JSON
  dot.py          the class trees of both as a Graphviz graph, the changes marked
  cli_diff.py     the command line of ancestrix-diff
"""

# The project's version (CMakeLists.txt's project(), packaging/changelog's latest
# entry); scripts/package-check checks that the three agree.
__version__ = "1.0"
