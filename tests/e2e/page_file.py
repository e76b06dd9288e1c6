"""Model pages written the way the daemon writes them (libvornclient/include/vorn/page.h), for
the tests of the page's readers: a fresh file renamed into place, or an update in place by the
sequence protocol."""

import mmap
import os
import struct
import time

MAGIC = 0x454741504E524F56
VERSION = 1
SIZE = 256
HAS_MODEL, HAS_SLEW, HAS_FLOOR, HAS_BOUND = 1, 2, 4, 8
WARMING, LIVE, HOLDOVER = 0, 1, 2

# Offsets 0 to 168: magic, layout_version, size, sequence, flags, mode, quota_grade,
# writer_pid, then 15 doubles, then the checksum at 160.
HEADER = struct.Struct("=QIIQ")
FIELDS = ("valid_until_mono", "live_until_mono", "anchor_mono", "anchor_vorn", "anchor_utc",
          "rate", "slew_start_mono", "slew_end_mono", "slew_rate", "slew_total", "floor_vorn",
          "bound_base_sec", "bound_since_mono", "bound_drift", "published_mono")


def mono():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


def checksum(member_bytes):
    """FNV-1a over the members at offsets 24 to 160."""
    value = 0xCBF29CE484222325
    for byte in member_bytes:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def live_members(offset=37.0, **changes):
    """A live model anchored now at the wall clock plus offset, renewed an hour ahead."""
    now, wall = mono(), time.time()
    members = dict(flags=HAS_MODEL | HAS_FLOOR | HAS_BOUND, mode=LIVE, quota_grade=1,
                   writer_pid=os.getpid(), valid_until_mono=now + 3600, live_until_mono=now + 3600,
                   anchor_mono=now, anchor_vorn=wall + offset, anchor_utc=wall, rate=0.0,
                   slew_start_mono=0.0, slew_end_mono=0.0, slew_rate=0.0, slew_total=0.0,
                   floor_vorn=wall + offset - 1, bound_base_sec=0.001, bound_since_mono=now,
                   bound_drift=0.0, published_mono=now)
    members.update(changes)
    return members


def page_bytes(members, sequence=0, magic=MAGIC, version=VERSION, size=SIZE):
    body = struct.pack("=IIII", members["flags"], members["mode"], members["quota_grade"],
                       members["writer_pid"])
    body += struct.pack("=15d", *(members[name] for name in FIELDS))
    head = HEADER.pack(magic, version, size, sequence)
    page = head + body + struct.pack("=Q", checksum(body))
    return page + bytes(SIZE - len(page))


def write_page(path, members, mode=0o644, **header):
    """A fresh page file at path, renamed into place."""
    fresh = f"{path}.new"
    fd = os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, page_bytes(members, **header))
        os.fchmod(fd, mode)
    finally:
        os.close(fd)
    os.rename(fresh, path)
