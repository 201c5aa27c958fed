"""Power cuts at every point of a transaction or a repository sync, under a
pessimistic disk.

Each transaction workload (upgrades, among them one of files that have a
second hard link and one with usr/ on a file system of its own, a removal, a
kernel upgrade) is run once under the file-system call recorder
tests/powerloss/fslog.c, with the step-by-step flushing schedule
(QUARN_TEST_SYNC=literal), with the default batched one, and with the batched one
flushing every batch by one syncfs per file system (QUARN_TEST_SYNC=syncfs).
tests/powerloss/replay.py then replays the log over the tree captured before
the run and, at every call boundary, builds the trees a power cut may leave
when only what was fsynced is sure to be on disk (file content and bits with
the file's fsync, directory entries with their directory's fsync, everything
else independently kept or lost). `quarn recover` runs on each of them, and the
result must be exactly the tree before or exactly the tree after the run (a
rollback may keep the directories made as parents of new files, which are not
journaled, and the journaled new directories that still hold them); a cut
after the run's last call, when it has reported success, must leave the tree
after it. The history is judged apart (replay.history_problem): one line for
the transaction exactly when it changed the system, naming the outcome that
ended it.

A rollback is cut too: a transaction interrupted half-way (the test stop
after some of its operations, or a kill while it copies a file into place) and
the `recover` after it are recorded and replayed as one run, cut only during
the recovery, and `recover` run again on each crash state must leave exactly
the tree before the transaction, with the same names of one file.

`update` is replayed the same way, without recovery: at every cut the
repository's state file and every file of its snapshot cache are exactly as
before or as after the run, a state naming a generation finds that snapshot
cached, complete and correctly signed (checked with PyNaCl), and a following
`update` succeeds and ends where the uninterrupted run did.

The CI run draws 4 random mixtures per cut besides "all lost" and "all kept".
QUARN_POWERLOSS_FULL=1 draws 16 and adds every single change flipped against
both; it also stops a transaction to be rolled back after each of its
operations (the CI run: before the first, half-way and after the last) and
kills it at each file it copies into usr/ (the CI run: at the first).
QUARN_POWERLOSS_SAMPLES sets the number of mixtures and QUARN_POWERLOSS_JOBS the
number of recoveries run at once (default: up to 4, one per processor). With
QUARN_POWERLOSS_REPORT=<file> every run appends its counts to that file, and
QUARN_POWERLOSS_SAVE=<directory> keeps each run's log and trees there for
`python3 tests/powerloss/replay.py`.
"""
import contextlib
import dataclasses
import json
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import nacl.exceptions
import nacl.signing
import pytest

from support import (CACHE_DIR, STATE_REPOS_DIR, Repository, Target, build_library, configure,
                     mounts, preload_environment, spkg)
from support.process import RUN_UMASK
from support.spkg import DIR, Dir, File, config, package
from support.txn import COMPLETE, ROLLED_BACK, TXN_DIR

POWERLOSS = Path(__file__).resolve().parents[1] / "powerloss"
sys.path.insert(0, str(POWERLOSS))

import replay  # noqa: E402

KERNEL_NOTICE = b"New kernel prepared. Reboot to apply; previous kernels remain in Limine.\n"

FULL = os.environ.get("QUARN_POWERLOSS_FULL") == "1"
SAMPLES = int(os.environ.get("QUARN_POWERLOSS_SAMPLES", "16" if FULL else "4"))
JOBS = int(os.environ.get("QUARN_POWERLOSS_JOBS", "0")) or None

SCHEDULES = {"literal": {"QUARN_TEST_SYNC": "literal"}, "batched": {},
             "syncfs": {"QUARN_TEST_SYNC": "syncfs"}}


# The recorder.

@pytest.fixture(scope="session")
def fslog(tmp_path_factory) -> Path:
    return build_library(POWERLOSS / "fslog.c", tmp_path_factory.mktemp("fslog"))


