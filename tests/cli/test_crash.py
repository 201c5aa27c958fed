"""Crash consistency of transactions: whatever interrupts an upgrade, the system
ends up exactly as it was before the command or exactly as it is after it.

The interruptions:
- the test stop after every operation (QUARN_TEST_STOP_AFTER), then `recover`;
- SIGKILL at random moments of a large transaction, then `recover`;
- SIGKILL just before each file-changing call of the process (faultshim.c);
- one file-changing call made to fail with EIO or ENOSPC (faultshim.c), with
  the automatic recovery of the failing run and, where needed, `recover`;
- the same kills and faults inside `recover` itself;
- a real write(2) failure inside the buffered journal output, injected with
  strace.

"Exactly" means the whole tree below the root: types, permission bits, file
contents and link targets, the installed database byte for byte, and no
transaction directory (the snapshot cache and the lock file are left out). The
scenarios list every new directory as an entry, because a parent directory
created only implicitly stays after a rollback; the one exception is the
directory of a new kernel version, which a kernel package cannot list, and
which a rollback may leave behind, empty.

After every kill or fault of the sweeps, once the state is checked, the next
`recover` and the next command must succeed: the upgrade run again ends in the
state after it.

The representative upgrade runs on two layouts of the root: one file system,
and usr/ and boot/ each on a small file system of their own (tmpfs mounts;
skipped with the reason printed where the test cannot mount). On the second,
backups of files under usr/ and boot/ are copied across devices into the
transaction directory, and staged files are moved or copied across devices.

The sweeps over every call are long; by default a deterministic sample of the
calls is tried (every call around the commit, a stride through the rest).
QUARN_CRASH_FULL=1 tries every call, QUARN_CRASH_KILLS sets the number of random
kills (30 by default) and QUARN_CRASH_SEED their seed.
"""
import contextlib
import dataclasses
import os
import random
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from support import (Repository, Target, assert_fails, configure, mounts,
                     preload_environment, spkg, state_difference, tree_state)
from support.process import RUN_UMASK, base_environment, binary
from support.spkg import DIR, Dir, File, config, package
from support.txn import COMMITTED, COMPLETE, DISCARDED, INSTALLED_DB, ROLLED_BACK, TXN_DIR

RECOVERY_LINES = (ROLLED_BACK, COMMITTED, DISCARDED)
UNFINISHED = "unfinished transaction: run quarn recover"
KERNEL_NOTICE = b"New kernel prepared. Reboot to apply; previous kernels remain in Limine.\n"
UP_TO_DATE = b"Already up to date\n"

FULL = os.environ.get("QUARN_CRASH_FULL", "") not in ("", "0")
KILLS = int(os.environ.get("QUARN_CRASH_KILLS", "30"))
SEED = int(os.environ.get("QUARN_CRASH_SEED", "20240601"))
# Calls tried per sweep without QUARN_CRASH_FULL.
SAMPLE = 60


def pattern(size, seed=0) -> bytes:
    return bytes((i * 7 + seed) % 251 for i in range(size))


# The representative upgrade: core and app are upgraded, extra comes in as a new
# dependency of app, stay does not change. It replaces files (one with the same
# content), adds files and directories (one directory shared by two packages),
# drops files and a directory, replaces an unedited configuration file, keeps an
# edited one beside a ".quarn-new" companion, and writes a file larger than one
# copy buffer.
CORE_1 = package("core", "1.0.0-r1", {
    "bin/core": File(b"core 1\n", 0o755),
    "lib/libcore.so.1": File(pattern(5000), 0o755),
    "usr/share/core": DIR,
    "usr/share/core/data.txt": b"data 1\n",
    "usr/share/core/old.txt": b"old, dropped in 2\n",
    "usr/share/core/olddir": DIR,
    "usr/share/core/olddir/file.txt": b"dropped with its directory\n",
    "etc/core.conf": config(b"setting=1\n"),
    "etc/core": DIR,
    "etc/core/main.conf": config(b"main=1\n", 0o600),
})
CORE_2 = package("core", "2.0.0-r1", {
    "bin/core": File(b"core 2, a little longer\n", 0o750),
    "lib/libcore.so.1": File(pattern(5000), 0o755),
    "usr/share/core": DIR,
    "usr/share/core/data.txt": File(b"data 2\n", 0o600),
    "usr/share/core/new": Dir(0o750),
    "usr/share/core/new/deep": DIR,
    "usr/share/core/new/deep/file.txt": File(b"new file\n", 0o640),
    "etc/core.conf": config(b"setting=2\n"),
    "etc/core": DIR,
    "etc/core/main.conf": config(b"main=2\n", 0o600),
})
APP_1 = package("app", "1.0.0-r1", {
    "bin/app": File(b"app 1\n", 0o755),
    "usr/share/app": DIR,
    "usr/share/app/help.txt": b"help 1\n",
    "etc/app.conf": config(b"app=1\n"),
}, depends=["core"])
APP_2 = package("app", "2.0.0-r1", {
    "bin/app": File(b"app 2\n", 0o755),
    "usr/share/app": DIR,
    "usr/share/app/plugins": Dir(0o700),
    "usr/share/app/plugins/big.so": File(pattern(70000, 3), 0o755),
    "etc/app.conf": config(b"app=1\n"),
    "etc/app.d": DIR,
    "etc/app.d/extra.conf": config(b"more=1\n"),
}, depends=["core >=2.0.0-r1", "extra"])
EXTRA = package("extra", "1.0.0-r1", {
    "bin/extra": File(b"extra\n", 0o755),
    "usr/share/core/new": Dir(0o750),
    "usr/share/core/new/extra.txt": b"extra data\n",
    "etc/extra.conf": config(b"extra=1\n"),
})
STAY = package("stay", "1.0.0-r1", {"bin/stay": File(b"stay\n", 0o755)})

