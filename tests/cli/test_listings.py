"""The read-only listings: "ls" with its selectors, "ls --upgradable", "search",
"info" (of offered and of installed packages) and "repo list", and which entry
each shows when several offer one package name.

Repositories are published with support.repo and brought in with a real
"update" before the listing runs.
"""
import os
import re
import subprocess

import pytest

from support import (assert_explained, assert_fails, broken_configuration, configure, installed_entry,
                     installed_records, manifest, repo_config, spkg, write_installed,
                     write_repo_config)
from support.lines import assert_output
from support.spkg import DIR, File, package

LS_USAGE = "usage: quarn ls [-i|-u]"
REPO_USAGE = "usage: quarn repo list"


def update(target):
    result = target.run("update")
    assert result.status == 0, str(result)


def offer(target, repository, packages, generation=1, **config):
    """Publishes the packages as the repository's generation and configures it."""
    repository.publish(generation, packages)
    configure(target, repository, **config)


def assert_prints(result, expected: bytes):
    assert (result.status, result.stdout, result.stderr) == (0, expected, b""), str(result)


def repo_order(target) -> list:
    """The repository ids in configuration order, as "repo list" shows them."""
    result = target.run("repo", "list")
    assert result.status == 0, str(result)
    return [line.split(b" ")[0].decode() for line in result.stdout.splitlines()]


class TestCatalogBest:
    @pytest.mark.parametrize("high", ["alpha", "beta"])
    def test_priority_outranks_version(self, target, make_repository, high):
        versions = {"alpha": "1.0.0-r1", "beta": "2.0.0-r1"}
        for repo_id, version in versions.items():
            offer(target, make_repository(repo_id), [manifest("foo", version)],
                  priority=200 if repo_id == high else 100)
        update(target)
        shown = f"foo {versions[high]} [{high}]"
        assert_prints(target.run("ls"), f"{shown}\n".encode())
        assert_prints(target.run("search"), f"{shown} foo package\n".encode())
        assert target.run("info", "foo").stdout.startswith(f"{shown} foo package\n".encode())

    @pytest.mark.parametrize("versions,newest", [
        (["1.0.0-r1", "1.0.0-r2"], "1.0.0-r2"),
        (["1.0.0-r2", "1.0.0-r1"], "1.0.0-r2"),
        (["1.0.9-r1", "1.0.10-r1", "1.0.2-r1"], "1.0.10-r1"),
        (["2.0.0-r1", "1.9.9-r9"], "2.0.0-r1"),
        (["1.0.0-r10", "1.0.0-r9"], "1.0.0-r10"),
        (["0.10.0-r0", "0.9.99-r99"], "0.10.0-r0"),
        (["4294967295.0.0-r0", "4294967294.9.9-r9"], "4294967295.0.0-r0"),
    ], ids=lambda v: ",".join(v) if isinstance(v, list) else v)
    def test_newest_version_of_one_repository(self, target, repository, versions, newest):
        offer(target, repository, [manifest("foo", v) for v in versions])
        update(target)
        assert_prints(target.run("ls"), f"foo {newest} [main]\n".encode())
        assert_prints(target.run("search", "foo"), f"foo {newest} [main] foo package\n".encode())

    @pytest.mark.parametrize("newer", ["alpha", "beta"])
    def test_newest_version_on_equal_priority(self, target, make_repository, newer):
        for repo_id in ("alpha", "beta"):
            offer(target, make_repository(repo_id),
                  [manifest("foo", "1.2.0-r1" if repo_id == newer else "1.1.0-r1")])
        update(target)
        assert_prints(target.run("ls"), f"foo 1.2.0-r1 [{newer}]\n".encode())

    def test_equal_versions_in_one_repository(self, target, repository):
        # 01.0.0-r1 and 1.0.0-r1 are the same version: the one standing first is shown.
        offer(target, repository, [manifest("foo", "01.0.0-r1"), manifest("foo", "1.0.0-r1")])
        update(target)
        assert_prints(target.run("ls"), b"foo 01.0.0-r1 [main]\n")
        assert target.run("info", "foo").stdout.startswith(b"foo 01.0.0-r1 [main]")

    def test_equal_priority_and_version_in_two_repositories(self, target, make_repository):
        for repo_id in ("alpha", "beta"):
            offer(target, make_repository(repo_id), ["foo"])
        update(target)
        first = repo_order(target)[0]
        assert_prints(target.run("ls"), f"foo 1.0.0-r1 [{first}]\n".encode())
        assert_prints(target.run("search"), f"foo 1.0.0-r1 [{first}] foo package\n".encode())
        assert target.run("info", "foo").stdout.startswith(f"foo 1.0.0-r1 [{first}]".encode())

    def test_each_name_shown_once_in_table_order(self, target, repository):
        # The shown entry stands where it stands in the index.
        offer(target, repository, [manifest("bar"), manifest("foo", "1.0.0-r1"),
                                   manifest("baz"), manifest("foo", "1.1.0-r1"),
                                   manifest("bar", "0.1.0-r1")])
        update(target)
        assert_prints(target.run("ls"),
                      b"bar 1.0.0-r1 [main]\nbaz 1.0.0-r1 [main]\nfoo 1.1.0-r1 [main]\n")

    def test_repositories_in_configuration_order(self, target, make_repository):
        for repo_id in ("alpha", "beta", "gamma"):
            offer(target, make_repository(repo_id), [f"{repo_id}-a", f"{repo_id}-b"])
        update(target)
        expected = b"".join(f"{r}-{x} 1.0.0-r1 [{r}]\n".encode()
                            for r in repo_order(target) for x in "ab")
        assert_prints(target.run("ls"), expected)


