"""Crash states of a recorded run, and what `quarn recover` makes of each.

A run of quarn under fslog.so leaves a log of every call that changed the
target root. `Model` replays it over the tree captured before the run and
keeps, for every object, what is durable and what is not yet, under a
pessimistic model of a power cut:

- The content of a file belongs to its inode (renames move inodes, not
  content) and is durable only once that inode was fsynced after the change.
  Until then the file may hold its durable content, any later version (one per
  write, truncation or stream flush), or zeros of its current length. A stream's
  content is seen only when it is flushed; the library may have written it a
  buffer at a time before, so each 4096-byte prefix counts as a version too.
- Permission bits are inode metadata: durable with the inode's fsync; until then
  any of the versions since the last one.
- A directory entry change (create, mkdir, rename, unlink, rmdir) is durable only
  once its directory was fsynced after it; a rename touches two entries, each
  durable with its own directory. Each change that is not durable independently
  persisted or not (a rename as one change), which allows more outcomes than a
  journalling file system's ordering would.
- A new inode exists with empty content and the bits it was created with;
  an inode that no surviving entry reaches is gone with everything in it.
- Names that are one inode before the run (hard links, `hard_links`) share
  its content and bits. Every inode belongs to the file system of the
  directory it was made in (`devices` names the mount points): syncfs makes
  only that file system durable. Nothing is keyed by inode number, which two
  file systems may both use.

For every prefix of the log (every call boundary) `crash_states` yields the
state with every undurable change lost, the one with every change kept, a few
random mixtures drawn with a fixed seed and, in a full sweep, every single
change flipped against both. `Checker` writes each distinct state into a fresh
directory, runs `quarn --root <dir> recover` there and compares the result
(types, bits, contents; the snapshot cache, the lock file and the history left out) with the
tree before and the tree after the run: it must be exactly one of them, but
for the new directories a rollback keeps ("kept-directories"): parents made
on the way to a destination, which no package lists and nothing journals, and
listed ones that still hold such a parent. With
durable_at_end, a cut after the run's last call must leave the tree after it:
the command has reported success by then. The history is judged on its own:
every line must read, and it must be the history before the run plus, when the
run added a line, that line exactly once, its result the one the recovery gave
("recovered: committed" or "recovered: rolled back" when the crash state holds
the marker `active`; "committed" when the run had finished; none when the
transaction never became active). A run that does not end in recovery
(a repository sync) gives its own `judge` of each crash state instead.

The logs of processes run one after the other (`read_logs`) replay as one, so
that what the first left unflushed may still be lost in a cut during the next.
A transaction stopped half-way and the `recover` after it are checked so, cut
only during the recovery (`cuts_from`): each crash state, recovered again,
must be exactly the tree before the transaction (`RolledBack`).

Run from the command line on a case directory saved by the tests:
    python3 replay.py CASE --quarn build/quarn [--samples N] [--full] [--durable-at-end]
"""
import argparse
import dataclasses
import hashlib
import json
import multiprocessing
import os
import pickle
import random
import shutil
import stat
import subprocess
import sys
import tempfile

O_ACCMODE = 0o3
O_RDONLY = 0
O_TRUNC = os.O_TRUNC

HISTORY = "var/lib/quarn/history.jsonl"
IGNORED = ("var/cache", "var/lib/quarn/lock", HISTORY)
INSTALLED_DB = "var/lib/quarn/installed.json"
ACTIVE = "var/lib/quarn/txn/active"

# The C library's stream buffer for a regular file (its st_blksize).
STREAM_BUFFER = 4096

# Verdicts.
BEFORE, AFTER, KEPT_DIRECTORIES, FAILED, INCONSISTENT, NOT_DURABLE = (
    "before", "after", "kept-directories", "recover-failed", "inconsistent",
    "undone-after-the-run")
BAD = (FAILED, INCONSISTENT, NOT_DURABLE)


class ModelError(Exception):
    """The log does not fit the model: an unseen change, a forbidden call, a
    path that does not exist. The replay cannot be trusted then."""


# Trees: relative path -> ("dir", bits) or ("file", bits, content).

def capture(root) -> dict:
    """Everything below root, links refused."""
    tree = {}
    top = os.fspath(root)
    for directory, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(directory, name)
            relative = os.path.relpath(full, top)
            st = os.lstat(full)
            bits = stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                tree[relative] = ("dir", bits)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    tree[relative] = ("file", bits, f.read())
            else:
                raise ModelError(f"{relative}: neither a file nor a directory")
    return tree


