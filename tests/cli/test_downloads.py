"""Downloads over the built-in HTTP client: how long a transfer may take, bodies
ended by the server closing the connection, caches in front of a repository,
archives fetched several at a time, the memory they take, and the progress line
on a terminal.

The client allows 15 s for connecting, the request and the response header
(QUARN_HTTP_CONNECT_TIMEOUT), then judges the body by its pace: it fails when
no byte arrives for 30 s, when fewer than 30720 bytes arrive in any 30 s, or
when the whole transfer takes longer than 600 s (QUARN_HTTP_TIMEOUT); one line
before the failure says which. Scripted raw servers play the slow peers on the
index download of `update`; nginx, Varnish and Python's http.server serve whole
repositories whose packages are then installed.
"""
import concurrent.futures
import functools
import hashlib
import http.client
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from support import (TXN_DIR, Result, Target, binary, configure, failure_line, spkg,
                     tree_state)
from support.lines import (applied, archive_name, archive_size, assert_installed, assert_output,
                           change, downloaded, fetched, fetching, plan_line, request)
from support.process import DEFAULT_TIMEOUT, REPO_ROOT, RUN_UMASK, base_environment
from support.repo import Repository, compact
from support.servers import (LIFETIME, ConfiguredNginx, RawServer, Reply, Route, RoutedServer,
                             StaticServer, ThreadedServer, Varnish, answer,
                             configure_repository)
from support.spkg import File, package
from support.txn import COMPLETE, DISCARDED

POINTER = b'{"format":1,"generation":1}'
POINTER_MAX = 4096
INDEX_MAX = 67108864
SIGNATURE_SIZE = 128

NOT_200 = "HTTP response is not 200"
INVALID_LENGTH = "invalid HTTP length"
UNSUPPORTED = "unsupported HTTP encoding; serve static files"
TRUNCATED_HEADER = "HTTP header truncated"
TRUNCATED_BODY = "HTTP body truncated or timed out"

STALLED = b"Download stalled: no data for 30 seconds\n"
TOO_SLOW = b"Download too slow: under 1024 bytes per second over 30 seconds\n"

MIB = 1048576


def took_longer(seconds) -> bytes:
    return f"Download took longer than {seconds} seconds\n".encode()


# Expected output.

def update_log(url, sizes) -> bytes:
    """What `update` prints for the three files of generation 1 and their sizes."""
    names = ["current.json", "snapshots/1/index.json", "snapshots/1/index.sig"]
    return b"".join(fetching(f"{url}/{name}") + downloaded(size)
                    for name, size in zip(names, sizes))


VERIFIED = b"Repository main: generation 1 verified\n"


def archive_path(repository, m) -> str:
    """The request path of a package's archive, for a server whose root holds the
    repository directory."""
    return f"/{repository.directory.name}/{archive_name(repository, m)}"


def install_log(repository, packages) -> bytes:
    """The standard error of a successful install of packages (in plan order), each
    listing its files."""
    paths = [e["path"] for m in packages for e in m["files"]]
    size = sum(archive_size(repository, m) for m in packages)
    return (b"".join(change("Install", m) for m in packages)
            + plan_line(len(packages), len(paths), size)
            + b"".join(fetched(repository, m) for m in packages) + applied(paths))


def timed_run(target, *args, env=None):
    started = time.monotonic()
    result = target.run(*args, env=env)
    return result, time.monotonic() - started


# Repositories.

def publish(repository, packages=(), padding=b""):
    """Publishes generation 1 with an index that ends in `padding` (JSON white space);
    returns the three files as served: pointer, index, signature."""
    document = repository.index_document(1, packages)
    repository.publish(1, index=compact(document) + padding)
    return [(repository.directory / name).read_bytes()
            for name in ("current.json", "snapshots/1/index.json", "snapshots/1/index.sig")]


def offer(target, repository, server, packages, padding=b""):
    """Serves the repository through `server` (whose root holds its directory),
    publishes the packages and brings them in with `update`."""
    repository.url = server.url(f"/{repository.directory.name}")
    publish(repository, packages, padding)
    configure(target, repository)
    result = target.run("update")
    assert result.status == 0, str(result)


def white_space(count) -> bytes:
    """count bytes of JSON white space in random order: it compresses only about
    fourfold, so that a compressing server sends a body of some size."""
    table = bytes(b" \t\n\r"[i % 4] for i in range(256))
    return os.urandom(count).translate(table)


