"""quarn-repo: its keys, archives and repositories, read back by independent
readers (PyNaCl, Python's tarfile and json, GNU tar) and by quarn itself, and
its refusals, which must leave nothing behind."""
import datetime
import fcntl
import hashlib
import io
import json
import os
import re
import stat
import tarfile
import time
from pathlib import Path

import nacl.signing
import pytest

from toolsupport import REPO_ROOT, run

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
# A payload path long enough that its member name needs the USTAR prefix field.
LONG_PATH = "usr/share/hello/" + "d" * 60 + "/" + "f" * 50 + ".txt"


# ---- fixtures built with json and plain file writes ----

def default_files(name):
    """(path, content or None for a directory, mode, config) of a small tool."""
    return [
        (f"bin/{name}", b"#!/bin/sh\necho hello\n", 0o755, False),
        (f"etc/{name}.conf", b"greeting=Hello\n", 0o644, True),
        (f"usr/share/{name}", None, 0o755, False),
        (f"usr/share/{name}/data.txt", b"some data\n", 0o644, False),
        (f"usr/libexec/{name}", None, 0o700, False),
        (f"usr/libexec/{name}/helper", b"\x7fELF not really\x00\x01", 0o750, False),
        (f"usr/share/{name}/empty", b"", 0o600, False),
    ]


def make_package(top, name="hello", version="1.0.0-r1", files=None, depends=(), kind="tool",
                 description=None):
    """Writes top/manifest.json (file entries without size and sha256) and
    top/payload; returns (manifest path, payload path, manifest object)."""
    top = Path(top)
    payload = top / "payload"
    payload.mkdir(parents=True, exist_ok=True)
    entries = []
    for path, content, mode, config in default_files(name) if files is None else files:
        target = payload / path
        if content is None:
            target.mkdir(parents=True, exist_ok=True)
            entries.append({"path": path, "type": "directory", "mode": mode, "config": config})
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)
            entries.append({"path": path, "type": "file", "mode": mode, "config": config})
    manifest = {"format": 1, "name": name, "version": version,
                "description": description or f"the {name} package", "kind": kind,
                "arch": "x86_64", "abi": "talvenix-x86_64-v1", "depends": list(depends),
                "conflicts": [], "files": entries}
    (top / "manifest.json").write_text(json.dumps(manifest, indent=1))
    # Payload modes on disk do not matter to pack (the manifest's count), except
    # for the set-id and sticky bits; directories must stay searchable here.
    return top / "manifest.json", payload, manifest


def keygen(bindir, base):
    result = run([bindir / "quarn-repo", "keygen", base])
    assert result.returncode == 0, result
    return Path(f"{base}.key"), Path(f"{base}.pub")


def pack(bindir, top, out, **package):
    manifest, payload, _ = make_package(top, **package)
    result = run([bindir / "quarn-repo", "pack", "--manifest", manifest, "--payload", payload,
                  "-o", out])
    assert result.returncode == 0, result
    return Path(out)


def publish(bindir, repo, key, *archives, repo_id="demo", options=()):
    result = run([bindir / "quarn-repo", "publish", repo, "--id", repo_id, "--key", key,
                  *options, *archives])
    assert result.returncode == 0, result
    return result


def library(bindir, tmp_path):
    """libgreet 1.0.0-r1 with one library file."""
    return pack(bindir, tmp_path / "lib", tmp_path / "libgreet.spkg", name="libgreet",
                kind="library", files=[("usr/lib/libgreet.so.1", b"greet 1\n", 0o644, False)])


def library_and_two_hellos(bindir, tmp_path):
    """libgreet 1.0.0-r1, and hello 1.0.0-r1 and 1.1.0-r1 whose bin/hello differ."""
    hello1 = pack(bindir, tmp_path / "h1", tmp_path / "h1.spkg",
                  files=[("bin/hello", b"#!/bin/sh\necho 1.0\n", 0o755, False)])
    hello2 = pack(bindir, tmp_path / "h2", tmp_path / "h2.spkg", version="1.1.0-r1",
                  files=[("bin/hello", b"#!/bin/sh\necho 1.1\n", 0o755, False)])
    return library(bindir, tmp_path), hello1, hello2


def tree(top):
    """Every object below top: relative path -> (kind, permission bits, content)."""
    top = Path(top)
    found = {}
    for directory, subdirs, files in os.walk(top):
        for entry in subdirs + files:
            full = Path(directory, entry)
            st = full.lstat()
            content = full.read_bytes() if stat.S_ISREG(st.st_mode) else None
            found[str(full.relative_to(top))] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                 content)
    return found


def assert_same_tree(before, after):
    """Compares two results of tree, naming the paths that differ."""
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(p for p in set(before) & set(after) if before[p] != after[p])
    assert (added, removed, changed) == ([], [], []), \
        f"added {added}, removed {removed}, changed {changed}"


def index_of(repo, generation):
    raw = (Path(repo) / "snapshots" / str(generation) / "index.json").read_bytes()
    return raw, json.loads(raw)


def one_failure_line(result, fragment):
    assert result.returncode == 1, result
    assert result.stdout == "", result
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quarn-repo: "), result
    assert fragment in lines[0], result


class Target:
    """A target root for quarn that trusts one file:// repository."""

    def __init__(self, bindir, top, repo, pub, repo_id="demo"):
        self.bindir = bindir
        self.root = Path(top)
        (self.root / "etc/quarn/repos").mkdir(parents=True)
        (self.root / "etc/quarn/keys").mkdir(parents=True)
        (self.root / "etc/quarn/keys" / f"{repo_id}.pub").write_bytes(Path(pub).read_bytes())
        (self.root / "etc/quarn/repos" / f"{repo_id}.json").write_text(json.dumps({
            "enabled": True, "official": False, "id": repo_id, "url": f"file://{repo}",
            "key": repo_id, "prefix": "", "priority": 100, "min_generation": 0}))

    def quarn(self, *args):
        return run([self.bindir / "quarn", "--root", self.root, *args])


# ---- keys ----

def test_keygen_writes_a_secret_seed_and_its_public_key(bindir, tmp_path):
    result = run([bindir / "quarn-repo", "keygen", tmp_path / "demo"])
    assert result.returncode == 0, result
    key, pub = tmp_path / "demo.key", tmp_path / "demo.pub"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    seed_hex = key.read_text()
    pub_text = pub.read_text()
    assert len(seed_hex) == 65 and seed_hex.endswith("\n")
    assert len(pub_text) == 65 and pub_text.endswith("\n")
    assert pub_text[:64] == pub_text[:64].lower()
    seed = bytes.fromhex(seed_hex[:64])
    assert nacl.signing.SigningKey(seed).verify_key.encode().hex() == pub_text[:64]
    assert seed_hex[:64] not in result.stdout + result.stderr
    assert not list(tmp_path.glob("*.tmp"))

    second = run([bindir / "quarn-repo", "keygen", tmp_path / "other"])
    assert (tmp_path / "other.key").read_text() != seed_hex, "two keys from one seed"
    assert second.returncode == 0


@pytest.mark.parametrize("existing", ["demo.key", "demo.pub", "both"])
def test_keygen_never_overwrites_a_key(bindir, tmp_path, existing):
    names = ["demo.key", "demo.pub"] if existing == "both" else [existing]
    for name in names:
        (tmp_path / name).write_text(f"old {name}\n")
    before = tree(tmp_path)
    result = run([bindir / "quarn-repo", "keygen", tmp_path / "demo"])
    one_failure_line(result, "refusing to overwrite")
    assert_same_tree(before, tree(tmp_path))


# ---- archives ----

