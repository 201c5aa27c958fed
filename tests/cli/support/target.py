"""A fresh target root and helpers to prepare what lies under it.

A Target owns one base directory with three entries:

    root/    the tree passed with --root
    work/    the working directory of every run; it must stay empty
    aside/   things the test keeps outside the root (link targets and the like)

After every run, `Target.run` checks that the run created nothing outside the
root: the working directory is still empty, the base directory holds nothing
new, and none of the live system's quarn paths changed.
"""
import contextlib
import fcntl
import os
import pwd
import shutil
import tempfile
from pathlib import Path

from . import process

# Paths of the live system that a run confined to its target root never touches.
LIVE_PATHS = ("/var/lib/quarn", "/var/cache/quarn", "/etc/quarn", "/usr/share/quarn",
              "/boot/vendrel.txt", "/boot/boot")

STATE_DIR = "var/lib/quarn"
LOCK_FILE = "var/lib/quarn/lock"
TXN_DIR = "var/lib/quarn/txn"


def live_snapshot() -> dict:
    snapshot = {}
    for name in LIVE_PATHS:
        try:
            st = os.lstat(name)
            snapshot[name] = (st.st_mode, st.st_ino, st.st_mtime_ns)
        except FileNotFoundError:
            snapshot[name] = None
    return snapshot


class Root:
    """A target root that files are written under by root-relative name: all that
    the fixture writers (configure, write_installed, spkg.place ...) need, so that
    they also prepare a root that no test made, such as a benchmark's."""

    def __init__(self, root):
        self.root = Path(root)

    def __str__(self):
        return str(self.root)

    def path(self, name) -> Path:
        """The absolute path of a root-relative name."""
        return self.root / name

    def write(self, name, data, mode=0o644) -> Path:
        """Writes a file under the root, creating its parent directories."""
        file = self.path(name)
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(file, mode)
        return file


class Target(Root):
    def __init__(self, base: Path, owner=None):
        """Sets up base (an empty directory); owner, a user name, gets root and work."""
        self.base = Path(base)
        super().__init__(self.base / "root")
        self.work = self.base / "work"
        self.aside = self.base / "aside"
        for directory in (self.root, self.work, self.aside):
            directory.mkdir()
        if owner is not None:
            entry = pwd.getpwnam(owner)
            for directory in (self.root, self.work):
                os.chown(directory, entry.pw_uid, entry.pw_gid)
        self.live = live_snapshot()

    def tree(self, top=None) -> list:
        """Every path below top (default the root), relative to it, sorted; links not followed."""
        top = Path(top) if top is not None else self.root
        found = []
        for directory, dirs, files in os.walk(top):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(directory, name), top))
        return sorted(found)

    def run(self, *args, root=True, user=None, env=None, input=None, ignored=(),
            timeout=process.DEFAULT_TIMEOUT) -> process.Result:
        """Runs quarn; root=True puts "--root <root>" before the arguments; the
        signals in ignored are ignored from its start."""
        argv = (["--root", str(self.root)] if root else []) + list(args)
        result = process.run_quarn(argv, cwd=self.work, user=user, env=env, input=input,
                                   ignored=ignored, timeout=timeout)
        self.check_confined(result)
        return result

    def run_on_terminal(self, *args, timeout=process.DEFAULT_TIMEOUT) -> process.Result:
        """Runs quarn with --root and standard error on a terminal (see
        process.run_quarn_on_terminal)."""
        result = process.run_quarn_on_terminal(["--root", str(self.root)] + list(args),
                                               cwd=self.work, timeout=timeout)
        self.check_confined(result)
        return result

    def check_confined(self, result):
        assert self.tree(self.work) == [], f"run wrote into its working directory\n{result}"
        assert sorted(os.listdir(self.base)) == ["aside", "root", "work"], \
            f"run wrote beside the target root\n{result}"
        assert live_snapshot() == self.live, f"run changed the live system\n{result}"


@contextlib.contextmanager
def shared_target(owner):
    """A Target in a directory every user can reach, with root and work owned by owner."""
    base = Path(tempfile.mkdtemp(prefix="quarn-test-"))
    try:
        os.chmod(base, 0o755)
        yield Target(base, owner=owner)
    finally:
        shutil.rmtree(base)


@contextlib.contextmanager
def hold_lock(target):
    """Holds the state lock of the target as another quarn run would."""
    target.path(STATE_DIR).mkdir(parents=True, exist_ok=True)
    fd = os.open(target.path(LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield fd
    finally:
        os.close(fd)


def long_root(base, length) -> str:
    """An absolute path of exactly length characters below base, in components of at most 200."""
    text = str(base)
    if length - len(text) < 2:
        raise ValueError(f"{base} leaves no room for a path of {length} characters")
    while len(text) < length:
        room = length - len(text) - 1
        part = room if room <= 200 else (200 if room >= 202 else room - 2)
        text += "/" + "d" * part
    return text
