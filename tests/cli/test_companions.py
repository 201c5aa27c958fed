"""Configuration companions: `config` lists the new versions waiting beside
edited configuration files, `config keep` and `config take` settle them, a
blocked upgrade names the way out, `remove` names what it leaves behind, and
`verify --ignore-config` tells an edited configuration file from other
differences.

The system is foo 2.0 of support.kept_config laid out with `spkg.place`, with
etc/x edited by the administrator and the package's version of it beside it as
etc/x.quarn-new, as an upgrade leaves them.
"""
import json
import os

import pytest

from support import (Target, assert_fails, failure_line, hold_lock, preload_environment, spkg,
                     state_difference, tree_state)
from support.kept_config import CONF_2, EDITED, X_NEW, Y_NEW
from support.lines import applied, assert_output, assert_tree, plan_line
from support.repo import offer
from support.spkg import config, package
from support.txn import COMPLETE, INSTALLED_DB

COMPANION = "etc/x.quarn-new"
OLD_COPY = "etc/x.quarn-old"
EDITED_MODE = 0o600
CHECKED = b"foo 2.0.0-r1 checked\n"


def lay_out(target):
    """foo 2.0 installed, etc/x edited, its new version waiting beside it."""
    spkg.place(target, [("main", True, CONF_2)])
    target.write("etc/x", EDITED, mode=EDITED_MODE)
    target.write(COMPANION, X_NEW)
    return target


@pytest.fixture
def waiting(target):
    return lay_out(target)


def test_config_lists_each_companion_with_its_package(waiting):
    bar = package("bar", "1.0.0-r1", {"etc/bar.conf": config("b\n")})
    spkg.place(waiting, [("main", True, CONF_2), ("main", True, bar)])
    waiting.write("etc/bar.conf.quarn-new", b"b2\n")
    waiting.write("etc/y.quarn-new", Y_NEW)
    # Read-only: it runs while another command holds the lock.
    with hold_lock(waiting):
        result = waiting.run("config")
    assert_output(result, 0,
                  b"etc/x.quarn-new (foo)\netc/y.quarn-new (foo)\netc/bar.conf.quarn-new (bar)\n",
                  b"")


def test_config_lists_nothing_when_nothing_waits(target):
    spkg.place(target, [("main", True, CONF_2)])
    assert_output(target.run("config"), 0, b"", b"")


# After keep the edited file stays and verify reports it as before; after take
# the file is the package's and verify is quiet about it.
@pytest.mark.parametrize("word, given, stdout, files, verify_status, verify_stderr", [
    ("keep", "etc/x", b"Kept etc/x; removed etc/x.quarn-new\n",
     {"etc/x": ("file", EDITED_MODE, EDITED)},
     1, b"Modified config: etc/x\n" + failure_line("1 installed file(s) differ")),
    ("take", "etc/x", b"Took etc/x.quarn-new; previous version in etc/x.quarn-old\n",
     {"etc/x": ("file", 0o644, X_NEW), OLD_COPY: ("file", EDITED_MODE, EDITED)}, 0, b""),
    ("take", "/etc/x", b"Took etc/x.quarn-new; previous version in etc/x.quarn-old\n",
     {"etc/x": ("file", 0o644, X_NEW), OLD_COPY: ("file", EDITED_MODE, EDITED)}, 0, b""),
    ("keep", "etc/x.quarn-new", b"Kept etc/x; removed etc/x.quarn-new\n",
     {"etc/x": ("file", EDITED_MODE, EDITED)},
     1, b"Modified config: etc/x\n" + failure_line("1 installed file(s) differ")),
], ids=["keep", "take", "take absolute", "keep by companion"])
def test_keep_and_take(waiting, word, given, stdout, files, verify_status, verify_stderr):
    before = tree_state(waiting)
    assert_output(waiting.run("config", word, given), 0, stdout, b"")
    expected = {k: v for k, v in before.items() if k not in ("etc/x", COMPANION)}
    expected.update(files)
    assert_tree(waiting, expected)
    assert_output(waiting.run("config"), 0, b"", b"")
    assert_output(waiting.run("verify"), verify_status, CHECKED, verify_stderr)


