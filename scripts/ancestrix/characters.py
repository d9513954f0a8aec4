# The characters that XML forbids, replaced wherever a dump has one.
import re

from .common import plural


# The characters that XML 1.0 forbids: the control characters other than tab,
# line feed and carriage return, the surrogates (whose UTF-8 form is ill-formed,
# but which some writers produce) and U+FFFE and U+FFFF. The platform's
# property-list writer leaves them in strings. In UTF-8, none of them occurs
# inside another character's bytes.
FORBIDDEN_BYTES = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f]|\xed[\xa0-\xbf][\x80-\xbf]|\xef\xbf[\xbe\xbf]")
FORBIDDEN_TEXT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
REPLACEMENT = "\ufffd"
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
        bytes between two BOUNDARY bytes (a tag's "<", or a line end). Both
        counts are made by the regular expression engine, in one pass each,
        however many characters there are to replace."""
        replaced, count = FORBIDDEN_BYTES.subn(REPLACEMENT.encode("utf-8"), data)
        if count == 0:
            return data
        if boundary not in SEGMENTS:
            b = re.escape(boundary)
            SEGMENTS[boundary] = re.compile(rb"(?:\A|%s)(?=[^%s]*?(?:%s))" % (b, b, FORBIDDEN_BYTES.pattern))
        self.characters += count
        self.strings += len(SEGMENTS[boundary].findall(data))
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
