"""The everyday commands around the installed system: "owner", "files", "info" of
an installed package, "ls --upgradable", "version", the notice about a kept
configuration file and the "Unmerged config" line of "verify", and
"autoremove".

Installed systems are laid out with `spkg.place`, which writes the files and a
database in quarn's own format; repositories are published with support.repo
and reached through file://.
"""
import json
import os
import re

import pytest

from support import (assert_fails, failure_line, hold_lock, installed_entry,
                     manifest, spkg, tree_state, write_installed,
                     write_repo_config)
from support.lines import (applied, archive_size, assert_output, assert_tree, change, fetched,
                           plan_line)
from support.repo import offer
from support.spkg import DIR, File, config, package
from support.txn import COMPLETE, INSTALLED_DB


# Expected output.

def database_state(*records) -> tuple:
    return ("file", 0o600, spkg.database_text(records))


def broken_configuration(target):
    """A repository file that fails any command reading the configuration."""
    write_repo_config(target, "broken.json", text="{")


# owner

TOOL = package("tool", "2.0.0-r3", {
    "usr/share/common": DIR,
    "usr/share/common/tool.txt": "tool\n",
    "bin/tool": File(b"#!/bin/sh\n", 0o755),
})
LIBX = package("libx", "1.2.0-r1", {
    "usr/lib/libx.so": File(b"\x7fELF libx", 0o755),
    "usr/share/common": DIR,
    "usr/share/common/x": "x data\n",
})


@pytest.fixture
def owned(target):
    """tool and libx installed (tool first, both listing usr/share/common), with links
    on the way to their files and things on disk that no package lists."""
    spkg.place(target, [("main", True, TOOL), ("main", False, LIBX)])
    root = target.root
    os.symlink("usr/lib", root / "lib")                  # relative
    os.symlink("/usr/lib", root / "lib64")               # absolute: the root's own usr/lib
    (root / "srv").mkdir()
    os.symlink("../usr/lib", root / "srv/l32")
    os.symlink("/srv/l32", root / "lib32")               # absolute, then relative
    os.symlink("../../../../usr/share", root / "usr/lib/up")  # climbs no higher than the root
    os.symlink("x", root / "usr/share/common/current")   # a link as the last component
    os.symlink("common", root / "usr/share/c")           # a link to an owned directory
    target.write("usr/share/common/stray", "nobody's\n")
    # Ownership is what the database says, whatever is on disk.
    os.unlink(root / "usr/share/common/tool.txt")
    return target


def owner_lines(operand, owners) -> bytes:
    return b"".join(f"{operand} is owned by {m['name']} {m['version']}\n".encode()
                    for m in owners)


def not_owned(operand) -> bytes:
    return f"{operand} is not owned by any package\n".encode()