# The kernel goes from 1.0 to 2.0 in the same upgrade: the new image is copied to
# boot/boot/kernels/2.0.0-r1/, boot/vendrel.txt and boot/boot/limine/limine.conf are
# replaced, and its package files land in usr/share/quarn/kernels/2.0.0-r1/. The
# system was installed with kernel 0.9, which no package owns.
KERNEL_0, KERNEL_1, KERNEL_2 = "0.9.0-r1", "1.0.0-r1", "2.0.0-r1"
LIMINE = "boot/boot/limine/limine.conf"
VENDREL = "boot/vendrel.txt"
COMMIT = "0123456789abcdef"


def boot_kernel(version) -> str:
    return f"boot/boot/kernels/{version}/kernel"


def package_kernel(version) -> str:
    return f"usr/share/quarn/kernels/{version}/kernel"


def limine_config(*versions) -> str:
    """A Limine configuration whose entries boot the versions, first to last."""
    return "timeout: 3\n\n" + "".join(
        f"/TalvenixOS {v}\n    protocol: limine\n    path: boot():/boot/kernels/{v}/kernel\n"
        f"    cmdline: quiet\n" for v in versions)


def kernel_image(elf, version) -> bytes:
    """A valid image of its own per version: bytes past the last section belong to no
    segment."""
    return elf + f"kernel {version}\n".encode()


def kernel_package(elf, version, build=None) -> spkg.Manifest:
    files = {package_kernel(version): kernel_image(elf, version)}
    if build is not None:
        files[f"usr/share/quarn/kernels/{version}/build.txt"] = build
    return package("kernel", version, files, kind="kernel", description="kernel")


def install_boot_partition(target, elf):
    """boot/ as the system's installer left it: kernel 0.9 and its one entry."""
    target.write(boot_kernel(KERNEL_0), kernel_image(elf, KERNEL_0))
    target.write(LIMINE, limine_config(KERNEL_0))
    target.write(VENDREL, f"name=TalvenixOS\ncommit={COMMIT}\nversion={KERNEL_0}\n")


def bulk(version, numbers, seed) -> spkg.Manifest:
    files = {"usr/share/bulk": DIR}
    files.update({f"usr/share/bulk/d{d}": DIR for d in range(10)})
    files.update({f"usr/share/bulk/d{n % 10}/f{n}": pattern(2000 + n * 13, seed + n)
                  for n in numbers})
    return package("bulk", version, files)


# The large upgrade for the random kills: every file changes, 50 go, 50 come.
BULK_1 = bulk("1.0.0-r1", range(0, 300), 1)
BULK_2 = bulk("2.0.0-r1", range(50, 350), 2)


def clear_tree(directory: Path, keep):
    """Removes everything below directory except the directories of keep (mount
    points) and the directories on the way to them, which are emptied instead."""
    for entry in os.scandir(directory):
        path = Path(entry.path)
        if not entry.is_dir(follow_symlinks=False):
            path.unlink()
        elif path in keep or any(path in k.parents for k in keep):
            clear_tree(path, keep)
        else:
            shutil.rmtree(path)


