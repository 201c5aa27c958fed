"""The package cache and the snapshot cache.

`install`, `upgrade` and `reinstall` with --download-only fetch the archives of
their plan into var/cache/quarn/packages/<sha256>.spkg and change nothing else;
a later transaction takes an archive from there when its size and digest are
the ones the signed index gives, so it needs no network, and fetches it again
when they are not. `clean` removes what no command reads again, and `update`
keeps only the three newest snapshots at or below the recorded generation.

The repository is served over HTTP by a real server on 127.0.0.1; "the network
removed" is that server stopped, so that any download fails.
"""
import hashlib
import os

import pytest

from support import configure, failure_line, hold_lock, tree_state
from support.lines import (applied, archive_name, archive_size, assert_installed, assert_output,
                           change, downloaded, fetched, fetching, plan_line)
from support.servers import StaticServer, free_port
from support.spkg import File, package
from support.txn import COMPLETE

PACKAGES = "var/cache/quarn/packages"
SNAPSHOTS = "var/cache/quarn/main"
REFUSED = "HTTP connection failed"

FOO_1 = package("foo", "1.0.0-r1", {"bin/foo": File(b"foo one\n" * 300, mode=0o755)})
FOO_2 = package("foo", "2.0.0-r1", {"bin/foo": File(b"foo two\n" * 300, mode=0o755)})
BAR_1 = package("bar", "1.0.0-r1", {"usr/share/bar/data": File(b"bar\n" * 500)})


def digest(repository, m) -> str:
    return hashlib.sha256(repository.archive(m)).hexdigest()


def cached_name(repository, m) -> str:
    return f"{PACKAGES}/{digest(repository, m)}.spkg"


def using_cached(repository, m) -> bytes:
    return f"Using cached {cached_name(repository, m)}\n".encode()


def not_matching(repository, m) -> bytes:
    return f"Cached {cached_name(repository, m)} does not match; fetching it again\n".encode()


def downloaded_to_cache(count) -> bytes:
    return f"Downloaded {count} archives to {PACKAGES}\n".encode()


def verified(m) -> bytes:
    return f"Verified {m['name']} {m['version']}\n".encode()


def cache_listing(target) -> dict:
    """Every file below var/cache/quarn (snapshots, archives, downloads) and its bytes."""
    return {name: value for name, value in tree_state(target, ignored=()).items()
            if name.startswith("var/cache/quarn/")}


class Served:
    """The package repository "main" served over HTTP while `up`; publish()
    makes the next generation and brings it in with update."""

    def __init__(self, target, repository):
        self.target, self.repository = target, repository
        self.generation = 0
        self.server = StaticServer(repository.directory.parent)
        self.server.__enter__()
        self.up = True
        repository.url = self.server.url(f"/{repository.directory.name}")
        configure(target, repository)

    def publish(self, *packages):
        self.generation += 1
        self.repository.publish(self.generation, list(packages))
        result = self.target.run("update")
        assert result.status == 0, str(result)

    def stop(self):
        if self.up:
            self.server.__exit__(None, None, None)
            self.up = False

    def run(self, *args):
        return self.target.run(*args)


@pytest.fixture
def served(target, package_repository):
    served = Served(target, package_repository)
    yield served
    served.stop()


def install(served, *names):
    result = served.run("install", *names, "--yes")
    assert (result.status, result.stdout) == (0, COMPLETE), str(result)


# Each command with --download-only: what is installed first, what is
# offered, the command, and the package whose archive the plan fetches.
DOWNLOAD_ONLY = {
    "install": ([], [FOO_1], ["install", "foo"], FOO_1, "Install"),
    "upgrade": ([FOO_1], [FOO_1, FOO_2], ["upgrade"], FOO_2, "Upgrade"),
    "reinstall": ([FOO_1], [FOO_1], ["reinstall", "foo"], FOO_1, "Reinstall"),
    "downgrade": ([FOO_2], [FOO_1, FOO_2], ["install", "foo=1.0.0-r1"], FOO_1, "Upgrade"),
}


@pytest.mark.parametrize("case", DOWNLOAD_ONLY)
def test_download_only_then_offline(target, served, case):
    first, offered, command, wanted, label = DOWNLOAD_ONLY[case]
    repository = served.repository
    served.publish(*offered)
    for m in first:
        install(served, f"{m['name']}={m['version']}")
    before = tree_state(target)
    cache_before = cache_listing(target)

    result = served.run(*command, "--download-only", "--yes")
    url = f"{repository.url}/{archive_name(repository, wanted)}"
    plan = change(label, wanted) + plan_line(1, 1, archive_size(repository, wanted))
    assert_output(result, 0, downloaded_to_cache(1),
                  plan + fetching(url) + downloaded(archive_size(repository, wanted)))
    # Nothing but the one archive, under its digest, with nothing left beside it.
    assert tree_state(target) == before
    added = {name: value for name, value in cache_listing(target).items()
             if name not in cache_before}
    assert added == {PACKAGES: ("dir", 0o755),
                     cached_name(repository, wanted): ("file", 0o600, repository.archive(wanted))}

    served.stop()
    result = served.run(*command, "--yes")
    assert_output(result, 0, COMPLETE, plan + using_cached(repository, wanted) + verified(wanted)
                  + applied(["bin/foo"]))
    assert_installed(target, [wanted])


