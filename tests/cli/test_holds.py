"""Holds: `hold` and `unhold`, the holds file var/lib/quarn/holds, `ls --held`,
and what a hold does to the commands that would change a held package.

The system: app (asked for by name) needs lib, which came in as a dependency,
and tool stands alone; generation 2 of the repository offers a newer version of
each, app 2 needing lib 2. Holding lib keeps lib and app at version 1 through
`upgrade`, while tool is upgraded as without holds.

The holds file is replaced through a temporary name, a rename and a flush of
its directory: a kill or a failing call at each file-changing call of `hold`,
and a power cut at every point of it, leave the old list or the new one,
never a part of either.
"""
import json
import os
import signal
import subprocess

import pytest

from support import (assert_fails, failure_line, hold_lock, preload_environment, spkg,
                     tree_state)
from support.lines import applied, archive_size, assert_output, change, fetched, plan_line
from support.process import RUN_UMASK
from support.repo import offer
from support.spkg import DIR, File, package
from support.txn import COMPLETE, INSTALLED_DB
from test_crash import Sweep, count_calls
from test_powerloss import check_every_cut, checker, fslog, record, replay  # noqa: F401

HOLDS = "var/lib/quarn/holds"
HOLDS_TMP = "var/lib/quarn/holds.quarn-tmp"

LIB_1 = package("lib", "1.0.0-r1", {"lib/liblib.so": File(b"lib 1\n", 0o755)})
LIB_2 = package("lib", "2.0.0-r1", {"lib/liblib.so": File(b"lib 2\n", 0o755)})
APP_1 = package("app", "1.0.0-r1", {"bin/app": File(b"app 1\n", 0o755)}, depends=["lib"])
APP_2 = package("app", "2.0.0-r1", {"bin/app": File(b"app 2\n", 0o755)},
                depends=["lib >=2.0.0-r1"])
TOOL_1 = package("tool", "1.0.0-r1", {"bin/tool": File(b"tool 1\n", 0o755)})
TOOL_2 = package("tool", "2.0.0-r1", {"bin/tool": File(b"tool 2\n", 0o755)})
NO_SOLUTION = ("no dependency solution (missing package, incompatible constraints, source, "
               "ABI, conflict or cycle)")


@pytest.fixture
def system(target, package_repository):
    spkg.place(target, [("main", True, APP_1), ("main", False, LIB_1), ("main", True, TOOL_1)])
    offer(target, package_repository, 1, [APP_1, LIB_1, TOOL_1])
    offer(target, package_repository, 2, [APP_1, APP_2, LIB_1, LIB_2, TOOL_1, TOOL_2])
    target.repository = package_repository
    return target


def holds_state(text) -> tuple:
    return ("file", 0o644, text)


def test_hold_unhold_and_ls_held(system):
    assert_output(system.run("ls", "--held"), 0, b"", b"")  # no file: no holds
    steps = [
        (["hold", "lib"], b"Held lib at 1.0.0-r1\n", b"lib\n"),
        (["hold", "--dry-run", "tool"], b"Would hold tool at 1.0.0-r1\n", b"lib\n"),
        (["hold", "tool", "lib", "app"],
         b"Held tool at 1.0.0-r1\nlib is already held\nHeld app at 1.0.0-r1\n",
         b"app\nlib\ntool\n"),
        (["ls", "--held"], b"app 1.0.0-r1\nlib 1.0.0-r1\ntool 1.0.0-r1\n", b"app\nlib\ntool\n"),
        (["unhold", "--dry-run", "app"], b"Would release hold on app\n", b"app\nlib\ntool\n"),
        (["unhold", "lib", "app"], b"Released hold on lib\nReleased hold on app\n", b"tool\n"),
        (["unhold", "tool"], b"Released hold on tool\n", b""),
    ]
    for args, stdout, holds in steps:
        before = tree_state(system)
        assert_output(system.run(*args), 0, stdout, b"")
        assert tree_state(system) == {**before, HOLDS: holds_state(holds)}, args


def test_ls_held_names_a_held_package_that_is_not_installed(system):
    # Written by hand, unsorted and without the last line end: still read.
    system.write(HOLDS, b"tool\nghost")
    assert_output(system.run("ls", "--held"), 0, b"ghost (not installed)\ntool 1.0.0-r1\n", b"")


def test_ls_held_json(system):
    system.write(HOLDS, b"tool\nghost\nlib\n")
    result = system.run("ls", "--held", "--json")
    assert (result.status, result.stderr) == (0, b""), str(result)
    packages = json.loads(result.stdout)["packages"]
    assert [(p["name"], p["version"], p["installed"], p["reason"]) for p in packages] == [
        ("ghost", None, None, None), ("lib", "1.0.0-r1", "1.0.0-r1", "dependency"),
        ("tool", "1.0.0-r1", "1.0.0-r1", "explicit")]
    # Every package object has the same members, a held name nothing installs too.
    assert len({tuple(p) for p in packages}) == 1


