"""Large documents of every size: the installed database, the signed index and
the journal, each written with Python's json at an exact byte size and read
by the binary, which must find in it what Python's whole-document reading
finds.

Large files are read in parts of whole pages side by side and strings are
scanned in blocks of sixteen bytes; the sizes sit on and around the
boundaries of both (multiples of 4 KiB and 16 KiB, one to three bytes past
them), and a run adds random sizes (QUARN_TEST_SEED repeats one run).
"""
import json
import os
import random

import pytest

from support import compact, configure, installed_entry, manifest, write_installed
from support.txn import COMPLETE, ROLLED_BACK, database_text, journal_text, write_transaction

KIB = 1024
MIB = KIB * KIB

# On and around the boundaries of the parts a large file is read in.
SIZES = [MIB - 1, MIB, MIB + 1, MIB + 2, MIB + 3, MIB + 4, MIB + 16 * KIB + 1,
         MIB + 16 * KIB + 3, MIB + 4095, MIB + 4097, 2 * MIB + 3, 4 * MIB + 1, 4 * MIB + 16383]

PATH_LIMIT = 511
SHA = "ab" * 32


def random_sizes(low, high, count=4):
    seed = int(os.environ.get("QUARN_TEST_SEED", random.randrange(1 << 32)))
    generator = random.Random(seed)
    return seed, [generator.randrange(low, high) for _ in range(count)]


def pad_paths(paths, deficit):
    """Lengthens paths (lists of one string each) by `deficit` bytes in all.
    Only "x" and "/" are added, which JSON writes as themselves, so every added
    byte counts once; the names between the slashes stay short enough for a
    file system, and a path that ends in its own number stays unique."""
    pattern = ("x" * 99 + "/") * 6
    for path in paths:
        add = min(deficit, PATH_LIMIT - len(path[0]))
        if pattern[add - 1:add] == "/":
            add -= 1  # a path does not end with a slash
        path[0] += pattern[:add]
        deficit -= add
        if deficit == 0:
            return
    raise AssertionError("not enough room to pad to the size")


def file_entry(path) -> dict:
    return {"path": path, "type": "file", "size": 0, "sha256": SHA, "mode": 0o644,
            "config": False}


def sized(render, build, size):
    """build(nfiles) gives (value, paths) and render(value) its text; returns the
    value whose text is exactly `size` bytes, found by padding the paths. Each
    path can grow by a good 480 bytes, and is, with what surrounds it in the
    documents here, far less than 100 bytes to begin with."""
    nfiles = size // 540 + 1
    value, paths = build(nfiles)
    pad_paths(paths, size - len(render(value)))
    # The paths were changed in place through their one-element lists.
    value = fill(value)
    assert len(render(value)) == size
    return value


def fill(value):
    """The value with every one-element path list replaced by its string."""
    if isinstance(value, list) and len(value) == 1 and isinstance(value[0], str) and \
            value[0].startswith(("usr/", "lib/")):
        return value[0]
    if isinstance(value, dict):
        return {k: fill(v) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v) for v in value]
    return value


def manifests_with_files(nfiles, names=None):
    """Manifests of at most 512 files each, nfiles in all, with the path of every
    file as a one-element list so that it can be lengthened later."""
    result, paths = [], []
    count = (nfiles + 511) // 512
    for k in range(count):
        files = []
        for n in range(min(512, nfiles - 512 * k)):
            path = [f"usr/share/p{k}/f{n}-"]
            paths.append(path)
            files.append(file_entry(path))
        name = names[k] if names else f"p{k:04d}"
        result.append(manifest(name, files=files))
    return result, paths


def expected_listing(entries) -> bytes:
    return b"".join(f"{e['manifest']['name']} {e['manifest']['version']} {e['source']}\n"
                    .encode() for e in entries)


def sized_database(size, first=()):
    """Database entries whose text, with the entries of `first` before them, is
    exactly `size` bytes."""
    def build(nfiles):
        manifests, paths = manifests_with_files(nfiles)
        return [installed_entry(m["name"], files=m["files"]) for m in manifests], paths

    return sized(lambda entries: database_text(list(first) + fill(entries)), build, size)