# Library functions through which a program changes files or makes them durable.
CHANGING = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2",
            "creat", "creat64", "fopen", "fopen64", "fdopen", "fflush", "fclose", "write",
            "pwrite", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "ftruncate64",
            "truncate", "truncate64", "fsync", "fdatasync", "sync", "syncfs", "sync_file_range",
            "close", "rename", "renameat", "renameat2", "unlink", "unlinkat", "remove",
            "rmdir", "mkdir", "mkdirat", "chmod", "fchmod", "fchmodat", "symlink",
            "symlinkat", "link", "linkat", "dup", "dup2", "dup3", "copy_file_range",
            "sendfile", "sendfile64", "fallocate", "posix_fallocate", "mkstemp", "tmpfile",
            "freopen", "mmap", "mmap64", "msync", "lchmod", "mknod", "mknodat", "utime",
            "utimes", "futimens", "utimensat", "fcntl", "fcntl64"}
# fcntl only sets flags or duplicates a descriptor; a write through a duplicate
# would show as content the log did not show at the original's next read-back,
# which the replay refuses. sync_file_range only starts write-back: it changes
# no content and makes nothing durable, so the pessimistic model ignores it.
HARMLESS = {"fcntl", "fcntl64", "sync_file_range"}


def dynamic_symbols(file, *options) -> set:
    done = subprocess.run(["nm", "-D", *options, str(file)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"nm cannot read {file}")
    return {line.split()[-1].split("@")[0] for line in done.stdout.splitlines() if line.strip()}


def test_recorder_interposes_every_changing_call_quarn_imports(quarn_binary, fslog):
    imported = dynamic_symbols(quarn_binary, "--undefined-only") & CHANGING
    provided = dynamic_symbols(fslog, "--defined-only")
    assert imported - HARMLESS - provided == set(), "calls the recorder would not see"
    assert {"open", "write", "fsync", "rename", "fdopen", "fclose"} <= imported


# Workloads. Each prepares a target root (not recorded) and returns the command to
# record; what must outlive the preparation (a mount) goes on the exit stack.

def offer(target, repository, generation, packages, **fields):
    repository.publish(generation, packages)
    configure(target, repository, **fields)
    result = target.run("update")
    assert result.status == 0, str(result)


LIB_1 = package("lib", "1.0.0-r1", {
    "lib/libdemo.so.1": File(bytes(range(256)) * 12, 0o755),
    "usr/share/doc": DIR,
    "usr/share/doc/lib": Dir(0o750),
    "usr/share/doc/lib/README": File(b"read me\n", 0o444),
})
LIB_2 = package("lib", "2.0.0-r1", {
    "lib/libdemo.so.2": File(bytes(range(255, -1, -1)) * 20, 0o755),
    "usr/share/doc": DIR,
    "usr/share/doc/lib": Dir(0o750),
    "usr/share/doc/lib/README": File(b"read me, second edition\n", 0o444),
})
APP_1 = package("app", "1.0.0-r1", {
    "bin/app": File(b"#!/bin/sh\necho app 1\n", 0o755),
    "usr/share/app": DIR,
    "usr/share/app/help.txt": File(b"help 1\n", 0o640),
    "usr/share/app/old.txt": b"obsolete\n",
    "etc/app.conf": config(b"colour=blue\n", 0o600),
    "etc/app-user.conf": config(b"user=1\n"),
}, depends=["lib >=1.0.0-r1"])
APP_2 = package("app", "2.0.0-r1", {
    "bin/app": File(b"#!/bin/sh\necho app 2, a little longer\n", 0o700),
    "usr/share/app": Dir(0o750),
    "usr/share/app/help.txt": File(b"help 2\n", 0o640),
    "usr/share/app/new.txt": File(b"new\n", 0o600),
    "usr/share/app/empty": Dir(0o710),
    "etc/app.conf": config(b"colour=red\n", 0o600),
    "etc/app-user.conf": config(b"user=2\n"),
}, depends=["lib >=2.0.0-r1", "extra"])
# New in the upgrade: usr/share/x is listed, x/y is made as the parent of z.
EXTRA = package("extra", "1.0.0-r1", {
    "usr/share/x": Dir(0o755),
    "usr/share/x/y/z": File(b"nested below an unlisted directory\n", 0o644),
    "usr/lib/extra/deep/plugin.so": File(b"\x7fELF plugin\n" * 40, 0o755),
    "usr/share/extra": Dir(0o700),
    "usr/share/extra/data": b"data\n",
})
TOOL = package("tool", "1.0.0-r1", {"bin/tool": File(b"tool\n", 0o755)})


def upgrade_workload(target, repository, elf_image, stack):
    spkg.place(target, [("main", True, APP_1), ("main", False, LIB_1), ("main", True, TOOL)])
    # An administrator's edit: the new configuration goes beside it.
    target.write("etc/app-user.conf", b"user=edited\n")
    offer(target, repository, 1, [APP_2, LIB_2, EXTRA, TOOL])
    return ["upgrade", "--yes"], COMPLETE


# Replaced and removed files on the root's file system and below usr/, and a
# new directory, without directories made only as parents of new files.
SPLIT_1 = package("split", "1.0.0-r1", {
    "bin/split": File(b"split 1\n", 0o755),
    "usr/share/split": DIR,
    **{f"usr/share/split/f{i}": File(b"split %d one\n" % i, 0o644) for i in range(6)},
    "usr/share/split/gone": File(b"gone\n", 0o600),
})
SPLIT_2 = package("split", "2.0.0-r1", {
    "bin/split": File(b"split 2, a little longer\n", 0o750),
    "usr/share/split": DIR,
    **{f"usr/share/split/f{i}": File(b"split %d two, longer\n" % i, 0o644) for i in range(6)},
    "usr/share/split/new": Dir(0o750),
    "usr/share/split/new/file": File(b"new\n", 0o640),
})


def split_upgrade(target, repository):
    spkg.place(target, [("main", True, SPLIT_1)])
    offer(target, repository, 1, [SPLIT_2])
    return ["upgrade", "--yes"], COMPLETE


def hard_linked_workload(target, repository, elf_image, stack):
    """The administrator gave a replaced and a removed file a second name: their
    backups must be copies, flushed before the journal."""
    command = split_upgrade(target, repository)
    target.path("srv/saved").mkdir(parents=True)
    os.link(target.path("bin/split"), target.path("srv/saved/split"))
    os.link(target.path("usr/share/split/gone"), target.path("srv/saved/gone"))
    return command


def separate_usr_workload(target, repository, elf_image, stack):
    """usr/ is a file system of its own: backups of the files there are copies,
    and staged files are copied in rather than renamed."""
    stack.enter_context(mounts.separate_filesystems(target.root, {"usr": 16 << 20}))
    return split_upgrade(target, repository)


def removal_workload(target, repository, elf_image, stack):
    spkg.place(target, [("main", True, APP_1), ("main", True, LIB_1), ("main", True, TOOL)])
    target.write("etc/app-user.conf", b"user=edited\n")
    offer(target, repository, 1, [APP_1, LIB_1, TOOL])
    return ["remove", "app", "--yes"], COMPLETE


# Enough files that backups, the flushes before the commit and the clean-up
# run on several threads.
WIDE_1 = package("wide", "1.0.0-r1", {
    **{f"usr/share/wide/f{i:02d}": File(b"wide %d one\n" % i, 0o644) for i in range(16)},
    **{f"usr/share/wide/gone{i:02d}": File(b"gone %d\n" % i, 0o644) for i in range(4)},
})
WIDE_2 = package("wide", "2.0.0-r1", {
    **{f"usr/share/wide/f{i:02d}": File(b"wide %d two, longer\n" % i, 0o644) for i in range(16)},
    **{f"usr/share/wide/new{i:02d}": File(b"new %d\n" % i, 0o600) for i in range(4)},
})


def wide_workload(target, repository, elf_image, stack):
    spkg.place(target, [("main", True, WIDE_1)])
    offer(target, repository, 1, [WIDE_2])
    return ["upgrade", "--yes"], COMPLETE


V0 = "0.0.1-r0"
V1 = "1.0.0-r1"
V2 = "2.0.0-r1"
LIMINE = "boot/boot/limine/limine.conf"


def kernel(version, image, build=None):
    files = {f"usr/share/quarn/kernels/{version}/kernel": image}
    if build is not None:
        files[f"usr/share/quarn/kernels/{version}/build.txt"] = build
    return package("kernel", version, files, kind="kernel", description="TalvenixOS kernel")


def kernel_workload(target, repository, elf_image, stack):
    target.write("boot/vendrel.txt", f"commit=0123456789abcdef\nversion={V0}\nother=1\n")
    target.write(LIMINE, f"timeout: 5\n/TalvenixOS {V0}\n    protocol: limine\n"
                         f"    path: boot():/boot/kernels/{V0}/kernel\n")
    target.write(f"boot/boot/kernels/{V0}/kernel", elf_image + b"kernel 0\n")
    first = kernel(V1, elf_image + b"kernel 1\n")
    second = kernel(V2, elf_image + b"kernel 2\n", f"commit=fedcba9876543210\nversion={V2}\n")
    offer(target, repository, 1, [first], official=True)
    result = target.run("install", "kernel", "--yes")
    assert result.status == 0, str(result)
    offer(target, repository, 2, [first, second], official=True)
    return ["upgrade", "--yes"], COMPLETE + KERNEL_NOTICE


WORKLOADS = {"upgrade": upgrade_workload, "removal": removal_workload,
             "kernel-upgrade": kernel_workload, "wide-upgrade": wide_workload,
             "hard-linked-upgrade": hard_linked_workload,
             "separate-usr-upgrade": separate_usr_workload}


@pytest.fixture
def stack():
    with contextlib.ExitStack() as entered:
        yield entered


@dataclasses.dataclass
class Recording:
    root: str
    before: dict
    after: dict
    log: Path
    links: list
    devices: dict


def record(target, fslog, command, expected_stdout, schedule="batched") -> Recording:
    """Runs the command under the recorder; returns the trees before and after, the
    log, and the hard links and file systems of the tree before."""
    root = os.path.realpath(target.root)
    before = replay.capture(root)
    links, devices = replay.hard_links(root), replay.devices(root)
    log = target.aside / "fs.log"
    env = preload_environment(fslog, FSLOG_FILE=log, FSLOG_ROOT=root, **SCHEDULES[schedule])
    result = target.run(*command, env=env)
    assert (result.status, result.stdout) == (0, expected_stdout), str(result)
    after = replay.capture(root)
    assert "var/lib/quarn/txn" not in after
    return Recording(root, before, after, log, links, devices)


def checker(quarn_binary, recording, records=None, **options) -> replay.Checker:
    return replay.Checker(quarn_binary, recording.root, recording.before, recording.after,
                          replay.read_log(recording.log) if records is None else records,
                          links=recording.links, devices=recording.devices, **options)


def check_every_cut(name, checker, least=30):
    """Runs the checker and fails with the first failures and what the first needs
    lost; fewer than `least` cut points means the recorder missed the run."""
    report = checker.run()
    # The first failure in log order is at the shortest failing prefix; what it
    # needs lost is searched from "everything kept" there.
    explanation = checker.explain(report.failures[0]) if report.bad() else []
    publish_report(name, report, explanation)
    print(f"{name}: {report.summary()}")
    assert report.prefixes > least, "the recorder saw too little of the run"
    if report.bad():
        lines = [report.summary()]
        for failure in report.failures:
            lines.append(f"cut after {failure.prefix} calls, at {failure.event}, "
                         f"{failure.label}: {failure.verdict}: {failure.detail}")
        lines.append("the first of them needs only these changes lost:")
        lines += ["  " + line for line in explanation]
        pytest.fail("\n".join(lines), pytrace=False)
    return report


def publish_report(name, report, explanation):
    destination = os.environ.get("QUARN_POWERLOSS_REPORT")
    if destination:
        with open(destination, "a") as f:
            f.write(json.dumps({"run": name, "log_entries": report.log_entries,
                                "calls": report.calls, "prefixes": report.prefixes,
                                "crash_states": report.states, "distinct": report.distinct,
                                "inconsistent": report.bad(),
                                "verdicts": report.verdicts,
                                "failures": [vars(f) for f in report.failures],
                                "first_failure_lost": explanation}) + "\n")


# Backups are copied in the step-by-step schedule anyway: the workloads that
# make them copies run only in the batched ones (a batch flushed file by
# file, or by one syncfs per file system).
COPIED_BACKUPS = ("hard-linked-upgrade", "separate-usr-upgrade")
RUNS = [(workload, schedule) for workload in WORKLOADS for schedule in SCHEDULES
        if schedule != "literal" or workload not in COPIED_BACKUPS]


@pytest.mark.parametrize("workload,schedule", RUNS, ids=[f"{w}-{s}" for w, s in RUNS])
def test_every_power_cut_recovers_to_before_or_after(quarn_binary, target, package_repository,
                                                     fslog, elf_image, stack, workload, schedule):
    command, stdout = WORKLOADS[workload](target, package_repository, elf_image, stack)
    recording = record(target, fslog, command, stdout, schedule)
    assert recording.after != recording.before
    if workload == "hard-linked-upgrade":
        assert recording.links, "the second names were not seen"
    if workload == "separate-usr-upgrade":
        assert "usr" in recording.devices, "usr/ is not a file system of its own"
    if schedule == "syncfs":
        # Every batch flushed by file system: one syncfs for each file
        # system written, fsyncs only outside the batches.
        flushed = {r[2] for r in replay.read_log(recording.log) if r[0] == "syncfs"}
        assert len(flushed) == (2 if workload == "separate-usr-upgrade" else 1), flushed
    if os.environ.get("QUARN_POWERLOSS_SAVE"):
        replay.save_case(Path(os.environ["QUARN_POWERLOSS_SAVE"]) / f"{workload}-{schedule}",
                         recording.root, recording.before, recording.after, recording.log,
                         recording.links, recording.devices)
    report = check_every_cut(f"{workload}/{schedule}", checker(
        quarn_binary, recording, samples=SAMPLES, full=FULL, jobs=JOBS, durable_at_end=True))
    assert report.prefixes > 50, "the recorder saw too little of the run"


# Repository syncs. What `update` keeps: the state file, whose generation is the
# floor below which no later index is accepted, and the cached snapshot it names.

SNAPSHOT_FILE = re.compile(r"[0-9]+/index\.(json|sig)")


def below(name, directory) -> bool:
    return name == directory or name.startswith(directory + "/")


def described(value) -> str:
    return "missing" if value is None else f"{value[0]} {value[1]:o}" + (
        f" of {len(value[2])} bytes" if value[0] == "file" else "")


class SyncJudge:
    """Judges a crash state of `update`, written out at a root: the state file and
    each snapshot file are exactly as before or as after the run, a recorded
    generation is cached and verifies with the repository's key, and a following
    `update` succeeds and leaves the state and cache as the uninterrupted run did.
    Files of the cache other than snapshots' index.json and index.sig are the
    sync's scratch: only the following update has to clear them."""

    def __init__(self, binary, repository, before: dict, after: dict):
        self.binary = os.fspath(binary)
        self.key = nacl.signing.VerifyKey(bytes.fromhex(repository.public_hex))
        self.state = f"{STATE_REPOS_DIR}/{repository.id}"
        self.cache = f"{CACHE_DIR}/{repository.id}/"
        self.before, self.after = before, after

    def snapshot_files(self, tree) -> set:
        return {name for name in tree if name.startswith(self.cache)
                and SNAPSHOT_FILE.fullmatch(name[len(self.cache):])}

    @staticmethod
    def synced(tree) -> dict:
        return {name: value for name, value in tree.items()
                if below(name, STATE_REPOS_DIR) or below(name, CACHE_DIR)}

    def snapshot_problem(self, tree, generation: str) -> str:
        index = tree.get(f"{self.cache}{generation}/index.json")
        signature = tree.get(f"{self.cache}{generation}/index.sig")
        if index is None or signature is None or index[0] != "file" or signature[0] != "file":
            return f"the state names generation {generation}, whose snapshot is not cached"
        try:
            self.key.verify(index[2], bytes.fromhex(signature[2].decode("ascii")))
            document = json.loads(index[2])
        except (ValueError, nacl.exceptions.BadSignatureError):
            return f"the cached snapshot {generation} does not verify with the repository's key"
        if document.get("generation") != int(generation):
            return f"the cached snapshot {generation} holds generation {document.get('generation')}"
        return ""

    def __call__(self, top, work):
        tree = replay.capture(top)
        state = tree.get(self.state)
        was, becomes = self.before.get(self.state), self.after.get(self.state)
        if state not in (was, becomes):
            return replay.INCONSISTENT, (f"the state file is {described(state)}, "
                                         f"neither as before nor as after")
        files = self.snapshot_files(tree) | self.snapshot_files(self.before) | \
            self.snapshot_files(self.after)
        for name in sorted(files):
            if tree.get(name) not in (self.before.get(name), self.after.get(name)):
                return replay.INCONSISTENT, (f"{name} is {described(tree.get(name))}, "
                                             f"neither as before nor as after")
        if state is not None:
            problem = self.snapshot_problem(tree, state[2].decode("ascii"))
            if problem:
                return replay.INCONSISTENT, problem
        done = subprocess.run([self.binary, "--root", top, "update"], cwd=work,
                              env=replay.run_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, umask=RUN_UMASK)
        if done.returncode != 0:
            return replay.INCONSISTENT, (f"the next update failed with status {done.returncode}: "
                                         f"{done.stderr.decode(errors='replace').strip()}")
        synced, expected = self.synced(replay.capture(top)), self.synced(self.after)
        if synced != expected:
            return replay.INCONSISTENT, ("the next update did not end where the run did: "
                                         + replay.difference(expected, synced))
        return (replay.BEFORE if state == was else replay.AFTER), ""


def first_sync(target, repository):
    repository.publish(1, ["foo", "bar"])
    configure(target, repository)


def next_generation(target, repository):
    repository.publish(1, ["foo"])
    configure(target, repository)
    result = target.run("update")
    assert result.status == 0, str(result)
    repository.publish(2, ["foo", "bar"])


# Each sync and the generation it records.
SYNCS = {"first-sync": (first_sync, 1), "next-generation": (next_generation, 2)}


@pytest.mark.parametrize("sync", list(SYNCS))
def test_every_power_cut_leaves_a_repository_sync_before_or_after(quarn_binary, target,
                                                                  repository, fslog, sync):
    prepare, generation = SYNCS[sync]
    prepare(target, repository)
    recording = record(target, fslog, ["update"], b"")
    state = recording.after[f"{STATE_REPOS_DIR}/{repository.id}"]
    assert state[2] == str(generation).encode()
    judge = SyncJudge(quarn_binary, repository, recording.before, recording.after)
    check_every_cut(f"update/{sync}", checker(quarn_binary, recording, samples=SAMPLES, full=FULL,
                                              jobs=JOBS, judge=judge, durable_at_end=True))


def without_fsyncs(records, of_directories) -> list:
    """The log with every fsync of a directory (or of a file) taken out."""
    directories, kept = set(), []
    for fields in records:
        if fields[0] == "open":
            fd, st_mode = int(fields[1]), int(fields[5])
            (directories.add if stat.S_ISDIR(st_mode) else directories.discard)(fd)
        if fields[0] == "fsync" and (int(fields[1]) in directories) == of_directories:
            continue
        kept.append(fields)
    return kept


def failing_after_commit(report) -> int:
    """Failing crash states from the clean-up on, which begins once the commit is
    flushed with the removal of the marker."""
    cleanup = min(prefix for prefix, event in report.events.items()
                  if event.endswith(" unlink var/lib/quarn/txn/active"))
    return sum(count for prefix, count in report.bad_by_prefix.items() if prefix >= cleanup)


@pytest.mark.parametrize("of_directories", [True, False], ids=["directories", "files"])
def test_the_check_finds_a_schedule_that_skips_fsyncs(quarn_binary, target, package_repository,
                                                     fslog, elf_image, of_directories):
    """The removal replayed as if quarn had never fsynced its directories (or its
    files): unlinks and renames, or the content behind them, may then be lost after
    the commit, which no recovery can make up for. As recorded, every cut from the
    clean-up on recovers."""
    command, stdout = removal_workload(target, package_repository, elf_image, None)
    recording = record(target, fslog, command, stdout, "literal")
    records = replay.read_log(recording.log)
    mutated = without_fsyncs(records, of_directories)
    assert len(mutated) < len(records)

    recorded = checker(quarn_binary, recording, records, samples=2).run()
    broken = checker(quarn_binary, recording, mutated, samples=2).run()

    assert failing_after_commit(recorded) == 0, recorded.summary()
    assert failing_after_commit(broken) > 0, broken.summary()


def test_the_check_finds_a_syncfs_that_misses_a_file_system(quarn_binary, target,
                                                            package_repository, fslog, elf_image,
                                                            stack):
    """The upgrade with usr/ on a file system of its own, flushed by syncfs and
    replayed as if the syncfs of usr/ had never happened: the files renamed into
    usr/ may then be lost after the commit. As recorded, every cut from the
    clean-up on recovers."""
    command, stdout = separate_usr_workload(target, package_repository, elf_image, stack)
    recording = record(target, fslog, command, stdout, "syncfs")
    records = replay.read_log(recording.log)
    flushed = [r[2] for r in records if r[0] == "syncfs"]
    # The first batch flushes the backups, all in the state directory.
    mutated = [r for r in records if r[0] != "syncfs" or r[2] == flushed[0]]
    assert len(set(flushed)) == 2 and len(mutated) < len(records), flushed

    recorded = checker(quarn_binary, recording, records, samples=2).run()
    broken = checker(quarn_binary, recording, mutated, samples=2).run()

    assert failing_after_commit(recorded) == 0, recorded.summary()
    assert failing_after_commit(broken) > 0, broken.summary()


# Rollbacks. A transaction interrupted after some of its operations (the test
# stop, or a kill while it copies a file into place) and the `recover` that
# follows are recorded and replayed as one run, cut only during the recovery:
# what the transaction left unflushed may still be lost there, and what the
# rollback changed is durable only once it flushed it. `recover` run on every
# crash state must leave exactly the tree before the transaction, its database,
# permission bits and names of one file included.

def split_workload(target, repository, elf_image, stack):
    return split_upgrade(target, repository)


# None of them makes a directory no package lists, which a rollback keeps.
ROLLBACKS = {"upgrade": split_workload, "separate-usr-upgrade": separate_usr_workload,
             "removal": removal_workload}
ROLLBACK_RUNS = [(workload, schedule) for workload in ROLLBACKS for schedule in SCHEDULES]


@dataclasses.dataclass
class Interruption:
    name: str
    variables: dict     # of the interrupted run
    status: int         # it ends with
    libraries: tuple = ()  # preloaded after the recorder


def stopped_after(operations) -> Interruption:
    return Interruption(f"stop-{operations}", {"QUARN_TEST_STOP_AFTER": operations}, 99)


def killed_copying(faultshim, destination) -> Interruption:
    """Killed at the first write into the temporary beside the destination:
    the temporary is left, the destination not yet replaced."""
    return Interruption(f"kill-copying-{destination.replace('/', '-')}", {
        "FAULTSHIM_CALLS": "write", "FAULTSHIM_ACTION": "RUN",
        "FAULTSHIM_PATH": f"/{destination}.quarn-tmp", "FAULTSHIM_COMMAND": "kill -KILL $PPID",
    }, -9, (faultshim,))


def record_rollback(target, fslog, command, schedule, interruption):
    """Runs the command under the recorder until the interruption ends it, then
    `recover`; returns the recording, whose log is the recovery's, the
    interrupted run's log, and its journal's operations."""
    root = os.path.realpath(target.root)
    before = replay.capture(root)
    links, devices = replay.hard_links(root), replay.devices(root)
    interrupted_log, log = target.aside / "interrupted.log", target.aside / "recover.log"
    settings = {"FSLOG_ROOT": root, **SCHEDULES[schedule]}
    libraries = " ".join(str(library) for library in (fslog, *interruption.libraries))
    interrupted = target.run(*command, env=preload_environment(
        libraries, FSLOG_FILE=interrupted_log, **interruption.variables, **settings))
    assert interrupted.status == interruption.status, str(interrupted)
    journal = json.loads(target.path(f"{TXN_DIR}/journal.json").read_bytes())
    result = target.run("recover", env=preload_environment(fslog, FSLOG_FILE=log, **settings))
    assert (result.status, result.stdout, result.stderr) == (0, b"", ROLLED_BACK), str(result)
    after = replay.capture(root)
    assert replay.observable(after) == replay.observable(before), \
        replay.difference(replay.observable(before), replay.observable(after))
    history = replay.history_records(after.get(replay.HISTORY))
    earlier = replay.history_records(before.get(replay.HISTORY))
    assert history[:-1] == earlier and history[-1]["result"] == "recovered: rolled back", history
    return Recording(root, before, after, log, links, devices), interrupted_log, \
        journal["operations"]


def prepare_rollback(base, fslog, elf_image, workload, schedule, interruption, stack):
    """Prepares the workload in a fresh target below base and records it
    interrupted and rolled back; see record_rollback."""
    base.mkdir()
    target = Target(base)
    repository = Repository(target.aside / "repo-main", "main", archive=spkg.archive)
    command, _stdout = ROLLBACKS[workload](target, repository, elf_image, stack)
    recording, interrupted_log, operations = record_rollback(target, fslog, command, schedule,
                                                             interruption)
    if workload == "separate-usr-upgrade":
        assert "usr" in recording.devices, "usr/ is not a file system of its own"
    return recording, interrupted_log, operations


def rollback_checker(quarn_binary, recording, interrupted_log, recovery=None,
                     **options) -> replay.Checker:
    """Checks the cuts of the recovery (its records as logged unless given) after
    the interrupted run."""
    interrupted = replay.read_log(interrupted_log)
    recovery = replay.read_log(recording.log) if recovery is None else recovery
    return checker(quarn_binary, recording, replay.joined(interrupted, recovery),
                   judge=replay.RolledBack(quarn_binary, recording.before, recording.links,
                                           recording.after.get(replay.HISTORY)),
                   cuts_from=len(interrupted) + 1, **options)


def roll_back_at_every_cut(quarn_binary, base, fslog, elf_image, workload, schedule,
                           interruption):
    """Records the workload interrupted and rolled back in a fresh target below
    base and checks every cut of the rollback; returns the journal's operations."""
    with contextlib.ExitStack() as stack:
        recording, interrupted_log, operations = prepare_rollback(
            base, fslog, elf_image, workload, schedule, interruption, stack)
        name = f"rollback/{workload}/{schedule}/{interruption.name}"
        if os.environ.get("QUARN_POWERLOSS_SAVE"):
            replay.save_case(Path(os.environ["QUARN_POWERLOSS_SAVE"]) / name.replace("/", "-"),
                             recording.root, recording.before, recording.after,
                             interrupted_log, recording.links, recording.devices,
                             rollback_log=recording.log)
        check_every_cut(name, rollback_checker(quarn_binary, recording, interrupted_log,
                                               samples=SAMPLES, full=FULL, jobs=JOBS), least=10)
    return operations


@pytest.mark.parametrize("workload,schedule", ROLLBACK_RUNS,
                         ids=[f"{w}-{s}" for w, s in ROLLBACK_RUNS])
def test_every_power_cut_during_a_rollback_recovers_to_before(quarn_binary, tmp_path, fslog,
                                                             elf_image, workload, schedule):
    """Stopped before its first operation, half-way and after its last (with
    QUARN_POWERLOSS_FULL=1 after every one)."""
    operations = len(roll_back_at_every_cut(quarn_binary, tmp_path / "stop-0", fslog,
                                            elf_image, workload, schedule, stopped_after(0)))
    assert operations >= 2, "too few operations to stop half-way"
    stops = range(1, operations + 1) if FULL else (operations // 2, operations)
    for stop in stops:
        roll_back_at_every_cut(quarn_binary, tmp_path / f"stop-{stop}", fslog, elf_image,
                               workload, schedule, stopped_after(stop))


@pytest.mark.parametrize("schedule", list(SCHEDULES))
def test_every_power_cut_during_a_rollback_after_a_kill_recovers_to_before(
        quarn_binary, tmp_path, fslog, faultshim, elf_image, schedule):
    """Files copied into usr/ on a file system of its own pass through a
    temporary; killed at the first one, the transaction leaves it beside a file
    it has not replaced, whose directory nothing else of the rollback flushes.
    The temporary's removal must be as durable as the rest: back after a
    power cut, it would block the next change of that file. With
    QUARN_POWERLOSS_FULL=1 the kill comes at each copied file in turn."""
    copied = [e["path"] for e in SPLIT_2["files"]
              if e["type"] != "directory" and e["path"].startswith("usr/")]
    for n, destination in enumerate(copied if FULL else copied[:1]):
        roll_back_at_every_cut(quarn_binary, tmp_path / f"kill-{n}", fslog, elf_image,
                               "separate-usr-upgrade", schedule,
                               killed_copying(faultshim, destination))


def test_the_check_finds_a_rollback_that_skips_its_flushes(quarn_binary, tmp_path, fslog,
                                                           elf_image):
    """The upgrade stopped after three operations, its rollback replayed as if
    `recover` had flushed nothing: what it restored may then be lost once the
    transaction is gone. As recorded, every cut recovers."""
    with contextlib.ExitStack() as stack:
        recording, interrupted_log, _ = prepare_rollback(
            tmp_path / "case", fslog, elf_image, "upgrade", "batched", stopped_after(3), stack)
    records = replay.read_log(recording.log)
    unflushed = [r for r in records if r[0] not in ("fsync", "fdatasync", "syncfs")]
    assert len(unflushed) < len(records)

    recorded = rollback_checker(quarn_binary, recording, interrupted_log, samples=2).run()
    broken = rollback_checker(quarn_binary, recording, interrupted_log, unflushed,
                              samples=2).run()

    assert recorded.bad() == 0, recorded.summary()
    assert broken.bad() > 0, broken.summary()
