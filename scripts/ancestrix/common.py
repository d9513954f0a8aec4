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
        if self.verbose or len(names) <= SHOWN + 1:
            return ", ".join(names)
        return "%s and %d more (--verbose lists them all)" % (", ".join(names[:SHOWN]), len(names) - SHOWN)


def shown(text, limit=60):
    """TEXT for a one-line message: its characters that could break the line
    escaped, and cut after LIMIT characters."""
    text = text.encode("unicode_escape").decode("ascii") if not text.isprintable() else text
    return text if len(text) <= limit else text[:limit] + "..."
