# Gzipped input, as most saved dumps are: told by its magic bytes and
# gunzipped whatever the command, within the size that the kernel boots.
import zlib

from .. import common
from . import Failure

MAGIC = b"\x1f\x8b"
# Gunzipped a piece at a time, so that a bomb (a small file of zeros that
# would gunzip to gigabytes) is refused once it passes the limit, having cost
# no more than an ordinary file of that size.
PIECE = 1 << 22


def is_gzip(data):
    return data.startswith(MAGIC)


def gunzipped(data, label, limit=None):
    """DATA, gunzipped if it is gzip data (each member of a file of several in
    turn), else DATA itself; a Failure in one line for a damaged file or one
    that would gunzip past LIMIT bytes (the kernel's MAX_BYTES)."""
    if not is_gzip(data):
        return data
    limit = common.MAX_BYTES if limit is None else limit
    out = bytearray()
    rest = memoryview(data)
    try:
        while True:
            unpack = zlib.decompressobj(16 + zlib.MAX_WBITS)
            pending = rest
            while not unpack.eof:
                piece = unpack.decompress(pending, PIECE)
                out += piece
                if len(out) > limit:
                    raise Failure("%s: more than %d bytes once gunzipped, more than a snapshot that the kernel "
                                  "boots" % (label, limit))
                pending = unpack.unconsumed_tail
                if not piece and not pending:
                    break
            if not unpack.eof:
                raise Failure("%s: a damaged gzip file: it ends before its data does (truncated)" % label)
            rest = memoryview(unpack.unused_data)
            if not bytes(rest[:2]) == MAGIC:
                break
    except zlib.error as e:
        raise Failure("%s: a damaged gzip file: %s" % (label, str(e).replace("Error -3 while decompressing data: ",
                                                                            "")))
    if bytes(rest).strip(b"\0"):
        raise Failure("%s: a damaged gzip file: %d bytes after its data that are not gzip" % (label, len(rest)))
    return bytes(out)