def raw_get(port, path):
    """One request exactly as quarn sends it; returns the status line, the header
    fields as a dict of lower-case names, and the body read to the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request(port, path))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body


# A package of one file of random bytes.

def blob_package(name, size):
    return package(name, "1.0.0-r1", {f"usr/share/{name}/blob": File(os.urandom(size))})


# Time limits, on the index download of `update`: the pointer comes at once,
# then the index header announces a body that arrives as the case says.

BODY_LENGTH = 200000
INDEX_HEADER = answer(b"", length=BODY_LENGTH)

# Cases that wait for a 30-second window: run side by side in one test.
PACED = {
    # More than a window's worth first, so that only the silence can fail it.
    "stalled": (Reply(INDEX_HEADER + b" " * 40000, hold=True), {}, STALLED, (28, 40)),
    "trickle": (Reply(b" " * 60, head=INDEX_HEADER, chunk=1, pause=1.0), {}, TOO_SLOW, (28, 40)),
    # A second window after a good start: an average taken since the start would
    # pass it for another minute.
    "trickle-after-burst": (Reply(b" " * 60, head=INDEX_HEADER + b" " * 102400, chunk=1,
                                  pause=1.0), {}, TOO_SLOW, (28, 40)),
}

LIMITED = {
    "overall-limit-stalled": (Reply(INDEX_HEADER + b" " * 40000, hold=True),
                              {"QUARN_HTTP_TIMEOUT": "3"}, took_longer(3), (2.5, 8)),
    "overall-limit-trickle": (Reply(b" " * 60, head=INDEX_HEADER, chunk=1, pause=1.0),
                              {"QUARN_HTTP_TIMEOUT": "3"}, took_longer(3), (2.5, 8)),
    "header-limit": (Reply(silent=True), {"QUARN_HTTP_CONNECT_TIMEOUT": "2"}, b"", (1.5, 8)),
}


def check_slow_index(target, case):
    """Runs `update` against a pointer that comes at once and an index that comes as
    the case says; checks the output, the line that names the rule, and the time."""
    reply, env, note, (shortest, longest) = case
    with RawServer(answer(POINTER), reply) as server:
        configure_repository(target, server.url())
        result, elapsed = timed_run(target, "update", env=env)
    message = TRUNCATED_HEADER if reply.silent else TRUNCATED_BODY
    url = server.url()
    assert_output(result, 1, b"",
                  fetching(f"{url}/current.json") + downloaded(len(POINTER))
                  + fetching(f"{url}/snapshots/1/index.json") + note + failure_line(message))
    assert shortest <= elapsed <= longest, f"failed after {elapsed:.1f} s"


class TestTimeLimits:
    def test_body_fails_by_its_pace(self, tmp_path):
        def attempt(name):
            base = tmp_path / name
            base.mkdir()
            try:
                check_slow_index(Target(base), PACED[name])
            except (AssertionError, pytest.fail.Exception) as failure:
                return f"{name}: {failure}"
            return None

        with concurrent.futures.ThreadPoolExecutor(len(PACED)) as pool:
            problems = [p for p in pool.map(attempt, PACED) if p is not None]
        assert not problems, "\n\n".join(problems)

    @pytest.mark.parametrize("case", LIMITED.values(), ids=LIMITED.keys())
    def test_body_fails_by_a_set_limit(self, target, case):
        check_slow_index(target, case)

    @pytest.mark.parametrize("env", [
        pytest.param({"QUARN_HTTP_CONNECT_TIMEOUT": "1"}, id="header-limit-not-on-body"),
        pytest.param({"QUARN_HTTP_TIMEOUT": "3"}, id="overall-limit-per-download"),
    ])
    def test_slow_bodies_within_the_limits(self, target, repository, env):
        # Each body takes about 1.8 s, longer than the header limit; the three
        # together take longer than the overall limit of one download.
        bodies = publish(repository, padding=b" " * 40000)
        replies = [Reply(body, head=answer(b"", length=len(body)), chunk=-(-len(body) // 9),
                         pause=0.2) for body in bodies]
        with RawServer(*replies) as server:
            configure(target, repository, url=server.url())
            result, elapsed = timed_run(target, "update", env=env)
        assert_output(result, 0, b"",
                      update_log(server.url(), [len(b) for b in bodies]) + VERIFIED)
        assert elapsed >= 4.5, elapsed

    @pytest.mark.parametrize("name", ["QUARN_HTTP_TIMEOUT", "QUARN_HTTP_CONNECT_TIMEOUT"])
    @pytest.mark.parametrize("value", ["0", "86401", "", "3s", "-1", "+3", "1.5",
                                       "99999999999999999999"])
    def test_invalid_limit(self, target, repository, name, value):
        publish(repository)
        with StaticServer(repository.directory.parent) as server:
            configure(target, repository, url=server.url(f"/{repository.directory.name}"))
            result = target.run("update", env={name: value})
        assert (result.status, result.stdout) == (1, b""), str(result)
        assert result.stderr.endswith(
            f"{name} must be a whole number of seconds from 1 to 86400\n".encode()
            + failure_line(f"invalid {name}")), str(result)
        assert b"Downloaded" not in result.stderr, str(result)
        assert server.requests == []

    @pytest.mark.parametrize("name", ["QUARN_HTTP_TIMEOUT", "QUARN_HTTP_CONNECT_TIMEOUT"])
    @pytest.mark.parametrize("value", ["1", "86400"])
    def test_limit_at_bounds(self, target, repository, name, value):
        bodies = publish(repository)
        with StaticServer(repository.directory.parent) as server:
            repository.url = server.url(f"/{repository.directory.name}")
            configure(target, repository)
            result = target.run("update", env={name: value})
        assert_output(result, 0, b"", update_log(repository.url, map(len, bodies)) + VERIFIED)

    def test_large_archive_at_a_modest_rate(self, target, package_repository):
        # 20 MiB at 1 MiB/s: longer than the 15 s a whole download once had.
        big = blob_package("big", 20 * MIB)
        with ConfiguredNginx(package_repository.directory.parent,
                             directives="limit_rate 1m;") as server:
            offer(target, package_repository, server, [big])
            result, elapsed = timed_run(target, "install", "big", "--yes")
        assert_output(result, 0, COMPLETE, install_log(package_repository, [big]))
        assert_installed(target, [big])
        assert elapsed > 16, elapsed


# Bodies without Content-Length, ended by the server closing the connection.

def close_delimited(body, status=b"HTTP/1.0 200 OK", fields=(b"Server: raw",)) -> bytes:
    return answer(body, status=status, fields=list(fields))


def at_size(body, size, filler=b" ") -> bytes:
    """body padded with filler (or cut) to exactly size bytes."""
    return (body + filler * size)[:size]


# (fields of the answer, how the reply goes out, whether each file is as large as allowed)
CLOSE_DELIMITED = {
    "one-field": ({}, {}, False),
    "http-1.1": ({"status": b"HTTP/1.1 200 OK", "fields": (b"Connection: close",)}, {}, False),
    "identity-coding": ({"fields": (b"Content-Encoding: identity",)}, {}, False),
    "small-pieces": ({}, {"chunk": 64, "pause": 0.001}, False),
    "at-maximum": ({}, {}, True),
}


class TestWithoutLength:
    @pytest.mark.parametrize("shape", CLOSE_DELIMITED.values(), ids=CLOSE_DELIMITED.keys())
    def test_update_verifies(self, target, repository, shape):
        fields, sending, maximum = shape
        if maximum:
            index = compact(repository.index_document(1))
            repository.publish(1, index=at_size(index, INDEX_MAX),
                               pointer=at_size(POINTER, POINTER_MAX))
            bodies = [(repository.directory / name).read_bytes() for name in
                      ("current.json", "snapshots/1/index.json", "snapshots/1/index.sig")]
            assert [len(b) for b in bodies] == [POINTER_MAX, INDEX_MAX, SIGNATURE_SIZE]
        else:
            bodies = publish(repository, padding=b" " * 5000)
        replies = [Reply(close_delimited(body, **fields), **sending) for body in bodies]
        with RawServer(*replies) as server:
            configure(target, repository, url=server.url())
            result = target.run("update")
        assert_output(result, 0, b"",
                      update_log(server.url(), [len(b) for b in bodies]) + VERIFIED)
        assert server.requests == [request(server.port, f"/repo/{name}") for name in
                                   ("current.json", "snapshots/1/index.json",
                                    "snapshots/1/index.sig")]
        assert target.path("var/cache/quarn/main/1/index.json").read_bytes() == bodies[1]

    @pytest.mark.parametrize("over", [0, 1, 2], ids=["pointer", "index", "signature"])
    def test_one_byte_over_the_maximum(self, target, repository, over):
        bodies = publish(repository)
        maximum = [POINTER_MAX, INDEX_MAX, SIGNATURE_SIZE][over]
        bodies[over] = at_size(bodies[over], maximum + 1, b"0" if over == 2 else b" ")
        with RawServer(*[close_delimited(b) for b in bodies[:over + 1]]) as server:
            configure(target, repository, url=server.url())
            result = target.run("update")
        names = ["current.json", "snapshots/1/index.json", "snapshots/1/index.sig"]
        assert_output(result, 1, b"",
                      update_log(server.url(), [len(b) for b in bodies[:over]])
                      + fetching(f"{server.url()}/{names[over]}") + failure_line(INVALID_LENGTH))

    @pytest.mark.parametrize("fields", [
        pytest.param([b"Content-Encoding: gzip"], id="gzip"),
        pytest.param([b"Server: raw", b"Content-Encoding: deflate"], id="deflate"),
        pytest.param([b"Transfer-Encoding: chunked"], id="chunked"),
        pytest.param([b"Transfer-Encoding: identity"], id="transfer-encoding-identity"),
    ])
    def test_encodings_still_refused(self, target, fields):
        with RawServer(close_delimited(POINTER, fields=fields)) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_output(result, 1, b"", fetching(f"{server.url()}/current.json")
                      + failure_line(UNSUPPORTED))

    def test_index_cut_short_fails_its_signature(self, target, repository):
        pointer, index, signature = publish(repository, padding=b" " * 5000)
        cut = index[:len(index) // 2]
        with RawServer(*[close_delimited(b) for b in (pointer, cut, signature)]) as server:
            configure(target, repository, url=server.url())
            result = target.run("update")
        assert_output(result, 1, b"",
                      update_log(server.url(), [len(pointer), len(cut), len(signature)])
                      + failure_line("invalid Ed25519 signature for main"))

    @pytest.mark.parametrize("case", ["whole", "cut-short", "one-byte-over"])
    def test_archive(self, target, package_repository, case):
        tool = package("tool", "1.0.0-r1", {"bin/tool": File(os.urandom(50000), 0o755)})
        data = package_repository.archive(tool)
        routes = {"whole": Route(length=False),
                  "cut-short": Route(length=False, cut=len(data) // 2),
                  "one-byte-over": Route(length=False, body=data + b"\0")}
        with RoutedServer(package_repository.directory.parent) as server:
            offer(target, package_repository, server, [tool])
            server.routes[archive_path(package_repository, tool)] = routes[case]
            before = tree_state(target)
            result = target.run("install", "tool", "--yes")
        if case == "whole":
            assert_output(result, 0, COMPLETE, install_log(package_repository, [tool]))
            assert_installed(target, [tool])
            return
        head = (change("Install", tool) + plan_line(1, 1, len(data))
                + fetching(f"{package_repository.url}/{archive_name(package_repository, tool)}"))
        if case == "cut-short":
            tail = downloaded(len(data) // 2) + failure_line("package SHA256 mismatch: tool")
        else:
            tail = failure_line(INVALID_LENGTH)
        assert_output(result, 1, b"", head + tail + DISCARDED)
        assert tree_state(target) == before


# Caches in front of a repository.

GZIP_JSON = ("gzip on; gzip_types application/json; gzip_min_length 1; "
             "types { application/json json; }")

CACHED = package("cached", "1.0.0-r1", {
    "bin/cached": File(b"#!/bin/sh\necho cached\n", 0o755),
    "usr/share/cached/data.json": File(b'{"kept": "as packaged"}\n', 0o644),
})


def readme_server_block() -> str:
    """The nginx server block that README.md gives under "Serving a repository"."""
    text = (REPO_ROOT / "README.md").read_text()
    parts = text.split("\n## Serving a repository\n", 1)
    if len(parts) != 2:
        pytest.fail("README.md has no section \"## Serving a repository\"", pytrace=False)
    section = parts[1].split("\n## ", 1)[0]
    found = re.search(r"^```nginx\n(.*?)^```", section, re.S | re.M)
    if found is None:
        pytest.fail("the section \"Serving a repository\" of README.md has no ```nginx block",
                    pytrace=False)
    return found.group(1)


def response_fields(port, path, accept="identity"):
    """The header of a 200 answer to an HTTP/1.1 request with that Accept-Encoding."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request("GET", path, headers={"Accept-Encoding": accept})
        response = connection.getresponse()
        response.read()
        assert response.status == 200, (path, response.status)
        return response.headers
    finally:
        connection.close()


