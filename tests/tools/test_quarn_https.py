"""The HTTPS client that quarn runs as bin/https under the target root:

    quarn-https --max-bytes N -o DEST URL

Exit status 0 only when DEST, created new with mode 0600, holds the complete body
of a 200 response for URL and at most N bytes; any failure prints one line
"quarn-https: " plus the reason, removes DEST and exits non-zero.

The client is driven directly against nginx over TLS with the certificates of a
test authority (support.tls), against scripted TLS peers for the framings and
faults nginx does not produce, and end to end as bin/https under a target root
for "update" and "install" from an https:// repository.
"""
import dataclasses
import http.client
import os
import random
import shutil
import ssl
import stat
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from support import TlsNginx, TlsRawServer, configure, spkg
from support.process import base_environment
from support.servers import RawServer, Reply
from support.tls import REDIRECTS, chunked, response

PREFIX = b"quarn-https: "
USAGE = "usage: quarn-https --max-bytes N -o DEST URL"
CODED = "content coding refused; serve static files"

# The body of good.bin, large enough to arrive in many pieces.
BODY = random.Random(5).randbytes(300_001)
# The body of hop.bin, where /hop/<n> ends.
HOP_BODY = b"after the hops\n"
# The body the scripted peers send.
STREAM = random.Random(6).randbytes(70_000)

# Bound of every run; only a client that hangs reaches it.
GUARD = 25
# A stalled transfer given a 2-second limit must end well before this, which is
# below both the 15-second default connect limit and the 30-second low-speed abort.
STALL_BOUND = 12

SITE_FILES = {"good.bin": BODY, "hop.bin": HOP_BODY, "one.bin": b"x", "empty.bin": b""}


@dataclasses.dataclass
class Run:
    argv: list
    status: int
    stdout: bytes
    stderr: bytes
    dest: Path
    seconds: float

    def __str__(self):
        return (f"argv {self.argv}\nstatus {self.status}\nstdout {self.stdout!r}\n"
                f"stderr {self.stderr!r}\nseconds {self.seconds:.2f}")


def run_client(program, args, dest, env):
    argv = [str(program)] + [str(a) for a in args]
    start = time.monotonic()
    try:
        # umask 0: the mode of DEST must come from the client alone.
        done = subprocess.run(argv, env=base_environment(env), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=GUARD, umask=0)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{argv} did not finish within {GUARD} s", pytrace=False)
    return Run(argv[1:], done.returncode, done.stdout, done.stderr, Path(dest),
               time.monotonic() - start)


@pytest.fixture
def fetch(https_client, pki, tmp_path):
    """fetch(url, max_bytes) runs the client with QUARN_HTTPS_CA_FILE naming the test
    authority (ca=None: unset; ca=path: that file), DEST tmp/out unless given."""
    def run(url, max_bytes=len(BODY), *, dest=None, ca=pki.ca_file, env=None,
            program=https_client):
        dest = tmp_path / "out" if dest is None else dest
        variables = {} if ca is None else {"QUARN_HTTPS_CA_FILE": str(ca)}
        variables.update(env or {})
        return run_client(program, ["--max-bytes", max_bytes, "-o", dest, url], dest,
                          variables)
    return run


@pytest.fixture(scope="module")
def site(tmp_path_factory, pki):
    """nginx over TLS serving SITE_FILES on every site of support.tls.SITES."""
    tree = tmp_path_factory.mktemp("site")
    for name, data in SITE_FILES.items():
        (tree / name).write_bytes(data)
    with TlsNginx(tree, pki, lifetime=120) as nginx:
        yield nginx


def assert_downloaded(run, body):
    assert (run.status, run.stdout, run.stderr) == (0, b"", b""), str(run)
    st = os.lstat(run.dest)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)
    assert run.dest.read_bytes() == body


