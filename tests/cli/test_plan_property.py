"""Planning against random packages that overlap.

Each case is drawn from a seeded generator: one to three packages whose entries
come from a tiny alphabet of paths (so the same path in two packages, a file
below a file, a file where another package has a directory, directories listed
after the files below them, configuration flags on files and directories all
happen often), unmanaged files and directories on the target before the
install, then a second generation of the packages (changed, unchanged, no
longer offered, new ones pulled in as dependencies), more unmanaged objects or
edits, and a second command: upgrade, install or remove.

Every install, upgrade or remove must do one of two things:
- refuse: exit status 1, nothing on standard output, exactly one "quarn: ..."
  line, no operation applied, the tree exactly as before and no transaction
  directory;
- apply: exit status 0, and the tree is what the installed database says
  (every listed entry in place, dropped files gone, edited configuration kept,
  nothing else touched). Then the same command is run again from the same
  starting tree, stopped after every operation N (QUARN_TEST_STOP_AFTER, 0 to
  the number of operations), and `quarn recover` must bring back the starting
  tree byte for byte, after which the command without the stop succeeds with
  the same result. The differences allowed: a directory that is no package's
  entry, made on the way to one (a parent created only implicitly), may stay
  after a rollback, and with it a new directory that it keeps from being empty;
  a rollback of the first transaction leaves the empty database it started
  from. The installed database is compared on its own, so that
  a fault in it does not hide one in the files; a case goes on after a fault
  found while stopping, so that a fault of the install does not hide one of the
  upgrade.

An update that refuses a generation (a manifest the reader does not accept)
ends the case. QUARN_PLAN_SEED (default 1) and QUARN_PLAN_CASES (default 150)
choose the cases, QUARN_PLAN_ONLY=K runs only case K of the seed; a full run
is QUARN_PLAN_CASES=5000 and a few seeds. Failures are grouped by the property
they break and how the tree differs; the first case of each group is printed
with the seed, shrunk to the smallest case that still fails the same way
(QUARN_PLAN_SHRINK=0 turns shrinking off). File contents are shown as text.
"""
import collections
import dataclasses
import hashlib
import json
import os
import random
import shutil
import tempfile
from pathlib import Path

from support import Repository, Target, configure, spkg, state_difference, tree_state
from support.spkg import Dir, File
from support.txn import COMPLETE, INSTALLED_DB, ROLLED_BACK, TXN_DIR

SEED = int(os.environ.get("QUARN_PLAN_SEED", "1"))
CASES = int(os.environ.get("QUARN_PLAN_CASES", "150"))
ONLY = os.environ.get("QUARN_PLAN_ONLY")
SHRINK = os.environ.get("QUARN_PLAN_SHRINK", "1") not in ("", "0")

UP_TO_DATE = b"Already up to date\n"
COMPANION = ".quarn-new"

# The alphabet: few enough paths that packages collide all the time, nested
# three deep so that a file and a directory, or two files, lie on one chain.
ROOTS = ("usr/share", "etc")
TAILS = ("x", "y", "x/x", "x/y", "x/x/x", "y/x")
PATHS = tuple(f"{r}/{t}" for r in ROOTS for t in TAILS)
SUFFIXES = (COMPANION, ".quarn-tmp")
WORDS = ("", "one", "two", "three")
FILE_MODES = (0o644, 0o600, 0o755)
DIR_MODES = (0o755, 0o700, 0o750)
NAMES = ("alpha", "beta", "gamma", "delta", "omega")
FIRST_VERSION, SECOND_VERSION = "1.0.0-r1", "2.0.0-r1"


# Cases.

@dataclasses.dataclass(frozen=True)
class Entry:
    path: str
    directory: bool
    mode: int
    word: str = ""
    config: bool = False

    def __str__(self):
        kind = ("config-dir" if self.config else "dir") if self.directory else \
            ("config" if self.config else "file")
        text = f"{kind} {self.path} {self.mode:04o}"
        return text if self.directory else f"{text} {content(self.word).decode()!r}"


@dataclasses.dataclass(frozen=True)
class Pkg:
    name: str
    version: str
    entries: tuple
    depends: tuple = ()

    def __str__(self):
        depends = f" depends {','.join(self.depends)}" if self.depends else ""
        body = "; ".join(str(e) for e in self.entries) or "no entries"
        return f"{self.name} {self.version}{depends}: {body}"


