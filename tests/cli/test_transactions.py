"""install, upgrade, reinstall, remove and autoremove end to end: plan,
confirmation, free space, download, archive checks, file rules and the resulting
system.

Repositories publish real package archives (support.spkg, Python's tarfile)
signed with PyNaCl, reached through file:// or served over HTTP on 127.0.0.1.
Installed systems are either made by quarn itself or laid out with
`spkg.place`, which writes the files and a database in quarn's own format.
Tests compare the exact output and the whole resulting tree.
"""
import hashlib
import os
import pty
import resource
import select
import shutil
import subprocess
import tarfile

import pytest

from support import (assert_fails, build_library, configure, failure_line, filler_archive,
                     hold_lock, installed_records, preload_environment, spkg,
                     state_difference, tree_state)
from support.kept_config import CONF_2, EDITED, X_NEW, Y_NEW, upgrade_with_edits
from support.lines import (applied, archive_name, archive_size, assert_output, assert_tree,
                           change, fetched, plan_line)
from support.process import RUN_UMASK, Result, base_environment, binary
from support.repo import offer, update
from support.spkg import DIR, Dir, File, config, package
from support.txn import COMPLETE, DISCARDED, INSTALLED_DB, ROLLED_BACK

PROMPT = b"Apply this plan? [y/N] "

# Space the engine keeps free beyond the staged payload and the backups.
SPACE_RESERVE = 8388608


# Repositories and expected output.

def archive_path(repository, m):
    return repository.directory / archive_name(repository, m)


# Expected trees.

def with_parents(state) -> dict:
    """state plus the directories above its entries that it does not list, as the
    engine creates them: mode 0755 under the test's umask 022."""
    result = dict(state)
    for name in list(state):
        parts = name.split("/")
        for depth in range(1, len(parts)):
            result.setdefault("/".join(parts[:depth]), ("dir", 0o755))
    return result


def database_state(*records) -> tuple:
    return ("file", 0o600, spkg.database_text(records))


def assert_tree_exactly(target, expected):
    """Like assert_tree, with the snapshot cache and the lock file compared too."""
    actual = tree_state(target, ignored=())
    assert actual == expected, state_difference(expected, actual)


# Fixtures.

@pytest.fixture(params=["file", "http"])
def served(request, package_repository, http_server):
    """The repository "main", reached through file:// or over HTTP."""
    if request.param == "http":
        package_repository.url = http_server(package_repository.directory)
    return package_repository


LIB = package("lib", "1.0.0-r1", {
    "lib/libdemo.so.1": File(bytes(range(256)) * 12, 0o755),
    "usr/share/doc": DIR,
    "usr/share/doc/lib": Dir(0o750),
    "usr/share/doc/lib/README": File(b"read me\n", 0o444),
})
APP = package("app", "1.0.0-r1", {
    "bin/app": File(b"#!/bin/sh\necho app\n", 0o755),
    "usr/share/app": Dir(0o700),
    "usr/share/app/help.txt": File(b"help\n", 0o640),
    "etc/app.conf": config(b"colour=blue\n", 0o600),
}, depends=["lib >=1.0.0-r1"])


class TestInstall:
    def test_install_with_dependencies(self, target, served):
        offer(target, served, 1, [APP, LIB])
        before = tree_state(target)
        result = target.run("install", "app", "--yes")
        operations = [e["path"] for e in APP["files"] + LIB["files"]]
        download = archive_size(served, APP) + archive_size(served, LIB)
        assert_output(result, 0, COMPLETE,
                      change("Install", APP) + change("Install", LIB)
                      + plan_line(2, len(operations), download)
                      + fetched(served, APP) + fetched(served, LIB) + applied(operations))
        expected = dict(before)
        expected.update(with_parents({**spkg.installed_tree(APP), **spkg.installed_tree(LIB)}))
        expected[INSTALLED_DB] = database_state(("main", True, APP), ("main", False, LIB))
        assert_tree(target, expected)


FOO_1 = package("foo", "1.0.0-r1", {
    "bin/foo": File(b"foo 1\n", 0o755),
    "usr/share/foo": DIR,
    "usr/share/foo/keep.txt": b"kept\n",
    "usr/share/foo/drop.txt": b"dropped\n",
    "usr/share/foo/gone": DIR,
    "usr/share/foo/gone/file.txt": b"in a dropped directory\n",
    "etc/foo.conf": config(b"setting=1\n"),
})
FOO_2 = package("foo", "2.0.0-r1", {
    "bin/foo": File(b"foo 2, longer than before\n", 0o700),
    "usr/share/foo": Dir(0o700),
    "usr/share/foo/keep.txt": b"kept\n",
    "usr/share/foo/add.txt": File(b"added\n", 0o600),
    "usr/share/foo/newdir": Dir(0o710),
    "etc/foo.conf": config(b"setting=2\n"),
})


# Every entry of the new version, then the files it no longer lists.
FOO_UPGRADE = [e["path"] for e in FOO_2["files"]] + [
    "usr/share/foo/drop.txt", "usr/share/foo/gone/file.txt"]


