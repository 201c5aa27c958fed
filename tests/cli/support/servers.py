"""HTTP peers for the download tests, all on 127.0.0.1 and all bounded in time.

RawServer      a socket server that answers each connection with scripted bytes
               (malformed answers, early closes, slow senders, silent peers) and
               records the request bytes it received.
StaticServer   Python's http.server serving a directory.
RoutedServer   the same, answering chosen paths otherwise: another status, a
               delay, no Content-Length, a body cut short; it also counts how
               many of those requests wait at once.
Nginx          /usr/sbin/nginx with a generated configuration serving a directory;
               ConfiguredNginx with directives or server blocks of the test's own.
Varnish        /usr/sbin/varnishd caching another server.

Every server runs in the background only inside its `with` block and also
stops by itself after its lifetime, so that a client that misbehaves can never
keep a test run alive. Also here: the repository file that points quarn at a
served tree, and a minimal signed tree to serve.
"""
import dataclasses
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

HOST = "127.0.0.1"

# Longest time any server here lives; well past the client's 15-second deadline.
LIFETIME = 60.0

# Request bytes a RawServer reads at most before it answers.
REQUEST_LIMIT = 65536

NGINX = "/usr/sbin/nginx"


@dataclasses.dataclass
class Reply:
    """What a RawServer does with one connection after reading its request.

    data     the bytes sent, in order, then the connection is closed
    chunk    when set, data goes out in pieces of this many bytes ...
    pause    ... with this many seconds between them
    hold     after sending, keep the connection open until the client closes it
    silent   send nothing at all; keep the connection open until the client closes it
    head     bytes sent at once before data, whatever chunk says (a header, say,
             ahead of a body that trickles)
    """
    data: bytes = b""
    chunk: int = 0
    pause: float = 0.0
    hold: bool = False
    silent: bool = False
    head: bytes = b""


def answer(body, *, status=b"HTTP/1.0 200 OK", fields=None, length=None, extra=b"") -> bytes:
    """A response: status line, fields (Content-Length from the body unless given), body."""
    if isinstance(body, str):
        body = body.encode()
    if fields is None:
        fields = [b"Content-Length: %d" % (len(body) if length is None else length)]
    return status + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body + extra


class RawServer:
    """Answers connection k with replies[k]; accepts no more than len(replies) connections.

    `requests` holds the bytes received on each connection, up to the end of
    the request header. Use as a context manager; the server stops when the
    block ends or after `lifetime` seconds, whichever comes first.
    """

    def __init__(self, *replies, lifetime=LIFETIME):
        self.replies = [r if isinstance(r, Reply) else Reply(r) for r in replies]
        self.requests = []
        self.lifetime = lifetime
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, path="/repo") -> str:
        return f"http://{HOST}:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.listener.close()

    def _remaining(self, end) -> float:
        return max(0.0, end - time.monotonic())

    def _accept(self, end):
        """The next connection, or None once the server stops or its lifetime is over."""
        while not self.stopping.is_set() and self._remaining(end) > 0:
            self.listener.settimeout(min(0.2, self._remaining(end)) or 0.001)
            try:
                return self.listener.accept()[0]
            except socket.timeout:
                continue
            except OSError:
                return None
        return None

    def _serve(self):
        end = time.monotonic() + self.lifetime
        for reply in self.replies:
            connection = self._accept(end)
            if connection is None:
                return
            with connection:
                try:
                    self._answer(connection, reply, end)
                except OSError:
                    pass  # the client went away first, as some tests intend
        self.listener.close()

    def _read_request(self, connection, end) -> bytes:
        received = b""
        while b"\r\n\r\n" not in received and len(received) < REQUEST_LIMIT:
            connection.settimeout(self._remaining(end) or 0.001)
            data = connection.recv(4096)
            if not data:
                break
            received += data
        return received

    def _wait_for_close(self, connection, end):
        """Reads and drops whatever comes until the client closes, the server stops or ends."""
        while not self.stopping.is_set() and self._remaining(end) > 0:
            connection.settimeout(min(0.5, self._remaining(end)) or 0.001)
            try:
                if not connection.recv(4096):
                    return
            except socket.timeout:
                continue

    def _answer(self, connection, reply, end):
        self.requests.append(self._read_request(connection, end))
        if reply.silent:
            self._wait_for_close(connection, end)
            return
        connection.settimeout(self._remaining(end) or 0.001)
        if reply.head:
            connection.sendall(reply.head)
        if reply.chunk:
            for at in range(0, len(reply.data), reply.chunk):
                if self.stopping.is_set():
                    return
                connection.sendall(reply.data[at:at + reply.chunk])
                time.sleep(reply.pause)
        else:
            connection.sendall(reply.data)
        if reply.hold:
            self._wait_for_close(connection, end)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class ThreadedServer:
    """A Python HTTP server answering on a thread for one `with` block, and
    shut down when the block ends or after its lifetime."""

    def _serve_with(self, httpd, lifetime):
        self.httpd = httpd
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.1}, daemon=True)
        self.timer = threading.Timer(lifetime, self.httpd.shutdown)
        self.timer.daemon = True

    def url(self, path="/repo") -> str:
        return f"http://{HOST}:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


