"""The command-line driver: option scan, usage and version, the state lock and its
preparation, the privilege check, and the failures the driver reports itself.

Cases whose outcome depends on parts that come later (listings, solver,
transactions, recovery) only assert what the driver guarantees about them: for
example that a command did not meet the lock, not what it printed afterwards.
"""
import os
import stat

import pytest

from support import (LOCK_FILE, STATE_DIR, TXN_DIR, assert_fails, assert_usage, hold_lock,
                     installed_entry, long_root, tree_state, write_installed)
from support.lines import assert_output

PRIVILEGES = "administrative privileges required"
LOCK_UNAVAILABLE = "quarn lock is unavailable"
LOCK_BUSY = "another quarn operation is running or lock is unavailable"
UNFINISHED = "unfinished transaction: run quarn recover"
NO_REPOS = "no repositories configured; see quarn repo list"

INSTALL_WORDS = ["install", "a", "add", "i"]
REMOVE_WORDS = ["remove", "r", "del", "rm", "d"]
HELP_WORDS = ["help", "h", "?", "--help", "-h"]

# What a locking run leaves on a fresh root when it fails before any later step.
LOCKED = ["var", "var/lib", "var/lib/quarn", "var/lib/quarn/lock"]
UNTOUCHED = []

# Every command line that takes the state lock.
LOCKING = [
    ["update"], ["update", "--dry-run"], ["recover"], ["recover", "--dry-run"],
    *[[word, "x"] for word in INSTALL_WORDS], *[[word, "x"] for word in REMOVE_WORDS],
    ["upgrade"], ["upgrade", "x"], ["reinstall", "x"],
]
# Command lines that never take it.
UNLOCKED = [
    ["install", "x", "--dry-run"], ["rm", "x", "--dry-run"], ["upgrade", "--dry-run"],
    ["reinstall", "x", "--dry-run"], ["ls"], ["ls", "-i"], ["search"], ["info", "x"],
    ["repo", "list"], ["verify"], ["frobnicate"],
]


def words(args):
    """A readable test id for a command line."""
    return " ".join(repr(a) if a == "" or " " in a else a for a in args) or "(nothing)"


def run_case(target, args):
    """Runs args; the word ROOT stands for the target root, else --root comes first."""
    if "ROOT" in args:
        return target.run(*[str(target.root) if a == "ROOT" else a for a in args], root=False)
    return target.run(*args)


def assert_not_reported(result, message):
    """The run did not fail with message and did not take the bad-root exit."""
    assert message.encode() not in result.stderr, str(result)
    assert result.status != 2, str(result)


class TestUsage:
    @pytest.mark.parametrize("args", [
        [], ["--yes"], ["--dry-run"], ["--yes", "--dry-run"],
        *[[word] for word in HELP_WORDS],
        ["--help", "install", "foo"], ["help", "update", "x"], ["h", "--yes", "x"],
        ["?", "--dry-run", "rm"], ["--dry-run", "--help", "frobnicate"],
    ], ids=words)
    def test_without_root(self, shared_target, unprivileged_user, args):
        # Without --root the live system is the target, so this runs as a user who
        # could not change it.
        assert_usage(shared_target.run(*args, root=False, user=unprivileged_user))

    @pytest.mark.parametrize("args", [
        ["--root", "ROOT"], ["--yes", "--root", "ROOT", "--dry-run"],
        ["--root", "ROOT", "help"], ["help", "--root", "ROOT"], ["h", "x", "--root", "ROOT", "y"],
        ["--root", "ROOT", "--help", "update"],
    ], ids=words)
    def test_with_root_touches_nothing(self, target, args):
        assert_usage(run_case(target, args))
        assert target.tree() == UNTOUCHED

    def test_help_does_not_read_installed_database(self, target):
        write_installed(target, text='{"format":2,"packages":[]}')
        for word in HELP_WORDS:
            assert_usage(target.run(word))

    @pytest.mark.parametrize("word", ["--version", "version"])
    def test_version(self, target, word):
        assert_output(target.run(word), 0, b"quarn 1.0.0\n", b"")
        assert tree_state(target, ignored=()) == {}


