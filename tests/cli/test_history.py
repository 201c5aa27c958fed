"""The transaction history, var/lib/quarn/history.jsonl, and `quarn history`.

Every transaction that began to change the system leaves exactly one line,
written with its commit or its rollback, naming the outcome: "committed" or
"rolled back" when it ended in its own process, "recovered: committed" or
"recovered: rolled back" when `recover` finished it. Plans that change nothing
leave none. The file is read here with Python's json module only; the listing
and the JSON document of `quarn history` are compared with it.
"""
import calendar
import json
import shutil
import time

import pytest

from support import assert_fails, preload_environment
from support.repo import offer
from support.spkg import File, package
from support.txn import COMMITTED, COMPLETE, DISCARDED, INSTALLED_DB, ROLLED_BACK, TXN_DIR

HISTORY = "var/lib/quarn/history.jsonl"
LIMIT = 1 << 20

LIB_1 = package("lib", "1.0.0-r1", {"lib/libdemo.so.1": File(b"lib one\n", 0o755)})
APP_1 = package("app", "1.0.0-r1", {
    "bin/app": File(b"#!/bin/sh\necho app 1\n", 0o755),
    "usr/share/app/help.txt": b"help 1\n",
}, depends=["lib >=1.0.0-r1"])
APP_2 = package("app", "2.0.0-r1", {
    "bin/app": File(b"#!/bin/sh\necho app 2\n", 0o755),
    "usr/share/app/help.txt": b"help 2\n",
    "usr/share/app/new.txt": b"new\n",
}, depends=["lib >=1.0.0-r1"])


def records(target) -> list:
    """The history as Python's json module reads it; every line must read."""
    file = target.path(HISTORY)
    if not file.exists():
        return []
    text = file.read_text()
    assert text == "" or text.endswith("\n"), "the history ends inside a line"
    return [json.loads(line) for line in text.splitlines()]


def change(name, old, new) -> dict:
    return {"name": name, "old": old, "new": new}


def run_timed(target, *args, **options):
    """Runs quarn; returns the result and the whole seconds it ran between."""
    start = int(time.time())
    result = target.run(*args, **options)
    return result, (start, int(time.time()))


def assert_record(record, command, changes, result, during):
    assert list(record) == ["id", "time", "command", "changes", "result"], record
    assert (record["command"], record["changes"], record["result"]) == (command, changes, result)
    # time() reads a clock that may lag the one Python reads by a tick.
    assert during[0] - 1 <= record["time"] <= during[1], (record["time"], during)
    assert len(record["id"]) == 16 and set(record["id"]) <= set("0123456789abcdef"), record


@pytest.fixture
def offered(target, package_repository):
    """The repository "main" offering lib and app 1, then app 2 as well."""
    offer(target, package_repository, 1, [LIB_1, APP_1])

    def newer():
        offer(target, package_repository, 2, [LIB_1, APP_1, APP_2])
    return newer


# One line per committed transaction.

def test_each_committed_transaction_adds_one_line(target, offered):
    steps = [
        (["install", "app"], [change("app", None, "1.0.0-r1"), change("lib", None, "1.0.0-r1")],
         False),
        (["upgrade"], [change("app", "1.0.0-r1", "2.0.0-r1")], True),
        (["reinstall", "app"], [change("app", "2.0.0-r1", "2.0.0-r1")], False),
        (["rm", "app"], [change("app", "2.0.0-r1", None)], False),
        (["autoremove"], [change("lib", "1.0.0-r1", None)], False),
        (["i", "lib", "app"], [change("lib", None, "1.0.0-r1"), change("app", None, "2.0.0-r1")],
         False),
    ]
    expected = []
    for command, changes, newer in steps:
        if newer:
            offered()
        result, during = run_timed(target, *command, "--yes")
        assert result.status == 0, str(result)
        history = records(target)
        assert history[:-1] == expected and len(history) == len(expected) + 1
        assert_record(history[-1], command, changes, "committed", during)
        # The changes come in the order of the plan's lines.
        planned = [line.split()[1].decode() for line in result.stderr.splitlines()
                   if line.split()[0] in (b"Install", b"Upgrade", b"Reinstall", b"Remove")]
        assert [c["name"] for c in changes] == planned
        expected = history
    assert len({r["id"] for r in expected}) == len(expected)


