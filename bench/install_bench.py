#!/usr/bin/env python3
"""Times whole package transactions of quarn against dpkg and pacman.

The same payloads, built once with deterministic content, are packaged three
ways: signed quarn repositories (file://, built with quarn-repo), .deb files
(dpkg-deb --build, uncompressed) and pacman packages (.pkg.tar written with
tarfile, uncompressed). Workloads:

  small   50 packages x 20 files of 4 KiB
  many    10 packages x 400 files of 512 bytes
  large    5 packages x 2 files of 50 MiB

Each workload goes through three timed phases on a fresh target root: install
of generation 1, upgrade of all packages to generation 2 (every file's content
changes), removal of all. One round runs every tool once, in an order rotated
from round to round; the best time of each tool and phase is kept. Tools:

  quarn           the default schedule (flushes in batches)
  quarn-literal   QUARN_TEST_SYNC=literal: every file and directory flushed as
                  it happens
  quarn-fsync, quarn-syncfs  (only with --tools) QUARN_TEST_SYNC=fsync or
                  syncfs: every batch of the batched schedule flushed file by
                  file, or by one syncfs per file system
  dpkg            dpkg's own default (--refuse-unsafe-io, so that a host
                  dpkg.cfg with force-unsafe-io, as container images ship,
                  does not decide): each unpacked file is fsynced before its
                  rename, then the database
  dpkg-unsafe     --force-unsafe-io: only the database is fsynced
  pacman          no flush at all
  pacman+sync     pacman followed by sync(1), timed together

Everything untimed happens outside the clock: the quarn root is configured
and `update` run (and run again against generation 2 before the upgrade), and
sync(1) is called before every timed command so that no tool pays for
another's dirty pages. After the timed rounds, one more round of each tool
runs under `strace -f -c` to count its flush calls, and quarn's time is broken
down for the workloads named by --breakdown (default small): the run stopped
after the journal (QUARN_TEST_STOP_AFTER=0: download, staging, backups,
journal) against the full run, CPU time, and the syscalls that take the time.

Every tool works on its own temporary root (--root, --admindir, --dbpath,
--cachedir, --logfile /dev/null): the live system is never touched. Run it as
root (dpkg and pacman insist) on a real disk, not tmpfs, where an fsync costs
nothing; --dir defaults to /var/tmp and the script prints its file system.

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release
    bench/install_bench.py [--quarn build-release/quarn]
                           [--quarn-repo build-release/quarn-repo] [--dir /var/tmp]
                           [--runs 3] [--quick] [--workloads small,many,large]
                           [--tools quarn,dpkg,...] [--breakdown small,...]
                           [--quiet 10] [--quiet-wait 20]
                           [--work DIR] [--no-strace] [--json FILE]

--quick builds small workloads and runs each tool once, as a smoke run.
--work keeps the built packages in DIR and reuses them on the next run.
On a shared machine other processes' flushes slow everyone's journal commits
several times over: before each tool's turn the script waits (up to
--quiet-wait seconds) until the I/O pressure stall share of the last 10 s is
below --quiet percent, prints what it found, and gives beside each ratio of
best times the median of the rounds' own ratios, which such load disturbs
less.

Needs the Debian packages dpkg, strace and pacman-package-manager (the Debian
package named "pacman" is a game).
"""
import argparse
import hashlib
import json
import os
import random
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024

# name, packages, files per package, file size
FULL_WORKLOADS = [("small", 50, 20, 4096), ("many", 10, 400, 512), ("large", 5, 2, 50 * MIB)]
QUICK_WORKLOADS = [("small", 5, 10, 4096), ("many", 2, 50, 512), ("large", 2, 2, MIB)]