class TestRootOption:
    @pytest.mark.parametrize("args", [
        ["--root"],
        ["help", "--root"],
        ["--root", "ROOT", "frobnicate", "--root"],
        ["--root", "relative", "update"],
        ["--root", "./relative", "update"],
        ["update", "--root", "relative"],
        ["--root", "", "help"],
        ["--root", "--yes", "help"],
        ["--root", "--root", "ROOT", "help"],
        ["--root", "help"],
        ["--root", "ROOT", "--root", "relative", "update"],
        ["--root", "LONG2001", "update"],
    ], ids=words)
    def test_bad_root_exits_2_silently(self, target, args):
        args = [long_root(target.root, 2001) if a == "LONG2001" else a for a in args]
        result = run_case(target, args)
        assert (result.status, result.stdout, result.stderr) == (2, b"", b""), str(result)
        assert target.tree() == UNTOUCHED

    def test_root_of_2000_characters_is_used(self, target):
        root = long_root(target.root, 2000)
        assert len(root) == 2000
        assert_fails(target.run("--root", root, "update", root=False), NO_REPOS)
        assert stat.S_ISREG(os.lstat(f"{root}/{LOCK_FILE}").st_mode)

    def test_root_of_2000_characters_need_not_exist_for_help(self, target):
        assert_usage(target.run("--root", long_root(target.root, 2000), "help", root=False))
        assert target.tree() == UNTOUCHED

    def test_later_root_replaces_earlier(self, target):
        first = target.aside / "first"
        first.mkdir()
        assert_fails(target.run("--root", first, "update", "--root", target.root, root=False),
                     NO_REPOS)
        assert target.tree() == LOCKED
        assert target.tree(first) == []


# (command line, message, what the root holds afterwards). Locking commands check
# their operands only after the lock, so their failures leave the lock file.
FAILURES = [
    (["update"], NO_REPOS, LOCKED),
    (["update", "--dry-run"], NO_REPOS, LOCKED),
    (["update", "x"], "update takes no package arguments", LOCKED),
    (["update", "--help"], "update takes no package arguments", LOCKED),
    *[([word], "remove needs package names", LOCKED) for word in REMOVE_WORDS],
    (["del", "--dry-run"], "remove needs package names", UNTOUCHED),
    *[([word], f"{word} needs package names", LOCKED) for word in INSTALL_WORDS + ["reinstall"]],
    (["a", "--dry-run"], "a needs package names", UNTOUCHED),
    (["reinstall", "--dry-run"], "reinstall needs package names", UNTOUCHED),
    (["upgrade", "foo"], "upgrade package is not installed: foo", LOCKED),
    (["upgrade", "foo", "bar"], "upgrade package is not installed: foo", LOCKED),
    (["reinstall", "foo"], "reinstall package is not installed: foo", LOCKED),
    (["reinstall", "--dry-run", "foo"], "reinstall package is not installed: foo", UNTOUCHED),
    (["frobnicate"], "unknown command: frobnicate", UNTOUCHED),
    (["frobnicate", "install", "x"], "unknown command: frobnicate", UNTOUCHED),
    (["frobnicate", "--help"], "unknown command: frobnicate", UNTOUCHED),
    (["LS"], "unknown command: LS", UNTOUCHED),
    (["Install", "x"], "unknown command: Install", UNTOUCHED),
    (["UPDATE"], "unknown command: UPDATE", UNTOUCHED),
    (["Recover"], "unknown command: Recover", UNTOUCHED),
    (["HELP"], "unknown command: HELP", UNTOUCHED),
    (["-H"], "unknown command: -H", UNTOUCHED),
    (["-V"], "unknown command: -V", UNTOUCHED),
]

