#!/usr/bin/env python3
"""Scale run: a full upgrade at the largest size quarn accepts, and its recovery.

Not a benchmark to compare with anything, and not run by CI: run it by hand
after changes to planning, staging, the journal or recovery, to see that a
full system still upgrades, how long it takes and how much memory it needs,
and that an upgrade stopped anywhere rolls back to exactly what was there.

A file:// repository is written by the fixture library of the command-line
tests (tests/cli/support: tarfile, json, hashlib and PyNaCl; quarn and
quarn-repo are never used to build it): two generations of --packages
packages (default 512, the most quarn installs) of --files entries each
(default 128): the package's directory usr/share/<name> and --files - 1 files
of 1 KiB of random bytes. Generation 2 changes the content, and so the
digest, of every file of every package, and the mode of some; a full upgrade
therefore replaces every entry, packages x files operations (65,536 by
default, the most one transaction holds; the count is printed and checked
against the plan quarn prints).

Then, on target roots below a new directory in --work (default /var/tmp; a
real disk, not tmpfs):

  1. generation 1 is published, `quarn update` and `quarn install NAMES
     --yes` install it; the tree and installed.json are checked;
  2. generation 2 is published; `quarn update` and `quarn upgrade --yes` run,
     each timed (wall clock) with its peak resident memory (ru_maxrss, as
     GNU time reports it), while a thread samples the sizes of
     var/lib/quarn/installed.json and var/lib/quarn/txn/journal.json; the
     cached index var/cache/quarn/<id>/<N>/index.json is measured after the
     update; the tree is checked to be generation 2;
  3. for each of --points points spread evenly over the upgrade's operations
     (default 10: after 0, that is right after the journal is written, up to
     after the last one, before the commit), a copy (cp -a) of the root as it
     was before the upgrade runs `quarn upgrade --yes` with
     QUARN_TEST_STOP_AFTER set to the point, which must end with status 99;
     `quarn recover` (timed) must roll it back, leaving every package file
     with its generation-1 digest and mode, no other file in the package
     directories, no *.quarn-tmp anywhere, no transaction directory and
     installed.json byte for byte as before; then `quarn upgrade --yes` must
     succeed and leave generation 2.

It ends with a table of the figures and of each point's exit status,
recovery time and result, and exits with status 1 if any check failed (the
work directory is then kept for inspection and its path printed), 2 if
something it needs is missing.

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target quarn
    scripts/scale_run.py [--quarn build-release/quarn] [--work /var/tmp]
                         [--packages 512] [--files 128] [--points 10] [--quick]

--quick is a smoke run: 16 packages of 8 entries, 3 points. The full setting
takes about 10 minutes and 1 GiB on the work directory's disk. quarn
flushes and deletes from several threads; `taskset -c 0,1 scripts/scale_run.py`
keeps it to two cores. Needs the Debian packages python3-nacl, python3-pytest
(which the fixture library imports) and time; root is not needed.

Peak memory comes from GNU time rather than from this script's own wait4 or
RUSAGE_CHILDREN: Linux carries the resident size of the process that forked
a child into the child's ru_maxrss when it executes a program, so a figure
taken here would be at least this script's own size, which holds both
generations' manifests.
"""
import argparse
import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The benchmarks' helpers: the tests' fixture library (timing.py), and the
# packages, repository and tables of network_bench.py.
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import timing  # noqa: E402

support = timing.fixture_library("scale_run")
import network_bench  # noqa: E402  (packages, repository, table)

KEY = "scale"  # package names: scale000, scale001, ...
FILE_SIZE = 1024
REPO_ID = network_bench.REPO_ID
VERSION = {1: "1.0.0-r1", 2: "1.0.1-r1"}
# The limits quarn enforces: installed packages, entries of a manifest,
# operations of one transaction.
MAX_PACKAGES, MAX_ENTRIES, MAX_OPERATIONS = 512, 512, 65536
STOP_STATUS = 99
ROLLED_BACK = "Interrupted transaction rolled back"
KIB, MIB = 1024, 1024 * 1024
INSTALLED = "var/lib/quarn/installed.json"
JOURNAL = "var/lib/quarn/txn/journal.json"
TXN = "var/lib/quarn/txn"
GNU_TIME = "/usr/bin/time"


def fail(message):
    sys.exit(f"scale_run: {message}")


def check_prerequisites(quarn):
    """Exits with status 2 and everything that is missing."""
    timing.require("scale_run", [] if os.access(GNU_TIME, os.X_OK) else ["time"], quarn=quarn)


# ---- the repository ----