def hard_links(root) -> list:
    """The regular files below root that have several names there: a sorted list
    of each one's names."""
    groups = {}
    top = os.fspath(root)
    for directory, _dirs, files in os.walk(top):
        for name in files:
            full = os.path.join(directory, name)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                groups.setdefault((st.st_dev, st.st_ino), []).append(os.path.relpath(full, top))
    return sorted(sorted(names) for names in groups.values() if len(names) > 1)


def devices(root) -> dict:
    """The device of root (as "") and of every directory below it that lies on
    another file system than its parent."""
    top = os.fspath(root)
    found = {"": os.lstat(top).st_dev}
    for directory, dirs, _files in os.walk(top):
        here = os.lstat(directory).st_dev
        for name in dirs:
            full = os.path.join(directory, name)
            device = os.lstat(full).st_dev
            if device != here:
                found[os.path.relpath(full, top)] = device
    return found


def observable(tree: dict) -> dict:
    return {name: value for name, value in tree.items()
            if not any(name == skip or name.startswith(skip + "/") for skip in IGNORED)}


def difference(expected: dict, actual: dict, limit=12) -> str:
    lines = []
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            lines.append(f"missing {name}")
        elif name not in expected:
            lines.append(f"unexpected {name} {actual[name][:2]}")
        elif expected[name] != actual[name]:
            old, new = expected[name], actual[name]
            if old[:2] == new[:2]:
                what = f"content {len(old[2])} bytes -> {len(new[2])} bytes"
            else:
                what = f"{old[:2]} -> {new[:2]}"
            lines.append(f"changed {name}: {what}")
    more = len(lines) - limit
    return "; ".join(lines[:limit]) + (f"; and {more} more" if more > 0 else "")


def tree_key(tree: dict) -> bytes:
    digest = hashlib.sha256()
    for name in sorted(tree):
        value = tree[name]
        digest.update(name.encode() + b"\0" + value[0].encode() + b"%o" % value[1] + b"\0")
        if value[0] == "file":
            digest.update(hashlib.sha256(value[2]).digest())
    return digest.digest()


# The model.

class Inode:
    def __init__(self, kind, mode, content=b"", name="", device=None):
        self.kind = kind
        self.name = name        # where the program last saw it, for reports
        self.device = device    # the file system it lives on
        # Versions since the last flush: [0] is durable, [-1] is current.
        self.contents = [content]
        self.modes = [mode]
        if kind == "dir":
            self.entries = {}   # name -> Inode, as the running program sees it
            self.durable = {}   # name -> Inode, as it is on disk
            self.pending = []   # (unit, name, Inode or None), oldest first

    @property
    def content(self):
        return self.contents[-1]

    @property
    def mode(self):
        return self.modes[-1]


@dataclasses.dataclass
class Choice:
    """One thing that may or may not have persisted at a crash."""
    kind: str        # "entry", "content" or "mode"
    key: object      # the unit number, or the Inode
    options: int     # how many outcomes: 0 is the durable one
    kept: int        # the outcome with everything kept
    what: str        # description for reports


@dataclasses.dataclass
class Event:
    number: int      # position in the log, from 1
    call: str
    text: str        # the call and its paths, for reports


