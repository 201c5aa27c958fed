"""States that quarn must never be driven into: ones it cannot leave by itself,
where every command refuses and only repair by hand helps.

Each test reproduces one way there, through the binary: a hostile or careless
package publisher (a database too large to read back, files below files,
reserved names, configuration directories), interruptions (a crash while the
snapshot cache is written, a signal while a transaction or `recover` runs,
output that nobody reads) and separate file systems that fill up or are
read-only. Each checks that the command is refused before anything changes, or
that the rollback or the transaction finishes and the exit status says which,
and that the next `recover` and the next ordinary command succeed.
"""
import os
import shutil
import signal
import subprocess
import time

import pytest

from support import (Raw, Repository, Target, assert_fails, build_library, compact, configure,
                     mounts, preload_environment, spkg, state_difference, tree_state)
from support.lines import assert_tree
from support.process import start_quarn
from support.spkg import DIR, Dir, File, config, package
from support.txn import COMPLETE, DISCARDED, INSTALLED_DB, ROLLED_BACK, TXN_DIR

NO_SPACE = "insufficient disk space for staging and rollback"
WARNING = b"Warning: interrupted transaction pending; run quarn recover\n"


@pytest.fixture
def repository(make_repository):
    return make_repository(archive=spkg.archive)


def offer(target, repository, generation, packages):
    repository.publish(generation, packages)
    configure(target, repository)
    result = target.run("update")
    assert result.status == 0, str(result)


FIRST = package("first", "1.0.0-r1", {"usr/share/first": "first\n"})


def offer_on_a_used_system(target, repository, packages):
    """Offers the packages on a system where one package is installed already, so
    that the database and usr/share exist before the test's command: a rollback
    restores the database as it was and keeps the directories it did not journal."""
    offer(target, repository, 1, [FIRST] + packages)
    result = target.run("install", "first", "--yes")
    assert result.status == 0, str(result)


def assert_refused(result, message):
    """Exit 1 with the failure as the last line (change and plan lines may come first)."""
    assert (result.status, result.stdout) == (1, b""), str(result)
    assert result.stderr.endswith(f"quarn: {message}\n".encode()), str(result)
    assert result.stderr.count(b"quarn: ") == 1, str(result)


def assert_usable(target, *command):
    """Nothing is left to recover, and an ordinary command then works."""
    recovered = target.run("recover")
    assert (recovered.status, recovered.stdout, recovered.stderr) == (0, b"", b""), str(recovered)
    for args in (["ls", "-i"], ["verify"]):
        result = target.run(*args)
        assert result.status == 0 and WARNING not in result.stderr, str(result)
    if command:
        result = target.run(*command, "--yes")
        assert result.status == 0 and result.stdout.endswith(COMPLETE), str(result)


def pattern(size, seed) -> bytes:
    return bytes((i * 31 + seed) % 251 for i in range(size))


# A database too large to be read back is never committed.

INSTALLED_DB_LIMIT = 268435456

def padded_index(repository, generation, m, padding) -> bytes:
    """The index of one package whose manifest text carries `padding` spaces, which
    quarn keeps verbatim in its database."""
    document = repository.index_document(generation, [m])
    text = compact(document)
    head = b'"manifest":{'
    assert text.count(head) == 1
    return text.replace(head, head + b" " * padding)