@dataclasses.dataclass
class Scenario:
    """A target prepared for one command, restorable to the state before it."""
    target: Target
    template: Path
    command: list
    before: dict
    after: dict = None
    clean: object = None     # the result of the uninterrupted run
    # Directories of the root on file systems of their own: restoring empties them
    # but cannot remove them.
    mount_points: tuple = ()
    # Directories the command creates only as parents of new files, with no
    # operation of their own: a rollback may leave them, empty.
    implicit: tuple = ()

    def restore(self):
        for directory in self.mount_points:
            assert os.path.ismount(directory), f"{directory} is no longer a mount point"
        clear_tree(self.target.root, self.mount_points)
        shutil.copytree(self.template, self.target.root, symlinks=True, dirs_exist_ok=True)

    def run(self, *args, env=None):
        return self.target.run(*args, env=env)

    def rolled_back(self, actual) -> dict:
        """actual without the implicit directories a rollback may leave behind."""
        return {name: state for name, state in actual.items()
                if not (name in self.implicit and name not in self.before
                        and state == self.after.get(name))}

    def which(self, actual):
        """"before", "after" or None: which of the two states actual is."""
        if actual == self.after:
            return "after"
        return "before" if self.rolled_back(actual) == self.before else None

    def assert_state(self, expected, context=""):
        actual = tree_state(self.target)
        if expected is self.before:
            actual = self.rolled_back(actual)
        assert actual == expected, f"{context}\n{state_difference(expected, actual)}"

    def assert_before_or_after(self, context=""):
        actual = tree_state(self.target)
        state = self.which(actual)
        assert state is not None, (
            f"{context}\nneither before nor after\nagainst before:\n"
            f"{state_difference(self.before, self.rolled_back(actual))}\nagainst after:\n"
            f"{state_difference(self.after, actual)}")
        return state

    def assert_next_commands(self, context):
        """The next `recover` succeeds, and so does the command run again after it,
        ending in the state after the command: nothing an interruption left behind
        may stand in the way of the next transaction."""
        recovered = self.run("recover")
        context = f"{context}\nthe next recover:\n{recovered}"
        assert (recovered.status, recovered.stdout) == (0, b""), context
        assert recovered.stderr in (b"",) + RECOVERY_LINES, context
        state = self.which(tree_state(self.target))
        again = self.run(*self.command)
        context = f"{context}\nthe command again:\n{again}"
        if state == "before":
            assert (again.status, again.stdout, again.stderr) == (
                0, self.clean.stdout, self.clean.stderr), context
        elif state == "after":
            assert (again.status, again.stdout) == (0, UP_TO_DATE), context
        else:
            assert again.status == 0, context
        self.assert_state(self.after, context)

    @contextlib.contextmanager
    def then_next_commands(self, context):
        """Runs the checks of the body, then assert_next_commands; the latter also
        when the body's checks failed, since whether the system still heals belongs
        in the report of the failure."""
        try:
            yield
        except AssertionError as error:
            try:
                self.assert_next_commands(context)
                healed = "then the next recover and the command again succeeded"
            except AssertionError as later:
                healed = f"then the next recover or the command again failed too:\n{later}"
            raise AssertionError(f"{error}\n{healed}") from None
        self.assert_next_commands(context)


def offer(target, repository, generation, packages):
    repository.publish(generation, packages)
    # Official, as a kernel package requires.
    configure(target, repository, official=True)
    result = target.run("update")
    assert result.status == 0, str(result)


def prepare(target, first, second, operands, command, edits=None, *, mount_points=(),
            implicit=(), complete=COMPLETE) -> Scenario:
    """Installs the first generation with quarn, applies edits (path -> bytes) as an
    administrator would, offers the second generation, and records the states
    before and after `command` (run without interruption on a copy, which prints
    complete on standard output)."""
    repository = Repository(target.aside / "repo-main", "main", archive=spkg.archive)
    offer(target, repository, 1, first)
    result = target.run("install", *operands, "--yes")
    assert result.status == 0, str(result)
    for name, content in (edits or {}).items():
        target.write(name, content, mode=0o600)
    offer(target, repository, 2, second)
    template = target.aside / "template"
    shutil.copytree(target.root, template, symlinks=True)
    scenario = Scenario(target, template, command, tree_state(target),
                        mount_points=tuple(mount_points), implicit=tuple(implicit))
    clean = target.run(*command)
    assert (clean.status, clean.stdout) == (0, complete), str(clean)
    scenario.after, scenario.clean = tree_state(target), clean
    assert scenario.after != scenario.before
    assert all(name in scenario.after and name not in scenario.before for name in implicit)
    scenario.restore()
    assert tree_state(target) == scenario.before
    return scenario


