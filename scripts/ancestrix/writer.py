# The snapshot written: its checks against what the kernel boots, and a write
# that leaves OUT either whole or untouched.
import errno
import os
import plistlib
import sys
import tempfile

from . import common
from .common import MAX_DEPTH, Failure, OutputFailure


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


def snapshot_bytes(snapshot, label):
    """SNAPSHOT as the bytes of an XML property list, or a Failure where the
    kernel would refuse it."""
    if depth_of(snapshot) > MAX_DEPTH:
        raise Failure("%s: containers nested deeper than %d levels in the snapshot, which the kernel refuses" %
                      (label, MAX_DEPTH))
    try:
        result = plistlib.dumps(snapshot, fmt=plistlib.FMT_XML, sort_keys=False)
    except (OverflowError, TypeError, ValueError) as e:
        raise Failure("%s: cannot be written as a snapshot: %s" % (label, e))
    if len(result) > common.MAX_BYTES:
        raise Failure("%s: the snapshot would have %d bytes, more than the %d that the kernel boots" %
                      (label, len(result), common.MAX_BYTES))
    return result


def write_atomically(out, data):
    """Writes DATA to OUT through a temporary file beside it, so that OUT is either
    the whole snapshot or untouched, and nothing else is left behind."""
    if out == "-":
        try:
            if sys.stdout is None:  # started with standard output closed
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except OSError as e:
            raise OutputFailure("standard output: %s" % (e.strerror or e))
        return
    directory = os.path.dirname(out) or "."
    try:
        fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(out) + ".", suffix=".tmp", dir=directory)
    except OSError as e:
        raise Failure("%s: %s" % (out, e.strerror or e))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, out)
        temporary = None
    except OSError as e:
        raise Failure("%s: %s" % (out, e.strerror or e))
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