OWNERS = {
    "absolute": ("/usr/lib/libx.so", [LIBX]),
    "relative to the root": ("usr/lib/libx.so", [LIBX]),
    "directory of two packages": ("/usr/share/common", [TOOL, LIBX]),
    "file gone from disk": ("/usr/share/common/tool.txt", [TOOL]),
    "unlisted file": ("/usr/share/common/stray", []),
    "nothing there": ("/usr/share/common/nothing-here", []),
    "unlisted parent": ("/usr/share", []),
    "the root": ("/", []),
    "through a relative link": ("/lib/libx.so", [LIBX]),
    "through a relative link, relative": ("lib/libx.so", [LIBX]),
    "through an absolute link": ("/lib64/libx.so", [LIBX]),
    "through an absolute link to a link": ("/lib32/libx.so", [LIBX]),
    "through a link climbing past the root": ("/usr/lib/up/common/x", [LIBX]),
    "dot-dot after a link": ("/lib/../share/common/x", [LIBX]),
    "link itself": ("/lib", []),
    "link to an owned file": ("/usr/share/common/current", []),
    "dot-dot above the root": ("/../../usr/share/common/x", [LIBX]),
    "dot-dot inside": ("usr/lib/../share/common/x", [LIBX]),
    "dots and double slashes": ("/usr/./lib//libx.so", [LIBX]),
    # A trailing slash (or "/.") names a directory: only directory entries own it,
    # and a link before it is followed.
    "directory, trailing slash": ("/usr/share/common/", [TOOL, LIBX]),
    "directory, trailing slash, relative": ("usr/share/common/", [TOOL, LIBX]),
    "directory, two trailing slashes": ("usr/share/common//", [TOOL, LIBX]),
    "directory, trailing slash dot": ("/usr/share/common/.", [TOOL, LIBX]),
    "file, trailing slash": ("/usr/share/common/x/", []),
    "file, trailing slash, relative": ("usr/share/common/x/", []),
    "file, two trailing slashes": ("usr/share/common/x//", []),
    "file, trailing slash dot": ("/usr/share/common/x/.", []),
    "file, trailing slash dot slash": ("usr/share/common/x/./", []),
    "file gone from disk, trailing slash": ("/usr/share/common/tool.txt/", []),
    "file through a link, trailing slash": ("/lib/libx.so/", []),
    "link to a file, trailing slash": ("/usr/share/common/current/", []),
    "link to a directory": ("/usr/share/c", []),
    "link to a directory, trailing slash": ("/usr/share/c/", [TOOL, LIBX]),
    "unlisted parent, trailing slash": ("/usr/share/", []),
    "the root, two slashes": ("//", []),
}


@pytest.mark.parametrize("operand,owners", OWNERS.values(), ids=OWNERS.keys())
def test_owner_of_one_path(owned, operand, owners):
    result = owned.run("owner", operand)
    if owners:
        assert_output(result, 0, owner_lines(operand, owners), b"")
    else:
        assert_output(result, 1, b"", not_owned(operand))


def test_owner_of_owned_and_unowned_paths(owned):
    operands = ["/usr/share/common/x", "/nothing", "/usr/share/common", "also/not"]
    result = owned.run("owner", *operands)
    assert_output(result, 1,
                  owner_lines("/usr/share/common/x", [LIBX])
                  + owner_lines("/usr/share/common", [TOOL, LIBX]),
                  not_owned("/nothing") + not_owned("also/not"))


def test_owner_reads_only_the_installed_database(owned):
    # No lock is taken and no repository file is read.
    broken_configuration(owned)
    with hold_lock(owned):
        before = tree_state(owned, ignored=())
        result = owned.run("owner", "/bin/tool")
        assert tree_state(owned, ignored=()) == before
    assert_output(result, 0, owner_lines("/bin/tool", [TOOL]), b"")


def test_owner_with_nothing_installed(target):
    assert_output(target.run("owner", "/bin/sh"), 1, b"", not_owned("/bin/sh"))


def test_owner_needs_paths(owned):
    assert_fails(owned.run("owner"), "owner needs paths")


# files

NEST = package("nest", "0.3.0-r1", {
    "usr/share/nest": DIR,
    "usr/share/nest/a": DIR,
    "usr/share/nest/a/b": DIR,
    "usr/share/nest/a/b/deep.txt": "deep\n",
    "usr/share/nest/top.txt": "top\n",
    "bin/nest": File(b"nest\n", 0o755),
    "etc/nest.conf": config("n=1\n"),
})
META = package("meta", "1.0.0-r1", {})

NEST_LINES = (b"usr/share/nest/\nusr/share/nest/a/\nusr/share/nest/a/b/\n"
              b"usr/share/nest/a/b/deep.txt\nusr/share/nest/top.txt\nbin/nest\netc/nest.conf\n")
TOOL_LINES = b"usr/share/common/\nusr/share/common/tool.txt\nbin/tool\n"


@pytest.fixture
def listed(target):
    spkg.place(target, [("main", True, NEST), ("main", True, TOOL), ("main", False, META)])
    return target


