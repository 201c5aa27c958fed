"""Index format 2: a repository configured with "index": 2 publishes its
snapshot as snapshots/N/index2.json.zst, compressed, and index2.sig, the
signature of the compressed bytes; its entries carry the manifest's fields but
its file list, and what pins the manifest.

The snapshots are written with json, compressed by the `zstd` tool (or, for
the decompression bombs, framed by hand) and signed with PyNaCl
(support.repo); nothing here uses the binary to build them.
"""
import os
import shutil
import struct
import subprocess

import pytest

from support import assert_fails, cache_dir, configure, failure_line, manifest, state_file
from support.installed import installed_entry, write_installed
from support.process import base_environment, binary
from support.repo import INDEX2, SIGNATURE2, compact, format2_entry, zstd_compress
from support.treestate import tree_state

SIGNATURE = "invalid Ed25519 signature for main"
WRONG_INDEX = "wrong index format/repository"
INDEX_LIMIT = 64 * 1024 * 1024
MiB = 1024 * 1024


def verified(generation) -> bytes:
    return f"Repository main: generation {generation} verified\n".encode()


def fetched(repository, generation, names=("current.json", INDEX2, SIGNATURE2)) -> bytes:
    log = b""
    for name in names:
        path = name if name == "current.json" else f"snapshots/{generation}/{name}"
        log += f"Fetching {repository.url}/{path}\n".encode()
    return log


def configure2(target, repository, **fields):
    return configure(target, repository, index=2, **fields)


def the_file(path, size):
    return {"path": path, "type": "file", "size": size, "sha256": "a" * 64, "mode": 0o644,
            "config": False}


# Packages with files, dependencies and conflicts: what a listing shows of
# them must not depend on the index format.
PACKAGES = [
    manifest("foo", "1.2.0-r1", depends=["libbar>=1.0"],
             files=[the_file("bin/foo", 1000), the_file("usr/share/foo/data", 24)]),
    manifest("libbar", "1.0.0-r2", kind="library", conflicts=["oldbar"],
             files=[the_file("lib/libbar.so", 4096)]),
    manifest("baz", "0.1.0-r1", description="a baz with a longer description"),
]

QUERIES = [("search", ""), ("search", "ba"), ("info", "foo"), ("info", "libbar"),
           ("info", "baz"), ("ls",), ("ls", "-a"), ("ls", "-u"), ("ls", "-i"),
           ("search", "", "--json"), ("info", "foo", "--json"), ("ls", "--json"),
           ("repo", "list")]


def outputs(target):
    results = {}
    for query in QUERIES:
        result = target.run(*query)
        results[query] = (result.status, result.stdout, result.stderr)
    return results


def forget_repository(target):
    shutil.rmtree(cache_dir(target))
    state_file(target).unlink()


class TestSameAsFormat1:
    def test_queries_equal(self, target, make_repository):
        # One installed package, so that the listings mark it and info shows
        # its record.
        write_installed(target, [installed_entry("libbar", "1.0.0-r1", source="main")])
        one = make_repository("main")
        one.publish(4, PACKAGES)
        configure(target, one)
        assert target.run("update").status == 0
        expected = outputs(target)
        assert expected[("ls",)][1].count(b"\n") == 3

        forget_repository(target)
        two = make_repository("main", signing_key=one.signing_key)
        two.directory = target.aside / "repo-two"
        two.directory.mkdir()
        two.url = "file://" + str(two.directory)
        # The same archives, so that the entries pin the same digests.
        shutil.copytree(one.directory / "packages", two.directory / "packages")
        two.publish2(4, PACKAGES)
        configure2(target, two)
        result = target.run("update")
        assert (result.status, result.stdout, result.stderr) == (
            0, b"", fetched(two, 4) + verified(4)), str(result)
        got = outputs(target)
        url_one, url_two = one.url.encode(), two.url.encode()
        expected[("repo", "list")] = tuple(
            v.replace(url_one, url_two) if isinstance(v, bytes) else v
            for v in expected[("repo", "list")])
        assert got == expected
        assert sorted(os.listdir(cache_dir(target) / "4")) == [INDEX2, SIGNATURE2]
        snapshot = cache_dir(target) / "4"
        assert (snapshot / INDEX2).read_bytes() == \
            (two.directory / "snapshots/4" / INDEX2).read_bytes()
        assert oct(os.stat(snapshot / INDEX2).st_mode & 0o777) == "0o600"

    def test_length_not_declared(self, target, repository):
        # A stream whose frame does not say its length is counted, then read.
        repository.publish2(2, PACKAGES, content_size=False)
        configure2(target, repository)
        assert target.run("update").status == 0
        assert target.run("ls").stdout == (b"foo 1.2.0-r1 [main]\nlibbar 1.0.0-r2 [main]\n"
                                           b"baz 0.1.0-r1 [main]\n")


