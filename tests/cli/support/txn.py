"""Transaction directories built by hand, whole-tree snapshots, and the fault shim.

Everything here is written with Python's json and os, the way an interrupted
transaction would have left it: databases in the writer's compact format,
journal.json in the journal's format, backups, and the marker `active`.
"""
import json
import os
import stat
from pathlib import Path

from .preload import preload_environment

# INSTALLED_DB is offered here too, beside the other files a transaction changes.
from .installed import INSTALLED_DB, installed_entry  # noqa: F401
from .target import TXN_DIR

# The lines that end a transaction or its recovery.
COMPLETE = b"Transaction complete\n"
ROLLED_BACK = b"Interrupted transaction rolled back\n"
COMMITTED = b"Committed transaction recovered\n"
DISCARDED = b"Removed unapplied staging transaction\n"



def database_text(entries) -> str:
    """An installed database exactly as quarn's writer lays it out."""
    records = ",".join(
        '{"source":"%s","explicit":%s,"manifest":%s}'
        % (e["source"], "true" if e["explicit"] else "false",
           json.dumps(e["manifest"], separators=(",", ":")))
        for e in entries)
    return '{"format":1,"packages":[' + records + "]}\n"


def database(*packages) -> str:
    """A database of (name, version) pairs, each installed explicitly from "main"."""
    return database_text([installed_entry(name, version) for name, version in packages])


def entry(path, had_old, mode, directory) -> dict:
    """One journal entry, keys in the order the journal writer uses."""
    return {"path": path, "had_old": had_old, "mode": mode, "directory": directory}


def journal_text(entries) -> str:
    """A journal as written before the first operation: compact, no final newline."""
    items = ",".join(json.dumps(e, separators=(",", ":")) for e in entries)
    return '{"format":1,"operations":[' + items + "]}"


def write_transaction(target, *, journal, old_db, new_db, backups=None, active=True,
                      staging=True) -> Path:
    """Creates var/lib/quarn/txn as the engine leaves it once the journal is written.

    journal is a list of entries or the raw text; old_db and new_db are database
    texts (None leaves the file out); backups maps an operation's position to
    (content, mode). With staging, a downloaded archive and a staged file are
    there too, as they would be.
    """
    directory = target.path(TXN_DIR)
    directory.mkdir(parents=True)
    if staging:
        target.write(f"{TXN_DIR}/package0.spkg", b"archive bytes")
        target.write(f"{TXN_DIR}/pkg0/f0", b"staged content")
    for name, text in (("old.db", old_db), ("new.db", new_db)):
        if text is not None:
            target.write(f"{TXN_DIR}/{name}", text, mode=0o644)
    for n, (content, mode) in (backups or {}).items():
        target.write(f"{TXN_DIR}/backup{n}", content, mode=mode)
    if journal is not None:
        text = journal if isinstance(journal, str) else journal_text(journal)
        target.write(f"{TXN_DIR}/journal.json", text, mode=0o644)
    if active:
        target.write(f"{TXN_DIR}/active", b"1", mode=0o600)
    return directory


def describe(path: Path):
    """What one path is, without following a final link: type, bits, content or target."""
    st = os.lstat(path)
    bits = stat.S_IMODE(st.st_mode)
    if stat.S_ISDIR(st.st_mode):
        return ("dir", oct(bits))
    if stat.S_ISREG(st.st_mode):
        return ("file", oct(bits), path.read_bytes())
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    return ("other", stat.S_IFMT(st.st_mode), oct(bits))


def snapshot(top) -> dict:
    """Every path below top, relative to it, mapped to describe(); links not followed."""
    top = Path(top)
    found = {}
    for directory, dirs, files in os.walk(top):
        for name in dirs + files:
            full = Path(directory) / name
            found[os.path.relpath(full, top)] = describe(full)
    return found


def without(tree: dict, prefix: str) -> dict:
    """The snapshot with prefix and everything below it left out."""
    return {k: v for k, v in tree.items() if k != prefix and not k.startswith(prefix + "/")}


def shim_environment(shim, calls, fail_at, report) -> dict:
    """Variables that load the shim: the fail_at-th call (0: none) of calls fails with
    EIO; every counted call is logged to report."""
    variables = {"FAULTSHIM_CALLS": calls, "FAULTSHIM_LOG": report}
    if fail_at:
        variables.update(FAULTSHIM_AT=fail_at, FAULTSHIM_ACTION="EIO")
    return preload_environment(shim, **variables)