# Options may stand before the command, between operands and at the end.
OPTIONS_ANYWHERE = [
    (["update", "--root", "ROOT"], NO_REPOS, LOCKED),
    (["update", "x", "--root", "ROOT"], "update takes no package arguments", LOCKED),
    (["update", "--root", "ROOT", "x"], "update takes no package arguments", LOCKED),
    (["install", "--yes", "--root", "ROOT"], "install needs package names", LOCKED),
    (["--dry-run", "upgrade", "foo", "--root", "ROOT"],
     "upgrade package is not installed: foo", UNTOUCHED),
    (["upgrade", "--root", "ROOT", "--dry-run", "foo"],
     "upgrade package is not installed: foo", UNTOUCHED),
    (["upgrade", "foo", "--root", "ROOT", "--dry-run"],
     "upgrade package is not installed: foo", UNTOUCHED),
    (["--yes", "reinstall", "--yes", "foo", "--dry-run", "--root", "ROOT"],
     "reinstall package is not installed: foo", UNTOUCHED),
    (["upgrade", "--yes", "bar", "--root", "ROOT", "foo"],
     "upgrade package is not installed: bar", LOCKED),
]


class TestFailures:
    @pytest.mark.parametrize("args,message,tree", FAILURES, ids=[words(c[0]) for c in FAILURES])
    def test_one_line_and_status_1(self, target, args, message, tree):
        assert_fails(run_case(target, args), message)
        assert target.tree() == tree

    @pytest.mark.parametrize("args,message,tree", OPTIONS_ANYWHERE,
                             ids=[words(c[0]) for c in OPTIONS_ANYWHERE])
    def test_options_anywhere(self, target, args, message, tree):
        assert_fails(run_case(target, args), message)
        assert target.tree() == tree


# (command line, the operand reported) with only foo installed.
NOT_INSTALLED = [
    (["upgrade", "foo=1.0.0-r1"], "foo=1.0.0-r1"),
    (["upgrade", "fo"], "fo"),
    (["upgrade", "foo", "bar"], "bar"),
    (["reinstall", "bar", "foo"], "bar"),
    (["reinstall", "foo", "FOO"], "FOO"),
    (["reinstall", "--dry-run", "foo", "foo-extra"], "foo-extra"),
]


class TestInstalledDatabase:
    @pytest.mark.parametrize("args,missing", NOT_INSTALLED,
                             ids=[words(c[0]) for c in NOT_INSTALLED])
    def test_operands_must_be_installed_names(self, target, args, missing):
        # The whole operand is compared, and the first one in order is reported.
        write_installed(target, [installed_entry("foo")])
        assert_fails(target.run(*args), f"{args[0]} package is not installed: {missing}")

    @pytest.mark.parametrize("args", [
        ["upgrade", "foo"], ["reinstall", "foo"], ["upgrade", "--dry-run", "foo"],
    ], ids=words)
    def test_installed_name_passes_the_check(self, target, args):
        write_installed(target, [installed_entry("foo")])
        assert_not_reported(target.run(*args), "package is not installed")

    @pytest.mark.parametrize("args", [
        ["update"], ["update", "x"], ["install"], ["install", "x", "--dry-run"], ["rm"],
        ["upgrade", "foo"], ["reinstall"], ["ls", "-i"], ["verify"], ["info", "x"],
        ["frobnicate"],
    ], ids=words)
    def test_read_before_dispatch(self, target, args):
        write_installed(target, text='{"format":2,"packages":[]}')
        assert_fails(target.run(*args), "unsupported installed database")

    @pytest.mark.parametrize("args", [["info", "x"], ["install", "x", "--dry-run"],
                                      ["upgrade", "--dry-run"], ["frobnicate"]], ids=words)
    def test_reported_before_the_repositories(self, target, args):
        # Read side by side with the repositories, the database's failure
        # is still the one reported when both fail.
        write_installed(target, text='{"format":2,"packages":[]}')
        target.write("etc/quarn/repos/broken.json", "{")
        assert_fails(target.run(*args), "unsupported installed database")

    @pytest.mark.parametrize("args", [["search"], ["search", "x"], ["repo", "list"]], ids=words)
    def test_not_read_by_what_shows_only_repositories(self, target, args):
        write_installed(target, text='{"format":2,"packages":[]}')
        result = target.run(*args)
        assert_not_reported(result, "unsupported installed database")
        assert result.status == 0, str(result)

    def test_not_read_by_recover(self, target):
        write_installed(target, text='{"format":2,"packages":[]}')
        assert_not_reported(target.run("recover"), "unsupported installed database")


def link_to_missing(target, name):
    os.symlink(target.aside / "missing", target.path(name))


