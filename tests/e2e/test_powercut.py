"""Power cuts: the daemon serves /now to concurrent clients and fetches from the stand-in while an
LD_PRELOAD shim (powercut_shim.c) records every open, write, sync and name change in its state
folder. At a random moment the daemon is killed (SIGKILL: the cut), and the folder is rebuilt from
the record as a power cut could have left it, by a small model of what the kernel may lose:

- a file's data is what the last fsync/fdatasync on it made durable; later writes may be lost
  (for a new file never synced, all of it), kept, or torn (a prefix of them kept, the rest
  zero-filled or cut off);
- the folder's names (creates, renames, links, unlinks) are durable up to the last fsync of the
  folder itself; each later change may be kept or undone, in order, and one whose source is gone
  in the rebuilt folder is dropped.

Each cut is checked on the fully pessimistic rebuild (durable data and durable names only), a
random one and the fully optimistic one. The daemon is started on each (without an API key, so
it sends nothing) and must start from a whole snapshot: its floor is at least every vorn time a
client received more than one second before the cut, and at least every vorn time that a
reader of the model page (outside the shim's folder) computed, before the cut or after it over
the dead daemon's page: the reserved floor survives the cut; its request count at least the
number of requests the stand-in received, and its usage file reads whole. The next round starts from the
folder the random rebuild left.

A few cuts of the real process, to hold the in-process contract test (tests/daemon/
power_cut_test.cpp, which cuts before every file change of a scripted day on the in-memory file
system) to the kernel's calls: what the shim records is what the daemon really does.

VORND_POWERCUT_CUTS sets the number of cuts (default 4; up to four times as many until one cut owed
a floor and one record followed the files exactly), VORND_POWERCUT_SEED replays a run's
random choices (the cut moments depend on the machine as well)."""

import json
import os
import random
import re
import shutil
import signal
import tempfile
import time
import unittest
import urllib.parse

import harness

CUTS = int(os.environ.get("VORND_POWERCUT_CUTS", "4"))
CLIENTS = 3
PAGE_READERS = 2
# How long the daemon serves before the cut: long enough that every cut owes answers a floor
# (the in-process test cuts at every moment, the short ones included).
CUT_DELAY_SEC = (1.3, 2.6)
# Answers received this long before the cut must survive it.
DURABLE_AFTER_SEC = 1.0
CACHE_NAME = "vorn_cache.json"
USAGE_NAME = "vorn_usage.json"


# -- the shim's log ----------------------------------------------------------------------------


def read_log(path):
    """The shim's records as (op, {field: text}, data); a torn last record is dropped."""
    with open(path, "rb") as f:
        raw = f.read()
    records = []
    pos = 0
    while pos < len(raw):
        end = raw.find(b"\n", pos)
        if end < 0:
            break
        words = raw[pos:end].decode("ascii", errors="replace").split(" ")
        fields = dict(word.partition("=")[::2] for word in words[1:])
        pos = end + 1
        data = b""
        if "len" in fields:
            size = int(fields["len"])
            if pos + size > len(raw):
                break
            data = raw[pos:pos + size]
            pos += size
        records.append((words[0], fields, data))
    return records


def unescape(text):
    return urllib.parse.unquote(text, errors="surrogateescape")


# -- the model of what a power cut may leave -----------------------------------------------------


class ModelError(AssertionError):
    """The record disagrees with the model: the shim missed a call, or the daemon did something
    the model does not know."""


class Inode:
    """One file's data: what the last sync made durable and the writes since then."""

    def __init__(self, ino, content=b""):
        self.ino = ino
        self.durable = bytes(content)
        self.current = bytearray(content)
        self.unsynced = []  # ("write", offset, bytes) or ("truncate", length)

    @staticmethod
    def _apply(content, change):
        if change[0] == "write":
            _, offset, data = change
            if offset > len(content):
                content.extend(bytes(offset - len(content)))
            content[offset:offset + len(data)] = data
        else:
            length = change[1]
            if length < len(content):
                del content[length:]
            else:
                content.extend(bytes(length - len(content)))

    def change(self, change):
        self.unsynced.append(change)
        self._apply(self.current, change)

    def sync(self):
        self.durable = bytes(self.current)
        self.unsynced = []

    def torn(self, rng):
        """The durable data with a random prefix of the unsynced changes applied; the rest is
        either written as zeros or not at all."""
        sizes = [len(c[2]) if c[0] == "write" else 1 for c in self.unsynced]
        keep = rng.randrange(sum(sizes)) if sum(sizes) else 0
        zero_rest = rng.random() < 0.5
        content = bytearray(self.durable)
        for change, size in zip(self.unsynced, sizes):
            if keep >= size:
                self._apply(content, change)
            elif change[0] == "write":
                _, offset, data = change
                part = data[:keep] + (bytes(len(data) - keep) if zero_rest else b"")
                if part:
                    self._apply(content, ("write", offset, part))
            elif zero_rest:
                self._apply(content, change)
            keep = max(0, keep - size)
        return bytes(content)


