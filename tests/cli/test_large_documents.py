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


# Documents whose elements are split at the text between the first two of
# them. Where that text also occurs inside an element (a file entry written
# with the same first key as the elements, or an ignored `target` holding an
# object with it), the pieces are not elements, and the whole document is read
# instead; where an element is refused, the whole document gives its message.
# Each case puts the element that matters first, in the middle or last.
WHERE = {"first": 0, "middle": 2, "last": 4}


def nested(levels):
    """A `target` value: arrays nested `levels` deep around an empty object."""
    value = {}
    for _ in range(levels):
        value = [value]
    return value


# A file entry's `target` sits at depth 6 in the installed database (object,
# packages, record, manifest, files, entry) and in an index (object, packages,
# entry, manifest, files, file): the innermost object of nested(26) is at
# depth 32, the deepest a value may be.
DEEPEST = nested(26)
TOO_DEEP = nested(27)


def files_with(first_key, target=None, mode=0o644, count=3):
    files = []
    for n in range(count):
        entry = {first_key: SHA} if first_key == "sha256" else {}
        entry.update({"path": f"usr/share/x/f{n}", "type": "file", "size": 0, "sha256": SHA,
                      "mode": mode, "config": False})
        if target is not None:
            entry["target"] = target
        files.append(entry)
    return files


class TestDatabaseInPieces:
    # (case, target of the element that matters, its mode, message or None)
    CASES = [
        ("separator inside", [{"a": 1}, {"source": "main", "explicit": True}], 0o644, None),
        ("deepest", DEEPEST, 0o644, None),
        ("too deep", TOO_DEEP, 0o644, "invalid or overly complex JSON"),
        ("refused", None, 0o1000, "unsafe permissions"),
        ("refused, separator inside", [{"a": 1}, {"source": "x"}], 0o1000, "unsafe permissions"),
    ]

    @pytest.mark.parametrize("where", WHERE)
    @pytest.mark.parametrize("case,target_value,mode,message", CASES,
                             ids=[c[0] for c in CASES])
    def test_element(self, target, where, case, target_value, mode, message):
        entries = [installed_entry(f"p{k}", files=files_with("path")) for k in range(5)]
        entries[WHERE[where]] = installed_entry(
            f"p{WHERE[where]}", files=files_with("path", target_value, mode))
        write_installed(target, text=database_text(entries))
        result = target.run("ls", "-i")
        if message is None:
            expected = (0, expected_listing(entries), b"")
        else:
            expected = (1, b"", f"quarn: {message}\n".encode())
        assert (result.status, result.stdout, result.stderr) == expected, str(result)


class TestIndexInPieces:
    # (case, first key of the file entries of the entry that matters, their
    # target, their mode, message or None). Entries are written with "sha256"
    # first: with files written so too, the text between two entries,
    # '},{"sha256"', is also the text between two files.
    CASES = [
        ("separator inside", "sha256", None, 0o644, None),
        ("deepest", "path", DEEPEST, 0o644, None),
        ("too deep", "path", TOO_DEEP, 0o644, "invalid or overly complex JSON"),
        ("refused", "path", None, 0o1000, "unsafe permissions"),
        ("refused, separator inside", "sha256", None, 0o1000, "unsafe permissions"),
    ]

    @pytest.mark.parametrize("where", WHERE)
    @pytest.mark.parametrize("case,first_key,target_value,mode,message", CASES,
                             ids=[c[0] for c in CASES])
    def test_element(self, target, repository, where, case, first_key, target_value, mode,
                     message):
        entries = []
        for k in range(5):
            special = k == WHERE[where]
            files = files_with(first_key, target_value, mode) if special else \
                files_with("path")
            entry = repository.entry(manifest(f"p{k}"))
            entries.append({"sha256": entry["sha256"], "manifest": manifest(f"p{k}", files=files),
                            "size": entry["size"], "url": entry["url"]})
        repository.publish(1, entries)
        configure(target, repository)
        result = target.run("update")
        if message is not None:
            assert (result.status, result.stderr.splitlines()[-1]) == \
                (1, f"quarn: {message}".encode()), str(result)
            return
        assert result.status == 0, str(result)
        result = target.run("search")
        expected = b"".join(f"p{k} 1.0.0-r1 [main] p{k} package\n".encode() for k in range(5))
        assert (result.status, result.stdout, result.stderr) == (0, expected, b""), str(result)