def file_mode(generation, j):
    """Some files change mode between the generations, so that a rollback
    that restored the bytes but not the bits would be seen."""
    return 0o755 if j % 4 == generation - 1 else 0o644


def package(name, generation, files):
    """One package in one generation: its directory and files - 1 files."""
    data = network_bench.payload(f"{KEY}-g{generation}", name, files - 1, FILE_SIZE)
    return network_bench.quarn_package(
        name, [(path, support.spkg.File(content, file_mode(generation, j)))
               for j, (path, content) in enumerate(data)], VERSION[generation])


def build_repository(repository, names, files):
    """Both generations' archives; returns {generation: [index entries]}."""
    entries = {1: [], 2: []}
    for name in names:
        built = {g: package(name, g, files) for g in (1, 2)}
        old = {e["path"]: e["sha256"] for e in built[1]["files"] if e["type"] == "file"}
        for e in built[2]["files"]:
            if e["type"] == "file" and old[e["path"]] == e["sha256"]:
                fail(f"generation 2 leaves {e['path']} unchanged")
        for g in (1, 2):
            entries[g].append(network_bench.add_package(repository, built[g]))
    return entries


def count_operations(old, new):
    """The file operations of the upgrade from manifests old to new (lists
    in plan order), as quarn plans them: every entry of every package that
    changes (a directory shared by several packages once), and every file of
    an old version that the new one no longer has."""
    operations, directories = 0, set()
    before = {m["name"]: m for m in old}
    for manifest in new:
        previous = before.get(manifest["name"])
        if previous is not None and previous["version"] == manifest["version"]:
            continue
        for entry in manifest["files"]:
            if entry["type"] == "directory":
                if entry["path"] in directories:
                    continue
                directories.add(entry["path"])
            operations += 1
        if previous is not None:
            kept = {e["path"] for e in manifest["files"]}
            operations += sum(1 for e in previous["files"]
                              if e["type"] == "file" and e["path"] not in kept)
    return operations


# ---- running quarn ----

class Run:
    """One finished command: exit status, wall-clock seconds, peak resident
    memory in KiB, and its log."""

    def __init__(self, status, seconds, peak_kib, log):
        self.status, self.seconds, self.peak_kib, self.log = status, seconds, peak_kib, log

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def tail(self, size=3000):
        return self.output()[-size:]

    def planned_operations(self):
        """The operation count of quarn's "Plan:" line, or None."""
        for line in self.output().splitlines():
            if line.startswith("Plan: ") and line.endswith(" download bytes"):
                return int(line.split(", ")[1].split()[0])
        return None


def measured(command, log, env):
    """Runs command with its output in log, under GNU time for its peak
    resident size (GNU time exits with the command's status)."""
    peak_file = log + ".maxrss"
    with open(log, "wb") as out:
        start = time.perf_counter()
        status = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak_file, "--"] + command,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=env).returncode
        seconds = time.perf_counter() - start
    # The last line is the figure; a line before it may say how the command ended.
    with open(peak_file) as f:
        lines = f.read().split()
    if not lines or not lines[-1].isdigit():
        fail(f"GNU time wrote no peak size for {' '.join(command[:4])} ... (exit {status})")
    return Run(status, seconds, int(lines[-1]), log)


def required(run, what):
    """Exits with the log's tail unless run succeeded."""
    if run.status != 0:
        fail(f"{what} exited with {run.status}\n{run.tail()}")
    return run


class Sizes:
    """The largest sizes seen of the files that grow with the system: the
    installed database, the journal and the cached index."""

    def __init__(self):
        self.largest = {"installed.json": 0, "journal.json": 0, "index.json": 0}

    def note(self, label, size):
        self.largest[label] = max(self.largest[label], size)

    def take(self, root):
        for label, relative in (("installed.json", INSTALLED), ("journal.json", JOURNAL)):
            try:
                self.note(label, os.stat(os.path.join(root, relative)).st_size)
            except FileNotFoundError:
                pass
        for index in glob.glob(os.path.join(root, "var/cache/quarn/*/*/index.json")):
            self.note("index.json", os.path.getsize(index))