TOOLS = ["quarn", "quarn-literal", "dpkg", "dpkg-unsafe", "pacman", "pacman+sync"]
# Run only when asked for: quarn with every batch flushed one way.
EXTRA_TOOLS = {"quarn-fsync": "fsync", "quarn-syncfs": "syncfs"}
PHASES = ["install", "upgrade", "remove"]
# Generation -> version text of each packaging.
QUARN_VERSION = {1: "1.0.0-r1", 2: "1.0.1-r1"}
PEER_VERSION = {1: "1.0.0-1", 2: "1.0.1-1"}
FLUSH_CALLS = "fsync,fdatasync,sync,syncfs,msync,sync_file_range"
DEBIAN_PACKAGES = {"dpkg": "dpkg", "dpkg-deb": "dpkg", "pacman": "pacman-package-manager",
                   "strace": "strace", "findmnt": "util-linux"}


def check_prerequisites(args):
    missing = sorted({DEBIAN_PACKAGES[p] for p in DEBIAN_PACKAGES if not shutil.which(p)})
    problems = []
    if missing:
        problems.append("missing programs; install them with:\n"
                        f"    apt-get update && apt-get install {' '.join(missing)}\n"
                        "(the peer package manager is pacman-package-manager; the Debian "
                        "package named pacman is a game)")
    if os.geteuid() != 0:
        problems.append("run as root: dpkg and pacman refuse to install otherwise "
                        "(every tool still works only on a temporary root)")
    for label, binary in (("quarn", args.quarn), ("quarn-repo", args.quarn_repo)):
        if not os.access(binary, os.X_OK):
            problems.append(f"{label} not found at {binary}; build it first:\n"
                            "    cmake -S . -B build-release -G Ninja "
                            "-DCMAKE_BUILD_TYPE=Release && cmake --build build-release")
    if problems:
        sys.exit("install_bench: " + "\n".join(problems))


def run(command, env=None, log=None, expect=(0,)):
    """Runs command with its output in log (or discarded); exits with the
    log's tail if the status is not one of expect."""
    out = open(log, "wb") if log else subprocess.DEVNULL
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env)
    finally:
        if log:
            out.close()
    if result.returncode not in expect:
        tail = ""
        if log:
            with open(log, "rb") as f:
                tail = f.read()[-3000:].decode(errors="replace")
        sys.exit(f"install_bench: {' '.join(command[:4])} ... exited with "
                 f"{result.returncode}\n{tail}")
    return result.returncode


def timed(commands, env=None, log=None, expect=(0,)):
    """Wall-clock seconds and CPU seconds (user, system) of commands run one
    after the other."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    for command in commands:
        run(command, env, log, expect)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return elapsed, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime


# ---- building the packages ----

def content(workload, name, index, generation, size):
    return random.Random(f"{workload}/{name}/{index}/{generation}").randbytes(size)


def package_names(workload, packages):
    return [f"{workload}{k:03d}" for k in range(packages)]


def write_pacman_package(out, name, version, files):
    """files: (path, data) below the package's directory usr/share/<name>."""
    pkginfo = (f"pkgname = {name}\npkgbase = {name}\npkgver = {version}\n"
               f"pkgdesc = bench\nurl = none\nbuilddate = 1700000000\npackager = bench\n"
               f"size = {sum(len(d) for _, d in files)}\narch = x86_64\nlicense = none\n")
    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
        def add(path, data):
            info = tarfile.TarInfo(path)
            info.mtime, info.uname, info.gname = 1700000000, "root", "root"
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, _Reader(data))
        add(".PKGINFO", pkginfo.encode())
        for directory in ("usr", "usr/share", f"usr/share/{name}"):
            add(directory, None)
        for path, data in files:
            add(path, data)


class _Reader:
    """A file object over bytes without the copy io.BytesIO makes."""

    def __init__(self, data):
        self.view, self.offset = memoryview(data), 0

    def read(self, size=-1):
        end = len(self.view) if size < 0 else self.offset + size
        chunk = self.view[self.offset:end]
        self.offset += len(chunk)
        return chunk


