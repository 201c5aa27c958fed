"""quarn-repo mirror: a repository copied from its address into a directory
that quarn then reads as a mirror, over file:// and a real HTTP server; its
refusals, which leave the directory as it was; and what a client reading the
directory sees while a run goes on or after one is killed at any write."""
import json
import os
import shutil
import stat
import threading
from pathlib import Path

import pytest

import support
from support.servers import StaticServer, free_port
from test_quarn_repo import Target, keygen, library_and_two_hellos, pack, publish
from toolsupport import run


def quarn_repo(bindir, *args, env=None):
    return run([bindir / "quarn-repo", *args], env=env)


def mirror(bindir, source, directory, pub, *options, env=None):
    return quarn_repo(bindir, "mirror", source, directory, "--key", pub, *options, env=env)


def succeeded(result):
    assert result.returncode == 0, result
    return result.stdout


def files_with_times(top, directory_times=True):
    """Every object below top: relative path -> (mode, mtime, inode, content); a
    directory's time is left out unless asked for."""
    top = Path(top)
    if not top.exists():
        return None
    found = {}
    for directory, subdirs, files in os.walk(top):
        for entry in subdirs + files:
            full = Path(directory, entry)
            st = full.lstat()
            regular = stat.S_ISREG(st.st_mode)
            content = full.read_bytes() if regular else None
            mtime = st.st_mtime_ns if regular or directory_times else None
            found[str(full.relative_to(top))] = (st.st_mode, mtime, st.st_ino, content)
    return found


def served(top):
    """The files a repository directory serves: relative path -> bytes."""
    top = Path(top)
    return {str(p.relative_to(top)): p.read_bytes() for p in sorted(top.rglob("*")) if p.is_file()}


class Setup:
    """A source repository published with quarn-repo, its key, and a mirror directory."""

    def __init__(self, bindir, tmp_path):
        self.bindir = bindir
        self.tmp = tmp_path
        self.key, self.pub = keygen(bindir, tmp_path / "demo")
        self.lib, self.hello1, self.hello2 = library_and_two_hellos(bindir, tmp_path)
        self.source = tmp_path / "source"
        self.dir = tmp_path / "mirror"
        self.roots = 0

    def publish(self, *archives):
        publish(self.bindir, self.source, self.key, *archives)

    def mirror(self, *options, source=None, pub=None, env=None):
        return mirror(self.bindir, source or f"file://{self.source}", self.dir, pub or self.pub,
                      *options, env=env)

    def client(self):
        """A new target root whose only repository is the mirror directory."""
        self.roots += 1
        return Target(self.bindir, self.tmp / f"root{self.roots}", self.dir, self.pub)


def generation_of(target):
    return int((target.root / "var/lib/quarn/repos/demo").read_text())


@pytest.mark.parametrize("transport", ["file", "http"])
def test_mirror_copies_each_generation_and_a_client_installs_from_it(bindir, tmp_path, transport):
    s = Setup(bindir, tmp_path)
    s.publish(s.lib, s.hello1)
    with StaticServer(tmp_path) as server:
        source = f"file://{s.source}" if transport == "file" else server.url("/source")
        out = succeeded(s.mirror(source=source))
        assert out == "Mirrored generation 1 of demo with 2 packages; fetched 2 archives\n"
        assert served(s.dir) == served(s.source)
        client = s.client()
        assert client.quarn("update").returncode == 0
        assert client.quarn("--yes", "install", "hello").returncode == 0
        assert (client.root / "bin/hello").read_bytes() == b"#!/bin/sh\necho 1.0\n"

        # Nothing new: nothing is written, not even a time stamp.
        before = files_with_times(s.dir)
        assert succeeded(s.mirror(source=source)) == \
            f"Mirror {s.dir} is up to date at generation 1 of demo\n"
        assert files_with_times(s.dir) == before

        # A new generation: only its new archive is fetched.
        s.publish(s.hello2)
        out = succeeded(s.mirror(source=source))
        assert out == "Mirrored generation 2 of demo with 3 packages; fetched 1 archives\n"
        assert served(s.dir) == served(s.source)
        assert client.quarn("update").returncode == 0 and generation_of(client) == 2
        assert client.quarn("--yes", "upgrade").returncode == 0
        assert (client.root / "bin/hello").read_bytes() == b"#!/bin/sh\necho 1.1\n"

        # --keep prunes as prune does, once the new generation is in place.
        out = succeeded(s.mirror("--keep", "1", source=source))
        assert out.endswith("Pruned 1 generations and 0 archives; kept 1 generations\n"), out
        assert sorted(os.listdir(s.dir / "snapshots")) == ["2"]
        assert client.quarn("update").returncode == 0


def rolled_back(s):
    s.publish(s.hello2)
    succeeded(s.mirror())
    (s.source / "current.json").write_text('{"format":1,"generation":1}\n')


def bad_signature(s):
    s.publish(s.hello2)
    sig = s.source / "snapshots/2/index.sig"
    text = sig.read_text()
    sig.write_text(("1" if text[0] != "1" else "2") + text[1:])


def wrong_key(s):
    s.publish(s.hello2)
    keygen(s.bindir, s.tmp / "other")
    return {"pub": s.tmp / "other.pub"}


def corrupt_archive(s):
    s.publish(s.hello2)
    index = json.loads((s.source / "snapshots/2/index.json").read_bytes())
    archive = s.source / index["packages"][-1]["url"]
    data = bytearray(archive.read_bytes())
    data[600] ^= 1
    archive.write_bytes(bytes(data))


def changed_snapshot(s):
    # Another run of the same repository published its own generation 1.
    shutil.rmtree(s.source)
    s.publish(s.hello2)


def unreachable(s):
    return {"source": f"http://127.0.0.1:{free_port()}/repo"}


def other_repository(s):
    publish(s.bindir, s.tmp / "other-repo", s.key, s.hello2, repo_id="other")
    return {"source": f"file://{s.tmp}/other-repo"}


REFUSALS = [
    (bad_signature, "invalid Ed25519 signature for file://"),
    (wrong_key, "invalid Ed25519 signature for file://"),
    (rolled_back, "source generation 1 is below the mirror's generation 2"),
    (corrupt_archive, "does not match its index entry"),
    (changed_snapshot, "immutable snapshot changed"),
    (unreachable, ""),
    (other_repository, "source serves repository other, not demo"),
]
# What a first run into a directory that does not exist yet can meet.
FIRST_RUN = (bad_signature, wrong_key, corrupt_archive, unreachable)


@pytest.mark.parametrize("arrange, fragment, first",
                         [(a, f, False) for a, f in REFUSALS] +
                         [(a, f, True) for a, f in REFUSALS if a in FIRST_RUN],
                         ids=lambda v: v.__name__ if callable(v) else None)
def test_refusals_leave_the_directory_as_it_was(bindir, tmp_path, arrange, fragment, first):
    s = Setup(bindir, tmp_path)
    s.publish(s.lib, s.hello1)
    if not first:
        succeeded(s.mirror())
    options = arrange(s) or {}
    if first:
        shutil.rmtree(s.dir, ignore_errors=True)
    # Staged archives come and go, so a directory's time may change.
    before = files_with_times(s.dir, directory_times=False)
    result = s.mirror(**options)
    assert result.returncode == 1, result
    assert result.stdout == ""
    last = result.stderr.splitlines()[-1]
    assert last.startswith("quarn-repo: ") and fragment in last, result
    assert files_with_times(s.dir, directory_times=False) == before


def test_a_client_updating_while_new_generations_are_mirrored_never_fails(bindir, tmp_path):
    s = Setup(bindir, tmp_path)
    s.publish(s.lib, s.hello1)
    succeeded(s.mirror())
    client = s.client()
    done = threading.Event()
    failures = []

    def publish_and_mirror():
        try:
            for k in range(12):
                # Alternate the two hello archives, so that archives come and go.
                s.publish(s.hello2 if k % 2 == 0 else s.hello1)
                succeeded(s.mirror())
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)
        finally:
            done.set()

    worker = threading.Thread(target=publish_and_mirror)
    worker.start()
    updates = 0
    while not done.is_set() or updates == 0:
        result = client.quarn("update")
        assert result.returncode == 0, result
        updates += 1
    worker.join()
    assert not failures, failures
    result = client.quarn("update")
    assert result.returncode == 0 and generation_of(client) == 13, result
    assert client.quarn("--yes", "install", "hello").returncode == 0


def test_a_mirror_killed_at_any_write_leaves_a_complete_generation(bindir, tmp_path):
    s = Setup(bindir, tmp_path)
    shim = support.build_library("faultshim.c", tmp_path)
    s.publish(s.lib, s.hello1)
    succeeded(s.mirror())
    s.publish(s.hello2)
    pristine = tmp_path / "pristine"
    shutil.copytree(s.dir, pristine)
    log = tmp_path / "calls.log"
    succeeded(s.mirror(env=support.preload_environment(shim, FAULTSHIM_LOG=log)))
    calls = len(log.read_text().splitlines())
    assert calls > 0
    seen = set()
    for at in range(1, calls + 1):
        shutil.rmtree(s.dir)
        shutil.copytree(pristine, s.dir)
        result = s.mirror(env=support.preload_environment(shim, FAULTSHIM_AT=at,
                                                          FAULTSHIM_ACTION="KILL"))
        assert result.returncode == -9, (at, result)
        client = s.client()
        assert client.quarn("update").returncode == 0, at
        generation = generation_of(client)
        seen.add(generation)
        installed = client.quarn("--yes", "install", "hello")
        assert installed.returncode == 0, (at, installed)
        expected = b"#!/bin/sh\necho 1.0\n" if generation == 1 else b"#!/bin/sh\necho 1.1\n"
        assert (client.root / "bin/hello").read_bytes() == expected, at
        shutil.rmtree(client.root)
        # The next run completes the interrupted one.
        succeeded(s.mirror())
        assert served(s.dir).items() >= served(s.source).items(), at
    assert seen == {1, 2}


def test_mirror_over_https_through_the_client_beside_quarn_repo(bindir, tmp_path, pki,
                                                                 https_client):
    s = Setup(bindir, tmp_path)
    s.publish(s.lib, s.hello1)
    with support.TlsNginx(tmp_path, pki) as nginx:
        source = nginx.url("/source")
        out = succeeded(s.mirror(source=source, env={"QUARN_HTTPS_CA_FILE": pki.ca_file}))
        assert out == "Mirrored generation 1 of demo with 2 packages; fetched 2 archives\n"
        assert served(s.dir) == served(s.source)
        # A server the client does not trust is refused like any failed download.
        shutil.rmtree(s.dir)
        result = s.mirror(source=nginx.url("/source", site="unsigned"),
                          env={"QUARN_HTTPS_CA_FILE": pki.ca_file})
        assert result.returncode == 1 and not s.dir.exists(), result


@pytest.mark.parametrize("source, options, message", [
    ("ftp://127.0.0.1/repo", (), "invalid source address ftp://127.0.0.1/repo"),
    ("{source}/", (), "invalid source address {source}/"),
    ("{source} x", (), "invalid source address {source} x"),
    ("{source}", ("--keep", "0"), "prune keeps at least 1 generation"),
    ("{source}", ("--keep", "x"), "invalid number of generations to keep x"),
])
def test_arguments_are_refused_before_anything_is_read(bindir, tmp_path, source, options,
                                                       message):
    s = Setup(bindir, tmp_path)
    s.publish(s.lib)
    address = f"file://{s.source}"
    result = s.mirror(*options, source=source.format(source=address))
    assert (result.returncode, result.stdout) == (1, ""), result
    assert result.stderr == f"quarn-repo: {message.format(source=address)}\n"
    assert not s.dir.exists()


def test_a_key_file_that_does_not_decode_is_refused(bindir, tmp_path):
    s = Setup(bindir, tmp_path)
    s.publish(s.lib)
    bad = tmp_path / "bad.pub"
    bad.write_text("not a key\n")
    result = s.mirror(pub=bad)
    assert result.stderr == f"quarn-repo: invalid key file {bad}\n" and not s.dir.exists()