@dataclasses.dataclass(frozen=True)
class Unmanaged:
    """An object the administrator puts on the target: a file (written over an
    existing file, so an edit) or a directory."""
    path: str
    directory: bool = False
    word: str = ""

    def __str__(self):
        if self.directory:
            return f"dir {self.path}"
        return f"file {self.path} {content(self.word).decode()!r}"


@dataclasses.dataclass(frozen=True)
class Case:
    before_install: tuple
    first: tuple
    before_second: tuple = ()
    second: tuple = ()
    command: tuple = None  # ("upgrade",), ("install", names...) or ("remove", names...)

    def describe(self) -> str:
        lines = []
        if self.before_install:
            lines.append("on the target: " + "; ".join(map(str, self.before_install)))
        lines.append("generation 1:")
        lines += [f"  {p}" for p in self.first]
        lines.append("quarn install " + " ".join(p.name for p in self.first))
        if self.command is not None:
            if self.before_second:
                lines.append("then on the target: " + "; ".join(map(str, self.before_second)))
            if self.command[0] != "remove":
                lines.append("generation 2:")
                lines += [f"  {p}" for p in self.second] or ["  nothing"]
            lines.append("quarn " + " ".join(self.command))
        return "\n".join(lines)


def content(word) -> bytes:
    return f"{word}\n".encode() if word else b""


def random_entry(rng, path) -> Entry:
    under_etc = path.startswith("etc/")
    if rng.random() < 0.35:
        return Entry(path, True, rng.choice(DIR_MODES), config=under_etc and rng.random() < 0.05)
    return Entry(path, False, rng.choice(FILE_MODES), rng.choice(WORDS),
                 under_etc and rng.random() < 0.5)


def random_entries(rng, count, taken=()) -> list:
    free = [p for p in PATHS if p not in taken]
    return [random_entry(rng, p) for p in rng.sample(free, min(count, len(free)))]


def random_unmanaged(rng, count, near=()) -> tuple:
    items = []
    for _ in range(count):
        path = rng.choice(near) if near and rng.random() < 0.5 else rng.choice(PATHS)
        if rng.random() < 0.2:
            path += rng.choice(SUFFIXES)
        directory = rng.random() < 0.3
        items.append(Unmanaged(path, directory, "" if directory else rng.choice(WORDS[1:])))
    return tuple(items)


def changed(rng, p) -> Pkg:
    """The next version of p: entries kept, changed (content, bits, or even type)
    or dropped, new ones added, sometimes in another order."""
    entries = []
    for e in p.entries:
        r = rng.random()
        if r < 0.55:
            entries.append(e)
        elif r < 0.8:
            if rng.random() < 0.15:
                entries.append(random_entry(rng, e.path))
            elif e.directory:
                entries.append(dataclasses.replace(e, mode=rng.choice(DIR_MODES)))
            else:
                entries.append(dataclasses.replace(e, word=rng.choice(WORDS),
                                                   mode=rng.choice(FILE_MODES)))
    entries += random_entries(rng, rng.choice((0, 1, 1, 2)), {e.path for e in entries})
    if rng.random() < 0.3:
        rng.shuffle(entries)
    return Pkg(p.name, SECOND_VERSION, tuple(entries))


def generate(rng) -> Case:
    count = rng.choices((1, 2, 3), (45, 35, 20))[0]
    first = tuple(Pkg(NAMES[k], FIRST_VERSION, tuple(random_entries(rng, rng.randint(1, 4))))
                  for k in range(count))
    before_install = random_unmanaged(rng, rng.choices((0, 1, 2), (50, 35, 15))[0])
    second = []
    for p in first:
        r = rng.random()
        if r < 0.25:
            second.append(p)
        elif r < 0.9:
            second.append(changed(rng, p))
    if rng.random() < 0.35:
        extra = Pkg(NAMES[count], SECOND_VERSION, tuple(random_entries(rng, rng.randint(1, 3))))
        upgraded = [k for k, p in enumerate(second) if p.version == SECOND_VERSION]
        if upgraded and rng.random() < 0.6:
            k = rng.choice(upgraded)
            second[k] = dataclasses.replace(second[k], depends=(extra.name,))
        second.append(extra)
    r = rng.random()
    if r < 0.5:
        command = ("upgrade",)
    elif r < 0.75:
        new = [p.name for p in second if p.name not in {q.name for q in first}]
        command = ("install", *(new or [p.name for p in second] or [first[0].name]))
    else:
        names = [p.name for p in first]
        command = ("remove", *sorted(rng.sample(names, rng.randint(1, len(names)))))
    near = [e.path for p in first for e in p.entries]
    before_second = random_unmanaged(rng, rng.choices((0, 1, 2), (50, 30, 20))[0], near)
    return Case(before_install, first, before_second, tuple(second), command)