def assert_refused(run, message=None, *, dest_kept=False):
    """A failure: non-zero exit status, nothing on standard output, one line
    "quarn-https: ..." on standard error (exactly message when given), and no DEST
    (unless dest_kept: then the test checks what is there)."""
    assert run.status > 0, str(run)
    assert run.stdout == b"", str(run)
    assert run.stderr.startswith(PREFIX) and run.stderr.endswith(b"\n"), str(run)
    assert run.stderr.count(b"\n") == 1, str(run)
    if message is not None:
        assert run.stderr == PREFIX + message.encode() + b"\n", str(run)
    if not dest_kept:
        assert not os.path.lexists(run.dest), f"DEST left behind\n{run}"


def install_client(https_client, root: Path, ca=None) -> Path:
    """Copies the client to <root>/bin/https and, when given, ca to the trust store
    under the root, <root>/etc/quarn/https-ca.pem."""
    program = root / "bin" / "https"
    program.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(https_client, program)
    os.chmod(program, 0o755)
    if ca is not None:
        store = root / "etc" / "quarn" / "https-ca.pem"
        store.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ca, store)
    return program


@pytest.mark.parametrize("site_name", ["good", "tls12"])
def test_good_download(fetch, site, site_name):
    assert_downloaded(fetch(site.url("/good.bin", site_name)), BODY)


@pytest.mark.parametrize("name,max_bytes,accepted", [
    ("empty.bin", 0, True),
    ("one.bin", 1, True),
    ("one.bin", 0, False),
    ("good.bin", len(BODY), True),
    ("good.bin", len(BODY) - 1, False),
])
def test_size_bound_with_content_length(fetch, site, name, max_bytes, accepted):
    run = fetch(site.url(f"/{name}"), max_bytes)
    if accepted:
        assert_downloaded(run, SITE_FILES[name])
    else:
        assert_refused(run, f"response larger than {max_bytes} bytes")


def framed(body, framing, *, complete=True) -> bytes:
    """A 200 response carrying body with a Content-Length, in the chunked coding, or
    delimited by the end of the connection; complete=False leaves out the end of the
    framing (the last 100 bytes of a body with a length, the final chunk)."""
    if framing == "length":
        extra = 0 if complete else 100
        return response(body[:len(body) - extra],
                        fields=[b"Content-Length: %d" % len(body), b"Connection: close"])
    if framing == "chunked":
        return response(chunked(body, 16384, last=complete),
                        fields=[b"Transfer-Encoding: chunked", b"Connection: close"])
    return response(body, fields=[b"Connection: close"])


@pytest.mark.parametrize("max_bytes,accepted", [(len(STREAM), True), (len(STREAM) - 1, False)])
def test_size_bound_without_content_length(fetch, pki, max_bytes, accepted):
    with TlsRawServer(pki.good, framed(STREAM, "chunked")) as server:
        run = fetch(server.url("/stream"), max_bytes)
    if accepted:
        assert_downloaded(run, STREAM)
    else:
        assert_refused(run, f"response larger than {max_bytes} bytes")


def test_body_ended_only_by_the_connection_is_refused(fetch, pki):
    # Without a length or chunked coding, a forged close could cut the body short
    # unnoticed, so such a response is never taken as complete.
    with TlsRawServer(pki.good, framed(STREAM, "close")) as server:
        run = fetch(server.url("/stream"), len(STREAM))
    assert_refused(run, f"response without a Content-Length or chunked coding for "
                        f"{server.url('/stream')}")


@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_size_bound_enforced_while_receiving(fetch, pki, framing):
    # The peer sends one byte too many (or announces it) and then keeps the connection
    # open: only a client that counts as the bytes arrive ends before its time-out.
    data = framed(STREAM, framing, complete=False)
    if framing == "length":
        data = data[:data.index(b"\r\n\r\n") + 4]
    with TlsRawServer(pki.good, Reply(data, hold=True)) as server:
        run = fetch(server.url("/stream"), len(STREAM) - 1, env={"QUARN_HTTPS_TIMEOUT": "10"})
    assert_refused(run, f"response larger than {len(STREAM) - 1} bytes")