def test_download_only_walks_the_mirrors(target, served):
    # The first source refuses connections: the archive comes from the mirror,
    # as a transaction's would.
    repository = served.repository
    mirror, down = repository.url, f"http://127.0.0.1:{free_port()}"
    configure(target, repository, url=down, mirrors=[mirror])
    served.publish(FOO_1)
    result = served.run("install", "foo", "--download-only", "--yes")
    name, size = archive_name(repository, FOO_1), archive_size(repository, FOO_1)
    assert_output(result, 0, downloaded_to_cache(1),
                  change("Install", FOO_1) + plan_line(1, 1, size) + fetching(f"{down}/{name}")
                  + f"Source {down} failed: {REFUSED}\n".encode()
                  + fetching(f"{mirror}/{name}") + downloaded(size))
    assert target.path(cached_name(repository, FOO_1)).read_bytes() == repository.archive(FOO_1)


def test_download_only_asks_first(target, served):
    # Without --yes and without a terminal the plan is refused before any download.
    served.publish(FOO_1)
    result = served.run("install", "foo", "--download-only")
    assert result.status == 1, str(result)
    assert result.stderr.endswith(failure_line("noninteractive operation requires --yes"))
    assert not target.path(PACKAGES).exists()


def test_download_only_of_what_is_cached_fetches_the_rest(target, served):
    repository = served.repository
    served.publish(FOO_1, BAR_1)
    result = served.run("install", "foo", "--download-only", "--yes")
    assert result.status == 0, str(result)
    result = served.run("install", "foo", "bar", "--download-only", "--yes")
    assert result.stdout == downloaded_to_cache(1), str(result)
    url = f"{repository.url}/{archive_name(repository, BAR_1)}"
    assert result.stderr.endswith(using_cached(repository, FOO_1) + fetching(url)
                                  + downloaded(archive_size(repository, BAR_1))), str(result)
    served.stop()
    install(served, "foo", "bar")
    assert_installed(target, [FOO_1, BAR_1])