def kernels(elf) -> tuple:
    """Kernel 1.0, without a build identity, and 2.0 with one."""
    return (kernel_package(elf, KERNEL_1),
            kernel_package(elf, KERNEL_2, f"commit={COMMIT}\nversion={KERNEL_2}\n"))


MIB = 1 << 20
# The layouts of the root the representative upgrade runs on: name -> the
# directories on file systems of their own and their sizes, which leave ample room.
LAYOUTS = {
    "one-file-system": {},
    "usr-and-boot-separate": {"usr": 64 * MIB, "boot": 64 * MIB},
}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def upgrade(request, tmp_path_factory, elf_image):
    target = Target(tmp_path_factory.mktemp("upgrade"))
    first_kernel, second_kernel = kernels(elf_image)
    with mounts.separate_filesystems(target.root, LAYOUTS[request.param]) as mounted:
        install_boot_partition(target, elf_image)
        yield prepare(target, [CORE_1, APP_1, STAY, first_kernel],
                      [CORE_2, APP_2, EXTRA, STAY, first_kernel, second_kernel],
                      ["app", "stay", "kernel"], ["upgrade", "--yes"],
                      edits={"etc/core/main.conf": b"main=edited by the administrator\n"},
                      mount_points=mounted, complete=COMPLETE + KERNEL_NOTICE,
                      implicit=[f"boot/boot/kernels/{KERNEL_2}",
                                f"usr/share/quarn/kernels/{KERNEL_2}"])


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    return prepare(Target(tmp_path_factory.mktemp("large")), [BULK_1], [BULK_2], ["bulk"],
                   ["upgrade", "--yes"])


def operations(clean) -> list:
    """The destinations of the operations, from the progress lines of a clean run."""
    prefix = b"Applied "
    return [line.split(b": ", 1)[1].decode() for line in clean.stderr.splitlines()
            if line.startswith(prefix)]


def progress(done, k) -> bytes:
    """The progress lines of the first k operations."""
    return b"".join(f"Applied {n}/{len(done)}: {p}\n".encode()
                    for n, p in enumerate(done[:k], 1))


def lines_before_apply(clean) -> bytes:
    return b"".join(line for line in clean.stderr.splitlines(keepends=True)
                    if not line.startswith(b"Applied "))


def test_upgrade_result(upgrade, elf_image):
    """The uninterrupted upgrade, which the sweeps take as the state after, is
    exactly what the packages say."""
    _, second_kernel = kernels(elf_image)
    expected = dict(upgrade.before)
    for name in upgrade.implicit:
        expected[name] = ("dir", 0o755)
    image = kernel_image(elf_image, KERNEL_2)
    expected[boot_kernel(KERNEL_2)] = ("file", 0o644, image)
    expected[LIMINE] = ("file", 0o644,
                        limine_config(KERNEL_2, KERNEL_1, KERNEL_0).encode())
    expected[VENDREL] = ("file", 0o644,
                         f"name=TalvenixOS\ncommit={COMMIT}\nversion={KERNEL_2}\n".encode())
    for m in (APP_2, CORE_2, EXTRA, second_kernel):
        for name, state in spkg.installed_tree(m).items():
            # Directories that exist keep their bits.
            if not (state[0] == "dir" and name in expected):
                expected[name] = state
    # The administrator's edit stays; the new version waits beside it.
    expected["etc/core/main.conf"] = upgrade.before["etc/core/main.conf"]
    expected["etc/core/main.conf.quarn-new"] = ("file", 0o600,
                                                CORE_2.payload["etc/core/main.conf"])
    for name in ("usr/share/app/help.txt", "usr/share/core/old.txt",
                 "usr/share/core/olddir/file.txt"):
        del expected[name]
    expected[INSTALLED_DB] = ("file", 0o600, spkg.database_text([
        ("main", True, APP_2), ("main", True, STAY), ("main", True, second_kernel),
        ("main", False, CORE_2), ("main", False, EXTRA)]))
    assert upgrade.after == expected, state_difference(expected, upgrade.after)
    done = operations(upgrade.clean)
    # The directory shared by core 2.0 and extra is made once.
    assert len(done) == len(set(done)) == 28