class TestUpgrade:
    def test_keeps_adds_and_drops_files(self, target, package_repository):
        spkg.place(target, [("main", True, FOO_1)])
        offer(target, package_repository, 1, [FOO_2])
        before = tree_state(target)
        result = target.run("upgrade", "foo", "--yes")
        assert_output(result, 0, COMPLETE,
                      change("Upgrade", FOO_2)
                      + plan_line(1, len(FOO_UPGRADE), archive_size(package_repository, FOO_2))
                      + fetched(package_repository, FOO_2) + applied(FOO_UPGRADE))
        expected = dict(before)
        expected.update(spkg.installed_tree(FOO_2))
        # A directory that already existed keeps its permission bits; a dropped
        # directory stays.
        expected["usr/share/foo"] = ("dir", 0o755)
        del expected["usr/share/foo/drop.txt"], expected["usr/share/foo/gone/file.txt"]
        expected[INSTALLED_DB] = database_state(("main", True, FOO_2))
        assert_tree(target, expected)

    def test_upgrade_of_everything(self, target, package_repository):
        a1 = package("a", "1.0.0-r1", {"bin/a": "a 1\n"}, depends=["b"])
        b1 = package("b", "1.0.0-r1", {"bin/b": "b 1\n"})
        c1 = package("c", "1.0.0-r1", {"bin/c": "c 1\n"})
        spkg.place(target, [("main", True, a1), ("main", False, b1), ("main", True, c1)])
        a2 = package("a", "2.0.0-r1", {"bin/a": "a 2\n"}, depends=["b >=2.0.0-r1"])
        b2 = package("b", "2.0.0-r1", {"bin/b": "b 2\n"})
        offer(target, package_repository, 1, [a2, b2, c1])
        before = tree_state(target)
        result = target.run("upgrade", "--yes")
        download = archive_size(package_repository, a2) + archive_size(package_repository, b2)
        assert_output(result, 0, COMPLETE,
                      change("Upgrade", a2) + change("Upgrade", b2) + plan_line(2, 2, download)
                      + fetched(package_repository, a2) + fetched(package_repository, b2)
                      + applied(["bin/a", "bin/b"]))
        expected = dict(before)
        expected.update(spkg.installed_tree(a2))
        expected.update(spkg.installed_tree(b2))
        expected[INSTALLED_DB] = database_state(("main", True, a2), ("main", False, b2),
                                                ("main", True, c1))
        assert_tree(target, expected)


class TestReinstall:
    def test_restores_files_from_the_package_repository(self, target, make_package_repository):
        main = make_package_repository("main")
        mirror = make_package_repository("mirror")
        spkg.place(target, [("main", True, FOO_1)])
        before = tree_state(target)
        target.write("bin/foo", b"damaged\n", mode=0o777)
        os.unlink(target.path("usr/share/foo/keep.txt"))
        offer(target, main, 1, [FOO_1])
        # Higher priority and the same version, but foo did not come from there.
        offer(target, mirror, 1, [FOO_1], priority=200)
        after_update = tree_state(target)
        result = target.run("reinstall", "foo", "--yes")
        operations = [e["path"] for e in FOO_1["files"]]
        assert_output(result, 0, COMPLETE,
                      change("Reinstall", FOO_1)
                      + plan_line(1, len(operations), archive_size(main, FOO_1))
                      + fetched(main, FOO_1) + applied(operations))
        expected = dict(after_update)
        expected.update(spkg.installed_tree(FOO_1))
        assert expected[INSTALLED_DB] == before[INSTALLED_DB]
        assert_tree(target, expected)

    @pytest.mark.parametrize("offers", [
        {"main": ["0.9.0-r1"]},
        {"main": ["0.9.0-r1"], "mirror": ["1.0.0-r1"]},
    ], ids=["older only", "this version elsewhere"])
    def test_version_no_longer_offered(self, target, make_package_repository, offers):
        spkg.place(target, [("main", True, FOO_1)])
        for repo_id, versions in offers.items():
            offer(target, make_package_repository(repo_id), 1,
                  [package("foo", v, {"bin/foo": v}) for v in versions])
        before = tree_state(target)
        assert_fails(target.run("reinstall", "foo", "--yes"),
                     "no repository archive for foo 1.0.0-r1")
        assert_tree(target, before)


class TestRemove:
    def test_remove_keeps_directories_and_edited_config(self, target):
        foo = package("foo", "1.0.0-r1", {
            "bin/foo": File(b"foo\n", 0o755),
            "usr/share/foo": DIR,
            "usr/share/foo/a": b"a\n",
            "usr/share/foo/b": b"already gone\n",
            "etc/foo.conf": config(b"unedited\n"),
            "etc/foo/edited.conf": config(b"as shipped\n"),
        })
        bar = package("bar", "1.0.0-r1", {"bin/bar": b"bar\n"})
        spkg.place(target, [("main", True, foo), ("main", False, bar)])
        target.write("etc/foo/edited.conf", b"changed by the administrator\n")
        os.unlink(target.path("usr/share/foo/b"))
        before = tree_state(target)
        result = target.run("remove", "foo", "--yes")
        operations = ["bin/foo", "usr/share/foo/a", "etc/foo.conf"]
        assert_output(result, 0, COMPLETE,
                      b"Remove foo 1.0.0-r1\nPreserve modified config etc/foo/edited.conf\n"
                      + plan_line(1, 3, 0) + applied(operations))
        expected = {k: v for k, v in before.items() if k not in operations}
        expected[INSTALLED_DB] = database_state(("main", False, bar))
        assert_tree(target, expected)


# autoremove

def simple(name, depends=()) -> spkg.Manifest:
    return package(name, "1.0.0-r1", {"usr/share/" + name: DIR,
                                      f"usr/share/{name}/data": f"{name}\n"},
                   depends=list(depends))


# Each case: the installed records (name, explicit, depends) in installed order, and
# the names autoremove removes, in plan order.
AUTOREMOVE = {
    "orphan": ([("app", True, []), ("lib", False, [])], ["lib"]),
    "still needed": ([("app", True, ["lib >=1.0.0-r1"]), ("lib", False, [])], []),
    "needed through a chain": ([("app", True, ["lib1"]), ("lib1", False, ["lib2"]),
                                ("lib2", False, [])], []),
    "chain nobody needs": ([("lib1", False, ["lib2"]), ("tool", True, []),
                            ("lib2", False, [])], ["lib1", "lib2"]),
    "chain in reverse order": ([("lib2", False, []), ("lib1", False, ["lib2"])],
                               ["lib2", "lib1"]),
    "cycle nobody needs": ([("a", False, ["b"]), ("b", False, ["a"]), ("tool", True, [])],
                           ["a", "b"]),
    "explicit package stays": ([("app", True, []), ("lib", False, ["app"])], ["lib"]),
    "explicitly installed library": ([("lib", True, [])], []),
    "protected and what it needs": ([("init", False, ["libinit"]), ("libinit", False, [])], []),
}