def test_pack_archive_reads_back_with_tarfile_and_gnu_tar(bindir, tmp_path):
    files = default_files("hello") + [(LONG_PATH, b"deep\n", 0o644, False)]
    manifest_file, payload, source = make_package(tmp_path / "src", files=files,
                                                  depends=["libgreet >=1.0.0-r1"])
    out = tmp_path / "hello.spkg"
    result = run([bindir / "quarn-repo", "pack", "--manifest", manifest_file, "--payload", payload,
                  "-o", out])
    assert result.returncode == 0, result
    data = out.read_bytes()
    assert len(data) % 512 == 0 and data[-1024:] == bytes(1024)

    expected = ["manifest.json"] + [
        "payload/" + path for path, *_ in files]
    with tarfile.open(out, "r:") as archive:
        members = archive.getmembers()
        assert [m.name for m in members] == expected
        for m in members:
            assert (m.uid, m.gid) == (0, 0), m.name
            header = data[m.offset:m.offset + 512]
            assert header[257:263] == b"ustar\x00", m.name
            assert header[156:157] in (b"0", b"5"), m.name
        manifest = json.loads(archive.extractfile(members[0]).read())
        assert members[0].isfile()
        by_name = {m.name: m for m in members}
        for (path, content, mode, _), entry in zip(files, manifest["files"]):
            member = by_name["payload/" + path]
            assert member.mode == mode, path
            if content is None:
                assert member.isdir() and member.size == 0, path
                assert (entry["size"], entry["sha256"]) == (0, EMPTY_SHA256), path
            else:
                assert member.isfile(), path
                assert archive.extractfile(member).read() == content, path
                assert entry["size"] == len(content), path
                assert entry["sha256"] == hashlib.sha256(content).hexdigest(), path
    # The manifest keeps every member as written and adds sizes and digests.
    for key in ("format", "name", "version", "description", "kind", "arch", "abi", "depends",
                "conflicts"):
        assert manifest[key] == source[key], key
    assert [{k: e[k] for k in ("path", "type", "mode", "config")} for e in manifest["files"]] \
        == source["files"]

    listing = run(["tar", "--numeric-owner", "-tvf", out])
    assert listing.returncode == 0 and listing.stderr == "", listing
    rows = [line.split(None, 5) for line in listing.stdout.splitlines()]
    gnu_names = [row[5].rstrip("/") for row in rows]
    assert gnu_names == expected
    for row, (path, content, mode, _) in zip(rows[1:], files):
        kind = "d" if content is None else "-"
        assert row[0] == kind + stat.filemode(mode)[1:], path
        assert row[1] == "0/0", path

    extracted = tmp_path / "gnu"
    extracted.mkdir()
    unpacked = run(["tar", "-xf", out, "-C", extracted, "--no-same-owner"])
    assert unpacked.returncode == 0, unpacked
    for path, content, mode, _ in files:
        if content is not None:
            assert (extracted / "payload" / path).read_bytes() == content, path


def test_round_trip_through_quarn(bindir, tmp_path):
    key, pub = keygen(bindir, tmp_path / "demo")
    seed_hex = key.read_text()[:64]
    lib_files = [("usr/lib/libgreet.so.1", b"greet 1\n", 0o644, False),
                 ("lib/greet", None, 0o755, False),
                 ("lib/greet/phrases", b"Hello\n", 0o644, False)]
    hello_files = default_files("hello") + [(LONG_PATH, b"deep\n", 0o644, False)]
    lib = pack(bindir, tmp_path / "lib", tmp_path / "libgreet.spkg", name="libgreet",
               kind="library", files=lib_files)
    hello = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg", files=hello_files,
                 depends=["libgreet >=1.0.0-r1,<2.0.0-r0"])
    repo = tmp_path / "repo"
    before = time.time()
    result = run([bindir / "quarn-repo", "publish", repo, "--id", "demo", "--key", key, lib, hello])
    assert result.returncode == 0, result
    assert seed_hex not in result.stdout + result.stderr

    assert json.loads((repo / "current.json").read_text()) == {"format": 1, "generation": 1}
    raw, index = index_of(repo, 1)
    signature = (repo / "snapshots/1/index.sig").read_bytes()
    assert len(signature) == 128 and signature == signature.lower()
    verify_key = nacl.signing.VerifyKey(bytes.fromhex(pub.read_text().strip()))
    verify_key.verify(raw, bytes.fromhex(signature.decode()))
    with pytest.raises(nacl.exceptions.BadSignatureError):
        verify_key.verify(raw + b" ", bytes.fromhex(signature.decode()))

    assert set(index) == {"format", "repo", "generation", "created", "expires", "packages"}
    assert (index["format"], index["repo"], index["generation"]) == (1, "demo", 1)
    assert int(before) <= index["created"] <= time.time()
    assert index["expires"] - index["created"] == 30 * 86400
    assert [e["manifest"]["name"] for e in index["packages"]] == ["libgreet", "hello"]
    for entry, archive in zip(index["packages"], (lib, hello)):
        assert set(entry) == {"manifest", "sha256", "size", "url"}
        data = archive.read_bytes()
        digest = hashlib.sha256(data).hexdigest()
        assert (entry["sha256"], entry["size"], entry["url"]) == \
            (digest, len(data), f"packages/{digest}.spkg")
        assert (repo / entry["url"]).read_bytes() == data
        with tarfile.open(archive) as tar:
            assert entry["manifest"] == json.loads(tar.extractfile("manifest.json").read())

    target = Target(bindir, tmp_path / "root", repo, pub)
    update = target.quarn("update")
    assert update.returncode == 0, update
    assert "Repository demo: generation 1 verified" in update.stderr
    install = target.quarn("install", "hello", "--yes")
    assert install.returncode == 0, install
    assert "Transaction complete" in install.stdout
    verify = target.quarn("verify")
    assert verify.returncode == 0, verify
    assert verify.stdout.splitlines() == ["hello 1.0.0-r1 checked", "libgreet 1.0.0-r1 checked"]
    for path, content, mode, _ in hello_files + lib_files:
        installed = target.root / path
        st = installed.lstat()
        assert stat.S_IMODE(st.st_mode) == mode, path
        if content is None:
            assert stat.S_ISDIR(st.st_mode), path
        else:
            assert installed.read_bytes() == content, path


@pytest.mark.parametrize("option, lifetime", [
    (None, 30 * 86400), ("3600", 3600), ("45s", 45), ("90m", 5400), ("12h", 43200),
    ("30d", 30 * 86400)])
def test_publish_sets_the_lifetime(bindir, tmp_path, option, lifetime):
    key, _ = keygen(bindir, tmp_path / "demo")
    archive = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    publish(bindir, tmp_path / "repo", key, archive,
            options=["--expires", option] if option else [])
    _, index = index_of(tmp_path / "repo", 1)
    assert index["expires"] - index["created"] == lifetime


def test_publish_carries_entries_over_and_replaces_a_republished_version(bindir, tmp_path):
    key, pub = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    lib = pack(bindir, tmp_path / "lib1", tmp_path / "lib1.spkg", name="libgreet", kind="library",
               files=[("usr/lib/libgreet.so.1", b"greet 1\n", 0o644, False)])
    hello1 = pack(bindir, tmp_path / "h1", tmp_path / "h1.spkg")
    publish(bindir, repo, key, lib, hello1)
    first = tree(repo / "snapshots/1")

    hello2 = pack(bindir, tmp_path / "h2", tmp_path / "h2.spkg", version="1.1.0-r1",
                  files=[("bin/hello", b"#!/bin/sh\necho 1.1\n", 0o755, False)])
    publish(bindir, repo, key, hello2)
    assert json.loads((repo / "current.json").read_text())["generation"] == 2
    assert_same_tree(first, tree(repo / "snapshots/1"))
    _, index = index_of(repo, 2)
    assert [(e["manifest"]["name"], e["manifest"]["version"]) for e in index["packages"]] == \
        [("libgreet", "1.0.0-r1"), ("hello", "1.0.0-r1"), ("hello", "1.1.0-r1")]

    target = Target(bindir, tmp_path / "root", repo, pub)
    assert target.quarn("update").returncode == 0
    assert target.quarn("install", "hello", "--yes").returncode == 0
    assert (target.root / "bin/hello").read_bytes() == b"#!/bin/sh\necho 1.1\n"

    # The same name and version again, with other content: one entry, the new one.
    rebuilt = pack(bindir, tmp_path / "h3", tmp_path / "h3.spkg", version="1.1.0-r1",
                   files=[("bin/hello", b"#!/bin/sh\necho 1.1 fixed\n", 0o755, False)])
    publish(bindir, repo, key, rebuilt)
    _, index = index_of(repo, 3)
    versions = [(e["manifest"]["name"], e["manifest"]["version"]) for e in index["packages"]]
    assert sorted(versions) == [("hello", "1.0.0-r1"), ("hello", "1.1.0-r1"),
                                ("libgreet", "1.0.0-r1")]
    [entry] = [e for e in index["packages"] if e["manifest"]["version"] == "1.1.0-r1"]
    assert entry["sha256"] == hashlib.sha256(rebuilt.read_bytes()).hexdigest()
    update = target.quarn("update")
    assert "Repository demo: generation 3 verified" in update.stderr, update
    reinstall = target.quarn("reinstall", "hello", "--yes")
    assert reinstall.returncode == 0, reinstall
    assert (target.root / "bin/hello").read_bytes() == b"#!/bin/sh\necho 1.1 fixed\n"

    # An explicit generation may skip ahead; the next one follows it.
    publish(bindir, repo, key, lib, options=["--generation", "7"])
    publish(bindir, repo, key, lib)
    assert json.loads((repo / "current.json").read_text())["generation"] == 8
    assert sorted(p.name for p in (repo / "snapshots").iterdir()) == ["1", "2", "3", "7", "8"]
    update = target.quarn("update")
    assert "Repository demo: generation 8 verified" in update.stderr, update


# ---- refusals of pack ----

def served_files(top):
    """Every regular file below top: relative path -> (inode, modification time, content)."""
    found = {}
    for directory, _, files in os.walk(top):
        for entry in files:
            full = Path(directory, entry)
            st = full.lstat()
            found[str(full.relative_to(top))] = (st.st_ino, st.st_mtime_ns, full.read_bytes())
    return found


def test_publish_changes_no_served_file_but_the_pointer(bindir, tmp_path):
    # A cache may keep snapshots/ and packages/ for ever: a later publication
    # must only add files there, and replace current.json alone.
    key, _ = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    hello1 = pack(bindir, tmp_path / "h1", tmp_path / "h1.spkg")
    publish(bindir, repo, key, hello1)
    before = served_files(repo)
    hello2 = pack(bindir, tmp_path / "h2", tmp_path / "h2.spkg", version="1.1.0-r1",
                  files=[("bin/hello", b"#!/bin/sh\necho 1.1\n", 0o755, False)])
    publish(bindir, repo, key, hello1, hello2)  # the stored archive is published again
    after = served_files(repo)
    digest = hashlib.sha256(hello2.read_bytes()).hexdigest()
    assert sorted(set(after) - set(before)) == \
        [f"packages/{digest}.spkg", "snapshots/2/index.json", "snapshots/2/index.sig"]
    changed = sorted(p for p in before if after.get(p) != before[p])
    assert changed == ["current.json"]
    assert json.loads(after["current.json"][2]) == {"format": 1, "generation": 2}
    assert sorted(os.listdir(repo)) == ["current.json", "packages", "snapshots"]
    assert sorted(os.listdir(repo / "snapshots")) == ["1", "2"]


def symlink_listed(top):
    target = top / "payload/usr/share/hello/data.txt"
    target.unlink()
    target.symlink_to("../../../bin/hello")


def symlink_unlisted(top):
    (top / "payload/usr/share/hello/link").symlink_to("data.txt")


def fifo_listed(top):
    target = top / "payload/usr/share/hello/data.txt"
    target.unlink()
    os.mkfifo(target)


def fifo_unlisted(top):
    os.mkfifo(top / "payload/usr/share/hello/pipe")


def device_unlisted(top):
    try:
        os.mknod(top / "payload/usr/share/hello/null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("cannot make a device node here")


def add_entry(path, content=b"x\n", mode=0o644, config=False):
    def change(top):
        manifest = json.loads((top / "manifest.json").read_text())
        manifest["files"].append({"path": path, "type": "file", "mode": mode, "config": config})
        (top / "manifest.json").write_text(json.dumps(manifest))
        target = top / "payload" / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)
    return change


def set_mode_on_disk(path, mode):
    def change(top):
        os.chmod(top / "payload" / path, mode)
    return change


def set_manifest(path, **members):
    def change(top):
        manifest = json.loads((top / "manifest.json").read_text())
        for entry in manifest["files"]:
            if entry["path"] == path:
                entry.update(members)
        (top / "manifest.json").write_text(json.dumps(manifest))
    return change


def stray_file(top):
    (top / "payload/usr/share/hello/stray.txt").write_text("not listed\n")


def missing_file(top):
    (top / "payload/usr/share/hello/data.txt").unlink()


PACK_REFUSALS = [
    ("symlink listed as a file", symlink_listed, "link or special file"),
    ("symlink not listed", symlink_unlisted, "link or special file"),
    ("fifo listed as a file", fifo_listed, "link or special file"),
    ("fifo not listed", fifo_unlisted, "link or special file"),
    ("device not listed", device_unlisted, "link or special file"),
    ("path under usr/bin", add_entry("usr/bin/x"), "forbidden package path usr/bin/x"),
    ("path under var", add_entry("var/x"), "forbidden package path var/x"),
    ("path under boot", add_entry("boot/x"), "forbidden package path boot/x"),
    ("path with ..", add_entry("usr/share/../x"), "forbidden package path usr/share/../x"),
    ("protected etc/quarn", add_entry("etc/quarn/repos/evil.json"),
     "protected path etc/quarn/repos/evil.json"),
    ("protected etc/dropbear", add_entry("etc/dropbear/authorized_keys"),
     "protected path etc/dropbear/authorized_keys"),
    ("protected etc/shadow", add_entry("etc/shadow"), "protected path etc/shadow"),
    ("set-user-id file", set_mode_on_disk("bin/hello", 0o4755), "set-id"),
    ("set-group-id directory", set_mode_on_disk("usr/share/hello", 0o2755), "set-id"),
    ("sticky directory", set_mode_on_disk("usr/share/hello", 0o1755), "set-id"),
    ("mode above 0777", set_manifest("bin/hello", mode=0o4755), "unsafe permissions"),
    ("config outside etc", set_manifest("usr/share/hello/data.txt", config=True),
     "config outside etc"),
    ("file listed as a directory", set_manifest("usr/share/hello/data.txt", type="directory"),
     "is not a directory"),
    ("link type", set_manifest("usr/share/hello/data.txt", type="symlink"),
     "unsupported payload type symlink"),
    ("unlisted payload file", stray_file, "usr/share/hello/stray.txt is not listed"),
    ("listed file missing", missing_file, "usr/share/hello/data.txt"),
]


@pytest.mark.parametrize("change, fragment", [case[1:] for case in PACK_REFUSALS],
                         ids=[case[0] for case in PACK_REFUSALS])
def test_pack_refusals_leave_no_file(bindir, tmp_path, change, fragment):
    top = tmp_path / "src"
    make_package(top)
    change(top)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    result = run([bindir / "quarn-repo", "pack", "--manifest", top / "manifest.json",
                  "--payload", top / "payload", "-o", out_dir / "hello.spkg"])
    one_failure_line(result, fragment)
    assert list(out_dir.iterdir()) == []


def test_pack_of_a_file_too_large_for_a_package(bindir, tmp_path):
    """A payload file one byte over 128 MiB (sparse, so nothing is written): the line
    before the refusal states the limit."""
    top = tmp_path / "src"
    make_package(top)
    data = top / "payload/usr/share/hello/data.txt"
    with open(data, "r+b") as f:
        f.truncate(134217729)
    out = tmp_path / "hello.spkg"
    result = run([bindir / "quarn-repo", "pack", "--manifest", top / "manifest.json",
                  "--payload", top / "payload", "-o", out])
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "Payload usr/share/hello/data.txt is 134217729 bytes; a package holds at most "
        f"128 MiB\nquarn-repo: invalid or oversized file {data}\n"), result
    assert not out.exists()


def test_failed_pack_keeps_an_older_archive_of_that_name(bindir, tmp_path):
    out = tmp_path / "hello.spkg"
    out.write_bytes(b"an older archive")
    top = tmp_path / "src"
    make_package(top)
    stray_file(top)
    result = run([bindir / "quarn-repo", "pack", "--manifest", top / "manifest.json",
                  "--payload", top / "payload", "-o", out])
    one_failure_line(result, "is not listed")
    assert out.read_bytes() == b"an older archive"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.spkg", "src"]