def test_stop_after_every_operation(upgrade):
    """After the stop following operation k, the first k operations are applied,
    the others are not, every locking command is refused, and `recover` brings back
    the state before the command."""
    done = operations(upgrade.clean)
    head = lines_before_apply(upgrade.clean)
    for k in range(len(done) + 1):
        upgrade.restore()
        result = upgrade.run(*upgrade.command, env={"QUARN_TEST_STOP_AFTER": str(k)})
        assert (result.status, result.stdout, result.stderr) == (
            99, b"", head + progress(done, k)), str(result)
        stopped = tree_state(upgrade.target)
        for n, name in enumerate(done):
            expected = (upgrade.after if n < k else upgrade.before).get(name)
            assert stopped.get(name) == expected, f"stop after {k}: {name}"
        assert upgrade.target.path(TXN_DIR).joinpath("active").read_bytes() == b"1"
        for command in (["install", "stay", "--yes"], ["upgrade", "--yes"],
                        ["reinstall", "stay", "--yes"], ["remove", "stay", "--yes"], ["update"]):
            assert_fails(upgrade.run(*command), UNFINISHED)
        result = upgrade.run("recover")
        assert (result.status, result.stdout, result.stderr) == (0, b"", ROLLED_BACK), \
            f"stop after {k}\n{result}"
        upgrade.assert_state(upgrade.before, f"stop after {k}")


@pytest.mark.parametrize("value,stop", [
    ("-1", None), ("999", None), ("abc", 0), (" +2", 2), ("3x", 3),
])
def test_stop_value_is_read_like_atoi(upgrade, value, stop):
    """Leading blanks and a sign are allowed and reading ends at the first other
    character; text that does not begin with a number is 0; a negative number or
    one above the number of operations never stops."""
    upgrade.restore()
    result = upgrade.run(*upgrade.command, env={"QUARN_TEST_STOP_AFTER": value})
    if stop is None:
        assert (result.status, result.stderr) == (0, upgrade.clean.stderr), str(result)
        upgrade.assert_state(upgrade.after)
    else:
        expected = lines_before_apply(upgrade.clean) + progress(operations(upgrade.clean), stop)
        assert (result.status, result.stdout, result.stderr) == (99, b"", expected), str(result)
        assert upgrade.run("recover").stderr == ROLLED_BACK
        upgrade.assert_state(upgrade.before)


