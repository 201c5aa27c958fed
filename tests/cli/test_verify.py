"""`verify` and `ls -i` against real files under a target root, and the
configuration files an upgrade left waiting beside edited ones.

Databases are written directly with json, each file entry carrying the
SHA-256 that Python's hashlib gives for the content placed on disk, or with
`spkg.place` together with the files.
"""
import hashlib
import os

import pytest

from support import assert_fails, failure_line, installed_entry, spkg, write_installed
from support.kept_config import CONF_1, EDITED, X_NEW, upgrade_with_edits
from support.lines import assert_output
from support.spkg import config, package


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_entry(path, data, config=False, mode=0o644):
    return {"path": path, "type": "file", "size": len(data), "sha256": digest(data),
            "mode": mode, "config": config}


def dir_entry(path):
    return {"path": path, "type": "directory", "size": 0, "sha256": "0" * 64, "mode": 0o755,
            "config": False}


CONTENT = {
    "usr/share/tool/a": b"alpha\n",
    "usr/share/tool/b": b"beta\n",
    "etc/tool.conf": b"setting=1\n",
    "lib/libthing.so": b"\x7fELF library",
}


@pytest.fixture
def system(target):
    """Two installed packages whose files are all on disk and intact."""
    for name, data in CONTENT.items():
        target.write(name, data)
    target.path("usr/share/tool").mkdir(exist_ok=True)
    tool = installed_entry("tool", "1.2.0-r1", files=[
        dir_entry("usr/share/tool"),
        file_entry("usr/share/tool/a", CONTENT["usr/share/tool/a"]),
        file_entry("usr/share/tool/b", CONTENT["usr/share/tool/b"]),
        file_entry("etc/tool.conf", CONTENT["etc/tool.conf"], config=True),
    ])
    lib = installed_entry("libthing", "0.1.0-r0", explicit=False,
                          files=[file_entry("lib/libthing.so", CONTENT["lib/libthing.so"])])
    empty = installed_entry("meta", "3.0.0-r2")
    write_installed(target, [tool, lib, empty])
    return target


CHECKED = b"tool 1.2.0-r1 checked\nlibthing 0.1.0-r0 checked\nmeta 3.0.0-r2 checked\n"


def test_nothing_installed_prints_nothing(target):
    result = target.run("verify")
    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")


def test_intact_system_confirms_every_package(system):
    result = system.run("verify")
    assert (result.status, result.stdout, result.stderr) == (0, CHECKED, b"")


def replace_with_symlink(target):
    # Same content, but reached through a link: not the file that was installed.
    target.write("aside-copy", CONTENT["usr/share/tool/a"])
    os.unlink(target.path("usr/share/tool/a"))
    os.symlink(target.path("aside-copy"), target.path("usr/share/tool/a"))


def directory_becomes_file(target):
    for name in ("a", "b"):
        os.unlink(target.path(f"usr/share/tool/{name}"))
    os.rmdir(target.path("usr/share/tool"))
    target.write("usr/share/tool", b"not a directory")


def file_becomes_directory(target):
    os.unlink(target.path("lib/libthing.so"))
    os.mkdir(target.path("lib/libthing.so"))


@pytest.mark.parametrize("damage, report", [
    (lambda t: os.unlink(t.path("usr/share/tool/b")), b"Missing/invalid: usr/share/tool/b\n"),
    (replace_with_symlink, b"Missing/invalid: usr/share/tool/a\n"),
    (file_becomes_directory, b"Missing/invalid: lib/libthing.so\n"),
    (lambda t: t.write("usr/share/tool/a", b"alphA\n"), b"Modified: usr/share/tool/a\n"),
    (lambda t: t.write("etc/tool.conf", b"setting=2\n"), b"Modified config: etc/tool.conf\n"),
    # Permission bits are not compared: the digest decides.
    (lambda t: os.chmod(t.path("usr/share/tool/a"), 0o600), None),
], ids=["missing", "symlink", "file-to-dir", "modified", "modified-config", "mode-only"])
def test_single_difference(system, damage, report):
    damage(system)
    result = system.run("verify")
    if report is None:
        assert (result.status, result.stdout, result.stderr) == (0, CHECKED, b"")
        return
    assert result.status == 1
    assert result.stdout == CHECKED
    assert result.stderr == report + b"quarn: 1 installed file(s) differ\n"


def test_directory_replaced_by_file_reports_every_entry(system):
    directory_becomes_file(system)
    result = system.run("verify", "tool")
    assert result.status == 1
    assert result.stdout == b"tool 1.2.0-r1 checked\n"
    # The directory is of the wrong type and the two files below it are gone.
    assert result.stderr == (b"Missing/invalid: usr/share/tool\n"
                             b"Missing/invalid: usr/share/tool/a\n"
                             b"Missing/invalid: usr/share/tool/b\n"
                             b"quarn: 3 installed file(s) differ\n")