def test_database_that_would_outgrow_its_reader_is_refused(target, make_repository):
    # Each manifest fits in an index of its own repository; four of them fit in
    # a database, five not.
    for name in "abcde":
        repository = make_repository(f"r{name}", archive=spkg.archive)
        m = package(name, "1.0.0-r1", {f"usr/share/{name}": f"{name}\n"})
        repository.publish(1, index=padded_index(repository, 1, m,
                                                 INSTALLED_DB_LIMIT // 5 + 100_000))
        configure(target, repository)
    assert target.run("update").status == 0
    assert target.run("install", "a", "b", "c", "d", "--yes").status == 0
    before = tree_state(target)
    for args in (["install", "e", "--yes"], ["install", "e", "--dry-run"]):
        result = target.run(*args)
        assert_refused(result, "installed database would be too large")
        assert b"Fetching" not in result.stderr, str(result)
        assert_tree(target, before)
    assert os.path.getsize(target.path(INSTALLED_DB)) < INSTALLED_DB_LIMIT
    assert_usable(target, "remove", "a")


# Files below files, reserved names and configuration directories.

@pytest.mark.parametrize("files,message", [
    ({"usr/share/x": "top\n", "usr/share/x/y": "below\n"},
     "destination below a planned file: usr/share/x/y"),
    ({"usr/share/x/y": "below\n", "usr/share/x": "top\n"},
     "destination below a planned file: usr/share/x/y"),
], ids=["file first", "file last"])
def test_file_below_a_planned_file_is_refused(target, repository, files, message):
    offer(target, repository, 1, [package("x", "1.0.0-r1", files)])
    before = tree_state(target)
    assert_refused(target.run("install", "x", "--yes"), message)
    assert_tree(target, before)
    assert_usable(target)


SH_1 = package("sh", "1.0.0-r1", {"bin/sh": "shell 1\n"})
SH_2 = package("sh", "2.0.0-r1", {"bin/sh": "shell 2\n"})
SQUATTER = package("squatter", "1.0.0-r1", {"bin/sh.quarn-tmp": "mine\n"})
CONF_DIR = package("conf", "1.0.0-r1", {"etc/conf.d": Dir(0o755)})
CONF_DIR["files"][0]["config"] = True


@pytest.mark.parametrize("bad,message", [
    (SQUATTER, "reserved package path bin/sh.quarn-tmp"),
    (package("squatter", "1.0.0-r1", {"etc/sh.conf.quarn-new": "mine\n"}),
     "reserved package path etc/sh.conf.quarn-new"),
    (CONF_DIR, "config flag on directory etc/conf.d"),
], ids=["temporary name", "companion name", "configuration directory"])
def test_index_with_a_blocking_manifest_is_refused(target, repository, bad, message):
    offer(target, repository, 1, [SH_1])
    repository.publish(2, [SH_2, bad])
    assert_refused(target.run("update"), message)
    # The refused generation is not taken: generation 1 still installs.
    assert_usable(target, "install", "sh")


def test_installed_record_with_a_reserved_name_can_still_be_removed(target, repository):
    """A system that installed such a package earlier stays readable, and the package
    can be removed; then the neighbour upgrades again."""
    spkg.place(target, [("main", True, SH_1), ("main", True, SQUATTER)])
    offer(target, repository, 1, [SH_2])
    result = target.run("ls", "-i")
    assert result.status == 0 and b"squatter" in result.stdout, str(result)
    assert_refused(target.run("upgrade", "sh", "--yes"), "unmanaged temporary destination exists: "
                 f"{target.path('bin/sh.quarn-tmp')}")
    result = target.run("remove", "squatter", "--yes")
    assert result.status == 0, str(result)
    assert_usable(target, "upgrade", "sh")
    assert target.path("bin/sh").read_bytes() == b"shell 2\n"


# Rollback removes the directories it journaled, whatever their order.

def test_rollback_removes_new_directories_listed_after_their_files(target, repository):
    offer_on_a_used_system(target, repository, [package("x", "1.0.0-r1", {
        "usr/share/x/a/f": "f\n", "usr/share/x/a": DIR, "usr/share/x": Dir(0o700)})])
    before = tree_state(target)
    for stop in (1, 2, 3):
        result = target.run("install", "x", "--yes", env={"QUARN_TEST_STOP_AFTER": str(stop)})
        assert result.status == 99, str(result)
        recovered = target.run("recover")
        assert (recovered.status, recovered.stderr) == (0, ROLLED_BACK), str(recovered)
        assert_tree(target, before, f"stopped after {stop}")
    assert_usable(target, "install", "x")


# Separate small file systems: full, and read-only.

USR_SIZE = 4 * 1024 * 1024
MIB = 1024 * 1024
# In the upgrade: `a` is replaced, `c` (new) is too large for what is left on
# usr/, `d` comes after the failure and is never touched.
V1 = package("big", "1.0.0-r1", {
    "usr/share/big": DIR,
    "usr/share/big/a": File(pattern(MIB, 1)),
    "usr/share/big/d": File(pattern(MIB, 2)),
})
V2 = package("big", "2.0.0-r1", {
    "usr/share/big": DIR,
    "usr/share/big/a": File(pattern(MIB, 3)),
    "usr/share/big/c": File(pattern(3 * MIB, 4)),
    "usr/share/big/d": File(pattern(MIB, 5)),
})


@pytest.fixture
def small_usr(target):
    with mounts.separate_filesystems(target.root, {"usr": USR_SIZE}):
        yield target


@pytest.fixture(scope="module")
def statvfs_shim(tmp_path_factory):
    return build_library("statvfsshim.c", tmp_path_factory.mktemp("statvfs"))


def passing_space_check(statvfs_shim, directory="/usr/share/big"):
    """The free-space check of usr/ (asked about `directory`) sees plenty: the space
    goes while applying."""
    return preload_environment(statvfs_shim, STATVFS_SUFFIX=directory,
                               STATVFS_BAVAIL="100000000")


def installed_v1(target, repository):
    offer(target, repository, 1, [V1])
    assert target.run("install", "big", "--yes").status == 0
    repository.publish(2, [V1, V2])
    assert target.run("update").status == 0
    return tree_state(target)


def test_upgrade_too_large_for_a_separate_file_system_is_refused(small_usr, repository):
    target = small_usr
    before = installed_v1(target, repository)
    assert_refused(target.run("upgrade", "--yes"), NO_SPACE)
    assert_tree(target, before)
    assert_usable(target)


def test_running_out_of_space_on_a_separate_file_system_rolls_back(small_usr, repository,
                                                                   statvfs_shim):
    """The space check is made to pass (another writer took the space later): the
    upgrade runs out of space while applying, and the rollback, which needs no space
    for the untouched file and gets back what the partial temporary held, finishes."""
    target = small_usr
    before = installed_v1(target, repository)
    result = target.run("upgrade", "--yes", env=passing_space_check(statvfs_shim))
    assert result.status == 1, str(result)
    assert result.stderr.endswith(b"/usr/share/big/c.quarn-tmp\n" + ROLLED_BACK), str(result)
    assert_tree(target, before)
    assert not list(target.path("usr").rglob("*.quarn-tmp"))
    assert_usable(target)


def test_read_only_file_system_rolls_back(small_usr, repository, statvfs_shim):
    """Nothing on usr/ can change: the rollback has nothing to undo and must finish,
    although every unlink there, of absent names included, fails with EROFS."""
    target = small_usr
    before = installed_v1(target, repository)
    mounts.remount(target.path("usr"), read_only=True)
    try:
        result = target.run("upgrade", "--yes", env=passing_space_check(statvfs_shim))
        assert result.status == 1, str(result)
        assert result.stderr.endswith(ROLLED_BACK), str(result)
        assert_tree(target, before)
        assert_usable(target)
    finally:
        mounts.remount(target.path("usr"), read_only=False)


# The free-space terms at their boundaries, through the statvfs shim: exactly the
# need proceeds, one block or one inode less is refused. On usr/, a file system of
# its own: the bytes installed there, room for the largest file replaced there, one
# block per file; an inode for every file and directory made there (the parent made
# only for a new file included) and one for the temporary of a replaced file. With
# the state directory: an inode for every staged file and backup, the archive and
# the staging directory, and a reserve.

BOUND_1 = package("bound", "1.0.0-r1", {
    "usr/share/bound": DIR,
    "usr/share/bound/a": File(pattern(100_000, 7)),
    "usr/share/bound/b": "b 1\n",
})
BOUND_2 = package("bound", "2.0.0-r1", {
    "usr/share/bound": DIR,
    "usr/share/bound/a": File(pattern(50_000, 8)),
    "usr/share/bound/b": "b 2\n",
    "usr/share/bound/n": DIR,
    "usr/share/bound/n/x": "x\n",
    "usr/share/bound/m/y": "y\n",
})
OTHER_RESERVE = 65536
STATE_INODE_RESERVE = 16


def new_files(m) -> list:
    return [e for e in m["files"] if e["type"] == "file"]


def usr_blocks(fragment) -> int:
    installed = sum(e["size"] for e in new_files(BOUND_2))
    largest_replaced = max(e["size"] for e in new_files(BOUND_1))
    return (installed + largest_replaced + OTHER_RESERVE) // fragment + len(new_files(BOUND_2)) + 1


# n, n/x, m and m/y, and the temporary of a or b.
USR_INODES = 4 + 1
# The staged files, the backups of a and b, the archive and the staging directory.
STATE_INODES = len(new_files(BOUND_2)) + 2 + 2 + STATE_INODE_RESERVE

SPACE_TERMS = {
    "usr blocks of 4096": ("/usr/share/bound", {"STATVFS_FRSIZE": 4096}, usr_blocks(4096),
                           NO_SPACE),
    "usr blocks of 1 byte": ("/usr/share/bound", {"STATVFS_FRSIZE": 1}, usr_blocks(1),
                             NO_SPACE),
    "usr inodes": ("/usr/share/bound", {}, USR_INODES, "insufficient free inodes for staging "
                   "and rollback"),
    "state inodes": ("/var/lib/quarn", {}, STATE_INODES, "insufficient free inodes for staging "
                     "and rollback"),
}


@pytest.mark.parametrize("short", [0, 1], ids=["exact", "one less"])
@pytest.mark.parametrize("term", list(SPACE_TERMS))
def test_space_terms_at_their_boundaries(small_usr, repository, statvfs_shim, term, short):
    target = small_usr
    offer(target, repository, 1, [BOUND_1])
    assert target.run("install", "bound", "--yes").status == 0
    offer(target, repository, 2, [BOUND_1, BOUND_2])
    before = tree_state(target)
    directory, variables, need, message = SPACE_TERMS[term]
    counted = "STATVFS_BAVAIL" if variables else "STATVFS_FAVAIL"
    env = preload_environment(statvfs_shim, STATVFS_SUFFIX=directory, **variables,
                              **{counted: need - short})
    result = target.run("upgrade", "--yes", env=env)
    if short:
        assert_refused(result, message)
        assert_tree(target, before)
    else:
        assert (result.status, result.stdout) == (0, COMPLETE), str(result)
        assert target.path("usr/share/bound/m/y").read_text() == "y\n"


# Only a file's bits change, on a separate usr/: the content of the backup, copied
# from another file system, equals the new file's, and only the bits tell that the
# file must be restored.

MODE_1 = package("mode", "1.0.0-r1", {
    "usr/share/mode": DIR,
    "usr/share/mode/tool": File(b"same bytes\n", 0o644),
})
MODE_2 = package("mode", "2.0.0-r1", {
    "usr/share/mode": DIR,
    "usr/share/mode/tool": File(b"same bytes\n", 0o750),
    "usr/share/mode/notes": File(pattern(64 * 1024, 6)),
})


@pytest.mark.parametrize("interruption", ["stop after 2", "stop after 3", "out of space"])
def test_rollback_restores_bits_changed_alone_on_a_separate_file_system(
        small_usr, repository, statvfs_shim, interruption):
    target = small_usr
    offer(target, repository, 1, [MODE_1])
    assert target.run("install", "mode", "--yes").status == 0
    offer(target, repository, 2, [MODE_1, MODE_2])
    env = passing_space_check(statvfs_shim, "/usr/share/mode")
    if interruption == "out of space":
        # Another program leaves room for the bits' file, not for the new notes.
        target.write("usr/filler", b"\0" * (mounts.free_bytes(target.path("usr")) - 8192))
        before = tree_state(target)
        result = target.run("upgrade", "--yes", env=env)
        assert result.status == 1, str(result)
        assert b"Applied 2/3: usr/share/mode/tool\n" in result.stderr, str(result)
        assert result.stderr.endswith(b"/usr/share/mode/notes.quarn-tmp\n" + ROLLED_BACK), \
            str(result)
    else:
        before = tree_state(target)
        env["QUARN_TEST_STOP_AFTER"] = interruption.split()[-1]
        result = target.run("upgrade", "--yes", env=env)
        assert result.status == 99, str(result)
        assert os.stat(target.path("usr/share/mode/tool")).st_mode & 0o7777 == 0o750
        recovered = target.run("recover")
        assert (recovered.status, recovered.stderr) == (0, ROLLED_BACK), str(recovered)
    assert_tree(target, before)
    assert_usable(target)


# The last inodes of a separate usr/. An upgrade that adds a directory (listed in
# the package, or made only as the parent of a new file) with a file below it, and
# replaces an existing file. Restoring the replaced file copies its backup from the
# state directory's file system through a new temporary, which needs an inode.

INODES = 64
LIB_1 = package("lib", "1.0.0-r1", {"usr/lib/c": "c 1\n"})
LIB_2 = {
    "listed directory": package("lib", "2.0.0-r1", {
        "usr/lib/d": DIR, "usr/lib/c": "c 2\n", "usr/lib/d/e": "e\n"}),
    "implicit directory": package("lib", "2.0.0-r1", {
        "usr/lib/c": "c 2\n", "usr/lib/d/e": "e\n"}),
}
FILLER = "usr/filler"
NO_INODES = "insufficient free inodes for staging and rollback"


@pytest.fixture
def usr_of_few_inodes(target):
    with mounts.separate_filesystems(target.root, {"usr": USR_SIZE}, {"usr": INODES}):
        yield target


def installed_lib(target, repository, layout):
    offer(target, repository, 1, [LIB_1])
    assert target.run("install", "lib", "--yes").status == 0
    offer(target, repository, 2, [LIB_1, LIB_2[layout]])


def fill_usr(target) -> str:
    """Shell text that takes every inode left on usr/, as another program might."""
    filler = target.path(FILLER)
    return (f"mkdir -p '{filler}'; i=0; "
            f"while true > '{filler}/'$i; do i=$((i+1)); done 2>/dev/null; true")


def without_filler(target) -> dict:
    """The tree, without what the other program left on usr/."""
    return {name: state for name, state in tree_state(target).items()
            if name != FILLER and not name.startswith(FILLER + "/")}


def assert_heals(target, before):
    """The rollback left exactly the tree before; the other program's files gone,
    the upgrade then goes through."""
    state = without_filler(target)
    assert state == before, state_difference(before, state)
    assert_usable(target)
    shutil.rmtree(target.path(FILLER), ignore_errors=True)
    assert_usable(target, "upgrade")
    assert target.path("usr/lib/c").read_text() == "c 2\n"


@pytest.mark.parametrize("layout", list(LIB_2))
def test_upgrade_short_of_inodes_on_a_separate_file_system_is_refused(
        usr_of_few_inodes, repository, layout):
    """One inode is left on usr/: the new directory and file need two, and the
    replaced file a temporary."""
    target = usr_of_few_inodes
    installed_lib(target, repository, layout)
    mounts.use_up_inodes(target.path(FILLER), 1)
    before = tree_state(target)
    assert_refused(target.run("upgrade", "--yes"), NO_INODES)
    assert_tree(target, before)
    assert_heals(target, without_filler(target))


@pytest.mark.parametrize("layout,stop", [
    ("listed directory", None),
    ("implicit directory", None),
    ("listed directory", 2),
], ids=["listed directory, fails", "implicit directory, fails", "listed directory, stopped"])
def test_inodes_taken_while_applying_on_a_separate_file_system_roll_back(
        usr_of_few_inodes, repository, faultshim, layout, stop):
    """Another program takes every inode left on usr/ after planning: just before the
    new file below the new directory is written, or while the test stop holds the
    transaction after the directory and the replaced file. The rollback, in the
    failing command or in `recover`, first frees what the transaction made, then
    restores the replaced file, and leaves exactly the tree before."""
    target = usr_of_few_inodes
    installed_lib(target, repository, layout)
    before = tree_state(target)
    if stop is None:
        env = preload_environment(faultshim, FAULTSHIM_ACTION="RUN",
                                  FAULTSHIM_COMMAND=fill_usr(target),
                                  FAULTSHIM_PATH="/usr/lib/d/e.quarn-tmp")
        result = target.run("upgrade", "--yes", env=env)
        assert result.status == 1, str(result)
        assert result.stderr.endswith(
            f"quarn: create {target.path('usr/lib/d/e.quarn-tmp')}: No space left on device\n"
            .encode() + ROLLED_BACK), str(result)
    else:
        result = target.run("upgrade", "--yes", env={"QUARN_TEST_STOP_AFTER": str(stop)})
        assert result.status == 99, str(result)
        assert target.path("usr/lib/c").read_text() == "c 2\n"
        subprocess.run(["sh", "-c", fill_usr(target)], check=True)
        recovered = target.run("recover")
        assert (recovered.status, recovered.stderr) == (0, ROLLED_BACK), str(recovered)
    assert os.statvfs(target.path("usr")).f_favail <= 1
    assert_heals(target, before)


# The snapshot cache after an interrupted update.

@pytest.mark.parametrize("leftover", ["index.json", "index.sig"])
def test_update_replaces_what_an_interrupted_update_left(target, repository, leftover):
    """An earlier version left an empty file when it was killed while writing the cache
    of a new generation; the next update takes the generation all the same."""
    offer(target, repository, 1, [SH_1])
    repository.publish(2, [SH_2])
    cache = target.path("var/cache/quarn/main/2")
    cache.mkdir(parents=True)
    (cache / leftover).write_bytes(b"")
    result = target.run("update")
    assert result.status == 0, str(result)
    assert (cache / "index.json").read_bytes() == (repository.directory /
                                                   "snapshots/2/index.json").read_bytes()
    assert_usable(target, "install", "sh")


def update_calls(target, faultshim, log):
    result = target.run("update", env=preload_environment(faultshim, FAULTSHIM_LOG=log))
    assert result.status == 0, str(result)
    count = len(log.read_text().splitlines())
    log.unlink()
    return count


@pytest.mark.parametrize("action", ["KILL", "ENOSPC", "EIO"])
@pytest.mark.parametrize("step", ["first sync", "next generation", "same generation"])
def test_update_interrupted_at_every_call_leaves_a_usable_cache(target, repository, faultshim,
                                                                action, step):
    configure(target, repository)
    repository.publish(1, [SH_1])
    if step != "first sync":
        assert target.run("update").status == 0
    if step == "next generation":
        repository.publish(2, [SH_2])
    saved = target.aside / "saved"
    subprocess.run(["cp", "-a", str(target.root), str(saved)], check=True)
    calls = update_calls(target, faultshim, target.aside / "log")
    failures = []
    for n in range(1, calls + 1):
        subprocess.run(["rm", "-rf", str(target.root)], check=True)
        subprocess.run(["cp", "-a", str(saved), str(target.root)], check=True)
        env = preload_environment(faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION=action)
        target.run("update", env=env)
        for args in (["update"], ["search", "sh"], ["install", "sh", "--yes"]):
            result = target.run(*args)
            if result.status != 0:
                failures.append(f"{action} at call {n}: {' '.join(args)}: {result.stderr!r}")
                break
    assert not failures, "\n".join(failures)


# Signals.

def pipe_line_reader(process, count):
    lines = []
    while len(lines) < count:
        line = process.stderr.readline()
        if not line:
            break
        lines.append(line)
    return lines


MANY = package("many", "1.0.0-r1", {"usr/share/many": DIR,
                                    **{f"usr/share/many/f{n:03}": f"{n}\n" for n in range(300)}})


def test_closed_output_pipe_never_leaves_a_transaction(target, repository):
    """`quarn install ... 2>&1 | head`: the reader goes away half-way through applying."""
    offer_on_a_used_system(target, repository, [MANY])
    before = tree_state(target)
    process = start_quarn(["--root", target.root, "install", "many", "--yes"], cwd=target.work,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = pipe_line_reader(process, 10)
    assert any(line.startswith(b"Applied ") for line in lines) or len(lines) == 10
    process.stderr.close()
    status = process.wait(timeout=60)
    assert not target.path(TXN_DIR).exists(), f"status {status}"
    assert status in (0, -signal.SIGPIPE), status
    # Ended by the signal, the transaction is rolled back, unless the reader
    # went away only after the last operation had been applied.
    committed = b"many" in target.path(INSTALLED_DB).read_bytes()
    if committed:
        assert target.path("usr/share/many/f299").exists()
    else:
        assert status != 0
        state = tree_state(target)
        assert state == before, state_difference(before, state)
    assert_usable(target)


# Signals at exact points of a transaction, sent by the fault shim just before
# the first call of one kind on a path: `install sig` on a system where `first`
# is installed. Its operations are the directory and its files a, b and c.

SIG = package("sig", "1.0.0-r1", {"usr/share/sig": DIR, "usr/share/sig/a": "a\n",
                                  "usr/share/sig/b": "b\n", "usr/share/sig/c": "c\n"})
INSTALL_SIG = ["install", "sig", "--yes"]

# Point -> the call the signals go before: FAULTSHIM_CALLS and FAULTSHIM_PATH.
POINTS = {
    "staging": ("open", "/txn/pkg0/f1"),
    "journal": ("open", "/txn/journal.json"),
    "first operation": ("mkdir", "/usr/share/sig"),
    "third operation": ("rename", "/usr/share/sig/b"),
    "last operation": ("rename", "/usr/share/sig/c"),
    "flush before the commit": ("fsync", "/txn/new.db"),
    "commit": ("rename", "/var/lib/quarn/installed.json"),
    "clean-up": ("unlink", "/txn/active"),
    "last removal": ("rmdir", "/var/lib/quarn/txn"),
    # Of the rollback of `recover` after the test stop following operation 3.
    "undoing an operation": ("unlink", "/usr/share/sig/b"),
    "undoing the first operation": ("rmdir", "/usr/share/sig"),
    "restored database": ("fsync", "/var/lib/quarn"),
}


class Signalled:
    """A target where `install sig --yes` is about to run, with the states before
    and after the uninterrupted run and its output."""

    def __init__(self, target, template, before, clean, after):
        self.target, self.template = target, template
        self.before, self.clean, self.after = before, clean, after
        lines = clean.stderr.splitlines(keepends=True)
        self.head = b"".join(line for line in lines if not line.startswith(b"Applied "))
        self.applied = [line for line in lines if line.startswith(b"Applied ")]

    def restore(self):
        shutil.rmtree(self.target.root)
        shutil.copytree(self.template, self.target.root, symlinks=True)

    def run(self, faultshim, args, point, sent, ignored=(), env=None):
        calls, suffix = POINTS[point]
        variables = preload_environment(
            faultshim, FAULTSHIM_ACTION="SIGNAL", FAULTSHIM_CALLS=calls, FAULTSHIM_PATH=suffix,
            FAULTSHIM_SIGNALS=",".join(str(int(s)) for s in sent))
        variables.update(env or {})
        return self.target.run(*args, env=variables, ignored=ignored)


@pytest.fixture(scope="module")
def signalled(tmp_path_factory):
    target = Target(tmp_path_factory.mktemp("signalled"))
    offer_on_a_used_system(target, Repository(target.aside / "repo-main", "main",
                                              archive=spkg.archive), [SIG])
    template = target.aside / "template"
    shutil.copytree(target.root, template, symlinks=True)
    before = tree_state(target)
    clean = target.run(*INSTALL_SIG)
    assert (clean.status, clean.stdout) == (0, COMPLETE), str(clean)
    made = Signalled(target, template, before, clean, tree_state(target))
    assert len(made.applied) == 4, str(clean)
    made.restore()
    return made


def interrupted(name) -> bytes:
    return f"quarn: interrupted by {name}\n".encode()


INT, TERM, HUP, PIPE = signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE


def case_id(value):
    """Signals sent (a list) by name; signals ignored (a tuple) after "ignoring"."""
    names = "+".join(signal.Signals(s).name for s in value) if isinstance(value, (list, tuple)) \
        else None
    if isinstance(value, tuple):
        return f"ignoring {names}" if value else "none ignored"
    return names


# (point, signals sent in order, signals ignored from the start, outcome): the
# outcome is "discarded", "rolled back after k" operations, "finished" (all
# operations had been applied) or "unaffected" (every signal was ignored).
@pytest.mark.parametrize("point,sent,ignored,outcome", [
    ("staging", [INT], (), "discarded"),
    ("journal", [TERM], (), "rolled back after 0"),
    ("first operation", [HUP], (), "rolled back after 1"),
    ("third operation", [PIPE], (), "rolled back after 3"),
    ("last operation", [TERM], (), "finished"),
    ("last operation", [INT], (), "finished"),
    ("flush before the commit", [HUP], (), "finished"),
    ("commit", [TERM], (), "finished"),
    ("clean-up", [INT], (), "finished"),
    ("last removal", [PIPE], (), "finished"),
    # The first signal names the failure and the end.
    ("first operation", [TERM, INT], (), "rolled back after 1"),
    ("first operation", [INT, TERM], (), "rolled back after 1"),
    ("last operation", [HUP, TERM], (), "finished"),
    # A signal ignored when quarn starts (nohup, a shell's background job) stays
    # ignored; another one is still acted on.
    ("first operation", [HUP], (HUP,), "unaffected"),
    ("third operation", [INT], (INT,), "unaffected"),
    ("staging", [PIPE], (PIPE,), "unaffected"),
    ("first operation", [HUP, TERM], (HUP,), "rolled back after 1"),
], ids=case_id)
def test_signal_during_a_transaction(signalled, faultshim, point, sent, ignored, outcome):
    """A signal is noted and acted on at the next safe point: before the journal
    the transaction is discarded, while applying it is rolled back, and once every
    operation is applied it is finished; then the process ends by the first signal
    it took."""
    signalled.restore()
    result = signalled.run(faultshim, INSTALL_SIG, point, sent, ignored)
    context = f"{point}, signals {sent}, ignored {ignored}\n{result}"
    taken = [s for s in sent if s not in ignored]
    clean = signalled.clean
    if outcome == "unaffected":
        expected = (0, clean.stdout, clean.stderr)
    elif outcome == "finished":
        expected = (-taken[0], clean.stdout, clean.stderr)
    elif outcome == "discarded":
        expected = (-taken[0], b"", signalled.head + interrupted(taken[0].name) + DISCARDED)
    else:
        done = int(outcome.rsplit(" ", 1)[1])
        expected = (-taken[0], b"", signalled.head + b"".join(signalled.applied[:done])
                    + interrupted(taken[0].name) + ROLLED_BACK)
    assert (result.status, result.stdout, result.stderr) == expected, context
    assert_tree(signalled.target,
                signalled.after if outcome in ("finished", "unaffected") else signalled.before,
                context)
    assert_usable(signalled.target)


@pytest.mark.parametrize("point,sent", [
    ("undoing an operation", [TERM]),
    ("undoing the first operation", [INT]),
    ("restored database", [HUP]),
    ("clean-up", [PIPE]),
    ("undoing an operation", [TERM, INT]),
], ids=case_id)
def test_signal_during_recover(signalled, faultshim, point, sent):
    """`recover` finishes the rollback it has begun, then ends by the first signal."""
    signalled.restore()
    stopped = signalled.target.run(*INSTALL_SIG, env={"QUARN_TEST_STOP_AFTER": "3"})
    assert stopped.status == 99, str(stopped)
    result = signalled.run(faultshim, ["recover"], point, sent)
    context = f"{point}, signals {sent}\n{result}"
    assert (result.status, result.stdout, result.stderr) == (-sent[0], b"", ROLLED_BACK), context
    assert_tree(signalled.target, signalled.before, context)
    assert_usable(signalled.target)


def test_signal_during_a_download_discards_the_transaction(target, repository, http_server):
    """Ctrl-C while an archive downloads from a server that stalls."""
    import socket
    import threading

    m = package("slow", "1.0.0-r1", {"usr/share/slow": "slow\n"})
    offer_on_a_used_system(target, repository, [m])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    stop = threading.Event()

    def stall():
        connections = []
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
                connections.append(connection)
            except OSError:
                pass
        for connection in connections:
            connection.close()

    thread = threading.Thread(target=stall, daemon=True)
    thread.start()
    # Index and signature stay where they were: only the archive address changes.
    configure(target, repository, url=f"http://127.0.0.1:{port}/repo")
    before = tree_state(target)
    try:
        process = start_quarn(["--root", target.root, "install", "slow", "--yes"],
                              cwd=target.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not target.path(TXN_DIR).exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=30)
    finally:
        stop.set()
        thread.join()
        listener.close()
    assert process.returncode == -signal.SIGINT, stderr
    assert stderr.endswith(b"quarn: interrupted by SIGINT\n" + DISCARDED), stderr
    assert_tree(target, before)
    configure(target, repository)
    assert_usable(target, "install", "slow")


def test_read_only_commands_warn_of_an_unfinished_transaction(target, repository):
    offer(target, repository, 1, [SH_1])
    assert target.run("install", "sh", "--yes", env={"QUARN_TEST_STOP_AFTER": "1"}).status == 99
    for args in (["ls", "-i"], ["ls"], ["verify"], ["search", "sh"], ["info", "sh"],
                 ["repo", "list"], ["install", "sh", "--dry-run"]):
        result = target.run(*args)
        assert result.stderr.startswith(WARNING) and result.stderr.count(WARNING) == 1, \
            f"{args}: {result}"
    assert target.run("recover").stderr == ROLLED_BACK
    for args in (["ls", "-i"], ["verify"], ["repo", "list"]):
        assert WARNING not in target.run(*args).stderr


@pytest.mark.parametrize("streams", ["stdout", "stderr", "both"])
def test_output_that_cannot_be_written_never_leaves_a_transaction(target, repository, streams):
    """Standard output or error on a full device, where every write fails with
    ENOSPC: the transaction ends complete, and a "Transaction complete" line lost
    after the commit does not turn its success into a failure."""
    offer_on_a_used_system(target, repository, [MANY])
    with open("/dev/full", "wb") as full:
        process = start_quarn(["--root", target.root, "install", "many", "--yes"],
                              cwd=target.work,
                              stdout=full if streams != "stderr" else subprocess.DEVNULL,
                              stderr=full if streams != "stdout" else subprocess.PIPE)
        _, stderr = process.communicate(timeout=60)
    assert not target.path(TXN_DIR).exists(), f"status {process.returncode}"
    assert process.returncode == 0, stderr
    assert stderr is None or b"quarn: " not in stderr, stderr
    assert target.path("usr/share/many/f299").exists()
    assert b"many" in target.path(INSTALLED_DB).read_bytes()
    assert_usable(target)


def into_closed_pipe(signalled, args, sigpipe) -> tuple:
    """Runs quarn with standard output a pipe whose reader has gone and SIGPIPE
    at its default or ignored; returns the status and standard error."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        process = start_quarn(["--root", signalled.target.root] + args,
                              cwd=signalled.target.work, stdout=writer, stderr=subprocess.PIPE,
                              ignored=(PIPE,) if sigpipe == "ignored" else ())
    finally:
        os.close(writer)
    _, stderr = process.communicate(timeout=60)
    return process.returncode, stderr


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
def test_output_lost_after_the_commit_is_no_failure(signalled, sigpipe):
    """`install --yes 2>&1 | head` where the reader goes away after the commit:
    only "Transaction complete" is left to write, into a pipe nobody reads. The
    transaction stands, and so does its success: the process ends by SIGPIPE
    once the transaction is finished, or with 0 where SIGPIPE is ignored."""
    signalled.restore()
    status, stderr = into_closed_pipe(signalled, INSTALL_SIG, sigpipe)
    expected = 0 if sigpipe == "ignored" else -PIPE
    assert (status, stderr) == (expected, signalled.clean.stderr), stderr
    assert_tree(signalled.target, signalled.after)
    assert_usable(signalled.target)


@pytest.mark.parametrize("args", [["ls", "-i"], ["install", "first", "--yes"]],
                         ids=["listing", "nothing to do"])
@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
def test_output_lost_without_a_commit_is_a_failure(signalled, args, sigpipe):
    """Where no transaction has committed, output that cannot be written is a
    failure as before: SIGPIPE ends the process at once, or, ignored, the lost
    output gives status 1."""
    signalled.restore()
    status, stderr = into_closed_pipe(signalled, args, sigpipe)
    if sigpipe == "ignored":
        assert status == 1, stderr
        assert stderr.endswith(b"quarn: write standard output: Broken pipe\n"), stderr
    else:
        assert status == -PIPE, stderr
    assert_tree(signalled.target, signalled.before)
