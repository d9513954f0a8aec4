# What the maker reads and runs on the machine where it runs: files, standard
# input, and (on Darwin only) ioreg and the tool.
import subprocess
import sys

from .common import Failure


def on_darwin():
    """Whether this is the Darwin machine of a dump, where ioreg and Ancestrix
    can be run. The tests stand in for this check, never a user."""
    return sys.platform == "darwin"


def read_input(path, label):
    try:
        if path == "-":
            return sys.stdin.buffer.read()
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Failure("%s: %s" % (label, e.strerror or e))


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
        raise Failure("%s: %s%s" % (label, how, ": " + first if first else ""))
    return done.stdout, done.stderr
