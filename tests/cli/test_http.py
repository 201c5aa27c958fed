"""The built-in HTTP/1.0 client, driven through `update` with one repository.

`update` fetches <url>/current.json (at most 4096 bytes) into
var/cache/quarn/main/current.download, then the snapshot the pointer names:
snapshots/N/index.json (at most 67108864 bytes) and snapshots/N/index.sig (at
most 128). Scripted raw servers play every malformed or misbehaving peer;
Python's http.server and nginx play the static servers the client is made for.
"""
import os
import stat
import time

import pytest

from support import failure_line
from support.lines import downloaded, fetching, request
from support.servers import (Nginx, RawServer, Reply, StaticServer, answer, configure_repository,
                             free_port, publish_repository)

CACHE = "var/cache/quarn/main"
POINTER = b'{"format":1,"generation":1}'
POINTER_MAX = 4096
INDEX_MAX = 67108864
HEADER_LIMIT = 32767
NOT_FOUND = b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"

NOT_200 = "HTTP response is not 200"
# The line before NOT_200 that says what the server answered instead.
ANSWERED_404 = b"Server answered HTTP/1.0 404 Not Found\n"
INVALID_HEADER = "invalid HTTP header"
REQUIRED = "HTTP Content-Length required"
AMBIGUOUS = "ambiguous HTTP length"
INVALID_LENGTH = "invalid HTTP length"
UNSUPPORTED = "unsupported HTTP encoding; serve static files"
TRUNCATED_HEADER = "HTTP header truncated"
TOO_LARGE = "HTTP header too large"
TRUNCATED_BODY = "HTTP body truncated or timed out"


def verified(generation=1) -> bytes:
    return f"Repository main: generation {generation} verified\n".encode()


def assert_stderr(result, lines, message=None):
    """Exactly these stderr lines, then the failure line (status 1) or nothing (status 0)."""
    want = b"".join(lines) + (failure_line(message) if message is not None else b"")
    assert (result.status, result.stdout, result.stderr) == \
        (0 if message is None else 1, b"", want), str(result)


def padded_pointer(size) -> bytes:
    """The pointer to generation 1 followed by spaces, `size` bytes in all."""
    return POINTER + b" " * (size - len(POINTER))


def padded_header(size, length) -> bytes:
    """A 200 header announcing `length` body bytes, exactly `size` bytes with its terminator."""
    head = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nX-Padding: " % length
    return head + b"x" * (size - len(head) - 4) + b"\r\n\r\n"


def served(directory):
    """The three answers of a published repository, in the order update asks for them."""
    files = [directory / "current.json", directory / "snapshots/1/index.json",
             directory / "snapshots/1/index.sig"]
    return [f.read_bytes() for f in files]


def assert_verified(target, result, url, sizes):
    urls = [f"{url}/current.json", f"{url}/snapshots/1/index.json", f"{url}/snapshots/1/index.sig"]
    lines = []
    for u, size in zip(urls, sizes):
        lines += [fetching(u), downloaded(size)]
    assert_stderr(result, lines + [verified()])
    assert target.path("var/lib/quarn/repos/main").read_bytes() == b"1"
    assert sorted(os.listdir(target.path(CACHE))) == ["1"]


class TestRequest:
    @pytest.mark.parametrize("url, path, authority", [
        ("http://127.0.0.1:{port}/repo", "/repo/current.json", None),
        ("http://127.0.0.1:{port}", "/current.json", None),
        # The Host field keeps the port as written; resolution gets the number.
        ("http://127.0.0.1:000{port}/repo", "/repo/current.json", "127.0.0.1:000{port}"),
        ("http://localhost:{port}/repo", "/repo/current.json", "localhost:{port}"),
        # Query, fragment and escapes go out unchanged.
        ("http://127.0.0.1:{port}/a%20b/r?x=1&y#frag", "/a%20b/r?x=1&y#frag/current.json", None),
        ("http://127.0.0.1:{port}//deep//tree", "//deep//tree/current.json", None),
    ], ids=["plain", "no-path", "leading-zeros", "name", "query-fragment", "double-slashes"])
    def test_exact_request_bytes(self, target, url, path, authority):
        with RawServer(NOT_FOUND) as server:
            url = url.format(port=server.port)
            configure_repository(target, url)
            result = target.run("update")
        assert_stderr(result, [fetching(f"{url}/current.json"), ANSWERED_404], NOT_200)
        authority = authority.format(port=server.port) if authority else None
        assert server.requests == [request(server.port, path, authority)]