def removal(target, names):
    """stdout and stderr of an autoremove that removes names from what is installed."""
    if not names:
        return b"Already up to date\n", plan_line(0, 0, 0)
    files = [e["path"] for name in names for e in placed(target)[name]["files"]
             if e["type"] == "file"]
    head = b"".join(f"Remove {n} 1.0.0-r1\n".encode() for n in names)
    return COMPLETE, head + plan_line(len(names), len(files), 0) + applied(files)


def placed(target) -> dict:
    return {p["manifest"]["name"]: p["manifest"] for p in installed_records(target)}


@pytest.fixture
def orphans(target):
    """app explicit; lib1 and lib2, which it does not need, as dependencies."""
    spkg.place(target, [("main", True, simple("app")), ("main", False, simple("lib1", ["lib2"])),
                        ("main", False, simple("lib2"))])
    return target


ORPHAN_PLAN = (b"Remove lib1 1.0.0-r1\nRemove lib2 1.0.0-r1\n" + plan_line(2, 2, 0))

# An app and the one library it needs.
DEMO_APP = package("app", "1.0.0-r1", {"bin/app": File(b"#!/bin/sh\n", 0o755)},
                   depends=["lib >=1.0.0-r1"])
DEMO_LIB = package("lib", "1.0.0-r1", {"lib/libdemo.so.1": File(b"\x7fELF lib", 0o755)})


class TestAutoremove:
    @pytest.mark.parametrize("case", AUTOREMOVE.values(), ids=AUTOREMOVE.keys())
    def test_autoremove(self, target, case):
        records, removed = case
        manifests = [(explicit, simple(name, depends)) for name, explicit, depends in records]
        spkg.place(target, [("main", explicit, m) for explicit, m in manifests])
        before = tree_state(target)
        stdout, stderr = removal(target, removed)
        assert_output(target.run("autoremove", "--yes"), 0, stdout, stderr)
        expected = {k: v for k, v in before.items()
                    if not any(k == f"usr/share/{n}/data" for n in removed)}
        expected[INSTALLED_DB] = database_state(*[("main", explicit, m)
                                                  for explicit, m in manifests
                                                  if m["name"] not in removed])
        assert_tree(target, expected)

    @pytest.mark.parametrize("args,locked,result", [
        (["--dry-run"], True, (0, b"", ORPHAN_PLAN)),
        ([], False,
         (1, b"", ORPHAN_PLAN + failure_line("noninteractive operation requires --yes"))),
        (["--yes"], True,
         (1, b"", failure_line("another quarn operation is running or lock is unavailable"))),
        (["lib1"], False, (1, b"", failure_line("autoremove takes no package arguments"))),
        (["lib1", "--yes"], False,
         (1, b"", failure_line("autoremove takes no package arguments"))),
    ], ids=["dry run, locked", "without --yes", "locked", "operand", "operand with --yes"])
    def test_autoremove_that_changes_nothing(self, orphans, args, locked, result):
        before = tree_state(orphans, ignored=())
        if locked:
            with hold_lock(orphans):
                locked_before = tree_state(orphans, ignored=())
                run = orphans.run("autoremove", *args)
                assert tree_state(orphans, ignored=()) == locked_before
        else:
            run = orphans.run("autoremove", *args)
            # The lock file is all a refused run may leave.
            after = tree_state(orphans, ignored=("var/lib/quarn/lock",))
            assert after == {k: v for k, v in before.items() if k != "var/lib/quarn/lock"}
        assert_output(run, *result)

    def test_autoremove_after_removing_the_only_dependant(self, target, package_repository):
        offer(target, package_repository, 1, [DEMO_APP, DEMO_LIB])
        for args in (["install", "app"], ["remove", "app"]):
            result = target.run(*args, "--yes")
            assert (result.status, result.stdout) == (0, COMPLETE), str(result)
        # Still needed by nothing, lib stays until autoremove.
        assert target.path("lib/libdemo.so.1").exists()
        before = tree_state(target)
        assert_output(target.run("autoremove", "--yes"), 0, COMPLETE,
                      b"Remove lib 1.0.0-r1\n" + plan_line(1, 1, 0)
                      + applied(["lib/libdemo.so.1"]))
        expected = {k: v for k, v in before.items() if k != "lib/libdemo.so.1"}
        expected[INSTALLED_DB] = database_state()
        assert_tree(target, expected)
        assert_output(target.run("autoremove", "--yes"), 0, b"Already up to date\n",
                      plan_line(0, 0, 0))


# Configuration files: foo 1.0 ships etc/foo.conf with OLD, foo 2.0 with NEW.
OLD, NEW, MINE, STALE = b"v=1\n", b"v=2\n", b"v=mine\n", b"v=stale\n"
CONF = "etc/foo.conf"
COMPANION = "etc/foo.conf.quarn-new"


def conf_package(version, content, binary_text):
    return package("foo", version, {"bin/foo": binary_text, CONF: config(content, 0o640)})


SETTLE = (f"Settle {COMPANION} first: quarn config keep {CONF} keeps the edited file, "
          f"quarn config take {CONF} the new version\n").encode()
MOVE_AWAY = f"Move {COMPANION} out of the way first: quarn config cannot settle it\n".encode()


@pytest.mark.parametrize("on_disk,companion,operation,message,way_out", [
    (OLD, None, CONF, None, None),
    (MINE, None, COMPANION, None, None),
    (NEW, None, None, None, None),
    (MINE, NEW, None, None, None),
    (MINE, STALE, None, f"config companion exists: {COMPANION}", SETTLE),
    (MINE, "directory", None, f"config companion exists: {COMPANION}", MOVE_AWAY),
], ids=["unedited", "edited", "edited to the new content", "leftover companion",
        "stale companion", "companion directory"])