class Sampler:
    """Takes sizes of root every few milliseconds on a thread while a command
    runs: the journal exists only while the transaction does."""

    def __init__(self, sizes, root, interval=0.005):
        self.sizes, self.root, self.interval = sizes, root, interval
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        while not self.done.is_set():
            self.sizes.take(self.root)
            self.done.wait(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.sizes.take(self.root)


def copy_root(source, target):
    if os.path.exists(target):
        shutil.rmtree(target)
    result = subprocess.run(["cp", "-a", source, target], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"cp -a {source} {target} exited with {result.returncode}: {result.stderr}")


# ---- checks ----

def expected_tree(manifests):
    """{path: (is directory, mode, sha256)} of every entry of manifests."""
    tree = {}
    for manifest in manifests:
        for e in manifest["files"]:
            tree[e["path"]] = (e["type"] == "directory", e["mode"], e["sha256"])
    return tree


def tree_problems(root, manifests, limit=5):
    """What differs between root and the packages of manifests installed on
    it: a missing or wrong entry (type, mode, digest), a file in a package
    directory that no package has, a *.quarn-tmp anywhere, a transaction
    directory. Up to limit messages."""
    problems = []

    def note(message):
        if len(problems) < limit:
            problems.append(message)

    tree = expected_tree(manifests)
    for path, (directory, mode, digest) in tree.items():
        absolute = os.path.join(root, path)
        try:
            st = os.lstat(absolute)
        except FileNotFoundError:
            note(f"{path} is missing")
            continue
        if directory != stat.S_ISDIR(st.st_mode) or not (directory or
                                                         stat.S_ISREG(st.st_mode)):
            note(f"{path} is not a {'directory' if directory else 'regular file'}")
            continue
        if stat.S_IMODE(st.st_mode) != mode:
            note(f"{path} has mode {stat.S_IMODE(st.st_mode):o}, expected {mode:o}")
        if not directory and network_bench.file_digest(absolute) != digest:
            note(f"{path} does not have the expected content")
    for manifest in manifests:
        top = manifest["files"][0]["path"]
        if os.path.isdir(os.path.join(root, top)):
            for extra in sorted(set(os.listdir(os.path.join(root, top))) -
                                {os.path.basename(e["path"]) for e in manifest["files"][1:]}):
                note(f"{top}/{extra} belongs to no package")
    for directory, subdirectories, names in os.walk(root):
        for name in subdirectories + names:
            if name.endswith(".quarn-tmp"):
                note(f"{os.path.relpath(os.path.join(directory, name), root)} is left over")
    if os.path.lexists(os.path.join(root, TXN)):
        note(f"{TXN} is left over")
    return problems


def database_problems(root, manifests, limit=5):
    """What differs between root's installed.json and the packages of
    manifests: names, versions, and each entry's path, type, mode and digest."""
    try:
        with open(os.path.join(root, INSTALLED), "rb") as f:
            records = json.load(f)["packages"]
    except (OSError, ValueError, KeyError) as error:
        return [f"{INSTALLED} cannot be read: {error}"]
    problems = []
    wanted = {m["name"]: m for m in manifests}
    found = {r["manifest"]["name"]: r["manifest"] for r in records}
    if sorted(found) != sorted(wanted):
        problems.append(f"{INSTALLED} lists {len(found)} packages, expected {len(wanted)}")
    for name in sorted(set(found) & set(wanted)):
        have, want = found[name], wanted[name]
        if have["version"] != want["version"]:
            problems.append(f"{INSTALLED}: {name} {have['version']}, expected "
                            f"{want['version']}")
        elif [(e["path"], e["type"], e["mode"], e["sha256"]) for e in have["files"]] != \
                [(e["path"], e["type"], e["mode"], e["sha256"]) for e in want["files"]]:
            problems.append(f"{INSTALLED}: the entries of {name} differ from its manifest")
        if len(problems) >= limit:
            break
    return problems[:limit]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---- interruption points ----

def stop_points(operations, points):
    """points operation numbers spread evenly over 0..operations, both ends
    included (0 stops right after the journal is written, operations after
    the last operation, before the commit)."""
    if points == 1:
        return [0]
    return sorted({round(k * operations / (points - 1)) for k in range(points)})


class Point:
    """One interruption point: the stopped upgrade, the recovery, the checks
    and the upgrade after it."""

    def __init__(self, stop):
        self.stop = stop
        self.stopped = self.recover = self.again = None
        self.problems = []

    def result(self):
        return "OK" if not self.problems else "FAIL"


def run_point(point, pristine, root, gen1, gen2, operations, sizes, args, env, logs):
    quarn = [args.quarn, "--root", root]
    copy_root(pristine, root)
    os.sync()
    stop_env = dict(env, QUARN_TEST_STOP_AFTER=str(point.stop))
    point.stopped = measured(quarn + ["upgrade", "--yes"],
                             os.path.join(logs, f"stop-{point.stop}.log"), stop_env)
    sizes.take(root)
    if point.stopped.status != STOP_STATUS:
        point.problems.append(f"stopped upgrade exited with {point.stopped.status}, expected "
                              f"{STOP_STATUS}\n{point.stopped.tail(1000)}")
    elif point.stopped.planned_operations() != operations:
        point.problems.append(f"the stopped upgrade planned "
                              f"{point.stopped.planned_operations()} operations, expected "
                              f"{operations}")
    point.recover = measured(quarn + ["recover"],
                             os.path.join(logs, f"recover-{point.stop}.log"), env)
    if point.recover.status != 0:
        point.problems.append(f"recover exited with {point.recover.status}\n"
                              f"{point.recover.tail(1000)}")
        return
    if point.stopped.status == STOP_STATUS and ROLLED_BACK not in point.recover.output():
        point.problems.append(f"recover did not say \"{ROLLED_BACK}\": "
                              f"{point.recover.tail(500).strip()}")
    point.problems += tree_problems(root, gen1)
    if read_bytes(os.path.join(root, INSTALLED)) != read_bytes(os.path.join(pristine,
                                                                            INSTALLED)):
        point.problems.append(f"{INSTALLED} differs from the one before the upgrade")
    point.again = measured(quarn + ["upgrade", "--yes"],
                           os.path.join(logs, f"again-{point.stop}.log"), env)
    if point.again.status != 0:
        point.problems.append(f"the upgrade after recover exited with {point.again.status}\n"
                              f"{point.again.tail(1000)}")
        return
    point.problems += [f"after the upgrade that followed recover: {p}"
                       for p in tree_problems(root, gen2) + database_problems(root, gen2)]


# ---- report ----

def megabytes(kib):
    return f"{kib / KIB:.1f}"


def size_text(size):
    return f"{size:,} bytes ({size / MIB:.2f} MiB)"


def report(args, operations, phases, sizes, points):
    print()
    print(f"{args.packages} packages x {args.files} entries; one full upgrade: "
          f"{operations:,} file operations")
    network_bench.print_table(
        ["command", "wall s", "peak MiB"],
        [[label, f"{run.seconds:.2f}", megabytes(run.peak_kib)] for label, run in phases])
    print()
    network_bench.print_table(
        ["largest file", "size"],
        [[INSTALLED, size_text(sizes.largest["installed.json"])],
         [JOURNAL, size_text(sizes.largest["journal.json"])],
         [f"var/cache/quarn/{REPO_ID}/<N>/index.json", size_text(sizes.largest["index.json"])]])
    print()
    print("Interruption points: upgrade stopped with QUARN_TEST_STOP_AFTER, then recover, "
          "then upgrade again")
    rows = []
    for p in points:
        rows.append([f"{p.stop:,}", str(p.stopped.status) if p.stopped else "-",
                     f"{p.stopped.seconds:.2f}" if p.stopped else "-",
                     f"{p.recover.seconds:.2f}" if p.recover else "-",
                     megabytes(p.recover.peak_kib) if p.recover else "-",
                     f"{p.again.seconds:.2f}" if p.again else "-", p.result()])
    network_bench.print_table(["stop after", "exit", "stopped s", "recover s", "recover MiB",
                               "upgrade again s", "result"], rows)


# ---- main ----

def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quarn", default=os.path.join(HERE, "..", "build-release", "quarn"),
                        help="quarn binary (default build-release/quarn)")
    parser.add_argument("--work", default="/var/tmp",
                        help="parent of the work directory, on a real disk (default /var/tmp)")
    parser.add_argument("--packages", type=int, default=None,
                        help=f"packages per generation (default {MAX_PACKAGES}, --quick 16)")
    parser.add_argument("--files", type=int, default=None,
                        help="entries per package: its directory and FILES - 1 files "
                        "(default 128, --quick 8)")
    parser.add_argument("--points", type=int, default=None,
                        help="interruption points (default 10, --quick 3)")
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 16 packages x 8 entries, 3 points")
    args = parser.parse_args()
    args.quarn = os.path.abspath(args.quarn)
    quick = {"packages": 16, "files": 8, "points": 3}
    full = {"packages": MAX_PACKAGES, "files": 128, "points": 10}
    for name, value in (quick if args.quick else full).items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if not 1 <= args.packages <= MAX_PACKAGES:
        fail(f"--packages must be between 1 and {MAX_PACKAGES} (quarn installs no more)")
    if not 2 <= args.files <= MAX_ENTRIES:
        fail(f"--files must be between 2 and {MAX_ENTRIES} (a directory and at least one "
             "file; a manifest holds no more)")
    if args.points < 1:
        fail("--points must be at least 1")
    return args


