"""`recover` on transaction directories built by hand with Python.

Each test lays out the live tree as an interrupted transaction left it, plus
var/lib/quarn/txn with databases, backups, journal and marker, runs
`quarn --root R recover`, and compares the exact output and the whole
resulting tree (types, permission bits, contents, link targets) with what it
must be. The last tests interrupt recovery itself with an LD_PRELOAD shim that
makes one file-system call fail, and check that the next recovery still ends
in the same consistent state.
"""
import os

import pytest

from support import LOCK_FILE, Target, assert_fails, hold_lock
from support.txn import (COMMITTED, DISCARDED, INSTALLED_DB, ROLLED_BACK, TXN_DIR, database,
                         entry, journal_text, shim_environment, snapshot, without,
                         write_transaction)

LOCK_BUSY = "another quarn operation is running or lock is unavailable"
UNFINISHED = "unfinished transaction: run quarn recover"
NO_REPOS = "no repositories configured; see quarn repo list"

OLD_DB = database(("app", "1.0.0-r1"), ("lib", "0.1.0-r0"))
NEW_DB = database(("app", "2.0.0-r1"), ("lib", "0.1.0-r0"))
# An installed database that is neither of the two: the commit has not happened.
OTHER_DB = database(("unrelated", "9.9.9-r9"))

# The lock file every locking run leaves behind.
LOCK = ("file", oct(0o600), b"")


def assert_succeeds(result, stderr):
    assert (result.status, result.stdout, result.stderr) == (0, b"", stderr), str(result)


def file(mode, content):
    return ("file", oct(mode), content)


def settled(before, changes=None):
    """The tree expected after recovery: before without the transaction directory,
    with the lock file, and with changes applied (None removes a path)."""
    tree = without(before, TXN_DIR)
    tree[LOCK_FILE] = LOCK
    for name, value in (changes or {}).items():
        if value is None:
            tree.pop(name, None)
        else:
            tree[name] = value
    return tree


# One transaction of eleven operations, in application order. Position n's
# backup, where it has one, is backup<n>.
JOURNAL = [
    entry("opt/data", True, 0o700, True),             # 0 directory that existed
    entry("usr/share/app", False, 0, True),           # 1 new directory ...
    entry("usr/share/app/data", False, 0, False),     # 2 ... and a new file in it
    entry("etc/app.conf", True, 0o640, False),        # 3 replaced file
    entry("usr/bin/tool", True, 0o775, False),        # 4 replaced file, bits changed
    entry("usr/lib/old.so", True, 0o644, False),      # 5 removed file
    entry("usr/share/busy", False, 0, True),          # 6 new directory, now holding a foreign file
    entry("usr/share/doc/new.txt", False, 0, False),  # 7 new file, interrupted in replace
    entry("usr/share/never", False, 0, True),         # 8 new directory, not yet made
    entry("usr/share/pending", False, 0, False),      # 9 new file, not yet installed
    entry("etc/other.conf", True, 0o600, False),      # 10 replaced file, not yet replaced
]
BACKUPS = {
    3: (b"old conf\n", 0o640),
    # The backup's own bits do not matter: the journal's mode is restored.
    4: (b"old tool\n", 0o600),
    5: (b"old lib\n", 0o644),
    10: (b"other\n", 0o600),
}


def interrupted(target, installed=OLD_DB, journal=None):
    """The live tree after operation 7 was cut short, with its transaction directory.

    installed is the text of installed.json before recovery (None: no file).
    """
    t = target
    t.write("opt/data/keep", "kept\n")
    os.chmod(t.path("opt/data"), 0o750)
    t.write("opt/data.quarn-tmp", "stray\n")
    t.write("usr/share/app/data", "app data\n")
    t.write("etc/app.conf", "new conf\n", mode=0o644)
    t.write("usr/bin/tool", "new tool\n", mode=0o755)
    t.write("usr/lib/old.so", "old lib\n")
    os.unlink(t.path("usr/lib/old.so"))
    t.write("usr/share/busy/foreign", "not ours\n")
    # replace() had made the parent and begun the temporary file.
    t.write("usr/share/doc/new.txt.quarn-tmp", "half")
    # A temporary name that is a link: the link goes, what it points to stays.
    t.write(t.aside / "precious", "outside\n")
    os.symlink("../../../aside/precious", t.path("usr/share/pending.quarn-tmp"))
    t.write("etc/other.conf", "other\n", mode=0o600)
    t.write("usr/share/unrelated", "untouched\n")
    if installed is not None:
        t.write(INSTALLED_DB, installed, mode=0o600)
    else:
        t.path("var/lib/quarn").mkdir(parents=True, exist_ok=True)
    write_transaction(t, journal=JOURNAL if journal is None else journal, old_db=OLD_DB,
                      new_db=NEW_DB, backups=BACKUPS)


