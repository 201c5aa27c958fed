"""A system of several hundred installed packages, more than the tables of
earlier versions held: a new package is installed beside them, all of them are
upgraded in one transaction, and that transaction, interrupted at points
spread over it, is rolled back by "recover" to exactly the tree before.

The system is laid out with spkg.place; the repository serves real archives
(support.spkg) signed with PyNaCl.
"""
import pytest

from support import spkg, tree_state
from support.lines import assert_tree
from support.repo import offer
from support.spkg import package
from support.txn import COMPLETE, INSTALLED_DB, ROLLED_BACK

COUNT = 600


def version(n, generation):
    """Package n at `generation`: one file of its own, and every tenth one needs
    the package before it at the same generation at least."""
    depends = [f"p{n - 1:03d} >={generation}.0.0-r1"] if n % 10 == 9 else []
    return package(f"p{n:03d}", f"{generation}.0.0-r1",
                   {f"usr/share/p/p{n:03d}": f"p{n:03d} {generation}\n"}, depends=depends)


OLD = [version(n, 1) for n in range(COUNT)]
NEW = [version(n, 2) for n in range(COUNT)]
# The upgrade replaces one file per package.
PLAN = f"Plan: {COUNT} package changes, {COUNT} file operations".encode()
EXTRA = package("extra", "1.0.0-r1", {"usr/share/extra": "extra\n"})


def database_state(records) -> tuple:
    """The database of the records, which quarn keeps in order of name."""
    return ("file", 0o600, spkg.database_text(records))


@pytest.fixture
def large_system(target, package_repository):
    """COUNT packages placed at generation 1, with generation 2 of each and a new
    package offered; returns the tree before anything is done."""
    spkg.place(target, [("main", True, m) for m in OLD])
    offer(target, package_repository, 1, NEW + [EXTRA])
    return tree_state(target)


def test_install_then_upgrade_of_every_package(target, large_system):
    result = target.run("install", "extra", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    expected = dict(large_system)
    expected.update(spkg.installed_tree(EXTRA))
    expected[INSTALLED_DB] = database_state([("main", True, m) for m in [EXTRA] + OLD])
    assert_tree(target, expected, "after the install")

    result = target.run("upgrade", "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)
    assert PLAN in result.stderr, str(result)
    for m in NEW:
        expected.update(spkg.installed_tree(m))
    expected[INSTALLED_DB] = database_state([("main", True, m) for m in [EXTRA] + NEW])
    assert_tree(target, expected, "after the upgrade")


@pytest.mark.parametrize("stop", [0, 1, COUNT // 2, COUNT - 1, COUNT])
def test_interrupted_upgrade_of_every_package_is_rolled_back(target, large_system, stop):
    result = target.run("upgrade", "--yes", env={"QUARN_TEST_STOP_AFTER": str(stop)})
    assert (result.status, PLAN in result.stderr) == (99, True), str(result)
    result = target.run("recover")
    assert (result.status, result.stdout, result.stderr.endswith(ROLLED_BACK)) == \
        (0, b"", True), str(result)
    assert_tree(target, large_system, f"stopped after {stop} operations")