def test_config_rules_on_upgrade(target, package_repository, on_disk, companion, operation,
                                 message, way_out):
    old = conf_package("1.0.0-r1", OLD, "foo 1\n")
    new = conf_package("2.0.0-r1", NEW, "foo 2\n")
    spkg.place(target, [("main", True, old)])
    target.write(CONF, on_disk, mode=0o640)
    if companion == "directory":
        target.path(COMPANION).mkdir()
    elif companion is not None:
        target.write(COMPANION, companion, mode=0o640)
    offer(target, package_repository, 1, [new])
    before = tree_state(target)
    result = target.run("upgrade", "--yes")
    if message is not None:
        # The refusal stays the last line, with the way out just before it.
        assert_output(result, 1, b"", change("Upgrade", new) + way_out + failure_line(message))
        assert_tree(target, before)
        return
    operations = ["bin/foo"] + ([operation] if operation else [])
    assert_output(result, 0, COMPLETE,
                  change("Upgrade", new)
                  + plan_line(1, len(operations), archive_size(package_repository, new))
                  + fetched(package_repository, new) + applied(operations))
    expected = dict(before)
    expected["bin/foo"] = ("file", 0o644, b"foo 2\n")
    if operation is not None:
        expected[operation] = ("file", 0o640, NEW)
    expected[INSTALLED_DB] = database_state(("main", True, new))
    assert_tree(target, expected)


def config_path(length) -> str:
    """A configuration file path of exactly length characters (over 411): two
    directories of 200 characters below etc/, then the file."""
    head = "etc/" + "d" * 200 + "/" + "d" * 200 + "/"
    return head + "c" * (length - len(head) - len(".conf")) + ".conf"


# The companion beside an edited configuration file adds ".quarn-new" (ten
# characters) to its path, and no destination may be longer than 511. An
# unedited file is replaced in place and needs no companion. No package archive
# can carry a member path this long (a USTAR member name holds at most 254
# characters, "payload/" included), so the plan is judged in a dry run, and the
# refused plan once more for real: it fails before any download and changes
# nothing.
@pytest.mark.parametrize("length,edited,message", [
    (501, True, None),
    (502, True, "config path too long"),
    (511, False, None),
], ids=["companion of 511", "companion of 512", "unedited, 511"])
def test_config_companion_path_bound(target, package_repository, length, edited, message):
    conf = config_path(length)
    old = package("foo", "1.0.0-r1", {conf: config(OLD, 0o640)})
    new = package("foo", "2.0.0-r1", {conf: config(NEW, 0o640)})
    spkg.place(target, [("main", True, old)])
    if edited:
        target.write(conf, MINE, mode=0o640)
    entry = package_repository.entry(new, data=filler_archive(new))
    package_repository.publish(1, [entry])
    configure(target, package_repository)
    update(target)
    # Any download would now fail.
    os.unlink(package_repository.directory / entry["url"])
    before = tree_state(target)

    planned = target.run("upgrade", "--dry-run")

    if message is None:
        assert_output(planned, 0, b"", change("Upgrade", new) + plan_line(1, 1, 2048))
        assert_tree(target, before)
        return
    assert_output(planned, 1, b"", change("Upgrade", new) + failure_line(message))
    result = target.run("upgrade", "--yes")
    assert_output(result, 1, b"", change("Upgrade", new) + failure_line(message))
    assert_tree(target, before)


@pytest.mark.parametrize("on_disk,operation", [
    (NEW, None),
    (OLD, COMPANION),
], ids=["same content", "other content"])
def test_unowned_config_is_never_overwritten(target, package_repository, on_disk, operation):
    new = conf_package("1.0.0-r1", NEW, "foo\n")
    target.write(CONF, on_disk, mode=0o600)
    offer(target, package_repository, 1, [new])
    before = tree_state(target)
    result = target.run("install", "foo", "--yes")
    operations = ["bin/foo"] + ([operation] if operation else [])
    assert_output(result, 0, COMPLETE,
                  change("Install", new)
                  + plan_line(1, len(operations), archive_size(package_repository, new))
                  + fetched(package_repository, new) + applied(operations))
    expected = dict(before)
    expected["bin/foo"] = ("file", 0o644, b"foo\n")
    expected["bin"] = ("dir", 0o755)
    if operation is not None:
        expected[operation] = ("file", 0o640, NEW)
    expected[INSTALLED_DB] = database_state(("main", True, new))
    assert_tree(target, expected)

# Configuration files kept beside a new version (foo of support.kept_config)

SHIPPED = {"etc/x": X_NEW, "etc/y": Y_NEW}


def kept(path) -> bytes:
    return f"kept {path}; new version in {path}.quarn-new\n".encode()


@pytest.mark.parametrize("edits,operations,notices", [
    ({}, ["bin/foo", "etc/x", "etc/y"], []),
    ({"etc/x": EDITED}, ["bin/foo", "etc/x.quarn-new", "etc/y"], ["etc/x"]),
    ({"etc/x": EDITED, "etc/y": EDITED}, ["bin/foo", "etc/x.quarn-new", "etc/y.quarn-new"],
     ["etc/x", "etc/y"]),
    ({"etc/x": X_NEW}, ["bin/foo", "etc/y"], []),
], ids=["unedited", "one edited", "both edited", "edited to the new content"])
@pytest.mark.parametrize("run, told", [(lambda t, *a: t.run(*a), False),
                                       (lambda t, *a: t.run_on_terminal(*a), True)],
                         ids=["piped", "terminal"])
def test_kept_config_is_named(target, package_repository, edits, operations, notices, run, told):
    # Only a terminal is told: what scripts and logs read stays as it was.
    before, result = upgrade_with_edits(target, package_repository, edits, run)
    assert_output(result, 0, COMPLETE,
                  change("Upgrade", CONF_2)
                  + plan_line(1, len(operations), archive_size(package_repository, CONF_2))
                  + fetched(package_repository, CONF_2) + applied(operations)
                  + b"".join(kept(p) for p in notices if told))
    expected = dict(before)
    expected["bin/foo"] = ("file", 0o644, b"foo 2\n")
    for path in ("etc/x", "etc/y"):
        if path in notices:
            expected[path + ".quarn-new"] = ("file", 0o644, SHIPPED[path])
        else:
            expected[path] = ("file", 0o644, SHIPPED[path])
    expected[INSTALLED_DB] = database_state(("main", True, CONF_2))
    assert_tree(target, expected)


