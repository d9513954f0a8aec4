# The standard output and the standard error, written by every command through
# here. Each write's count is checked until every byte is out: a buffered
# write may stop short without an error when the reader of a pipe goes away,
# so that a cut output, a full disk or a closed stream is an error, never a
# success.
import argparse
import errno
import os
import select
import sys

from . import escaped


def write_fd(fd, data):
    """Writes all of DATA (bytes) to the file descriptor FD, or raises OSError."""
    view = memoryview(data)
    while view:
        try:
            count = os.write(fd, view)
        except BlockingIOError:
            # A descriptor that another process made non-blocking: wait until
            # it takes more.
            select.select([], [fd], [])
            continue
        if count <= 0:
            raise OSError(errno.EIO, "the output took none of what was written")
        view = view[count:]


def write_output(data):
    """Writes DATA (bytes) to the standard output, or raises OSError."""
    if sys.stdout is None:  # started with the standard output closed
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    # Nothing may still wait in Python's own buffer, to come out of order or
    # to fail at exit.
    sys.stdout.flush()
    write_fd(sys.stdout.fileno(), data)


def write_error(text):
    """Writes TEXT to the standard error; false if it could not be written
    whole (with the standard error closed, Python has none)."""
    if sys.stderr is None:
        return False
    try:
        sys.stderr.flush()
        write_fd(sys.stderr.fileno(), text.encode("utf-8", "backslashreplace"))
    except (OSError, ValueError):
        return False
    return True


def say(lines):
    """Writes LINES to the standard error, each with its line feed; false if
    they could not be written whole."""
    return not lines or write_error("".join(line + "\n" for line in lines))


def reason(error):
    return error.strerror or str(error)


# What a command returns when its output or a note could not be written.
NOT_WRITTEN = 74


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, whose usage, help and version texts are written as
    everything else is: a help cut short ends with status 74. What its errors
    quote of the command line is escaped, so that no argument forges a line."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, "%s: error: %s\n" % (self.prog, escaped(message)))

    def _print_message(self, message, file=None):
        if not message:
            return
        if file is None or file is sys.stderr:
            # A usage error ends with its own status whether or not it is seen.
            write_error(message)
            return
        try:
            write_output(message.encode("utf-8", "backslashreplace"))
        except (OSError, ValueError) as e:
            write_error("%s: standard output: %s\n" % (self.prog, reason(e)))
            sys.exit(NOT_WRITTEN)


class OneLineParser(ArgumentParser):
    """The parser of a command whose usage error is one line that points at
    --help, with status 2."""

    def error(self, message):
        say(["%s: %s (%s --help tells the options)" % (self.prog, escaped(message), self.prog)])
        sys.exit(2)