class Model:
    def __init__(self, root, initial: dict, links=(), devices=None):
        """links: groups of names of one inode; devices: the file systems (see
        devices()), or None when the run is known to stay on one."""
        self.root_path = os.path.normpath(os.fspath(root))
        self.devices = devices
        mounts = devices or {}
        self.root = Inode("dir", 0o755, device=mounts.get(""))
        shared = {name: group[0] for group in links for name in group}
        first = {}
        for name in sorted(initial, key=lambda n: n.count("/")):
            value = initial[name]
            parent, base = self.parent(name)
            if shared.get(name) in first:
                node = first[shared[name]]
            else:
                node = Inode(value[0], value[1], value[2] if value[0] == "file" else b"", name,
                             mounts.get(name, parent.device))
                if name in shared:
                    first[shared[name]] = node
            parent.entries[base] = parent.durable[base] = node
        self.fds = {}       # fd -> (Inode, writable, stream)
        self.units = {}     # unit number -> description
        self.next_unit = 1

    # Names.

    def relative(self, path):
        path = os.path.normpath(path)
        if path == self.root_path:
            return ""
        if not path.startswith(self.root_path + "/"):
            raise ModelError(f"path outside the root: {path}")
        return path[len(self.root_path) + 1:]

    def lookup(self, relative):
        node = self.root
        for part in filter(None, relative.split("/")):
            if node.kind != "dir" or part not in node.entries:
                raise ModelError(f"no such object in the model: {relative}")
            node = node.entries[part]
        return node

    def parent(self, relative):
        head, _, base = relative.rpartition("/")
        directory = self.lookup(head)
        if directory.kind != "dir" or not base:
            raise ModelError(f"bad parent of {relative}")
        return directory, base

    def change(self, halves, what):
        """One directory entry change, made of (directory, name, Inode or None)."""
        unit = self.next_unit
        self.next_unit += 1
        self.units[unit] = what
        for directory, name, node in halves:
            directory.pending.append((unit, name, node))
            if node is None:
                directory.entries.pop(name, None)
            else:
                directory.entries[name] = node

    # Content.

    @staticmethod
    def set_content(node, data):
        if data != node.content:
            node.contents.append(data)

    @staticmethod
    def set_mode(node, mode):
        if mode != node.mode:
            node.modes.append(mode)

    def descriptor(self, fd):
        if fd not in self.fds:
            raise ModelError(f"descriptor {fd} is not known to the model")
        return self.fds[fd]

    @staticmethod
    def flush_directory(node):
        for _unit, name, target in node.pending:
            if target is None:
                node.durable.pop(name, None)
            else:
                node.durable[name] = target
        node.pending = []

    def all_inodes(self):
        seen, stack, found = set(), [self.root], []
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            found.append(node)
            if node.kind == "dir":
                children = list(node.entries.values()) + list(node.durable.values())
                children += [t for _u, _n, t in node.pending if t is not None]
                stack.extend(children)
        return found

    # Replay.

    def apply(self, fields) -> str:
        """Applies one log record; returns its description, or None for a read-back
        that changed nothing."""
        call = fields[0]
        if call == "open":
            fd, flags, created, _ino, st_mode = (int(x) for x in fields[1:6])
            relative = self.relative(fields[6])
            writable = (flags & O_ACCMODE) != O_RDONLY
            kind = "dir" if stat.S_ISDIR(st_mode) else "file"
            if created:
                directory, name = self.parent(relative)
                if name in directory.entries:
                    raise ModelError(f"created {relative}, which the model has")
                node = Inode("file", stat.S_IMODE(st_mode), name=relative,
                             device=directory.device)
                self.change([(directory, name, node)], f"create {relative}")
            else:
                node = self.lookup(relative)
                if node.kind != kind:
                    raise ModelError(f"{relative} is a {kind}, the model has a {node.kind}")
                if writable and flags & O_TRUNC and kind == "file":
                    self.set_content(node, b"")
            self.fds[fd] = (node, writable, False)
            return f"open {relative}" + (" (create)" if created else "")
        if call == "stream":
            fd = int(fields[1])
            node, writable, _ = self.descriptor(fd)
            self.fds[fd] = (node, writable, True)
            return f"stream on fd {fd}"
        if call == "write":
            fd, offset = int(fields[1]), int(fields[2])
            data = bytes.fromhex(fields[3])
            node = self.descriptor(fd)[0]
            old = node.content
            new = old[:offset].ljust(offset, b"\0") + data + old[offset + len(data):]
            self.set_content(node, new)
            return f"write {len(data)} bytes at {offset} to fd {fd}"
        if call == "truncate":
            fd, length = int(fields[1]), int(fields[2])
            node = self.descriptor(fd)[0]
            self.set_content(node, node.content[:length].ljust(length, b"\0"))
            return f"truncate fd {fd} to {length}"
        if call == "snap":
            fd, st_mode = int(fields[1]), int(fields[2])
            if len(fields) < 4 or fields[3] == "unreadable":
                raise ModelError(f"content of fd {fd} could not be read back")
            data = bytes.fromhex(fields[3])
            node, _writable, stream = self.descriptor(fd)
            if stat.S_IMODE(st_mode) != node.mode:
                raise ModelError(f"fd {fd} has bits {st_mode:o} the log did not show")
            if data == node.content:
                return None
            if not stream:
                raise ModelError(f"fd {fd} holds content the log did not show")
            # The library may have written a full buffer at a time before the flush.
            if data.startswith(node.content):
                for end in range(len(node.content) // STREAM_BUFFER * STREAM_BUFFER
                                 + STREAM_BUFFER, len(data), STREAM_BUFFER):
                    self.set_content(node, data[:end])
            self.set_content(node, data)
            return f"stream writes to fd {fd} ({len(data)} bytes in all)"
        if call in ("fsync", "fdatasync"):
            fd = int(fields[1])
            node = self.descriptor(fd)[0]
            node.contents = [node.content]
            if call == "fsync":
                node.modes = [node.mode]
            if node.kind == "dir":
                self.flush_directory(node)
            return f"{call} fd {fd}"
        if call in ("syncall", "syncfs"):
            # syncfs makes durable only the file system of its descriptor.
            device = int(fields[2]) if call == "syncfs" and self.devices is not None else None
            for node in self.all_inodes():
                if device is not None and node.device != device:
                    continue
                node.contents, node.modes = [node.content], [node.mode]
                if node.kind == "dir":
                    self.flush_directory(node)
            return "sync" if call == "syncall" else f"syncfs of device {fields[2]}"
        if call == "close":
            fd = int(fields[1])
            self.descriptor(fd)
            del self.fds[fd]
            return f"close fd {fd}"
        if call == "exit":
            # Between the logs of two processes (read_logs): the first one's
            # descriptors are closed with it, which flushes nothing.
            self.fds.clear()
            return "the process ends"
        if call == "rename":
            source, destination = self.relative(fields[1]), self.relative(fields[2])
            from_dir, from_name = self.parent(source)
            to_dir, to_name = self.parent(destination)
            node = self.lookup(source)
            node.name = destination
            if (from_dir, from_name) != (to_dir, to_name):
                self.change([(from_dir, from_name, None), (to_dir, to_name, node)],
                            f"rename {source} -> {destination}")
            return f"rename {source} -> {destination}"
        if call == "link":
            source, destination = self.relative(fields[1]), self.relative(fields[2])
            to_dir, to_name = self.parent(destination)
            node = self.lookup(source)
            if node.kind == "dir" or to_name in to_dir.entries:
                raise ModelError(f"link {source} -> {destination} does not fit the model")
            self.change([(to_dir, to_name, node)], f"link {source} -> {destination}")
            return f"link {source} -> {destination}"
        if call in ("unlink", "rmdir"):
            relative = self.relative(fields[1])
            directory, name = self.parent(relative)
            node = self.lookup(relative)
            if (node.kind == "dir") != (call == "rmdir") or (node.kind == "dir" and node.entries):
                raise ModelError(f"{call} of {relative} does not fit the model")
            self.change([(directory, name, None)], f"{call} {relative}")
            return f"{call} {relative}"
        if call == "mkdir":
            relative = self.relative(fields[1])
            directory, name = self.parent(relative)
            if name in directory.entries:
                raise ModelError(f"mkdir of {relative}, which the model has")
            node = Inode("dir", stat.S_IMODE(int(fields[2])), name=relative,
                         device=directory.device)
            self.change([(directory, name, node)], f"mkdir {relative}")
            return f"mkdir {relative}"
        if call == "chmod":
            relative = self.relative(fields[1])
            self.set_mode(self.lookup(relative), int(fields[2]) & 0o7777)
            return f"chmod {relative} {int(fields[2]):o}"
        if call == "fchmod":
            fd = int(fields[1])
            self.set_mode(self.descriptor(fd)[0], int(fields[2]) & 0o7777)
            return f"fchmod fd {fd} {int(fields[2]):o}"
        raise ModelError(f"call that must not happen below the root: {' '.join(fields[:3])}")

    # Crash states.

    def choices(self) -> list:
        found = []
        units = []
        for node in self.all_inodes():
            if node.kind == "dir":
                units.extend(u for u, _n, _t in node.pending)
            if len(node.contents) > 1:
                options = len(node.contents) + (1 if node.content else 0)
                found.append(Choice("content", node, options, len(node.contents) - 1,
                                    f"content of {node.name}"))
            if len(node.modes) > 1:
                found.append(Choice("mode", node, len(node.modes), len(node.modes) - 1,
                                    f"bits {node.mode:o} of {node.name}"))
        for unit in sorted(set(units)):
            found.append(Choice("entry", unit, 2, 1, self.units[unit]))
        return found

    def state(self, outcome: dict, base_kept: bool, links=None) -> dict:
        """The tree a crash leaves when each choice has the outcome given, the
        others all lost (or all kept with base_kept). A list given as links gets
        the groups of names that are one file there."""
        def pick(kind, key, kept_index):
            value = outcome.get((kind, id(key) if kind != "entry" else key))
            if value is None:
                return kept_index if base_kept else 0
            return value

        tree = {}
        names = {}
        stack = [("", self.root)]
        seen = set()
        while stack:
            prefix, directory = stack.pop()
            if id(directory) in seen:
                raise ModelError("a directory is reachable twice")
            seen.add(id(directory))
            entries = dict(directory.durable)
            for unit, name, node in directory.pending:
                if pick("entry", unit, 1):
                    if node is None:
                        entries.pop(name, None)
                    else:
                        entries[name] = node
            for name, node in entries.items():
                relative = prefix + name
                mode = node.modes[pick("mode", node, len(node.modes) - 1)]
                if node.kind == "dir":
                    tree[relative] = ("dir", mode)
                    stack.append((relative + "/", node))
                else:
                    index = pick("content", node, len(node.contents) - 1)
                    data = (node.contents[index] if index < len(node.contents)
                            else bytes(len(node.content)))
                    tree[relative] = ("file", mode, data)
                    names.setdefault(id(node), []).append(relative)
        if links is not None:
            links.extend(sorted(sorted(group) for group in names.values() if len(group) > 1))
        return tree