def test_take_of_a_missing_file_puts_the_companion_in_place(waiting):
    os.unlink(waiting.path("etc/x"))
    assert_output(waiting.run("config", "take", "etc/x"), 0, b"Took etc/x.quarn-new\n", b"")
    assert tree_state(waiting)["etc/x"] == ("file", 0o644, X_NEW)
    assert not waiting.path(OLD_COPY).exists()
    assert_output(waiting.run("verify"), 0, CHECKED, b"")


def test_dry_run_checks_and_changes_nothing(waiting):
    before = tree_state(waiting)
    for word in ("keep", "take"):
        assert_output(waiting.run("--dry-run", "config", word, "etc/x"), 0, b"", b"")
        assert_fails(waiting.run("--dry-run", "config", word, "etc/y"),
                     "config companion not found: etc/y.quarn-new")
    assert tree_state(waiting) == before


def make_companion_directory(target):
    os.unlink(target.path("etc/y"))
    target.path("etc/y").mkdir()


@pytest.mark.parametrize("args, prepare, message", [
    (["keep", "etc/nothing"], None, "not a config file of an installed package: etc/nothing"),
    (["take", "bin/foo"], None, "not a config file of an installed package: bin/foo"),
    (["take", "etc/x/"], None, "not a config file of an installed package: etc/x/"),
    (["keep", "etc/y"], None, "config companion not found: etc/y.quarn-new"),
    (["take", "etc/y"], lambda t: t.path("etc/y.quarn-new").mkdir(),
     "config companion is not a regular file: etc/y.quarn-new"),
    (["take", "etc/y"], lambda t: (t.write("etc/y.quarn-new", Y_NEW),
                                   make_companion_directory(t)),
     "config file is not a regular file: etc/y"),
    # Every path is checked before the first is settled.
    (["take", "etc/x", "etc/y"], None, "config companion not found: etc/y.quarn-new"),
    (["frob"], None, "unknown config command: frob"),
    (["keep"], None, "config keep needs paths"),
    (["take"], None, "config take needs paths"),
], ids=["unknown path", "not a config file", "a directory", "nothing waits",
        "companion directory", "file is a directory", "second path", "unknown word",
        "keep without paths", "take without paths"])
def test_refusals_change_nothing(waiting, args, prepare, message):
    if prepare:
        prepare(waiting)
    before = tree_state(waiting)
    assert_fails(waiting.run("config", *args), message)
    assert tree_state(waiting) == before


def test_take_refuses_to_overwrite_a_packaged_old_copy(waiting):
    squatter = package("squatter", "1.0.0-r1", {OLD_COPY: "packaged\n"})
    spkg.place(waiting, [("main", True, CONF_2), ("main", True, squatter)])
    before = tree_state(waiting)
    assert_fails(waiting.run("config", "take", "etc/x"), f"file {OLD_COPY} belongs to squatter")
    assert tree_state(waiting) == before


def test_keep_and_take_take_the_lock(waiting):
    with hold_lock(waiting):
        for word in ("keep", "take"):
            assert_fails(waiting.run("config", word, "etc/x"),
                         "another quarn operation is running or lock is unavailable")


CONF_3 = package("foo", "3.0.0-r1", {"bin/foo": "foo 3\n", "etc/x": config(b"x=3\n"),
                                     "etc/y": config(Y_NEW)})
SETTLE = (b"Settle etc/x.quarn-new first: quarn config keep etc/x keeps the edited file, "
          b"quarn config take etc/x the new version\n")


def test_blocked_upgrade_names_the_way_out_then_goes_through(waiting, package_repository):
    offer(waiting, package_repository, 1, [CONF_3])
    result = waiting.run("upgrade", "--yes")
    # The refusal stays the last line, with the way out just before it.
    assert result.status == 1, str(result)
    assert result.stderr.splitlines(keepends=True)[-2:] == [
        SETTLE, failure_line("config companion exists: etc/x.quarn-new")], str(result)
    assert_output(waiting.run("config", "take", "etc/x"), 0,
                  b"Took etc/x.quarn-new; previous version in etc/x.quarn-old\n", b"")
    # The file now holds what foo 2.0 lists: the upgrade replaces it.
    result = waiting.run("upgrade", "--yes")
    assert result.status == 0, str(result)
    assert waiting.path("etc/x").read_bytes() == b"x=3\n"
    assert_output(waiting.run("verify"), 0, b"foo 3.0.0-r1 checked\n", b"")