# ---- refusals of publish ----

def tarfile_archive(path, members, format=tarfile.USTAR_FORMAT):
    """An archive written by Python's tarfile: members are (name, data or None)."""
    with tarfile.open(path, "w", format=format) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.uid = info.gid = 0
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
    return path


def hello_manifest(content):
    return json.dumps({
        "format": 1, "name": "hello", "version": "2.0.0-r1", "description": "d", "kind": "tool",
        "arch": "x86_64", "abi": "talvenix-x86_64-v1", "depends": [], "conflicts": [],
        "files": [{"path": "bin/hello", "type": "file", "size": len(content),
                   "sha256": hashlib.sha256(content).hexdigest(), "mode": 420,
                   "config": False}]}).encode()


def broken_archive(kind):
    def make(bindir, tmp_path, good):
        path = tmp_path / f"{kind}.spkg"
        data = good.read_bytes()
        if kind == "truncated":
            path.write_bytes(data[:-1024])
        elif kind == "not-an-archive":
            path.write_bytes(b"This is not a package archive.\n".ljust(512, b"-") * 8)
        elif kind == "flipped":
            # One byte of the first payload member's data.
            with tarfile.open(good) as tar:
                member = tar.getmembers()[1]
            spoilt = bytearray(data)
            spoilt[member.offset_data] ^= 1
            path.write_bytes(bytes(spoilt))
        elif kind == "gnu-format":
            content = b"#!/bin/sh\n"
            tarfile_archive(path, [("manifest.json", hello_manifest(content)),
                                   ("payload/bin/hello", content)], tarfile.GNU_FORMAT)
        elif kind == "manifest-second":
            content = b"#!/bin/sh\n"
            tarfile_archive(path, [("payload/bin/hello", content),
                                   ("manifest.json", hello_manifest(content))])
        elif kind == "undeclared-member":
            content = b"#!/bin/sh\n"
            tarfile_archive(path, [("manifest.json", hello_manifest(content)),
                                   ("payload/bin/hello", content),
                                   ("payload/bin/extra", b"extra\n")])
        return [path]
    return make


def good_then_broken(bindir, tmp_path, good):
    fresh = pack(bindir, tmp_path / "fresh", tmp_path / "fresh.spkg", name="fresh")
    return [fresh] + broken_archive("truncated")(bindir, tmp_path, good)


def missing_archive(bindir, tmp_path, good):
    return [tmp_path / "missing.spkg"]


def tar_package(path, name, version="1.0.0-r1", directories=(), padding=0):
    """A package archive written by Python's tarfile: a manifest (with `padding`
    spaces after its opening brace) and one directory member per path of
    directories (mode 0755)."""
    files = [{"path": d, "type": "directory", "size": 0, "sha256": EMPTY_SHA256, "mode": 0o755,
              "config": False} for d in directories]
    manifest = json.dumps({
        "format": 1, "name": name, "version": version, "description": "d", "kind": "tool",
        "arch": "x86_64", "abi": "talvenix-x86_64-v1", "depends": [], "conflicts": [],
        "files": files}, separators=(",", ":")).encode()
    manifest = b"{" + b" " * padding + manifest[1:]
    return tarfile_archive(path, [("manifest.json", manifest)] +
                           [("payload/" + d, None) for d in directories])


# Packages a client holds from all its repositories together.
AVAILABLE_CAPACITY = 65536


def grow_repository(repo, key, count):
    """Writes the next generation of repo as publish would, signed with key: the
    current entries and `count` more, of packages filler0, filler1, ... whose
    archives are never read (none is written). It stands in for publishing that
    many archives, which would take far longer."""
    current = json.loads((repo / "current.json").read_text())["generation"]
    index = json.loads((repo / "snapshots" / str(current) / "index.json").read_bytes())
    index["generation"] = current + 1
    for k in range(count):
        digest = hashlib.sha256(f"filler{k}".encode()).hexdigest()
        manifest = {"format": 1, "name": f"filler{k}", "version": "1.0.0-r1", "description": "d",
                    "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1",
                    "depends": [], "conflicts": [], "files": []}
        index["packages"].append({"manifest": manifest, "sha256": digest, "size": 2048,
                                  "url": f"packages/{digest}.spkg"})
    text = json.dumps(index, separators=(",", ":")).encode()
    seed = bytes.fromhex(Path(key).read_text()[:64])
    snapshot = repo / "snapshots" / str(current + 1)
    snapshot.mkdir()
    (snapshot / "index.json").write_bytes(text)
    (snapshot / "index.sig").write_text(nacl.signing.SigningKey(seed).sign(text).signature.hex())
    (repo / "current.json").write_text(f'{{"format":1,"generation":{current + 1}}}\n')


def more_than_clients_hold(bindir, tmp_path, good):
    # The repository holds one entry already, and as many more as make it full
    # but one after generation 4: two more archives make one too many.
    grow_repository(tmp_path / "repo", tmp_path / "demo.key", AVAILABLE_CAPACITY - 2)
    return [tar_package(tmp_path / f"p{k}.spkg", f"p{k}") for k in range(2)]


def index_over_its_limit(bindir, tmp_path, good):
    # Manifests are copied into the index as they are: 17 of 4,000,000 bytes of
    # white space each make an index of about 68 MB.
    return [tar_package(tmp_path / f"big{k}.spkg", f"big{k}", padding=4_000_000)
            for k in range(17)]


def archive_over_its_limit(bindir, tmp_path, good):
    huge = tmp_path / "huge.spkg"
    with open(huge, "wb") as out:
        out.truncate(134217729)  # sparse: one byte above what clients download
    return [good, huge]


PUBLISH_REFUSALS = [
    # (case, options, archives, key file content or None, fragment)
    ("generation equal to the current", ["--generation", "3"], None, None,
     "generation 3 is not higher than the current generation 3"),
    ("lower generation, never published", ["--generation", "2"], None, None,
     "not higher than the current generation 3"),
    ("lower generation, published", ["--generation", "1"], None, None,
     "not higher than the current generation 3"),
    ("invalid generation", ["--generation", "x4"], None, None, "invalid generation x4"),
    ("truncated archive", [], broken_archive("truncated"), None, "incomplete archive"),
    ("not an archive", [], broken_archive("not-an-archive"), None, ""),
    ("payload byte changed", [], broken_archive("flipped"), None, "payload SHA256 mismatch"),
    ("old GNU tar form", [], broken_archive("gnu-format"), None,
     "only USTAR packages are accepted"),
    ("manifest not first", [], broken_archive("manifest-second"), None,
     "does not begin with its manifest"),
    ("undeclared member", [], broken_archive("undeclared-member"), None,
     "undeclared or duplicate tar member"),
    ("missing archive", [], missing_archive, None, "missing.spkg"),
    ("a good archive, then a broken one", [], good_then_broken, None, "incomplete archive"),
    ("key file missing", [], None, "", "demo-wrong.key"),
    ("key file not hex", [], None, "not a key at all, not even close, just some words here\n",
     "invalid key file"),
    ("key file too short", [], None, "ab" * 16 + "\n", "invalid key file"),
    ("key file in upper case", [], None, "AB" * 32 + "\n", "invalid key file"),
    ("invalid repository id", ["--id", "Demo"], None, None, "invalid repository id Demo"),
    ("zero lifetime", ["--expires", "0"], None, None, "invalid duration"),
    ("unknown duration unit", ["--expires", "5w"], None, None, "invalid duration"),
    ("generation clients cannot read", ["--generation", "9223372036854775808"], None, None,
     "invalid generation 9223372036854775808"),
    ("another repository id", ["--id", "other"], None, None,
     "was published with id demo, not other"),
    ("another key", [], None, "ab" * 32 + "\n",
     "current generation is signed with another key; pass --new-key to rotate keys"),
    ("more packages than clients hold", [], more_than_clients_hold, None,
     "generation 5 would hold 65537 packages; clients accept at most 65536"),
    ("index over the client limit", [], index_over_its_limit, None,
     "bytes; clients accept at most 67108864"),
    ("archive over the client limit", [], archive_over_its_limit, None,
     "huge.spkg is 134217729 bytes; clients accept archives of at most 134217728 bytes"),
]


