# A reader that goes away: the tests of the maker, the atlas tool and the diff
# run a command into a pipe from which a few bytes are read before the pipe is
# closed, as `... | head -c 100` does.
import os
import subprocess

TIMEOUT = 600

# Far more than any pipe's buffer, so that a command whose output is at least
# this long is still writing when its reader goes away.
LONG_OUTPUT = 1 << 20


def run_into_cut_pipe(argv, keep=100):
    """Runs ARGV with its standard output a pipe from which KEEP bytes are read
    before it is closed. Returns (status, the bytes read, standard error as
    text). The command must write far more than KEEP and LONG_OUTPUT's bytes:
    it then blocks on the full pipe until the reader has gone, whatever the
    timing, and its next write finds no reader."""
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    got = b""
    try:
        while len(got) < keep:
            chunk = os.read(read_end, keep - len(got))
            if not chunk:
                break
            got += chunk
    finally:
        os.close(read_end)
    _, err = process.communicate(timeout=TIMEOUT)
    return process.returncode, got, err.decode("utf-8")
