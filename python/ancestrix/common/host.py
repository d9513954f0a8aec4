# What the maker reads and runs on the machine where it runs: files, standard
# input, and (on Darwin only) ioreg and the tool.
import os
import stat
import subprocess
import sys

from .. import common
from . import signals
from ..common import Failure, shown
from .gzipped import gunzipped

CHUNK = 1 << 20


def on_darwin():
    """Whether this is the Darwin machine of a dump, where ioreg and Ancestrix
    can be run. The tests stand in for this check, never a user."""
    return sys.platform == "darwin"


def read_input(path, label):
    """The bytes of PATH (- for the standard input), read in chunks up to one
    byte past the kernel's size limit, so that an endless input (a pipe,
    /dev/zero) is refused as it is read; gunzipped if they are gzip data,
    within that limit too."""
    chunks = []
    size = 0
    try:
        fd = 0 if path == "-" else os.open(path, os.O_RDONLY)
        try:
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
            while size <= common.MAX_BYTES:
                if not regular:
                    signals.wait_readable(fd)
                chunk = os.read(fd, min(CHUNK, common.MAX_BYTES + 1 - size))
                if not chunk:
                    return gunzipped(b"".join(chunks), label)
                chunks.append(chunk)
                size += len(chunk)
        finally:
            if path != "-":
                os.close(fd)
    except OSError as e:
        raise Failure("%s: %s" % (label, e.strerror or e))
    raise Failure("%s: larger than the %d bytes of a snapshot that the kernel boots" % (label, common.MAX_BYTES))


def run(argv, label, hint=""):
    """Runs ARGV and returns what it wrote on (stdout, stderr); fails unless it
    exits with status 0."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise Failure("%s: cannot run it: %s%s" % (label, e.strerror or e, hint))
    if done.returncode != 0:
        how = ("was killed by signal %d" % -done.returncode if done.returncode < 0
               else "exited with status %d" % done.returncode)
        first = done.stderr.decode("utf-8", "replace").strip().split("\n")[0]
        raise Failure("%s: %s%s" % (label, how, ": " + shown(first, 200) if first else ""))
    return done.stdout, done.stderr