def cache_control(port, path) -> list:
    return response_fields(port, path).get_all("Cache-Control") or []


class TestCaches:
    def test_readme_server_block(self, target):
        block = readme_server_block()
        assert block.count("listen 80;") == 1 and "/srv/www" in block, block
        www = target.aside / "www"
        repository = Repository(www / "repo", archive=spkg.archive)

        def servers(port):
            return (block.replace("listen 80;", f"listen 127.0.0.1:{port};")
                    .replace("/srv/www", str(www)))

        with ConfiguredNginx(www, servers=servers) as server:
            offer(target, repository, server, [CACHED])
            immutable = ["public, max-age=31536000, immutable"]
            assert cache_control(server.port, "/repo/current.json") == ["no-cache"]
            for path in ("/repo/snapshots/1/index.json", "/repo/snapshots/1/index.sig",
                         f"/repo/{archive_name(repository, CACHED)}"):
                assert cache_control(server.port, path) == immutable, path
            result = target.run("install", "cached", "--yes")
        assert_output(result, 0, COMPLETE, install_log(repository, [CACHED]))
        assert_installed(target, [CACHED])

    def test_varnish_before_a_compressing_origin(self, target, package_repository):
        # An index that gzip shrinks only fourfold: the cache is still receiving
        # it from the origin when it starts answering, uncompressed, so it
        # cannot know the length and ends the body by closing.
        padding = white_space(1500000)
        aside = package_repository.directory.parent
        (aside / "probe.json").write_bytes(b"[]" + padding)
        with ConfiguredNginx(aside, directives=GZIP_JSON) as origin:
            # The origin compresses for a cache, which asks in HTTP/1.1.
            fields = response_fields(origin.port, "/probe.json", accept="gzip")
            assert fields.get("Content-Encoding") == "gzip", fields
            with Varnish(origin.port) as cache:
                status, fields, body = raw_get(cache.port, "/probe.json")
                assert status.split(" ")[1] == "200", status
                assert "content-encoding" not in fields and "transfer-encoding" not in fields, \
                    fields
                assert "content-length" not in fields, fields
                assert body == b"[]" + padding
                offer(target, package_repository, cache, [CACHED], padding=padding)
                result = target.run("install", "cached", "--yes")
        assert_output(result, 0, COMPLETE, install_log(package_repository, [CACHED]))
        assert_installed(target, [CACHED])