class TestConfiguration:
    @pytest.mark.parametrize("value", [0, 3, -1, "2", 2.5, True, None, [2]])
    def test_invalid_index(self, target, repository, value):
        repository.publish2(1, ["foo"])
        configure(target, repository, index=value)
        assert_fails(target.run("update"), "missing or invalid index")
        assert_fails(target.run("ls"), "missing or invalid index")

    def test_index_1_is_format_1(self, target, repository):
        repository.publish(1, ["foo"])
        configure(target, repository, index=1)
        assert target.run("update").status == 0
        assert sorted(os.listdir(cache_dir(target) / "1")) == ["index.json", "index.sig"]

    @pytest.mark.parametrize("configured", [1, 2])
    def test_other_format_refused(self, target, repository, configured):
        # Each format's files hold the other format's document, correctly signed.
        document = repository.index_document(1, ["foo"], format=3 - configured)
        if configured == 1:
            repository.publish(1, index=compact(document))
        else:
            repository.publish2(1, index=compact(document))
        configure(target, repository, index=configured)
        result = target.run("update")
        assert (result.status, result.stderr.splitlines()[-1]) == (
            1, failure_line(WRONG_INDEX).rstrip()), str(result)
        assert not state_file(target).exists()


def rle_bomb(length, *, declared) -> bytes:
    """A zstd frame of run-length blocks of spaces that decompresses to `length`
    bytes (a multiple of 128 KiB) from 4 bytes per 128 KiB, declaring its length
    in the frame header or not."""
    block = 128 * 1024
    header = struct.pack("<I", 0xFD2FB528)
    # Window 128 KiB (exponent 17); an 8-byte content size when declared.
    header += bytes([0xC0 if declared else 0x00, (17 - 10) << 3])
    if declared:
        header += struct.pack("<Q", length)
    count = length // block
    blocks = bytearray()
    for k in range(count):
        value = (1 if k == count - 1 else 0) | (1 << 1) | (block << 3)
        blocks += struct.pack("<I", value)[:3] + b" "
    return header + bytes(blocks)


def peak_run(target, *args):
    """Runs quarn; returns its status, standard error and peak resident memory in
    bytes."""
    argv = [str(binary()), "--root", str(target.root)] + list(args)
    with subprocess.Popen(argv, cwd=target.work, env=base_environment(None),
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE) as child:
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, stderr, usage.ru_maxrss * 1024


def memory_beyond_start(target, *args):
    """Runs quarn as peak_run does; returns its status, standard error and the
    peak memory it took beyond what a command that reads no index takes (the
    peak counts the forked test process before the binary started)."""
    _, _, baseline = peak_run(target, "repo", "list")
    status, stderr, peak = peak_run(target, *args)
    return status, stderr, max(0, peak - baseline)


def padded_index(repository, length) -> bytes:
    """A valid format 2 index of exactly `length` bytes: blank space before its
    closing brace."""
    document = repository.index_document(1, ["foo"], format=2)
    document["packages"] = [format2_entry(e) for e in document["packages"]]
    text = compact(document)
    return text[:-1] + b" " * (length - len(text)) + b"}"