@pytest.mark.parametrize("framing,close_notify", [
    ("length", True),       # fewer bytes than the Content-Length
    ("chunked", True),      # no final chunk
    # A body that only the end of the connection delimits is complete only when TLS
    # close_notify says so; without it the end may be a forged TCP close.
    ("close", False),
])
def test_incomplete_body_refused(fetch, pki, framing, close_notify):
    data = framed(STREAM, framing, complete=framing == "close")
    with TlsRawServer(pki.good, data, close_notify=close_notify) as server:
        run = fetch(server.url("/stream"))
    assert_refused(run)


@pytest.mark.parametrize("site_name,trusted", [
    ("good", "stranger"),
    ("unsigned", "authority"),
    ("wrong_host", "authority"),
    ("expired", "authority"),
])
def test_certificate_refused(fetch, site, pki, site_name, trusted):
    run = fetch(site.url("/good.bin", site_name),
                ca=getattr(pki, trusted).certificate)
    assert_refused(run)
    assert b"certificate" in run.stderr, str(run)


@pytest.mark.parametrize("in_root,in_environment,accepted", [
    ("authority", None, True),
    ("stranger", None, False),
    ("stranger", "authority", True),
    ("authority", "stranger", False),
    (None, None, False),            # the system's bundle does not know the test authority
])
def test_trust_store(fetch, site, pki, https_client, tmp_path, in_root, in_environment,
                     accepted):
    """QUARN_HTTPS_CA_FILE first; else etc/quarn/https-ca.pem under the root above bin/."""
    def store(name):
        return None if name is None else getattr(pki, name).certificate
    program = install_client(https_client, tmp_path / "root", store(in_root))
    run = fetch(site.url("/good.bin"), ca=store(in_environment), program=program)
    if accepted:
        assert_downloaded(run, BODY)
    else:
        assert_refused(run)
        assert b"certificate" in run.stderr, str(run)


@pytest.mark.parametrize("path,status", [
    ("/missing", 404), ("/status/204", 204), ("/status/403", 403), ("/status/500", 500)])
def test_status_other_than_200_refused(fetch, site, path, status):
    url = site.url(path)
    assert_refused(fetch(url), f"HTTP status {status} for {url}")


@pytest.mark.parametrize("path,body", [
    ("/to-good/good.bin", BODY),
    ("/hop/5", HOP_BODY),                   # the most redirects followed
    ("/coded-redirect/good.bin", BODY),     # a coding on the redirect itself is no matter
    ("/to-plain/good.bin", None),           # to http://, which serves the same tree
    ("/hop/6", None),
    ("/to-expired/good.bin", None),
    ("/to-wrong_host/good.bin", None),
    ("/to-unsigned/good.bin", None),
], ids=lambda value: value if isinstance(value, str) else "")  # no body bytes in the test id
def test_redirects(fetch, site, path, body):
    run = fetch(site.url(path))
    if body is not None:
        assert_downloaded(run, body)
        return
    assert_refused(run)
    if path.startswith("/to-plain/"):
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(site.url("/good.bin", "plain"), timeout=GUARD) as answer:
            assert answer.read() == BODY


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_redirect_body_is_dropped(fetch, pki, framing):
    # The page a redirect carries, however long, neither counts toward the bound nor
    # reaches DEST: only the final body does.
    page = b"moved\n" * 200_000
    server = TlsRawServer(pki.good)
    fields = [b"Location: https://127.0.0.1:%d/next" % server.port, b"Connection: close"]
    if framing == "length":
        first = response(page, status=b"HTTP/1.1 301 Moved Permanently",
                         fields=fields + [b"Content-Length: %d" % len(page)])
    else:
        first = response(chunked(page, 16384), status=b"HTTP/1.1 301 Moved Permanently",
                         fields=fields + [b"Transfer-Encoding: chunked"])
    server.replies = [Reply(first), Reply(framed(b"final\n", "length"))]
    with server:
        run = fetch(server.url("/first"), len(b"final\n"))
    assert_downloaded(run, b"final\n")