def rolled_back(before):
    return settled(before, {
        "opt/data.quarn-tmp": None,
        "usr/share/app": None,
        "usr/share/app/data": None,
        "etc/app.conf": file(0o640, b"old conf\n"),
        "usr/bin/tool": file(0o775, b"old tool\n"),
        "usr/lib/old.so": file(0o644, b"old lib\n"),
        "usr/share/doc/new.txt.quarn-tmp": None,
        "usr/share/pending.quarn-tmp": None,
        INSTALLED_DB: file(0o600, OLD_DB.encode()),
    })


def committed(target, journal=None):
    """The live tree after every operation and the commit, before the clean-up."""
    t = target
    t.write("opt/data/keep", "kept\n")
    t.write("usr/share/app/data", "app data\n")
    t.write("etc/app.conf", "new conf\n", mode=0o644)
    t.write("usr/bin/tool", "new tool\n", mode=0o755)
    t.write("usr/lib/placeholder", "")
    t.write("usr/share/busy/foreign", "not ours\n")
    t.write("usr/share/doc/new.txt", "new text\n")
    t.path("usr/share/never").mkdir()
    t.write("usr/share/pending", "pending\n")
    t.write("etc/other.conf", "new other\n", mode=0o600)
    # A stray temporary name is not the business of a confirmed commit.
    t.write("usr/share/doc/new.txt.quarn-tmp", "half")
    t.write(INSTALLED_DB, NEW_DB, mode=0o600)
    write_transaction(t, journal=JOURNAL if journal is None else journal, old_db=OLD_DB,
                      new_db=NEW_DB, backups=BACKUPS)


def path_of_length(length):
    """A relative path of exactly length characters, in components the system accepts."""
    text = "opt/" + "a" * 250 + "/" + "b" * 250 + "/"
    return text + "c" * (length - len(text))


def recover_and_compare(target, stderr, expected_of, *args):
    before = snapshot(target.root)
    aside = snapshot(target.aside)
    assert_succeeds(target.run("recover", *args), stderr)
    assert snapshot(target.root) == expected_of(before)
    assert snapshot(target.aside) == aside


def test_no_transaction_directory(target):
    assert_succeeds(target.run("recover"), b"")
    assert target.tree() == ["var", "var/lib", "var/lib/quarn", "var/lib/quarn/lock"]


def staging_directory(target):
    # Everything but the marker; the live files it mentions were never touched.
    target.write("etc/app.conf", "live conf\n", mode=0o640)
    target.write("usr/share/app/data", "live data\n")
    target.write(INSTALLED_DB, OLD_DB, mode=0o600)
    write_transaction(target, journal=JOURNAL, old_db=OLD_DB, new_db=NEW_DB, backups=BACKUPS,
                      active=False)


def empty_directory(target):
    target.path(TXN_DIR).mkdir(parents=True)


def regular_file(target):
    target.write(TXN_DIR, "1")


def fifo(target):
    target.path(TXN_DIR).parent.mkdir(parents=True)
    os.mkfifo(target.path(TXN_DIR))


def link_to_missing(target):
    target.path(TXN_DIR).parent.mkdir(parents=True)
    os.symlink("missing", target.path(TXN_DIR))


def link_to_active_directory(target):
    # A complete active transaction, but outside the tree: only the link is ours.
    outside = target.aside / "txn"
    for name, text in (("journal.json", journal_text(JOURNAL)), ("old.db", OLD_DB),
                       ("new.db", NEW_DB), ("active", "1")):
        target.write(outside / name, text)
    target.write("etc/app.conf", "live conf\n")
    target.path(TXN_DIR).parent.mkdir(parents=True)
    os.symlink(outside, target.path(TXN_DIR))


@pytest.mark.parametrize("make", [staging_directory, empty_directory, regular_file, fifo,
                                  link_to_missing, link_to_active_directory],
                         ids=lambda f: f.__name__)
def test_without_marker_is_discarded(target, make):
    make(target)
    recover_and_compare(target, DISCARDED, settled)