def build_workload(base, workload, packages, files, size, quarn_repo):
    """Payloads, quarn repositories repo-g1 and repo-g2, .deb and pacman
    packages of both generations under base. Returns the file names."""
    stamp = os.path.join(base, "complete")
    names = package_names(workload, packages)
    built = {"names": names, "key": os.path.join(base, "bench.pub")}
    for g in (1, 2):
        built[f"repo{g}"] = os.path.join(base, f"repo-g{g}")
        built[f"deb{g}"] = [os.path.join(base, f"g{g}", f"{n}.deb") for n in names]
        built[f"pac{g}"] = [os.path.join(base, f"g{g}", f"{n}-{PEER_VERSION[g]}-x86_64.pkg.tar")
                            for n in names]
    if os.path.exists(stamp):
        return built
    if os.path.exists(base):
        shutil.rmtree(base)
    os.makedirs(base)
    run([quarn_repo, "keygen", os.path.join(base, "bench")])
    for g in (1, 2):
        gdir = os.path.join(base, f"g{g}")
        os.makedirs(gdir)
        archives = []
        for k, name in enumerate(names):
            tree = os.path.join(gdir, name, "tree")
            debtree = os.path.join(gdir, name, "deb")
            top = f"usr/share/{name}"
            os.makedirs(os.path.join(tree, top))
            os.makedirs(os.path.join(debtree, "DEBIAN"))
            entries = [{"path": top, "type": "directory", "size": 0, "sha256": "0" * 64,
                        "mode": 0o755, "config": False}]
            payload = []
            for j in range(files):
                path = f"{top}/f{j:03d}"
                data = content(workload, name, j, g, size)
                with open(os.path.join(tree, path), "wb") as f:
                    f.write(data)
                entries.append({"path": path, "type": "file", "size": len(data),
                                "sha256": hashlib.sha256(data).hexdigest(), "mode": 0o644,
                                "config": False})
                payload.append((path, data))
            # quarn: manifest and archive.
            manifest = {"format": 1, "name": name, "version": QUARN_VERSION[g],
                        "description": "bench", "kind": "tool", "arch": "x86_64",
                        "abi": "talvenix-x86_64-v1", "depends": [], "conflicts": [],
                        "files": entries}
            manifest_file = os.path.join(gdir, name, "manifest.json")
            with open(manifest_file, "w") as f:
                json.dump(manifest, f, separators=(",", ":"))
            archive = os.path.join(gdir, f"{name}.spkg")
            run([quarn_repo, "pack", "--manifest", manifest_file, "--payload", tree,
                 "-o", archive])
            archives.append(archive)
            # dpkg: the same files, linked into a tree with DEBIAN/control.
            shutil.copytree(os.path.join(tree, "usr"), os.path.join(debtree, "usr"),
                            copy_function=os.link)
            with open(os.path.join(debtree, "DEBIAN", "control"), "w") as f:
                f.write(f"Package: {name}\nVersion: {PEER_VERSION[g]}\nArchitecture: all\n"
                        f"Maintainer: bench <bench@localhost>\n"
                        f"Installed-Size: {(files * size + 1023) // 1024}\n"
                        f"Description: bench\n")
            run(["dpkg-deb", "--build", "-Znone", "--root-owner-group", debtree,
                 built[f"deb{g}"][k]])
            # pacman.
            write_pacman_package(built[f"pac{g}"][k], name, PEER_VERSION[g], payload)
            shutil.rmtree(debtree)
        publish = [quarn_repo, "publish", built[f"repo{g}"], "--id", "bench",
                   "--key", os.path.join(base, "bench.key"), "--generation", str(g)]
        run(publish + archives)
        for archive in archives:
            os.unlink(archive)
    with open(stamp, "w") as f:
        f.write("complete\n")
    return built


# ---- one tool's transactions on one target root ----