@pytest.mark.parametrize("old,new", [
    (package("foo", "1.0.0-r1", {CONF: config(OLD)}),
     package("foo", "2.0.0-r1", {CONF: config(NEW)})),
    (package("foo", "1.0.0-r1", {"bin/foo": "foo\n"}),
     package("foo", "2.0.0-r1", {})),
], ids=["config already new", "empty file list"])
def test_package_with_nothing_to_do_is_not_downloaded(target, package_repository, old, new):
    spkg.place(target, [("main", True, old)])
    if CONF in old.payload:
        target.write(CONF, NEW)
    offer(target, package_repository, 1, [new])
    # Any download would now fail.
    os.unlink(archive_path(package_repository, new))
    before = tree_state(target)
    result = target.run("upgrade", "--yes")
    removed = [e["path"] for e in old["files"] if e["path"] not in
               {f["path"] for f in new["files"]}]
    assert_output(result, 0, COMPLETE,
                  change("Upgrade", new)
                  + plan_line(1, len(removed), archive_size(package_repository, new))
                  + applied(removed))
    expected = {k: v for k, v in before.items() if k not in removed}
    expected[INSTALLED_DB] = database_state(("main", True, new))
    assert_tree(target, expected)


# Plans that are refused before anything is written. Each case: what is
# installed, what is on disk, what the repository offers, the command's
# operands, and the change lines printed before the failure.
X = package("x", "1.0.0-r1", {"bin/x": "x\n"})
X_DIR = package("x", "1.0.0-r1", {"usr/share/x": DIR})
A_1 = package("a", "1.0.0-r1", {"bin/tool": "tool\n"})
A_2 = package("a", "2.0.0-r1", {"bin/a": "a\n"})
B = package("b", "1.0.0-r1", {"bin/tool": "tool, now in b\n"})
SAME_X = package("x", "1.0.0-r1", {"bin/same": "x\n"})
SAME_Y = package("y", "1.0.0-r1", {"bin/same": "y\n"})
THING_FILE = package("x", "1.0.0-r1", {"usr/share/thing": "file\n"})
THING_DIR = package("y", "1.0.0-r1", {"usr/share/thing": DIR})
THING_FILE_Y = package("y", "1.0.0-r1", {"usr/share/thing": "file\n"})
THING_DIR_X = package("x", "1.0.0-r1", {"usr/share/thing": DIR})
NESTED_FILES = package("x", "1.0.0-r1", {"usr/share/x": "file\n", "usr/share/x/y": "below\n"})
NESTED_REVERSED = package("x", "1.0.0-r1", {"usr/share/x/y": "below\n", "usr/share/x": "file\n"})
DIR_BELOW_FILE = package("x", "1.0.0-r1", {"usr/share/x": "file\n", "usr/share/x/d/e": DIR})
OUTER_FILE = package("x", "1.0.0-r1", {"usr/share/x": "file\n"})
INNER_FILE = package("y", "1.0.0-r1", {"usr/share/x/y/z": "below\n"})

REFUSALS = {
    "unmanaged file": ([], {"bin/x": "mine\n"}, [X], ["x"], [("Install", X)],
                       "unmanaged destination exists: bin/x"),
    "file where a directory is wanted": ([], {"usr/share/x": "mine\n"}, [X_DIR], ["x"],
                                         [("Install", X_DIR)],
                                         "destination type conflict: usr/share/x"),
    "directory where a file is wanted": ([], {"bin/x": "directory"}, [X], ["x"],
                                         [("Install", X)], "destination type conflict: bin/x"),
    "link where a file is wanted": ([], {"bin/x": "link"}, [X], ["x"], [("Install", X)],
                                    "destination type conflict: bin/x"),
    "file moving between packages": ([("main", True, A_1)], {}, [A_2, B], ["a", "b"],
                                     [("Upgrade", A_2), ("Install", B)],
                                     "file bin/tool belongs to a"),
    "two new packages, one file": ([], {}, [SAME_X, SAME_Y], ["x", "y"],
                                   [("Install", SAME_X), ("Install", SAME_Y)],
                                   "file ownership conflict bin/same"),
    "file of a package that stays": ([("main", True, SAME_X)], {}, [SAME_X, SAME_Y], ["y"],
                                     [("Install", SAME_Y)], "file bin/same belongs to x"),
    "file, then directory": ([], {}, [THING_FILE, THING_DIR], ["x", "y"],
                             [("Install", THING_FILE), ("Install", THING_DIR)],
                             "conflicting destination usr/share/thing"),
    "directory, then file": ([], {}, [THING_DIR_X, THING_FILE_Y], ["x", "y"],
                             [("Install", THING_DIR_X), ("Install", THING_FILE_Y)],
                             "conflicting destination usr/share/thing"),
    # A file the plan writes cannot be the directory of another planned entry:
    # applying would fail half-way and undoing it too.
    "file below a file": ([], {}, [NESTED_FILES], ["x"], [("Install", NESTED_FILES)],
                          "destination below a planned file: usr/share/x/y"),
    "file below a file listed later": ([], {}, [NESTED_REVERSED], ["x"],
                                       [("Install", NESTED_REVERSED)],
                                       "destination below a planned file: usr/share/x/y"),
    "directory below a file": ([], {}, [DIR_BELOW_FILE], ["x"], [("Install", DIR_BELOW_FILE)],
                               "destination below a planned file: usr/share/x/d/e"),
    "file below another package's file": ([], {}, [OUTER_FILE, INNER_FILE], ["x", "y"],
                                          [("Install", OUTER_FILE), ("Install", INNER_FILE)],
                                          "destination below a planned file: usr/share/x/y/z"),
}


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_plan_writes_nothing(target, package_repository, case):
    installed, on_disk, offered, operands, changes, message = case
    if installed:
        spkg.place(target, installed)
    for name, content in on_disk.items():
        if content == "directory":
            target.path(name).mkdir(parents=True)
        elif content == "link":
            target.path(name).parent.mkdir(parents=True, exist_ok=True)
            os.symlink("/etc/hostname", target.path(name))
        else:
            target.write(name, content)
    offer(target, package_repository, 1, offered)
    before = tree_state(target)
    result = target.run("install", *operands, "--yes")
    assert_output(result, 1, b"",
                  b"".join(change(label, m) for label, m in changes) + failure_line(message))
    assert_tree(target, before)


