#!/usr/bin/env python3
"""Times quarn's read-only commands against pacman and dpkg on identical trees.

The same 512 packages of 40 files of 1 KiB each (20,480 files, random bytes)
are installed three times, once per tool, each on its own root below the
work directory:

  quarn    the files written with Python and var/lib/quarn/installed.json
           written with json, as quarn leaves them; a signed file://
           repository of the same packages (.spkg archives written with
           tarfile, the index signed with PyNaCl) configured and
           `quarn update` run; all of it by the fixture library of the
           command-line tests (tests/cli/support)
  pacman   .pkg.tar packages (with .MTREE) written with tarfile, installed
           once with `pacman -U`; a sync database written with tarfile in
           repo-add's layout, fetched with `pacman -Sy` from file://
  dpkg     .deb packages (with md5sums) built with dpkg-deb, installed once
           with `dpkg --root -i`

All of this is untimed. Rows (TEXT matches ten package names, NAME is one
package):

  list     quarn ls -i          pacman -Q            dpkg -l
  search   quarn search TEXT    pacman -Ss TEXT      (dpkg has none)
  info     quarn info NAME      pacman -Qi NAME      dpkg -s NAME
  verify   quarn verify         pacman -Qkk          dpkg -V

and, separately, quarn install of one package from the file:// repository
on a root holding the other 511 against the same install on a root holding
none (each followed by an untimed `quarn remove`, sync(1) before each run).

Each command runs once untimed first (warm cache). Then in each of --rounds
rounds (default 7) the tools take turns on every row, in an order rotated
from round to round; each turn runs its command --repeat times (default 3)
and keeps the best. The table gives each tool's median over the rounds with
[min-max], and quarn's time over the fastest peer's as the median [min-max]
of the rounds' own ratios (below 1: quarn is faster).

    bench/query_bench.py [--quarn build-release/quarn] [--rounds 7]
                         [--repeat 3] [--work DIR] [--packages 512]
                         [--files 40] [--quick]

--work DIR is the parent of the temporary work directory (default /var/tmp;
a real disk, not tmpfs), which is removed at the end. --quick is a smoke run:
32 packages, one round. Run it as root (pacman and dpkg insist on installing
as root; nothing outside the temporary roots is touched). Needs the Debian
packages pacman-package-manager (the package named pacman is a game), dpkg,
python3-nacl and python3-pytest (which the fixture library imports); it says
what is missing and exits with status 2.
"""
import argparse
import gzip
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import timing  # noqa: E402

support = timing.fixture_library("query_bench")
import install_bench  # noqa: E402  (pacman and dpkg command lines)
import network_bench  # noqa: E402  (quarn packages and repository, pacman sync db)

KEY = "query"  # package names: query000, query001, ...
FILE_SIZE = 1024
REPO_ID = network_bench.REPO_ID
PEER_VERSION = network_bench.PACMAN_VERSION
ROWS = ["list", "search", "info", "verify"]
TOOLS = ["quarn", "pacman", "dpkg"]
MTIME = 1700000000


def fail(message):
    sys.exit(f"query_bench: {message}")


def check_prerequisites(quarn):
    missing = []
    if not shutil.which("pacman"):
        missing.append("pacman-package-manager")
    if not (shutil.which("dpkg") and shutil.which("dpkg-deb")):
        missing.append("dpkg")
    timing.require("query_bench", missing, "pacman and dpkg refuse to install otherwise (every "
                   "tool still works only on a temporary root)", quarn)


def run(command, log, env=None, check=True):
    with open(log, "wb") as out:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env)
    if check and result.returncode != 0:
        with open(log, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        fail(f"{' '.join(command[:6])} ... exited with {result.returncode}\n{tail}")
    return result.returncode


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, (MTIME, MTIME))


# ---- fixtures ----