def test_remove_names_the_companions_it_leaves(waiting):
    waiting.write("etc/y.quarn-new", Y_NEW)
    result = waiting.run("remove", "foo", "--yes")
    assert_output(result, 0, COMPLETE,
                  b"Remove foo 2.0.0-r1\n"
                  + b"Leave unmerged config etc/x.quarn-new\n"
                  + b"Preserve modified config etc/x\n"
                  + b"Leave unmerged config etc/y.quarn-new\n"
                  + plan_line(1, 2, 0) + applied(["bin/foo", "etc/y"]))
    assert waiting.path(COMPANION).read_bytes() == X_NEW
    assert waiting.path("etc/y.quarn-new").read_bytes() == Y_NEW


TAKE = ("config", "take", "etc/x")
# The temporary name the copy of the edited file is written through.
COPY_TEMPORARY = OLD_COPY + ".quarn-tmp"


@pytest.mark.parametrize("action", ["KILL", "EIO"])
def test_take_interrupted_at_any_call_never_loses_the_file(tmp_path_factory, faultshim, action):
    """A kill before, or a failure of, each file-changing call of take leaves
    the old state (at most with a copy of the edited file beside it) or the
    new one; take run again then ends in the new state."""
    def fresh():
        return lay_out(Target(tmp_path_factory.mktemp("take")))
    probe = fresh()
    before = tree_state(probe)
    log = probe.aside / "calls"
    result = probe.run(*TAKE, env=preload_environment(faultshim, FAULTSHIM_LOG=log))
    assert result.status == 0, str(result)
    after = tree_state(probe)
    calls = log.read_text().splitlines()
    assert calls, "the shim saw no call of take"
    copied = dict(before, **{OLD_COPY: ("file", EDITED_MODE, EDITED)})
    for n in range(1, len(calls) + 1):
        target = fresh()
        result = target.run(*TAKE, env=preload_environment(
            faultshim, FAULTSHIM_AT=n, FAULTSHIM_ACTION=action))
        context = f"{action} at {calls[n - 1]}: {result}"
        state = tree_state(target)
        if state == after:
            continue
        partial = {k: v for k, v in state.items() if k != COPY_TEMPORARY}
        assert partial in (before, copied), f"{context}\n{state_difference(before, state)}"
        assert target.run(*TAKE).status == 0, context
        assert tree_state(target) == after, context


# --ignore-config: edited configuration files are listed but do not count.
@pytest.mark.parametrize("damage, status, reports", [
    (lambda t: None, 0, [b"Modified config: etc/x"]),
    (lambda t: t.write("bin/foo", b"tampered\n"), 1,
     [b"Modified config: etc/x", b"Modified: bin/foo"]),
    (lambda t: os.unlink(t.path("etc/y")), 1,
     [b"Modified config: etc/x", b"Missing/invalid: etc/y"]),
], ids=["only an edited config", "tampered binary", "missing config"])
def test_verify_ignore_config(waiting, damage, status, reports):
    os.unlink(waiting.path(COMPANION))
    damage(waiting)
    result = waiting.run("verify", "--ignore-config")
    lines = result.stderr.splitlines()
    assert (result.status, result.stdout) == (status, CHECKED), str(result)
    if status:
        assert lines.pop() == failure_line(f"{len(reports) - 1} installed file(s) differ").strip()
    assert sorted(lines) == sorted(reports), str(result)
    # The document counts as the failure line does, and still lists the edit.
    result = waiting.run("verify", "--ignore-config", "--json")
    document = json.loads(result.stdout)
    assert (result.status, document["differences"]) == (status, len(reports) - 1), str(result)
    assert {"package": "foo", "path": "etc/x", "kind": "modified", "config": True} \
        in document["findings"], str(result)
    # Without the option the edited file counts as ever.
    assert waiting.run("verify").status == 1