class TestInstalledDatabase:
    @pytest.mark.parametrize("size", SIZES + [32 * MIB + 1])
    def test_every_size_is_read(self, target, size):
        entries = sized_database(size)
        write_installed(target, text=database_text(entries))
        result = target.run("ls", "-i")
        assert (result.status, result.stdout, result.stderr) == \
            (0, expected_listing(entries), b""), str(result)[:2000]

    def test_random_sizes(self, target):
        seed, sizes = random_sizes(MIB, 8 * MIB)
        for size in sizes:
            entries = sized_database(size)
            write_installed(target, text=database_text(entries))
            result = target.run("ls", "-i")
            assert (result.status, result.stdout) == (0, expected_listing(entries)), \
                f"size {size}, QUARN_TEST_SEED={seed}: {str(result)[:2000]}"

    def test_install_that_writes_such_a_size_leaves_the_system_usable(
            self, target, make_package_repository):
        # The package installed comes first in the database; the records after
        # it make the committed database 3 bytes past a multiple of 16 KiB.
        repository = make_package_repository()
        new = manifest("zz")
        repository.publish(1, [new])
        configure(target, repository)
        assert target.run("update").status == 0
        entries = sized_database(MIB + 3, first=[installed_entry("zz")])
        write_installed(target, text=database_text(entries))
        result = target.run("install", "--yes", "zz")
        assert (result.status, result.stdout) == (0, COMPLETE), str(result)[:2000]
        assert os.path.getsize(target.path("var/lib/quarn/installed.json")) == MIB + 3
        result = target.run("ls", "-i")
        assert (result.status, result.stdout) == \
            (0, expected_listing([installed_entry("zz")] + entries)), str(result)[:2000]
        result = target.run("remove", "--yes", "zz")
        assert (result.status, result.stdout) == (0, COMPLETE), str(result)[:2000]


def sized_index(repository, size, generation=1):
    """An index document whose compact text is exactly `size` bytes; its
    entries' archives are written into the repository."""
    created = 1_700_000_000

    def build(nfiles):
        manifests, paths = manifests_with_files(nfiles)
        return [m for m in manifests], paths

    def document(manifests):
        # The archive of an entry does not depend on its files' paths, so each
        # package's archive is written once and its manifest swapped.
        entries = []
        for m in manifests:
            if m["name"] not in entry_of:
                entry_of[m["name"]] = {k: v for k, v in
                                       repository.entry(manifest(m["name"])).items()
                                       if k != "manifest"}
            entries.append(dict(entry_of[m["name"]], manifest=m))
        return {"format": 1, "repo": repository.id, "generation": generation, "created": created,
                "expires": 4_000_000_000, "packages": entries}

    entry_of = {}
    return sized(lambda manifests: compact(document(fill(manifests))), build, size), document


class TestSignedIndex:
    @pytest.mark.parametrize("size", SIZES)
    def test_every_size_is_read(self, target, repository, size):
        self.check(target, repository, size)

    def test_random_sizes(self, target, repository):
        seed, sizes = random_sizes(MIB, 8 * MIB, count=3)
        for generation, size in enumerate(sizes, 1):
            self.check(target, repository, size, f"size {size}, QUARN_TEST_SEED={seed}",
                       generation)

    @staticmethod
    def check(target, repository, size, context="", generation=1):
        manifests, document = sized_index(repository, size, generation)
        text = compact(document(manifests))
        assert len(text) == size
        repository.publish(generation, index=text)
        configure(target, repository)
        for command in (("update",), ("search",)):
            result = target.run(*command)
            assert result.status == 0, f"{context} {command}: {str(result)[:2000]}"
        expected = b"".join(f"{m['name']} 1.0.0-r1 [main] {m['description']}\n".encode()
                            for m in json.loads(text)["packages"] for m in [m["manifest"]])
        assert result.stdout == expected, context


class TestJournal:
    def check(self, target, size, context=""):
        def build(nfiles):
            paths = [[f"usr/share/j/f{n}-"] for n in range(nfiles)]
            entries = [{"path": p, "had_old": False, "mode": 0, "directory": False}
                       for p in paths]
            # The first and the last file are created below: their names stay
            # short enough for the file system.
            return entries, paths[1:-1]

        entries = sized(lambda entries: journal_text(fill(entries)), build, size)
        old_db = database_text([])
        new_db = database_text([installed_entry("foo")])
        write_transaction(target, journal=journal_text(entries), old_db=old_db, new_db=new_db)
        write_installed(target, text=old_db)
        # What the transaction had created before it stopped: the first and
        # the last of its files.
        for e in (entries[0], entries[-1]):
            target.write(e["path"], b"new")
        result = target.run("recover")
        assert (result.status, result.stderr) == (0, ROLLED_BACK), f"{context} {result}"
        for e in (entries[0], entries[-1]):
            assert not os.path.lexists(target.path(e["path"])), context
        assert not os.path.exists(target.path("var/lib/quarn/txn")), context

    @pytest.mark.parametrize("size", SIZES)
    def test_every_size_is_recovered(self, target, size):
        self.check(target, size)

    def test_random_sizes(self, target):
        seed, sizes = random_sizes(MIB, 4 * MIB, count=3)
        for size in sizes:
            self.check(target, size, f"size {size}, QUARN_TEST_SEED={seed}")
            os.remove(target.path("var/lib/quarn/installed.json"))
