"""Reads vornd's model page: the time /now would answer, computed in-process from the file the
daemon keeps (VORN_SHM_FILE, /run/vornd/page under the service). Pure Python (mmap and struct),
Python 3.11, standard library only. The layout, the writer's protocol and the arithmetic are
those of libvornclient/include/vorn/page.h; this module follows them exactly.

    import vornclient
    clock = vornclient.open()          # or vornclient.open("/path/to/page")
    now = clock.now()
    if now.status == "ok":
        print(now.vorn, now.utc, now.mode, now.error_bound)

now() never raises for a missing, foreign, torn or stale page: it says so in status ("ok",
"warming", "expired", "no page", "wrong version", "not the daemon's file") and then carries no
time. Within one process the vorn time it returns never goes back, across threads and reopened
pages alike.
"""

import math
import mmap
import os
import stat
import struct
import threading
import time

DEFAULT_PATH = "/run/vornd/page"
MAGIC = 0x454741504E524F56  # "VORNPAGE" as a little-endian word
LAYOUT_VERSION = 1
SIZE = 256
FIRST_EPOCH = -62135596800.0
END_EPOCH = 253402300800.0
HAS_MODEL, HAS_SLEW, HAS_FLOOR, HAS_BOUND = 1, 2, 4, 8
WARMING, LIVE, HOLDOVER = 0, 1, 2
MODES = {WARMING: "warming", LIVE: "live", HOLDOVER: "holdover"}

_HEADER = struct.Struct("=QII")  # magic, layout_version, size at 0
_SEQUENCE = struct.Struct("=Q")  # at 16
# flags, mode, quota_grade, writer_pid, the fifteen doubles from valid_until_mono to
# published_mono, checksum: offsets 24 to 168.
_MEMBERS = struct.Struct("=IIII15dQ")
_MEMBERS_AT, _SEQUENCE_AT = 24, 16
_RETRIES = 1000  # copies tried while the daemon writes, before saying "expired"

# The highest vorn time handed out in this process, and the lock that keeps it.
_highest = None
_highest_lock = threading.Lock()


class Now:
    """One reading: status, and with "ok" the vorn time and UTC (float seconds since 1970, and
    whole seconds + nanoseconds), the mode ("live" or "holdover") and the error bound (seconds,
    or None when the daemon can't bound it)."""

    __slots__ = ("status", "vorn", "utc", "vorn_sec", "vorn_nsec", "utc_sec", "utc_nsec", "mode",
                 "error_bound")

    def __init__(self, status, vorn=None, utc=None, mode=None, error_bound=None):
        self.status, self.vorn, self.utc, self.mode = status, vorn, utc, mode
        self.error_bound = error_bound
        self.vorn_sec, self.vorn_nsec = _split(vorn)
        self.utc_sec, self.utc_nsec = _split(utc)

    def __repr__(self):
        return (f"Now({self.status!r}, vorn={self.vorn!r}, utc={self.utc!r}, mode={self.mode!r}, "
                f"error_bound={self.error_bound!r})")


def _split(seconds):
    if seconds is None:
        return None, None
    whole = math.floor(seconds)
    nanos = round((seconds - whole) * 1e9)
    if nanos >= 1_000_000_000:
        whole, nanos = whole + 1, nanos - 1_000_000_000
    return whole, nanos


def _owner_problem(fd, path):
    """Why the open file is not the daemon's page, or None: a regular file that neither group
    nor others can write, owned by root, by this user, or by the owner of its folder when
    that folder is not writable by group or others."""
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        return "not a regular file"
    if info.st_mode & 0o022:
        return "writable by group or others"
    if info.st_uid in (0, os.geteuid()):
        return None
    folder = os.stat(os.path.dirname(os.path.abspath(path)))
    if info.st_uid == folder.st_uid and not folder.st_mode & 0o022:
        return None
    return f"owned by uid {info.st_uid}"