@pytest.mark.parametrize("installed", [OLD_DB, None, OTHER_DB], ids=["old", "missing", "other"])
def test_interrupted_transaction_is_rolled_back(target, installed):
    interrupted(target, installed)
    if installed == OTHER_DB:
        os.chmod(target.path(INSTALLED_DB), 0o644)
    recover_and_compare(target, ROLLED_BACK, rolled_back)


def test_journal_with_white_space_and_other_key_order(target):
    entries = ",\n ".join(
        '{ "directory" : %s , "mode" : %d , "had_old" : %s , "path" : "%s" }'
        % (str(e["directory"]).lower(), e["mode"], str(e["had_old"]).lower(), e["path"])
        for e in JOURNAL)
    interrupted(target, journal='\n{ "operations" : [\n ' + entries + '\n], "format" : 1 }\n')
    recover_and_compare(target, ROLLED_BACK, rolled_back)


def test_boundary_entries_are_undone(target):
    long_path = path_of_length(511)
    target.write(long_path, "long\n")
    target.write("opt/wide", "wide now\n", mode=0o644)
    target.write("opt/closed", "closed now\n", mode=0o644)
    target.write(INSTALLED_DB, OLD_DB, mode=0o600)
    write_transaction(target, old_db=OLD_DB, new_db=NEW_DB, journal=[
        entry(long_path, False, 0, False),
        entry("opt/wide", True, 0o777, False),
        entry("opt/closed", True, 0, False),
    ], backups={1: (b"wide\n", 0o644), 2: (b"closed\n", 0o644)})
    recover_and_compare(target, ROLLED_BACK, lambda before: settled(before, {
        long_path: None,
        "opt/wide": file(0o777, b"wide\n"),
        "opt/closed": file(0, b"closed\n"),
    }))


@pytest.mark.parametrize("journal", [None, "not a journal", "missing"])
def test_committed_transaction_is_confirmed(target, journal):
    # The journal is not read once the commit is known to have happened.
    committed(target, journal=None if journal == "missing" else journal)
    if journal == "missing":
        os.unlink(target.path(f"{TXN_DIR}/journal.json"))
    recover_and_compare(target, COMMITTED, settled)


def test_new_database_equal_to_old_counts_as_committed(target):
    # A reinstall of the same version: new.db is the database as it was.
    target.write("etc/app.conf", "reinstalled\n", mode=0o644)
    target.write("usr/share/app/data", "fresh\n")
    target.write(INSTALLED_DB, OLD_DB, mode=0o600)
    write_transaction(target, old_db=OLD_DB, new_db=OLD_DB, journal=[
        entry("etc/app.conf", True, 0o640, False),
        entry("usr/share/app/data", False, 0, False),
    ], backups={0: (b"original\n", 0o640)})
    recover_and_compare(target, COMMITTED, settled)


# Bad journals, refused before any entry is undone.
JOURNAL_REFUSALS = [
    ("not json", "invalid or overly complex JSON"),
    ("", "invalid or overly complex JSON"),
    ("[]", "expected JSON object"),
    ('{"format":1,"operations":[],"extra":1}', "unsupported field extra"),
    ('{"format":2,"extra":1}', "unsupported field extra"),
    ('{"operations":[]}', "missing or invalid format"),
    ('{"format":"1","operations":[]}', "missing or invalid format"),
    ('{"format":-1,"operations":[]}', "missing or invalid format"),
    ('{"format":2,"operations":[]}', "invalid recovery journal"),
    ('{"format":1}', "invalid recovery operations"),
    ('{"format":1,"operations":{}}', "invalid recovery operations"),
    ('{"format":1,"operations":null}', "invalid recovery operations"),
    ('{"format":1,"operations":[{"path":"usr/share/last","path":"x","had_old":false,'
     '"mode":0,"directory":false}]}', "duplicate JSON field path"),
]


def transaction_with_last_entry(target, journal):
    """A rollback whose journal (text) may mention usr/share/last, a new file."""
    target.write("usr/share/last", "new\n")
    target.write(INSTALLED_DB, OTHER_DB, mode=0o644)
    write_transaction(target, journal=journal, old_db=OLD_DB, new_db=NEW_DB)


def assert_nothing_undone(target, message):
    before = snapshot(target.root)
    assert_fails(target.run("recover"), message)
    assert snapshot(target.root) == before | {LOCK_FILE: LOCK}


@pytest.mark.parametrize("text,message", JOURNAL_REFUSALS, ids=[m for _, m in JOURNAL_REFUSALS])
def test_bad_journal_undoes_nothing(target, text, message):
    transaction_with_last_entry(target, text)
    assert_nothing_undone(target, message)


