# What every part of the package shares: the limits that the kernel sets, the
# one error that carries a message, and how messages show names and text.


# What the kernel accepts in a class name: at most this many bytes of UTF-8, so
# that the name fits an io_name_t with its terminator.
MAX_CLASS_NAME_BYTES = 127

# The kernel refuses containers nested deeper than this, the snapshot's own
# top-level dictionary counting as the first.
MAX_DEPTH = 512

# The kernel refuses a snapshot larger than this.
MAX_BYTES = 1 << 30

# A long list in a message shows this many names, then how many more.
SHOWN = 5


class Failure(Exception):
    """A problem with an input: one line, then status 1."""


class OutputFailure(Failure):
    """The snapshot could not be written to standard output: one line, then status 74."""


def plural(count, word, words=None):
    return "%d %s" % (count, word if count == 1 else (words or word + "s"))


class Output:
    """How long lists are shown: the first few and how many more, or with
    --verbose every one."""

    def __init__(self, verbose):
        self.verbose = verbose

    def names(self, names):
        """NAMES for a message, each escaped as shown_name() escapes it."""
        if self.verbose or len(names) <= SHOWN + 1:
            return ", ".join(shown_name(n) for n in names)
        return "%s and %d more (--verbose lists them all)" % (", ".join(shown_name(n) for n in names[:SHOWN]),
                                                              len(names) - SHOWN)


def escaped(text):
    """TEXT with a backslash before each backslash, and each character that
    could break or hide a line (the control characters, and the other
    characters that Python does not print) written as \\xHH, \\uHHHH or
    \\UHHHHHHHH, as the kernel's messages write them; so that no two texts
    look alike."""
    if text.isprintable() and "\\" not in text:
        return text
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c.isprintable():
            out.append(c)
        else:
            code = ord(c)
            out.append("\\x%02x" % code if code < 0x100 else "\\u%04x" % code if code < 0x10000 else "\\U%08x" % code)
    return "".join(out)


def shown(text, limit=60):
    """TEXT for a one-line message: cut after LIMIT characters, and escaped."""
    return escaped(text) if len(text) <= limit else escaped(text[:limit]) + "..."


def shown_name(name):
    """A class name, bundle or key for a message: escaped, and whole unless it
    is far longer than any class name that the kernel takes."""
    return shown(name, 4 * MAX_CLASS_NAME_BYTES)


def text_lines(data, label):
    """The lines of DATA, UTF-8 text, without their line feeds (a carriage
    return before one is kept), and no empty line after the last line feed;
    or a Failure that names LABEL and the first byte that is not UTF-8."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("%s: not UTF-8 (byte %d)" % (label, e.start))
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines
