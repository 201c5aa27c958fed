"""Repositories that survive a bad server. "update" tries the repository's url
and then each mirror in turn, names every source that failed on standard error,
and uses the first one that passes every check, exactly as if it had been the
only one; a repository that fails is reported and the others are still updated.

The sources are real HTTP servers on 127.0.0.1 serving repository directories
signed with the same key (support.repo), and a port nobody listens on.
"""
import contextlib
import os
import shutil

import nacl.signing
import pytest

from support import (REPOS_DIR, clock_at, configure, failure_line, manifest, spkg, state_file,
                     tree_state)
from support.lines import (applied, archive_name, archive_size, assert_installed, assert_output,
                           change, downloaded, fetching, plan_line)
from support.repo import Repository, rolled_back
from support.servers import Nginx, Route, RoutedServer, free_port
from support.txn import COMPLETE, DISCARDED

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
                    + old.fetch_log(2, 1) + rolled_back(2, 3) + failure_line(ROLLBACK))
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

    def test_missing_key_file_ends_the_update(self, target, sources):
        # The key is this system's own: no mirror is tried without it.
        origin, mirror = sources.copy("origin"), sources.copy("mirror")
        origin.publish(3, ["foo"])
        mirror.publish(3, ["foo"])
        use(target, origin, mirror)
        target.path("etc/quarn/keys/main.pub").unlink()
        result = target.run("update")
        assert result.status == 1, str(result)
        key_file = target.path("etc/quarn/keys/main.pub")
        assert result.stderr == origin.fetch_log(3) + failure_line(
            f"read {key_file}: No such file or directory"), str(result)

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
        expected = b"".join(r.fetch_log(0, 1) + rolled_back(0, 1, repo_id=r.id)
                           + failure_line(ROLLBACK) for r in three)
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
            1, b"", origin.fetch_log(1, 2, last_fails=True)
            + b"Server answered HTTP/1.0 404 File not found\n"
            + failure_line("HTTP response is not 200")), str(result)


# Archives.

def tool_package(name="tool"):
    return spkg.package(name, "1.0.0-r1", {f"bin/{name}": spkg.File(os.urandom(40000), 0o755)})


def archive_route(repository, m) -> str:
    """The request path of a package's archive on a server whose root holds the
    repository directory."""
    return f"/{repository.directory.name}/{archive_name(repository, m)}"


@pytest.fixture
def routed(package_repository):
    """Three servers of the one package repository, each able to answer its paths
    as a test says; `urls` are their repository addresses."""
    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(RoutedServer(package_repository.directory.parent))
                   for _ in range(3)]
        yield servers


def offered(target, repository, packages, origin, *mirrors):
    """Publishes the packages and brings them in with `update` from `origin`."""
    repository.publish(1, packages)
    configure(target, repository, url=origin, mirrors=list(mirrors))
    result = target.run("update")
    assert result.status == 0, str(result)


def url_of(repository, server) -> str:
    return server.url(f"/{repository.directory.name}")


RESET = "reset"
WRONG = "wrong bytes"
MISSING = "missing"

# What the client prints after the "Fetching" line of an archive the server
# answers so, and the message its failure gives.
def answered(case, size) -> tuple:
    if case == RESET:
        return b"", "HTTP body truncated or timed out"
    if case == WRONG:
        return downloaded(size), "package SHA256 mismatch: tool"
    return b"Server answered HTTP/1.0 404 Not Found\n", "HTTP response is not 200"