def test_missing_journal_undoes_nothing(target):
    transaction_with_last_entry(target, None)
    journal = target.path(f"{TXN_DIR}/journal.json")
    assert_nothing_undone(target, f"read {journal}: No such file or directory")


def test_missing_new_database_undoes_nothing(target):
    transaction_with_last_entry(target, journal_text([entry("usr/share/last", False, 0, False)]))
    os.unlink(target.path(f"{TXN_DIR}/new.db"))
    new_db = target.path(f"{TXN_DIR}/new.db")
    assert_nothing_undone(target, f"hash {new_db}: No such file or directory")


FIRST = entry("usr/share/first", False, 0, False)
LAST = entry("usr/share/last", False, 0, False)
GOOD_MIDDLE = entry("usr/share/middle", False, 0, False)


def base_entry(**changes):
    e = dict(GOOD_MIDDLE)
    for key, value in changes.items():
        if value is ...:
            del e[key]
        else:
            e[key] = value
    return e


# Bad entries at position 1: the entry behind it (position 2) is undone first.
ENTRY_REFUSALS = [
    ("mode 512", base_entry(mode=512), "invalid recovery mode"),
    ("mode negative", base_entry(mode=-1), "missing or invalid mode"),
    ("mode text", base_entry(mode="420"), "missing or invalid mode"),
    ("mode fraction", base_entry(mode=1.5), "missing or invalid mode"),
    ("mode missing", base_entry(mode=...), "missing or invalid mode"),
    ("dot-dot", base_entry(path="usr/../etc/passwd"), "invalid recovery destination"),
    ("dot", base_entry(path="usr/./share/middle"), "invalid recovery destination"),
    ("absolute", base_entry(path="/etc/passwd"), "invalid recovery destination"),
    ("empty path", base_entry(path=""), "invalid recovery destination"),
    ("empty component", base_entry(path="usr//share"), "invalid recovery destination"),
    ("trailing slash", base_entry(path="usr/share/"), "invalid recovery destination"),
    ("space", base_entry(path="usr/share/a b"), "invalid recovery destination"),
    ("path 512", base_entry(path=path_of_length(512)), "missing or invalid path"),
    ("path number", base_entry(path=7), "missing or invalid path"),
    ("path missing", base_entry(path=...), "missing or invalid path"),
    ("extra key", base_entry(source="/tmp/x"), "unsupported field source"),
    ("remove key", base_entry(remove=True), "unsupported field remove"),
    ("had_old number", base_entry(had_old=1), "invalid recovery flags"),
    ("directory null", base_entry(directory=None), "invalid recovery flags"),
    ("directory text", base_entry(directory="false"), "invalid recovery flags"),
    ("had_old missing", base_entry(had_old=...), "invalid recovery flags"),
    ("not an object", "usr/share/middle", "expected JSON object"),
    ("array", [], "expected JSON object"),
    # One problem reported, the first in the order keys, path, flags, mode.
    ("key before path", base_entry(path="../x", extra=1), "unsupported field extra"),
    ("path before flags", base_entry(path="../x", had_old=1), "invalid recovery destination"),
    ("flags before mode", base_entry(had_old=1, mode=512), "invalid recovery flags"),
]


def bad_entry_transaction(target, middle, backups=None):
    target.write("usr/share/first", "first\n")
    target.write("usr/share/last", "last\n")
    target.write(INSTALLED_DB, OTHER_DB, mode=0o644)
    write_transaction(target, journal=[FIRST, middle, LAST], old_db=OLD_DB, new_db=NEW_DB,
                      backups=backups)


def assert_stops_after_last(target, message):
    """Recovery fails with message after undoing only the last entry, keeping the
    transaction directory; a second attempt with the entry repaired finishes."""
    before = snapshot(target.root)
    aside = snapshot(target.aside)
    assert_fails(target.run("recover"), message)
    stopped = before | {LOCK_FILE: LOCK}
    del stopped["usr/share/last"]
    assert snapshot(target.root) == stopped
    assert snapshot(target.aside) == aside
    return stopped


@pytest.mark.parametrize("middle,message", [c[1:] for c in ENTRY_REFUSALS],
                         ids=[c[0] for c in ENTRY_REFUSALS])