@pytest.mark.parametrize("names,expected", [
    (["nest"], NEST_LINES),
    (["tool", "nest"], TOOL_LINES + NEST_LINES),
    (["nest", "tool"], NEST_LINES + TOOL_LINES),
    (["meta"], b""),
], ids=["nested", "command-line order", "installed order", "no files"])
def test_files(listed, names, expected):
    assert_output(listed.run("files", *names), 0, expected, b"")


@pytest.mark.parametrize("names,missing", [
    (["nothere"], "nothere"),
    (["nest", "nothere"], "nothere"),
    (["nothere", "nest"], "nothere"),
    (["nest=0.3.0-r1"], "nest=0.3.0-r1"),
])
def test_files_of_a_package_not_installed(listed, names, missing):
    assert_fails(listed.run("files", *names), f"package is not installed: {missing}")


def test_files_needs_names(listed):
    assert_fails(listed.run("files"), "files needs package names")


# info of an installed package

# Three files of 100, 5 and 0 bytes, and two directories.
SIZED = {
    "usr/share/foo": DIR,
    "usr/share/foo/sub": DIR,
    "bin/foo": File(b"f" * 100, 0o755),
    "usr/share/foo/sub/a": b"12345",
    "usr/share/foo/empty": b"",
}


def installed_foo(target, source, explicit, files=SIZED):
    m = package("foo", "1.0.0-r1", files, depends=["oldlib >=1.0.0-r1"],
                description="Foo as installed", kind="library")
    spkg.place(target, [(source, explicit, m)])


@pytest.mark.parametrize("source,explicit,files,installed_line", [
    ("main", True, SIZED, "  installed 1.0.0-r1, explicit, from main, 3 files, 105 bytes\n"),
    ("mirror", False, SIZED,
     "  installed 1.0.0-r1, dependency, from mirror, 3 files, 105 bytes\n"),
    ("main", True, {"usr/share/foo": DIR},
     "  installed 1.0.0-r1, explicit, from main, 0 files, 0 bytes\n"),
], ids=["explicit", "dependency from elsewhere", "directories only"])
def test_info_of_an_offered_package_that_is_installed(target, repository, source, explicit,
                                                      files, installed_line):
    entry = repository.entry(manifest("foo", "2.0.0-r1", description="The foo tool",
                                      depends=["lib >=2.0.0-r1"]))
    offer(target, repository, 1, [entry, manifest("lib", "2.0.0-r1")])
    installed_foo(target, source, explicit, files)
    assert_output(target.run("info", "foo"), 0,
                  b"foo 2.0.0-r1 [main] The foo tool\n"
                  + f"  x86_64 talvenix-x86_64-v1, {entry['size']} bytes, tool\n".encode()
                  + b"  requires lib >=2.0.0-r1\n" + installed_line.encode(), b"")


INSTALLED_ONLY = (b"foo 1.0.0-r1 (installed) Foo as installed\n"
                  b"  x86_64 talvenix-x86_64-v1, library\n"
                  b"  requires oldlib >=1.0.0-r1\n"
                  b"  not offered by any repository\n"
                  b"  installed 1.0.0-r1, dependency, from gone, 3 files, 105 bytes\n")


@pytest.mark.parametrize("offered", [True, False], ids=["others offered", "no repository"])
def test_info_of_a_package_no_repository_offers(target, repository, offered):
    if offered:
        offer(target, repository, 1, [manifest("bar")])
    installed_foo(target, "gone", False)
    assert_output(target.run("info", "foo"), 0, INSTALLED_ONLY, b"")


def test_info_of_a_package_neither_offered_nor_installed(target, repository):
    offer(target, repository, 1, [manifest("bar")])
    installed_foo(target, "main", True)
    assert_fails(target.run("info", "baz"), "package not found")


# ls --upgradable

def plain(name, version, depends=()) -> dict:
    return manifest(name, version, depends=list(depends))