@pytest.mark.parametrize("text,line", [
    (b"lib\n\n", 2), (b"\n", 1), (b"Lib\n", 1), (b"lib\ntool\nlib\n", 3), (b"lib tool\n", 1),
    (b"lib\r\n", 1), (b"x" * 64 + b"\n", 1),
])
def test_invalid_holds_file(system, text, line):
    system.write(HOLDS, text)
    assert_fails(system.run("ls", "--held"), f"invalid holds file: line {line}")


@pytest.mark.parametrize("args", [["hold", "tool"], ["unhold", "lib"], ["upgrade", "--yes"],
                                  ["install", "tool", "--yes"], ["reinstall", "tool", "--yes"],
                                  ["remove", "tool", "--yes"], ["autoremove", "--yes"],
                                  ["ls", "--upgradable"]])
def test_every_command_that_reads_holds_refuses_an_invalid_file(system, args):
    system.write(HOLDS, b"lib\n\n")
    before = tree_state(system)
    assert_fails(system.run(*args), "invalid holds file: line 2")
    assert tree_state(system) == before


def test_upgrade_leaves_held_package_and_its_dependant(system):
    repository = system.repository
    assert system.run("hold", "lib").status == 0
    # app 2 needs lib 2: app stays at 1 too, and tool is upgraded as without holds.
    assert_output(system.run("ls", "--upgradable"), 0, b"tool 1.0.0-r1 -> 2.0.0-r1\n", b"")
    before = tree_state(system)
    result = system.run("upgrade", "--yes")
    assert_output(result, 0, COMPLETE,
                  change("Upgrade", TOOL_2) + plan_line(1, 1, archive_size(repository, TOOL_2))
                  + fetched(repository, TOOL_2) + applied(["bin/tool"]))
    expected = {**before, "bin/tool": ("file", 0o755, b"tool 2\n")}
    expected[INSTALLED_DB] = ("file", 0o600, spkg.database_text(
        [("main", True, APP_1), ("main", False, LIB_1), ("main", True, TOOL_2)]))
    assert tree_state(system) == expected
    # Named, they stay too.
    assert_output(system.run("upgrade", "app", "lib", "--yes"), 0, b"Already up to date\n",
                  plan_line(0, 0, 0))
    assert tree_state(system) == expected
    # Released, both are upgraded.
    assert system.run("unhold", "lib").status == 0
    result = system.run("upgrade", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    assert system.run("ls", "-i").stdout == (
        b"app 2.0.0-r1 main\nlib 2.0.0-r1 main (dependency)\ntool 2.0.0-r1 main\n")


@pytest.mark.parametrize("args,message", [
    (["install", "lib=2.0.0-r1"], "package lib is held"),
    (["install", "tool", "lib=2.0.0-r1"], "package lib is held"),
    (["remove", "lib"], "package lib is held"),
    (["remove", "app", "lib"], "package lib is held"),
    (["rm", "tool", "lib", "--dry-run"], "package lib is held"),
    (["hold", "tool", "absent"], "package absent is not installed"),
    (["hold"], "hold needs package names"),
    (["unhold", "tool"], "package tool is not held"),
    (["unhold", "lib", "tool", "--dry-run"], "package tool is not held"),
    (["unhold"], "unhold needs package names"),
])
def test_refusals(system, args, message):
    assert system.run("hold", "lib").status == 0
    before = tree_state(system)
    assert_fails(system.run(*args, "--yes"), message)
    assert tree_state(system) == before


def test_what_a_hold_allows(system):
    assert system.run("hold", "lib").status == 0
    # Its own version, named: lib was a dependency, and is now explicit.
    assert_output(system.run("install", "lib=1.0.0-r1", "--yes"), 0,
                  b"Marked lib as explicitly installed\n", plan_line(0, 0, 0))
    # A reinstall, which would otherwise choose lib 2 as upgrade does, reinstalls
    # the held version.
    result = system.run("reinstall", "lib", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    assert result.stderr.startswith(change("Reinstall", LIB_1)), str(result)
    # A package that would need another version of the held one is refused by the
    # search, as any unmet constraint is.
    result = system.run("install", "app=2.0.0-r1", "--yes")
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", b"No version of lib satisfies >=2.0.0-r1\nlib is held at 1.0.0-r1\n"
        + failure_line(NO_SOLUTION)), str(result)
    assert sorted(system.run("ls", "-i").stdout.splitlines()) == [
        b"app 1.0.0-r1 main", b"lib 1.0.0-r1 main", b"tool 1.0.0-r1 main"]


def simple(name, depends=()) -> spkg.Manifest:
    return package(name, "1.0.0-r1", {"usr/share/" + name: DIR,
                                      f"usr/share/{name}/data": f"{name}\n"},
                   depends=list(depends))


def test_autoremove_leaves_a_held_package_and_what_it_needs(target):
    """apt and pacman leave a held package alone rather than refusing the whole
    clean-up; so does autoremove, and it keeps what the held package needs."""
    spkg.place(target, [("main", True, simple("app")), ("main", False, simple("old", ["base"])),
                        ("main", False, simple("base")), ("main", False, simple("stray"))])
    assert target.run("hold", "old").status == 0
    before = tree_state(target)
    assert_output(target.run("autoremove", "--dry-run"), 0, b"",
                  b"Remove stray 1.0.0-r1\n" + plan_line(1, 1, 0))
    assert target.run("unhold", "old").status == 0
    assert_output(target.run("autoremove", "--dry-run"), 0, b"",
                  b"Remove old 1.0.0-r1\nRemove base 1.0.0-r1\nRemove stray 1.0.0-r1\n"
                  + plan_line(3, 3, 0))
    assert {**tree_state(target), HOLDS: before[HOLDS]} == before


def test_hold_takes_the_lock(system):
    with hold_lock(system):
        for args in (["hold", "lib"], ["unhold", "lib"]):
            assert_fails(system.run(*args),
                         "another quarn operation is running or lock is unavailable")
        assert_output(system.run("hold", "lib", "--dry-run"), 0, b"Would hold lib at 1.0.0-r1\n",
                      b"")
    system.path("var/lib/quarn/txn").mkdir()
    assert_fails(system.run("hold", "lib"), "unfinished transaction: run quarn recover")


# Interruptions of `hold tool` with lib held.

OLD, NEW = b"lib\n", b"lib\ntool\n"


def held_now(system) -> bytes:
    """The holds file, which must be the old or the new list exactly, and the check
    that quarn reads it."""
    state = tree_state(system).get(HOLDS)
    assert state in (holds_state(OLD), holds_state(NEW)), state
    listed = system.run("ls", "--held")
    assert listed.status == 0, str(listed)
    return state[2]


@pytest.fixture
def holding(system, faultshim, tmp_path_factory):
    """lib held; the calls of a clean `hold tool`, and a restore to before it."""
    system.write(HOLDS, OLD)

    def restore():
        for name in (HOLDS_TMP,):
            if system.path(name).exists():
                system.path(name).unlink()
        system.write(HOLDS, OLD)

    class Scenario:
        run = staticmethod(system.run)

    calls = count_calls(Scenario, faultshim, ["hold", "tool"],
                        tmp_path_factory.mktemp("calls") / "log")
    restore()
    renames = [c.number for c in calls
               if c.name == "rename" and c.path == str(system.path(HOLDS))]
    assert len(renames) == 1, calls
    return system, calls, renames[0], restore


@pytest.mark.parametrize("action", ["KILL", "EIO", "ENOSPC"])
def test_interrupted_hold(holding, faultshim, action):
    system, calls, rename, restore = holding

    def check(n):
        restore()
        env = preload_environment(faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION=action)
        result = system.run("hold", "tool", env=env)
        context = f"{action} at call {n} ({calls[n - 1].name} {calls[n - 1].path})\n{result}"
        if action == "KILL":
            assert result.status == -signal.SIGKILL, context
        elif n < rename:
            assert result.status == 1 and result.stdout == b"", context
            assert result.stderr.count(b"quarn: ") == 1, context
        held = held_now(system)
        # Until the rename the list is the old one; after it, the new one.
        assert held == (NEW if n > rename else OLD), context
        again = system.run("hold", "tool")
        assert again.status == 0 and held_now(system) == NEW, f"{context}\n{again}"
        return "new list" if held == NEW else "old list"

    sweep = Sweep(f"hold ({action})", len(calls))
    for call in calls:
        sweep.check(call.number, check)
    sweep.finish()


class HoldsJudge:
    """A crash state of `hold tool` is good when the holds file is the old or the new
    list exactly, quarn reads it, and `hold tool` then succeeds."""

    def __init__(self, binary):
        self.binary = binary

    def run(self, top, work, *args):
        return subprocess.run([self.binary, "--root", top, *args], cwd=work,
                              env=replay.run_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, umask=RUN_UMASK)

    def __call__(self, top, work):
        state = replay.capture(top).get(HOLDS)
        if state not in (("file", 0o644, OLD), ("file", 0o644, NEW)):
            return replay.INCONSISTENT, f"the holds file is {state}"
        listed = self.run(top, work, "ls", "--held")
        if listed.returncode != 0:
            return replay.INCONSISTENT, f"ls --held failed: {listed.stderr!r}"
        again = self.run(top, work, "hold", "tool")
        if again.returncode != 0 or replay.capture(top).get(HOLDS) != ("file", 0o644, NEW):
            return replay.INCONSISTENT, f"hold tool again failed: {again.stderr!r}"
        return (replay.BEFORE if state[2] == OLD else replay.AFTER), ""


def test_every_power_cut_during_hold(quarn_binary, system, fslog):
    system.write(HOLDS, OLD)
    recording = record(system, fslog, ["hold", "tool"], b"Held tool at 1.0.0-r1\n")
    assert recording.after[HOLDS][2] == NEW
    check_every_cut("hold", checker(quarn_binary, recording, samples=4, durable_at_end=True,
                                    judge=HoldsJudge(os.path.abspath(quarn_binary))), least=3)