class TestDecompression:
    @pytest.mark.parametrize("declared", [True, False], ids=["declared", "undeclared"])
    def test_bomb_behind_bad_signature(self, target, repository, declared):
        # Gigabytes behind a signature that does not verify: refused for the
        # signature, with nothing decompressed.
        bomb = rle_bomb(4 * 1024 * MiB, declared=declared)
        assert len(bomb) < 140 * 1024
        repository.publish2(1, compressed=bomb, signature=lambda good: "0" * 128)
        configure2(target, repository)
        status, stderr, extra = memory_beyond_start(target, "update")
        assert (status, stderr) == (1, fetched(repository, 1) + failure_line(SIGNATURE))
        assert extra < 8 * MiB

    @pytest.mark.parametrize("declared", [True, False], ids=["declared", "undeclared"])
    def test_bomb_behind_good_signature(self, target, repository, declared):
        bomb = rle_bomb(4 * 1024 * MiB, declared=declared)
        repository.publish2(1, compressed=bomb)
        configure2(target, repository)
        status, stderr, extra = memory_beyond_start(target, "update")
        download = cache_dir(target) / "index.download"
        assert (status, stderr) == (
            1, fetched(repository, 1) + failure_line(f"invalid or oversized file {download}"))
        assert extra < INDEX_LIMIT
        assert not state_file(target).exists()

    @pytest.mark.parametrize("declared", [True, False], ids=["declared", "undeclared"])
    def test_at_the_limit(self, target, repository, declared):
        # Exactly the limit is an index; one byte more is an oversized one.
        repository.publish2(1, index=padded_index(repository, INDEX_LIMIT),
                            content_size=declared)
        configure2(target, repository)
        assert target.run("update").status == 0
        assert target.run("ls").stdout == b"foo 1.0.0-r1 [main]\n"

        repository.publish2(2, index=padded_index(repository, INDEX_LIMIT + 1),
                            content_size=declared)
        download = cache_dir(target) / "index.download"
        assert_fails_after_fetch(target, repository, 2, f"invalid or oversized file {download}")
        assert state_file(target).read_text() == "1"

    def test_compressed_file_over_the_limit(self, target, repository):
        # Served bytes over the limit are refused as they are fetched. Random
        # bytes, as no compressor would make a file this large of a valid index.
        repository.publish2(1, compressed=os.urandom(INDEX_LIMIT + 1))
        configure2(target, repository)
        result = target.run("update")
        assert (result.status, result.stderr) == (
            1, fetched(repository, 1, ("current.json", INDEX2)) +
            failure_line("invalid local download")), str(result)

    @pytest.mark.parametrize("compressed", [
        pytest.param(b"not zstd at all", id="not-zstd"),
        pytest.param(lambda good: good[:-3], id="cut-short"),
        pytest.param(lambda good: good[:4] + bytes([good[4] ^ 0xFF]) + good[5:],
                     id="bad-header"),
    ])
    def test_invalid_compressed_data(self, target, repository, compressed):
        # Correctly signed bytes that are no complete zstd stream.
        good = zstd_compress(compact(repository.index_document(1, [], format=2)))
        data = compressed(good) if callable(compressed) else compressed
        repository.publish2(1, compressed=data)
        configure2(target, repository)
        assert_fails_after_fetch(target, repository, 1, "invalid compressed index")


def assert_fails_after_fetch(target, repository, generation, message):
    result = target.run("update")
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", fetched(repository, generation) + failure_line(message)), str(result)


def with_member(name, value):
    def change(entry):
        return dict(entry, **{name: value})
    return change


def without(name):
    def change(entry):
        return {k: v for k, v in entry.items() if k != name}
    return change


def duplicated(name):
    def change(entry):
        text = compact(entry)
        member = compact({name: entry[name]})[1:-1]
        return DuplicateText(text[:-1] + b"," + member + b"}")
    return change


class DuplicateText:
    def __init__(self, text):
        self.text = text


ENTRIES = [
    (with_member("manifest", PACKAGES[2]), "unsupported field manifest"),
    (with_member("files", []), "unsupported field files"),
    (with_member("format", 1), "unsupported field format"),
    (duplicated("nfiles"), "duplicate JSON field nfiles"),
    (duplicated("name"), "duplicate JSON field name"),
    (without("manifest_sha256"), "missing or invalid manifest_sha256"),
    (without("installed_size"), "missing or invalid installed_size"),
    (without("conflicts"), "expected array conflicts"),
    (with_member("name", "Foo"), "invalid package name"),
    (with_member("kind", "game"), "invalid package kind"),
    (with_member("manifest_sha256", "A" * 64), "invalid package manifest metadata"),
    (with_member("manifest_size", 0), "invalid package manifest metadata"),
    (with_member("manifest_size", 4194305), "invalid package manifest metadata"),
    (with_member("nfiles", 513), "too many package files"),
    (with_member("nfiles", -1), "missing or invalid nfiles"),
    (with_member("installed_size", 134217729), "invalid package manifest metadata"),
    (with_member("url", "packages/x.spkg"), "invalid package transport metadata"),
    (with_member("size", 1023), "invalid package transport metadata"),
]


class TestEntries:
    @pytest.mark.parametrize("change,message", ENTRIES,
                             ids=[message for _, message in ENTRIES])
    def test_refused(self, target, repository, change, message):
        # A one-file package: one file may be at most 128 MiB.
        package = manifest("foo", files=[the_file("bin/foo", 10)])
        document = repository.index_document(1, [package], format=2)
        entry = change(format2_entry(document["packages"][0]))
        if isinstance(entry, DuplicateText):
            text = compact(dict(document, packages=[])).replace(
                b'"packages":[]', b'"packages":[' + entry.text + b"]")
        else:
            text = compact(dict(document, packages=[entry]))
        repository.publish2(1, index=text)
        configure2(target, repository)
        assert_fails_after_fetch(target, repository, 1, message)

    def test_bounds_accepted(self, target, repository):
        def largest(entry):
            return dict(entry, nfiles=512, manifest_size=4194304,
                        installed_size=512 * 134217728)
        repository.publish2(1, ["foo"], entry_fields=largest)
        configure2(target, repository)
        assert target.run("update").status == 0


