"""Which installed package owns a path ("owner") and which paths an installed
package owns ("files"), as the installed database says, whatever is on disk.

Installed systems are laid out with `spkg.place`, which writes the files and a
database in quarn's own format.
"""
import os

import pytest

from support import assert_fails, broken_configuration, hold_lock, spkg, tree_state
from support.lines import assert_output
from support.spkg import DIR, File, config, package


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