class TestGoodAnswers:
    """Answers the client must accept. The pointer they carry makes the run go on
    to the index, which the server then refuses with 404."""

    @pytest.mark.parametrize("pointer_reply, size", [
        pytest.param(answer(POINTER), len(POINTER), id="http-1.0"),
        pytest.param(answer(POINTER, status=b"HTTP/1.1 200 Anything at all 404"), len(POINTER),
                     id="http-1.1-any-reason"),
        pytest.param(answer(POINTER, status=b"HTTP/1.1 200 "), len(POINTER), id="empty-reason"),
        pytest.param(answer(POINTER, fields=[b"Server: raw", b"content-length:\t 27",
                                             b"Content-Encoding: IDENTITY",
                                             b"Content-Length : 99", b"Transfer-Encoding : x",
                                             b"Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT"]),
                     len(POINTER), id="fields-ignored-and-lower-case"),
        pytest.param(b"HTTP/1.0 200 OK\nServer: raw\rCONTENT-LENGTH: 27\n\r\n\r\n" + POINTER,
                     len(POINTER), id="lone-cr-and-lf"),
        pytest.param(answer(padded_pointer(POINTER_MAX)), POINTER_MAX, id="length-at-maximum"),
        pytest.param(padded_header(HEADER_LIMIT, len(POINTER)) + POINTER, len(POINTER),
                     id="header-at-limit"),
        pytest.param(Reply(answer(POINTER), chunk=1, pause=0.002), len(POINTER),
                     id="byte-by-byte"),
        # Bytes past Content-Length are never read: the pointer parses, and the
        # client does not wait for the server to close.
        pytest.param(Reply(answer(POINTER, extra=b"}garbage"), hold=True), len(POINTER),
                     id="extra-bytes-connection-open"),
        pytest.param(Reply(answer(POINTER, extra=b"x" * 100000)), len(POINTER),
                     id="many-extra-bytes"),
        # Without a length the body ends where the server closes.
        pytest.param(answer(POINTER, fields=[b"Server: raw"]), len(POINTER), id="no-length"),
        pytest.param(answer(POINTER, fields=[b"Content-Length : 27"]), len(POINTER),
                     id="space-before-colon"),
        pytest.param(Reply(answer(padded_pointer(POINTER_MAX), fields=[b"Connection: close"]),
                           chunk=1000, pause=0.002), POINTER_MAX, id="no-length-at-maximum"),
    ])
    def test_pointer_is_used(self, target, pointer_reply, size):
        with RawServer(pointer_reply, NOT_FOUND) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        url = server.url()
        assert_stderr(result, [fetching(f"{url}/current.json"), downloaded(size),
                               fetching(f"{url}/snapshots/1/index.json"), ANSWERED_404], NOT_200)
        assert server.requests == [request(server.port, "/repo/current.json"),
                                   request(server.port, "/repo/snapshots/1/index.json")]
        # The pointer was deleted after reading; the refused index left nothing.
        assert os.listdir(target.path(CACHE)) == []

    def test_download_holds_exactly_the_body(self, target):
        index = b"[" + b"0," * 30000 + b"0]"
        with RawServer(answer(POINTER), Reply(answer(index, extra=b"EXTRA"), hold=True),
                       NOT_FOUND) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        url = server.url()
        assert_stderr(result, [fetching(f"{url}/current.json"), downloaded(len(POINTER)),
                               fetching(f"{url}/snapshots/1/index.json"), downloaded(len(index)),
                               fetching(f"{url}/snapshots/1/index.sig"), ANSWERED_404], NOT_200)
        download = target.path(f"{CACHE}/index.download")
        assert download.read_bytes() == index
        assert stat.S_IMODE(os.lstat(download).st_mode) == 0o600

    def test_empty_body(self, target):
        with RawServer(answer(b"")) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_stderr(result, [fetching(f"{server.url()}/current.json"), downloaded(0)],
                      "invalid or overly complex JSON")
        download = target.path(f"{CACHE}/current.download")
        assert download.read_bytes() == b""
        assert stat.S_IMODE(os.lstat(download).st_mode) == 0o600

    @pytest.mark.parametrize("index_reply, sig_reply, message", [
        pytest.param(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (INDEX_MAX + 1), None,
                     INVALID_LENGTH,
                     id="index-over-maximum"),
        pytest.param(answer(b"{}"), answer(b"0" * 129), INVALID_LENGTH,
                     id="signature-over-maximum"),
        pytest.param(answer(b"{}"), answer(b"0" * 128),
                     "read {root}/etc/quarn/keys/main.pub: No such file or directory",
                     id="signature-at-maximum"),
    ])
    def test_each_file_has_its_own_maximum(self, target, index_reply, sig_reply, message):
        replies = [answer(POINTER), index_reply] + ([sig_reply] if sig_reply else [])
        with RawServer(*replies) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        url = server.url()
        lines = [fetching(f"{url}/current.json"), downloaded(len(POINTER)),
                 fetching(f"{url}/snapshots/1/index.json")]
        if sig_reply:
            lines += [downloaded(2), fetching(f"{url}/snapshots/1/index.sig")]
        if "{root}" in message:
            lines.append(downloaded(128))
        assert_stderr(result, lines, message.format(root=target.root))