def test_bad_entry_stops_after_entries_behind_it(target, middle, message):
    bad_entry_transaction(target, middle)
    stopped = assert_stops_after_last(target, message)
    target.write(f"{TXN_DIR}/journal.json", journal_text([FIRST, GOOD_MIDDLE, LAST]))
    assert_succeeds(target.run("recover"), ROLLED_BACK)
    assert snapshot(target.root) == settled(stopped, {
        "usr/share/first": None, INSTALLED_DB: file(0o600, OLD_DB.encode())})


def link_parent(target, name="usr/share/link"):
    """name becomes a link to aside/out, which holds f, f.quarn-tmp and an empty d."""
    out = target.aside / "out"
    target.write(out / "f", "outside file\n")
    target.write(out / "f.quarn-tmp", "outside temporary\n")
    (out / "d").mkdir()
    target.path(name).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(out, target.path(name))


def deep_link_parent(target):
    out = target.aside / "deep"
    target.write(out / "share/f", "outside file\n")
    target.path("usr").mkdir(parents=True, exist_ok=True)
    os.symlink(out, target.path("usr/link"))


def file_parent(target):
    target.write("usr/share/plain", "a file\n")


def directory_temporary(target):
    target.write("usr/share/middle.quarn-tmp/inner", "x")


def directory_at_new_file(target):
    target.write("usr/share/middle/inner", "x")


def empty_directory_at_new_file(target):
    target.path("usr/share/middle").mkdir(parents=True)


def file_at_new_directory(target):
    target.write("usr/share/middle", "a file\n")


# Entries at position 1 whose destination recovery must not or cannot undo.
DESTINATION_REFUSALS = [
    ("new file below link", link_parent, entry("usr/share/link/f", False, 0, False),
     "symlink/non-directory in destination {root}/usr/share/link"),
    ("new directory below link", link_parent, entry("usr/share/link/d", False, 0, True),
     "symlink/non-directory in destination {root}/usr/share/link"),
    ("replaced file below link", link_parent, entry("usr/share/link/f", True, 0o644, False),
     "symlink/non-directory in destination {root}/usr/share/link"),
    ("first offending prefix", deep_link_parent, entry("usr/link/share/f", False, 0, False),
     "symlink/non-directory in destination {root}/usr/link"),
    ("below a file", file_parent, entry("usr/share/plain/f", False, 0, False),
     "symlink/non-directory in destination {root}/usr/share/plain"),
    ("temporary directory", directory_temporary, GOOD_MIDDLE,
     "recover temporary {root}/usr/share/middle.quarn-tmp"),
    ("directory at new file", directory_at_new_file, GOOD_MIDDLE,
     "recover unlink {root}/usr/share/middle"),
    ("empty directory at new file", empty_directory_at_new_file, GOOD_MIDDLE,
     "recover unlink {root}/usr/share/middle"),
    ("file at new directory", file_at_new_directory, entry("usr/share/middle", False, 0, True),
     "recover directory {root}/usr/share/middle"),
]


@pytest.mark.parametrize("make,middle,message", [c[1:] for c in DESTINATION_REFUSALS],
                         ids=[c[0] for c in DESTINATION_REFUSALS])
def test_destination_refusal_stops_after_entries_behind_it(target, make, middle, message):
    make(target)
    bad_entry_transaction(target, middle, backups={1: (b"backup\n", 0o644)})
    assert_stops_after_last(target, message.format(root=target.root))


def many_files(target, count):
    """A rollback of count operations: new files, except that the first and the last
    replaced a file whose backup is backup0 and backup<count-1>."""
    last = count - 1
    entries = [entry(f"opt/many/f{k}", k in (0, last), 0o644 if k in (0, last) else 0, False)
               for k in range(count)]
    for k in range(count):
        target.write(f"opt/many/f{k}", f"new {k}\n")
    target.write(INSTALLED_DB, OTHER_DB, mode=0o644)
    write_transaction(target, journal=entries, old_db=OLD_DB, new_db=NEW_DB,
                      backups={0: (b"old first\n", 0o644), last: (b"old last\n", 0o644)})


JOURNAL_ENTRY_LIMIT = 65536


def test_journal_at_the_entry_limit_is_undone(target):
    many_files(target, JOURNAL_ENTRY_LIMIT)
    last = JOURNAL_ENTRY_LIMIT - 1
    expected = {f"opt/many/f{k}": None for k in range(1, last)}
    expected["opt/many/f0"] = file(0o644, b"old first\n")
    expected[f"opt/many/f{last}"] = file(0o644, b"old last\n")
    expected[INSTALLED_DB] = file(0o600, OLD_DB.encode())
    recover_and_compare(target, ROLLED_BACK, lambda before: settled(before, expected))