class Chain:
    """One tool taking a fresh root through install, upgrade and remove.
    prepare() and between() are untimed; commands(phase) gives the timed
    commands of a phase."""

    def __init__(self, tool, root, built, args, work):
        self.tool, self.root, self.built, self.args, self.work = tool, root, built, args, work
        self.env = dict(os.environ)
        self.env.pop("QUARN_TEST_STOP_AFTER", None)
        self.env.pop("QUARN_TEST_SYNC", None)
        if tool == "quarn-literal":
            self.env["QUARN_TEST_SYNC"] = "literal"
        if tool in EXTRA_TOOLS:
            self.env["QUARN_TEST_SYNC"] = EXTRA_TOOLS[tool]
        self.log = os.path.join(work, "last.log")

    # quarn
    def quarn_config(self, generation):
        config = {"enabled": True, "official": False, "id": "bench",
                  "url": "file://" + self.built[f"repo{generation}"], "key": "bench",
                  "prefix": "", "priority": 100, "min_generation": 0}
        with open(os.path.join(self.root, "etc/quarn/repos/bench.json"), "w") as f:
            json.dump(config, f)
        run([self.args.quarn, "--root", self.root, "update"], self.env, self.log)

    def prepare(self):
        os.makedirs(self.root)
        if self.tool.startswith("quarn"):
            os.makedirs(os.path.join(self.root, "etc/quarn/repos"))
            os.makedirs(os.path.join(self.root, "etc/quarn/keys"))
            shutil.copy(self.built["key"], os.path.join(self.root, "etc/quarn/keys/bench.pub"))
            self.quarn_config(1)
        elif self.tool.startswith("dpkg"):
            admin = os.path.join(self.root, "var/lib/dpkg")
            os.makedirs(os.path.join(admin, "updates"))
            os.makedirs(os.path.join(admin, "info"))
            open(os.path.join(admin, "status"), "w").close()
        else:
            os.makedirs(os.path.join(self.root, "var/lib/pacman"))
            os.makedirs(os.path.join(self.root, "var/cache/pacman/pkg"))

    def between(self, phase):
        """Untimed work before phase."""
        if phase == "upgrade" and self.tool.startswith("quarn"):
            self.quarn_config(2)

    def commands(self, phase):
        names = self.built["names"]
        if self.tool.startswith("quarn"):
            base = [self.args.quarn, "--root", self.root]
            if phase == "install":
                return [base + ["install"] + names + ["--yes"]]
            if phase == "upgrade":
                return [base + ["upgrade", "--yes"]]
            return [base + ["remove"] + names + ["--yes"]]
        if self.tool.startswith("dpkg"):
            return [dpkg_command(self.root, self.tool == "dpkg-unsafe") +
                    (["-i"] + self.built["deb1" if phase == "install" else "deb2"]
                     if phase != "remove" else ["-r"] + names)]
        command = pacman_command(self.root, self.work)
        if phase == "remove":
            command = command[:1] + ["-R"] + command[1:] + names
        else:
            command = command[:1] + ["-U"] + command[1:] + \
                self.built["pac1" if phase == "install" else "pac2"]
        return [command] + ([["sync"]] if self.tool == "pacman+sync" else [])

    def check(self, phase):
        """The files a phase must leave behind are there (by count)."""
        present = 0
        for name in self.built["names"]:
            top = os.path.join(self.root, "usr/share", name)
            if os.path.isdir(top):
                present += len(os.listdir(top))
        expected = 0 if phase == "remove" else len(self.built["names"]) * self.built["files"]
        if present != expected:
            sys.exit(f"install_bench: {self.tool} {phase}: {present} files under "
                     f"usr/share, expected {expected}")


def dpkg_command(root, unsafe):
    return ["dpkg", f"--root={root}", f"--admindir={root}/var/lib/dpkg",
            "--force-script-chrootless", "--no-triggers", "--log=/dev/null",
            "--force-unsafe-io" if unsafe else "--refuse-unsafe-io"]