# Archives fetched several at a time.

EIGHT = [package(f"p{n}", "1.0.0-r1", {f"usr/share/p{n}/data": File(bytes([n]) * (30000 + n))})
         for n in range(1, 9)]
NAMES = [m["name"] for m in EIGHT]


def plan_order(target, packages=EIGHT) -> list:
    """The packages of installing all of them, in the order the plan lists them."""
    result = target.run("install", *[m["name"] for m in packages], "--dry-run")
    assert result.status == 0, str(result)
    names = [line.split(" ")[1] for line in result.stderr.decode().splitlines()
             if line.startswith("Install ")]
    by_name = {m["name"]: m for m in packages}
    assert sorted(names) == sorted(by_name), str(result)
    return [by_name[n] for n in names]


def in_flight_env(value) -> dict:
    return {} if value is None else {"QUARN_PARALLEL_DOWNLOADS": value}


@pytest.fixture
def eight(target, package_repository):
    """The eight packages offered by a RoutedServer; yields the server and the plan order."""
    with RoutedServer(package_repository.directory.parent) as server:
        offer(target, package_repository, server, EIGHT)
        yield server, plan_order(target)


FAILURES = {
    "third-refused": {2: Route(status=404)},
    "third-cut-short": {2: Route(cut=10000)},
    "third-refused-slowly-fourth-at-once": {2: Route(status=404, delay=2.0),
                                            3: Route(status=404)},
    "third-cut-slowly-fourth-refused-at-once": {2: Route(cut=10000, delay=2.0),
                                                3: Route(status=404)},
}