def test_shared_directory_is_made_once(target, package_repository):
    x = package("x", "1.0.0-r1", {"usr/share/common": DIR, "usr/share/common/x": "x\n"})
    y = package("y", "1.0.0-r1", {"usr/share/common": Dir(0o700), "usr/share/common/y": "y\n"})
    offer(target, package_repository, 1, [x, y])
    before = tree_state(target)
    result = target.run("install", "x", "y", "--yes")
    operations = ["usr/share/common", "usr/share/common/x", "usr/share/common/y"]
    download = archive_size(package_repository, x) + archive_size(package_repository, y)
    assert_output(result, 0, COMPLETE,
                  change("Install", x) + change("Install", y) + plan_line(2, 3, download)
                  + fetched(package_repository, x) + fetched(package_repository, y)
                  + applied(operations))
    expected = dict(before)
    expected.update(with_parents({**spkg.installed_tree(y), **spkg.installed_tree(x)}))
    expected[INSTALLED_DB] = database_state(("main", True, x), ("main", True, y))
    assert_tree(target, expected)


# Plans that end before anything is written.

@pytest.fixture
def foo_installed(target, package_repository):
    """foo 1.0 installed; foo 1.0 and x offered."""
    spkg.place(target, [("main", True, FOO_1)])
    offer(target, package_repository, 1, [FOO_1, X])
    return package_repository


DRY_RUNS = {
    "install": (["install", "x"], [FOO_1, X],
                lambda r: change("Install", X) + plan_line(1, 1, archive_size(r, X))),
    "upgrade": (["upgrade"], [FOO_2],
                lambda r: change("Upgrade", FOO_2)
                + plan_line(1, len(FOO_UPGRADE), archive_size(r, FOO_2))),
    "reinstall": (["reinstall", "foo"], [FOO_1],
                  lambda r: change("Reinstall", FOO_1) + plan_line(1, 7, archive_size(r, FOO_1))),
    "remove": (["remove", "foo"], [], lambda r: b"Remove foo 1.0.0-r1\n" + plan_line(1, 5, 0)),
    "nothing to do": (["install", "foo=1.0.0-r1"], [FOO_2, FOO_1], lambda r: plan_line(0, 0, 0)),
}


@pytest.mark.parametrize("case", DRY_RUNS.values(), ids=DRY_RUNS.keys())
def test_dry_run_writes_nothing(target, package_repository, case):
    command, offered, expected = case
    spkg.place(target, [("main", True, FOO_1)])
    offer(target, package_repository, 1, offered)
    before = tree_state(target, ignored=())
    # A dry run takes no lock.
    with hold_lock(target):
        result = target.run(*command, "--dry-run")
    assert_output(result, 0, b"", expected(package_repository))
    assert_tree_exactly(target, before)


def test_already_up_to_date(target, foo_installed):
    before = tree_state(target)
    # No --yes and no terminal: an empty plan asks nothing.
    result = target.run("install", "foo=1.0.0-r1")
    assert_output(result, 0, b"Already up to date\n", plan_line(0, 0, 0))
    assert_tree(target, before)


def test_noninteractive_without_yes(target, foo_installed):
    before = tree_state(target)
    result = target.run("install", "x")
    assert_output(result, 1, b"",
                  change("Install", X) + plan_line(1, 1, archive_size(foo_installed, X))
                  + failure_line("noninteractive operation requires --yes"))
    assert_tree(target, before)


def run_on_terminal(target, args, answer) -> tuple:
    """Runs quarn with its standard input on a pseudo-terminal, waits for the
    prompt and types answer (None hangs the terminal up instead). Returns status,
    stdout and stderr."""
    master, slave = pty.openpty()
    argv = [str(binary()), "--root", str(target.root)] + list(args)
    process = subprocess.Popen(argv, cwd=target.work, env=base_environment(), stdin=slave,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               umask=RUN_UMASK)
    os.close(slave)
    try:
        seen = b""
        while not seen.endswith(PROMPT):
            ready, _, _ = select.select([process.stderr], [], [], 60)
            chunk = os.read(process.stderr.fileno(), 4096) if ready else b""
            if not chunk:
                break
            seen += chunk
        if answer is not None:
            os.write(master, answer)
        else:
            os.close(master)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if answer is not None:
            os.close(master)
    target.check_confined(process)
    return process.returncode, stdout, seen + stderr


@pytest.mark.parametrize("answer,accepted", [
    (b"y\n", True),
    (b"yes\n", True),
    (b"Y\n", True),
    (b"n\n", False),
    (b"\n", False),
    (b"\x04", False),
    (None, False),
], ids=["y", "yes", "Y", "n", "empty line", "end of input", "terminal closed"])
def test_prompt_on_a_terminal(target, foo_installed, answer, accepted):
    before = tree_state(target)
    status, stdout, stderr = run_on_terminal(target, ["install", "x"], answer)
    head = change("Install", X) + plan_line(1, 1, archive_size(foo_installed, X)) + PROMPT
    if accepted:
        assert (status, stdout, stderr) == (
            0, COMPLETE, head + fetched(foo_installed, X) + applied(["bin/x"]))
        assert target.path("bin/x").read_bytes() == b"x\n"
    else:
        assert (status, stdout, stderr) == (1, b"", head + failure_line("cancelled"))
        assert_tree(target, before)


# Free space, through a preloaded statvfs: a real file system cannot be made to
# report an exact number of free fragments (its own metadata and every write of
# the run change the count, and mounting a small tmpfs needs privileges the
# tests do not have), while the shim reports exactly what each case needs.

@pytest.fixture(scope="session")
def statvfs_shim(tmp_path_factory):
    return build_library("statvfsshim.c", tmp_path_factory.mktemp("statvfs"))