def test_two_modified_and_one_missing_count_three(system):
    system.write("usr/share/tool/a", b"changed\n")
    system.write("etc/tool.conf", b"changed\n")
    os.unlink(system.path("lib/libthing.so"))
    result = system.run("verify")
    assert result.status == 1
    assert result.stdout == CHECKED
    assert result.stderr == (b"Modified: usr/share/tool/a\n"
                             b"Modified config: etc/tool.conf\n"
                             b"Missing/invalid: lib/libthing.so\n"
                             b"quarn: 3 installed file(s) differ\n")


@pytest.mark.parametrize("names, checked", [
    (["meta", "tool"], b"tool 1.2.0-r1 checked\nmeta 3.0.0-r2 checked\n"),
    (["libthing", "libthing"], b"libthing 0.1.0-r0 checked\n"),
    (["meta"], b"meta 3.0.0-r2 checked\n"),
])
def test_named_packages_in_installed_order(system, names, checked):
    os.unlink(system.path("usr/share/tool/b"))  # only noticed when tool is examined
    result = system.run("verify", *names)
    if "tool" in names:
        assert result.status == 1
        assert result.stderr == (b"Missing/invalid: usr/share/tool/b\n"
                                 b"quarn: 1 installed file(s) differ\n")
    else:
        assert (result.status, result.stderr) == (0, b"")
    assert result.stdout == checked


@pytest.mark.parametrize("names, missing", [
    (["nothere"], "nothere"),
    (["tool", "nothere", "other"], "nothere"),
    (["tool=1.2.0-r1"], "tool=1.2.0-r1"),
])
def test_unknown_name_refused_before_anything_is_printed(system, names, missing):
    assert_fails(system.run("verify", *names), f"package is not installed: {missing}")


def test_unknown_name_with_nothing_installed(target):
    assert_fails(target.run("verify", "tool"), "package is not installed: tool")


def test_link_to_a_file_outside_the_root_is_invalid(system):
    # verify never follows a link in the final component, wherever it points.
    os.unlink(system.path("etc/tool.conf"))
    os.symlink("/etc/hostname", system.path("etc/tool.conf"))
    result = system.run("verify", "tool")
    assert result.stderr.startswith(b"Missing/invalid: etc/tool.conf\n")


@pytest.mark.parametrize("after,status,reports", [
    # The edited file is a difference; the waiting companion is not.
    (lambda t: None, 1, [b"Modified config: etc/x", b"Unmerged config: etc/x.quarn-new"]),
    (lambda t: t.write("etc/x", X_NEW), 0, [b"Unmerged config: etc/x.quarn-new"]),
    (lambda t: (t.write("etc/x", X_NEW), os.unlink(t.path("etc/x.quarn-new"))), 0, []),
], ids=["still edited", "shipped content restored", "merged"])
def test_verify_names_unmerged_config(target, package_repository, after, status, reports):
    _, result = upgrade_with_edits(target, package_repository, {"etc/x": EDITED})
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


def test_installed_listing(system):
    result = system.run("ls", "-i")
    assert (result.status, result.stderr) == (0, b"")
    assert result.stdout == (b"tool 1.2.0-r1 main\n"
                             b"libthing 0.1.0-r0 main (dependency)\n"
                             b"meta 3.0.0-r2 main\n")
    assert system.run("ls", "--installed").stdout == result.stdout


def test_installed_listing_shows_the_recorded_source(target):
    write_installed(target, [installed_entry("a", source="Not-A-Valid-Id"),
                             installed_entry("b", source="extra", explicit=False)])
    result = target.run("ls", "-i")
    assert result.stdout == b"a 1.0.0-r1 Not-A-Valid-Id\nb 1.0.0-r1 extra (dependency)\n"


def test_installed_listing_empty_without_database(target):
    result = target.run("ls", "-i")
    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")


@pytest.mark.parametrize("text, message", [
    ('{"format":2,"packages":[]}', "unsupported installed database"),
    ('{"format":1,"packages":{}}', "invalid installed database"),
    ('{"format":1}', "invalid installed database"),
    ('{"format":1,"packages":[],"extra":1}', "unsupported field extra"),
    ('[1]', "expected JSON object"),
    ('{"format":1,"packages":[', "invalid or overly complex JSON"),
])
def test_broken_database_ends_every_command_with_one_line(target, text, message):
    write_installed(target, text=text)
    for args in (["ls", "-i"], ["verify"], ["install", "x", "--dry-run"], ["update"]):
        assert_fails(target.run(*args), message)