def pacman_command(root, work):
    """pacman's command without its operation (inserted after the program)."""
    return ["pacman", "--root", root, "--dbpath", f"{root}/var/lib/pacman",
            "--config", os.path.join(work, "pacman.conf"),
            "--cachedir", f"{root}/var/cache/pacman/pkg", "--logfile", "/dev/null",
            "--gpgdir", f"{root}/etc/pacman.d/gnupg", "--hookdir", f"{root}/etc/pacman.d/hooks",
            "--noconfirm", "--noscriptlet", "--nodeps", "--noprogressbar"]


PACMAN_CONF = """[options]
Architecture = auto
SigLevel = Never
LocalFileSigLevel = Never
"""


def fresh_root(work, label):
    root = os.path.join(work, "roots", label)
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    return root


def discard(root):
    shutil.rmtree(root)
    os.sync()


def io_pressure():
    """The share of the last 10 s in which some task waited for I/O, in
    percent (Linux pressure stall information), or None where unavailable."""
    try:
        with open("/proc/pressure/io") as f:
            return float(f.readline().split()[1].split("=")[1])
    except (OSError, IndexError, ValueError):
        return None


class Settle:
    """Waits, before each tool's turn, until the disk is quiet: on a shared
    machine another process's flushes hold up everyone's journal commits.
    Remembers the pressure each turn started with."""

    def __init__(self, threshold, limit):
        self.threshold, self.limit = threshold, limit
        self.start_pressure, self.timeouts = [], 0

    def __call__(self):
        os.sync()
        waited = 0.0
        pressure = io_pressure()
        while pressure is not None and pressure > self.threshold and waited < self.limit:
            time.sleep(0.5)
            waited += 0.5
            pressure = io_pressure()
        if pressure is not None:
            self.start_pressure.append(pressure)
            if pressure > self.threshold:
                self.timeouts += 1

    def summary(self):
        """The line that reports the pressure the turns started with, or None."""
        pressures = sorted(self.start_pressure)
        if not pressures:
            return None
        return (f"I/O pressure (some avg10) at the start of each turn: min {pressures[0]:.1f}%, "
                f"median {statistics.median(pressures):.1f}%, max {pressures[-1]:.1f}%; "
                f"{self.timeouts} of {len(pressures)} turns started above "
                f"{self.threshold:.0f}% after waiting {self.limit:.0f} s")


# ---- measurements ----

def time_rounds(built, tools, args, work, results):
    """results[(tool, phase)] gets the wall-clock time of every round."""
    for r in range(args.runs):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            chain = Chain(tool, fresh_root(work, tool), built, args, work)
            chain.prepare()
            args.settle()
            for phase in PHASES:
                chain.between(phase)
                os.sync()
                elapsed, _, _ = timed(chain.commands(phase), chain.env, chain.log)
                chain.check(phase)
                results.setdefault((tool, phase), []).append(elapsed)
            discard(chain.root)


def parse_strace_summary(file):
    """{syscall: (calls, seconds)} from the table strace -c writes."""
    counts = {}
    with open(file) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or fields[-1] == "total" or not fields[1][0].isdigit():
                continue
            try:
                counts[fields[-1]] = (int(fields[3]), float(fields[1]))
            except ValueError:
                continue
    return counts


def strace_prefix(out, calls):
    return ["strace", "-f", "-c", "-o", out] + (["-e", f"trace={calls}"] if calls else [])


def count_flushes(built, tools, args, work):
    """{(tool, phase): {syscall: calls}} from one traced chain of each tool."""
    counts = {}
    out = os.path.join(work, "strace.txt")
    for tool in tools:
        chain = Chain(tool, fresh_root(work, tool), built, args, work)
        chain.prepare()
        for phase in PHASES:
            chain.between(phase)
            os.sync()
            commands = chain.commands(phase)
            # One trace of the whole phase: pacman and sync under one shell.
            if len(commands) > 1:
                commands = [["sh", "-c", " && ".join(shlex.join(c) for c in commands)]]
            run(strace_prefix(out, FLUSH_CALLS) + commands[0], chain.env, chain.log)
            chain.check(phase)
            counts[(tool, phase)] = {k: v[0] for k, v in parse_strace_summary(out).items()}
        discard(chain.root)
    return counts