class StaticServer(ThreadedServer):
    """Python's http.server serving `directory` on 127.0.0.1; `requests` lists the paths asked."""

    def __init__(self, directory, lifetime=LIFETIME):
        self.requests = []
        requests = self.requests

        class Handler(_QuietHandler):
            def do_GET(self):
                requests.append(self.path)
                super().do_GET()

        self._serve_with(http.server.ThreadingHTTPServer(
            (HOST, 0), functools.partial(Handler, directory=str(directory))), lifetime)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


# The part of every generated nginx configuration before the servers: one
# process, everything it writes kept in the state directory.
NGINX_HEAD = """\
daemon off;
master_process off;
worker_processes 1;
{user}
pid {state}/nginx.pid;
error_log {state}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {state}/access.log;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    default_type application/octet-stream;
"""

NGINX_CONFIG = NGINX_HEAD + """\
    server {{
        listen {host}:{port};
        root {root};
    }}
}}
"""


class _ForegroundServer:
    """A server program run in the foreground for one `with` block: __enter__
    tries a free port up to three times (another process may take it first),
    the process is stopped when the block ends or after `lifetime` seconds.
    Subclasses set `state` (a temporary directory of its own), `lifetime` and
    `port`, and give _start() (True once it answers) and _log()."""

    def url(self, path="/repo") -> str:
        return f"http://{HOST}:{self.port}{path}"

    def __enter__(self):
        for _ in range(3):
            if self._start():
                self.timer = threading.Timer(self.lifetime, self._stop_process)
                self.timer.daemon = True
                self.timer.start()
                return self
            self._stop_process()
        log = self._log()
        shutil.rmtree(self.state, ignore_errors=True)
        pytest.fail(f"{self.program} did not start:\n{log}", pytrace=False)

    def _stop_process(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)

    def __exit__(self, *exc):
        self.timer.cancel()
        self._stop_process()
        shutil.rmtree(self.state, ignore_errors=True)


