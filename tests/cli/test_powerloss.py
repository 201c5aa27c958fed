"""Power cuts at every point of a transaction, under a pessimistic disk.

Each workload (an upgrade, a removal, a kernel upgrade) is run once under the
file-system call recorder tests/powerloss/fslog.c, with the step-by-step
flushing schedule (QUARN_TEST_SYNC=literal) and with the default batched one.
tests/powerloss/replay.py then replays the log over the tree captured before
the run and, at every call boundary, builds the trees a power cut may leave
when only what was fsynced is sure to be on disk (file content and bits with
the file's fsync, directory entries with their directory's fsync, everything
else independently kept or lost). `quarn recover` runs on each of them, and the
result must be exactly the tree before or exactly the tree after the run.

Rollback leaves behind the directories created as parents of new files, which
are not journaled (and the journaled new directories above them, which are not
empty then); such results are counted as "kept-directories" and accepted unless
QUARN_POWERLOSS_STRICT=1.

The CI run draws 4 random mixtures per cut besides "all lost" and "all kept".
QUARN_POWERLOSS_FULL=1 draws 16 and adds every single change flipped against
both; QUARN_POWERLOSS_SAMPLES sets the number of mixtures and QUARN_POWERLOSS_JOBS the
number of recoveries run at once (default: up to 4, one per processor). With
QUARN_POWERLOSS_REPORT=<file> every run appends its counts to that file, and
QUARN_POWERLOSS_SAVE=<directory> keeps each run's log and trees there for
`python3 tests/powerloss/replay.py`.
"""
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from support import build_library, configure, preload_environment, spkg
from support.spkg import DIR, Dir, File, config, package

POWERLOSS = Path(__file__).resolve().parents[1] / "powerloss"
sys.path.insert(0, str(POWERLOSS))

import replay  # noqa: E402

COMPLETE = b"Transaction complete\n"
KERNEL_NOTICE = b"New kernel prepared. Reboot to apply; previous kernels remain in Limine.\n"

FULL = os.environ.get("QUARN_POWERLOSS_FULL") == "1"
SAMPLES = int(os.environ.get("QUARN_POWERLOSS_SAMPLES", "16" if FULL else "4"))
JOBS = int(os.environ.get("QUARN_POWERLOSS_JOBS", "0")) or None
STRICT = os.environ.get("QUARN_POWERLOSS_STRICT") == "1"

SCHEDULES = {"literal": {"QUARN_TEST_SYNC": "literal"}, "batched": {}}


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


# Workloads. Each prepares a target root (not recorded) and returns the command to record.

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


def upgrade_workload(target, repository, elf_image):
    spkg.place(target, [("main", True, APP_1), ("main", False, LIB_1), ("main", True, TOOL)])
    # An administrator's edit: the new configuration goes beside it.
    target.write("etc/app-user.conf", b"user=edited\n")
    offer(target, repository, 1, [APP_2, LIB_2, EXTRA, TOOL])
    return ["upgrade", "--yes"], COMPLETE


def removal_workload(target, repository, elf_image):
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


def wide_workload(target, repository, elf_image):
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


def kernel_workload(target, repository, elf_image):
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
             "kernel-upgrade": kernel_workload, "wide-upgrade": wide_workload}




def record(target, fslog, command, expected_stdout, schedule):
    """Runs the command under the recorder; returns the trees before and after and the log."""
    root = os.path.realpath(target.root)
    before = replay.capture(root)
    log = target.aside / "fs.log"
    env = preload_environment(fslog, FSLOG_FILE=log, FSLOG_ROOT=root, **SCHEDULES[schedule])
    result = target.run(*command, env=env)
    assert (result.status, result.stdout) == (0, expected_stdout), str(result)
    after = replay.capture(root)
    assert "var/lib/quarn/txn" not in after
    return root, before, after, log


def publish_report(name, report, explanation):
    destination = os.environ.get("QUARN_POWERLOSS_REPORT")
    if destination:
        with open(destination, "a") as f:
            f.write(json.dumps({"run": name, "log_entries": report.log_entries,
                                "calls": report.calls, "prefixes": report.prefixes,
                                "crash_states": report.states, "distinct": report.distinct,
                                "inconsistent": report.bad(STRICT),
                                "verdicts": report.verdicts,
                                "failures": [vars(f) for f in report.failures],
                                "first_failure_lost": explanation}) + "\n")


@pytest.mark.parametrize("schedule", list(SCHEDULES))
@pytest.mark.parametrize("workload", list(WORKLOADS))
def test_every_power_cut_recovers_to_before_or_after(quarn_binary, target, package_repository,
                                                     fslog, elf_image, workload, schedule):
    command, stdout = WORKLOADS[workload](target, package_repository, elf_image)
    root, before, after, log = record(target, fslog, command, stdout, schedule)
    assert after != before
    if os.environ.get("QUARN_POWERLOSS_SAVE"):
        replay.save_case(Path(os.environ["QUARN_POWERLOSS_SAVE"]) / f"{workload}-{schedule}",
                         root, before, after, log)

    checker = replay.Checker(quarn_binary, root, before, after, replay.read_log(log),
                             samples=SAMPLES, full=FULL, strict=STRICT, jobs=JOBS)
    report = checker.run()
    # The first failure in log order is at the shortest failing prefix; what it
    # needs lost is searched from "everything kept" there.
    explanation = checker.explain(report.failures[0]) if report.bad(STRICT) else []
    publish_report(f"{workload}/{schedule}", report, explanation)
    print(f"{workload}/{schedule}: {report.summary(STRICT)}")

    assert report.prefixes > 50, "the recorder saw too little of the run"
    if report.bad(STRICT):
        lines = [report.summary(STRICT)]
        for failure in report.failures:
            lines.append(f"cut after {failure.prefix} calls, at {failure.event}, "
                         f"{failure.label}: {failure.verdict}: {failure.detail}")
        lines.append("the first of them needs only these changes lost:")
        lines += ["  " + line for line in explanation]
        pytest.fail("\n".join(lines), pytrace=False)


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
    command, stdout = removal_workload(target, package_repository, elf_image)
    root, before, after, log = record(target, fslog, command, stdout, "literal")
    records = replay.read_log(log)
    mutated = without_fsyncs(records, of_directories)
    assert len(mutated) < len(records)

    recorded = replay.Checker(quarn_binary, root, before, after, records, samples=2).run()
    broken = replay.Checker(quarn_binary, root, before, after, mutated, samples=2).run()

    assert failing_after_commit(recorded) == 0, recorded.summary()
    assert failing_after_commit(broken) > 0, broken.summary()