def breakdown(built, args, work):
    """For quarn and quarn-literal: best full and stopped (after the journal)
    time of each phase, CPU time of the full runs, and one strace -c of each
    full phase."""
    report = {}
    modes = ["quarn", "quarn-literal"]
    for r in range(args.runs):
        for tool in (modes if r % 2 == 0 else modes[::-1]):
            for stopped in (False, True):
                chain = Chain(tool, fresh_root(work, tool), built, args, work)
                chain.prepare()
                args.settle()
                stop_env = dict(chain.env, QUARN_TEST_STOP_AFTER="0")
                for phase in PHASES:
                    chain.between(phase)
                    commands = chain.commands(phase)
                    if stopped:
                        # Stopped after the journal, then rolled back and
                        # run in full (untimed) to reach the next phase.
                        os.sync()
                        elapsed, user, system = timed(commands, stop_env, chain.log,
                                                      expect=(99,))
                        run([args.quarn, "--root", chain.root, "recover"], chain.env,
                            chain.log)
                        os.sync()
                        run(commands[0], chain.env, chain.log)
                    else:
                        os.sync()
                        elapsed, user, system = timed(commands, chain.env, chain.log)
                    chain.check(phase)
                    entry = report.setdefault((tool, phase, stopped), [])
                    entry.append((elapsed, user, system))
                discard(chain.root)
    traces = {}
    out = os.path.join(work, "strace-all.txt")
    if not args.no_strace:
        for tool in modes:
            chain = Chain(tool, fresh_root(work, tool), built, args, work)
            chain.prepare()
            for phase in PHASES:
                chain.between(phase)
                os.sync()
                start = time.perf_counter()
                run(strace_prefix(out, None) + chain.commands(phase)[0], chain.env, chain.log)
                traced = time.perf_counter() - start
                traces[(tool, phase)] = (traced, parse_strace_summary(out))
            discard(chain.root)
    return report, traces


# ---- report ----

def fmt_time(seconds):
    return "-" if seconds is None else f"{seconds:.3f}"


def fmt_ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def paired_ratio(times, mode, peer):
    """Median over rounds of mode's time over peer's time in the same round,
    which a change of load between rounds disturbs less than the best times."""
    if mode not in times or peer not in times:
        return None
    ratios = sorted(a / b for a, b in zip(times[mode], times[peer]) if b > 0)
    return ratios[len(ratios) // 2] if ratios else None


def print_table(header, rows):
    widths = [max(len(str(row[k])) for row in [header] + rows) for k in range(len(header))]
    line = lambda row: "  ".join(str(c).ljust(w) if k < 2 else str(c).rjust(w)
                                 for k, (c, w) in enumerate(zip(row, widths)))
    print(line(header))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))


def flush_cell(calls):
    if calls is None:
        return "-"
    files = calls.get("fsync", 0) + calls.get("fdatasync", 0) + calls.get("msync", 0)
    text = str(files)
    whole = calls.get("sync", 0) + calls.get("syncfs", 0)
    if whole:
        text += f"+{whole}S"
    ranges = calls.get("sync_file_range", 0)
    if ranges:
        text += f" ({ranges}r)"
    return text