def not_200(answered):
    """The failure of an answer that is not 200, after the line that says what the
    server answered."""
    return [b"Server answered " + answered + b"\n"], NOT_200


class TestRefusedAnswers:
    """Every answer the client refuses, each on the pointer download."""

    @pytest.mark.parametrize("reply, message", [
        # Status line.
        pytest.param(answer(POINTER, status=b"HTTP/1.0 200"), not_200(b"HTTP/1.0 200"),
                     id="1.0-200-no-space"),
        pytest.param(answer(POINTER, status=b"HTTP/2 200 OK"), not_200(b"HTTP/2 200 OK"),
                     id="http-2"),
        pytest.param(answer(POINTER, status=b"HTTP/1.1 2000 OK"), not_200(b"HTTP/1.1 2000 OK"),
                     id="2000"),
        pytest.param(answer(POINTER, status=b"http/1.1 200 OK"), not_200(b"http/1.1 200 OK"),
                     id="lower-case"),
        pytest.param(answer(b"", status=b"HTTP/1.1 204 No Content"),
                     not_200(b"HTTP/1.1 204 No Content"), id="204"),
        pytest.param(b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/x\r\n"
                     b"Content-Length: 0\r\n\r\n",
                     not_200(b"HTTP/1.1 301 Moved Permanently; Location: http://127.0.0.1:1/x"),
                     id="301"),
        pytest.param(b"HTTP/1.0 302 Found\r\nContent-Length: 0\r\nlocation:\t /other\r\n\r\n",
                     not_200(b"HTTP/1.0 302 Found; Location: /other"), id="302-location-last"),
        # What the server wrote is shown, its control characters escaped.
        pytest.param(b"HTTP/1.0 403 \x1b[2JGone\r\nLocation: /\x07x\r\n\r\n",
                     not_200(b"HTTP/1.0 403 \\x1b[2JGone; Location: /\\x07x"),
                     id="control-characters"),
        pytest.param(NOT_FOUND, not_200(b"HTTP/1.0 404 Not Found"), id="404"),
        pytest.param(answer(b"oops", status=b"HTTP/1.0 500 Internal Server Error"),
                     not_200(b"HTTP/1.0 500 Internal Server Error"), id="500"),
        # Field lines.
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27", b"no colon"]), INVALID_HEADER,
                     id="line-without-colon"),
        pytest.param(answer(POINTER, fields=[]), REQUIRED, id="no-fields"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27", b"Content-Length: 27"]),
                     AMBIGUOUS, id="two-lengths-same-value"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27", b"content-length: 28"]),
                     AMBIGUOUS, id="two-lengths"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: +27"]), AMBIGUOUS, id="plus-sign"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27 "]), INVALID_LENGTH,
                     id="trailing-space"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27x"]), INVALID_LENGTH,
                     id="trailing-letter"),
        pytest.param(answer(padded_pointer(POINTER_MAX + 1)), INVALID_LENGTH,
                     id="over-maximum"),

        # 2^64 + 27: wraps to the right length when overflow goes unnoticed.
        pytest.param(answer(POINTER, fields=[b"Content-Length: 18446744073709551643"]),
                     INVALID_LENGTH, id="overflow"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27", b"Content-Encoding: gzip"]),
                     UNSUPPORTED, id="gzip"),
        pytest.param(answer(POINTER, fields=[b"Content-Length: 27",
                                             b"Transfer-Encoding: identity"]),
                     UNSUPPORTED, id="transfer-encoding-identity"),
        pytest.param(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1b\r\n" + POINTER +
                     b"\r\n0\r\n\r\n", UNSUPPORTED, id="chunked"),
        # The header's size and its end.
        pytest.param(padded_header(HEADER_LIMIT + 1, len(POINTER)) + POINTER, TOO_LARGE,
                     id="header-over-limit"),
        pytest.param(b"HTTP/1.0 200 OK\r\nX-Padding: " + b"x" * 40000, TOO_LARGE,
                     id="endless-header"),
        pytest.param(b"", TRUNCATED_HEADER, id="closed-at-once"),
        pytest.param(b"HTTP/1.0 200 OK\r\nContent-Length: 27\r\n", TRUNCATED_HEADER,
                     id="closed-inside-header"),
        pytest.param(b"HTTP/1.0 200 OK\nContent-Length: 27\n\n" + POINTER, TRUNCATED_HEADER,
                     id="bare-lf-terminator"),
        pytest.param(Reply(b"HTTP/1.0 200 OK\r\nContent-Length: 27\r\n", chunk=4, pause=0.002),
                     TRUNCATED_HEADER, id="slow-then-closed"),
    ])
    def test_refused_before_any_file(self, target, reply, message):
        explained, message = ([], message) if isinstance(message, str) else message
        with RawServer(reply) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_stderr(result, [fetching(f"{server.url()}/current.json")] + explained, message)
        assert len(server.requests) == 1
        # The destination is created only once the header is accepted.
        assert os.listdir(target.path(CACHE)) == []

    @pytest.mark.parametrize("reply", [
        pytest.param(answer(POINTER[:10], length=len(POINTER)), id="closed"),
        pytest.param(Reply(answer(POINTER[:10], length=len(POINTER)), chunk=3, pause=0.002),
                     id="slow-then-closed"),
    ])
    def test_truncated_body_leaves_partial_file(self, target, reply):
        with RawServer(reply) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_stderr(result, [fetching(f"{server.url()}/current.json")], TRUNCATED_BODY)
        assert target.path(f"{CACHE}/current.download").read_bytes() == POINTER[:10]

    def test_body_without_length_is_bounded_while_receiving(self, target):
        with RawServer(answer(padded_pointer(POINTER_MAX + 1), fields=[b"Server: raw"])) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_stderr(result, [fetching(f"{server.url()}/current.json")], INVALID_LENGTH)
        assert len(target.path(f"{CACHE}/current.download").read_bytes()) <= POINTER_MAX

    def test_existing_destination(self, target):
        # A directory survives the unlink that clears the download name.
        target.path(f"{CACHE}/current.download").mkdir(parents=True)
        with RawServer(answer(POINTER)) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        destination = target.path(f"{CACHE}/current.download")
        assert_stderr(result, [fetching(f"{server.url()}/current.json")],
                      f"create download {destination}")
        assert os.listdir(destination) == []

    def test_header_is_judged_before_the_destination(self, target):
        target.path(f"{CACHE}/current.download").mkdir(parents=True)
        with RawServer(NOT_FOUND) as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_stderr(result, [fetching(f"{server.url()}/current.json"), ANSWERED_404], NOT_200)


class TestAddressesAndConnections:
    @pytest.mark.parametrize("url, message", [
        ("http://127.0.0.1:0/repo", "invalid HTTP port"),
        ("http://127.0.0.1:65536/repo", "invalid HTTP port"),
        ("http://127.0.0.1:/repo", "invalid HTTP port"),
        ("http://127.0.0.1:80x/repo", "invalid HTTP port"),
        ("http://user@127.0.0.1/repo", "invalid HTTP authority"),
        ("http://[127.0.0.1]/repo", "invalid HTTP authority"),
        ("http://" + "a" * 256 + "/repo", "invalid HTTP URL"),
        ("http:///repo", "invalid HTTP URL"),
        ("http://127.0.0.1:1/caf\u00e9", "invalid HTTP path"),
        ("http://127.0.0.1:1/a\x7fb", "invalid HTTP path"),
    ], ids=["port-0", "port-65536", "port-empty", "port-letters", "user", "bracket", "long",
            "empty-authority", "non-ascii-path", "del-in-path"])
    def test_bad_address(self, target, url, message):
        configure_repository(target, url)
        result = target.run("update")
        assert_stderr(result, [fetching(f"{url}/current.json")], message)

    def test_connection_refused(self, target):
        url = f"http://127.0.0.1:{free_port()}/repo"
        configure_repository(target, url)
        assert_stderr(target.run("update"), [fetching(f"{url}/current.json")],
                      "HTTP connection failed")

    def test_unresolvable_host(self, target):
        # The empty label makes the resolver refuse the name before it could
        # ask any name server, so no query leaves the machine.
        url = "http://a..b.invalid/repo"
        configure_repository(target, url)
        assert_stderr(target.run("update"), [fetching(f"{url}/current.json")],
                      "DNS failed for a..b.invalid")

    def test_silent_server_hits_the_deadline(self, target):
        # The one test that waits for the client's 15-second deadline.
        with RawServer(Reply(silent=True)) as server:
            configure_repository(target, server.url())
            started = time.monotonic()
            result = target.run("update")
            elapsed = time.monotonic() - started
        assert_stderr(result, [fetching(f"{server.url()}/current.json")], TRUNCATED_HEADER)
        assert 14 <= elapsed <= 30, elapsed
        assert len(server.requests) == 1


