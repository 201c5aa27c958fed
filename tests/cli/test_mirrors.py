"""Repositories that survive a bad server. "update" tries the repository's url
and then each mirror in turn, names every source that failed on standard error,
and uses the first one that passes every check, exactly as if it had been the
only one; a repository that fails is reported and the others are still updated.

The sources are real HTTP servers on 127.0.0.1 serving repository directories
signed with the same key (support.repo), and a port nobody listens on.
"""
import nacl.signing
import pytest

import os

from support import REPOS_DIR, clock_at, configure, failure_line, manifest, state_file, tree_state
from support.txn import COMPLETE
from support.repo import Repository
from support.servers import Nginx, free_port

HOST = "127.0.0.1"
ROLLBACK = "repository generation rollback"
SIGNATURE = "invalid Ed25519 signature for main"
REFUSED = "HTTP connection failed"
REPOSITORY_DATA = ("var/lib/quarn/repos", "var/cache/quarn")


def verified(generation, repo_id="main") -> bytes:
    return f"Repository {repo_id}: generation {generation} verified\n".encode()


def source_failed(repository, message) -> bytes:
    return f"Source {repository.url} failed: {message}\n".encode()


def repository_data(target) -> dict:
    """Every state file, snapshot and download below the target root."""
    return {name: value for name, value in tree_state(target, ignored=()).items()
            if name.startswith(REPOSITORY_DATA)}


class Sources:
    """Copies of the repository main, each in a directory of its own and signed
    with one key, each served over HTTP; `down` is an address that refuses
    connections."""

    def __init__(self, target, http_server):
        self.target, self.http_server = target, http_server
        self.key = nacl.signing.SigningKey.generate()
        self.down = Repository(target.aside / "down", "main", signing_key=self.key)
        self.down.url = f"http://{HOST}:{free_port()}"

    def copy(self, name) -> Repository:
        repository = Repository(self.target.aside / name, "main", signing_key=self.key)
        repository.url = self.http_server(repository.directory)
        return repository


@pytest.fixture
def sources(target, http_server):
    return Sources(target, http_server)


def use(target, origin, *mirrors, **fields):
    configure(target, origin, mirrors=[m.url for m in mirrors], **fields)


def stale(repository, generation, floor):
    """The repository serving `generation` while the client's floor is `floor`."""
    assert generation < floor
    repository.publish(generation, ["foo"])


def corrupt(repository, generation):
    """A correctly signed index changed after signing."""
    repository.publish(generation, ["foo"], tamper=lambda index: index.replace(b"foo", b"fop"))