def manifest(p) -> spkg.Manifest:
    files = {e.path: Dir(e.mode) if e.directory else File(content(e.word), e.mode, e.config)
             for e in p.entries}
    m = spkg.package(p.name, p.version, files, depends=p.depends)
    # spkg writes directories without the flag; the manifest reader must see it.
    for entry, e in zip(m["files"], p.entries):
        if e.directory and e.config:
            entry["config"] = True
    return m


# Running a case.

class Violation(Exception):
    """A property that failed: kind names it (cases that fail with the same kind
    are taken to show the same fault), detail shows the evidence."""

    def __init__(self, kind, detail=""):
        super().__init__(kind)
        self.kind, self.detail = kind, detail


def failure_lines(result) -> list:
    return [line for line in result.stderr.splitlines() if line.startswith(b"quarn: ")]


def database(state) -> dict:
    item = state.get(INSTALLED_DB)
    if item is None:
        return {}
    return {r["manifest"]["name"]: r["manifest"] for r in json.loads(item[2])["packages"]}


def digest(item) -> str:
    return hashlib.sha256(item[2]).hexdigest() if item and item[0] == "file" else None


def ancestors(path):
    parts = path.split("/")
    return ["/".join(parts[:k]) for k in range(1, len(parts))]


def result_problems(before, after, published, expect) -> list:
    """How the tree after a successful command differs from what its installed
    database says, given the tree before it."""
    problems = []
    old, new = database(before), database(after)
    for name, m in new.items():
        if m not in published:
            problems.append(f"the database records {name} {m['version']} "
                            "as it was never published")
    problems += expect(old, new)
    listed = collections.defaultdict(list)
    kept = set()  # entries of packages the command left as they were
    for name, m in new.items():
        for e in m["files"]:
            listed[e["path"]].append(e)
            if old.get(name) == m:
                kept.add(e["path"])
    dropped = {e["path"]: e for m in old.values() for e in m["files"] if e["path"] not in listed}
    companions = {path + COMPANION: entries[0] for path, entries in listed.items()
                  if entries[0]["config"] and entries[0]["type"] == "file"}
    made_above = {a for path in listed for a in ancestors(path)}
    for path, entries in listed.items():
        e, got, had = entries[0], after.get(path), before.get(path)
        if path in kept and (e["type"] == "file" or got == had):
            if got != had:
                problems.append(f"{path} of an unchanged package changed")
        elif e["type"] == "directory":
            if got is None or got[0] != "dir":
                problems.append(f"directory {path} is {got and got[0]}")
            elif had is not None and had[0] == "dir" and got != had:
                problems.append(f"existing directory {path} changed its bits "
                                f"{had[1]:o} -> {got[1]:o}")
            elif had is None and got[1] not in {x["mode"] for x in entries}:
                problems.append(f"new directory {path} has bits {got[1]:o}")
        elif not e["config"]:
            if got is None or got[0] != "file" or digest(got) != e["sha256"] or got[1] != e["mode"]:
                problems.append(f"file {path} is {got and got[:2]}, not its package's")
        elif got is None or got[0] != "file":
            problems.append(f"configuration file {path} is {got and got[0]}")
        elif digest(got) != e["sha256"] and digest(after.get(path + COMPANION)) != e["sha256"]:
            problems.append(f"configuration file {path} has other content and no companion")
    for path in sorted(set(before) | set(after)):
        if path in listed or path == INSTALLED_DB:
            continue
        had, got = before.get(path), after.get(path)
        e = dropped.get(path)
        if e is not None and e["type"] == "file":
            keep = e["config"] and digest(had) != e["sha256"]
            if keep and got != had:
                problems.append(f"edited configuration file {path} was not preserved")
            if not keep and got is not None:
                problems.append(f"dropped file {path} is still there")
        elif path in companions and got != had and digest(got) != companions[path]["sha256"]:
            problems.append(f"companion {path} holds something else")
        elif path in made_above and had is None:
            if got != ("dir", 0o755):
                problems.append(f"directory {path} above an entry is {got}")
        elif got != had and path not in companions:
            problems.append(f"{path} changed: {had and had[:2]} -> {got and got[:2]}")
    return problems