class TestParallelDownloads:
    @pytest.mark.parametrize("value, peak", [(None, 4), ("1", 1), ("4", 4), ("64", 8)],
                             ids=["default", "1", "4", "64"])
    def test_output_is_that_of_one_at_a_time(self, target, package_repository, eight,
                                             value, peak):
        server, order = eight
        # Each archive waits a moment, so that those in flight overlap.
        for m in EIGHT:
            server.routes[archive_path(package_repository, m)] = Route(delay=0.5)
        server.peak = 0
        result = target.run("install", *NAMES, "--yes", env=in_flight_env(value))
        assert_output(result, 0, COMPLETE, install_log(package_repository, order))
        assert_installed(target, EIGHT)
        assert server.peak == peak, f"{server.peak} archives were requested at once"

    @pytest.mark.parametrize("value", ["1", "4"])
    @pytest.mark.parametrize("failures", FAILURES.values(), ids=FAILURES.keys())
    def test_first_failure_in_plan_order(self, target, package_repository, eight, value,
                                         failures):
        server, order = eight
        for position, route in failures.items():
            server.routes[archive_path(package_repository, order[position])] = route
        before = tree_state(target)
        del server.requests[:]
        result = target.run("install", *NAMES, "--yes", env=in_flight_env(value))
        third = order[2]
        # Only the third's failure is reported, with its own explanation: the
        # fourth's, which may have come first, is never shown.
        refused = failures[2].status != 200
        message = NOT_200 if refused else TRUNCATED_BODY
        explained = b"Server answered HTTP/1.0 404 Not Found\n" if refused else b""
        size = sum(archive_size(package_repository, m) for m in EIGHT)
        assert_output(result, 1, b"",
                      b"".join(change("Install", m) for m in order) + plan_line(8, 8, size)
                      + fetched(package_repository, order[0])
                      + fetched(package_repository, order[1])
                      + fetching(f"{package_repository.url}/"
                                 f"{archive_name(package_repository, third)}")
                      + explained + failure_line(message) + DISCARDED)
        assert not target.path(TXN_DIR).exists()
        assert tree_state(target) == before
        if value == "4" and 3 in failures:
            # The fourth really was fetched alongside, and failed first.
            assert archive_path(package_repository, order[3]) in server.requests

    @pytest.mark.parametrize("value", ["0", "65", "", "four", "-1", "+4", "4 ", "0x4",
                                       "99999999999999999999"])
    def test_invalid_count(self, target, package_repository, eight, value):
        server, _ = eight
        before = tree_state(target)
        del server.requests[:]
        result = target.run("install", *NAMES, "--yes", env=in_flight_env(value))
        assert (result.status, result.stdout) == (1, b""), str(result)
        assert result.stderr.endswith(
            b"QUARN_PARALLEL_DOWNLOADS must be a whole number from 1 to 64\n"
            + failure_line("invalid QUARN_PARALLEL_DOWNLOADS")), str(result)
        assert b"Fetching" not in result.stderr, str(result)
        assert server.requests == []
        assert tree_state(target) == before