def link_to_file(target, name):
    (target.aside / "file").write_bytes(b"not a lock\n")
    os.symlink(target.aside / "file", target.path(name))


def link_to_directory(target, name):
    (target.aside / "dir").mkdir()
    os.symlink(target.aside / "dir", target.path(name))


def regular_file(target, name):
    target.write(name, "not a directory\n")


def directory(target, name):
    target.path(name).mkdir()


def aside_state(target):
    """What lies in the aside directory: each path with its type and file content."""
    state = {}
    for name in target.tree(target.aside):
        full = target.aside / name
        st = os.lstat(full)
        state[name] = (stat.S_IFMT(st.st_mode),
                       full.read_bytes() if stat.S_ISREG(st.st_mode) else None)
    return state


class TestLockingPreparation:
    def test_creates_state_directory_and_lock_file(self, target):
        root = target.root / "missing" / "deeper"
        assert_fails(target.run("--root", root, "update", root=False), NO_REPOS)
        assert target.tree() == ["missing", "missing/deeper"] + [
            f"missing/deeper/{name}" for name in LOCKED]
        for name in ["missing", "missing/deeper"] + [f"missing/deeper/{n}" for n in LOCKED[:3]]:
            st = os.lstat(target.path(name))
            assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o755, name
        st = os.lstat(root / LOCK_FILE)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
        assert st.st_size == 0

    def test_keeps_existing_lock_file(self, target):
        lock = target.write(LOCK_FILE, "left by an earlier run\n", mode=0o644)
        before = os.lstat(lock)
        assert_fails(target.run("update"), NO_REPOS)
        after = os.lstat(lock)
        assert (after.st_ino, stat.S_IMODE(after.st_mode)) == (before.st_ino, 0o644)
        assert lock.read_bytes() == b"left by an earlier run\n"

    @pytest.mark.parametrize("args", [["update"], ["recover"], ["install", "x"]], ids=words)
    @pytest.mark.parametrize("make", [link_to_missing, link_to_file, link_to_directory, directory],
                             ids=lambda f: f.__name__)
    def test_unusable_lock_file(self, target, make, args):
        target.path(STATE_DIR).mkdir(parents=True)
        make(target, LOCK_FILE)
        kind = stat.S_IFMT(os.lstat(target.path(LOCK_FILE)).st_mode)
        before = aside_state(target)
        assert_fails(target.run(*args), LOCK_UNAVAILABLE)
        assert stat.S_IFMT(os.lstat(target.path(LOCK_FILE)).st_mode) == kind
        assert aside_state(target) == before

    @pytest.mark.parametrize("name,make", [
        ("var", link_to_directory), ("var", regular_file),
        ("var/lib", link_to_directory), ("var/lib", regular_file),
        ("var/lib/quarn", link_to_directory), ("var/lib/quarn", regular_file),
        ("var/lib/quarn", link_to_missing),
    ], ids=lambda c: c if isinstance(c, str) else c.__name__)
    def test_state_directory_component_not_a_directory(self, target, name, make):
        target.path(name).parent.mkdir(parents=True, exist_ok=True)
        make(target, name)
        before = aside_state(target)
        assert_fails(target.run("update"), f"directory component is not a directory: "
                                           f"{target.root}/{name}")
        assert aside_state(target) == before

    def test_root_that_is_a_symbolic_link(self, target):
        link = target.aside / "link"
        os.symlink(target.root, link)
        assert_fails(target.run("--root", link, "update", root=False),
                     f"directory component is not a directory: {link}")
        assert target.tree() == UNTOUCHED