def test_random_kills(large):
    """SIGKILL at random moments: after `recover` the system is before or after."""
    rng = random.Random(SEED)
    large.restore()
    started = time.monotonic()
    assert large.run(*large.command).status == 0
    # Only spreads the kills over a run's length; nothing is asserted about time.
    duration = time.monotonic() - started
    outcomes = {}
    for attempt in range(KILLS):
        large.restore()
        delay = rng.uniform(0, duration * 1.1)
        argv = [str(binary()), "--root", str(large.target.root)] + large.command
        process = subprocess.Popen(argv, cwd=large.target.work, env=base_environment(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, umask=RUN_UMASK)
        time.sleep(delay)
        process.send_signal(signal.SIGKILL)
        process.wait()
        if large.target.path(TXN_DIR).exists():
            assert_fails(large.run("upgrade", "--yes"), UNFINISHED)
        result = large.run("recover")
        context = f"kill {attempt} after {delay:.4f} s (seed {SEED})\n{result}"
        assert result.status == 0 and result.stdout == b"", context
        assert result.stderr in (b"",) + RECOVERY_LINES, context
        state = large.assert_before_or_after(context)
        if result.stderr == ROLLED_BACK:
            assert state == "before", context
        elif result.stderr == COMMITTED:
            assert state == "after", context
        outcome = (result.stderr.decode().strip() or "nothing to recover", state)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(f"\nrandom kills: {KILLS} runs, seed {SEED}: {outcomes}")


def test_lost_journal_write_is_reported(large):
    """The journal of the large upgrade is bigger than one stdio buffer, so part of it
    is written from inside the formatted output calls. A write(2) that fails there
    (a real failure, injected into the system call by strace, nothing emulated) loses
    that part of the journal; the command must notice and fail before the marker
    exists, or an interruption later would leave a journal that cannot be read."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    large.restore()
    # LeakSanitizer cannot run under a tracer.
    options = os.environ.get("ASAN_OPTIONS", "")
    env = base_environment({"ASAN_OPTIONS": f"{options}:detect_leaks=0".lstrip(":")})
    trace = large.target.aside / "write-trace"
    argv = [str(binary()), "--root", str(large.target.root)] + large.command
    traced = subprocess.run([strace, "-f", "-y", "-e", "trace=write", "-o", str(trace)] + argv,
                            cwd=large.target.work, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, umask=RUN_UMASK)
    if traced.returncode != 0 or not trace.exists():
        pytest.skip(f"strace cannot trace here: {traced.stderr[-200:]!r}")
    writes = [line for line in trace.read_text().splitlines() if " write(" in f" {line}"]
    trace.unlink()
    journal = [n for n, line in enumerate(writes, 1) if "/txn/journal.json>" in line]
    assert len(journal) > 1, journal
    large.restore()
    done = subprocess.run([strace, "-f", "-o", "/dev/null", "-e", "trace=write",
                           "-e", f"inject=write:error=ENOSPC:when={journal[0]}"] + argv,
                          cwd=large.target.work, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, umask=RUN_UMASK)
    context = f"status {done.returncode}\nstderr {done.stderr[-600:]!r}"
    assert (done.returncode, done.stdout) == (1, b""), context
    assert one_failure_line(done.stderr, large.clean.stderr) == DISCARDED, context
    large.assert_state(large.before, context)


# Calls through the fault shim.

@dataclasses.dataclass
class Call:
    number: int
    name: str
    path: str


def count_calls(scenario, shim, args, log) -> list:
    """The file-changing calls of one clean run of args, in order."""
    if log.exists():
        log.unlink()
    result = scenario.run(*args, env=preload_environment(shim, FAULTSHIM_LOG=log))
    assert result.status == 0, str(result)
    calls = []
    for line in log.read_text().splitlines():
        number, name, path = line.split(" ", 2)
        calls.append(Call(int(number), name, path))
    assert [c.number for c in calls] == list(range(1, len(calls) + 1))
    log.unlink()
    return calls


def commit_call(scenario, calls) -> int:
    """The number of the rename that puts the new database in place."""
    database = str(scenario.target.path(INSTALLED_DB))
    renames = [c.number for c in calls if c.name == "rename" and c.path == database]
    assert len(renames) == 1, renames
    return renames[0]


def sample(calls, around, count=SAMPLE, offset=0) -> list:
    """Every call number when QUARN_CRASH_FULL is set; otherwise the calls next to
    `around` and an even stride through the rest (starting offset calls later),
    about count in all."""
    numbers = [c.number for c in calls]
    if FULL or len(numbers) <= count:
        return numbers
    near = {n for n in numbers if abs(n - around) <= 6}
    stride = max(1, -(-len(numbers) // (count - len(near))))
    return sorted(near | set(numbers[offset % stride::stride]))


def one_failure_line(stderr, clean_stderr) -> bytes:
    """Checks the shape of a failed run's standard error: a prefix of the clean run's
    lines, exactly one "quarn: " line, then at most one recovery line. Returns the
    recovery line (or b"")."""
    lines = stderr.splitlines(keepends=True)
    failures = [i for i, line in enumerate(lines) if line.startswith(b"quarn: ")]
    assert len(failures) == 1, stderr
    at = failures[0]
    clean = clean_stderr.splitlines(keepends=True)
    assert lines[:at] == clean[:at], stderr
    rest = lines[at + 1:]
    assert len(rest) <= 1 and all(line in RECOVERY_LINES for line in rest), stderr
    return rest[0] if rest else b""


@pytest.fixture(scope="module")
def upgrade_calls(upgrade, faultshim, tmp_path_factory):
    upgrade.restore()
    log = tmp_path_factory.mktemp("calls") / "log"
    calls = count_calls(upgrade, faultshim, upgrade.command, log)
    upgrade.restore()
    return calls


def test_marker_goes_first(upgrade, upgrade_calls):
    """After the commit the marker is the first thing deleted, so that a crash while
    the transaction directory is deleted can never look like an active journal whose
    files are partly gone."""
    commit = commit_call(upgrade, upgrade_calls)
    txn = str(upgrade.target.path(TXN_DIR))
    removals = [c.path for c in upgrade_calls[commit:] if c.name in ("unlink", "rmdir")]
    assert removals[0] == f"{txn}/active", removals
    assert removals[-1] == txn, removals


# The warning of a transaction whose history line could not be written.
HISTORY_LOST = b"Warning: history not recorded: "


class Sweep:
    """Runs one check per call number and collects the failures, so that a sweep
    reports every call that goes wrong rather than only the first."""

    def __init__(self, kind, total):
        self.kind, self.total = kind, total
        self.tried, self.failures, self.outcomes = 0, [], {}

    def check(self, n, check):
        self.tried += 1
        try:
            outcome = check(n)
        except AssertionError as error:
            self.failures.append(str(error))
            return
        self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1

    def finish(self):
        print(f"\n{self.kind}: {self.tried} of {self.total} calls tried, "
              f"{len(self.failures)} failed: {self.outcomes}")
        summary = "\n".join(failure.splitlines()[0] for failure in self.failures)
        assert not self.failures, (f"{len(self.failures)} of {self.tried} calls failed:\n"
                                   f"{summary}\nthe first one in full:\n{self.failures[0]}")


def test_kill_before_each_call(upgrade, upgrade_calls, faultshim):
    """SIGKILL just before each file-changing call: a locking command is refused while
    a transaction directory is left, and `recover` gives before or after, after
    exactly when the commit rename had happened; then the next `recover` and the
    upgrade run again succeed."""
    commit = commit_call(upgrade, upgrade_calls)

    def check(n):
        upgrade.restore()
        env = preload_environment(faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION="KILL")
        result = upgrade.run(*upgrade.command, env=env)
        call = upgrade_calls[n - 1]
        context = f"kill before call {n} ({call.name} {call.path})\n{result}"
        with upgrade.then_next_commands(context):
            assert result.status == -signal.SIGKILL and b"quarn: " not in result.stderr, context
            if upgrade.target.path(TXN_DIR).exists():
                assert_fails(upgrade.run("install", "stay", "--yes"), UNFINISHED)
            recovered = upgrade.run("recover")
            assert (recovered.status, recovered.stdout) == (0, b""), f"{context}\n{recovered}"
            assert recovered.stderr in (b"",) + RECOVERY_LINES, f"{context}\n{recovered}"
            upgrade.assert_state(upgrade.after if n > commit else upgrade.before, context)
        return recovered.stderr.decode().strip() or "nothing to recover"

    sweep = Sweep("kills", len(upgrade_calls))
    for n in sample(upgrade_calls, commit):
        sweep.check(n, check)
    sweep.finish()


@pytest.mark.parametrize("error", ["EIO", "ENOSPC"])
def test_failing_call(upgrade, upgrade_calls, faultshim, error):
    """One file-changing call fails: the run reports exactly one failure, and after
    its own recovery (or a later `recover` where its directory stayed) the system is
    before the command, or after it when the commit had happened; then the next
    `recover` and the upgrade run again succeed."""
    commit = commit_call(upgrade, upgrade_calls)

    def check(n):
        upgrade.restore()
        env = preload_environment(faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION=error)
        result = upgrade.run(*upgrade.command, env=env)
        call = upgrade_calls[n - 1]
        context = f"{error} at call {n} ({call.name} {call.path})\n{result}"
        with upgrade.then_next_commands(context):
            if HISTORY_LOST in result.stderr:
                # The history's own writes, after the commit: the line is lost,
                # said in a warning, and the transaction is complete.
                assert n > commit and result.status == 0, context
                assert result.stderr.count(HISTORY_LOST) == 1, context
                upgrade.assert_state(upgrade.after, context)
                return "history not recorded"
            assert (result.status, result.stdout) == (1, b""), context
            recovery = one_failure_line(result.stderr, upgrade.clean.stderr)
            outcome = recovery.decode().strip() or "no recovery"
            if upgrade.target.path(TXN_DIR).exists():
                recovered = upgrade.run("recover")
                assert (recovered.status, recovered.stdout) == (0, b""), \
                    f"{context}\n{recovered}"
                outcome += ", then " + (recovered.stderr.decode().strip() or "nothing")
            upgrade.assert_state(upgrade.after if n > commit else upgrade.before, context)
        return outcome

    sweep = Sweep(f"faults ({error})", len(upgrade_calls))
    # The two errors take different calls of the stride, so that together they
    # see twice as many.
    for n in sample(upgrade_calls, commit, offset=0 if error == "EIO" else 2):
        sweep.check(n, check)
    sweep.finish()


@pytest.mark.parametrize("action", ["KILL", "EIO"])
def test_interrupted_recovery(upgrade, faultshim, tmp_path_factory, action):
    """A rollback that is itself killed or meets a failing call leaves a state from
    which the next `recover` still rolls back completely, and after which the next
    `recover` and the upgrade run again succeed."""
    done = operations(upgrade.clean)
    stop = {"QUARN_TEST_STOP_AFTER": str(len(done))}

    def stopped():
        upgrade.restore()
        assert upgrade.run(*upgrade.command, env=stop).status == 99

    stopped()
    log = tmp_path_factory.mktemp("recover-calls") / "log"
    calls = count_calls(upgrade, faultshim, ["recover"], log)
    upgrade.assert_state(upgrade.before)

    def check(n):
        stopped()
        env = preload_environment(faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION=action)
        result = upgrade.run("recover", env=env)
        call = calls[n - 1]
        context = f"{action} at recovery call {n} ({call.name} {call.path})\n{result}"
        with upgrade.then_next_commands(context):
            first = ""
            if action == "KILL":
                assert result.status == -signal.SIGKILL, context
            elif result.status == 0 and HISTORY_LOST in result.stderr:
                # The history's own writes: the rollback is complete, its line lost.
                assert result.stdout == b"" and result.stderr.endswith(ROLLED_BACK), context
                first = "history not recorded, rolled back; then "
            elif result.status == 0 and call.name in ("unlink", "unlinkat", "rmdir"):
                # A name that is gone is gone whatever its removal answered, so
                # the rollback may carry on; the state checked below shows
                # whether the name really was gone.
                assert (result.stdout, result.stderr) == (b"", ROLLED_BACK), context
                first = "removal of a name already gone failed, rolled back; then "
            else:
                assert (result.status, result.stdout) == (1, b""), context
                lines = result.stderr.splitlines(keepends=True)
                assert len([line for line in lines if line.startswith(b"quarn: ")]) == 1, \
                    context
                assert all(line.startswith(b"quarn: ") or line == ROLLED_BACK
                           for line in lines), context
            recovered = upgrade.run("recover")
            assert (recovered.status, recovered.stdout) == (0, b""), f"{context}\n{recovered}"
            assert recovered.stderr in (ROLLED_BACK, DISCARDED, b""), f"{context}\n{recovered}"
            upgrade.assert_state(upgrade.before, context)
        return first + (recovered.stderr.decode().strip() or "nothing to recover")

    sweep = Sweep(f"recovery ({action})", len(calls))
    for n in sample(calls, len(calls)):
        sweep.check(n, check)
    sweep.finish()


# The database before the command is the database as it was loaded, although the
# solver marks a kept package explicit once it is named.

LIB = package("lib", "1.0.0-r1", {"lib/liblib.so": File(b"lib\n", 0o755)})
USER = package("user", "1.0.0-r1", {"bin/user": File(b"user\n", 0o755)}, depends=["lib"])
NEW = package("new", "1.0.0-r1", {"bin/new": File(b"new\n", 0o755)})


@pytest.fixture(scope="module")
def flag_flip(tmp_path_factory):
    return prepare(Target(tmp_path_factory.mktemp("flag")), [LIB, USER], [LIB, USER, NEW],
                   ["user"], ["install", "lib", "new", "--yes"])


def test_named_dependency_becomes_explicit(flag_flip):
    assert flag_flip.after[INSTALLED_DB] == ("file", 0o600, spkg.database_text([
        ("main", True, LIB), ("main", True, NEW), ("main", True, USER)]))
    assert flag_flip.before[INSTALLED_DB] == ("file", 0o600, spkg.database_text([
        ("main", True, USER), ("main", False, LIB)]))


@pytest.mark.parametrize("stop", ["0", "1"])
def test_rollback_restores_database_as_loaded(flag_flip, stop):
    flag_flip.restore()
    result = flag_flip.run(*flag_flip.command, env={"QUARN_TEST_STOP_AFTER": stop})
    assert result.status == 99, str(result)
    assert flag_flip.run("recover").stderr == ROLLED_BACK
    flag_flip.assert_state(flag_flip.before)


def test_failed_commit_restores_database_as_loaded(flag_flip, faultshim, tmp_path_factory):
    flag_flip.restore()
    calls = count_calls(flag_flip, faultshim, flag_flip.command,
                        tmp_path_factory.mktemp("flag-calls") / "log")
    flag_flip.restore()
    commit = commit_call(flag_flip, calls)
    result = flag_flip.run(*flag_flip.command, env=preload_environment(
        faultshim, FAULTSHIM_AT=commit, FAULTSHIM_ACTION="EIO"))
    assert result.status == 1 and result.stderr.endswith(ROLLED_BACK), str(result)
    flag_flip.assert_state(flag_flip.before)