def main():
    args = parse_args()
    check_prerequisites(args.quarn)
    names = network_bench.package_names(KEY, args.packages)
    # The manifests alone: the file contents go only into the archives.
    gen1 = [dict(package(n, 1, args.files)) for n in names]
    gen2 = [dict(package(n, 2, args.files)) for n in names]
    operations = count_operations(gen1, gen2)
    if operations > MAX_OPERATIONS:
        fail(f"one full upgrade would take {operations:,} file operations; quarn's "
             f"transactions hold at most {MAX_OPERATIONS:,}")

    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=os.path.abspath(args.work), prefix="quarn-scale-run-")
    keep = False
    try:
        kind = network_bench.filesystem(work)
        if kind in ("tmpfs", "ramfs"):
            fail(f"{work} is on {kind}; choose a directory on a disk with --work")
        print(f"work directory {work} ({kind})")
        print(f"quarn {args.quarn} (build type {network_bench.build_type(args.quarn)})")
        print(f"{args.packages} packages x {args.files} entries (1 directory, {args.files - 1} "
              f"files of {FILE_SIZE} bytes); one full upgrade: {operations:,} file operations "
              f"(at most {MAX_OPERATIONS:,})", flush=True)
        keep = scale_run(args, work, names, gen1, gen2, operations)
    finally:
        if keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if keep:
        sys.exit(1)


