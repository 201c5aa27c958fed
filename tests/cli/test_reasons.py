"""Install reasons: `install` of a package installed as a dependency records it
as explicitly installed, and `mark --explicit|--dependency` sets the reason
directly. Either is a transaction of the installed database alone, journaled
like any other: the test stop after its (empty) operation list, a kill before
each of its file-changing calls and a power cut at every point of it all leave
exactly the system before or the one after.

The system: app, asked for by name, needs lib; tool came in as a dependency
that nothing needs any more, so that `autoremove` removes it unless it is
marked.
"""
import signal

import pytest

from support import assert_fails, hold_lock, preload_environment, spkg, tree_state
from support.lines import assert_output, plan_line
from support.repo import offer
from support.spkg import File, package
from support.txn import COMPLETE, INSTALLED_DB, ROLLED_BACK, TXN_DIR
from test_crash import Sweep, count_calls
from test_powerloss import check_every_cut, checker, fslog, record  # noqa: F401

LIB = package("lib", "1.0.0-r1", {"lib/liblib.so": File(b"lib\n", 0o755)})
APP = package("app", "1.0.0-r1", {"bin/app": File(b"app\n", 0o755)}, depends=["lib"])
TOOL = package("tool", "1.0.0-r1", {"bin/tool": File(b"tool\n", 0o755)})
MANIFESTS = {"app": APP, "lib": LIB, "tool": TOOL}
# The installed order, and who was asked for by name.
INSTALLED = [("app", True), ("lib", False), ("tool", False)]
NOTHING = plan_line(0, 0, 0)


def database(reasons) -> tuple:
    """The database file with these reasons (name -> explicit), in installed order."""
    return ("file", 0o600, spkg.database_text(
        [("main", reasons.get(name, explicit), MANIFESTS[name]) for name, explicit in INSTALLED]))


@pytest.fixture
def system(target, package_repository):
    spkg.place(target, [("main", explicit, MANIFESTS[name]) for name, explicit in INSTALLED])
    offer(target, package_repository, 1, [APP, LIB, TOOL])
    return target


def test_install_of_a_dependency_marks_it_and_autoremove_keeps_it(system):
    before = tree_state(system)
    # No question: nothing is installed or removed.
    result = system.run("install", "tool")
    assert_output(result, 0, b"Marked tool as explicitly installed\n", NOTHING)
    assert tree_state(system) == {**before, INSTALLED_DB: database({"tool": True})}
    assert_output(system.run("autoremove", "--yes"), 0, b"Already up to date\n", NOTHING)
    assert system.run("ls", "-i").stdout == (
        b"app 1.0.0-r1 main\nlib 1.0.0-r1 main (dependency)\ntool 1.0.0-r1 main\n")


@pytest.mark.parametrize("args,stdout", [
    (["install", "app", "--yes"], b"Already up to date\n"),  # already explicit
    (["install", "tool", "--dry-run"], b""),
], ids=["explicit already", "dry run"])
def test_install_that_changes_no_reason(system, args, stdout):
    before = tree_state(system)
    assert_output(system.run(*args), 0, stdout, NOTHING)
    assert tree_state(system) == before


# args, the standard output, and the reasons afterwards.
MARKS = {
    "explicit": (["--explicit", "tool"], b"Marked tool as explicitly installed\n",
                 {"tool": True}),
    "dependency": (["--dependency", "app"], b"Marked app as installed as a dependency\n",
                   {"app": False}),
    "some already so": (["lib", "--explicit", "app", "tool"],
                        b"Marked lib as explicitly installed\napp is already explicitly "
                        b"installed\nMarked tool as explicitly installed\n",
                        {"lib": True, "tool": True}),
    "all already so": (["--dependency", "lib", "tool"],
                       b"lib is already installed as a dependency\n"
                       b"tool is already installed as a dependency\n", {}),
    "dry run": (["--dry-run", "--dependency", "app", "lib"],
                b"Would mark app as installed as a dependency\n"
                b"lib is already installed as a dependency\n", {}),
}


@pytest.mark.parametrize("case", MARKS.values(), ids=MARKS.keys())
def test_mark(system, case):
    args, stdout, reasons = case
    before = tree_state(system)
    assert_output(system.run("mark", *args), 0, stdout, b"")
    assert tree_state(system) == {**before, INSTALLED_DB: database(reasons)}


