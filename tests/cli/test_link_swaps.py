"""A symbolic link swapped into the tree while a transaction runs.

Between planning and applying, or while a rollback runs, another process
replaces a directory of a destination, or the destination itself, with a
symbolic link to a directory outside the root. quarn refuses what it finds
there or replaces the link itself; it never writes through the link. The
swap is made at an exact moment by the fault-injection library
(support/faultshim.c, action RUN): just before the first call that names a
given path.
"""
import os
import subprocess

import pytest

from support import configure
from support.lines import assert_tree
from support.preload import preload_environment
from support.spkg import DIR, package
from support.treestate import tree_state
from support.txn import TXN_DIR

import support.spkg as spkg

APP_1 = package("app", "1.0.0-r1", {"usr/share/app": DIR, "usr/share/app/help.txt": "help 1\n",
                                    "usr/share/app/notes": "notes 1\n", "bin/app": "app 1\n"})
APP_2 = package("app", "2.0.0-r1", {"usr/share/app": DIR, "usr/share/app/help.txt": "help 2\n",
                                    "usr/share/app/notes": "notes 2\n", "bin/app": "app 2\n"})
# Installs a file into usr/share/app, a directory another package made.
PLUGIN = package("plugin", "1.0.0-r1", {"usr/share/app/plugin.txt": "plugin\n"})

ACTIVE = "/var/lib/quarn/txn/active"
HELP = "usr/share/app/help.txt"


@pytest.fixture
def repository(make_repository):
    return make_repository(archive=spkg.archive)


@pytest.fixture
def system(target, repository):
    """app 1 installed; app 2 and plugin offered; a directory outside the root
    with files of the names the transaction writes."""
    repository.publish(1, [APP_1])
    configure(target, repository)
    assert target.run("update").status == 0
    assert target.run("install", "app", "--yes").status == 0
    repository.publish(2, [APP_2, PLUGIN])
    assert target.run("update").status == 0
    outside = target.aside / "outside"
    outside.mkdir()
    for name in ("help.txt", "notes", "plugin.txt"):
        (outside / name).write_text(f"outside {name}\n")
    return target


def outside_state(target):
    outside = target.aside / "outside"
    return {name: (outside / name).read_bytes() for name in sorted(os.listdir(outside))}


def swap_directory(target, relative):
    """Shell text that moves a directory aside and puts a link to outside in its place."""
    where = target.path(relative)
    return f"mv '{where}' '{where}.moved' && ln -s '{target.aside / 'outside'}' '{where}'"


def swap_file(target, relative):
    """Shell text that replaces a file (or its absence) with a link to outside."""
    where = target.path(relative)
    return f"rm -f '{where}' && ln -s '{target.aside / 'outside' / os.path.basename(relative)}' " \
           f"'{where}'"


def undo_directory_swap(target, relative):
    where = target.path(relative)
    os.unlink(where)
    os.rename(f"{where}.moved", where)


def run_with_swap(target, faultshim, command, at_path, args):
    env = preload_environment(faultshim, FAULTSHIM_ACTION="RUN", FAULTSHIM_COMMAND=command,
                              FAULTSHIM_PATH=at_path)
    return target.run(*args, env=env)


# Swapped after planning, before the first change: the directory is resolved
# afresh for applying, so the link is found and refused.
REFUSED = [
    ("install, directory", ["install", "plugin", "--yes"], "usr/share/app", True,
     "symlink/non-directory in destination {root}/usr/share/app"),
    ("upgrade, directory", ["upgrade", "--yes"], "usr/share/app", True,
     "symlink/non-directory in destination {root}/usr/share/app"),
    ("install, destination", ["install", "plugin", "--yes"], "usr/share/app/plugin.txt", False,
     "destination is not a regular file/directory: usr/share/app/plugin.txt"),
    ("upgrade, destination", ["upgrade", "--yes"], HELP, False,
     f"destination is not a regular file/directory: {HELP}"),
]