def changes(expected, actual) -> str:
    """How two trees differ, in a few words: faults that differ in this are told
    apart."""
    words = set()
    for path in set(expected) | set(actual):
        was, now = expected.get(path), actual.get(path)
        if was == now:
            continue
        if path == INSTALLED_DB:
            words.add("leaves an installed database that was not there" if was is None
                      else "changes the installed database")
        elif was is None:
            words.add(f"leaves a new {now[0]} behind")
        elif now is None:
            words.add(f"loses a {was[0]}")
        elif was[0] != now[0]:
            words.add(f"turns a {was[0]} into a {now[0]}")
        else:
            words.add(f"changes a {was[0]}")
    return ", ".join(sorted(words))


def create(target, items) -> list:
    """Puts the unmanaged objects on the target where that is possible (nothing
    below a file, no type changes); returns those it placed."""
    placed = []
    for item in items:
        destination = target.path(item.path)
        above = [target.path(a) for a in ancestors(item.path)]
        if any(a.exists() and not a.is_dir() for a in above):
            continue
        if destination.is_dir() != item.directory and destination.exists():
            continue
        if item.directory:
            destination.mkdir(parents=True, exist_ok=True)
        else:
            target.write(item.path, content(item.word))
        placed.append(item)
    return placed


def kept_directories(state, before, listed) -> set:
    """The new directories a rollback may leave: one that is no package's entry,
    made above one (a parent created only implicitly), and a journaled one that
    is not empty because such a parent stays inside it."""
    new = sorted((path for path, item in state.items() if path not in before and item[0] == "dir"),
                 key=lambda path: -path.count("/"))
    kept = set()
    for path in new:
        children = [x for x in state if x.startswith(path + "/") and "/" not in x[len(path) + 1:]]
        if path not in listed and state[path] == ("dir", 0o755) and any(
                x.startswith(path + "/") for x in listed):
            kept.add(path)
        elif children and all(x in kept for x in children):
            kept.add(path)
    return kept


def without_bits(state, directories) -> dict:
    return {path: item[:1] if path in directories else item for path, item in state.items()}