def scale_run(args, work, names, gen1, gen2, operations):
    """Everything after the work directory exists; True if a check failed."""
    repository = network_bench.quarn_repository(os.path.join(work, "repo"))
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    env = network_bench.tool_environment()
    start = time.perf_counter()
    print("writing both generations' archives ...", flush=True)
    entries = build_repository(repository, names, args.files)
    repository.publish(1, entries[1])
    print(f"  done in {time.perf_counter() - start:.1f} s", flush=True)

    root = os.path.join(work, "roots", "upgrade")
    pristine = os.path.join(work, "roots", "generation-1")
    os.makedirs(root)
    support.configure(support.Root(root), repository)
    quarn = [args.quarn, "--root", root]
    sizes, phases, failures = Sizes(), [], []

    print("installing generation 1 ...", flush=True)
    required(measured(quarn + ["update"], os.path.join(logs, "update-1.log"), env),
             "quarn update (generation 1)")
    os.sync()
    install = required(measured(quarn + ["install"] + names + ["--yes"],
                                os.path.join(logs, "install.log"), env),
                       "quarn install (generation 1)")
    sizes.take(root)
    phases.append(("install generation 1", install))
    problems = tree_problems(root, gen1) + database_problems(root, gen1)
    if problems:
        fail("generation 1 is not installed as it should be:\n  " + "\n  ".join(problems))

    print("publishing generation 2; update and upgrade ...", flush=True)
    repository.publish(2, entries[2])
    os.sync()
    update = required(measured(quarn + ["update"], os.path.join(logs, "update-2.log"), env),
                      "quarn update (generation 2)")
    phases.append(("update (generation 2)", update))
    sizes.take(root)
    copy_root(root, pristine)
    os.sync()
    with Sampler(sizes, root):
        upgrade = measured(quarn + ["upgrade", "--yes"], os.path.join(logs, "upgrade.log"), env)
    phases.append(("upgrade --yes (to generation 2)", upgrade))
    if upgrade.status != 0:
        failures.append(f"quarn upgrade exited with {upgrade.status}\n{upgrade.tail()}")
    else:
        if upgrade.planned_operations() != operations:
            failures.append(f"quarn planned {upgrade.planned_operations()} operations, "
                            f"expected {operations}")
        failures += [f"after the upgrade: {p}" for p in
                     tree_problems(root, gen2) + database_problems(root, gen2)]
    print(f"  upgrade: {upgrade.seconds:.2f} s, {megabytes(upgrade.peak_kib)} MiB, "
          f"{'failed' if failures else 'checked'}", flush=True)
    shutil.rmtree(root)

    points = [Point(stop) for stop in stop_points(operations, args.points)]
    for k, point in enumerate(points):
        run_point(point, pristine, root, gen1, gen2, operations, sizes, args, env, logs)
        print(f"  point {k + 1}/{len(points)}: stop after {point.stop}: exit "
              f"{point.stopped.status}, recover {point.recover.seconds:.2f} s, "
              f"{point.result()}", flush=True)
        failures += [f"stop after {point.stop}: {p}" for p in point.problems]

    report(args, operations, phases, sizes, points)
    print()
    if failures:
        print(f"FAILED: {len(failures)} problem(s)")
        for message in failures:
            print(f"  {message}")
        return True
    print("all checks passed")
    return False


if __name__ == "__main__":
    main()