def outcome_key(choice):
    return (choice.kind, choice.key if choice.kind == "entry" else id(choice.key))


def crash_states(model: Model, samples: int, rng: random.Random, full: bool):
    """(label, outcome, base_kept) for the crash states at the model's current point."""
    choices = model.choices()
    yield "all lost", {}, False
    if not choices:
        return
    yield "all kept", {}, True
    for n in range(samples):
        outcome = {outcome_key(c): rng.randrange(c.options) for c in choices}
        yield f"mixture {n}", outcome, False
    if full:
        for c in choices:
            yield f"only lost: {c.what}", {outcome_key(c): 0}, True
            if c.kind == "content" and c.options > len(c.key.contents):
                yield f"zeroed: {c.what}", {outcome_key(c): c.options - 1}, True
            yield f"only kept: {c.what}", {outcome_key(c): c.kept}, False


# Running recover.

def materialize(tree: dict, top, links=()):
    os.makedirs(top)
    directories = sorted((n for n, v in tree.items() if v[0] == "dir"), key=lambda n: n.count("/"))
    for name in directories:
        os.mkdir(os.path.join(top, name), 0o700)
    for name, value in tree.items():
        if value[0] == "file":
            fd = os.open(os.path.join(top, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                os.write(fd, value[2])
                os.fchmod(fd, value[1])
            finally:
                os.close(fd)
    for group in links:
        for name in group[1:]:
            os.unlink(os.path.join(top, name))
            os.link(os.path.join(top, group[0]), os.path.join(top, name))
    for name in reversed(directories):
        os.chmod(os.path.join(top, name), tree[name][1])


_worker = {}


def _setup_worker(binary, scratch, before, after, environment, judge=None, histories=(None, None)):
    _worker.update(binary=binary, scratch=scratch, before=before, after=after,
                   environment=environment, judge=judge, histories=histories)


def history_records(value) -> list:
    """The records of a captured history file (None: no file); ValueError when a
    line does not read or the file ends inside one."""
    if value is None:
        return []
    if value[0] != "file":
        raise ValueError("it is not a file")
    text = value[2].decode()
    if text and not text.endswith("\n"):
        raise ValueError("it ends inside a line")
    return [json.loads(line) for line in text.splitlines()]


def history_problem(found, before, after, verdict, active) -> str:
    """How the history after a recovery differs from what it must be (see the
    module's description), or ""."""
    try:
        result, earlier, run = (history_records(v) for v in (found, before, after))
    except ValueError as error:
        return f"the history does not read: {error}"
    expected = list(earlier)
    if run != earlier:
        own = dict(run[-1])
        if active:
            own["result"] = "recovered: " + ("committed" if verdict == AFTER else "rolled back")
        if active or verdict == AFTER:
            expected.append(own)
    if result != expected:
        return f"the history holds {result[len(earlier):]}, not {expected[len(earlier):]}"
    return ""


def nearest(result, before, after) -> str:
    """How a result differs from the nearer of the two trees."""
    apart = {name: sum(1 for n in set(tree) | set(result) if tree.get(n) != result.get(n))
             for name, tree in (("before", before), ("after", after))}
    name = min(apart, key=apart.get)
    return f"unlike {name}: " + difference(before if name == "before" else after, result)


def listed_paths(tree: dict) -> set:
    """The paths of every package entry in the tree's installed database."""
    item = tree.get(INSTALLED_DB)
    if item is None or item[0] != "file":
        return set()
    return {e["path"] for r in json.loads(item[2])["packages"] for e in r["manifest"]["files"]}


def kept_directories(result: dict, before: dict, after: dict) -> set:
    """The new directories of the tree after that a rollback leaves: parents
    made on the way to a destination that no package lists (they are not
    journaled), and listed ones that such a parent keeps from being empty."""
    listed = listed_paths(before) | listed_paths(after)
    new = sorted((n for n, v in result.items()
                  if n not in before and v[0] == "dir" and after.get(n) == v),
                 key=lambda n: -n.count("/"))
    kept = set()
    for name in new:
        children = [n for n in result if n.startswith(name + "/") and "/" not in n[len(name) + 1:]]
        if name not in listed or (children and all(n in kept for n in children)):
            kept.add(name)
    return kept


def classify(result: dict, before: dict, after: dict) -> str:
    if result == before:
        return BEFORE
    if result == after:
        return AFTER
    kept = kept_directories(result, before, after)
    if kept and {n: v for n, v in result.items() if n not in kept} == before:
        return KEPT_DIRECTORIES
    return INCONSISTENT


class RolledBack:
    """Judges a crash state of a rollback: `recover` run on it must succeed and
    leave exactly the tree before the transaction, with the same names of one
    file and no others. A rollback cut anywhere is finished by the next one."""

    def __init__(self, binary, before: dict, links=(), history=None):
        """history: the history file the rollback leaves, as captured."""
        self.binary = os.path.abspath(binary)
        self.before = observable(before)
        self.links = list(links)
        self.history = history

    def __call__(self, top, work):
        done = subprocess.run([self.binary, "--root", top, "recover"], cwd=work,
                              env=run_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, umask=0o022)
        if done.returncode != 0:
            message = done.stderr.decode(errors="replace").strip()
            return FAILED, f"status {done.returncode}: {message}"
        result = observable(capture(top))
        if result != self.before:
            return INCONSISTENT, "unlike before: " + difference(self.before, result)
        links = hard_links(top)
        if links != self.links:
            return INCONSISTENT, f"names of one file {links}, before {self.links}"
        history = capture(top).get(HISTORY)
        if history != self.history:
            return INCONSISTENT, (f"the history is {history and history[2]!r}, "
                                  f"not {self.history and self.history[2]!r}")
        return BEFORE, ""


def _check(tree, links=()):
    """Runs recover (or the judge) on one crash state; returns (verdict, detail)."""
    w = _worker
    base = tempfile.mkdtemp(dir=w["scratch"])
    try:
        top = os.path.join(base, "root")
        work = os.path.join(base, "work")
        materialize(tree, top, links)
        os.mkdir(work)
        if w["judge"] is not None:
            return w["judge"](top, work)
        done = subprocess.run([w["binary"], "--root", top, "recover"], cwd=work,
                              env=w["environment"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, umask=0o022)
        if done.returncode != 0:
            return FAILED, f"status {done.returncode}: {done.stderr.decode(errors='replace').strip()}"
        captured = capture(top)
        result = observable(captured)
        verdict = classify(result, w["before"], w["after"])
        detail = ""
        if verdict != BEFORE and verdict != AFTER:
            detail = nearest(result, w["before"], w["after"])
        if verdict in (BEFORE, AFTER, KEPT_DIRECTORIES):
            detail = history_problem(captured.get(HISTORY), *w["histories"], verdict,
                                     ACTIVE in tree)
            if detail:
                verdict = INCONSISTENT
        return verdict, detail
    finally:
        shutil.rmtree(base, ignore_errors=True)


def run_environment() -> dict:
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


@dataclasses.dataclass
class Failure:
    prefix: int          # calls replayed before the cut
    event: str           # the last call replayed
    label: str           # which crash state
    verdict: str
    detail: str
    lost: list = dataclasses.field(default_factory=list)  # minimal lost changes, when explained


@dataclasses.dataclass
class Report:
    log_entries: int = 0      # lines in the log
    calls: int = 0            # of them, calls of the program (the rest are read-backs)
    fsyncs: int = 0           # of the calls, fsync and fdatasync
    prefixes: int = 0         # cut points examined
    states: int = 0           # crash states checked
    distinct: int = 0         # of them, distinct trees run through recover
    verdicts: dict = dataclasses.field(default_factory=dict)   # verdict -> states
    failures: list = dataclasses.field(default_factory=list)   # first few, in log order
    events: dict = dataclasses.field(default_factory=dict)     # prefix -> its last call
    bad_by_prefix: dict = dataclasses.field(default_factory=dict)  # prefix -> failing states

    def bad(self) -> int:
        return sum(self.verdicts.get(n, 0) for n in BAD)

    def summary(self) -> str:
        counts = ", ".join(f"{k} {v}" for k, v in sorted(self.verdicts.items()))
        return (f"{self.log_entries} log entries ({self.calls} calls, {self.fsyncs} fsyncs), "
                f"{self.prefixes} prefixes, "
                f"{self.states} crash states ({self.distinct} distinct), "
                f"{self.bad()} inconsistent [{counts}]")


def read_log(path) -> list:
    records = []
    pids = set()
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            pids.add(fields[0])
            records.append(fields[1:])
    if len(pids) > 1:
        raise ModelError(f"the log holds calls of {len(pids)} processes")
    return records


def joined(*logs) -> list:
    """The records of processes run one after the other, as one log: an "exit"
    record after each but the last ends that process (its descriptors, nothing
    else). What a process left unflushed stays undurable in the next one."""
    records = []
    for n, log in enumerate(logs):
        if n:
            records.append(["exit"])
        records += log
    return records


def read_logs(paths) -> list:
    return joined(*(read_log(path) for path in paths))


class Checker:
    """Checks every crash state of one recorded run.

    links and devices describe the tree before the run (hard_links(), devices()).
    judge(root, work) -> (verdict, detail), when given, judges each crash state
    written out at root (work is an empty directory to run in) instead of
    `recover` and the comparison with the trees before and after.

    cuts_from: the number of log records replayed before the first cut, when
    only the end of the log is to be cut (of several logs, the last process)."""

    def __init__(self, binary, root, before: dict, after: dict, log: list, *, samples=2,
                 full=False, seed=1, jobs=None, scratch=None, keep_failures=5, links=(),
                 devices=None, judge=None, durable_at_end=False, cuts_from=0):
        self.binary = os.path.abspath(binary)
        self.root = root
        self.before_full = before
        self.after_full = after
        self.before = observable(before)
        self.after = observable(after)
        self.log = log
        self.samples = samples
        self.full = full
        self.seed = seed
        self.jobs = jobs or min(4, len(os.sched_getaffinity(0)))
        self.scratch = scratch
        self.keep_failures = keep_failures
        self.links = links
        self.devices = devices
        self.judge = judge
        self.durable_at_end = durable_at_end
        self.cuts_from = cuts_from

    def worker_arguments(self, scratch):
        return (self.binary, scratch, self.before, self.after, run_environment(), self.judge,
                (self.before_full.get(HISTORY), self.after_full.get(HISTORY)))

    def states(self):
        """(prefix, event, label, outcome, base_kept, model) in log order; the model is
        the live replay, valid only until the next item is drawn."""
        model = Model(self.root, self.before_full, self.links, self.devices)
        links = []
        if model.state({}, True, links) != self.before_full or links != list(self.links):
            raise ModelError("the model does not reproduce the tree before the run")
        rng = random.Random(self.seed)
        if self.cuts_from == 0:
            yield from ((0, "start", label, outcome, kept, model) for label, outcome, kept
                        in crash_states(model, self.samples, rng, self.full))
        prefix = 0
        for number, fields in enumerate(self.log, 1):
            text = model.apply(fields)
            # Read-backs are not calls of the program, but a stream's flush that
            # changed the content stands for the library's own write calls.
            if fields[0] == "stream" or text is None:
                continue
            prefix += 1
            if number < self.cuts_from:
                continue
            event = f"#{number} {text}"
            for label, outcome, kept in crash_states(model, self.samples, rng, self.full):
                yield prefix, event, label, outcome, kept, model
        final = model.state({}, True)
        if final != self.after_full:
            raise ModelError("the replayed run does not end in the tree after it: "
                             + difference(self.after_full, final))

    def final_verdict(self, verdict, detail, at_end):
        """A cut after the run's last call that undid the run counts as a failure
        when the run must be durable by its end."""
        if self.durable_at_end and at_end and verdict in (BEFORE, KEPT_DIRECTORIES):
            return NOT_DURABLE, "a cut after the run had ended left the state before it"
        return verdict, detail

    def run(self) -> Report:
        report = Report(log_entries=len(self.log),
                        calls=sum(1 for f in self.log if f[0] not in ("snap", "stream")),
                        fsyncs=sum(1 for f in self.log if f[0] in ("fsync", "fdatasync")))
        scratch = self.scratch or tempfile.mkdtemp(prefix="quarn-powerloss-")
        verdicts = {}      # tree key -> (verdict, detail)
        waiting = {}       # tree key -> async result
        occurrences = []   # (key, prefix, event, label)
        context = multiprocessing.get_context("fork")
        prefixes = set()
        with context.Pool(self.jobs, _setup_worker, self.worker_arguments(scratch)) as pool:
            for prefix, event, label, outcome, kept, model in self.states():
                prefixes.add(prefix)
                links = []
                tree = model.state(outcome, kept, links)
                key = tree_key(tree) + repr(links).encode()
                if key not in verdicts and key not in waiting:
                    waiting[key] = pool.apply_async(_check, (tree, links))
                occurrences.append((key, prefix, event, label))
                if len(waiting) > 256:
                    for k in list(waiting):
                        verdicts[k] = waiting.pop(k).get()
            for k in list(waiting):
                verdicts[k] = waiting.pop(k).get()
        if not self.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        report.prefixes = len(prefixes)
        report.states = len(occurrences)
        report.distinct = len(verdicts)
        last = max(prefixes)
        reported = set()
        for key, prefix, event, label in occurrences:
            verdict, detail = self.final_verdict(*verdicts[key], prefix == last)
            report.verdicts[verdict] = report.verdicts.get(verdict, 0) + 1
            report.events[prefix] = event
            if verdict in BAD:
                report.bad_by_prefix[prefix] = report.bad_by_prefix.get(prefix, 0) + 1
                if (key, verdict) not in reported and len(report.failures) < self.keep_failures:
                    reported.add((key, verdict))
                    report.failures.append(Failure(prefix, event, label, verdict, detail))
        return report

    def explain(self, failure: Failure) -> list:
        """The changes that must be lost, starting from everything kept at the
        failure's prefix, for the state to fail: a 1-minimal set found by putting
        back one lost change at a time."""
        model, outcome, kept = None, None, None
        for prefix, _event, label, o, k, m in self.states():
            if prefix == failure.prefix and label == failure.label:
                model, outcome, kept = m, dict(o), k
                break
        if model is None:
            return []
        choices = model.choices()
        # Outcome as a full assignment: for each choice, its index.
        full = {}
        for c in choices:
            value = outcome.get(outcome_key(c))
            full[outcome_key(c)] = (c.kept if kept else 0) if value is None else value
        scratch = tempfile.mkdtemp(prefix="quarn-powerloss-explain-")
        _setup_worker(*self.worker_arguments(scratch))
        bad = set(BAD) | ({BEFORE, KEPT_DIRECTORIES} if failure.verdict == NOT_DURABLE else set())

        def check(assignment):
            links = []
            tree = model.state(assignment, False, links)
            return _check(tree, links)

        try:
            for c in choices:
                k = outcome_key(c)
                if full[k] == c.kept:
                    continue
                trial = dict(full)
                trial[k] = c.kept
                if check(trial)[0] in bad:
                    full = trial
            lost = []
            for c in choices:
                index = full[outcome_key(c)]
                if index != c.kept:
                    lost.append(f"{c.what} (outcome {index} of {c.options}, kept is {c.kept})")
            verdict = check(full)
            return lost + [f"-> {verdict[0]}: {verdict[1]}"]
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def save_case(directory, root, before, after, log_path, links=(), devices=None,
              rollback_log=None):
    """Keeps what a later run of this script needs; rollback_log, the log of a
    `recover` run after the one logged, makes it a case of RolledBack."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "case.pickle"), "wb") as f:
        pickle.dump({"root": os.fspath(root), "before": before, "after": after,
                     "links": links, "devices": devices}, f)
    shutil.copyfile(log_path, os.path.join(directory, "fs.log"))
    if rollback_log is not None:
        shutil.copyfile(rollback_log, os.path.join(directory, "recover.log"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case")
    parser.add_argument("--quarn", required=True)
    parser.add_argument("--samples", type=int, default=8)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--durable-at-end", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--explain", action="store_true")
    options = parser.parse_args(argv)
    with open(os.path.join(options.case, "case.pickle"), "rb") as f:
        case = pickle.load(f)
    logs = [os.path.join(options.case, "fs.log")]
    judge, cuts_from = None, 0
    if os.path.exists(os.path.join(options.case, "recover.log")):
        # Only the rollback is cut, and it must end where the transaction began.
        cuts_from = len(read_log(logs[0])) + 1
        logs.append(os.path.join(options.case, "recover.log"))
        judge = RolledBack(options.quarn, case["before"], case.get("links", ()))
    checker = Checker(options.quarn, case["root"], case["before"], case["after"],
                      read_logs(logs), samples=options.samples,
                      full=options.full, seed=options.seed, links=case.get("links", ()),
                      devices=case.get("devices"), durable_at_end=options.durable_at_end,
                      judge=judge, cuts_from=cuts_from)
    report = checker.run()
    print(report.summary())
    for failure in report.failures:
        print(f"prefix {failure.prefix} after {failure.event}, {failure.label}: "
              f"{failure.verdict}: {failure.detail}")
        if options.explain:
            for line in checker.explain(failure):
                print("    lost " + line)
    return 1 if report.bad() else 0


if __name__ == "__main__":
    sys.exit(main())