class TestLs:
    @pytest.fixture
    def offered(self, target, repository):
        offer(target, repository, [manifest("foo", "2.0.0-r1"), manifest("bar"),
                                   manifest("baz")])
        update(target)
        write_installed(target, [installed_entry("foo", "1.0.0-r1"),
                                 installed_entry("qux", source="gone", explicit=False)])

    @pytest.mark.parametrize("args", [[], ["--available"], ["-a"]],
                             ids=["plain", "available", "a"])
    def test_available(self, target, offered, args):
        # Installed in any version counts as installed.
        assert_prints(target.run("ls", *args),
                      b"foo 2.0.0-r1 [main] (installed)\nbar 1.0.0-r1 [main]\n"
                      b"baz 1.0.0-r1 [main]\n")

    @pytest.mark.parametrize("word", ["ls", "l", "list"])
    def test_command_words(self, target, offered, word):
        assert_prints(target.run(word, "-u"), b"bar 1.0.0-r1 [main]\nbaz 1.0.0-r1 [main]\n")

    @pytest.mark.parametrize("selector", ["-u", "--not-installed"])
    def test_not_installed(self, target, offered, selector):
        assert_prints(target.run("ls", selector), b"bar 1.0.0-r1 [main]\nbaz 1.0.0-r1 [main]\n")

    def test_not_installed_hides_every_version(self, target, repository):
        offer(target, repository, [manifest("foo", "1.0.0-r1"), manifest("foo", "0.9.0-r1"),
                                   manifest("bar")])
        update(target)
        write_installed(target, [installed_entry("foo", "1.0.0-r1")])
        assert_prints(target.run("ls", "-u"), b"bar 1.0.0-r1 [main]\n")

    @pytest.mark.parametrize("selector", ["-i", "--installed"])
    def test_installed(self, target, offered, selector):
        assert_prints(target.run("ls", selector),
                      b"foo 1.0.0-r1 main\nqux 1.0.0-r1 gone (dependency)\n")

    def test_installed_without_repositories(self, target):
        write_installed(target, [installed_entry("zeta", source="main"),
                                 installed_entry("alpha", "2.1.0-r3", source="extra",
                                                 explicit=False)])
        assert_prints(target.run("ls", "-i"),
                      b"zeta 1.0.0-r1 main\nalpha 2.1.0-r3 extra (dependency)\n")

    def test_installed_reads_no_repository(self, target):
        write_installed(target, [installed_entry("foo")])
        broken_configuration(target)
        assert_prints(target.run("ls", "--installed"), b"foo 1.0.0-r1 main\n")

    def test_nothing_to_list(self, target, repository):
        assert_prints(target.run("ls"), b"")
        assert_prints(target.run("ls", "-i"), b"")
        offer(target, repository, ["foo"])
        update(target)
        write_installed(target, [installed_entry("foo")])
        assert_prints(target.run("ls", "-u"), b"")

    @pytest.mark.parametrize("args", [
        ["-x"], ["-i", "-u"], ["-u", "-i"], ["--available", "x"], ["-I"], ["--avail"],
        ["installed"], ["-iu"], [""], ["-i", "-i"],
    ], ids=lambda a: " ".join(repr(x) for x in a))
    def test_usage(self, target, args):
        # Refused before any repository is read.
        broken_configuration(target)
        assert_fails(target.run("ls", *args), LS_USAGE)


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