class TestPrivileges:
    """Besides the usage text, the only runs without --root: refused before
    anything is touched, and as a user who could not change the live system."""

    @pytest.mark.parametrize("args", [
        ["install", "foo"], ["add", "foo"], ["install"], ["update"], ["update", "--dry-run"],
        ["update", "x"], ["recover"], ["recover", "--dry-run"], ["remove", "foo"], ["rm"],
        ["upgrade"], ["upgrade", "foo"], ["reinstall", "foo"],
    ], ids=words)
    def test_refused_without_root(self, shared_target, unprivileged_user, args):
        assert_fails(shared_target.run(*args, root=False, user=unprivileged_user), PRIVILEGES)

    @pytest.mark.parametrize("args", [
        ["install", "foo", "--dry-run"], ["remove", "foo", "--dry-run"], ["frobnicate"],
    ], ids=words)
    def test_not_asked_without_root(self, shared_target, unprivileged_user, args):
        assert_not_reported(shared_target.run(*args, root=False, user=unprivileged_user),
                            PRIVILEGES)

    @pytest.mark.parametrize("args", LOCKING, ids=words)
    def test_not_asked_with_root(self, shared_target, unprivileged_user, args):
        assert_not_reported(shared_target.run(*args, user=unprivileged_user), PRIVILEGES)

    def test_unprivileged_user_locks_own_root(self, shared_target, unprivileged_user):
        assert_fails(shared_target.run("update", user=unprivileged_user), NO_REPOS)
        owner = os.lstat(shared_target.path(LOCK_FILE)).st_uid
        assert owner == os.stat(shared_target.root).st_uid


class TestLockContention:
    # Generous, but far shorter than the default: a run that waits for the lock
    # would sit here until it is killed.
    TIMEOUT = 30

    @pytest.mark.parametrize("args", LOCKING + [["install"], ["rm"], ["update", "x"]], ids=words)
    def test_locking_command_fails_at_once(self, target, args):
        with hold_lock(target):
            result = target.run(*args, timeout=self.TIMEOUT)
        assert_fails(result, LOCK_BUSY)

    @pytest.mark.parametrize("args", [["update"], ["install", "x"], ["recover"]], ids=words)
    def test_lock_comes_before_transaction_check(self, target, args):
        target.path(TXN_DIR).mkdir(parents=True)
        with hold_lock(target):
            result = target.run(*args, timeout=self.TIMEOUT)
        assert_fails(result, LOCK_BUSY)

    @pytest.mark.parametrize("args", UNLOCKED + [["help"]], ids=words)
    def test_other_commands_still_run(self, target, args):
        with hold_lock(target):
            result = target.run(*args, timeout=self.TIMEOUT)
        assert_not_reported(result, LOCK_BUSY)


TRANSACTION_KINDS = [directory, regular_file, link_to_missing]


class TestUnfinishedTransaction:
    @pytest.mark.parametrize("args", [
        ["update"], ["update", "--dry-run"], ["update", "x"], ["install", "x"], ["install"],
        ["i", "x"], ["remove", "x"], ["rm"], ["upgrade"], ["upgrade", "x"], ["reinstall", "x"],
    ], ids=words)
    @pytest.mark.parametrize("make", TRANSACTION_KINDS, ids=lambda f: f.__name__)
    def test_refused(self, target, make, args):
        target.path(STATE_DIR).mkdir(parents=True)
        make(target, TXN_DIR)
        kind = stat.S_IFMT(os.lstat(target.path(TXN_DIR)).st_mode)
        assert_fails(target.run(*args), UNFINISHED)
        assert stat.S_IFMT(os.lstat(target.path(TXN_DIR)).st_mode) == kind
        assert target.tree(target.aside) == []

    @pytest.mark.parametrize("args", [
        ["recover"], ["recover", "--dry-run"], ["install", "x", "--dry-run"],
        ["remove", "x", "--dry-run"], ["upgrade", "--dry-run"], ["ls", "-i"], ["verify"],
        ["frobnicate"],
    ], ids=words)
    @pytest.mark.parametrize("make", TRANSACTION_KINDS, ids=lambda f: f.__name__)
    def test_not_refused(self, target, make, args):
        target.path(STATE_DIR).mkdir(parents=True)
        make(target, TXN_DIR)
        assert_not_reported(target.run(*args), UNFINISHED)


@pytest.mark.parametrize("args", LOCKING + UNLOCKED + [["help"]], ids=words)
def test_runs_stay_inside_target_root(target, args):
    # Target.run checks the working directory, the place beside the root and the
    # live system after every run; this adds that a fresh root gets at most the lock.
    target.run(*args)
    assert set(target.tree()) <= set(LOCKED)