# The most downloads in flight at once, as a server counts them.

class CountingServer(ThreadedServer):
    """Python's threading HTTP server serving `directory` on 127.0.0.1, each answer
    held back `delay` seconds, and without a Content-Length (the body ends with the
    connection) unless `length`; both may be changed while it runs. `peak` is the
    most connections it had open at once (set it to 0 to count afresh).

    A connection counts from its accept, which comes after the client connected,
    until just before the last byte of its answer goes out, which the client has
    yet to receive: it is counted only while the client's download surely runs,
    so the peak is never more than the client really had at once, and every
    download that overlaps the delay of another is seen beside it."""

    def __init__(self, directory, delay=0.0):
        self.delay = delay
        self.length = True
        self.peak = 0
        self.lock = threading.Lock()
        self.open = set()
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, format, *args):
                pass

            def do_GET(self):
                time.sleep(server.delay)
                try:
                    super().do_GET()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up on this download

            def send_header(self, keyword, value):
                if server.length or keyword.lower() != "content-length":
                    super().send_header(keyword, value)

            def copyfile(self, source, outputfile):
                left = os.fstat(source.fileno()).st_size
                while left > 1:
                    piece = source.read(min(left - 1, MIB))
                    outputfile.write(piece)
                    left -= len(piece)
                server.closed(self.request)
                outputfile.write(source.read())

        class Httpd(http.server.ThreadingHTTPServer):
            # Room for every connection of a burst: with the default backlog of
            # 5, the kernel drops the rest and the client sends them again only
            # a second later.
            request_queue_size = 128

            def process_request(self, request, client_address):
                server.opened(request)
                super().process_request(request, client_address)

            def shutdown_request(self, request):
                server.closed(request)
                super().shutdown_request(request)

        self._serve_with(Httpd(("127.0.0.1", 0),
                               functools.partial(Handler, directory=str(directory))), LIFETIME)

    def opened(self, connection):
        with self.lock:
            self.open.add(connection)
            self.peak = max(self.peak, len(self.open))

    def closed(self, connection):
        with self.lock:
            self.open.discard(connection)