class Page:
    """An open page; now() maps it again when the daemon has put a new one in its place."""

    def __init__(self, path=DEFAULT_PATH):
        self.path = path
        self._map = None
        self._identity = None  # (st_dev, st_ino) of the mapped file
        self._problem = "no page"
        self._reopen()

    def close(self):
        if self._map is not None:
            self._map.close()
        self._map, self._identity, self._problem = None, None, "no page"

    def _reopen(self):
        self.close()
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            self._problem = "no page" if e.errno == 2 else "not the daemon's file"
            return
        try:
            if _owner_problem(fd, self.path) is not None:
                self._problem = "not the daemon's file"
                return
            info = os.fstat(fd)
            if info.st_size < _HEADER.size:
                self._problem = "wrong version"  # a page cut short, as the C library says
                return
            self._map = mmap.mmap(fd, min(info.st_size, SIZE), mmap.MAP_SHARED, mmap.PROT_READ)
            self._identity = (info.st_dev, info.st_ino)
            magic, version, size = _HEADER.unpack_from(self._map, 0)
            if magic != MAGIC:
                self._problem = "not the daemon's file"
            elif version != LAYOUT_VERSION or size < SIZE or len(self._map) < SIZE:
                self._problem = "wrong version"
            else:
                self._problem = None
        finally:
            os.close(fd)

    def _replaced(self):
        try:
            info = os.stat(self.path)
        except OSError:
            return self._identity is not None
        return (info.st_dev, info.st_ino) != self._identity

    def _copy(self):
        """The members as the daemon last wrote them, never a torn copy; None while it keeps
        writing."""
        for _ in range(_RETRIES):
            before = _SEQUENCE.unpack_from(self._map, _SEQUENCE_AT)[0]
            if before & 1:
                continue
            members = _MEMBERS.unpack_from(self._map, _MEMBERS_AT)
            if _SEQUENCE.unpack_from(self._map, _SEQUENCE_AT)[0] == before:
                return members
        return None

    def now(self):
        result = self._compute()
        if result.status not in ("ok", "warming") and self._replaced():
            self._reopen()  # a restarted daemon's page
            result = self._compute()
        return result

    def _compute(self):
        if self._problem is not None:
            return Now(self._problem)
        members = self._copy()
        if members is None:
            return Now("expired")
        (flags, mode, _quota, _pid, valid_until, live_until, anchor_mono, anchor_vorn,
         anchor_utc, rate, slew_start, slew_end, slew_rate, slew_total, floor_vorn, bound_base,
         bound_since, bound_drift, _published, _checksum) = members
        t = time.clock_gettime(time.CLOCK_MONOTONIC)
        if not flags & HAS_MODEL:
            return Now("warming")
        if not t <= valid_until:  # a limit that is not a number too
            return Now("expired")
        if not _usable(members):
            return Now("not the daemon's file")
        elapsed = (t - anchor_mono) * (1 + rate)
        slew = 0.0
        if flags & HAS_SLEW and t > slew_start:
            slew = slew_total if t >= slew_end else (t - slew_start) * slew_rate
        model_vorn = anchor_vorn + elapsed + slew
        vorn, utc = model_vorn, anchor_utc + elapsed + slew
        if flags & HAS_FLOOR and vorn < floor_vorn:
            utc += floor_vorn - vorn
            vorn = floor_vorn
        vorn, utc = _held_in_range(vorn), _held_in_range(utc)
        if mode == LIVE and t > live_until:
            mode = HOLDOVER
        bound = None
        if flags & HAS_BOUND:
            bound = (bound_base + max(0.0, t - bound_since) * bound_drift
                     + abs(slew_total - slew) + abs(vorn - model_vorn))
            bound = math.ceil(bound * 1e6) / 1e6
        vorn, utc = _never_back(vorn, utc)
        return Now("ok", vorn, utc, MODES.get(mode, "holdover"), bound)


def _within(value, low, high):
    return low <= value <= high  # false for NaN


def _usable(members):
    """Whether the members the flags put in use are ones a daemon writes, as the C library
    checks them: a page of others would give nonsense that the mark then holds for good."""
    (flags, _mode, _quota, _pid, _valid, _live, anchor_mono, anchor_vorn, anchor_utc, rate,
     slew_start, slew_end, slew_rate, slew_total, floor_vorn, bound_base, bound_since,
     bound_drift, _published, _checksum) = members
    uptime = 1e9  # monotonic instants are uptimes
    if not (_within(anchor_mono, -uptime, uptime) and _within(anchor_vorn, FIRST_EPOCH, END_EPOCH)
            and _within(anchor_utc, FIRST_EPOCH, END_EPOCH) and _within(rate, -0.5, 0.5)
            and _within(anchor_vorn - anchor_utc, -9e9, 9e9)):
        return False
    if flags & HAS_SLEW and not (
            _within(slew_start, -uptime, uptime) and _within(slew_end, -uptime, uptime)
            and _within(slew_rate, -1e9, 1e9) and _within(slew_total, -1e9, 1e9)):
        return False
    if flags & HAS_FLOOR and not _within(floor_vorn, FIRST_EPOCH, END_EPOCH):
        return False
    if flags & HAS_BOUND and not (
            _within(bound_base, 0.0, 1e9) and _within(bound_since, -uptime, uptime)
            and _within(bound_drift, 0.0, 1.0)):
        return False
    return True


def _held_in_range(epoch):
    return min(max(epoch, FIRST_EPOCH), math.nextafter(END_EPOCH, 0.0))


def _never_back(vorn, utc):
    global _highest
    with _highest_lock:
        if _highest is not None and vorn < _highest:
            utc += _highest - vorn
            vorn = _highest
        _highest = vorn
    return vorn, utc


def open(path=DEFAULT_PATH):  # noqa: A001 - the module's entry point, as vorn_client_open
    """The page at path, ready for now(); a missing page reads "no page" until it appears."""
    return Page(path)