def test_journal_over_the_entry_limit_undoes_nothing(target):
    many_files(target, JOURNAL_ENTRY_LIMIT + 1)
    assert_nothing_undone(target, "recovery operation limit")


def rollback_kind(target):
    interrupted(target)


@pytest.mark.parametrize("make", [rollback_kind, staging_directory, committed],
                         ids=["rollback", "staging", "committed"])
def test_unfinished_transaction_refusal_ends_with_recover(target, make):
    make(target)
    assert_fails(target.run("update"), UNFINISHED)
    assert target.run("recover").status == 0
    assert_fails(target.run("update"), NO_REPOS)


def test_recover_dry_run_still_locks(target):
    interrupted(target)
    before = snapshot(target.root)
    with hold_lock(target):
        assert_fails(target.run("recover", "--dry-run"), LOCK_BUSY)
    assert snapshot(target.root) == before | {LOCK_FILE: LOCK}


def test_recover_dry_run_still_rolls_back(target):
    interrupted(target)
    recover_and_compare(target, ROLLED_BACK, rolled_back, "--dry-run")


# Interrupted recovery. For each selection of calls, the first run counts how
# many such calls a recovery makes; then, on a fresh copy of the same
# transaction each time, the n-th one fails, and a second recovery without the
# shim must reach exactly the state of an uninterrupted one.

INTERRUPTIONS = {
    "rollback": (interrupted, ROLLED_BACK, rolled_back),
    "committed": (committed, COMMITTED, settled),
}
# Files a marker needs beside it, as they were written.
NEEDED = ("active", "old.db", "new.db", "journal.json", "backup3", "backup4", "backup5",
          "backup10")


def fresh(tmp_path, name, build):
    base = tmp_path / name
    base.mkdir()
    made = Target(base)
    build(made)
    return made


def assert_one_failure_line(result, message):
    """Success, or status 1 with one failure line, after the progress line if the
    clean-up was what failed."""
    if result.status == 0:
        assert (result.stdout, result.stderr) == (b"", message), str(result)
        return
    lines = result.stderr.splitlines(keepends=True)
    assert result.status == 1 and result.stdout == b"" and lines, str(result)
    assert lines[-1].startswith(b"quarn: ") and lines[-1].endswith(b"\n"), str(result)
    assert lines[:-1] in ([], [message]), str(result)


def assert_marker_complete(target, before):
    """While the marker exists, so does everything recovery reads, unchanged."""
    txn = target.path(TXN_DIR)
    if not os.path.lexists(txn / "active"):
        return
    now = snapshot(txn)
    for name in NEEDED:
        assert now.get(name) == before[f"{TXN_DIR}/{name}"], \
            f"marker left without an intact {name}"


@pytest.mark.parametrize("scenario,calls", [
    ("rollback", "unlink,unlinkat,rmdir"),
    ("rollback", "rename,renameat"),
    ("rollback", "fsync"),
    ("committed", "unlink,unlinkat,rmdir"),
    ("committed", "fsync"),
])
def test_interrupted_recovery_recovers(tmp_path, faultshim, scenario, calls):
    build, message, expected_of = INTERRUPTIONS[scenario]
    counting = fresh(tmp_path, "count", build)
    before = snapshot(counting.root)
    report = tmp_path / "count.calls"
    result = counting.run("recover", env=shim_environment(faultshim, calls, 0, report))
    assert_succeeds(result, message)
    assert snapshot(counting.root) == expected_of(before)
    points = report.read_text().splitlines() if report.exists() else []
    assert points, f"the shim saw no call of {calls}"

    for n in range(1, len(points) + 1):
        made = fresh(tmp_path, f"fail{n}", build)
        before = snapshot(made.root)
        aside = snapshot(made.aside)
        log = tmp_path / f"fail{n}.calls"
        first = made.run("recover", env=shim_environment(faultshim, calls, n, log))
        calls_made = log.read_text().splitlines()
        assert len(calls_made) >= n, \
            f"call {n} ({points[n - 1]}) was not made\n{first}"
        assert_one_failure_line(first, message)
        assert_marker_complete(made, before)
        second = made.run("recover")
        assert second.status == 0 and second.stdout == b"" and \
            second.stderr in (message, DISCARDED, b""), f"after {calls_made[n - 1]}\n{second}"
        assert snapshot(made.root) == expected_of(before), f"after {calls_made[n - 1]}"
        assert snapshot(made.aside) == aside