class TestUpgradable:
    @pytest.mark.parametrize("case", UPGRADABLE.values(), ids=UPGRADABLE.keys())
    def test_upgradable(self, target, make_repository, case):
        records, offers, expected = case
        for priority, (repo_id, packages) in enumerate(offers.items(), 1):
            offer(target, make_repository(repo_id), packages, priority=100 * priority)
        update(target)
        write_installed(target, [installed_entry(name, version, source, explicit,
                                                 depends=list(depends))
                                 for name, version, source, explicit, depends in records])
        lines = "".join(line + "\n" for line in expected).encode()
        assert_output(target.run("ls", "--upgradable"), 0, lines, b"")
        assert planned_upgrades(target) == lines

    def test_upgradable_against_the_next_generation(self, target, repository):
        first = [plain("b", "1.0.0-r1"), plain("a", "1.0.0-r1", ["b"]), plain("c", "1.0.0-r1"),
                 plain("d", "1.0.0-r1")]
        offer(target, repository, first)
        update(target)
        write_installed(target, [installed_entry("b", explicit=False),
                                 installed_entry("a", depends=["b"]), installed_entry("c")])
        assert_output(target.run("ls", "--upgradable"), 0, b"", b"")

        offer(target, repository, [plain("c", "1.0.1-r1"), plain("b", "1.0.0-r2"),
                                   plain("a", "1.0.0-r1", ["b"]), plain("d", "2.0.0-r1")],
              generation=2)
        update(target)
        lines = planned_upgrades(target)
        assert sorted(lines.splitlines()) == [b"b 1.0.0-r1 -> 1.0.0-r2",
                                              b"c 1.0.0-r1 -> 1.0.1-r1"]
        assert_output(target.run("ls", "--upgradable"), 0, lines, b"")
        # -u still lists what is offered and not installed in any version.
        assert_output(target.run("ls", "-u"), 0, b"d 2.0.0-r1 [main]\n", b"")


class TestSearch:
    @pytest.fixture
    def offered(self, target, repository):
        offer(target, repository, [
            manifest("foo", description="Fast tool"),
            manifest("bar", description="reads foo files"),
            manifest("baz", description="Baz"),
            manifest("qux", "1.0.0-r1", description="old qux"),
            manifest("qux", "2.0.0-r1", description="new qux"),
        ])
        update(target)

    ALL = (b"foo 1.0.0-r1 [main] Fast tool\nbar 1.0.0-r1 [main] reads foo files\n"
           b"baz 1.0.0-r1 [main] Baz\nqux 2.0.0-r1 [main] new qux\n")

    @pytest.mark.parametrize("args", [[], [""]], ids=["none", "empty"])
    def test_everything_shown(self, target, offered, args):
        assert_prints(target.run("search", *args), self.ALL)

    @pytest.mark.parametrize("text,expected", [
        ("foo", b"foo 1.0.0-r1 [main] Fast tool\nbar 1.0.0-r1 [main] reads foo files\n"),
        ("Fast", b"foo 1.0.0-r1 [main] Fast tool\n"),
        ("fast", b""),
        ("Foo", b""),
        ("BAZ", b""),
        ("Baz", b"baz 1.0.0-r1 [main] Baz\n"),
        ("az", b"baz 1.0.0-r1 [main] Baz\n"),
        ("qux", b"qux 2.0.0-r1 [main] new qux\n"),
        # Only the shown entry of a name is searched.
        ("old", b""),
        ("1.0.0", b""),
        ("main", b""),
        ("o t", b""),
        ("t t", b"foo 1.0.0-r1 [main] Fast tool\n"),
    ])
    def test_substring(self, target, offered, text, expected):
        assert_prints(target.run("search", text), expected)

    def test_two_operands(self, target, offered):
        assert_fails(target.run("search", "foo", "bar"), "search needs one argument")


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


INSTALLED_ONLY = (b"foo 1.0.0-r1 (installed) Foo as installed\n"
                  b"  x86_64 talvenix-x86_64-v1, library\n"
                  b"  requires oldlib >=1.0.0-r1\n"
                  b"  not offered by any repository\n"
                  b"  installed 1.0.0-r1, dependency, from gone, 3 files, 105 bytes\n")