def test_changes_of_reasons_alone_add_a_line(target, offered):
    assert target.run("install", "app", "--yes").status == 0
    steps = [
        # A dependency asked for by name is marked explicit; mark says how.
        (["install", "lib"], b"Marked lib as explicitly installed\n"),
        (["mark", "--dependency", "lib"], b"Marked lib as installed as a dependency\n"),
    ]
    for command, stdout in steps:
        result, during = run_timed(target, *command, "--yes")
        assert (result.status, result.stdout) == (0, stdout), str(result)
        assert_record(records(target)[-1], command, [], "committed", during)
    assert len(records(target)) == 3


def test_a_history_that_cannot_be_written_does_not_fail_the_transaction(target, offered):
    target.path(HISTORY).mkdir(parents=True)  # a directory where the file goes
    result = target.run("install", "app", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    warnings = [line for line in result.stderr.splitlines() if line.startswith(b"Warning:")]
    assert len(warnings) == 1 and warnings[0].startswith(b"Warning: history not recorded: "), \
        str(result)
    assert not target.path(TXN_DIR).exists()
    # Nothing is left for later commands to trip over.
    assert target.run("remove", "app", "--yes").status == 0


@pytest.mark.parametrize("args,status", [
    (["install", "app", "--dry-run", "--yes"], 0),
    (["install", "app"], 1),  # not on a terminal: refused before the question
    (["upgrade", "--yes"], 0),  # nothing to do
    (["remove", "app", "--dry-run"], 0),
])
def test_plans_that_change_nothing_leave_no_line(target, offered, args, status):
    if args[0] != "install":
        assert target.run("install", "app", "--yes").status == 0
    before = target.path(HISTORY).read_bytes() if target.path(HISTORY).exists() else None
    result = target.run(*args)
    assert result.status == status, str(result)
    after = target.path(HISTORY).read_bytes() if target.path(HISTORY).exists() else None
    assert after == before


def test_a_failure_before_the_system_changes_leaves_no_line(target, package_repository):
    offer(target, package_repository, 1, [LIB_1])
    archive = next(package_repository.directory.rglob("*.spkg"))
    content = archive.read_bytes()
    archive.write_bytes(bytes([content[0] ^ 1]) + content[1:])
    result = target.run("install", "lib", "--yes")
    assert (result.status, result.stderr.splitlines(keepends=True)[-1]) == (1, DISCARDED)
    assert records(target) == []


# Interrupted and failed transactions.

def calls_of(target, shim, args, log) -> list:
    """(name, path) of every file-changing call of a clean run of args."""
    result = target.run(*args, env=preload_environment(shim, FAULTSHIM_LOG=log))
    assert result.status == 0, str(result)
    calls = [tuple(line.split(" ", 2)[1:]) for line in log.read_text().splitlines()]
    log.unlink()
    return calls


class Scenario:
    """An installed app 1 and lib, app 2 offered: the upgrade to run and break,
    from a saved copy of the root each time."""

    def __init__(self, target, offered):
        assert target.run("install", "app", "--yes").status == 0
        offered()
        self.target = target
        self.saved = target.aside / "saved-root"
        shutil.copytree(target.root, self.saved, symlinks=True)
        self.earlier = records(target)
        self.old_db = target.path(INSTALLED_DB).read_bytes()
        self.command = ["upgrade"]
        self.changes = [change("app", "1.0.0-r1", "2.0.0-r1")]

    def restore(self):
        shutil.rmtree(self.target.root)
        shutil.copytree(self.saved, self.target.root, symlinks=True)

    def outcome(self, run, recovery) -> str:
        """The result the history must name after the run and a `recover`, from
        their outputs: None when the transaction never changed the system."""
        recovered = recovery.stderr
        if recovered in (ROLLED_BACK, COMMITTED):
            return "recovered: " + ("rolled back" if recovered == ROLLED_BACK else "committed")
        assert recovered in (b"", DISCARDED), str(recovery)
        ended = run.stderr.splitlines(keepends=True)
        if ROLLED_BACK in ended:
            return "rolled back"
        # Committed, and the transaction directory deleted or left without its
        # marker: the line was written before the marker went.
        if COMMITTED in ended or self.target.path(INSTALLED_DB).read_bytes() != self.old_db:
            return "committed"
        return None

    def check(self, run, during, label):
        """Runs `recover` and checks the history and the database against each other."""
        recovery = self.target.run("recover")
        assert recovery.status == 0, f"{label}: {recovery}"
        result = self.outcome(run, recovery)
        history = records(self.target)
        assert history[:len(self.earlier)] == self.earlier, label
        added = history[len(self.earlier):]
        # A history write that fails may cost the line (a flush that fails
        # after the rename leaves it), said in a warning, and nothing else:
        # the transaction ends as it would have.
        lost = b"Warning: history not recorded: " in run.stderr + recovery.stderr
        expected = {0, 1} if lost else {int(result is not None)}
        assert len(added) in expected, f"{label}: {added}\n{run}"
        database = self.target.path(INSTALLED_DB).read_bytes()
        assert (database == self.old_db) == (result is None or result.endswith("rolled back")), \
            f"{label}: {result}"
        if added:
            assert_record(added[0], self.command, self.changes, result, during)
        return result


@pytest.fixture
def scenario(target, offered):
    return Scenario(target, offered)


def test_a_failure_while_applying_is_rolled_back_and_recorded(scenario, faultshim):
    target = scenario.target
    calls = calls_of(target, faultshim, ["upgrade", "--yes"], target.aside / "calls")
    scenario.restore()
    live = str(target.path("bin/app"))
    failing = next(n for n, (name, path) in enumerate(calls, 1)
                   if name == "rename" and path == live)
    run, during = run_timed(target, "upgrade", "--yes", env=preload_environment(
        faultshim, FAULTSHIM_AT=failing, FAULTSHIM_ACTION="EIO"))
    assert (run.status, run.stderr.splitlines(keepends=True)[-1]) == (1, ROLLED_BACK), str(run)
    assert scenario.check(run, during, "EIO") == "rolled back"


def test_every_stop_is_recovered_and_recorded_once(scenario):
    """The test stop before the first operation and after each one: `recover`
    rolls back, and the history names that once."""
    target = scenario.target
    clean = target.run("upgrade", "--yes")
    operations = sum(1 for line in clean.stderr.splitlines() if line.startswith(b"Applied "))
    assert operations >= 3
    for stop in range(operations + 1):
        scenario.restore()
        run, during = run_timed(target, "upgrade", "--yes",
                                env={"QUARN_TEST_STOP_AFTER": str(stop)})
        assert run.status == 99, str(run)
        assert records(target) == scenario.earlier
        assert scenario.check(run, during, f"stop {stop}") == "recovered: rolled back"


def test_a_stopped_reinstall_is_recovered_as_committed(target, offered):
    """A reinstall's new database is the installed one: `recover` confirms it."""
    assert target.run("install", "app", "--yes").status == 0
    earlier = records(target)
    run, during = run_timed(target, "reinstall", "app", "--yes",
                            env={"QUARN_TEST_STOP_AFTER": "1"})
    assert run.status == 99, str(run)
    recovery = target.run("recover")
    assert (recovery.status, recovery.stderr) == (0, COMMITTED), str(recovery)
    history = records(target)
    assert history[:-1] == earlier
    assert_record(history[-1], ["reinstall", "app"], [change("app", "1.0.0-r1", "1.0.0-r1")],
                  "recovered: committed", during)


@pytest.mark.parametrize("action", ["KILL", "EIO"])
def test_an_interruption_at_every_call_is_recorded_once(scenario, faultshim, action):
    """Killed before, or failing at, each file-changing call of the upgrade; then
    `recover`. The history holds one line for the upgrade exactly when it
    changed the system, naming the outcome that ended it, and the database
    agrees. Among them: a kill after the commit, before the line is written
    (`recover` adds it) and after it (`recover` rewrites it)."""
    target = scenario.target
    calls = calls_of(target, faultshim, ["upgrade", "--yes"], target.aside / "calls")
    outcomes = {}
    for n in range(1, len(calls) + 1):
        scenario.restore()
        run, during = run_timed(target, "upgrade", "--yes", env=preload_environment(
            faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION=action))
        result = scenario.check(run, during, f"{action} at call {n} {calls[n - 1]}")
        outcomes[result] = outcomes.get(result, 0) + 1
    wanted = {None, "committed", "rolled back"} if action == "EIO" else \
        {None, "recovered: rolled back", "recovered: committed"}
    assert wanted <= set(outcomes), outcomes


def test_a_line_written_before_a_kill_is_not_repeated(scenario, faultshim):
    """Killed at the removal of the marker, after the line is written: `recover`
    replaces that line rather than adding a second."""
    target = scenario.target
    calls = calls_of(target, faultshim, ["upgrade", "--yes"], target.aside / "calls")
    marker = str(target.path(f"{TXN_DIR}/active"))
    at = [n for n, (name, path) in enumerate(calls, 1) if name == "unlink" and path == marker]
    assert len(at) == 1
    scenario.restore()
    run, during = run_timed(target, "upgrade", "--yes", env=preload_environment(
        faultshim, FAULTSHIM_AT=at[0], FAULTSHIM_ACTION="KILL"))
    assert run.status == -9, str(run)
    written = records(target)
    assert len(written) == len(scenario.earlier) + 1 and written[-1]["result"] == "committed"
    assert scenario.check(run, during, "kill at the marker") == "recovered: committed"
    assert records(target)[-1]["id"] == written[-1]["id"]


# The bound.

def filler(n, size) -> str:
    """A record line (with its newline) of exactly size bytes."""
    record = {"id": f"{n:016x}", "time": 1700000000 + n, "command": ["install", "x"],
              "changes": [{"name": "x", "old": None, "new": "1.0.0-r1"}], "result": "committed"}
    line = json.dumps(record, separators=(",", ":"))
    pad = size - len(line) - 1
    record["command"][1] = "x" * (1 + pad)
    return json.dumps(record, separators=(",", ":")) + "\n"


def old_lines(text, start=0) -> list:
    """The records of the lines of text that begin at or after offset start."""
    found, offset = [], 0
    for line in text.splitlines(keepends=True):
        if offset >= start:
            found.append(json.loads(line))
        offset += len(line)
    return found


@pytest.mark.parametrize("sizes,kept", [
    ([1000] * 100, "all"),                # 100 kB
    ([1000] * 1048, "all"),               # 1,048,000 bytes: the new line stays below 1 MiB
    ([1000] * 1048 + [500], "half"),      # 1,048,500 bytes: the new line reaches it
    ([LIMIT // 4 - 10] * 4, "half"),      # a few large lines
    ([LIMIT // 2 + 10, LIMIT // 2 - 100], "half"),  # only the new line fits
    ([1000] * 2000, "tail"),              # not a file quarn wrote: its last MiB is read
], ids=["small", "below", "reaching", "large-lines", "huge-lines", "oversized"])
def test_the_history_is_bounded(target, offered, sizes, kept):
    text = "".join(filler(n, size) for n, size in enumerate(sizes))
    target.write(HISTORY, text, mode=0o600)
    assert target.run("install", "lib", "--yes").status == 0
    file = target.path(HISTORY)
    assert not target.path(HISTORY + ".new").exists()
    history = records(target)
    assert history[-1]["command"] == ["install", "lib"]
    old = old_lines(text)
    if kept == "all":
        assert history[:-1] == old
    elif kept == "tail":
        assert history[:-1] == old_lines(text, len(text) - LIMIT)
    else:
        # The newest old lines, whole and unchanged, as many as fit in half the bound.
        survivors = history[:-1]
        assert survivors == old[len(old) - len(survivors):]
        assert file.stat().st_size <= LIMIT // 2
        assert file.stat().st_size + sizes[len(sizes) - len(survivors) - 1] > LIMIT // 2
    assert file.stat().st_size < LIMIT


# The listing.

def at(stamp) -> int:
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))


WRITTEN = [
    {"id": "00000000000000a1", "time": at("2027-01-04 02:14:15"), "command": ["install", "foo"],
     "changes": [change("foo", None, "1.0.0-r1"), change("bar", None, "2.0.0-r1")],
     "result": "committed"},
    {"id": "00000000000000a2", "time": at("2027-01-05 10:00:00"), "command": ["upgrade"],
     "changes": [change("foo", "1.0.0-r1", "1.0.1-r1")], "result": "recovered: rolled back"},
    {"id": "00000000000000a3", "time": at("2027-02-01 00:00:59"),
     "command": ["reinstall", "foo"], "changes": [change("foo", "1.0.1-r1", "1.0.1-r1")],
     "result": "rolled back"},
    {"id": "00000000000000a4", "time": at("2027-12-31 23:59:59"), "command": ["rm", "foo"],
     "changes": [change("foo", "1.0.1-r1", None)], "result": "recovered: committed"},
]
LISTED = [
    b"2027-01-04 02:14:15 install foo: committed; foo 1.0.0-r1 installed, "
    b"bar 2.0.0-r1 installed\n",
    b"2027-01-05 10:00:00 upgrade: recovered: rolled back; foo 1.0.0-r1 -> 1.0.1-r1\n",
    b"2027-02-01 00:00:59 reinstall foo: rolled back; foo 1.0.1-r1 reinstalled\n",
    b"2027-12-31 23:59:59 rm foo: recovered: committed; foo 1.0.1-r1 removed\n",
]


def write_history(target, lines):
    target.write(HISTORY, "".join(lines), mode=0o600)


def as_lines(records_):
    return [json.dumps(r, separators=(",", ":")) + "\n" for r in records_]


@pytest.mark.parametrize("last", [None, 1, 3, 4, 99, 10 ** 30])
def test_history_lists_and_json_agree_with_the_file(target, last):
    write_history(target, as_lines(WRITTEN))
    option = [] if last is None else ["--last", str(last)]
    shown = slice(0, None) if last is None else slice(-min(last, len(WRITTEN)), None)
    listed = target.run("history", *option)
    assert (listed.status, listed.stdout, listed.stderr) == (0, b"".join(LISTED[shown]), b"")
    document = target.run("history", "--json", *option)
    assert (document.status, document.stderr) == (0, b""), str(document)
    assert json.loads(document.stdout) == WRITTEN[shown]


def test_history_of_real_transactions(target, offered):
    for args in (["install", "app"], ["remove", "app"]):
        assert target.run(*args, "--yes").status == 0
    history = records(target)
    listed = target.run("history")
    stamps = [time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(r["time"])).encode()
              for r in history]
    assert listed.stdout == (
        stamps[0] + b" install app: committed; app 1.0.0-r1 installed, lib 1.0.0-r1 installed\n"
        + stamps[1] + b" remove app: committed; app 1.0.0-r1 removed\n"), str(listed)
    document = target.run("history", "--json", "--last", "1")
    assert json.loads(document.stdout) == history[-1:]


def test_a_missing_history_prints_nothing(target):
    assert (target.run("history").status, target.run("history").stdout) == (0, b"")
    result = target.run("history", "--json")
    assert (result.status, result.stdout, result.stderr) == (0, b"[]\n", b"")


def test_a_damaged_line_is_skipped_and_named(target):
    lines = as_lines(WRITTEN)
    damaged = [lines[0], "{\"id\":\"half\n", lines[1], "not json\n", lines[2], "\n", lines[3]]
    write_history(target, damaged)
    result = target.run("history")
    assert result.status == 0
    assert result.stdout == b"".join(LISTED)
    assert result.stderr == (b"Warning: skipped damaged history line 2\n"
                             b"Warning: skipped damaged history line 4\n"
                             b"Warning: skipped damaged history line 6\n")
    assert json.loads(target.run("history", "--json").stdout) == WRITTEN


def test_a_transaction_after_a_damaged_line_keeps_it(target, offered):
    """The writer never judges what is there: a damaged last line without its
    newline stays, and the new line starts a line of its own."""
    write_history(target, [as_lines(WRITTEN)[0], "{\"cut"])
    assert target.run("install", "lib", "--yes").status == 0
    text = target.path(HISTORY).read_text().splitlines()
    assert text[:2] == [as_lines(WRITTEN)[0].strip(), "{\"cut"]
    assert json.loads(text[2])["command"] == ["install", "lib"]


@pytest.mark.parametrize("value", ["0", "-1", "x", "1.5", "", "+2", " 3"])
def test_last_needs_a_whole_number_of_at_least_one(target, value):
    assert_fails(target.run("history", "--last", value),
                 f"--last needs a whole number of at least 1: {value}")


@pytest.mark.parametrize("args,message", [
    (["history", "--last"], "option --last needs a value"),
    (["history", "foo"], "history takes no package arguments"),
])
def test_history_usage_failures(target, args, message):
    assert_fails(target.run(*args), message)
