# The signals that end a run (TERM, HUP, INT): the temporary file is removed
# first, and the run then ends by the signal itself. A read that waits for its
# input also wakes for them, so that none is lost while it waits.
import os
import select
import signal

SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)

# The temporary file being written, if any.
temporary = []
# The read end of the pipe into which a signal's arrival is written.
_wakeup = []


def _on_signal(signum, _frame):
    for path in temporary:
        try:
            os.unlink(path)
        except OSError:
            pass
    # Ended by the signal itself, so that the caller sees the conventional status.
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def end_on_signals():
    """Makes TERM, HUP and INT remove the temporary file before they end the
    run as they would have; a signal that the caller ignores stays ignored."""
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    os.set_blocking(write_end, False)
    signal.set_wakeup_fd(write_end)
    _wakeup.append(read_end)
    for signum in SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _on_signal)


def wait_readable(fd):
    """Waits until FD (a pipe, a FIFO, a terminal) can be read. A signal that
    arrives before or during the wait ends it, so that its handler runs now,
    not after the input comes."""
    if not _wakeup:
        return
    while True:
        ready, _, _ = select.select([fd, _wakeup[0]], [], [])
        if _wakeup[0] in ready:
            try:
                os.read(_wakeup[0], 512)
            except BlockingIOError:
                pass
        if fd in ready:
            return