class Runner:
    def __init__(self, base: Path):
        self.target = Target(base)
        self.repository = Repository(self.target.aside / "repo", "main", archive=spkg.archive)
        self.before = self.target.aside / "before"
        self.after = self.target.aside / "after"
        self.published = []
        self.log = []
        self.violations = []
        self.refusal = ""
        self.offered = []

    def run(self, *args, env=None):
        try:
            result = self.target.run(*args, env=env)
        except AssertionError as error:
            raise Violation("a run changed something outside its target root", str(error))
        stop = f"  [QUARN_TEST_STOP_AFTER={env['QUARN_TEST_STOP_AFTER']}]" if env else ""
        lines = [line.decode(errors="replace") for line in result.stderr.splitlines()
                 if not line.startswith((b"Fetching ", b"Verified "))]
        self.log.append(f"$ quarn {' '.join(args)}{stop}\n  status {result.status}, "
                        f"stdout {result.stdout!r}" + "".join(f"\n  {x}" for x in lines))
        return result

    def note(self, text):
        self.log.append(text)

    def offer(self, generation, packages) -> bool:
        """Publishes a generation and runs update; False when update refuses it (a
        manifest the reader does not accept)."""
        manifests = [manifest(p) for p in packages]
        self.published += manifests
        self.offered = manifests
        self.repository.publish(generation, manifests)
        configure(self.target, self.repository)
        result = self.run("update")
        if result.status == 0:
            return True
        if result.status != 1 or result.stdout or len(failure_lines(result)) != 1:
            raise Violation("update fails in an unexpected way", str(result))
        return False

    def keep(self, copy):
        if copy.exists():
            shutil.rmtree(copy)
        shutil.copytree(self.target.root, copy, symlinks=True)

    def restore(self, copy):
        shutil.rmtree(self.target.root)
        shutil.copytree(copy, self.target.root, symlinks=True)

    def transaction(self, label, command, expect) -> bool:
        """Runs a changing command; True when it applied. A command that misbehaves
        raises Violation; a fault found while stopping and rolling it back is
        recorded, and the case goes on from the tree the command left."""
        argv = [*command, "--yes"]
        before = tree_state(self.target)
        self.keep(self.before)
        clean = self.run(*argv)
        if clean.status == 1:
            self.check_refusal(label, clean, before)
            return False
        if clean.status != 0 or clean.stdout not in (COMPLETE, UP_TO_DATE):
            raise Violation(f"{label} ends with status {clean.status}", str(clean))
        after = tree_state(self.target)
        if clean.stdout == UP_TO_DATE:
            if after != before:
                raise Violation(f"{label} changes the tree while up to date",
                                state_difference(before, after))
            return True
        problems = result_problems(before, after, self.published, expect)
        if problems:
            raise Violation(f"{label} leaves a tree its database does not describe",
                            "\n".join(problems))
        stderr = clean.stderr.splitlines()
        done = [line for line in stderr if line.startswith(b"Applied ")]
        operations = int([line for line in stderr if line.startswith(b"Plan: ")][0]
                         .split(b", ")[1].split()[0])
        if len(done) != operations:
            raise Violation(f"{label} applies another number of operations than it planned",
                            str(clean))
        self.keep(self.after)
        mark = len(self.log)
        found = {}
        try:
            for stop in range(operations + 1):
                start = len(self.log)
                for violation in self.sweep(label, argv, stop, operations, clean, before, after):
                    violation.log = [self.log[mark - 1]] + self.log[start:]
                    found.setdefault(violation.kind, violation)
        except Violation as violation:
            violation.log = [self.log[mark - 1]] + self.log[start:]
            found.setdefault(violation.kind, violation)
        self.violations += found.values()
        self.restore(self.after)
        del self.log[mark:]
        self.note(f"(the {label} stopped after each of its {operations} operations, "
                  "then recovered and run again)")
        self.reinstall(label, after)
        return True

    def reinstall(self, label, after):
        """What a transaction set up can be set up again: reinstalling its packages
        from the same archives succeeds and changes nothing but the companions
        of configuration files edited since. Left out are packages no longer
        offered and those with a name beside an entry that makes planning refuse
        by rule (an unmanaged temporary file, a companion that differs from the
        configuration file it would hold)."""
        names, expected = [], dict(after)
        for name, m in sorted(database(after).items()):
            if m not in self.offered:
                continue
            payload = self.offered[self.offered.index(m)].payload
            blocked, companions = False, {}
            for e in m["files"]:
                if e["path"] + ".quarn-tmp" in after:
                    blocked = True
                elif (e["config"] and e["type"] == "file"
                      and digest(after.get(e["path"])) != e["sha256"]):
                    companion = e["path"] + COMPANION
                    if companion not in after:
                        companions[companion] = ("file", e["mode"], payload[e["path"]])
                    elif digest(after[companion]) != e["sha256"]:
                        blocked = True
            if not blocked:
                names.append(name)
                expected.update(companions)
        if not names:
            return
        result = self.run("reinstall", *names, "--yes")
        state = tree_state(self.target)
        # Naming a package makes it explicitly installed.
        for tree in (expected, state):
            if INSTALLED_DB in tree:
                records = json.loads(tree[INSTALLED_DB][2])["packages"]
                tree[INSTALLED_DB] = [(r["source"], r["manifest"]) for r in records]
        if (result.status, result.stdout) != (0, COMPLETE):
            self.violations.append(Violation(
                f"reinstall after the {label} fails", str(result)))
            self.violations[-1].log = self.log[-3:]
        elif state != expected:
            self.violations.append(Violation(
                f"reinstall after the {label} {changes(expected, state)}",
                state_difference(expected, state)))
            self.violations[-1].log = self.log[-3:]
        self.restore(self.after)

    def sweep(self, label, argv, stop, operations, clean, before, after) -> list:
        """Stops the command after operation `stop`, recovers and runs it again. A
        stop or recovery that fails raises Violation; trees that differ are
        returned as violations, the installed database apart from the rest."""
        self.restore(self.before)
        where = f"{label} stopped after operation {stop} of {operations}"
        stopped = self.run(*argv, env={"QUARN_TEST_STOP_AFTER": str(stop)})
        if (stopped.status, stopped.stdout) != (99, b""):
            raise Violation(f"{label} does not stop at the test stop", str(stopped))
        recovered = self.run("recover")
        if (recovered.status, recovered.stdout, recovered.stderr) != (0, b"", ROLLED_BACK):
            raise Violation(f"recover fails after the {label} was stopped",
                            f"{where}\n{recovered}")
        state = tree_state(self.target)
        listed = {e["path"] for state_db in (database(before), database(after))
                  for m in state_db.values() for e in m["files"]}
        kept = kept_directories(state, before, listed)
        left = {path: item for path, item in state.items() if path not in kept}
        # A rollback of the first transaction writes the empty database it started from.
        if INSTALLED_DB not in before and INSTALLED_DB in left and not database(left):
            del left[INSTALLED_DB]
        violations = []
        for part in (lambda path: path == INSTALLED_DB, lambda path: path != INSTALLED_DB):
            expected = {k: v for k, v in before.items() if part(k)}
            actual = {k: v for k, v in left.items() if part(k)}
            if actual != expected:
                violations.append(Violation(
                    f"rollback of a stopped {label} {changes(expected, actual)}",
                    f"{where}\n{state_difference(expected, actual)}"))
        again = self.run(*argv)
        if again.status != 0 or again.stdout != clean.stdout:
            violations.append(Violation(f"the {label} fails once a stopped one was rolled back",
                                        f"{where}\n{again}"))
        elif not violations and without_bits(tree_state(self.target), kept) != without_bits(
                after, kept):
            # A directory the rollback kept exists when the command runs again,
            # so that run leaves its bits as they are.
            violations.append(Violation(
                f"the {label} after a rollback ends elsewhere",
                f"{where}\n{state_difference(after, tree_state(self.target))}"))
        return violations

    def check_refusal(self, label, result, before):
        state = tree_state(self.target)
        if result.stdout or len(failure_lines(result)) != 1:
            raise Violation(f"a refused {label} prints other than one failure line", str(result))
        if any(line.startswith(b"Applied ") for line in result.stderr.splitlines()):
            raise Violation(f"a {label} fails after applying operations "
                            "(planning let it through)", str(result))
        if self.target.path(TXN_DIR).exists():
            raise Violation(f"a refused {label} leaves a transaction directory",
                            state_difference(before, state))
        if state != before:
            raise Violation(f"a refused {label} leaves the tree changed",
                            state_difference(before, state))
        self.refusal = failure_lines(result)[0].decode(errors="replace")