def bad_route(case, data) -> Route:
    if case == RESET:
        return Route(cut=len(data) // 2, reset=True)
    if case == WRONG:
        return Route(body=bytes(reversed(data)))  # same size, other bytes
    return Route(status=404)


class TestArchiveFailover:
    @pytest.mark.parametrize("cases", [
        (RESET, WRONG, None),
        (RESET, WRONG, MISSING),
    ], ids=["third-good", "all-bad"])
    @pytest.mark.parametrize("parallel", ["1", "4"])
    def test_sources_in_turn(self, target, package_repository, routed, cases, parallel):
        tool = tool_package()
        urls = [url_of(package_repository, s) for s in routed]
        offered(target, package_repository, [tool], *urls)
        data = package_repository.archive(tool)
        for server, case in zip(routed, cases):
            if case is not None:
                server.routes[archive_route(package_repository, tool)] = bad_route(case, data)
        before = tree_state(target)
        result = target.run("install", "tool", "--yes",
                            env={"QUARN_PARALLEL_DOWNLOADS": parallel})
        name = archive_name(package_repository, tool)
        log = change("Install", tool) + plan_line(1, 1, len(data))
        for n, (url, case) in enumerate(zip(urls, cases)):
            log += fetching(f"{url}/{name}")
            if case is None:
                log += downloaded(len(data)) + b"Verified tool 1.0.0-r1\n" + applied(["bin/tool"])
                assert_output(result, 0, COMPLETE, log)
                assert_installed(target, [tool])
                return
            printed, message = answered(case, len(data))
            log += printed
            if n + 1 < len(urls):
                log += f"Source {url} failed: {message}\n".encode()
            else:
                log += failure_line(message) + DISCARDED
        # Every source bad: the last one's message, and nothing stays.
        assert_output(result, 1, b"", log)
        assert tree_state(target) == before

    def test_reinstall_and_upgrade_fail_over(self, target, package_repository, routed):
        tool = tool_package()
        urls = [url_of(package_repository, s) for s in routed[:2]]
        offered(target, package_repository, [tool], *urls)
        assert target.run("install", "tool", "--yes").status == 0
        newer = spkg.package("tool", "1.0.1-r1", {"bin/tool": spkg.File(b"newer\n", 0o755)})
        for command, m in (("reinstall", tool), ("upgrade", newer)):
            if m is newer:
                package_repository.publish(2, [newer])
                assert target.run("update").status == 0
            routed[0].routes[archive_route(package_repository, m)] = Route(status=503)
            result = target.run(command, "tool", "--yes")
            name = archive_name(package_repository, m)
            assert result.status == 0, str(result)
            assert (fetching(f"{urls[0]}/{name}")
                    + b"Server answered HTTP/1.0 503 Service Unavailable\n"
                    + f"Source {urls[0]} failed: HTTP response is not 200\n".encode()
                    + fetching(f"{urls[1]}/{name}")
                    + downloaded(archive_size(package_repository, m))) in result.stderr, \
                str(result)
            assert_installed(target, [m])

    def test_local_source_with_wrong_bytes(self, target, package_repository, routed):
        # The origin is a directory whose archive was damaged: the http mirror is used.
        tool = tool_package()
        package_repository.publish(1, [tool])
        copy = target.aside / "copy"
        shutil.copytree(package_repository.directory, copy)
        name = archive_name(package_repository, tool)
        damaged = copy / name
        damaged.write_bytes(bytes(reversed(damaged.read_bytes())))
        mirror = url_of(package_repository, routed[0])
        offered(target, package_repository, [tool], f"file://{copy}", mirror)
        result = target.run("install", "tool", "--yes")
        size = archive_size(package_repository, tool)
        assert_output(result, 0, COMPLETE, change("Install", tool) + plan_line(1, 1, size)
                      + fetching(f"file://{copy}/{name}")
                      + f"Source file://{copy} failed: package SHA256 mismatch: tool\n".encode()
                      + fetching(f"{mirror}/{name}") + downloaded(size)
                      + b"Verified tool 1.0.0-r1\n" + applied(["bin/tool"]))
        assert_installed(target, [tool])

    @pytest.mark.parametrize("parallel", ["1", "4"])
    def test_source_skipped_after_three_failures(self, target, package_repository, routed,
                                                  parallel):
        tools = [tool_package(f"tool{n}") for n in range(1, 7)]
        down = f"http://{HOST}:{free_port()}/repo"
        mirror = url_of(package_repository, routed[0])
        offered(target, package_repository, tools, down, mirror)
        result = target.run("install", *[m["name"] for m in tools], "--yes",
                            env={"QUARN_PARALLEL_DOWNLOADS": parallel})
        assert (result.status, result.stdout) == (0, COMPLETE), str(result)
        assert_installed(target, tools)
        skipped = f"Source {down} skipped after 3 failures\n".encode()
        failed = f"Source {down} failed: {REFUSED}\n".encode()
        lines = result.stderr.splitlines(keepends=True)
        assert lines.count(skipped) == 1, str(result)
        # Each archive's lines come in plan order, whatever order they ran in.
        blocks = result.stderr.split(b"Verified ")[:-1]
        assert len(blocks) == len(tools), str(result)
        for n, (block, m) in enumerate(zip(blocks, tools)):
            name = archive_name(package_repository, m)
            assert block.endswith(fetching(f"{mirror}/{name}")
                                  + downloaded(archive_size(package_repository, m))), str(result)
            if parallel == "1":
                # One at a time: the first three try the origin, the others do not.
                tried = fetching(f"{down}/{name}") + failed
                assert (tried in block) == (n < 3), str(result)
                assert (skipped in block) == (n == 2), str(result)
        # Side by side, downloads that started before the third failure was
        # counted have tried the origin too.
        assert lines.count(failed) == 3 if parallel == "1" else lines.count(failed) >= 3, \
            str(result)
