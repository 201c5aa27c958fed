"""Installing from a format 2 repository: the client fetches the manifest each
index entry pins (manifests/<digest>.json), checks it against the signed
entry, keeps it in the repository's cache and plans with it; the archive's
manifest.json must be that manifest. The manifests and archives are written
with json and tarfile (support.repo, support.spkg), never with the binary."""
import hashlib

import pytest

from support import cache_dir, configure, failure_line, spkg
from support.repo import Repository, compact
from support.target import Target
from support.installed import INSTALLED_DB
from support.treestate import IGNORED, tree_state

MISMATCH = "manifest does not match index"

LIB_1 = spkg.package("libbar", "1.0.0-r1", {"lib/libbar.so": "bar one\n"}, kind="library")
LIB_2 = spkg.package("libbar", "1.1.0-r1", {"lib/libbar.so": "bar two\n",
                                            "usr/share/bar/notes": "notes\n"}, kind="library")
FOO = spkg.package("foo", "1.0.0-r1", {"bin/foo": "foo\n"}, depends=["libbar >=1.0.0-r1"])

# Each step: the packages offered, then the command run.
STEPS = [([FOO, LIB_1], ("install", "foo", "--yes")),
         ([FOO, LIB_2], ("upgrade", "--yes")),
         ([FOO, LIB_2], ("reinstall", "libbar", "--yes")),
         ([FOO, LIB_2], ("remove", "foo", "--yes")),
         ([FOO, LIB_2], ("install", "foo", "--yes"))]


def offer(target, repository, generation, packages, index, **publish):
    if index == 2:
        repository.publish2(generation, packages, **publish)
    else:
        repository.publish(generation, packages)
    configure(target, repository, index=index)
    result = target.run("update")
    assert result.status == 0, str(result)


def manifest_path(repository, m):
    return repository.directory / "manifests" / f"{hashlib.sha256(compact(m)).hexdigest()}.json"


def cached_manifest(target, m):
    return cache_dir(target) / "manifests" / f"{hashlib.sha256(compact(m)).hexdigest()}.json"


def assert_refused(result, message=MISMATCH):
    """Exit status 1, nothing on standard output, the failure line last."""
    assert (result.status, result.stdout) == (1, b""), str(result)
    assert result.stderr.endswith(failure_line(message)), str(result)


def live_state(target):
    """The tree and installed database, without the repository's configuration
    and update state (which name the repository's place and format)."""
    state = tree_state(target, ignored=IGNORED + ("etc/quarn",))
    return {path: value for path, value in state.items()
            if not path.startswith("var/lib/quarn/") or path == INSTALLED_DB}


class TestSameAsFormat1:
    def test_steps_equal(self, tmp_path):
        """The same operations from a format 1 and a format 2 repository leave the
        same trees and databases after every step."""
        states = {}
        for index in (1, 2):
            (tmp_path / str(index)).mkdir()
            target = Target(tmp_path / str(index))
            repository = Repository(target.aside / "repo-main", archive=spkg.archive)
            states[index] = []
            for generation, (packages, command) in enumerate(STEPS, 1):
                offer(target, repository, generation, packages, index)
                result = target.run(*command)
                assert result.status == 0, str(result)
                states[index].append((result.stdout, live_state(target)))
        assert states[1] == states[2]
        # The last install left foo and libbar 1.1 on the live tree.
        assert (target.root / "bin/foo").read_bytes() == b"foo\n"
        assert (target.root / "usr/share/bar/notes").read_bytes() == b"notes\n"

    def test_manifest_kept_in_cache(self, target):
        repository = Repository(target.aside / "repo-main", archive=spkg.archive)
        offer(target, repository, 1, [LIB_1], 2)
        result = target.run("install", "libbar", "--yes")
        assert result.status == 0, str(result)
        assert f"Fetching {repository.url}/manifests/".encode() in result.stderr
        assert cached_manifest(target, LIB_1).read_bytes() == compact(LIB_1)
        # Served no more: the cached copy is used, for the plan and the archive.
        manifest_path(repository, LIB_1).unlink()
        result = target.run("reinstall", "libbar", "--yes")
        assert result.status == 0, str(result)
        assert b"/manifests/" not in result.stderr

    @pytest.mark.parametrize("damaged", [b"{}", compact(LIB_1) + b" " * 4096],
                             ids=["other", "longer"])
    def test_damaged_cached_copy_fetched_again(self, target, damaged):
        repository = Repository(target.aside / "repo-main", archive=spkg.archive)
        offer(target, repository, 1, [LIB_1], 2)
        cached = cached_manifest(target, LIB_1)
        cached.parent.mkdir(parents=True)
        cached.write_bytes(damaged)
        result = target.run("install", "libbar", "--yes")
        assert result.status == 0, str(result)
        assert cached.read_bytes() == compact(LIB_1)