def expectation(case, command):
    """What the installed database must name after a command that applied."""
    second = {p.name: p for p in case.second}

    def expect(old, new):
        names, problems = set(new), []
        if command[0] == "install" and not old:
            wanted = {p.name for p in case.first}
            if names != wanted:
                problems.append(f"installed {sorted(names)}, not {sorted(wanted)}")
        elif command[0] == "install":
            if not names >= set(old) | set(command[1:]):
                problems.append(f"installed {sorted(names)} after installing {command[1:]}")
        elif command[0] == "remove":
            if names != set(old) - set(command[1:]):
                problems.append(f"installed {sorted(names)} after removing {command[1:]}")
        else:
            if not names >= set(old):
                problems.append(f"installed {sorted(names)} after upgrading {sorted(old)}")
            for name in old:
                offered = second.get(name)
                if offered is not None and new.get(name, {}).get("version") != offered.version:
                    problems.append(f"{name} not upgraded to {offered.version}")
        return problems
    return expect


def play(case, base) -> tuple:
    """Runs a case; returns its outcome and the violations found."""
    runner = Runner(base)
    try:
        outcome = play_with(runner, case)
    except Violation as violation:
        if not hasattr(violation, "log"):
            violation.log = runner.log
        runner.violations.append(violation)
        outcome = "stopped by a failure"
    return outcome, runner.violations


def play_with(runner, case) -> str:
    if not runner.offer(1, case.first):
        return "generation 1 refused by update"
    placed = create(runner.target, case.before_install)
    if placed:
        runner.note("placed on the target: " + "; ".join(map(str, placed)))
    install = ("install", *(p.name for p in case.first))
    if not runner.transaction("install", install, expectation(case, install)):
        return f"install refused: {reason(runner.refusal)}"
    if case.command is None:
        return "install applied"
    placed = create(runner.target, case.before_second)
    if placed:
        runner.note("placed on the target: " + "; ".join(map(str, placed)))
    if case.command[0] != "remove" and not runner.offer(2, case.second):
        return "generation 2 refused by update"
    label = "second install" if case.command[0] == "install" else case.command[0]
    if runner.transaction(label, case.command, expectation(case, case.command)):
        return f"{label} applied"
    return f"{label} refused: {reason(runner.refusal)}"


