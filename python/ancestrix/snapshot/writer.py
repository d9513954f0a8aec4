# The snapshot written: its text, checked against what the kernel boots as it
# is made, and a write that leaves OUT either whole or untouched, never
# destroys an input or a special file, and leaves nothing behind, even when a
# signal ends the run.
import base64
import datetime
import os
import signal
import stat
import tempfile

from .. import common
from ..common import signals, streams
from ..common.characters import FORBIDDEN_BYTES
from ..common import MAX_DEPTH, Failure, OutputFailure, escaped
from ..readers.plist_xml import INTEGER_MAX, INTEGER_MIN


HEADER = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
          '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n')
FOOTER = "</plist>\n"
END = object()
# Every byte but the control characters that XML forbids: what is left when
# they are deleted tells, at the speed of a copy, whether one is there.
NOT_FORBIDDEN_CONTROL = bytes(b for b in range(256) if b >= 0x20 or b in b"\t\n\r")


def depth_of(value):
    """How deeply VALUE's containers nest, itself the first."""
    deepest = 0
    stack = [(value, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, dict):
            value = value.values()
        elif not isinstance(value, list):
            continue
        deepest = max(deepest, depth)
        if depth <= MAX_DEPTH:
            stack.extend((v, depth + 1) for v in value)
    return deepest


def text(value):
    """VALUE as XML character data. A carriage return is written as a
    character reference, since a reader turns a raw one into a line feed."""
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;")


def scalar(value):
    if isinstance(value, str):
        return "<string>%s</string>" % text(value)
    if isinstance(value, bool):
        return "<true/>" if value else "<false/>"
    if isinstance(value, int):
        if not INTEGER_MIN <= value <= INTEGER_MAX:
            raise Failure("an integer out of the kernel's range, from -2^63 to 2^64-1")
        return "<integer>%d</integer>" % value
    if isinstance(value, float):
        return "<real>%r</real>" % value
    if isinstance(value, (bytes, bytearray)):
        return "<data>%s</data>" % base64.b64encode(value).decode("ascii")
    if isinstance(value, datetime.datetime):
        return "<date>%04d-%02d-%02dT%02d:%02d:%02dZ</date>" % (value.year, value.month, value.day, value.hour,
                                                               value.minute, value.second)
    raise Failure("a value of a kind that a property list does not hold (%s)" % type(value).__name__)


def walk(value, depth, line, items=False):
    """Hands LINE each line of VALUE written at DEPTH, as (depth, text),
    without recursion; with ITEMS, only the keys and values of the dictionary
    VALUE, at DEPTH."""
    stack = []

    def begin(v, d):
        if isinstance(v, dict):
            if not v:
                line(d, "<dict/>")
            else:
                line(d, "<dict>")
                stack.append((iter(v.items()), d, "</dict>", True))
        elif isinstance(v, list):
            if not v:
                line(d, "<array/>")
            else:
                line(d, "<array>")
                stack.append((iter(v), d, "</array>", False))
        else:
            line(d, scalar(v))

    if items:
        stack.append((iter(value.items()), depth - 1, None, True))
    else:
        begin(value, depth)
    while stack:
        it, d, close, is_dict = stack[-1]
        item = next(it, END)
        if item is END:
            stack.pop()
            if close is not None:
                line(d, close)
        elif is_dict:
            if not isinstance(item[0], str):
                raise Failure("a key that is not a string")
            line(d + 1, "<key>%s</key>" % text(item[0]))
            begin(item[1], d + 1)
        else:
            begin(item, d + 1)


def measure_items(properties):
    """What the keys and values of the dictionary PROPERTIES take in a
    snapshot's text, as (bytes at depth 0, lines): at depth D they take
    bytes + D * lines, one tab a level on each line."""
    size = [0, 0]

    def line(depth, text):
        size[0] += len(text.encode("utf-8", "surrogatepass")) + depth + 1
        size[1] += 1
    walk(properties, 0, line, items=True)
    return size[0], size[1]


class TooLarge(Failure):
    pass


def snapshot_bytes(snapshot, label):
    """SNAPSHOT as the bytes of an XML property list, or a Failure where the
    kernel would refuse it. The size is counted as the text is made, which
    stops as soon as it passes the kernel's limit."""
    if depth_of(snapshot) > MAX_DEPTH:
        raise Failure("%s: containers nested deeper than %d levels in the snapshot, which the kernel refuses" %
                      (label, MAX_DEPTH))
    result = bytearray(HEADER.encode("ascii"))
    limit = common.MAX_BYTES - len(FOOTER)

    def line(depth, text):
        result.extend(("\t" * depth + text + "\n").encode("utf-8"))
        if len(result) > limit:
            raise TooLarge("")
    try:
        walk(snapshot, 0, line)
    except TooLarge:
        raise Failure("%s: the snapshot would have more than the %d bytes that the kernel boots" %
                      (label, common.MAX_BYTES))
    except UnicodeEncodeError:
        raise Failure("%s: a string that is not Unicode text (a lone surrogate)" % label)
    except Failure as e:
        raise Failure("%s: cannot be written as a snapshot: %s" % (label, e))
    # Every reader replaces what XML forbids; whatever escaped them is refused
    # here, never written for the kernel to refuse.
    # (The text is strict UTF-8, so it holds no surrogate.)
    forbidden = None
    if result.translate(None, NOT_FORBIDDEN_CONTROL) or b"\xef\xbf\xbe" in result or b"\xef\xbf\xbf" in result:
        forbidden = FORBIDDEN_BYTES.search(result)
    if forbidden is not None:
        raise Failure("%s: the snapshot would hold %s, a character that XML forbids and the kernel refuses, at byte "
                      "%d" % (label, escaped(forbidden.group().decode("utf-8", "surrogatepass")), forbidden.start()))
    result.extend(FOOTER.encode("ascii"))
    return result


def identity(path):
    """The device and inode of PATH (- for the standard input), or None."""
    try:
        st = os.fstat(0) if path == "-" else os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


class Destination:
    """Where the snapshot goes. A regular file (or a new one) is written
    through a temporary file beside it, renamed over it once whole, so that
    OUT is either the whole snapshot or as it was; through a symbolic link, the
    link's target is replaced and the link kept. A file that exists and is not
    regular (a device, a FIFO, a terminal) is written into, never replaced; a
    directory is refused. OUT that is one of the inputs (by device and inode,
    however it is spelled) is refused before anything is written."""

    def __init__(self, out, inputs, what="snapshot"):
        """INPUTS: (path, how messages name it) of each file that is read;
        WHAT names what is written, in messages."""
        self.out = out
        self.target = None       # the regular file to replace, or None
        self.fd = None
        self.temporary = None
        if out == "-":
            mine = identity_of_fd(1)
        else:
            try:
                st = os.stat(out)
            except OSError:
                st = None
            mine = None if st is None else (st.st_dev, st.st_ino)
            if st is not None and stat.S_ISDIR(st.st_mode):
                raise Failure("%s: a directory; name the %s's file" % (escaped(out), what))
            if st is None or stat.S_ISREG(st.st_mode):
                self.target = os.path.realpath(out)
        if mine is not None:
            for path, label in inputs:
                if identity(path) == mine:
                    raise Failure("%s: the same file as %s, which the %s would replace; nothing was written"
                                  % ("standard output" if out == "-" else escaped(out), label, what))

    def prepare(self):
        """Makes the temporary file, so that a signal from now on removes it."""
        if self.target is None:
            return
        directory, name = os.path.split(self.target)
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, signals.SIGNALS)
        try:
            self.fd, self.temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory)
            signals.temporary.append(self.temporary)
        except OSError as e:
            raise Failure("%s: %s" % (escaped(self.out), e.strerror or e))
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def commit(self, data):
        if self.out == "-":
            write_standard_output(data)
        elif self.target is None:
            write_into(self.out, data)
        else:
            try:
                fd, self.fd = self.fd, None
                try:
                    streams.write_fd(fd, data)
                    os.fsync(fd)
                finally:
                    os.close(fd)
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(self.temporary, 0o666 & ~umask)
                os.replace(self.temporary, self.target)
                self.forget()
            except OSError as e:
                raise Failure("%s: %s" % (escaped(self.out), e.strerror or e))

    def forget(self):
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, signals.SIGNALS)
        signals.temporary.remove(self.temporary)
        self.temporary = None
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def discard(self):
        """Removes the temporary file, if it is still there."""
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.forget()


def identity_of_fd(fd):
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


def write_standard_output(data):
    try:
        streams.write_output(data)
    except OSError as e:
        raise OutputFailure("standard output: %s" % (e.strerror or e))


def write_into(out, data):
    """Writes DATA into the special file OUT, which stays what it is."""
    try:
        fd = os.open(out, os.O_WRONLY)
        try:
            streams.write_fd(fd, data)
        finally:
            os.close(fd)
    except OSError as e:
        raise OutputFailure("%s: %s" % (escaped(out), e.strerror or e))


def write_atomically(out, data):
    """Writes DATA to OUT as Destination does, with no input to guard."""
    destination = Destination(out, [])
    try:
        destination.prepare()
        destination.commit(data)
    finally:
        destination.discard()