class TestRealServers:
    """Complete signed repositories served by real static servers and by
    scripted peers that send correct bytes in awkward ways."""

    @pytest.mark.parametrize("server_type", [StaticServer, Nginx], ids=["http.server", "nginx"])
    def test_update_verifies(self, target, server_type):
        key = publish_repository(target.aside / "srv/repo")
        with server_type(target.aside / "srv") as server:
            configure_repository(target, server.url(), public_key=key)
            result = target.run("update")
        sizes = [len(b) for b in served(target.aside / "srv/repo")]
        assert_verified(target, result, server.url(), sizes)
        assert target.path(f"{CACHE}/1/index.json").read_bytes() == \
            (target.aside / "srv/repo/snapshots/1/index.json").read_bytes()

    @pytest.mark.parametrize("server_type", [StaticServer, Nginx], ids=["http.server", "nginx"])
    def test_large_index(self, target, server_type):
        # An index many times the client's receive buffer, with an odd length.
        key = publish_repository(target.aside / "srv/repo", padding=1000003)
        with server_type(target.aside / "srv") as server:
            configure_repository(target, server.url(), public_key=key)
            result = target.run("update")
        assert_verified(target, result, server.url(),
                        [len(b) for b in served(target.aside / "srv/repo")])

    @pytest.mark.parametrize("server_type, answered", [
        (StaticServer, b"Server answered HTTP/1.0 404 File not found\n"),
        (Nginx, b"Server answered HTTP/1.1 404 Not Found\n"),
    ], ids=["http.server", "nginx"])
    def test_missing_repository(self, target, server_type, answered):
        (target.aside / "srv").mkdir()
        with server_type(target.aside / "srv") as server:
            configure_repository(target, server.url())
            result = target.run("update")
        assert_stderr(result, [fetching(f"{server.url()}/current.json"), answered], NOT_200)

    @pytest.mark.parametrize("shape", [
        pytest.param(dict(chunk=7, pause=0.001), id="small-pieces"),
        pytest.param(dict(hold=True), id="connection-left-open"),
    ])
    def test_scripted_peer(self, target, shape):
        key = publish_repository(target.aside / "repo", padding=5000)
        bodies = served(target.aside / "repo")
        # Bytes past each body would break the pointer's JSON or the signature
        # if the client read them.
        replies = [Reply(answer(body, status=b"HTTP/1.1 200 OK", extra=b"\r\n\r\nJUNK"), **shape)
                   for body in bodies]
        with RawServer(*replies) as server:
            configure_repository(target, server.url(), public_key=key)
            result = target.run("update")
        assert_verified(target, result, server.url(), [len(b) for b in bodies])