def planned_upgrades(target) -> bytes:
    """The "NAME OLD -> NEW" lines for the Upgrade lines of "upgrade --dry-run", in
    its order."""
    result = target.run("upgrade", "--dry-run")
    assert result.status == 0, str(result)
    old = {p["manifest"]["name"]: p["manifest"]["version"] for p in installed_records(target)}
    lines = b""
    for line in result.stderr.decode().splitlines():
        match = re.fullmatch(r"Upgrade (\S+) (\S+) \((\S+)\)", line)
        if match:
            lines += f"{match[1]} {old[match[1]]} -> {match[2]}\n".encode()
    return lines


def installed_records(target) -> list:
    return json.loads(target.path(INSTALLED_DB).read_text())["packages"]


# Each case: the installed records (name, version, source, explicit, depends), what
# each repository offers (in configuration priority: the later the higher), and
# the lines expected.
UPGRADABLE = {
    "up to date": (
        [("a", "1.0.0-r1", "main", True, [])],
        {"main": [plain("a", "1.0.0-r1")]},
        []),
    "dependency pulled up": (
        [("a", "1.0.0-r1", "main", True, ["b"]), ("b", "1.0.0-r1", "main", False, []),
         ("c", "1.0.0-r1", "main", True, [])],
        {"main": [plain("a", "2.0.0-r1", ["b >=2.0.0-r1"]), plain("b", "2.0.0-r1"),
                  plain("c", "1.0.0-r1")]},
        ["a 1.0.0-r1 -> 2.0.0-r1", "b 1.0.0-r1 -> 2.0.0-r1"]),
    "new dependency is not listed": (
        [("a", "1.0.0-r1", "main", True, [])],
        {"main": [plain("a", "2.0.0-r1", ["n"]), plain("n", "1.0.0-r1")]},
        ["a 1.0.0-r1 -> 2.0.0-r1"]),
    "offered only older": (
        [("a", "2.0.0-r1", "main", True, [])],
        {"main": [plain("a", "1.0.0-r1")]},
        []),
    "pinned to its source": (
        [("foo", "1.0.0-r1", "main", True, []), ("bar", "1.0.0-r1", "extra", True, [])],
        {"main": [plain("foo", "1.0.0-r1")],
         "extra": [plain("foo", "2.0.0-r1"), plain("bar", "2.0.0-r1")]},
        ["bar 1.0.0-r1 -> 2.0.0-r1"]),
    "own source's newer version, not the newest": (
        [("foo", "1.0.0-r1", "main", True, [])],
        {"main": [plain("foo", "1.1.0-r1")], "extra": [plain("foo", "3.0.0-r1")]},
        ["foo 1.0.0-r1 -> 1.1.0-r1"]),
    "source no longer configured": (
        [("foo", "1.0.0-r1", "gone", True, [])],
        {"main": [plain("foo", "2.0.0-r1")]},
        []),
}


@pytest.mark.parametrize("case", UPGRADABLE.values(), ids=UPGRADABLE.keys())
def test_upgradable(target, make_repository, case):
    records, offers, expected = case
    for priority, (repo_id, packages) in enumerate(offers.items(), 1):
        offer(target, make_repository(repo_id), 1, packages, priority=100 * priority)
    write_installed(target, [installed_entry(name, version, source, explicit,
                                             depends=list(depends))
                             for name, version, source, explicit, depends in records])
    lines = "".join(line + "\n" for line in expected).encode()
    assert_output(target.run("ls", "--upgradable"), 0, lines, b"")
    assert planned_upgrades(target) == lines


