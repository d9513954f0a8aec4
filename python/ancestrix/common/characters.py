# The characters that XML forbids, replaced wherever a dump has one.
import re

from ..common import plural


# The characters that XML 1.0 forbids: the control characters other than tab,
# line feed and carriage return, the surrogates (whose UTF-8 form is ill-formed,
# but which some writers produce) and U+FFFE and U+FFFF. The platform's
# property-list writer leaves them in strings. In UTF-8, none of them occurs
# inside another character's bytes.
FORBIDDEN_BYTES = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f]|\xed[\xa0-\xbf][\x80-\xbf]|\xef\xbf[\xbe\xbf]")
FORBIDDEN_TEXT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
REPLACEMENT = "\ufffd"
REPLACEMENT_BYTES = REPLACEMENT.encode("utf-8")
# Each forbidden byte made U+0001, the one that then stands for them all.
TO_SOH = bytes.maketrans(bytes(list(range(0x00, 0x09)) + [0x0b, 0x0c] + list(range(0x0e, 0x20))), b"\x01" * 29)
FORBIDDEN_SEQUENCES = re.compile(rb"\xed[\xa0-\xbf][\x80-\xbf]|\xef\xbf[\xbe\xbf]")
# By boundary: the start of each string (see Replaced.in_bytes) that holds a
# forbidden character.
SEGMENTS = {}


class Replaced:
    """The characters that XML forbids, replaced by U+FFFD, and in how many
    strings."""

    def __init__(self):
        self.characters = 0
        self.strings = 0

    def in_bytes(self, data, boundary):
        """DATA with each forbidden character replaced; a string is a run of
        bytes between two BOUNDARY bytes (a tag's "<", or a line end). The
        bytes are counted and replaced by the byte methods, and the strings
        counted by one pass of the regular expression engine, so that a
        forbidden character costs about what any other byte does."""
        if FORBIDDEN_BYTES.search(data) is None:
            return data
        if boundary not in SEGMENTS:
            # The first string, and each after a boundary: a pattern that begins
            # with its boundary is tried only where one stands.
            b = re.escape(boundary)
            SEGMENTS[boundary] = (re.compile(rb"[^%s]*?(?:%s)" % (b, FORBIDDEN_BYTES.pattern)),
                                  re.compile(rb"%s(?=[^%s]*?(?:%s))" % (b, b, FORBIDDEN_BYTES.pattern)))
        first, others = SEGMENTS[boundary]
        self.strings += (first.match(data) is not None) + len(others.findall(data))
        # No forbidden character is part of another's bytes, nor of the
        # replacement's, so the sequences and the single bytes are replaced
        # apart: the single bytes made one, counted and replaced in one pass each.
        replaced, count = FORBIDDEN_SEQUENCES.subn(REPLACEMENT_BYTES, data)
        replaced = replaced.translate(TO_SOH)
        count += replaced.count(b"\x01")
        self.characters += count
        replaced = replaced.replace(b"\x01", REPLACEMENT_BYTES)
        return replaced

    def in_text(self, text):
        replaced, count = FORBIDDEN_TEXT.subn(REPLACEMENT, text)
        if count:
            self.characters += count
            self.strings += 1
        return replaced

    def note(self):
        if self.characters == 0:
            return None
        return "replaced %s that XML forbids in %s" % (plural(self.characters, "character"),
                                                        plural(self.strings, "string"))