def report(workloads, tools, best, rounds, counts, details, args):
    print()
    print(f"Best wall-clock time in seconds, best of {args.runs}")
    header = ["workload", "phase"] + tools
    rows = []
    for wl in workloads:
        for phase in PHASES:
            rows.append([wl, phase] + [fmt_time(best.get((wl, t, phase))) for t in tools])
    print_table(header, rows)

    peers = [p for p in ("dpkg", "dpkg-unsafe", "pacman", "pacman+sync") if p in tools]
    for mode in (m for m in ("quarn", "quarn-literal") if m in tools):
        print()
        print(f"Ratios {mode} / peer, of the best times and, in brackets, the median of "
              f"the rounds' own ratios (below 1.00: {mode} is faster)")
        rows = []
        for wl in workloads:
            for phase in PHASES:
                cells = []
                for p in peers:
                    paired = paired_ratio(rounds.get((wl, phase), {}), mode, p)
                    cells.append(fmt_ratio(best.get((wl, mode, phase)), best.get((wl, p, phase)))
                                 + ("" if paired is None else f" ({paired:.2f})"))
                rows.append([wl, phase] + cells)
        print_table(["workload", "phase"] + [f"/{p}" for p in peers], rows)

    if counts:
        print()
        print("Flush calls of one run (strace -f -c): N = fsync+fdatasync+msync, "
              "+NS = sync/syncfs, (Nr) = sync_file_range writeback hints")
        rows = []
        for wl in workloads:
            for phase in PHASES:
                rows.append([wl, phase] + [flush_cell(counts.get((wl, t, phase)))
                                           for t in tools])
        print_table(header, rows)

    print()
    print("What a power cut leaves behind:")
    print("  quarn, quarn-literal  old or new system: backups, databases and journal durable")
    print("                        before the first change, every applied file and directory")
    print("                        entry durable before the commit rename, recover rolls back")
    print("                        or confirms")
    print("  dpkg                  each unpacked file fsynced before its rename, database")
    print("                        fsynced; directory entries are not, and a cut mid-run")
    print("                        can leave a package half-installed, old and new files")
    print("                        mixed, with no way back to the old system")
    print("  dpkg-unsafe           only the database is fsynced: files may be lost or empty")
    print("  pacman                nothing is flushed: files and database may be lost,")
    print("                        empty or out of step")
    print("  pacman+sync           durable once sync returns; a cut before that as pacman")

    for wl, stops, traces in details:
        print()
        print(f"Where quarn's time goes ({wl}): best of {args.runs}; 'to journal' stops with "
              "QUARN_TEST_STOP_AFTER=0 (download, staging, backups, journal),")
        print("'apply+commit' is the rest; CPU is user and system time of the best full run, "
              "'waiting' the wall-clock time left")
        rows = []
        for mode in ("quarn", "quarn-literal"):
            for phase in PHASES:
                full = min(stops[(mode, phase, False)])
                stop = min(stops[(mode, phase, True)])
                rows.append([mode, phase, f"{full[0]:.3f}", f"{stop[0]:.3f}",
                             f"{full[0] - stop[0]:.3f}", f"{full[1]:.3f}", f"{full[2]:.3f}",
                             f"{max(0.0, full[0] - full[1] - full[2]):.3f}"])
        print_table(["mode", "phase", "full", "to journal", "apply+commit", "user",
                     "system", "waiting"], rows)
        if traces:
            print()
            print("Syscall time of one traced full run (strace -f -c; tracing slows every "
                  "call, so compare shares, not seconds):")
            for (mode, phase), (traced, calls) in traces.items():
                total = sum(s for _, s in calls.values()) or 1e-9
                top = sorted(calls.items(), key=lambda kv: -kv[1][1])[:7]
                parts = ", ".join(f"{name} {100 * s / total:.0f}% ({n})"
                                  for name, (n, s) in top)
                print(f"  {mode} {phase}: {total:.3f} s in syscalls of {traced:.3f} s traced; "
                      f"{parts}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "quarn"))
    parser.add_argument("--quarn-repo", default=None,
                        help="default: quarn-repo beside --quarn")
    parser.add_argument("--dir", default="/var/tmp", help="parent of the work directory "
                        "(a real disk, not tmpfs)")
    parser.add_argument("--work", help="keep built packages here and reuse them")
    parser.add_argument("--runs", type=int, default=None, help="rounds (default 3, quick 1)")
    parser.add_argument("--quick", action="store_true", help="small workloads, 1 round")
    parser.add_argument("--workloads", default=None, help="comma list of small,many,large")
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--breakdown", default="small",
                        help="comma list of workloads whose quarn time is broken down "
                        "('' for none)")
    parser.add_argument("--quiet", type=float, default=10.0,
                        help="before each tool's turn, wait until the I/O pressure "
                        "(some avg10, percent) is below this ...")
    parser.add_argument("--quiet-wait", type=float, default=20.0,
                        help="... for at most this many seconds")
    parser.add_argument("--no-strace", action="store_true", help="skip the strace counts")
    parser.add_argument("--json", help="also write every measured figure here")
    args = parser.parse_args()
    args.quarn = os.path.abspath(args.quarn)
    args.quarn_repo = os.path.abspath(args.quarn_repo or
                                      os.path.join(os.path.dirname(args.quarn), "quarn-repo"))
    if args.runs is None:
        args.runs = 1 if args.quick else 3
    check_prerequisites(args)
    table = QUICK_WORKLOADS if args.quick else FULL_WORKLOADS
    chosen = args.workloads.split(",") if args.workloads else [w[0] for w in table]
    workloads = [w for w in table if w[0] in chosen]
    tools = [t for t in args.tools.split(",") if t]
    for t in tools:
        if t not in TOOLS and t not in EXTRA_TOOLS:
            sys.exit(f"install_bench: unknown tool {t}; known: "
                     f"{', '.join(TOOLS + list(EXTRA_TOOLS))}")

    if args.work:
        work = os.path.abspath(args.work)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(dir=args.dir, prefix="quarn-install-bench-")
    fstype = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", work],
                            capture_output=True, text=True).stdout.split()
    fstype = " ".join(fstype) or "unknown"
    print(f"work directory {work} on {fstype}" +
          (" (tmpfs: fsync costs nothing here, figures mean little)"
           if fstype.startswith(("tmpfs", "ramfs")) else ""))
    dpkg_version = subprocess.run(["dpkg", "--version"], capture_output=True,
                                  text=True).stdout.splitlines()[0]
    pacman_version = subprocess.run(["pacman", "--version"], capture_output=True,
                                    text=True).stdout.split("Pacman v")[-1].split()[0]
    print(f"peers: {dpkg_version.rstrip('.')}; pacman {pacman_version}")
    with open(os.path.join(work, "pacman.conf"), "w") as f:
        f.write(PACMAN_CONF)

    args.settle = Settle(args.quiet, args.quiet_wait)
    best, rounds, counts, all_times, details = {}, {}, {}, {}, []
    try:
        for wl, packages, files, size in workloads:
            key = f"{wl}-{packages}x{files}x{size}"
            print(f"{wl}: {packages} packages x {files} files of {size} bytes: building ...",
                  flush=True)
            built = build_workload(os.path.join(work, "build", key), wl, packages, files,
                                   size, args.quarn_repo)
            built["files"] = files
            print(f"{wl}: timing {args.runs} round(s) of {', '.join(tools)} ...", flush=True)
            times = {}
            time_rounds(built, tools, args, work, times)
            for (tool, phase), values in times.items():
                best[(wl, tool, phase)] = min(values)
                rounds.setdefault((wl, phase), {})[tool] = values
                all_times[f"{wl} {tool} {phase}"] = values
            if not args.no_strace:
                print(f"{wl}: counting flush calls ...", flush=True)
                for (tool, phase), calls in count_flushes(built, tools, args, work).items():
                    counts[(wl, tool, phase)] = calls
            if wl in args.breakdown.split(","):
                print(f"{wl}: breaking down quarn's time ...", flush=True)
                stops, traces = breakdown(built, args, work)
                details.append((wl, stops, traces))
    finally:
        if os.path.exists(os.path.join(work, "roots")):
            shutil.rmtree(os.path.join(work, "roots"))
        if not args.work:
            shutil.rmtree(work)
    report([w[0] for w in workloads], tools, best, rounds, counts, details, args)
    if args.settle.summary():
        print()
        print(args.settle.summary())
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"times": all_times,
                       "flush_calls": {" ".join(k): v for k, v in counts.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