class TestFailover:
    def test_bad_sources_then_a_good_mirror(self, target, sources, make_repository):
        old, broken, good = sources.copy("old"), sources.copy("broken"), sources.copy("good")
        stale(old, 1, 2)
        corrupt(broken, 3)
        good.publish(3, ["foo", "bar"])
        use(target, sources.down, old, broken, good, min_generation=2)
        result = target.run("update")
        expected = (f"Fetching {sources.down.url}/current.json\n".encode()
                    + source_failed(sources.down, REFUSED)
                    + old.fetch_log(1, 1) + source_failed(old, ROLLBACK)
                    + broken.fetch_log(3) + source_failed(broken, SIGNATURE)
                    + good.fetch_log(3) + verified(3))
        assert (result.status, result.stdout, result.stderr) == (0, b"", expected), str(result)

        # Exactly what an update from the good mirror alone gives.
        (target.aside / "direct").mkdir()
        direct = type(target)(target.aside / "direct")
        configure(direct, good, min_generation=2)
        alone = direct.run("update")
        assert alone.stderr == good.fetch_log(3) + verified(3), str(alone)
        assert repository_data(target) == repository_data(direct)
        listing = target.run("ls")
        assert (listing.status, listing.stdout) == (
            0, b"foo 1.0.0-r1 [main]\nbar 1.0.0-r1 [main]\n"), str(listing)

    def test_first_good_source_is_used(self, target, sources):
        origin, mirror = sources.copy("origin"), sources.copy("mirror")
        origin.publish(2, ["foo"])
        mirror.publish(3, ["foo"])
        use(target, origin, mirror)
        result = target.run("update")
        assert (result.status, result.stderr) == (0, origin.fetch_log(2) + verified(2)), \
            str(result)

    def test_every_source_bad(self, target, sources):
        good = sources.copy("origin")
        good.publish(3, ["foo"])
        use(target, good)
        assert target.run("update").status == 0
        before = repository_data(target)

        broken, old = sources.copy("broken"), sources.copy("old")
        corrupt(broken, 4)
        stale(old, 2, 3)
        use(target, sources.down, broken, old)
        result = target.run("update")
        expected = (f"Fetching {sources.down.url}/current.json\n".encode()
                    + source_failed(sources.down, REFUSED)
                    + broken.fetch_log(4) + source_failed(broken, SIGNATURE)
                    + old.fetch_log(2, 1) + failure_line(ROLLBACK))
        assert (result.status, result.stdout, result.stderr) == (1, b"", expected), str(result)
        assert repository_data(target) == before
        assert target.run("ls").stdout == b"foo 1.0.0-r1 [main]\n"

    def test_changed_snapshot_is_left_for_the_next_source(self, target, sources):
        origin, mirror = sources.copy("origin"), sources.copy("mirror")
        cached = origin.publish(3, ["foo"])
        use(target, origin)
        assert target.run("update").status == 0
        origin.publish(3, ["foo", "bar"])  # generation 3 again, other content
        mirror.publish(3, index=cached.index)  # the generation as it was
        use(target, origin, mirror)
        result = target.run("update")
        assert (result.status, result.stderr) == (
            0, origin.fetch_log(3) + source_failed(origin, "immutable snapshot changed")
            + mirror.fetch_log(3) + verified(3)), str(result)
        assert target.run("ls").stdout == b"foo 1.0.0-r1 [main]\n"

    def test_nginx_origin_stopped_between_updates(self, target, sources):
        key = sources.key
        origin = Repository(target.aside / "origin-www" / "repo", "main", signing_key=key)
        mirror = Repository(target.aside / "mirror-www" / "repo", "main", signing_key=key)
        with Nginx(origin.directory.parent) as origin_server, \
                Nginx(mirror.directory.parent) as mirror_server:
            origin.url, mirror.url = origin_server.url(), mirror_server.url()
            for generation in (1, 2):
                published = origin.publish(generation, ["foo"])
                mirror.publish(generation, index=published.index)
                if generation == 1:
                    use(target, origin, mirror)
                    first = target.run("update")
                    assert first.stderr == origin.fetch_log(1) + verified(1), str(first)
                    origin_server._stop_process()
            result = target.run("update")
        assert (result.status, result.stderr) == (
            0, f"Fetching {origin.url}/current.json\n".encode()
            + source_failed(origin, REFUSED) + mirror.fetch_log(2) + verified(2)), str(result)
        assert state_file(target).read_bytes() == b"2"

    def test_untrustworthy_clock_ends_the_update(self, target, sources):
        # No other server can make the clock right: the mirror is not tried.
        origin, mirror = sources.copy("origin"), sources.copy("mirror")
        origin.publish(3, ["foo"])
        mirror.publish(3, ["foo"])
        use(target, origin, mirror)
        result = target.run("update", env=clock_at(1699999999))
        assert (result.status, result.stderr) == (
            1, origin.fetch_log(3) + failure_line(
                "clock is not trustworthy; set system time first")), str(result)
        # Nothing is recorded or cached; the downloads stay, as after any failed update.
        assert sorted(repository_data(target)) == [
            "var/cache/quarn", "var/cache/quarn/main", "var/cache/quarn/main/index.download",
            "var/cache/quarn/main/sig.download", "var/lib/quarn/repos"]

    def test_broken_state_file_ends_the_update(self, target, sources):
        origin, mirror = sources.copy("origin"), sources.copy("mirror")
        use(target, origin, mirror)
        target.write("var/lib/quarn/repos/main", "x")
        result = target.run("update")
        assert (result.status, result.stderr) == (
            1, failure_line("invalid repository generation state")), str(result)