def staging_need(old, new) -> int:
    """Staged payload plus backups of an upgrade from old to new: every new entry's
    size, plus the old size of each file that is replaced or removed."""
    old_sizes = {e["path"]: e["size"] for e in old["files"] if e["type"] == "file"}
    return sum(e["size"] for e in new["files"]) + sum(old_sizes.values())


@pytest.mark.parametrize("frsize,short", [(1, 0), (1, 1), (4096, 0), (4096, 1), (0, None)],
                         ids=["bytes exact", "one byte short", "4096 exact",
                              "one fragment short", "no fragment size"])
def test_free_space(target, package_repository, statvfs_shim, frsize, short):
    # Every old file is replaced or removed, so each old size counts once.
    spkg.place(target, [("main", True, FOO_1)])
    offer(target, package_repository, 1, [FOO_2])
    download = archive_size(package_repository, FOO_2)
    if frsize:
        need = (download + staging_need(FOO_1, FOO_2) + SPACE_RESERVE) // frsize + 1
        available = need - short
    else:
        available = 0
    before = tree_state(target)
    env = preload_environment(statvfs_shim, STATVFS_FRSIZE=frsize, STATVFS_BAVAIL=available)
    result = target.run("upgrade", "--yes", env=env)
    head = change("Upgrade", FOO_2) + plan_line(1, len(FOO_UPGRADE), download)
    if short:
        assert_output(result, 1, b"",
                      head + failure_line("insufficient disk space for staging and rollback"))
        assert_tree(target, before)
    else:
        assert_output(result, 0, COMPLETE,
                      head + fetched(package_repository, FOO_2) + applied(FOO_UPGRADE))


def test_free_space_unknown(target, foo_installed, statvfs_shim):
    before = tree_state(target)
    result = target.run("install", "x", "--yes",
                        env=preload_environment(statvfs_shim, STATVFS_ERRNO=5))
    assert_output(result, 1, b"",
                  change("Install", X) + plan_line(1, 1, archive_size(foo_installed, X))
                  + failure_line("cannot determine filesystem space: Input/output error"))
    assert_tree(target, before)


# Archives that do not hold what the signed index says.

def test_corrupted_download(target, served):
    offer(target, served, 1, [APP, LIB])
    # Same length, other bytes: only the digest can tell.
    archive = archive_path(served, LIB)
    data = bytearray(archive.read_bytes())
    data[-1] ^= 0xff
    archive.write_bytes(bytes(data))
    before = tree_state(target)
    result = target.run("install", "app", "--yes")
    download = archive_size(served, APP) + archive_size(served, LIB)
    lib_fetch = fetched(served, LIB).rsplit(b"Verified", 1)[0]
    assert_output(result, 1, b"",
                  change("Install", APP) + change("Install", LIB) + plan_line(2, 8, download)
                  + fetched(served, APP) + lib_fetch
                  + failure_line("package SHA256 mismatch: lib") + DISCARDED)
    assert_tree(target, before)


def broken_archives():
    """(archive bytes for APP, message) pairs: each archive is published with its own
    digest, so it passes the download check and is refused by the archive reader."""
    other_files = dict(APP)
    other_files["files"] = APP["files"][:-1]
    return {
        "manifest lists other files": (spkg.archive(APP, manifest_member=other_files),
                                       "manifest does not match signed index"),
        "payload differs": (spkg.archive(APP, payload={**APP.payload,
                                                       "bin/app": b"#!/bin/sh\necho ppa\n"}),
                            "payload SHA256 mismatch"),
        "GNU tar": (spkg.archive(APP, tar_format=tarfile.GNU_FORMAT),
                    "only USTAR packages are accepted"),
    }


@pytest.mark.parametrize("case", broken_archives().values(), ids=broken_archives().keys())
def test_archive_disagreeing_with_index(target, package_repository, case):
    data, message = case
    package_repository.publish(1, [package_repository.entry(APP, data=data), LIB])
    configure(target, package_repository)
    update(target)
    before = tree_state(target)
    result = target.run("install", "app", "--yes")
    digest = hashlib.sha256(data).hexdigest()
    download = len(data) + archive_size(package_repository, LIB)
    assert_output(result, 1, b"",
                  change("Install", APP) + change("Install", LIB) + plan_line(2, 8, download)
                  + f"Fetching {package_repository.url}/packages/{digest}.spkg\n".encode()
                  + failure_line(message) + DISCARDED)
    assert_tree(target, before)