def test_upgradable_against_the_next_generation(target, repository):
    first = [plain("b", "1.0.0-r1"), plain("a", "1.0.0-r1", ["b"]), plain("c", "1.0.0-r1"),
             plain("d", "1.0.0-r1")]
    offer(target, repository, 1, first)
    write_installed(target, [installed_entry("b", explicit=False),
                             installed_entry("a", depends=["b"]), installed_entry("c")])
    assert_output(target.run("ls", "--upgradable"), 0, b"", b"")

    offer(target, repository, 2, [plain("c", "1.0.1-r1"), plain("b", "1.0.0-r2"),
                                  plain("a", "1.0.0-r1", ["b"]), plain("d", "2.0.0-r1")])
    lines = planned_upgrades(target)
    assert sorted(lines.splitlines()) == [b"b 1.0.0-r1 -> 1.0.0-r2", b"c 1.0.0-r1 -> 1.0.1-r1"]
    assert_output(target.run("ls", "--upgradable"), 0, lines, b"")
    # -u still lists what is offered and not installed in any version.
    assert_output(target.run("ls", "-u"), 0, b"d 2.0.0-r1 [main]\n", b"")


# version

@pytest.mark.parametrize("word", ["--version", "version"])
def test_version(target, word):
    assert_output(target.run(word), 0, b"quarn 1.0.0\n", b"")
    assert tree_state(target, ignored=()) == {}


# Configuration files kept beside a new version

X_OLD, X_NEW, Y_OLD, Y_NEW, MINE = b"x=1\n", b"x=2\n", b"y=1\n", b"y=2\n", b"mine\n"
CONF_1 = package("foo", "1.0.0-r1", {"bin/foo": "foo 1\n", "etc/x": config(X_OLD),
                                     "etc/y": config(Y_OLD)})
CONF_2 = package("foo", "2.0.0-r1", {"bin/foo": "foo 2\n", "etc/x": config(X_NEW),
                                     "etc/y": config(Y_NEW)})
SHIPPED = {"etc/x": X_NEW, "etc/y": Y_NEW}


def kept(path) -> bytes:
    return f"kept {path}; new version in {path}.quarn-new\n".encode()


def upgrade_with_edits(target, repository, edits, run=lambda t, *a: t.run(*a)):
    """Upgrades foo 1.0 to 2.0 after the administrator wrote edits (path -> content)."""
    spkg.place(target, [("main", True, CONF_1)])
    for path, content in edits.items():
        target.write(path, content)
    offer(target, repository, 1, [CONF_2])
    before = tree_state(target)
    return before, run(target, "upgrade", "--yes")