def apply_name_change(names, change):
    """Applies one change of the folder's names; False (and nothing changed) when its source is
    missing or it cannot apply."""
    kind = change[0]
    if kind == "create":
        _, name, inode = change
        if name in names:
            return False
        names[name] = inode
    elif kind == "rename":
        _, source, target, flags = change
        if source not in names:
            return False
        if names.get(target) is names[source]:
            return True  # two names of one file: rename does nothing
        if flags & 2:  # RENAME_EXCHANGE
            if target not in names:
                return False
            names[source], names[target] = names[target], names[source]
        elif flags & 1 and target in names:  # RENAME_NOREPLACE
            return False
        else:
            names[target] = names.pop(source)
    elif kind == "link":
        _, name, inode, source = change
        if name in names or (source is not None and names.get(source) is not inode):
            return False
        names[name] = inode
    elif kind == "unlink":
        if change[1] not in names:
            return False
        del names[change[1]]
    return True


class FolderModel:
    """The state folder as the record of one run says it went: its names and each file's data,
    with what was durable at the end."""

    DIRECTORY = "directory"

    def __init__(self, folder, initial):
        """initial: {name: (ino, content)} of the folder when the run started, all durable."""
        self.folder = folder
        self.names = {name: Inode(ino, content) for name, (ino, content) in initial.items()}
        self.durable_names = dict(self.names)
        self.unsynced_names = []
        self.fds = {}  # fd -> Inode, DIRECTORY, or None for a folder below
        self.sync_writes = set()  # fds opened with O_DSYNC or O_SYNC
        self.counts = {}

    def _name(self, path):
        path = unescape(path)
        if os.path.dirname(path) != self.folder:
            raise ModelError(f"a file outside the state folder itself: {path}")
        return os.path.basename(path)

    def _inode(self, fields):
        fd = int(fields["fd"])
        if fd not in self.fds:
            raise ModelError(f"a call on descriptor {fd}, which the record never saw opened")
        return self.fds[fd]

    def _change_names(self, change):
        if not apply_name_change(self.names, change):
            raise ModelError(f"the record's {change[:2]} does not apply to the folder")
        self.unsynced_names.append(change)

    def replay(self, records):
        for op, fields, data in records:
            self.counts[op] = self.counts.get(op, 0) + 1
            if int(fields.get("ret", "0")) < 0:
                continue
            getattr(self, "_" + op)(fields, data)
        return self

    def _open(self, fields, _):
        fd, flags, ino = int(fields["fd"]), int(fields["flags"], 16), int(fields["ino"])
        path = unescape(fields["path"])
        self.sync_writes.discard(fd)
        if fields["type"] == "dir" and flags & os.O_TMPFILE != os.O_TMPFILE:
            self.fds[fd] = self.DIRECTORY if path == self.folder else None
            return
        if flags & os.O_TMPFILE == os.O_TMPFILE:
            inode = Inode(ino)
        elif fields["created"] == "1":
            inode = Inode(ino)
            self._change_names(("create", self._name(path), inode))
        else:
            name = self._name(path)
            inode = self.names.get(name)
            if inode is None or inode.ino != ino:
                raise ModelError(f"{name} opened as inode {ino}, the model has "
                                 f"{inode.ino if inode else 'no such name'}")
            if flags & os.O_TRUNC and fields["type"] == "reg":
                inode.change(("truncate", 0))
        self.fds[fd] = inode
        if flags & os.O_DSYNC:
            self.sync_writes.add(fd)

    def _write(self, fields, data):
        inode = self._inode(fields)
        if isinstance(inode, Inode) and data:
            inode.change(("write", int(fields["off"]), data))
            if int(fields["fd"]) in self.sync_writes:
                inode.sync()

    def _truncate(self, fields, _):
        inode = self._inode(fields)
        if isinstance(inode, Inode):
            inode.change(("truncate", int(fields["length"])))

    def _fsync(self, fields, _):
        inode = self._inode(fields)
        if inode is self.DIRECTORY:
            self.durable_names = dict(self.names)
            self.unsynced_names = []
        elif isinstance(inode, Inode):
            inode.sync()

    _fdatasync = _fsync

    def _rename(self, fields, _):
        self._change_names(("rename", self._name(fields["from"]), self._name(fields["to"]),
                            int(fields["flags"], 16)))

    def _link(self, fields, _):
        source = unescape(fields["from"])
        by_fd = re.fullmatch(r"(?:fd:|/proc/self/fd/)(\d+)", source)
        if by_fd:
            inode, source_name = self.fds.get(int(by_fd.group(1))), None
        else:
            source_name = self._name(fields["from"])
            inode = self.names.get(source_name)
        if not isinstance(inode, Inode) or inode.ino != int(fields["ino"]):
            raise ModelError(f"a link from {source} that the model cannot follow")
        self._change_names(("link", self._name(fields["to"]), inode, source_name))

    def _unlink(self, fields, _):
        if int(fields["flags"], 16) & 0x200:  # AT_REMOVEDIR
            raise ModelError(f"a folder removed in the state folder: {fields['path']}")
        self._change_names(("unlink", self._name(fields["path"])))

    def _close(self, fields, _):
        self.fds.pop(int(fields["fd"]), None)
        self.sync_writes.discard(int(fields["fd"]))

    def _fchmod(self, fields, _):
        pass

    def rebuild(self, how, rng):
        """{name: content} after a cut: how is "pessimistic", "random" or "optimistic"."""
        names = dict(self.durable_names)
        for change in self.unsynced_names:
            if how == "optimistic" or (how == "random" and rng.random() < 0.5):
                apply_name_change(names, change)
        data = {}
        for inode in names.values():
            if id(inode) in data:
                continue
            if how == "pessimistic" or not inode.unsynced:
                data[id(inode)] = inode.durable
            elif how == "optimistic":
                data[id(inode)] = bytes(inode.current)
            else:
                data[id(inode)] = rng.choice(
                    (inode.durable, bytes(inode.current), inode.torn(rng)))
        return {name: data[id(inode)] for name, inode in names.items()}