@pytest.mark.parametrize("options, archives, key_text, fragment",
                         [case[1:] for case in PUBLISH_REFUSALS],
                         ids=[case[0] for case in PUBLISH_REFUSALS])
def test_publish_refusals_leave_the_repository_as_it_was(bindir, tmp_path, options, archives,
                                                         key_text, fragment):
    key, _ = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    good = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    publish(bindir, repo, key, good)
    publish(bindir, repo, key, good, options=["--generation", "3"])
    given = archives(bindir, tmp_path, good) if archives else [good]
    if key_text is not None:
        key = tmp_path / "demo-wrong.key"
        if key_text:
            key.write_text(key_text)
            key.chmod(0o600)
    before = tree(repo)
    # A later option replaces an earlier one, so the cases may give --id again.
    result = run([bindir / "quarn-repo", "publish", repo, "--id", "demo", "--key", key, *options,
                  *given])
    one_failure_line(result, fragment)
    assert_same_tree(before, tree(repo))


def test_publish_refuses_a_generation_whose_snapshot_exists(bindir, tmp_path):
    key, _ = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    good = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    publish(bindir, repo, key, good)
    (repo / "snapshots/2").mkdir()
    (repo / "snapshots/2/index.json").write_text("left over\n")
    before = tree(repo)
    result = run([bindir / "quarn-repo", "publish", repo, "--id", "demo", "--key", key, good])
    one_failure_line(result, "generation 2 already exists")
    assert_same_tree(before, tree(repo))


def test_failed_first_publish_creates_no_repository(bindir, tmp_path):
    key, _ = keygen(bindir, tmp_path / "demo")
    good = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    broken = broken_archive("truncated")(bindir, tmp_path, good)
    result = run([bindir / "quarn-repo", "publish", tmp_path / "repo", "--id", "demo", "--key", key,
                  good, *broken])
    one_failure_line(result, "incomplete archive")
    assert not (tmp_path / "repo").exists()


# ---- publishing onto a repository, and its upkeep: remove, refresh, prune, list ----

def quarn_repo(bindir, *args):
    return run([bindir / "quarn-repo", *args])


def succeeded(result):
    assert result.returncode == 0 and result.stderr == "", result
    return result.stdout


def verified_index(repo, generation, pub):
    """The index of a generation, after checking its signature with PyNaCl."""
    raw, index = index_of(repo, generation)
    signature = (Path(repo) / "snapshots" / str(generation) / "index.sig").read_text()
    nacl.signing.VerifyKey(bytes.fromhex(Path(pub).read_text().strip())).verify(
        raw, bytes.fromhex(signature))
    assert index["generation"] == generation
    assert json.loads((Path(repo) / "current.json").read_text()) == \
        {"format": 1, "generation": generation}
    return index


def entry_ids(index):
    return [(e["manifest"]["name"], e["manifest"]["version"]) for e in index["packages"]]


def program_version():
    header = (REPO_ROOT / "src/base/program_version.h").read_text()
    return re.search(r'program_version\[\] = "([^"]+)"', header).group(1)


@pytest.mark.parametrize("word", ["version", "--version"])
def test_version_prints_the_program_version(bindir, word):
    result = quarn_repo(bindir, word)
    assert (result.returncode, result.stdout, result.stderr) == \
        (0, f"quarn-repo {program_version()}\n", "")


def test_publish_fills_an_index_up_to_what_clients_hold(bindir, tmp_path):
    key, pub = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    good = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    publish(bindir, repo, key, good)
    grow_repository(repo, key, AVAILABLE_CAPACITY - 2)
    publish(bindir, repo, key, tar_package(tmp_path / "last.spkg", "last"))
    assert len(verified_index(repo, 3, pub)["packages"]) == AVAILABLE_CAPACITY
    target = Target(bindir, tmp_path / "root", repo, pub)
    update = target.quarn("update")
    assert "Repository demo: generation 3 verified" in update.stderr, update
    assert target.quarn("install", "hello", "last", "--yes").returncode == 0


def test_new_key_rotates_the_signing_key(bindir, tmp_path):
    old_key, old_pub = keygen(bindir, tmp_path / "old")
    new_key, new_pub = keygen(bindir, tmp_path / "new")
    repo = tmp_path / "repo"
    hello = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    publish(bindir, repo, old_key, hello)
    target = Target(bindir, tmp_path / "root", repo, old_pub)
    assert target.quarn("update").returncode == 0

    lib = library(bindir, tmp_path)
    publish(bindir, repo, new_key, lib, options=["--new-key"])
    index = verified_index(repo, 2, new_pub)
    assert entry_ids(index) == [("hello", "1.0.0-r1"), ("libgreet", "1.0.0-r1")]
    raw, _ = index_of(repo, 2)
    with pytest.raises(nacl.exceptions.BadSignatureError):
        nacl.signing.VerifyKey(bytes.fromhex(old_pub.read_text().strip())).verify(
            raw, bytes.fromhex((repo / "snapshots/2/index.sig").read_text()))

    # The client refuses the new generation until it has the new key.
    refused = target.quarn("update")
    assert refused.returncode == 1 and "invalid Ed25519 signature for demo" in refused.stderr
    (target.root / "etc/quarn/keys/demo.pub").write_bytes(new_pub.read_bytes())
    update = target.quarn("update")
    assert "Repository demo: generation 2 verified" in update.stderr, update
    assert target.quarn("install", "libgreet", "--yes").returncode == 0
    assert (target.root / "usr/lib/libgreet.so.1").read_bytes() == b"greet 1\n"

    # From now on the new key is the repository's: the old one is refused.
    before = tree(repo)
    one_failure_line(quarn_repo(bindir, "refresh", repo, "--key", old_key),
                     "current generation is signed with another key")
    assert_same_tree(before, tree(repo))
    succeeded(quarn_repo(bindir, "refresh", repo, "--key", new_key))
    verified_index(repo, 3, new_pub)


def test_remove_publishes_the_next_generation_without_the_entries(bindir, tmp_path):
    key, pub = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    lib, hello1, hello2 = library_and_two_hellos(bindir, tmp_path)
    publish(bindir, repo, key, lib, hello1, hello2, options=["--expires", "2h"])
    first = verified_index(repo, 1, pub)
    gen1 = tree(repo / "snapshots/1")

    out = succeeded(quarn_repo(bindir, "remove", repo, "--key", key, "--expires", "90m",
                               "hello=1.1.0-r1"))
    assert out == "Removed hello 1.1.0-r1\nPublished generation 2 of demo with 2 packages\n"
    index = verified_index(repo, 2, pub)
    assert index["repo"] == "demo"
    assert index["expires"] - index["created"] == 5400
    assert index["packages"] == first["packages"][:2]
    assert_same_tree(gen1, tree(repo / "snapshots/1"))
    # The archive stays: a cache may still serve generation 1.
    assert (repo / first["packages"][2]["url"]).exists()

    target = Target(bindir, tmp_path / "root", repo, pub)
    assert "generation 2 verified" in target.quarn("update").stderr
    available = target.quarn("ls", "--available")
    assert sorted(available.stdout.splitlines()) == \
        ["hello 1.0.0-r1 [demo]", "libgreet 1.0.0-r1 [demo]"]
    assert target.quarn("install", "hello", "--yes").returncode == 0
    assert (target.root / "bin/hello").read_bytes() == b"#!/bin/sh\necho 1.0\n"

    out = succeeded(quarn_repo(bindir, "remove", repo, "--key", key, "hello"))
    assert out == "Removed hello 1.0.0-r1\nPublished generation 3 of demo with 1 packages\n"
    assert entry_ids(verified_index(repo, 3, pub)) == [("libgreet", "1.0.0-r1")]
    fresh = Target(bindir, tmp_path / "fresh", repo, pub)
    assert "generation 3 verified" in fresh.quarn("update").stderr
    assert fresh.quarn("ls", "--available").stdout == "libgreet 1.0.0-r1 [demo]\n"
    assert fresh.quarn("install", "hello", "--yes").returncode == 1


def test_refresh_renews_the_expiry_with_the_same_entries(bindir, tmp_path):
    key, pub = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    hello = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    # Long enough for the first update to find it valid on a loaded machine.
    publish(bindir, repo, key, hello, options=["--expires", "5s"])
    first = verified_index(repo, 1, pub)
    target = Target(bindir, tmp_path / "root", repo, pub)
    assert target.quarn("update").returncode == 0
    time.sleep(max(0.0, first["expires"] - time.time()) + 1.2)
    expired = target.quarn("install", "hello", "--yes")
    assert expired.returncode == 1 and "expired or future repository index" in expired.stderr

    before = served_files(repo)
    out = succeeded(quarn_repo(bindir, "refresh", repo, "--key", key, "--expires", "12h"))
    assert out == "Published generation 2 of demo with 1 packages\n"
    index = verified_index(repo, 2, pub)
    assert index["packages"] == first["packages"]
    assert index["repo"] == "demo"
    assert index["created"] > first["created"]
    assert index["expires"] - index["created"] == 12 * 3600
    after = served_files(repo)
    assert sorted(set(after) - set(before)) == ["snapshots/2/index.json", "snapshots/2/index.sig"]
    assert sorted(p for p in before if after[p] != before[p]) == ["current.json"]

    assert "generation 2 verified" in target.quarn("update").stderr
    assert target.quarn("install", "hello", "--yes").returncode == 0
    upgrade = target.quarn("upgrade", "--yes")
    assert upgrade.returncode == 0, upgrade

    # Without --expires, 30 days again.
    succeeded(quarn_repo(bindir, "refresh", repo, "--key", key))
    index = verified_index(repo, 3, pub)
    assert index["expires"] - index["created"] == 30 * 86400


def test_prune_deletes_old_generations_and_the_archives_only_they_name(bindir, tmp_path):
    key, pub = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    lib, hello1, hello2 = library_and_two_hellos(bindir, tmp_path)
    publish(bindir, repo, key, hello1, lib)
    target = Target(bindir, tmp_path / "root", repo, pub)
    assert target.quarn("update").returncode == 0
    assert target.quarn("install", "hello", "--yes").returncode == 0
    publish(bindir, repo, key, hello2)
    succeeded(quarn_repo(bindir, "remove", repo, "--key", key, "hello=1.0.0-r1"))
    publish(bindir, repo, key, lib, options=["--generation", "7"])
    # What interrupted runs leave behind, and a file prune does not know.
    (repo / "snapshots/9.tmp").mkdir()
    (repo / "snapshots/9.tmp/index.json").write_text("half written\n")
    (repo / "snapshots/2.pruning").mkdir()
    (repo / f"packages/{'0' * 64}.spkg.tmp").write_bytes(b"half copied")
    (repo / "packages/README").write_text("kept\n")
    kept_before = {n: tree(repo / "snapshots" / n) for n in ("3", "7")}
    pointer = (repo / "current.json").read_bytes()

    out = succeeded(quarn_repo(bindir, "prune", repo, "--keep", "2"))
    assert out == "Pruned 2 generations and 1 archives; kept 2 generations\n"
    assert sorted(os.listdir(repo / "snapshots")) == ["3", "7"]
    for n, before in kept_before.items():
        assert_same_tree(before, tree(repo / "snapshots" / n))
    assert (repo / "current.json").read_bytes() == pointer
    named = {Path(e["url"]).name for n in (3, 7) for e in index_of(repo, n)[1]["packages"]}
    assert sorted(os.listdir(repo / "packages")) == sorted(named | {"README"})
    assert hashlib.sha256(hello1.read_bytes()).hexdigest() + ".spkg" not in named
    for archive in (lib, hello2):
        digest = hashlib.sha256(archive.read_bytes()).hexdigest()
        assert (repo / f"packages/{digest}.spkg").read_bytes() == archive.read_bytes()

    # A client at generation 1 moves on to the current one and upgrades.
    assert "generation 7 verified" in target.quarn("update").stderr
    upgrade = target.quarn("upgrade", "--yes")
    assert upgrade.returncode == 0, upgrade
    assert (target.root / "bin/hello").read_bytes() == b"#!/bin/sh\necho 1.1\n"
    fresh = Target(bindir, tmp_path / "fresh", repo, pub)
    assert fresh.quarn("update").returncode == 0
    assert fresh.quarn("install", "hello", "libgreet", "--yes").returncode == 0
    assert fresh.quarn("verify").returncode == 0

    # Pruning again deletes nothing more.
    before = tree(repo)
    assert succeeded(quarn_repo(bindir, "prune", repo, "--keep", "2")) == \
        "Pruned 0 generations and 0 archives; kept 2 generations\n"
    assert_same_tree(before, tree(repo))
    assert succeeded(quarn_repo(bindir, "prune", repo, "--keep", "1")) == \
        "Pruned 1 generations and 0 archives; kept 1 generations\n"
    assert sorted(os.listdir(repo / "snapshots")) == ["7"]


def test_list_prints_the_current_generation(bindir, tmp_path):
    key, _ = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    lib = library(bindir, tmp_path)
    hello = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg", version="1.1.0-r1")
    publish(bindir, repo, key, lib)
    publish(bindir, repo, key, hello, options=["--generation", "5", "--expires", "7d"])
    _, index = index_of(repo, 5)

    def utc(seconds):
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
    expected = [f"generation=5 id=demo created={utc(index['created'])} "
                f"expires={utc(index['created'] + 7 * 86400)}"]
    for name, version, archive in (("libgreet", "1.0.0-r1", lib), ("hello", "1.1.0-r1", hello)):
        data = archive.read_bytes()
        expected.append(f"{name} {version} {len(data)} {hashlib.sha256(data).hexdigest()}")
    before = tree(repo)
    assert succeeded(quarn_repo(bindir, "list", repo)).splitlines() == expected
    assert_same_tree(before, tree(repo))


def upkeep_locked(repo):
    # Another quarn-repo at work: the repository directory's lock is taken.
    descriptor = os.open(repo, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return descriptor


def upkeep_unreadable_newer_snapshot(repo):
    (repo / "snapshots/5").mkdir()
    (repo / "snapshots/5/index.json").write_text("left over\n")


def upkeep_broken_pointer(repo):
    (repo / "current.json").write_text('{"format":2,"generation":1}\n')


def upkeep_shared_key(repo):
    key = repo.parent / "demo.key"
    key.chmod(0o644)


UPKEEP_REFUSALS = [
    # (case, arguments, setup or None, fragment); {repo}, {key}, {other}, {empty} are filled in
    ("remove, another key", ["remove", "{repo}", "--key", "{other}", "hello"], None,
     "current generation is signed with another key; pass --new-key to rotate keys"),
    ("refresh, another key", ["refresh", "{repo}", "--key", "{other}"], None,
     "current generation is signed with another key; pass --new-key to rotate keys"),
    ("remove, no such name", ["remove", "{repo}", "--key", "{key}", "hello", "nothere"], None,
     "no entry nothere in generation 1"),
    ("remove, no such version", ["remove", "{repo}", "--key", "{key}", "hello=9.9.9-r1"], None,
     "no entry hello=9.9.9-r1 in generation 1"),
    ("remove, empty version", ["remove", "{repo}", "--key", "{key}", "hello="], None,
     "invalid package hello=; give NAME or NAME=VERSION"),
    ("remove, zero lifetime", ["remove", "{repo}", "--key", "{key}", "--expires", "0", "hello"],
     None, "invalid duration 0"),
    ("refresh, unknown duration unit", ["refresh", "{repo}", "--key", "{key}", "--expires", "5w"],
     None, "invalid duration 5w"),
    ("refresh, key readable by others", ["refresh", "{repo}", "--key", "{key}"],
     upkeep_shared_key, "is readable by others"),
    ("refresh, pointer clients refuse", ["refresh", "{repo}", "--key", "{key}"],
     upkeep_broken_pointer, "current.json: unsupported current format"),
    ("refresh, nothing published", ["refresh", "{empty}", "--key", "{key}"], None,
     "has no published generation"),
    ("remove, nothing published", ["remove", "{empty}", "--key", "{key}", "hello"], None,
     "has no published generation"),
    ("prune, nothing published", ["prune", "{empty}", "--keep", "1"], None,
     "has no published generation"),
    ("list, nothing published", ["list", "{empty}"], None, "has no published generation"),
    ("prune, keep 0", ["prune", "{repo}", "--keep", "0"], None, "prune keeps at least 1 generation"),
    ("prune, keep no number", ["prune", "{repo}", "--keep", "x"], None,
     "invalid number of generations to keep x"),
    ("prune, unreadable newer snapshot", ["prune", "{repo}", "--keep", "1"],
     upkeep_unreadable_newer_snapshot, "generation 5: "),
    ("publish, repository in use",
     ["publish", "{repo}", "--id", "demo", "--key", "{key}", "{archive}"], upkeep_locked,
     "is in use by another quarn-repo"),
    ("remove, repository in use", ["remove", "{repo}", "--key", "{key}", "hello"], upkeep_locked,
     "is in use by another quarn-repo"),
    ("refresh, repository in use", ["refresh", "{repo}", "--key", "{key}"], upkeep_locked,
     "is in use by another quarn-repo"),
    ("prune, repository in use", ["prune", "{repo}", "--keep", "1"], upkeep_locked,
     "is in use by another quarn-repo"),
]


@pytest.mark.parametrize("arguments, setup, fragment", [case[1:] for case in UPKEEP_REFUSALS],
                         ids=[case[0] for case in UPKEEP_REFUSALS])
def test_upkeep_refusals_leave_everything_as_it_was(bindir, tmp_path, arguments, setup, fragment):
    key, _ = keygen(bindir, tmp_path / "demo")
    other, _ = keygen(bindir, tmp_path / "other")
    repo = tmp_path / "repo"
    hello = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    publish(bindir, repo, key, hello)
    (tmp_path / "empty").mkdir()
    held = setup(repo) if setup else None
    fill = {"repo": repo, "key": key, "other": other, "empty": tmp_path / "empty",
            "archive": hello}
    before = tree(tmp_path)
    try:
        result = quarn_repo(bindir, *[a.format(**fill) for a in arguments])
    finally:
        if held is not None:
            os.close(held)
    one_failure_line(result, fragment)
    assert_same_tree(before, tree(tmp_path))


# ---- a current snapshot damaged on disk ----

def cut_short(snapshot):
    index = snapshot / "index.json"
    index.write_bytes(index.read_bytes()[:len(index.read_bytes()) // 2])


def overwrite(name, content):
    def damage(snapshot):
        (snapshot / name).write_bytes(content)
    return damage


def delete(name):
    def damage(snapshot):
        (snapshot / name).unlink()
    return damage


def other_generation(snapshot):
    # Generation 2's own index and signature, both intact, in generation 3's place.
    for name in ("index.json", "index.sig"):
        (snapshot / name).write_bytes((snapshot.parent / "2" / name).read_bytes())


def no_snapshot(snapshot):
    for name in ("index.json", "index.sig"):
        (snapshot / name).unlink()
    snapshot.rmdir()


# (case, damage done to snapshots/3, what reading it says; {snapshot} is its path)
SNAPSHOT_DAMAGE = [
    ("index cut short", cut_short, "invalid or overly complex JSON"),
    ("index not JSON", overwrite("index.json", b'{"format":1,"repo":"demo",,}'),
     "invalid or overly complex JSON"),
    ("JSON that is not an index", overwrite("index.json", b'{"format":1,"packages":[]}\n'),
     "missing or invalid repo"),
    ("index of another generation", other_generation,
     "snapshot generation does not match pointer"),
    ("index missing", delete("index.json"),
     "read {snapshot}/index.json: No such file or directory"),
    ("signature missing", delete("index.sig"),
     "read {snapshot}/index.sig: No such file or directory"),
    ("signature cut short", overwrite("index.sig", b"ab" * 32),
     "signature must be 64 bytes in hex"),
    ("snapshot directory missing", no_snapshot,
     "read {snapshot}/index.json: No such file or directory"),
]


def damaged_repository(bindir, tmp_path, damage):
    """Generations 1 (libgreet, hello 1.0), 2 (and hello 1.1) and 3 (hello 1.0
    taken out), with a client that verified generation 2, then snapshots/3
    damaged. Returns (key, pub, repo, client)."""
    key, pub = keygen(bindir, tmp_path / "demo")
    repo = tmp_path / "repo"
    lib, hello1, hello2 = library_and_two_hellos(bindir, tmp_path)
    publish(bindir, repo, key, lib, hello1)
    publish(bindir, repo, key, hello2)
    client = Target(bindir, tmp_path / "root", repo, pub)
    assert "generation 2 verified" in client.quarn("update").stderr
    succeeded(quarn_repo(bindir, "remove", repo, "--key", key, "hello=1.0.0-r1"))
    damage(repo / "snapshots/3")
    return key, pub, repo, client


def assert_clients_take(bindir, tmp_path, repo, pub, client, generation, available):
    """The client that verified generation 2, and a new one, update to
    `generation`, list `available` (the lines of ls --available) and install
    the last of them."""
    fresh = Target(bindir, tmp_path / "fresh", repo, pub)
    for target in (client, fresh):
        update = target.quarn("update")
        assert update.returncode == 0, update
        assert f"Repository demo: generation {generation} verified" in update.stderr, update
        assert target.quarn("ls", "--available").stdout.splitlines() == available
    install = fresh.quarn("install", available[-1].split()[0], "--yes")
    assert install.returncode == 0, install


@pytest.mark.parametrize("damage, reason", [case[1:] for case in SNAPSHOT_DAMAGE],
                         ids=[case[0] for case in SNAPSHOT_DAMAGE])
def test_publish_over_a_damaged_current_snapshot_holds_the_archives_given(bindir, tmp_path,
                                                                          damage, reason):
    key, pub, repo, client = damaged_repository(bindir, tmp_path, damage)
    reason = reason.format(snapshot=repo / "snapshots/3")
    before = served_files(repo)
    fresh = pack(bindir, tmp_path / "fresh", tmp_path / "fresh.spkg", name="fresh")
    result = quarn_repo(bindir, "publish", repo, "--id", "demo", "--key", key, fresh)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "Published generation 4 of demo with 1 packages\n",
        f"quarn-repo: cannot read generation 3: {reason}; "
        "generation 4 holds only the archives given\n"), result
    assert entry_ids(verified_index(repo, 4, pub)) == [("fresh", "1.0.0-r1")]
    # Nothing served is rewritten, the damaged snapshot included.
    after = served_files(repo)
    digest = hashlib.sha256(fresh.read_bytes()).hexdigest()
    assert sorted(set(after) - set(before)) == \
        [f"packages/{digest}.spkg", "snapshots/4/index.json", "snapshots/4/index.sig"]
    assert sorted(p for p in before if after[p] != before[p]) == ["current.json"]
    assert_clients_take(bindir, tmp_path, repo, pub, client, 4, ["fresh 1.0.0-r1 [demo]"])

    # From there on the repository is as any other: the next publication
    # carries generation 4 over.
    lib = library(bindir, tmp_path / "again")
    assert succeeded(quarn_repo(bindir, "publish", repo, "--id", "demo", "--key", key, lib)) == \
        "Published generation 5 of demo with 2 packages\n"
    assert entry_ids(verified_index(repo, 5, pub)) == \
        [("fresh", "1.0.0-r1"), ("libgreet", "1.0.0-r1")]


@pytest.mark.parametrize("damage, reason", [case[1:] for case in SNAPSHOT_DAMAGE],
                         ids=[case[0] for case in SNAPSHOT_DAMAGE])
def test_refresh_over_a_damaged_current_snapshot_renews_the_newest_readable_one(
        bindir, tmp_path, damage, reason):
    key, pub, repo, client = damaged_repository(bindir, tmp_path, damage)
    reason = reason.format(snapshot=repo / "snapshots/3")
    _, second = index_of(repo, 2)
    before = served_files(repo)
    result = quarn_repo(bindir, "refresh", repo, "--key", key, "--expires", "12h")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "Published generation 4 of demo with 3 packages\n",
        f"quarn-repo: cannot read generation 3: {reason}; "
        "generation 4 holds the entries of generation 2\n"), result
    index = verified_index(repo, 4, pub)
    assert index["packages"] == second["packages"]
    assert index["expires"] - index["created"] == 12 * 3600
    after = served_files(repo)
    assert sorted(set(after) - set(before)) == ["snapshots/4/index.json", "snapshots/4/index.sig"]
    assert sorted(p for p in before if after[p] != before[p]) == ["current.json"]
    assert_clients_take(bindir, tmp_path, repo, pub, client, 4,
                        ["libgreet 1.0.0-r1 [demo]", "hello 1.1.0-r1 [demo]"])


def signed_by_nobody(snapshot):
    # 128 hexadecimal digits, as a signature by another key would be.
    (snapshot / "index.sig").write_bytes(b"ab" * 64)


NOT_JSON = overwrite("index.json", b"{")

DAMAGED_REFUSALS = [
    # (case, damage, arguments, fragment); {repo}, {key}, {other}, {archive}, {broken} are filled in
    ("publish, the damaged generation's number", NOT_JSON,
     ["publish", "{repo}", "--id", "demo", "--key", "{key}", "--generation", "3", "{archive}"],
     "generation 3 is not higher than the current generation 3"),
    ("publish, a lower generation", NOT_JSON,
     ["publish", "{repo}", "--id", "demo", "--key", "{key}", "--generation", "2", "{archive}"],
     "generation 2 is not higher than the current generation 3"),
    ("publish, another id", NOT_JSON,
     ["publish", "{repo}", "--id", "other", "--key", "{key}", "{archive}"],
     "repository {repo} was published with id demo, not other"),
    ("publish, another key", NOT_JSON,
     ["publish", "{repo}", "--id", "demo", "--key", "{other}", "{archive}"],
     "generation 2 is signed with another key; pass --new-key to rotate keys"),
    ("publish, a broken archive", NOT_JSON,
     ["publish", "{repo}", "--id", "demo", "--key", "{key}", "{broken}"], "incomplete archive"),
    ("publish, a signature that does not verify", signed_by_nobody,
     ["publish", "{repo}", "--id", "demo", "--key", "{key}", "{archive}"],
     "current generation is signed with another key; pass --new-key to rotate keys"),
    ("refresh, another key", NOT_JSON, ["refresh", "{repo}", "--key", "{other}"],
     "generation 2 is signed with another key; pass --new-key to rotate keys"),
    ("remove", NOT_JSON, ["remove", "{repo}", "--key", "{key}", "libgreet"],
     "generation 3: invalid or overly complex JSON"),
    ("list", NOT_JSON, ["list", "{repo}"], "generation 3: invalid or overly complex JSON"),
    ("prune", NOT_JSON, ["prune", "{repo}", "--keep", "1"],
     "generation 3: invalid or overly complex JSON"),
]


@pytest.mark.parametrize("damage, arguments, fragment", [case[1:] for case in DAMAGED_REFUSALS],
                         ids=[case[0] for case in DAMAGED_REFUSALS])
def test_refusals_over_a_damaged_current_snapshot(bindir, tmp_path, damage, arguments, fragment):
    key, _, repo, _ = damaged_repository(bindir, tmp_path, damage)
    other, _ = keygen(bindir, tmp_path / "other")
    archive = pack(bindir, tmp_path / "fresh", tmp_path / "fresh.spkg", name="fresh")
    [broken] = broken_archive("truncated")(bindir, tmp_path, archive)
    fill = {"repo": repo, "key": key, "other": other, "archive": archive, "broken": broken}
    before = tree(repo)
    result = quarn_repo(bindir, *[a.format(**fill) for a in arguments])
    one_failure_line(result, fragment.format(**fill))
    assert_same_tree(before, tree(repo))


def test_a_repository_with_no_readable_generation_starts_anew(bindir, tmp_path):
    key, _ = keygen(bindir, tmp_path / "demo")
    other, other_pub = keygen(bindir, tmp_path / "other")
    repo = tmp_path / "repo"
    publish(bindir, repo, key, library(bindir, tmp_path))
    NOT_JSON(repo / "snapshots/1")
    # Nothing is left to renew.
    before = tree(repo)
    one_failure_line(quarn_repo(bindir, "refresh", repo, "--key", key),
                     "generation 1: invalid or overly complex JSON")
    assert_same_tree(before, tree(repo))

    # Nor to check the id and the key against: a publication starts anew.
    hello = pack(bindir, tmp_path / "hello", tmp_path / "hello.spkg")
    result = quarn_repo(bindir, "publish", repo, "--id", "fresh", "--key", other, hello)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "Published generation 2 of fresh with 1 packages\n",
        "quarn-repo: cannot read generation 1: invalid or overly complex JSON; "
        "generation 2 holds only the archives given\n"), result
    assert entry_ids(verified_index(repo, 2, other_pub)) == [("hello", "1.0.0-r1")]
    target = Target(bindir, tmp_path / "root", repo, other_pub, repo_id="fresh")
    update = target.quarn("update")
    assert "Repository fresh: generation 2 verified" in update.stderr, update
    assert target.quarn("install", "hello", "--yes").returncode == 0


# ---- usage ----

# Each refused command line, and the lines before the usage text that name the
# options missing or given without a value.
USAGE_ERRORS = [
    ([], []), (["frob"], []), (["keygen"], []), (["keygen", "a", "b"], []),
    (["pack"], ["--manifest is missing", "--payload is missing", "-o is missing"]),
    (["pack", "--manifest", "m.json", "--payload", "p"], ["-o is missing"]),
    (["pack", "--manifest", "m.json", "--payload", "p", "-o"], ["-o needs a value"]),
    (["pack", "--manifest", "m.json", "--payload", "p", "-o", "x.spkg", "--bogus"], []),
    (["publish", "repo", "--id", "demo", "--key", "k.key"], []),
    (["publish", "repo", "x.spkg", "--key", "k.key"], ["--id is missing"]),
    (["publish", "repo", "x.spkg", "--id", "demo"], ["--key is missing"]),
    (["publish", "repo", "--id", "demo"], ["--key is missing"]),
    (["publish", "repo", "x.spkg", "--id", "demo", "--key", "k.key", "--keep", "1"], []),
    (["keygen", "--id", "demo", "name"], []),
    (["remove", "repo", "--key", "k.key"], []),
    (["remove", "repo", "hello"], ["--key is missing"]),
    (["remove", "repo", "--key", "k.key", "--id", "demo", "hello"], []),
    (["refresh", "repo"], ["--key is missing"]),
    (["refresh", "repo", "more", "--key", "k.key"], []),
    (["refresh", "repo", "--key", "k.key", "--generation", "5"], []),
    (["prune", "repo"], ["--keep is missing"]),
    (["prune", "repo", "--keep"], ["--keep needs a value"]),
    (["prune", "--keep", "1"], []),
    (["prune", "repo", "--keep", "1", "--key", "k.key"], []),
    (["mirror", "file:///srv/repo", "dir"], ["--key is missing"]),
    (["mirror", "file:///srv/repo", "--key", "k.pub"], []),
    (["mirror", "file:///srv/repo", "dir", "more", "--key", "k.pub"], []),
    (["mirror", "file:///srv/repo", "dir", "--key", "k.pub", "--id", "demo"], []),
    (["list"], []), (["list", "repo", "more"], []), (["list", "repo", "--new-key"], []),
    (["version", "extra"], []),
]


@pytest.mark.parametrize("args, explained", USAGE_ERRORS,
                         ids=[" ".join(args) or "nothing" for args, _ in USAGE_ERRORS])
def test_usage_errors_exit_2(bindir, tmp_path, args, explained):
    result = run([bindir / "quarn-repo", *args], cwd=tmp_path)
    assert result.returncode == 2, result
    assert result.stdout == ""
    lines = "".join(line + "\n" for line in explained)
    assert result.stderr.startswith(lines + "usage: quarn-repo keygen NAME\n"), result
    assert list(tmp_path.iterdir()) == []


def test_help_prints_the_usage_on_standard_output(bindir):
    result = run([bindir / "quarn-repo", "help"])
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: quarn-repo keygen NAME\n")
    commands = re.findall(r"^(?:usage:)? +quarn-repo ([a-z]+)", result.stdout, re.M)
    assert commands == ["keygen", "pack", "publish", "remove", "refresh", "prune", "mirror",
                        "list", "version"]
    assert "--new-key" in result.stdout