class TestMirrors:
    @pytest.mark.parametrize("damage", ["missing", "other-digest"])
    def test_origin_fails_over(self, target, make_repository, damage):
        origin = make_repository("main", archive=spkg.archive)
        mirror = make_repository("main", signing_key=origin.signing_key, archive=spkg.archive)
        mirror.directory = target.aside / "mirror"
        mirror.directory.mkdir()
        mirror.url = "file://" + str(mirror.directory)
        origin.publish2(1, [LIB_1], manifests=damage != "missing")
        if damage != "missing":
            manifest_path(origin, LIB_1).write_bytes(compact(LIB_1)[:-2] + b"X}")
        mirror.publish2(1, [LIB_1])
        configure(target, origin, index=2, mirrors=[mirror.url])
        assert target.run("update").status == 0
        result = target.run("install", "libbar", "--yes")
        assert result.status == 0, str(result)
        assert f"Fetching {mirror.url}/manifests/".encode() in result.stderr
        assert f"Source {origin.url} failed: ".encode() in result.stderr
        assert (target.root / "lib/libbar.so").read_bytes() == b"bar one\n"


def pinning(repository, m):
    """entry_fields for publish2: the entry pins (and the repository serves) the
    manifest m instead of its own, its other members unchanged."""
    text = compact(m)
    (repository.directory / "manifests").mkdir(exist_ok=True)
    manifest_path(repository, m).write_bytes(text)

    def change(entry):
        entry.update(manifest_sha256=hashlib.sha256(text).hexdigest(), manifest_size=len(text))
        return entry
    return change


class TestRefused:
    @pytest.mark.parametrize("text,message", [
        # Longer than pinned: the download stops at the pinned length.
        (lambda m: compact(m) + b" ", "invalid local download"),
        (lambda m: compact(m)[:-2] + b"X}", MISMATCH),  # same length, other digest
        (lambda m: compact(m)[:-1], MISMATCH),          # shorter
    ], ids=["longer", "other-digest", "shorter"])
    def test_served_manifest_not_pinned(self, target, text, message):
        repository = Repository(target.aside / "repo-main", archive=spkg.archive)
        offer(target, repository, 1, [LIB_1], 2)
        manifest_path(repository, LIB_1).write_bytes(text(LIB_1))
        before = tree_state(target)
        result = target.run("install", "libbar", "--yes")
        assert_refused(result, message)
        assert tree_state(target) == before
        assert not (target.root / "lib/libbar.so").exists()

    @pytest.mark.parametrize("field,value", [
        ("name", "libbaz"), ("version", "1.0.0-r2"), ("description", "another"),
        ("kind", "tool"), ("arch", "aarch64"), ("abi", "other-abi"), ("depends", ["foo"]),
        ("conflicts", ["foo"]),
        ("files", LIB_2["files"]),                      # nfiles and installed_size differ
        ("files", [dict(LIB_1["files"][0], size=LIB_1["files"][0]["size"] + 1)]),
    ], ids=lambda value: value if isinstance(value, str) else None)
    def test_fields_differ(self, target, field, value):
        """The pinned manifest says otherwise than the signed entry about one field."""
        repository = Repository(target.aside / "repo-main", archive=spkg.archive)
        other = dict(LIB_1)
        other[field] = value
        offer(target, repository, 1, [LIB_1], 2, entry_fields=pinning(repository, other))
        before = tree_state(target)
        result = target.run("install", "libbar", "--yes")
        assert_refused(result)
        assert tree_state(target) == before

    def test_archive_manifest_differs(self, target):
        # The archive's manifest.json says the same but in other bytes.
        text = compact(LIB_1).replace(b'"name":', b'"name" :')
        repository = Repository(target.aside / "repo-main",
                                archive=lambda m: spkg.archive(m, manifest_member=text))
        offer(target, repository, 1, [LIB_1], 2)
        before = tree_state(target)
        result = target.run("install", "libbar", "--yes")
        # Refused while staging, before the live tree changed.
        assert result.status == 1 and failure_line(MISMATCH) in result.stderr, str(result)
        assert tree_state(target) == before