class TestCache:
    def test_immutable_snapshot(self, target, repository):
        repository.publish2(3, ["foo"])
        configure2(target, repository)
        assert target.run("update").status == 0
        cached = cache_dir(target) / "3" / INDEX2
        # The same generation again, with other (correctly signed) content.
        repository.publish2(3, ["foo", "bar"])
        assert_fails_after_fetch(target, repository, 3, "immutable snapshot changed")
        assert target.run("ls").stdout == b"foo 1.0.0-r1 [main]\n"

        # A changed cached byte fails every reading command on the signature.
        data = bytearray(cached.read_bytes())
        data[-1] ^= 1
        cached.write_bytes(bytes(data))
        assert_fails(target.run("ls"), SIGNATURE)
        assert_fails(target.run("search", "foo"), SIGNATURE)

    def test_same_generation_again(self, target, repository):
        snapshot = repository.publish2(3, ["foo"])
        configure2(target, repository)
        assert target.run("update").status == 0
        repository.publish2(3, compressed=snapshot.index)
        result = target.run("update")
        assert (result.status, result.stderr) == (0, fetched(repository, 3) + verified(3))

    def test_missing_cached_index(self, target, repository):
        repository.publish2(3, ["foo"])
        configure2(target, repository)
        assert target.run("update").status == 0
        cached = cache_dir(target) / "3" / INDEX2
        cached.unlink()
        assert_fails(target.run("ls"), f"read {cached}: No such file or directory")


class TestMirrors:
    def test_failover(self, target, make_repository):
        origin = make_repository("main")
        mirror = make_repository("main", signing_key=origin.signing_key)
        mirror.directory = target.aside / "mirror"
        mirror.directory.mkdir()
        mirror.url = "file://" + str(mirror.directory)
        # The origin's snapshot is signed by another key; the mirror's is good.
        origin.publish2(2, ["foo"], signature=lambda good: "0" * 128)
        mirror.publish2(2, ["foo"])
        configure2(target, origin, mirrors=[mirror.url])
        result = target.run("update")
        assert result.status == 0, str(result)
        assert result.stderr.endswith(fetched(mirror, 2) + verified(2))
        assert SIGNATURE.encode() in result.stderr
        assert target.run("ls").stdout == b"foo 1.0.0-r1 [main]\n"


class TestInstallPlanned:
    @pytest.mark.parametrize("command", [("install", "--dry-run", "foo"),
                                         ("upgrade", "--dry-run"),
                                         ("reinstall", "--dry-run", "libbar")])
    def test_dry_run_as_format_1(self, target, make_repository, command):
        """A dry run plans with the fetched manifests what format 1 plans with the
        index's, and changes nothing but the manifests kept in the cache."""
        write_installed(target, [installed_entry("libbar", "1.0.0-r1", source="main")])
        # A newer libbar, so that an upgrade has something to do.
        packages = ["foo", manifest("libbar", "1.0.0-r1"), manifest("libbar", "1.1.0-r1")]
        plans = {}
        for index in (1, 2):
            repository = make_repository()
            if index == 1:
                repository.publish(1, packages)
            else:
                repository.publish2(2, packages)
            configure(target, repository, index=index)
            assert target.run("update").status == 0
            before = tree_state(target)
            result = target.run(*command)
            assert result.status == 0, str(result)
            assert tree_state(target) == before
            plans[index] = (result.stdout, result.stderr.replace(b"Fetching ", b"").split(b"\n"))
        assert plans[1][0] == plans[2][0]
        fetched = [line for line in plans[2][1] if b"/manifests/" in line]
        assert fetched and [line for line in plans[2][1] if line not in fetched] == plans[1][1]

    def test_same_version_installed(self, target, repository):
        # The installed version is the one offered: an upgrade has nothing to
        # install, and says so.
        write_installed(target, [installed_entry("libbar", "1.0.0-r1", source="main")])
        repository.publish2(1, [manifest("libbar", "1.0.0-r1")])
        configure2(target, repository)
        assert target.run("update").status == 0
        before = tree_state(target, ignored=())
        result = target.run("ls", "--upgradable")
        assert (result.status, result.stdout) == (0, b""), str(result)
        result = target.run("upgrade", input="y\n")
        assert (result.status, result.stdout) == (0, b"Already up to date\n"), str(result)
        assert tree_state(target, ignored=()) == before