class TestInfo:
    def test_lines(self, target, repository):
        entry = repository.entry(manifest(
            "foo", "1.2.3-r4", description="The foo tool", kind="library", arch="aarch64",
            abi="other-abi", depends=["bar", "baz >= 1.0.0-r1, < 2.0.0-r1", "qux =1.0.0-r1"]))
        offer(target, repository, [entry, manifest("bar")])
        update(target)
        assert_prints(target.run("info", "foo"),
                      b"foo 1.2.3-r4 [main] The foo tool\n"
                      + f"  aarch64 other-abi, {entry['size']} bytes, library\n".encode()
                      + b"  requires bar\n"
                      b"  requires baz >= 1.0.0-r1, < 2.0.0-r1\n"
                      b"  requires qux =1.0.0-r1\n")

    def test_two_lines_without_dependencies(self, target, repository):
        offer(target, repository, [repository.entry("foo", size=5000)])
        update(target)
        assert_prints(target.run("info", "foo"),
                      b"foo 1.0.0-r1 [main] foo package\n"
                      b"  x86_64 talvenix-x86_64-v1, 5000 bytes, tool\n")

    def test_shown_entry_only(self, target, repository):
        offer(target, repository, [manifest("foo", "1.0.0-r1", depends=["old"]),
                                   manifest("foo", "1.1.0-r1")])
        update(target)
        result = target.run("info", "foo")
        assert (result.status, result.stdout.splitlines()[0]) == (
            0, b"foo 1.1.0-r1 [main] foo package"), str(result)
        assert len(result.stdout.splitlines()) == 2, str(result)

    @pytest.mark.parametrize("name", ["fo", "foo ", "FOO", "foo=1.0.0-r1"])
    def test_not_found(self, target, repository, name):
        offer(target, repository, ["foo"])
        update(target)
        write_installed(target, [installed_entry("installed-only")])
        assert_explained(target.run("info", name),
                         [f"Package {name} is not installed or offered by any repository"],
                         "package not found")

    def test_installed_package_no_repository_offers(self, target):
        write_installed(target, [installed_entry("foo")])
        assert_prints(target.run("info", "foo"),
                      b"foo 1.0.0-r1 (installed) foo package\n"
                      b"  x86_64 talvenix-x86_64-v1, tool\n"
                      b"  not offered by any repository\n"
                      b"  installed 1.0.0-r1, explicit, from main, 0 files, 0 bytes\n")

    @pytest.mark.parametrize("args", [[], ["foo", "bar"], ["foo", "foo"]],
                             ids=["none", "two", "same-twice"])
    def test_operands(self, target, repository, args):
        offer(target, repository, ["foo"])
        update(target)
        assert_fails(target.run("info", *args), "info needs one argument")

    @pytest.mark.parametrize("source,explicit,files,installed_line", [
        ("main", True, SIZED, "  installed 1.0.0-r1, explicit, from main, 3 files, 105 bytes\n"),
        ("mirror", False, SIZED,
         "  installed 1.0.0-r1, dependency, from mirror, 3 files, 105 bytes\n"),
        ("main", True, {"usr/share/foo": DIR},
         "  installed 1.0.0-r1, explicit, from main, 0 files, 0 bytes\n"),
    ], ids=["explicit", "dependency from elsewhere", "directories only"])
    def test_info_of_an_offered_package_that_is_installed(self, target, repository, source,
                                                          explicit, files, installed_line):
        entry = repository.entry(manifest("foo", "2.0.0-r1", description="The foo tool",
                                          depends=["lib >=2.0.0-r1"]))
        offer(target, repository, [entry, manifest("lib", "2.0.0-r1")])
        update(target)
        installed_foo(target, source, explicit, files)
        assert_output(target.run("info", "foo"), 0,
                      b"foo 2.0.0-r1 [main] The foo tool\n"
                      + f"  x86_64 talvenix-x86_64-v1, {entry['size']} bytes, tool\n".encode()
                      + b"  requires lib >=2.0.0-r1\n" + installed_line.encode(), b"")

    @pytest.mark.parametrize("offered", [True, False], ids=["others offered", "no repository"])
    def test_info_of_a_package_no_repository_offers(self, target, repository, offered):
        if offered:
            offer(target, repository, [manifest("bar")])
            update(target)
        installed_foo(target, "gone", False)
        assert_output(target.run("info", "foo"), 0, INSTALLED_ONLY, b"")

    def test_info_of_a_package_neither_offered_nor_installed(self, target, repository):
        offer(target, repository, [manifest("bar")])
        update(target)
        installed_foo(target, "main", True)
        assert_explained(target.run("info", "baz"),
                         ["Package baz is not installed or offered by any repository"],
                         "package not found")