def write_pacman_package(out, name, files):
    """An uncompressed pacman package with .PKGINFO and a gzipped .MTREE
    (which pacman -U keeps in the local database and -Qkk checks against)."""
    pkginfo = (f"pkgname = {name}\npkgbase = {name}\npkgver = {PEER_VERSION}\n"
               f"pkgdesc = bench\nurl = none\nbuilddate = {MTIME}\npackager = bench\n"
               f"size = {sum(len(d) for _, d in files)}\narch = x86_64\nlicense = none\n"
               ).encode()
    directories = ["usr", "usr/share", f"usr/share/{name}"]
    lines = ["#mtree", "/set type=file uid=0 gid=0 mode=644",
             f"./.PKGINFO time={MTIME}.0 size={len(pkginfo)} "
             f"md5digest={hashlib.md5(pkginfo).hexdigest()} "
             f"sha256digest={hashlib.sha256(pkginfo).hexdigest()}"]
    lines += [f"./{d} time={MTIME}.0 mode=755 type=dir" for d in directories]
    lines += [f"./{p} time={MTIME}.0 size={len(d)} md5digest={hashlib.md5(d).hexdigest()} "
              f"sha256digest={hashlib.sha256(d).hexdigest()}" for p, d in files]
    mtree = gzip.compress(("\n".join(lines) + "\n").encode(), mtime=MTIME)

    def member(path, size=0, directory=False):
        info = tarfile.TarInfo(path)
        info.mtime, info.uname, info.gname = MTIME, "root", "root"
        info.type = tarfile.DIRTYPE if directory else tarfile.REGTYPE
        info.mode, info.size = (0o755 if directory else 0o644), size
        return info

    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
        for path, data in ((".PKGINFO", pkginfo), (".MTREE", mtree)):
            tar.addfile(member(path, len(data)), io.BytesIO(data))
        for d in directories:
            tar.addfile(member(d, directory=True))
        for path, data in files:
            tar.addfile(member(path, len(data)), io.BytesIO(data))


def write_deb_tree(tree, name, files):
    """The tree dpkg-deb builds a package from: the files, DEBIAN/control and
    DEBIAN/md5sums (which dpkg -V checks against)."""
    for path, data in files:
        write_file(os.path.join(tree, path), data)
    control = (f"Package: {name}\nVersion: {PEER_VERSION}\nArchitecture: all\n"
               f"Maintainer: bench <bench@localhost>\n"
               f"Installed-Size: {(sum(len(d) for _, d in files) + 1023) // 1024}\n"
               f"Description: bench\n")
    md5sums = "".join(f"{hashlib.md5(d).hexdigest()}  {p}\n" for p, d in files)
    write_file(os.path.join(tree, "DEBIAN/control"), control.encode())
    write_file(os.path.join(tree, "DEBIAN/md5sums"), md5sums.encode())


def build(work, count, files, quarn):
    """Every root and repository; returns the names and the roots."""
    names = network_bench.package_names(KEY, count)
    log = os.path.join(work, "setup.log")
    repository = network_bench.quarn_repository(os.path.join(work, "repo", "quarn"))
    pacman_repo = os.path.join(work, "repo", "pacman")
    debs = os.path.join(work, "repo", "deb")
    os.makedirs(pacman_repo)
    os.makedirs(debs)
    entries, packages, pacman_packages, deb_files = [], [], [], []
    for name in names:
        payload = network_bench.payload(KEY, name, files, FILE_SIZE)
        packages.append(network_bench.quarn_package(name, payload))
        entries.append(network_bench.add_package(repository, packages[-1]))
        path = os.path.join(pacman_repo, f"{name}-{PEER_VERSION}-x86_64.pkg.tar")
        write_pacman_package(path, name, payload)
        pacman_packages.append((name, path, files * FILE_SIZE))
        tree = os.path.join(debs, name)
        write_deb_tree(tree, name, payload)
        deb_files.append(os.path.join(debs, f"{name}.deb"))
        run(["dpkg-deb", "--build", "-Znone", "--root-owner-group", tree, deb_files[-1]], log)
        shutil.rmtree(tree)
    repository.publish(1, entries)
    network_bench.write_pacman_db(pacman_repo, pacman_packages)

    roots = {t: os.path.join(work, "roots", t) for t in
             ("quarn", "pacman", "dpkg", "quarn-rest", "quarn-empty")}
    # quarn: everything installed; all but the last; nothing.
    for label, installed in (("quarn", packages), ("quarn-rest", packages[:-1]),
                             ("quarn-empty", [])):
        root = roots[label]
        os.makedirs(root)
        support.configure(support.Root(root), repository)
        if installed:
            # The files and the installed database, as quarn leaves them.
            support.spkg.place(support.Root(root), [(REPO_ID, True, m) for m in installed])
        run([quarn, "--root", root, "update"], log)
    # pacman: installed once with -U, then the sync database fetched.
    with open(os.path.join(work, "pacman.conf"), "w") as f:
        f.write(network_bench.PACMAN_CONF.format(repo=REPO_ID, url="file://" + pacman_repo))
    root = roots["pacman"]
    os.makedirs(os.path.join(root, "var/lib/pacman"))
    os.makedirs(os.path.join(root, "var/cache/pacman/pkg"))
    command = install_bench.pacman_command(root, work)
    run(command[:1] + ["-U"] + command[1:] + [p for _, p, _ in pacman_packages], log)
    run(command[:1] + ["-Sy"] + command[1:], log)
    # dpkg: installed once (unsafe I/O: this is setup, not measured).
    root = roots["dpkg"]
    for sub in ("updates", "info"):
        os.makedirs(os.path.join(root, "var/lib/dpkg", sub))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    run(install_bench.dpkg_command(root, True) + ["-i"] + deb_files, log)
    shutil.rmtree(os.path.join(work, "repo", "deb"))
    return names, roots