class Nginx(_ForegroundServer):
    """nginx serving `directory` on a free port of 127.0.0.1, as one foreground process.

    Its configuration, pid file, logs and temporary directories live in a
    temporary directory of their own. Skips the test when nginx is missing.
    """

    program = "nginx"

    def __init__(self, directory, lifetime=LIFETIME):
        if not os.access(NGINX, os.X_OK):
            pytest.skip(f"{NGINX} is not installed (scripts/install-deps installs nginx-light)")
        self.directory = Path(directory).resolve()
        self.lifetime = lifetime
        self.state = Path(tempfile.mkdtemp(prefix="quarn-nginx-"))
        self.process = None
        self.port = None

    def _start(self):
        self.port = free_port()
        # As the superuser, nginx would switch its worker to an unprivileged
        # user that cannot read the test's temporary directories.
        user = "user root;" if os.geteuid() == 0 else ""
        config = self.state / "nginx.conf"
        config.write_text(self._configuration(user))
        log = open(self.state / "stderr.log", "wb")
        with log:
            self.process = subprocess.Popen(
                [NGINX, "-p", str(self.state), "-e", str(self.state / "error.log"),
                 "-c", str(config)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((HOST, self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _configuration(self, user) -> str:
        """The text of the configuration file, for the port just chosen."""
        return NGINX_CONFIG.format(user=user, state=self.state, host=HOST, port=self.port,
                                   root=self.directory)

    def _log(self) -> str:
        texts = []
        for name in ("stderr.log", "error.log"):
            file = self.state / name
            if file.exists():
                texts.append(file.read_text(errors="replace"))
        return "\n".join(texts)



class ConfiguredNginx(Nginx):
    """nginx as Nginx runs it, with a configuration of the test's own after NGINX_HEAD.

    directives go into the one server block that serves `directory` (limit_rate,
    gzip, types ...); servers, when given, is a function of the port that returns
    the server blocks instead. Fails the test when nginx is missing.
    """

    def __init__(self, directory, *, directives="", servers=None, lifetime=LIFETIME):
        if not os.access(NGINX, os.X_OK):
            pytest.fail(f"{NGINX} is not installed (scripts/install-deps installs nginx-light)",
                        pytrace=False)
        super().__init__(directory, lifetime)
        self.directives = directives
        self.servers = servers

    def _configuration(self, user) -> str:
        head = NGINX_HEAD.format(user=user, state=self.state)
        if self.servers is not None:
            return head + self.servers(self.port) + "\n}\n"
        return head + (f"    server {{\n        listen {HOST}:{self.port};\n"
                       f"        root {self.directory};\n        {self.directives}\n    }}\n}}\n")


class _WideHTTPServer(http.server.ThreadingHTTPServer):
    # Room for every connection of a burst: with the default backlog of 5, the
    # kernel drops the rest and the client sends them again only a second later.
    request_queue_size = 128


@dataclasses.dataclass
class Route:
    """How a RoutedServer answers one path instead of serving its file.

    status   the status; any but 200 comes with a short body of its own
    delay    seconds to wait before answering
    length   whether the header has a Content-Length (that of the whole body);
             without one, the body ends when the connection is closed
    body     the body; None sends the file's own bytes
    cut      when set, only the first `cut` bytes of the body go out, then the
             connection is closed
    reset    with cut: the connection is reset (TCP RST) instead of closed
    """
    status: int = 200
    delay: float = 0.0
    length: bool = True
    body: bytes = None
    cut: int = None
    reset: bool = False


class RoutedServer(ThreadedServer):
    """Python's http.server serving `directory`, with the paths in `routes`
    (request path -> Route) answered as their Route says.

    routes may be changed while the server runs. `requests` lists the paths asked
    for, in the order the requests arrived; `peak` is the largest number of
    routed requests that were waiting out their delay at once, before any of
    them was answered (set it to 0 to count afresh).
    """

    def __init__(self, directory, routes=None, lifetime=LIFETIME):
        self.routes = dict(routes or {})
        self.requests = []
        self.waiting = 0
        self.peak = 0
        self.lock = threading.Lock()
        server = self

        class Handler(_QuietHandler):
            def do_GET(self):
                with server.lock:
                    server.requests.append(self.path)
                route = server.routes.get(self.path)
                try:
                    if route is None:
                        super().do_GET()
                    else:
                        server._answer(self, route)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up on this download, as some tests intend

        self._serve_with(_WideHTTPServer((HOST, 0),
                                         functools.partial(Handler, directory=str(directory))),
                         lifetime)

    def _answer(self, handler, route):
        with self.lock:
            self.waiting += 1
            self.peak = max(self.peak, self.waiting)
        time.sleep(route.delay)
        with self.lock:
            self.waiting -= 1
        if route.status != 200:
            body = b"refused by the test server\n"
            handler.send_response(route.status)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return
        body = route.body
        if body is None:
            body = Path(handler.translate_path(handler.path)).read_bytes()
        handler.send_response(200)
        if route.length:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body if route.cut is None else body[:route.cut])
        if route.cut is not None and route.reset:
            # Lingering for zero seconds makes close() send a reset.
            handler.wfile.flush()
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
            handler.connection.close()


VARNISHD = "/usr/sbin/varnishd"


class Varnish(_ForegroundServer):
    """varnishd in the foreground on a free port of 127.0.0.1, caching the HTTP server
    on 127.0.0.1:backend_port with its built-in configuration in 32 MiB of memory.

    Its working directory is a temporary directory of its own. It keeps the user
    it was started as (-j none): as the superuser it would otherwise hand its
    cache process to an unprivileged user that cannot reach that directory. Few
    threads, as the tests send few requests. Fails the test when varnishd is
    missing or does not start.
    """

    program = "varnishd"

    def __init__(self, backend_port, lifetime=LIFETIME):
        if not os.access(VARNISHD, os.X_OK):
            pytest.fail(f"{VARNISHD} is not installed (scripts/install-deps installs varnish)",
                        pytrace=False)
        self.backend_port = backend_port
        self.lifetime = lifetime
        self.state = Path(tempfile.mkdtemp(prefix="quarn-varnish-"))
        self.process = None
        self.port = None

    def _answers(self) -> bool:
        """Whether a request through the cache gets an HTTP answer (any status)."""
        try:
            with socket.create_connection((HOST, self.port), timeout=2) as s:
                s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                return s.recv(5) == b"HTTP/"
        except OSError:
            return False

    def _start(self) -> bool:
        self.port = free_port()
        work = self.state / f"work-{self.port}"
        log = open(self.state / "stderr.log", "ab")
        with log:
            self.process = subprocess.Popen(
                [VARNISHD, "-F", "-j", "none", "-n", str(work), "-a", f"{HOST}:{self.port}",
                 "-b", f"{HOST}:{self.backend_port}", "-s", "malloc,32m", "-T", "none",
                 "-p", "thread_pools=1", "-p", "thread_pool_min=5",
                 "-p", "thread_pool_max=20"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # Compiling the built-in configuration takes the manager a moment; the
        # listening socket may exist before the cache process answers on it.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self._answers():
                return True
            time.sleep(0.1)
        return False

    def _log(self) -> str:
        return (self.state / "stderr.log").read_text(errors="replace")


def configure_repository(target, url, *, public_key=None, repo_id="main"):
    """Writes the one repository file of the target (and its key when given) for `url`.

    public_key is the 64-digit hex text of etc/quarn/keys/<repo_id>.pub; None
    writes no key file.
    """
    record = {"enabled": True, "official": False, "id": repo_id, "url": url, "key": repo_id,
              "prefix": "", "priority": 0, "min_generation": 0}
    target.write(f"etc/quarn/repos/{repo_id}.json", json.dumps(record, separators=(",", ":")))
    if public_key is not None:
        target.write(f"etc/quarn/keys/{repo_id}.pub", public_key + "\n")


def publish_repository(directory, *, generation=1, repo_id="main", packages=(),
                       padding=0) -> str:
    """Writes a signed repository tree into `directory`; returns the public key as hex.

    The tree holds current.json and snapshots/<generation>/index.{json,sig},
    signed with a fresh PyNaCl key, valid from an hour ago for a day. The index
    ends with `padding` spaces, which make it large without adding packages.
    """
    signing = pytest.importorskip("nacl.signing")
    key = signing.SigningKey.generate()
    now = int(time.time())
    index = json.dumps({"format": 1, "repo": repo_id, "generation": generation,
                        "created": now - 3600, "expires": now + 86400,
                        "packages": list(packages)}, separators=(",", ":")).encode()
    index += b" " * padding
    snapshot = Path(directory) / "snapshots" / str(generation)
    snapshot.mkdir(parents=True, exist_ok=True)
    (snapshot / "index.json").write_bytes(index)
    (snapshot / "index.sig").write_bytes(key.sign(index).signature.hex().encode())
    (Path(directory) / "current.json").write_text(
        json.dumps({"format": 1, "generation": generation}))
    return key.verify_key.encode().hex()
