# XML property lists read as the simulated kernel reads them: the same
# elements, the same values and the same refusals, in the kernel's words, so
# that the maker takes nothing that the kernel would refuse and loses nothing
# that it would keep. Nesting is the one limit left to the caller: the maker
# refuses a snapshot nested too deeply as it writes it, and ancestrix-diff
# compares values at any depth.
import binascii
import datetime
import re
import xml.parsers.expat

from ..common import Failure, shown

LEAVES = ("key", "string", "integer", "real", "true", "false", "data", "date")
TEXT_LEAVES = frozenset(LEAVES) - {"true", "false"}
CONTAINERS = ("dict", "array")
XML_SPACE = " \t\r\n"
# Of text where none may stand, this much is kept for the message.
STRAY_KEPT = 256

DECIMAL = re.compile(r"-?[0-9]+")
# What C's strtod reads in full: decimal and hexadecimal numbers, infinities
# and NaNs, with an optional sign.
REAL = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?)",
                  re.IGNORECASE)
HEX_REAL = re.compile(r"[+-]?0x(?:[0-9a-f]+\.?[0-9a-f]*|\.[0-9a-f]+)(?:p[+-]?[0-9]+)?", re.IGNORECASE)
BASE64 = re.compile(rb"[A-Za-z0-9+/]*={0,2}")
DATE = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z")

# The integers that the kernel holds: from -2^63 to 2^64-1.
INTEGER_MIN = -(1 << 63)
INTEGER_MAX = (1 << 64) - 1


class Refused(Exception):
    """A value that the kernel refuses; its message is the kernel's."""


class Misplaced(Exception):
    """Text where none may stand, met while expat's text was buffered, which
    does not tell where it stands."""


def read_integer(text, digits=None):
    """The integer of TEXT by the kernel's rule (decimal only), or Refused.
    Its length is looked at before Python reads it, so that no length of
    digits costs more than its reading."""
    trimmed = text.strip(XML_SPACE)
    if DECIMAL.fullmatch(trimmed) is None:
        raise Refused("integer \"%s\" is not a decimal integer" % shown(trimmed, 40))
    return integer_in_range(trimmed, trimmed.lstrip("-").lstrip("0"), 10)


def integer_in_range(text, significant, base):
    """TEXT's value, whose digits without leading zeros are SIGNIFICANT, if
    the kernel holds it."""
    if len(significant) > (20 if base == 10 else 16):
        raise Refused("integer \"%s\" is out of range" % shown(text, 40))
    value = int(significant or "0", base)
    if text.startswith("-"):
        value = -value
    if not INTEGER_MIN <= value <= INTEGER_MAX:
        raise Refused("integer \"%s\" is out of range" % shown(text, 40))
    return value


def read_real(text):
    trimmed = text.strip(XML_SPACE)
    if REAL.fullmatch(trimmed):
        return float(trimmed.lower().split("(")[0])
    if HEX_REAL.fullmatch(trimmed):
        try:
            return float.fromhex(trimmed)
        except OverflowError:
            return float("-inf") if trimmed.startswith("-") else float("inf")
    raise Refused("real \"%s\" is not a number" % shown(trimmed, 40))


def read_data(text):
    compact = text.encode("ascii", "replace").translate(None, b" \t\r\n")
    if BASE64.fullmatch(compact) is None or len(compact) % 4 != 0:
        body = compact.rstrip(b"=")
        if re.fullmatch(rb"[A-Za-z0-9+/=]*", compact) is None:
            raise Refused("<data> holds a character that is not base64")
        if b"=" in body:
            raise Refused("<data> has base64 text after its padding")
        raise Refused("<data> is not complete base64")
    return binascii.a2b_base64(compact)


def read_date(text):
    trimmed = text.strip(XML_SPACE)
    m = DATE.fullmatch(trimmed)
    if m is None:
        raise Refused("date \"%s\" is not of the form YYYY-MM-DDTHH:MM:SSZ" % shown(trimmed, 40))
    fields = [int(f) for f in m.groups()]
    if fields[0] == 0:
        raise Refused("date \"%s\" is of the year 0000, which the maker cannot hold" % trimmed)
    try:
        return datetime.datetime(*fields)
    except ValueError:
        raise Refused("date \"%s\" is not a day and time of the calendar" % trimmed)


SCALARS = {"integer": read_integer, "real": read_real, "data": read_data, "date": read_date,
           "string": lambda text: text}