# (packages, size of the file in each, QUARN_PARALLEL_DOWNLOADS, most at once).
# Downloads start while the archives in flight, the new one included, add up to
# at most 16 MiB, or while at most one other runs: large archives come two at a
# time whatever the setting, small ones as many at a time as it allows.
AT_ONCE = {
    "small-1": (3, 30000, "1", 1),
    "small-4": (6, 30000, "4", 4),
    "small-64": (6, 30000, "64", 6),
    "large-1": (3, 9 * MIB, "1", 1),
    "large-default": (4, 9 * MIB, None, 2),
    "large-64": (4, 9 * MIB, "64", 2),
    # Three archives of a third of 16 MiB, less or more than the 12800 bytes that
    # an archive at most adds to its file (headers, end and record padding) or
    # the 2560 that it at least adds.
    "third-within": (4, 16 * MIB // 3 - 12800, "64", 3),
    "third-past": (4, 16 * MIB // 3 + 1, "64", 2),
}


class TestDownloadsAtOnce:
    @pytest.mark.parametrize("count, size, value, peak", AT_ONCE.values(), ids=AT_ONCE.keys())
    def test_most_connections_open(self, target, package_repository, count, size, value, peak):
        packages = [package(f"c{n}", "1.0.0-r1", {f"usr/share/c{n}/data": File(bytes([n]) * size)})
                    for n in range(1, count + 1)]
        with CountingServer(package_repository.directory.parent) as server:
            offer(target, package_repository, server, packages)
            order = plan_order(target, packages)
            # Each answer waits a moment, so that the downloads allowed at once
            # are all seen open together.
            server.delay = 0.5
            server.peak = 0
            result = target.run("install", *[m["name"] for m in packages], "--yes",
                                env=in_flight_env(value))
        assert_output(result, 0, COMPLETE, install_log(package_repository, order))
        assert_installed(target, packages)
        assert server.peak == peak, f"{server.peak} connections were open at once"


# Memory: however many downloads are in flight, the process holds little more
# than the archives it keeps at once.

# The most archive bytes a transaction keeps in memory at once: those being
# received, those waiting to be staged and the one being staged.
HELD_BOUND = 256 * MIB
# What the process needs beside the archives: its own pages, the stacks and
# the first heap pages of its workers, the index and the database of a few
# packages, and about 5 MiB of the interpreter that starts it (a child's peak
# includes its parent's pages up to the exec). Measured for 16 archives of
# 1 MiB at 64 in flight: at most 17 MiB, 38 MiB in a build with
# AddressSanitizer.
ALLOWANCE = 48 * MIB
# More archive bytes than the bound holds, in as many archives as there can be
# workers fetching them.
ZERO_ARCHIVES = 16
ZERO_SIZE = 40 * MIB

# Starts the command after the first argument as its child and writes the
# child's peak resident set (ru_maxrss, KiB) into the file named first; exits
# as the child did. A small process of its own: the peak of a child started
# by the test process would include all of the test process's pages.
PEAK_WRAPPER = """\
import os, sys
pid = os.fork()
if pid == 0:
    try:
        os.execv(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as out:
    out.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_with_peak(target, *args, env=None):
    """Target.run, also returning the peak resident set of the quarn process in bytes."""
    report = target.aside / "peak"
    argv = [sys.executable, "-c", PEAK_WRAPPER, str(report), str(binary()),
            "--root", str(target.root), *args]
    process = subprocess.Popen(argv, cwd=target.work, env=base_environment(env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, umask=RUN_UMASK, start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=DEFAULT_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"quarn {list(args)} did not finish within {DEFAULT_TIMEOUT} s",
                    pytrace=False)
    result = Result(argv[4:], process.returncode, stdout, stderr)
    peak = int(report.read_text()) * 1024
    report.unlink()
    target.check_confined(result)
    return result, peak


def write_with_holes(path, data, block=65536):
    """Writes data to a new file, leaving every block of zero bytes a hole."""
    zeros = bytes(block)
    view = memoryview(data)
    with open(path, "wb") as out:
        for at in range(0, len(data), block):
            piece = view[at:at + block]
            if piece == zeros[:len(piece)]:
                out.seek(len(piece), os.SEEK_CUR)
            else:
                out.write(piece)
        out.truncate()


@pytest.fixture
def zero_repository(tmp_path):
    """ZERO_ARCHIVES packages of one file of ZERO_SIZE zero bytes each, published
    and served over HTTP; yields the repository, its index entries and the server.
    The archives are not compressed: on disk their zeros are holes."""
    www = tmp_path / "www"
    repository = Repository(www / "repo")
    (repository.directory / "packages").mkdir()
    zeros = bytes(ZERO_SIZE)
    entries = []
    for n in range(ZERO_ARCHIVES):
        m = package(f"zeros{n:02d}", "1.0.0-r1", {f"usr/share/zeros{n:02d}/data": File(zeros)})
        data = spkg.archive(m)
        digest = hashlib.sha256(data).hexdigest()
        write_with_holes(repository.directory / "packages" / f"{digest}.spkg", data)
        entries.append({"manifest": m, "sha256": digest, "size": len(data),
                        "url": f"packages/{digest}.spkg"})
        del data
    repository.publish(1, entries)
    with CountingServer(www) as server:
        repository.url = server.url("/repo")
        yield repository, entries, server


# QUARN_PARALLEL_DOWNLOADS, and whether the answers give their length. Without
# one, each body is received into memory for the most its archive may have,
# and must not take more as it comes.
MEASURED = {
    "1": ("1", True),
    "4": ("4", True),
    "64": ("64", True),
    "64-without-length": ("64", False),
}


def thread_sanitizer_build() -> bool:
    """Whether the binary under test runs with ThreadSanitizer, whose shadow of
    every page the program touches counts in its resident set."""
    return b"libtsan.so" in binary().read_bytes()


class TestMemory:
    def test_peak_within_the_held_bound(self, tmp_path, zero_repository):
        if thread_sanitizer_build():
            pytest.skip("peak memory is not measurable under ThreadSanitizer: its shadow "
                        "memory counts in the resident set; the other builds measure it")
        # The cases run one after another, each installing into a root of its
        # own that is removed afterwards: the installed files take 640 MiB.
        repository, entries, server = zero_repository
        by_name = {e["manifest"]["name"]: e for e in entries}
        problems = []
        for case, (value, length) in MEASURED.items():
            (tmp_path / case).mkdir()
            target = Target(tmp_path / case)
            configure(target, repository)
            server.length = True
            result = target.run("update")
            assert result.status == 0, str(result)
            order = [by_name[m["name"]]
                     for m in plan_order(target, [e["manifest"] for e in entries])]
            paths = [e["manifest"]["files"][0]["path"] for e in order]
            expected = (b"".join(change("Install", e["manifest"]) for e in order)
                        + plan_line(len(order), len(paths), sum(e["size"] for e in order))
                        + b"".join(fetching(f"{repository.url}/{e['url']}")
                                   + downloaded(e["size"])
                                   + f"Verified {e['manifest']['name']} 1.0.0-r1\n".encode()
                                   for e in order)
                        + applied(paths))
            server.length = length
            try:
                result, peak = run_with_peak(target, "install", *by_name, "--yes",
                                             env=in_flight_env(value))
                assert_output(result, 0, COMPLETE, expected)
                for path in paths:
                    assert target.path(path).stat().st_size == ZERO_SIZE, path
            finally:
                shutil.rmtree(target.root)
            if peak > HELD_BOUND + ALLOWANCE:
                problems.append(f"{case}: peak resident set {peak / MIB:.0f} MiB")
        assert not problems, (f"more than {(HELD_BOUND + ALLOWANCE) // MIB} MiB with "
                              "downloads in flight:\n" + "\n".join(problems))


# The progress line.

# A drawn progress line: carriage return, text, erase to the end of the line.
DRAWN = re.compile(rb"\r[^\r\n\x1b]*\x1b\[K")


class TestProgress:
    @pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
    def test_slow_download(self, target, package_repository, terminal):
        # 2 MiB at 1 MiB/s: two seconds, time for several redraws.
        slow = blob_package("slowpkg", 2 * MIB)
        with ConfiguredNginx(package_repository.directory.parent,
                             directives="limit_rate 1m;") as server:
            offer(target, package_repository, server, [slow])
            started = time.monotonic()
            if terminal:
                result = target.run_on_terminal("install", "slowpkg", "--yes")
            else:
                result = target.run("install", "slowpkg", "--yes")
            elapsed = time.monotonic() - started
        assert elapsed > 1.5, elapsed
        expected = install_log(package_repository, [slow])
        if not terminal:
            assert_output(result, 0, COMPLETE, expected)
            return
        assert (result.status, result.stdout) == (0, COMPLETE), str(result)
        lines = DRAWN.findall(result.stderr)
        assert any(b"slowpkg" in line for line in lines), \
            f"no progress line names the package\n{result}"
        size = archive_size(package_repository, slow)
        assert b"\r\x1b[K" + downloaded(size) in result.stderr, str(result)
        # Without its redraws, the output is exactly that of a pipe.
        assert DRAWN.sub(b"", result.stderr) == expected, str(result)