def test_mark_dependency_lets_autoremove_remove_it(system):
    assert system.run("mark", "--dependency", "app").status == 0
    result = system.run("autoremove", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    assert result.stderr.startswith(
        b"Remove app 1.0.0-r1\nRemove lib 1.0.0-r1\nRemove tool 1.0.0-r1\n"), str(result)


@pytest.mark.parametrize("args,message", [
    (["tool"], "mark needs one of --explicit and --dependency"),
    (["--explicit", "--dependency", "tool"], "mark needs one of --explicit and --dependency"),
    (["--explicit"], "mark needs package names"),
    (["--explicit", "tool", "absent"], "package absent is not installed"),
    (["--dependency", "absent", "--dry-run"], "package absent is not installed"),
])
def test_mark_refusals(system, args, message):
    before = tree_state(system)
    assert_fails(system.run("mark", *args), message)
    assert tree_state(system) == before


def test_mark_takes_the_lock(system):
    with hold_lock(system):
        assert_fails(system.run("mark", "--explicit", "tool"),
                     "another quarn operation is running or lock is unavailable")
        dry = system.run("mark", "--explicit", "tool", "--dry-run")
        assert_output(dry, 0, b"Would mark tool as explicitly installed\n", b"")
    system.path(TXN_DIR).mkdir()
    assert_fails(system.run("mark", "--explicit", "tool"),
                 "unfinished transaction: run quarn recover")


# The interruptions: each command of the database alone, before and after.
COMMANDS = {"install": ["install", "tool", "--yes"], "mark": ["mark", "--dependency", "app"]}
AFTER = {"install": {"tool": True}, "mark": {"app": False}}


@pytest.mark.parametrize("command", COMMANDS)
def test_stop_after_the_journal_rolls_back(system, command):
    before = tree_state(system)
    result = system.run(*COMMANDS[command], env={"QUARN_TEST_STOP_AFTER": "0"})
    assert (result.status, result.stdout) == (99, b""), str(result)
    assert system.path(f"{TXN_DIR}/active").exists()
    assert_output(system.run("recover"), 0, b"", ROLLED_BACK)
    assert tree_state(system) == before


@pytest.mark.parametrize("command", COMMANDS)
def test_kill_before_each_call(system, faultshim, tmp_path_factory, command):
    """SIGKILL before each file-changing call: `recover` then gives exactly the
    system before, or after once the new database was renamed into place, and the
    command run again ends after."""
    args = COMMANDS[command]
    template = tree_state(system)
    database_file = str(system.path(INSTALLED_DB))

    def restore():
        system.path(INSTALLED_DB).write_bytes(template[INSTALLED_DB][2])
        system.path(INSTALLED_DB).chmod(0o600)

    class Scenario:
        run = staticmethod(system.run)

    calls = count_calls(Scenario, faultshim, args, tmp_path_factory.mktemp("calls") / "log")
    restore()
    commit = [c.number for c in calls if c.name == "rename" and c.path == database_file]
    assert len(commit) == 1, calls
    after = {**template, INSTALLED_DB: database(AFTER[command])}

    def check(n):
        restore()
        env = preload_environment(faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION="KILL")
        result = system.run(*args, env=env)
        context = f"kill before call {n} ({calls[n - 1].name} {calls[n - 1].path})\n{result}"
        assert result.status == -signal.SIGKILL, context
        recovered = system.run("recover")
        assert (recovered.status, recovered.stdout) == (0, b""), f"{context}\n{recovered}"
        assert tree_state(system) == (after if n > commit[0] else template), context
        again = system.run(*args)
        assert again.status == 0 and tree_state(system) == after, f"{context}\n{again}"
        return recovered.stderr.decode().strip() or "nothing to recover"

    sweep = Sweep(f"kills ({command})", len(calls))
    for call in calls:
        sweep.check(call.number, check)
    sweep.finish()


@pytest.mark.parametrize("command", COMMANDS)
def test_every_power_cut_recovers_to_before_or_after(quarn_binary, system, fslog, command):
    stdout = {"install": b"Marked tool as explicitly installed\n",
              "mark": b"Marked app as installed as a dependency\n"}[command]
    recording = record(system, fslog, COMMANDS[command], stdout)
    check_every_cut(f"reasons/{command}", checker(quarn_binary, recording, samples=4,
                                                  durable_at_end=True), least=5)