def reason(line) -> str:
    """A failure line without its paths and names, to count refusals by kind."""
    return " ".join(w for w in line.split()[1:]
                    if "/" not in w and w not in NAMES and w not in PATHS).rstrip(":")


def attempt(case, parent) -> tuple:
    base = Path(tempfile.mkdtemp(prefix="case-", dir=parent))
    try:
        return play(case, base)
    finally:
        shutil.rmtree(base)


# Shrinking: drop whatever the failure does not need.

def without_package(case, name) -> Case:
    first = tuple(p for p in case.first if p.name != name)
    second = tuple(dataclasses.replace(p, depends=tuple(d for d in p.depends if d != name))
                   for p in case.second if p.name != name)
    command = case.command
    if command is not None and command[0] != "upgrade":
        rest = tuple(n for n in command[1:] if n != name)
        command = (command[0], *rest) if rest else None
    return dataclasses.replace(case, first=first, second=second, command=command)


def smaller(case):
    if case.command is not None:
        yield dataclasses.replace(case, command=None, second=(), before_second=())
        if case.command[0] != "upgrade":
            yield dataclasses.replace(case, command=("upgrade",))
    for field in ("before_install", "before_second"):
        items = getattr(case, field)
        for k in range(len(items)):
            yield dataclasses.replace(case, **{field: items[:k] + items[k + 1:]})
    if len(case.first) > 1:
        for p in case.first:
            yield without_package(case, p.name)
    for field in ("first", "second"):
        packages = getattr(case, field)
        for k, p in enumerate(packages):
            if field == "second":
                yield dataclasses.replace(case, second=packages[:k] + packages[k + 1:])
            if p.depends:
                yield dataclasses.replace(case, **{field: packages[:k] + (
                    dataclasses.replace(p, depends=()),) + packages[k + 1:]})
            for j, e in enumerate(p.entries):
                simpler = [p.entries[:j] + p.entries[j + 1:]]
                plain = dataclasses.replace(e, mode=0o755 if e.directory else 0o644, word="")
                if plain != e:
                    simpler.append(p.entries[:j] + (plain,) + p.entries[j + 1:])
                for entries in simpler:
                    changed_package = dataclasses.replace(p, entries=entries)
                    yield dataclasses.replace(case, **{field: packages[:k] + (
                        changed_package,) + packages[k + 1:]})


def shrink(case, kind, parent) -> tuple:
    """The smallest case found that still fails with kind, and that violation."""
    _, violations = attempt(case, parent)
    found = next(v for v in violations if v.kind == kind)
    progress = True
    while progress:
        progress = False
        for candidate in smaller(case):
            _, violations = attempt(candidate, parent)
            same = [v for v in violations if v.kind == kind]
            if same:
                case, found, progress = candidate, same[0], True
                break
    return case, found


def report(kind, index, case, violation, count, shrunk) -> str:
    origin = (f"{count} case(s), the first is case {index} "
              f"(QUARN_PLAN_SEED={SEED} QUARN_PLAN_ONLY={index})")
    return (f"=== {kind}\n{origin}{', shrunk to' if shrunk else ''}:\n{case.describe()}\n"
            f"--- what happened\n{violation.detail}\n--- runs\n" + "\n".join(violation.log))


def test_random_plans(tmp_path):
    indices = [int(ONLY)] if ONLY is not None else range(CASES)
    outcomes = collections.Counter()
    failures = {}
    for index in indices:
        case = generate(random.Random(f"{SEED}:{index}"))
        outcome, violations = attempt(case, tmp_path)
        outcomes[outcome] += 1
        for violation in violations:
            outcomes["FAILED: " + violation.kind] += 1
            failures.setdefault(violation.kind, []).append((index, case, violation))
    print(f"\nseed {SEED}, {len(indices)} case(s):")
    for outcome, count in sorted(outcomes.items()):
        print(f"  {count:4d}  {outcome}")
    texts = []
    for kind, found in failures.items():
        index, case, violation = found[0]
        if SHRINK:
            case, violation = shrink(case, kind, tmp_path)
        texts.append(report(kind, index, case, violation, len(found), SHRINK))
    assert not failures, f"seed {SEED}\n\n" + "\n\n".join(texts)