def test_archive_with_other_description_is_accepted(target, package_repository):
    described = dict(APP, description="another description")
    data = spkg.archive(APP, manifest_member=described)
    package_repository.publish(1, [package_repository.entry(APP, data=data), LIB])
    configure(target, package_repository)
    update(target)
    result = target.run("install", "app", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    assert target.path("bin/app").read_bytes() == APP.payload["bin/app"]


# Large staged files are flushed on a helper thread while staging goes on; a
# flush that fails there must still stop the transaction before the live system
# changes, with the message of any failed flush.

LARGE = package("large", "1.0.0-r1", {
    "usr/share/large/big": File(bytes(range(256)) * 6000, 0o644),  # over a mebibyte
    "usr/share/large/small": File(b"small\n", 0o644),
})


def test_large_member_differing_from_index(target, served):
    # The big member's digest is worked out while the archive's is, over a
    # local copy and over HTTP alike; it still decides only after the archive's.
    big = bytearray(LARGE.payload["usr/share/large/big"])
    big[len(big) // 2] ^= 0xFF
    data = spkg.archive(LARGE, payload={**LARGE.payload, "usr/share/large/big": bytes(big)})
    served.publish(1, [served.entry(LARGE, data=data)])
    configure(target, served)
    update(target)
    before = tree_state(target)
    result = target.run("install", "large", "--yes")
    assert (result.status, result.stdout) == (1, b""), str(result)
    assert result.stderr.endswith(failure_line("payload SHA256 mismatch") + DISCARDED), str(result)
    assert tree_state(target) == before


def test_failed_flush_of_a_large_staged_file(target, package_repository, faultshim):
    offer(target, package_repository, 1, [LARGE])
    staged = os.path.realpath(target.root) + "/var/lib/quarn/txn/pkg0/f0"
    log = target.aside / "fsyncs.log"
    # Counted in a run stopped after the journal and rolled back.
    counting = target.run("install", "large", "--yes",
                          env=preload_environment(faultshim, FAULTSHIM_CALLS="fsync",
                                                  FAULTSHIM_LOG=log, QUARN_TEST_STOP_AFTER=0))
    assert counting.status == 99, str(counting)
    numbers = [int(line.split(" ", 2)[0]) for line in log.read_text().splitlines()
               if line.split(" ", 2)[2] == staged]
    assert numbers, "the large staged file was never flushed"
    assert target.run("recover").status == 0
    before = tree_state(target)
    result = target.run("install", "large", "--yes",
                        env=preload_environment(faultshim, FAULTSHIM_CALLS="fsync",
                                                FAULTSHIM_AT=numbers[0], FAULTSHIM_ACTION="EIO"))
    assert (result.status, result.stdout) == (1, b""), str(result)
    assert result.stderr.endswith(
        failure_line(f"sync {staged}: Input/output error") + DISCARDED), str(result)
    assert tree_state(target) == before


# A second name that an administrator gave an installed file shares its inode.
# The transaction itself never writes into an existing file, but anyone may,
# through that name, between the journal and a rollback: the backup must be a
# copy of its own, or the rollback would restore what was written there.

LINKED_1 = package("linked", "1.0.0-r1", {"bin/linked": File(b"linked 1, as packaged\n", 0o755)})
LINKED_2 = package("linked", "2.0.0-r1", {"bin/linked": File(b"linked 2\n", 0o755)})


@pytest.mark.parametrize("schedule", [{}, {"QUARN_TEST_SYNC": "literal"}],
                         ids=["batched", "literal"])
def test_rollback_restores_a_file_written_through_its_second_name(target, package_repository,
                                                                 schedule):
    spkg.place(target, [("main", True, LINKED_1)])
    offer(target, package_repository, 1, [LINKED_2])
    second = target.path("srv/linked")
    second.parent.mkdir()
    os.link(target.path("bin/linked"), second)
    before = tree_state(target)

    stopped = target.run("upgrade", "--yes", env={"QUARN_TEST_STOP_AFTER": "0", **schedule})
    assert stopped.status == 99, str(stopped)
    old = LINKED_1.payload["bin/linked"]
    written = old.upper()
    with open(second, "r+b") as f:
        f.write(written)
    result = target.run("recover")

    assert (result.status, result.stdout) == (0, b""), str(result)
    assert result.stderr.endswith(b"Interrupted transaction rolled back\n"), str(result)
    assert target.path("bin/linked").read_bytes() == old
    assert second.read_bytes() == written
    expected = dict(before)
    expected["srv/linked"] = ("file", before["srv/linked"][1], written)
    assert_tree(target, expected)


# The directories a transaction resolves are kept open in a cache that stays
# within a quarter of the limit of open files. Under a low limit, a package of
# hundreds of new directories is installed (and rolled back), verified and
# removed all the same.

MANY = package("many", "1.0.0-r1", {
    "usr/share/many": Dir(0o755),
    **{name: entry for group in range(24) for name, entry in (
        (f"usr/share/many/g{group:02d}", Dir(0o750)),
        # Each file's directory is made on the way to it.
        *((f"usr/share/many/g{group:02d}/d{n:02d}/file", File(b"file %d.%d\n" % (group, n), 0o640))
          for n in range(20)))},
})


def run_with_open_files(target, limit, *args, env=None):
    """target.run with the limit of open files (soft and hard) set to `limit`."""
    argv = ["--root", str(target.root), *args]
    done = subprocess.run([str(binary()), *argv], cwd=target.work, env=base_environment(env),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          umask=RUN_UMASK, preexec_fn=lambda: resource.setrlimit(
                              resource.RLIMIT_NOFILE, (limit, limit)))
    result = Result(argv, done.returncode, done.stdout, done.stderr)
    target.check_confined(result)
    return result


def test_hundreds_of_new_directories_under_a_low_limit_of_open_files(target, package_repository):
    new = with_parents(spkg.installed_tree(MANY))
    assert sum(1 for value in new.values() if value[0] == "dir") > 500
    offer(target, package_repository, 1, [MANY])
    before = tree_state(target)
    operations = [e["path"] for e in MANY["files"]]

    # Stopped after its last operation and rolled back: the directories made
    # on the way to the files stay, and so do the listed ones that hold them;
    # the database as it was is written. The directories are taken away by
    # hand, for the install to make them anew.
    result = run_with_open_files(target, 64, "install", "many", "--yes",
                                 env={"QUARN_TEST_STOP_AFTER": str(len(operations))})
    assert result.status == 99, str(result)
    result = run_with_open_files(target, 64, "recover")
    assert_output(result, 0, b"", ROLLED_BACK)
    before[INSTALLED_DB] = database_state()
    assert_tree(target, {**before, **{k: v for k, v in new.items() if v[0] == "dir"}})
    shutil.rmtree(target.path("usr"))

    result = run_with_open_files(target, 64, "install", "many", "--yes")
    assert_output(result, 0, COMPLETE,
                  change("Install", MANY)
                  + plan_line(1, len(operations), archive_size(package_repository, MANY))
                  + fetched(package_repository, MANY) + applied(operations))
    installed = dict(before)
    installed.update(new)
    installed[INSTALLED_DB] = database_state(("main", True, MANY))
    assert_tree(target, installed)

    result = run_with_open_files(target, 64, "verify")
    assert_output(result, 0, b"many 1.0.0-r1 checked\n", b"")

    result = run_with_open_files(target, 64, "remove", "many", "--yes")
    files = [e["path"] for e in MANY["files"] if e["type"] != "directory"]
    assert_output(result, 0, COMPLETE,
                  b"Remove many 1.0.0-r1\n" + plan_line(1, len(files), 0) + applied(files))
    # The directories stay, as after every removal.
    removed = {k: v for k, v in installed.items() if k not in files}
    removed[INSTALLED_DB] = database_state()
    assert_tree(target, removed)