@pytest.mark.parametrize("path,accepted", [
    ("/coded/gzip/good.bin", False),
    ("/coded/br/good.bin", False),
    ("/coded/identity/good.bin", True),
    ("/gz/good.bin", True),         # compressed only for a client that accepts gzip
])
def test_content_coding(fetch, site, path, accepted):
    run = fetch(site.url(path))
    if accepted:
        assert_downloaded(run, BODY)
    else:
        assert_refused(run, CODED)


def silent_tcp():
    """A peer that accepts the connection and never answers, not even the handshake."""
    return RawServer(Reply(silent=True))


def stalled_body(pki):
    """A TLS peer that sends the header and 100 bytes of the body, then nothing."""
    return TlsRawServer(pki.good, Reply(framed(STREAM[:200], "length", complete=False),
                                        hold=True))


@pytest.mark.parametrize("peer,variable", [
    (lambda pki: silent_tcp(), "QUARN_HTTPS_CONNECT_TIMEOUT"),
    (stalled_body, "QUARN_HTTPS_TIMEOUT"),
], ids=["handshake", "body"])
def test_stalled_peer_times_out(fetch, pki, peer, variable):
    with peer(pki) as server:
        run = fetch(f"https://127.0.0.1:{server.port}/stall", env={variable: "2"})
    assert_refused(run)
    assert run.seconds < STALL_BOUND, str(run)


@pytest.mark.parametrize("variable,value", [
    ("QUARN_HTTPS_TIMEOUT", "0"),
    ("QUARN_HTTPS_TIMEOUT", "2s"),
    ("QUARN_HTTPS_TIMEOUT", ""),
    ("QUARN_HTTPS_CONNECT_TIMEOUT", "86401"),
    ("QUARN_HTTPS_CONNECT_TIMEOUT", "-1"),
])
def test_invalid_time_limit_refused(fetch, site, variable, value):
    run = fetch(site.url("/good.bin"), env={variable: value})
    # The line before the failure states the valid range.
    assert (run.status, run.stdout, run.stderr) == (
        1, b"", PREFIX + f"{variable} must be a whole number of seconds from 1 to 86400\n"
        .encode() + PREFIX + f"invalid {variable}\n".encode()), str(run)


@pytest.mark.parametrize("kind", ["file", "symlink", "dangling symlink"])
def test_existing_dest_refused_and_untouched(fetch, site, tmp_path, kind):
    dest = tmp_path / "out"
    beside = tmp_path / "beside"
    if kind == "file":
        dest.write_bytes(b"old\n")
        os.chmod(dest, 0o640)
    else:
        if kind == "symlink":
            beside.write_bytes(b"beside\n")
        dest.symlink_to(beside)
    run = fetch(site.url("/good.bin"), dest=dest)
    assert_refused(run, f"create {dest}: File exists", dest_kept=True)
    if kind == "file":
        assert dest.read_bytes() == b"old\n"
        assert stat.S_IMODE(os.lstat(dest).st_mode) == 0o640
    else:
        assert dest.is_symlink() and os.readlink(dest) == str(beside)
        if kind == "symlink":
            assert beside.read_bytes() == b"beside\n"
        else:
            assert not os.path.lexists(beside)


@pytest.mark.parametrize("url,message", [
    ("http://127.0.0.1:{plain}/good.bin", "only https:// addresses are accepted"),
    ("ftp://127.0.0.1:{good}/good.bin", "only https:// addresses are accepted"),
    ("file:///etc/hostname", "only https:// addresses are accepted"),
    ("https://user:secret@127.0.0.1:{good}/good.bin", "credentials in URLs are refused"),
    ("https://user@127.0.0.1:{good}/good.bin", "credentials in URLs are refused"),
    ("https://:secret@127.0.0.1:{good}/good.bin", "credentials in URLs are refused"),
])
def test_address_refused(fetch, site, url, message):
    assert_refused(fetch(url.format(**site.ports)), message)