@pytest.mark.parametrize("edits,operations,notices", [
    ({}, ["bin/foo", "etc/x", "etc/y"], []),
    ({"etc/x": MINE}, ["bin/foo", "etc/x.quarn-new", "etc/y"], ["etc/x"]),
    ({"etc/x": MINE, "etc/y": MINE}, ["bin/foo", "etc/x.quarn-new", "etc/y.quarn-new"],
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


@pytest.mark.parametrize("after,status,reports", [
    # The edited file is a difference; the waiting companion is not.
    (lambda t: None, 1, [b"Modified config: etc/x", b"Unmerged config: etc/x.quarn-new"]),
    (lambda t: t.write("etc/x", X_NEW), 0, [b"Unmerged config: etc/x.quarn-new"]),
    (lambda t: (t.write("etc/x", X_NEW), os.unlink(t.path("etc/x.quarn-new"))), 0, []),
], ids=["still edited", "shipped content restored", "merged"])
def test_verify_names_unmerged_config(target, package_repository, after, status, reports):
    _, result = upgrade_with_edits(target, package_repository, {"etc/x": MINE})
    assert result.status == 0, str(result)
    after(target)
    result = target.run("verify")
    assert (result.status, result.stdout) == (status, b"foo 2.0.0-r1 checked\n"), str(result)
    lines = result.stderr.splitlines()
    if status:
        assert lines[-1:] == [failure_line("1 installed file(s) differ").rstrip(b"\n")], \
            str(result)
        lines = lines[:-1]
    assert sorted(lines) == sorted(reports), str(result)


@pytest.mark.parametrize("names,reports", [
    ([], [b"Unmerged config: etc/x.quarn-new"]),
    (["foo"], [b"Unmerged config: etc/x.quarn-new"]),
    (["bar"], []),
], ids=["all", "its package", "another package"])
def test_verify_names_unmerged_config_of_the_packages_checked(target, names, reports):
    bar = package("bar", "1.0.0-r1", {"etc/bar.conf": config("b\n")})
    spkg.place(target, [("main", True, CONF_1), ("main", True, bar)])
    target.write("etc/x.quarn-new", X_NEW)
    result = target.run("verify", *names)
    checked = [m for m in (CONF_1, bar) if not names or m["name"] in names]
    assert_output(result, 0,
                  b"".join(f"{m['name']} {m['version']} checked\n".encode() for m in checked),
                  b"".join(line + b"\n" for line in reports))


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


@pytest.mark.parametrize("case", AUTOREMOVE.values(), ids=AUTOREMOVE.keys())
def test_autoremove(target, case):
    records, removed = case
    manifests = [(explicit, simple(name, depends)) for name, explicit, depends in records]
    spkg.place(target, [("main", explicit, m) for explicit, m in manifests])
    before = tree_state(target)
    stdout, stderr = removal(target, removed)
    assert_output(target.run("autoremove", "--yes"), 0, stdout, stderr)
    expected = {k: v for k, v in before.items()
                if not any(k == f"usr/share/{n}/data" for n in removed)}
    expected[INSTALLED_DB] = database_state(*[("main", explicit, m) for explicit, m in manifests
                                              if m["name"] not in removed])
    assert_tree(target, expected)


@pytest.fixture
def orphans(target):
    """app explicit; lib1 and lib2, which it does not need, as dependencies."""
    spkg.place(target, [("main", True, simple("app")), ("main", False, simple("lib1", ["lib2"])),
                        ("main", False, simple("lib2"))])
    return target


ORPHAN_PLAN = (b"Remove lib1 1.0.0-r1\nRemove lib2 1.0.0-r1\n" + plan_line(2, 2, 0))


@pytest.mark.parametrize("args,locked,result", [
    (["--dry-run"], True, (0, b"", ORPHAN_PLAN)),
    ([], False, (1, b"", ORPHAN_PLAN + failure_line("noninteractive operation requires --yes"))),
    (["--yes"], True,
     (1, b"", failure_line("another quarn operation is running or lock is unavailable"))),
    (["lib1"], False, (1, b"", failure_line("autoremove takes no package arguments"))),
    (["lib1", "--yes"], False, (1, b"", failure_line("autoremove takes no package arguments"))),
], ids=["dry run, locked", "without --yes", "locked", "operand", "operand with --yes"])
def test_autoremove_that_changes_nothing(orphans, args, locked, result):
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


APP = package("app", "1.0.0-r1", {"bin/app": File(b"#!/bin/sh\n", 0o755)},
              depends=["lib >=1.0.0-r1"])
LIB = package("lib", "1.0.0-r1", {"lib/libdemo.so.1": File(b"\x7fELF lib", 0o755)})


def test_autoremove_after_removing_the_only_dependant(target, package_repository):
    offer(target, package_repository, 1, [APP, LIB])
    for args in (["install", "app"], ["remove", "app"]):
        result = target.run(*args, "--yes")
        assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    # Still needed by nothing, lib stays until autoremove.
    assert target.path("lib/libdemo.so.1").exists()
    before = tree_state(target)
    assert_output(target.run("autoremove", "--yes"), 0, COMPLETE,
                  b"Remove lib 1.0.0-r1\n" + plan_line(1, 1, 0) + applied(["lib/libdemo.so.1"]))
    expected = {k: v for k, v in before.items() if k != "lib/libdemo.so.1"}
    expected[INSTALLED_DB] = database_state()
    assert_tree(target, expected)
    assert_output(target.run("autoremove", "--yes"), 0, b"Already up to date\n",
                  plan_line(0, 0, 0))