def folder_files(folder):
    """{name: (ino, content)} of the regular files in folder."""
    files = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        if not os.path.isfile(path) or os.path.islink(path):
            raise AssertionError(f"not a regular file in the state folder: {path}")
        with open(path, "rb") as f:
            files[name] = (info.st_ino, f.read())
    return files


def write_folder(folder, files):
    os.mkdir(folder)
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


class ModelCheck(unittest.TestCase):
    """The model itself, on small records: what each rebuild keeps."""

    FOLDER = "/state"

    def replay(self, lines, initial=None):
        records = []
        for line in lines:
            op, _, rest = line.partition(" ")
            fields = dict(w.partition("=")[::2] for w in rest.split(" ") if w)
            data = fields.pop("data", "").encode()
            if data:
                fields["len"] = str(len(data))
            records.append((op, fields, data))
        return FolderModel(self.FOLDER, initial or {}).replay(records)

    def test_a_synced_file_renamed_over_the_target_survives_once_the_folder_is_synced(self):
        model = self.replay([
            "open fd=4 flags=0xc1 path=/state/f.tmp ino=7 type=reg created=1 ret=4",
            "write fd=4 off=0 ret=3 data=new",
            "fdatasync fd=4 ret=0",
            "close fd=4 ret=0",
            "rename from=/state/f.tmp to=/state/f flags=0x0 ino=7 ret=0",
            "open fd=5 flags=0x10000 path=/state type=dir ino=2 created=0 ret=5",
            "fsync fd=5 ret=0",
        ], {"f": (6, b"old")})
        rng = random.Random(1)
        for how in ("pessimistic", "random", "optimistic"):
            self.assertEqual(model.rebuild(how, rng), {"f": b"new"}, how)

    def test_unsynced_names_and_data_can_be_undone_kept_or_torn(self):
        model = self.replay([
            "open fd=4 flags=0xc1 path=/state/f.tmp ino=7 type=reg created=1 ret=4",
            "write fd=4 off=0 ret=6 data=newest",
            "close fd=4 ret=0",
            "rename from=/state/f.tmp to=/state/f flags=0x0 ino=7 ret=0",
        ], {"f": (6, b"old")})
        self.assertEqual(model.rebuild("pessimistic", random.Random(1)), {"f": b"old"})
        self.assertEqual(model.rebuild("optimistic", random.Random(1)), {"f": b"newest"})
        seen = {tuple(sorted(model.rebuild("random", random.Random(seed)).items()))
                for seed in range(200)}
        self.assertIn((("f", b"old"),), seen)  # rename undone
        self.assertIn((("f", b""),), seen)  # rename kept, the never-synced data lost
        self.assertIn((("f", b"newest"),), seen)
        torn = [dict(s)["f"] for s in seen if dict(s)["f"] not in (b"old", b"", b"newest")]
        self.assertTrue(any(b"\0" in t for t in torn), seen)
        self.assertTrue(any(t and b"newest".startswith(t) for t in torn), seen)
        # The create kept and the rename undone: the new file beside the old one.
        self.assertTrue(any(dict(s)["f"] == b"old" and "f.tmp" in dict(s) for s in seen), seen)

    def test_a_file_rewritten_in_place_loses_or_tears_its_unsynced_writes(self):
        model = self.replay([
            "open fd=4 flags=0x41 path=/state/f ino=6 type=reg created=0 ret=4",
            "write fd=4 off=0 ret=4 data=abcd",
            "truncate fd=4 length=4 ret=0",
        ], {"f": (6, b"0123456789")})
        self.assertEqual(model.rebuild("pessimistic", random.Random(1)), {"f": b"0123456789"})
        self.assertEqual(model.rebuild("optimistic", random.Random(1)), {"f": b"abcd"})

    def test_a_name_the_record_never_saw_is_a_model_error(self):
        with self.assertRaises(ModelError):
            self.replay(["rename from=/state/x.tmp to=/state/f flags=0x0 ino=9 ret=0"])
        with self.assertRaises(ModelError):
            self.replay(["write fd=9 off=0 ret=1 data=x"])

    def test_a_torn_last_record_is_dropped(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            with open(path, "wb") as f:
                f.write(b"close fd=3 ret=0\nwrite fd=4 off=0 ret=5 len=5\nab")
            self.assertEqual(read_log(path), [("close", {"fd": "3", "ret": "0"}, b"")])


# -- the load and the cut ------------------------------------------------------------------------


class PowerCutTest(unittest.TestCase):

    def setUp(self):
        self.shim = os.environ.get("POWERCUT_SHIM")
        if not self.shim:
            raise RuntimeError("POWERCUT_SHIM is not set: run the end-to-end tests through ctest")
        seed = os.environ.get("VORND_POWERCUT_SEED") or str(random.SystemRandom().randrange(10**9))
        self.seed = seed
        self.rng = random.Random(seed)
        print(f"\n  power-cut seed {seed} (VORND_POWERCUT_SEED={seed} replays its choices)",
              flush=True)
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="vornd-powercut-"))

    def tearDown(self):
        if self.keep_top:
            print(f"  folders kept under {self.top}", flush=True)
        else:
            shutil.rmtree(self.top, ignore_errors=True)

    keep_top = False

    def settled_requests(self, upstream):
        """The stand-in's count of requests, once it has stopped changing: a request the
        daemon sent before the cut may still be on its way."""
        count = upstream.stats()["requests"]
        for _ in range(20):
            time.sleep(0.05)
            again = upstream.stats()["requests"]
            if again == count:
                return count
            count = again
        return count

    def check_rebuild(self, folder, env, expected_floor, expected_used, reader_floor=None):
        """Starts the daemon on a copy of folder; returns (problems as (kind, text), facts, the
        copy)."""
        used_copy = folder + ".after"
        shutil.copytree(folder, used_copy)
        problems = []
        usage_path = os.path.join(folder, USAGE_NAME)
        if os.path.exists(usage_path):
            with open(usage_path, "rb") as f:
                text = f.read()
            try:
                usage = json.loads(text)
                if not isinstance(usage, dict) or not isinstance(usage.get("requests_used"), int):
                    raise ValueError("no integer requests_used")
            except ValueError as e:
                problems.append(("usage file torn", f"the usage file does not read whole "
                                                    f"({e}): {text[:60]!r}"))
        facts = {"cache_whole": False}
        try:
            with open(os.path.join(folder, CACHE_NAME), "rb") as f:
                facts["cache_whole"] = isinstance(json.loads(f.read()), dict)
        except (OSError, ValueError):
            pass
        try:
            with harness.Daemon(env, workdir=used_copy) as d:
                health = d.get("/health", timeout=10).body
                status = d.get("/status", timeout=10).body
                first = d.get("/now", timeout=10).body
        except harness.ProcessError as e:
            problems.append(("no start", f"the daemon did not start on it: {e}"))
            return problems, facts, used_copy
        facts.update(health=health, first=first)
        if isinstance(health.get("last_served_epoch"), (int, float)):
            # The floor it restarted from (less a microsecond for the double's rounding).
            facts["seeded"] = round(health["last_served_epoch"] * 1_000_000) - 1
        if expected_floor is not None:
            if not health.get("has_cache"):
                problems.append(("no cache", f"no cache after the restart (last_error "
                                f"{health.get('last_error')!r}); expected a floor of at least "
                                f"{harness.z_text(expected_floor)}"))
            elif "vorn_time" not in first:
                problems.append(("no time", f"first /now without a time: {first}"))
            else:
                found = harness.micros_from_iso(first["vorn_time"])
                if reader_floor is not None and found < reader_floor:
                    problems.append(("page floor lost", f"first /now {first['vorn_time']} is "
                                    f"below {harness.z_text(reader_floor)}, which a page reader "
                                    f"computed ({(reader_floor - found) / 1e6:.3f} s lost)"))
                if found < expected_floor:
                    problems.append(("floor lost", f"first /now {first['vorn_time']} is below "
                                    f"{harness.z_text(expected_floor)}, answered more than "
                                    f"{DURABLE_AFTER_SEC} s before the cut "
                                    f"({(expected_floor - found) / 1e6:.3f} s lost)"))
        facts["used"] = status.get("requests_used")
        if expected_used is not None and (not isinstance(facts["used"], int)
                                          or facts["used"] < expected_used):
            problems.append(("count lost", f"requests_used {facts['used']} after the restart, but "
                            f"the stand-in had received {expected_used} requests by the cut"))
        return problems, facts, used_copy

    def test_power_cuts_under_load(self):
        started = time.monotonic()
        period = harness.period_start_now()
        failures = []
        kinds = {}  # "rebuild: check" -> how many rebuilds failed it
        figures = {"cuts": 0, "rebuilds": 0, "owed_floor": 0, "owed_requests": 0,
                   "answers": 0, "cache_file_lost": 0, "matched_folder": 0, "records": 0}
        with harness.Standin(api_key="powercut-key", offset=7.25) as upstream:
            load_env = upstream.daemon_env(VORN_ACTIVE_REFRESH_SEC="0.1",
                                           VORN_IDLE_REFRESH_SEC="0.1",
                                           VORN_HOLDOVER_RETRY_SEC="0.1",
                                           VORN_HTTP_TIMEOUT="2")
            check_env = dict(load_env, VORN_API_KEY=None)
            source = None  # the folder the next round starts from (None: empty)
            floor_owed = None  # what the daemon must restart from at least
            reader_owed = None  # the highest vorn time a page reader computed
            used_deficit = 0  # requests the chain lost in a failed round (not owed again)
            # Past the first CUTS cuts, more only until the run has proved something (below): on a
            # busy machine the kill lands in a call now and then, whose record is then missing.
            for cut in range(4 * CUTS):
                if cut >= CUTS and figures["owed_floor"] and figures["matched_folder"]:
                    break
                workdir = os.path.join(self.top, f"cut{cut:02d}")
                if source is None:
                    os.mkdir(workdir)
                else:
                    shutil.copytree(source, workdir)
                initial = folder_files(workdir)
                log_path = workdir + ".log"
                page = os.path.join(self.top, f"page{cut:02d}")
                env = dict(load_env, LD_PRELOAD=self.shim, POWERCUT_SHIM_DIR=workdir,
                           POWERCUT_SHIM_LOG=log_path, VORN_SHM_FILE=page)
                delay = self.rng.uniform(*CUT_DELAY_SEC)
                with harness.Daemon(env, workdir=workdir) as d, \
                        harness.PageReaders(page, PAGE_READERS) as readers:
                    with harness.NowClients(d.port, CLIENTS) as clients:
                        time.sleep(max(0.0, d.started_at + delay - time.monotonic()))
                        moment = time.monotonic()
                        d.send_signal(signal.SIGKILL)
                        self.assertEqual(d.wait_exit(10), -signal.SIGKILL)
                    # The readers go on over the dead daemon's page until its limit.
                    computed, _ = readers.stop()
                if computed is not None:
                    reader_owed = max(reader_owed or computed, computed)
                figures["cuts"] += 1
                figures["answers"] += clients.answers
                sent = self.settled_requests(upstream)
                answered = clients.highest_before(moment - DURABLE_AFTER_SEC)
                if answered is not None:
                    figures["owed_floor"] += 1
                    floor_owed = max(floor_owed or answered, answered)
                used_owed = sent - used_deficit if harness.period_start_now() == period else None
                if sent > 0:
                    figures["owed_requests"] += 1

                records = read_log(log_path)
                figures["records"] += len(records)
                try:
                    model = FolderModel(workdir, initial).replay(records)
                except ModelError as e:
                    self.keep_top = True
                    raise ModelError(f"cut {cut}, seed {self.seed}: {e} (log {log_path})")
                # Nothing lost: the optimistic rebuild is the folder as the kill left it (unless
                # the kill came between a call and its record).
                optimistic = model.rebuild("optimistic", self.rng)
                actual = {name: content for name, (_, content) in folder_files(workdir).items()}
                figures["matched_folder"] += optimistic == actual

                next_source = None
                for how in ("pessimistic", "random", "optimistic"):
                    rebuilt = os.path.join(self.top, f"cut{cut:02d}-{how}")
                    files = optimistic if how == "optimistic" else model.rebuild(how, self.rng)
                    write_folder(rebuilt, files)
                    problems, facts, used_copy = self.check_rebuild(
                        rebuilt, check_env, floor_owed, used_owed, reader_owed)
                    figures["rebuilds"] += 1
                    figures["cache_file_lost"] += not facts["cache_whole"]
                    if problems:
                        self.keep_top = True
                        for kind, _ in problems:
                            kinds[f"{how}: {kind}"] = kinds.get(f"{how}: {kind}", 0) + 1
                        failures.append(
                            f"cut {cut} (after {delay:.2f} s), {how} rebuild, seed {self.seed}: "
                            + "; ".join(text for _, text in problems)
                            + f" [rebuilt folder kept: {rebuilt}; log {log_path}; files "
                            f"{sorted(files)}]")
                    else:
                        shutil.rmtree(rebuilt)
                    if how == "random":
                        next_source, next_facts, next_failed = used_copy, facts, bool(problems)
                    elif not problems:
                        shutil.rmtree(used_copy)
                if next_failed:
                    # Go on from what the next round's folder really holds, so that one lost
                    # floor or count is reported once, not again at every later cut.
                    floor_owed = next_facts.get("seeded")
                    reader_owed = next_facts.get("seeded")
                    if isinstance(next_facts.get("used"), int):
                        used_deficit = sent - next_facts["used"]
                if not self.keep_top:
                    os.remove(log_path)
                if source is not None and not self.keep_top:
                    shutil.rmtree(source)
                shutil.rmtree(workdir)
                source = next_source
            total_requests = upstream.stats()["requests"]

        elapsed = time.monotonic() - started
        print(f"  {figures['cuts']} cuts, {figures['rebuilds']} rebuilds checked in "
              f"{elapsed:.1f} s; {figures['owed_floor']} cuts owed a floor (an answer more than "
              f"{DURABLE_AFTER_SEC} s before the cut), {figures['owed_requests']} owed a request "
              f"count; {figures['answers']} /now answers, {total_requests} upstream requests, "
              f"{figures['records']} records; no whole cache file in "
              f"{figures['cache_file_lost']} rebuilds; the optimistic rebuild matched the killed "
              f"folder after {figures['matched_folder']} cuts", flush=True)
        if failures:
            shown = "\n".join(failures[:10])
            more = f"\n... and {len(failures) - 10} more" if len(failures) > 10 else ""
            tally = ", ".join(f"{kind} {n}" for kind, n in sorted(kinds.items()))
            self.fail(f"{len(failures)} of {figures['rebuilds']} rebuilds broke the contract "
                      f"(seed {self.seed}; {tally}):\n{shown}{more}")
        # The run proved something: some cut was owed a floor, and the record followed the
        # daemon's own files exactly in some cut (not in every one: a call the kill lands in
        # has happened without its record, and on a busy machine a save is under way most of
        # the time, so how many match depends on the machine, not on the daemon).
        self.assertGreater(figures["owed_floor"], 0, "no cut came after an answer was a second old")
        self.assertGreater(figures["owed_requests"], 0, "the daemon sent no request at all")
        self.assertGreater(figures["matched_folder"], 0,
                           "the shim's record never followed the daemon's files")


if __name__ == "__main__":
    unittest.main()