@pytest.mark.parametrize("args", [
    [],
    ["--max-bytes", "10", "-o", "{dest}"],
    ["--max-bytes", "10", "{url}"],
    ["-o", "{dest}", "{url}"],
    ["--max-bytes", "ten", "-o", "{dest}", "{url}"],
    ["--max-bytes", "", "-o", "{dest}", "{url}"],
    ["--max-bytes", "-1", "-o", "{dest}", "{url}"],
    ["--max-bytes", "18446744073709551616", "-o", "{dest}", "{url}"],
    ["--max-bytes", "10", "-o", "{dest}", "{url}", "{url}"],
    ["--max-bytes", "10", "--max-bytes", "10", "-o", "{dest}", "{url}"],
    ["--insecure", "--max-bytes", "10", "-o", "{dest}", "{url}"],
])
def test_usage(https_client, site, tmp_path, args):
    dest = tmp_path / "out"
    argv = [a.format(dest=dest, url=site.url("/one.bin")) for a in args]
    assert_refused(run_client(https_client, argv, dest, {}), USAGE)


def hygiene_replies(port, redirect):
    """A 302 that sets a cookie and points at /next (with credentials in the address
    when redirect says so), then the final answer."""
    authority = b"user:secret@" if redirect == "credentials" else b""
    first = response(status=b"HTTP/1.1 302 Found", fields=[
        b"Location: https://%s127.0.0.1:%d/next" % (authority, port),
        b"Set-Cookie: session=1; Path=/", b"Content-Length: 0", b"Connection: close"])
    return [Reply(first), Reply(framed(b"final\n", "length"))]


@pytest.mark.parametrize("redirect", ["cookie", "credentials"])
def test_requests_carry_no_cookies_or_credentials(fetch, pki, redirect):
    server = TlsRawServer(pki.good)
    server.replies = hygiene_replies(server.port, redirect)
    with server:
        run = fetch(server.url("/first"))
    assert server.requests, str(run)
    first = server.requests[0].split(b"\r\n")
    assert first[0] == b"GET /first HTTP/1.1"
    assert b"accept-encoding: identity" in [line.lower() for line in first]
    for request in server.requests:
        fields = [line.split(b":")[0].lower() for line in request.split(b"\r\n")[1:]]
        assert b"cookie" not in fields and b"authorization" not in fields, request
    if run.status == 0:
        assert_downloaded(run, b"final\n")
    else:
        assert_refused(run)