# How a cached archive is damaged: same size with one byte changed, cut short,
# one byte longer.
DAMAGE = {
    "changed": lambda data: data[:-1] + bytes([data[-1] ^ 1]),
    "short": lambda data: data[:-1],
    "long": lambda data: data + b"\0",
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_cached_archive_is_fetched_again(target, served, damage):
    repository = served.repository
    served.publish(FOO_1)
    result = served.run("install", "foo", "--download-only", "--yes")
    assert result.status == 0, str(result)
    cached = target.path(cached_name(repository, FOO_1))
    good = cached.read_bytes()
    cached.write_bytes(DAMAGE[damage](good))

    # A transaction deletes it and downloads the archive.
    result = served.run("install", "foo", "--yes")
    plan = change("Install", FOO_1) + plan_line(1, 1, archive_size(repository, FOO_1))
    assert_output(result, 0, COMPLETE, plan + not_matching(repository, FOO_1)
                  + fetched(repository, FOO_1) + applied(["bin/foo"]))
    assert_installed(target, [FOO_1])
    assert not cached.exists()

    # --download-only puts the right one back.
    result = served.run("remove", "foo", "--yes")
    assert result.status == 0, str(result)
    cached.write_bytes(DAMAGE[damage](good))
    result = served.run("install", "foo", "--download-only", "--yes")
    url = f"{repository.url}/{archive_name(repository, FOO_1)}"
    assert_output(result, 0, downloaded_to_cache(1),
                  plan + not_matching(repository, FOO_1) + fetching(url)
                  + downloaded(archive_size(repository, FOO_1)))
    assert cached.read_bytes() == good


def test_failed_download_leaves_nothing(target, served):
    served.publish(FOO_1)
    served.stop()
    before = cache_listing(target)
    result = served.run("install", "foo", "--download-only", "--yes")
    assert result.status == 1, str(result)
    assert result.stderr.endswith(failure_line(REFUSED)), str(result)
    assert cache_listing(target) == {**before, PACKAGES: ("dir", 0o755)}


def test_dry_run_downloads_nothing(target, served):
    served.publish(FOO_1)
    result = served.run("install", "foo", "--download-only", "--dry-run")
    assert_output(result, 0, b"", change("Install", FOO_1)
                  + plan_line(1, 1, archive_size(served.repository, FOO_1)))
    assert not target.path(PACKAGES).exists()


# clean

def clean_lines(verb, names, freed) -> bytes:
    total = "Freed" if verb == "Removed" else "Would free"
    return (b"".join(f"{verb} {name}\n".encode() for name in sorted(names))
            + f"{total} {freed} bytes\n".encode())


def test_clean_removes_exactly_what_it_lists(target, served):
    repository = served.repository
    served.publish(FOO_1, BAR_1)
    result = served.run("install", "foo", "bar", "--download-only", "--yes")
    assert result.status == 0, str(result)
    served.publish(FOO_2)
    result = served.run("install", "foo", "--download-only", "--yes")
    assert result.status == 0, str(result)
    # What interruptions leave, and what is not quarn's to remove.
    leftovers = {f"{PACKAGES}/{digest(repository, FOO_2)}.spkg.download": b"part",
                 f"{SNAPSHOTS}/index.download": b"{",
                 "var/cache/quarn/other/current.download": b"x"}
    for name, data in leftovers.items():
        target.write(name, data)
    target.write(f"{PACKAGES}/notes.txt", b"kept")
    target.write("var/cache/quarn/other/1/index.json", b"kept")

    removed = {cached_name(repository, FOO_1): archive_size(repository, FOO_1),
               cached_name(repository, BAR_1): archive_size(repository, BAR_1),
               **{name: len(data) for name, data in leftovers.items()}}
    snapshot = target.path(f"{SNAPSHOTS}/1")
    removed[f"{SNAPSHOTS}/1/"] = sum(f.stat().st_size for f in snapshot.iterdir())
    freed = sum(removed.values())
    before = cache_listing(target)
    whole = tree_state(target, ignored=())

    result = served.run("clean", "--dry-run")
    assert_output(result, 0, clean_lines("Would remove", removed, freed), b"")
    assert tree_state(target, ignored=()) == whole

    served.stop()
    result = served.run("clean")
    assert_output(result, 0, clean_lines("Removed", removed, freed), b"")
    gone = {name for name in before
            if any(name == r.rstrip("/") or name.startswith(r) for r in removed)}
    assert cache_listing(target) == {n: v for n, v in before.items() if n not in gone}
    # The archive the current snapshot names is still there to install from.
    install(served, "foo")
    assert_installed(target, [FOO_2])

    result = served.run("clean")
    assert_output(result, 0, b"Freed 0 bytes\n", b"")


def test_clean_is_refused_while_locked_and_takes_no_operands(target, served):
    served.publish(FOO_1)
    result = served.run("clean", "foo")
    assert_output(result, 1, b"", failure_line("clean takes no package arguments"))
    with hold_lock(target):
        result = served.run("clean")
        assert_output(result, 1, b"", failure_line(
            "another quarn operation is running or lock is unavailable"))
        result = served.run("clean", "--dry-run")
        assert_output(result, 0, b"Would free 0 bytes\n", b"")


# The snapshot cache after updates.

def generations(target) -> list:
    directory = target.path(SNAPSHOTS)
    return sorted(int(n) for n in os.listdir(directory) if n.isdigit())


def test_update_keeps_the_last_three_snapshots(target, served):
    repository = served.repository
    kept = []
    for generation in range(1, 6):
        served.publish(FOO_1)
        kept = kept[-2:] + [generation]
        assert generations(target) == kept
    # Snapshots above the recorded generation (an update cut before its state
    # file) are not among the three, and the recorded one is never removed.
    for stray in (10, 11, 12):
        target.write(f"{SNAPSHOTS}/{stray}/index.json", b"{}")
    # Generation 5 again, as served: published anew, its index could carry
    # another creation time and change the snapshot.
    result = served.run("update")
    assert result.status == 0, str(result)
    assert generations(target) == [3, 4, 5, 10, 11, 12]
    served.generation = 5
    served.publish(FOO_1)
    assert generations(target) == [4, 5, 6, 10, 11, 12]

    # A kept generation still cannot change, and a removed one is a rollback.
    repository.publish(6, [FOO_1, BAR_1])
    result = served.run("update")
    assert result.stderr.endswith(failure_line("immutable snapshot changed")), str(result)
    repository.point(3)
    result = served.run("update")
    assert result.stderr.endswith(failure_line("repository generation rollback")), str(result)
    assert generations(target) == [4, 5, 6, 10, 11, 12]
    assert target.path("var/lib/quarn/repos/main").read_bytes() == b"6"
