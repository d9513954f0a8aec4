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


class Replaced:
    """The characters that XML forbids, replaced by U+FFFD, and in how many
    strings."""

    def __init__(self):
        self.characters = 0
        self.strings = 0

    def in_bytes(self, data, boundary):
        """DATA with each forbidden character replaced; a string is a run of
        bytes between two BOUNDARY bytes (a tag's "<", or a line feed)."""
        starts = set()
        count = 0
        for m in FORBIDDEN_BYTES.finditer(data):
            count += 1
            starts.add(data.rfind(boundary, 0, m.start()))
        if count == 0:
            return data
        self.characters += count
        self.strings += len(starts)
        return FORBIDDEN_BYTES.sub(REPLACEMENT.encode("utf-8"), data)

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