@pytest.mark.parametrize("allowed", [False, True])
def test_proxy_only_when_allowed(fetch, pki, allowed):
    forbidden = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
    with RawServer(forbidden) as proxy, \
            TlsRawServer(pki.good, framed(b"direct\n", "length")) as server:
        env = {name: f"http://127.0.0.1:{proxy.port}"
               for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
        if allowed:
            env["QUARN_HTTPS_PROXY"] = "1"
        run = fetch(server.url("/file"), env=env)
    if allowed:
        assert_refused(run)
        assert proxy.requests and proxy.requests[0].startswith(
            b"CONNECT 127.0.0.1:%d " % server.port), proxy.requests
    else:
        assert_downloaded(run, b"direct\n")
        assert proxy.requests == []


# End to end: quarn runs the client as bin/https under the target root.

GREETING = b"hello over https\n"


@pytest.fixture
def https_repository(target, pki, package_repository):
    """A signed repository with one real package "hello", served by nginx over TLS and
    configured under the target root with its https:// address."""
    repository = package_repository
    hello = spkg.package("hello", files={"usr/share/hello": spkg.DIR,
                                         "usr/share/hello/greeting.txt": GREETING})
    repository.publish(1, [hello])
    with TlsNginx(repository.directory, pki) as nginx:
        repository.url = nginx.url("")
        configure(target, repository)
        yield repository


def archive_url(repository) -> str:
    (archive,) = (repository.directory / "packages").iterdir()
    return f"{repository.url}/packages/{archive.name}"


def test_update_and_install_over_https(target, https_repository, https_client, pki):
    install_client(https_client, target.root, pki.ca_file)
    result = target.run("update")
    assert (result.status, result.stdout, result.stderr) == (
        0, b"", https_repository.fetch_log(1) + b"Repository main: generation 1 verified\n"), \
        str(result)
    result = target.run("ls")
    assert (result.status, result.stdout, result.stderr) == (
        0, b"hello 1.0.0-r1 [main]\n", b""), str(result)
    result = target.run("--yes", "install", "hello")
    assert (result.status, result.stdout) == (0, b"Transaction complete\n"), str(result)
    assert f"Fetching {archive_url(https_repository)}\n".encode() in result.stderr, str(result)
    assert target.path("usr/share/hello/greeting.txt").read_bytes() == GREETING


@pytest.mark.parametrize("store", [None, "stranger"])
def test_update_over_https_untrusted(target, https_repository, https_client, pki, store):
    install_client(https_client, target.root,
                   None if store is None else getattr(pki, store).certificate)
    result = target.run("update")
    assert (result.status, result.stdout) == (1, b""), str(result)
    fetching = f"Fetching {https_repository.url}/current.json\n".encode()
    lines = result.stderr.split(b"\n")
    assert len(lines) == 4 and lines[3] == b"", str(result)
    assert lines[0] + b"\n" == fetching, str(result)
    assert lines[1].startswith(PREFIX) and b"certificate" in lines[1], str(result)
    assert lines[2] == b"quarn: HTTPS download failed", str(result)
    assert not target.path("var/lib/quarn/repos/main").exists()


# Length of a detached signature in index.sig, and quarn's bound on that download.
SIGNATURE_MAX = 128


def first_answer(url, ca_file):
    """(status, Location, body) of the answer for url, without following a redirect."""
    parts = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=str(ca_file))
    connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context,
                                             timeout=GUARD)
    try:
        connection.request("GET", parts.path, headers={"Accept-Encoding": "identity"})
        answer = connection.getresponse()
        return answer.status, answer.getheader("Location"), answer.read()
    finally:
        connection.close()


@pytest.mark.parametrize("code", REDIRECTS)
@pytest.mark.parametrize("extra,accepted", [(b"", True), (b"\n", False)],
                         ids=["signature", "one byte over"])
def test_update_behind_redirect(target, https_repository, https_client, pki, code, extra,
                                accepted):
    """A repository whose address answers with a redirect to where it is served: nginx's
    page on the redirect is longer than the bound on index.sig, which applies to the
    final answer alone."""
    served = https_repository.url
    https_repository.url = f"{served}/redirect/{code}"
    configure(target, https_repository)
    signature = https_repository.directory / "snapshots/1/index.sig"
    assert len(signature.read_bytes()) == SIGNATURE_MAX
    signature.write_bytes(signature.read_bytes() + extra)
    status, location, page = first_answer(f"{https_repository.url}/snapshots/1/index.sig",
                                          pki.ca_file)
    assert (status, location) == (code, f"{served}/snapshots/1/index.sig")
    assert len(page) > SIGNATURE_MAX, page
    install_client(https_client, target.root, pki.ca_file)
    result = target.run("update")
    if accepted:
        assert (result.status, result.stdout, result.stderr) == (
            0, b"", https_repository.fetch_log(1) + b"Repository main: generation 1 verified\n"), \
            str(result)
        assert target.path("var/lib/quarn/repos/main").read_bytes() == b"1"
    else:
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", https_repository.fetch_log(1)
            + PREFIX + b"response larger than %d bytes\n" % SIGNATURE_MAX
            + b"quarn: HTTPS download failed\n"), str(result)
        assert not target.path("var/lib/quarn/repos/main").exists()