# ---- commands ----

def row_commands(row, names, roots, args, work):
    """{tool: command} of a row; a tool without the command is left out."""
    text = names[len(names) // 2][:-1]  # ten names share this prefix
    name = names[len(names) // 2]
    quarn = [args.quarn, "--root", roots["quarn"]]
    proot = roots["pacman"]
    pacman = ["pacman", "--root", proot, "--dbpath", f"{proot}/var/lib/pacman",
              "--config", os.path.join(work, "pacman.conf"), "--logfile", "/dev/null",
              "--color", "never"]
    droot = roots["dpkg"]
    dpkg = ["dpkg", f"--root={droot}", f"--admindir={droot}/var/lib/dpkg"]
    table = {
        "list": {"quarn": quarn + ["ls", "-i"], "pacman": pacman + ["-Q"],
                 "dpkg": dpkg + ["-l"]},
        "search": {"quarn": quarn + ["search", text], "pacman": pacman + ["-Ss", text]},
        "info": {"quarn": quarn + ["info", name], "pacman": pacman + ["-Qi", name],
                 "dpkg": dpkg + ["-s", name]},
        "verify": {"quarn": quarn + ["verify"], "pacman": pacman + ["-Qkk"],
                   "dpkg": dpkg + ["-V"]},
    }
    return table[row], text, name


def label(row, text, name):
    return {"list": "list installed", "search": f"search {text}", "info": f"info {name}",
            "verify": "verify all"}[row]


def best_of(command, repeat, env):
    """The best wall-clock time of repeat runs; every run must succeed."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        times.append(time.perf_counter() - start)
        if result.returncode != 0:
            fail(f"{' '.join(command)} exited with {result.returncode}\n"
                 f"{result.stdout[-3000:].decode(errors='replace')}")
    return min(times)


class Install:
    """quarn install NAME on a root, then an untimed remove to restore it."""

    def __init__(self, root, name, args, env, log):
        self.root, self.name, self.args, self.env, self.log = root, name, args, env, log

    def __call__(self):
        base = [self.args.quarn, "--root", self.root]
        os.sync()
        start = time.perf_counter()
        run(base + ["install", self.name, "--yes"], self.log, self.env)
        elapsed = time.perf_counter() - start
        if not os.path.isfile(os.path.join(self.root, "usr/share", self.name, "f0")):
            fail(f"quarn install {self.name} left no files on {self.root}")
        run(base + ["remove", self.name, "--yes"], self.log, self.env)
        return elapsed


def spread(values, digits):
    return network_bench.spread(values, digits)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quarn", default=os.path.join(HERE, "..", "build-release", "quarn"))
    parser.add_argument("--rounds", type=int, default=None, help="default 7, --quick 1")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each command in a turn; the best is kept")
    parser.add_argument("--packages", type=int, default=None, help="default 512, --quick 32")
    parser.add_argument("--files", type=int, default=40, help="files per package")
    parser.add_argument("--work", default="/var/tmp",
                        help="parent of the temporary work directory (a real disk)")
    parser.add_argument("--quick", action="store_true", help="32 packages, one round")
    args = parser.parse_args()
    args.quarn = os.path.abspath(args.quarn)
    args.rounds = args.rounds or (1 if args.quick else 7)
    args.packages = args.packages or (32 if args.quick else 512)
    if args.packages < 20:
        fail("--packages must be at least 20 (the search text matches ten names)")
    check_prerequisites(args.quarn)

    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=os.path.abspath(args.work), prefix="quarn-query-bench-")
    env = network_bench.tool_environment()
    log = os.path.join(work, "last.log")
    try:
        fs = network_bench.filesystem(work)
        affinity = sorted(os.sched_getaffinity(0))
        print(f"work directory {work} on {fs}"
              + (" (not a real disk: figures mean little)" if fs in ("tmpfs", "ramfs") else ""))
        print(f"quarn {args.quarn} ({network_bench.build_type(args.quarn)} build); "
              f"CPUs {','.join(map(str, affinity))}")
        print(f"building {args.packages} packages x {args.files} files of {FILE_SIZE} bytes "
              f"and installing them for each tool (untimed) ...", flush=True)
        start = time.perf_counter()
        names, roots = build(work, args.packages, args.files, args.quarn)
        print(f"  done in {time.perf_counter() - start:.0f} s", flush=True)

        rows = {}
        for row in ROWS:
            commands, text, name = row_commands(row, names, roots, args, work)
            rows[row] = (label(row, text, name), commands)
            for command in commands.values():  # warm-up, and a check that it works
                best_of(command, 1, env)
        installs = {"511 installed" if args.packages == 512 else
                    f"{args.packages - 1} installed":
                    Install(roots["quarn-rest"], names[-1], args, env, log),
                    "none installed": Install(roots["quarn-empty"], names[-1], args, env, log)}
        for measure in installs.values():
            measure()

        times = {(row, t): [] for row in ROWS for t in rows[row][1]}
        install_times = {k: [] for k in installs}
        for r in range(args.rounds):
            for row in ROWS:
                tools = [t for t in TOOLS if t in rows[row][1]]
                shift = r % len(tools)
                for tool in tools[shift:] + tools[:shift]:
                    times[(row, tool)].append(best_of(rows[row][1][tool], args.repeat, env))
            keys = list(installs)
            for key in keys[r % 2:] + keys[:r % 2]:
                install_times[key].append(min(installs[key]() for _ in range(args.repeat)))
            print(f"  round {r + 1}: " + ", ".join(
                f"{row} " + "/".join(f"{times[(row, t)][-1] * 1000:.1f}" for t in TOOLS
                                     if (row, t) in times) for row in ROWS) + " ms", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"{args.packages} packages x {args.files} files installed; wall-clock ms, median "
          f"[min-max] of {args.rounds} round(s), each the best of {args.repeat} runs;")
    print("ratio: quarn / fastest peer, median [min-max] of the rounds' own ratios "
          "(below 1: quarn is faster)")
    header = ["command", "quarn", "pacman", "dpkg", "quarn/fastest peer"]
    table = []
    for row in ROWS:
        title, commands = rows[row]
        cells = [title]
        for t in TOOLS:
            cells.append(spread([v * 1000 for v in times[(row, t)]], 1)
                         if (row, t) in times else "")
        peers = [t for t in ("pacman", "dpkg") if (row, t) in times]
        ratios = [times[(row, "quarn")][k] / min(times[(row, p)][k] for p in peers)
                  for k in range(args.rounds)]
        cells.append(spread(ratios, 2))
        table.append(cells)
    network_bench.print_table(header, table)
    print()
    print("commands: quarn ls -i | search TEXT | info NAME | verify; pacman -Q | -Ss TEXT | "
          "-Qi NAME | -Qkk; dpkg -l | -s NAME | -V")
    print()
    print(f"quarn install of one package from a file:// repository, wall-clock ms, median "
          f"[min-max] of {args.rounds} round(s), each the best of {args.repeat} runs")
    keys = list(installs)
    ratios = [a / b for a, b in zip(install_times[keys[0]], install_times[keys[1]])]
    network_bench.print_table(
        [keys[0], keys[1], "ratio"],
        [[spread([v * 1000 for v in install_times[keys[0]]], 1),
          spread([v * 1000 for v in install_times[keys[1]]], 1), spread(ratios, 2)]])


if __name__ == "__main__":
    main()