class TestRepoList:
    def test_none(self, target):
        assert_prints(target.run("repo", "list"), b"No repositories configured\n")

    def test_several(self, target, make_repository):
        alpha, beta = make_repository("alpha"), make_repository("beta")
        offer(target, alpha, ["foo"], generation=4, priority=10000, official=True)
        update(target)
        # beta is configured but never updated.
        configure(target, beta, key="beta-key", priority=0)
        write_repo_config(target, "off.json", repo_config("off", enabled=False))
        lines = {
            "alpha": f"alpha {alpha.url} key=alpha priority=10000 generation=4 official\n",
            "beta": f"beta {beta.url} key=beta-key priority=0 generation=0\n",
        }
        order = [name[:-len(".json")] for name in os.listdir(target.path("etc/quarn/repos"))]
        expected = "".join(lines[r] for r in order if r in lines).encode()
        assert_prints(target.run("repo", "list"), expected)

    @pytest.mark.parametrize("args", [[], ["list", "x"], ["ls"], ["List"], ["list", "list"]],
                             ids=lambda a: " ".join(a) or "(none)")
    def test_usage(self, target, args):
        assert_fails(target.run("repo", *args), REPO_USAGE)

    @pytest.mark.parametrize("args", [[], ["x"]], ids=["none", "x"])
    def test_configuration_read_before_operands(self, target, args):
        broken_configuration(target)
        assert_fails(target.run("repo", *args), "invalid or overly complex JSON")


class TestUnknownCommand:
    def test_repositories_read_first(self, target):
        broken_configuration(target)
        assert_fails(target.run("frobnicate"), "invalid or overly complex JSON")

    def test_refused_after_repositories(self, target, repository):
        offer(target, repository, ["foo"])
        update(target)
        assert_fails(target.run("frobnicate"), "unknown command: frobnicate")


class TestTerminalControls:
    """Text a publisher wrote can hold control characters that retitle or clear a
    terminal: every listing shows them as visible escapes."""

    HOSTILE = "greets\x1b]0;owned\x07 you\x1b[2J\ttwice\x7f and \u009b2J"

    def offer_hostile(self, target, repository):
        offer(target, repository, [manifest("foo", description=self.HOSTILE,
                                            arch="x86\x1b[1m", depends=["bar\x1b[8m"])])
        update(target)

    def test_piped(self, target, repository):
        self.offer_hostile(target, repository)
        line = (b"foo 1.0.0-r1 [main] greets\\x1b]0;owned\\x07 you\\x1b[2J\\x09twice\\x7f and "
                + "\u009b".encode() + b"2J\n")
        assert_prints(target.run("search", "foo"), line)
        result = target.run("info", "foo")
        assert result.status == 0 and result.stdout.startswith(line), str(result)
        assert b"  x86\\x1b[1m " in result.stdout and b"  requires bar\\x1b[8m\n" in result.stdout
        assert b"\x1b" not in result.stdout + result.stderr

    def test_on_a_terminal_c1_controls_are_escaped_too(self, target, repository):
        import pty
        from support.process import base_environment, binary

        self.offer_hostile(target, repository)
        main, secondary = pty.openpty()
        try:
            process = subprocess.run([str(binary()), "--root", str(target.root), "search", "foo"],
                                     cwd=target.work, env=base_environment(), stdout=secondary,
                                     stderr=subprocess.PIPE, timeout=30)
            os.close(secondary)
            secondary = -1
            output = b""
            while True:
                try:
                    chunk = os.read(main, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
        finally:
            os.close(main)
            if secondary >= 0:
                os.close(secondary)
        assert process.returncode == 0, process.stderr
        assert output == (b"foo 1.0.0-r1 [main] greets\\x1b]0;owned\\x07 you\\x1b[2J\\x09twice"
                          b"\\x7f and \\xc2\\x9b2J\r\n"), output

    def test_failure_messages_quote_escaped(self, target, repository):
        offer(target, repository, [manifest("foo", files=[{
            "path": "usr/share/a\x1b[2Jb", "type": "file", "size": 0, "mode": 420,
            "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            "config": False}])])
        result = target.run("update")
        assert result.status == 1, str(result)
        assert result.stderr.endswith(b"quarn: forbidden package path usr/share/a\\x1b[2Jb\n"), \
            str(result)