class Reader:
    """Builds the value of one document from expat's events, without recursion.
    Each frame is [element, container or None, pending key, whether it holds
    a value]."""

    def __init__(self, parser):
        self.parser = parser
        self.frames = []
        self.collect = False  # whether the open element is a leaf that holds text
        self.text = []
        self.value = None
        self.stray = None   # (line, column, text) of text where none may stand, until its element ends

    def fail(self, message, where=None):
        if self.stray is not None:
            where = self.stray[:2]
            message = self.stray_refusal()
        if where is None:
            where = (self.parser.CurrentLineNumber, self.parser.CurrentColumnNumber)
        raise Failure("line %d, column %d: %s" % (where[0], where[1] + 1, message))

    def stray_refusal(self):
        element = self.frames[-1][0] if self.frames else "plist"
        if element in ("true", "false"):
            return "text inside <%s/>" % element
        return "text \"%s\" outside any value" % shown(self.stray[2].strip(XML_SPACE), 40)

    def start(self, name, attributes):
        if self.stray is not None:
            self.fail("")
        if not self.frames:
            if name != "plist" or self.value is not None:
                self.fail("not a property list: the root element is <%s>" % shown(name, 40))
            self.frames.append(["plist", None, None, False])
            return
        if name not in LEAVES and name not in CONTAINERS and name != "plist":
            self.fail("unknown element <%s>" % shown(name, 40))
        parent = self.frames[-1]
        if parent[0] in LEAVES:
            self.fail("element <%s> inside <%s>" % (name, parent[0]))
        if name == "plist":
            self.fail("<plist> inside a property list")
        if parent[0] == "dict":
            if name == "key" and parent[2] is not None:
                self.fail("the key \"%s\" has no value" % shown(parent[2], 40))
            if name != "key" and parent[2] is None:
                self.fail("a <%s> value without a key in a dictionary" % name)
        elif name == "key":
            self.fail("a <key> inside <%s>" % parent[0])
        elif parent[0] == "plist" and parent[3]:
            self.fail("the property list holds more than one value")
        self.frames.append([name, {} if name == "dict" else [] if name == "array" else None, None, False])
        self.collect = name in TEXT_LEAVES
        self.text = []

    def characters(self, text):
        if self.collect:
            self.text.append(text)
        elif not self.frames:
            return
        elif self.stray is not None:
            if len(self.stray[2]) <= STRAY_KEPT:  # the quote is cut in any case
                self.stray = self.stray[:2] + ((self.stray[2] + text)[:STRAY_KEPT + 1],)
        elif text.strip(XML_SPACE):
            if self.parser.buffer_text:
                raise Misplaced()
            # Placed at its first character that is not blank, as the kernel places it.
            blanks = len(text) - len(text.lstrip(XML_SPACE))
            self.stray = (self.parser.CurrentLineNumber, self.parser.CurrentColumnNumber + blanks,
                          text[blanks:blanks + STRAY_KEPT + 1])

    def end(self, name):
        if self.stray is not None:
            self.fail("")
        element, container, pending, holds = self.frames.pop()
        self.collect = False
        if element == "plist":
            if not holds:
                self.fail("the property list holds no value")
            return
        if element == "key":
            parent = self.frames[-1]
            key = "".join(self.text)
            if key in parent[1]:
                self.fail("duplicate key \"%s\"" % shown(key, 40))
            parent[2] = key
            return
        if pending is not None:
            self.fail("the key \"%s\" has no value" % shown(pending, 40))
        if container is not None:
            value = container
        elif element in ("true", "false"):
            value = element == "true"
        else:
            try:
                value = SCALARS[element]("".join(self.text))
            except Refused as e:
                self.fail(str(e))
        self.place(value)

    def place(self, value):
        parent = self.frames[-1]
        if parent[0] == "dict":
            parent[1][parent[2]] = value
            parent[2] = None
        elif parent[0] == "array":
            parent[1].append(value)
        else:
            self.value = value
        parent[3] = True

    def skipped_entity(self, name, parameter):
        self.fail("undefined entity %s%s;" % ("%" if parameter else "&", shown(name, 40)))

    def entity_declaration(self, name, *_):
        self.fail("entity declarations are not allowed (%s)" % shown(name, 40))

    def declaration(self, version, encoding, standalone):
        if encoding is not None and encoding.lower() != "utf-8":
            self.fail("the document declares the encoding \"%s\"; a snapshot must be UTF-8" % shown(encoding, 40))


def parse_plist(data):
    """The value of the XML property list DATA. Raises Failure("line L,
    column C: what") for what the kernel refuses, or expat's ExpatError.
    Expat's text is buffered, so that the blanks between elements cost one
    call each; text where none may stand is placed by reading again
    unbuffered, where each piece tells its place."""
    try:
        return parse(data, True)
    except Misplaced:
        return parse(data, False)


def parse(data, buffered):
    parser = xml.parsers.expat.ParserCreate("UTF-8")
    parser.buffer_text = buffered
    # Parameter entities are looked up, so that a reference to one that is not
    # declared is refused too; an external subset is never loaded.
    parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_ALWAYS)
    reader = Reader(parser)
    parser.StartElementHandler = reader.start
    parser.EndElementHandler = reader.end
    parser.CharacterDataHandler = reader.characters
    parser.SkippedEntityHandler = reader.skipped_entity
    parser.EntityDeclHandler = reader.entity_declaration
    parser.XmlDeclHandler = reader.declaration
    parser.Parse(data, True)
    return reader.value