@pytest.mark.parametrize("args,swapped,directory,message", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_link_swapped_in_before_applying_is_refused(system, faultshim, args, swapped, directory,
                                                   message):
    target = system
    before, outside = tree_state(target), outside_state(target)
    command = swap_directory(target, swapped) if directory else swap_file(target, swapped)
    result = run_with_swap(target, faultshim, command, ACTIVE, args)
    assert result.status == 1, str(result)
    assert f"quarn: {message.format(root=target.root)}\n".encode() in result.stderr, str(result)
    assert outside_state(target) == outside
    if directory:
        # Nothing below the link is touched, by the rollback either: it stops
        # there, and finishes once the directory is back.
        assert target.path(TXN_DIR).exists()
        undo_directory_swap(target, swapped)
        assert target.run("recover").status == 0
    assert not target.path(TXN_DIR).exists()
    # The rollback replaced a destination link by what was there before it.
    assert_tree(target, before)


# The swap lands after the directory was opened for applying: just before the
# temporary copy is created in it (each step flushed as it happens) or before
# the staged file is renamed into it (the batched schedule).
WHILE_WRITING = [("copied", {"QUARN_TEST_SYNC": "literal"}, f"{HELP}.quarn-tmp", True),
                 ("moved", {}, HELP, False)]


@pytest.mark.parametrize("env,at_path,completes", [c[1:] for c in WHILE_WRITING],
                         ids=[c[0] for c in WHILE_WRITING])
def test_directory_swapped_while_it_is_written_in_is_never_followed(system, faultshim, env,
                                                                    at_path, completes):
    """The file lands in the directory that was opened, now beside the link, and
    nothing outside changes. Flushing that directory by its path afterwards
    (the batched schedule) meets the link and fails; the rollback then waits,
    as for any link, until the directory is back."""
    target = system
    before, outside = tree_state(target), outside_state(target)
    command = swap_directory(target, "usr/share/app")
    variables = dict(FAULTSHIM_ACTION="RUN", FAULTSHIM_COMMAND=command, FAULTSHIM_PATH=at_path,
                     **env)
    result = target.run("upgrade", "--yes", env=preload_environment(faultshim, **variables))
    assert target.path("usr/share/app").is_symlink(), "the swap did not happen"
    assert outside_state(target) == outside, str(result)
    assert (result.status == 0) == completes, str(result)
    if completes:
        assert target.path("usr/share/app.moved/help.txt").read_bytes() == b"help 2\n"
        return
    assert b"quarn: directory sync " in result.stderr, str(result)
    undo_directory_swap(target, "usr/share/app")
    assert target.run("recover").status == 0
    assert_tree(target, before)


# Swapped while an interrupted upgrade waits for recovery.
RECOVERY = [
    ("directory", "usr/share/app", True),
    ("destination", HELP, False),
]


@pytest.mark.parametrize("swapped,directory", [c[1:] for c in RECOVERY],
                         ids=[c[0] for c in RECOVERY])
def test_link_swapped_in_before_recovery_is_never_followed(system, swapped, directory):
    target = system
    before, outside = tree_state(target), outside_state(target)
    stopped = target.run("upgrade", "--yes", env={"QUARN_TEST_STOP_AFTER": "4"})
    assert stopped.status == 99, str(stopped)
    command = swap_directory(target, swapped) if directory else swap_file(target, swapped)
    subprocess.run(["/bin/sh", "-c", command], check=True)
    recovered = target.run("recover")
    assert outside_state(target) == outside
    if directory:
        assert recovered.status == 1, str(recovered)
        assert (f"quarn: symlink/non-directory in destination {target.root}/usr/share/app\n"
                .encode()) in recovered.stderr, str(recovered)
        undo_directory_swap(target, swapped)
        recovered = target.run("recover")
    assert recovered.status == 0, str(recovered)
    assert_tree(target, before)


def test_directory_swapped_during_recovery_is_never_followed(system, faultshim):
    """The swap lands while the rollback restores a file into the directory it
    opened: the file goes back into that directory, nothing outside changes,
    and the rollback, finding the link when it flushes, finishes once the
    directory is back."""
    target = system
    before, outside = tree_state(target), outside_state(target)
    stopped = target.run("upgrade", "--yes", env={"QUARN_TEST_STOP_AFTER": "4"})
    assert stopped.status == 99, str(stopped)
    command = swap_directory(target, "usr/share/app")
    result = run_with_swap(target, faultshim, command, HELP, ["recover"])
    assert target.path("usr/share/app").is_symlink(), "the swap did not happen"
    assert outside_state(target) == outside, str(result)
    assert target.path("usr/share/app.moved/help.txt").read_bytes() == b"help 1\n"
    assert result.status == 1 and b"quarn: directory sync " in result.stderr, str(result)
    undo_directory_swap(target, "usr/share/app")
    assert target.run("recover").status == 0
    assert not target.path(TXN_DIR).exists()
    assert_tree(target, before)