class TestOneRepositoryFails:
    @pytest.fixture
    def three(self, target, make_package_repository):
        """Repositories first, second and third (in the order the directory lists
        their files), each updated to generation 1 offering a package of its own."""
        made = {}
        for repo_id in ("a", "b", "c"):
            made[repo_id] = make_package_repository(repo_id)
            made[repo_id].publish(1, [manifest(f"{repo_id}-tool")])
            configure(target, made[repo_id])
        assert target.run("update").status == 0
        order = [name[:-len(".json")] for name in os.listdir(target.path(REPOS_DIR))]
        return [made[repo_id] for repo_id in order]

    def test_the_others_are_updated(self, target, three):
        first, second, third = three
        for repository in (first, third):
            repository.publish(2, [manifest(f"{repository.id}-tool")])
        corrupt_id = second.id
        second.publish(2, [manifest(f"{corrupt_id}-tool")],
                       tamper=lambda index: index.replace(b"-tool", b"-toop"))
        before = repository_data(target)
        result = target.run("update")
        message = f"invalid Ed25519 signature for {corrupt_id}"
        expected = (first.fetch_log(2) + verified(2, first.id)
                    + second.fetch_log(2) + failure_line(message)
                    + third.fetch_log(2) + verified(2, third.id)
                    + failure_line(f"1 of 3 repositories not updated: {corrupt_id}"))
        assert (result.status, result.stdout, result.stderr) == (1, b"", expected), str(result)
        for repository, generation in ((first, b"2"), (second, b"1"), (third, b"2")):
            assert state_file(target, repository.id).read_bytes() == generation
        # The failed repository's state and cached snapshots are as they were.
        prefixes = (f"var/lib/quarn/repos/{corrupt_id}", f"var/cache/quarn/{corrupt_id}/")
        after = repository_data(target)
        kept = {name: value for name, value in before.items() if name.startswith(prefixes)}
        assert {name: after.get(name) for name in kept} == kept
        assert not any(name.startswith(prefixes) and name.endswith("/2")
                       for name in after), sorted(after)

        # Its last verified snapshot still serves the other commands.
        installed = target.run("install", f"{first.id}-tool", "--yes")
        assert (installed.status, installed.stdout) == (0, COMPLETE), str(installed)
        listing = target.run("ls", "--available")
        assert listing.status == 0 and f"{corrupt_id}-tool 1.0.0-r1".encode() in listing.stdout, \
            str(listing)

    def test_every_repository_fails(self, target, three):
        for repository in three:
            repository.point(0)
        result = target.run("update")
        expected = b"".join(r.fetch_log(0, 1) + failure_line(ROLLBACK) for r in three)
        ids = " ".join(r.id for r in three)
        expected += failure_line(f"3 of 3 repositories not updated: {ids}")
        assert (result.status, result.stdout, result.stderr) == (1, b"", expected), str(result)

    def test_local_failure_ends_the_update(self, target, three):
        # A state file that cannot be read is no server's fault: nothing after it runs.
        first, second, _ = three
        target.write(f"var/lib/quarn/repos/{second.id}", "x")
        result = target.run("update")
        assert (result.status, result.stderr) == (
            1, first.fetch_log(1) + verified(1, first.id)
            + failure_line("invalid repository generation state")), str(result)

    def test_one_enabled_repository_fails_as_before(self, target, sources):
        origin = sources.copy("origin")
        origin.point(1)
        configure(target, origin)
        configure(target, Repository(target.aside / "off", "off"), enabled=False)
        result = target.run("update")
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", origin.fetch_log(1, 2, last_fails=True) + failure_line(
                "HTTP response is not 200")), str(result)
