#!/usr/bin/env python3
"""Times whole installs over HTTP through a slow link: quarn against pacman.

The same payloads are published twice in one directory tree, which one local
nginx serves: as a signed quarn repository (.spkg archives written with
tarfile, the index signed with PyNaCl, by the fixture library of the
command-line tests, tests/cli/support) and as a pacman repository
(uncompressed .pkg.tar packages; the sync database made by repo-add, or
written with tarfile in the same layout where repo-add cannot run). Both
tools reach nginx only through a TCP proxy in this script that holds every
chunk for --delay milliseconds (default 25) in each direction, so a request
and its answer cost one extra round trip of twice that, and opening a
connection costs one more round trip, as the handshake does on a real link.
Throughput is not limited otherwise, and each direction keeps its byte order.

Rows (key, label in the table, content):

  one         1 small     1 package of 4 files of 4 KiB (random bytes)
  twenty      20 small    20 such packages
  twohundred  200 small   200 such packages
  large       3 large     3 packages of one 50 MiB file each (random bytes,
                          so that nothing compresses)
  failover    failover    20 small packages from a repository whose origin
                          answers every request with a 200 header and then
                          closes the connection (its own server, behind its
                          own slow link), and whose mirror (nginx) is good

One round runs each tool once on each row, the tools taking turns in an order
rotated from round to round. Each turn starts from a fresh target root on the
work directory's disk: the repository is configured and `quarn --root R
update` or `pacman -Sy` run, untimed; sync(1) is called; then only the
install is timed:

  quarn         quarn --root R install NAMES... --yes
  pacman        pacman -S --noconfirm NAMES... (its own downloader,
                ParallelDownloads left at its default, cache in the root)
  pacman+sync   the same pacman command followed by sync(1): quarn makes its
                changes durable before it returns, pacman flushes nothing

The failover row has tools of its own, in a table of its own:

  quarn         the origin as url, the mirror in mirrors: every archive
                fails on the origin until quarn skips it after three failures
  quarn-mirror  the mirror as the only url: the time with no failing server
  pacman        the origin and the mirror as two Server lines, in that order
                (pacman's own failover, which also skips a server after
                repeated errors); pacman+sync as above

The table gives, for every row, the median wall-clock time of each tool with
its range over the rounds, and the ratios quarn/pacman and quarn/pacman+sync
as the median and range of the rounds' own ratios (below 1: quarn is faster),
then the connections each tool opened and the bytes it received in one turn.

quarn gets this script's environment (test hooks QUARN_TEST_* and proxy
variables removed): QUARN_PARALLEL_DOWNLOADS sets how many downloads it keeps
in flight, and the value used is printed.

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release
    bench/network_bench.py [--quarn build-release/quarn] [--rounds 5]
                           [--work DIR] [--delay 25] [--quick]
                           [--rows one,twenty,twohundred,large]
                           [--quiet 10] [--quiet-wait 20]

--work DIR keeps the published trees (and the temporary roots while it runs)
in DIR, which must lie on a real disk, and reuses the trees on the next run;
without it a temporary directory under /var/tmp is used and removed. --quick
is a smoke run: the two smallest rows, one round; --rows picks rows by key.
Before each turn the script waits (up to --quiet-wait seconds) until the I/O
pressure of the last 10 s is below --quiet percent, as install_bench.py does.

Run it as root (pacman insists; every tool works only on its temporary root).
Needs the Debian packages pacman-package-manager (the package named pacman is
a game), nginx-light, python3-nacl and python3-pytest (which the fixture
library imports).
"""
import argparse
import asyncio
import collections
import hashlib
import http.client
import io
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import timing  # noqa: E402

support = timing.fixture_library("network_bench")
import install_bench  # noqa: E402  (pacman packages, commands and I/O pressure)

NGINX = "/usr/sbin/nginx"
HOST = "127.0.0.1"
KIB, MIB = 1024, 1024 * 1024
REPO_ID = "bench"
QUARN_VERSION, PACMAN_VERSION = "1.0.0-r1", "1.0.0-1"
TOOLS = ["quarn", "pacman", "pacman+sync"]

# key, label, packages, files per package, file size
ROWS = [("one", "1 small", 1, 4, 4 * KIB),
        ("twenty", "20 small", 20, 4, 4 * KIB),
        ("twohundred", "200 small", 200, 4, 4 * KIB),
        ("large", "3 large", 3, 1, 50 * MIB),
        ("failover", "20 small, origin drops", 20, 4, 4 * KIB)]
QUICK_ROWS = ROWS[:2]
FAILOVER_TOOLS = ["quarn", "quarn-mirror", "pacman", "pacman+sync"]

NGINX_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
{user}
pid {state}/nginx.pid;
error_log {state}/error.log;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    default_type application/octet-stream;
    server {{
        listen {host}:{port};
        root {root};
    }}
}}
"""

PACMAN_CONF = install_bench.PACMAN_CONF + """
[{repo}]
{servers}"""


def fail(message):
    sys.exit(f"network_bench: {message}")


# ---- prerequisites ----

def check_prerequisites(quarn):
    """Exits with status 2 and everything that is missing."""
    missing = []
    if not shutil.which("pacman"):
        missing.append("pacman-package-manager")
    if not os.access(NGINX, os.X_OK):
        missing.append("nginx-light")
    timing.require("network_bench", missing, "pacman refuses to install otherwise (both tools "
                   "still work only on temporary roots)", quarn)


def build_type(quarn):
    """CMAKE_BUILD_TYPE of the build directory holding the binary, if known."""
    try:
        with open(os.path.join(os.path.dirname(quarn), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "unset"
    except OSError:
        pass
    return "unknown"


def filesystem(path):
    """The file system type of path: findmnt's name (ext4), else the family
    stat -f gives (ext2/ext3 for every ext file system)."""
    for command in (["findmnt", "-n", "-o", "FSTYPE", "-T", path],
                    ["stat", "-f", "-c", "%T", path]):
        if shutil.which(command[0]):
            found = subprocess.run(command, capture_output=True, text=True).stdout.split()
            if found:
                return found[0]
    return "unknown"


# ---- published trees ----

def package_names(key, count):
    return [f"{key}{k:03d}" for k in range(count)]


def payload(key, name, files, size):
    """(path, bytes) of a package's files: random, so that nothing compresses."""
    top = f"usr/share/{name}"
    return [(f"{top}/f{j}", random.Random(f"{key}/{name}/{j}").randbytes(size))
            for j in range(files)]


def quarn_package(name, files, version=QUARN_VERSION):
    """The quarn package of a payload: its directory usr/share/<name>, then the
    files ((path, bytes or spkg.File), in order)."""
    return support.spkg.package(name, version, {f"usr/share/{name}": support.spkg.DIR,
                                                **dict(files)}, description="bench")


def quarn_repository(directory):
    """The signed quarn repository in directory, serving real archives; its key
    is made anew by every run, which signs the index again."""
    return support.Repository(directory, REPO_ID, archive=support.spkg.archive)


def add_package(repository, package):
    """Writes the package's archive into the repository and returns its index
    entry, whose manifest no longer holds the file contents."""
    return dict(repository.entry(package), manifest=dict(package))


def tar_member(name, size=0, directory=False, mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE if directory else tarfile.REGTYPE
    info.size, info.mode, info.mtime = size, mode, 0
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            digest.update(chunk)
    return digest.hexdigest()


def pacman_desc(name, filename, path, installed_size):
    fields = [("FILENAME", filename), ("NAME", name), ("BASE", name),
              ("VERSION", PACMAN_VERSION), ("DESC", "bench"),
              ("CSIZE", os.path.getsize(path)), ("ISIZE", installed_size),
              ("SHA256SUM", file_digest(path)), ("URL", "none"), ("LICENSE", "none"),
              ("ARCH", "x86_64"), ("BUILDDATE", 1700000000), ("PACKAGER", "bench")]
    return "".join(f"%{key}%\n{value}\n\n" for key, value in fields).encode()


def write_pacman_db(repo, packages):
    """The sync database <repo>/bench.db as repo-add lays it out: a gzipped
    tar of <name>-<version>/desc. packages: (name, file, installed size)."""
    db = os.path.join(repo, f"{REPO_ID}.db")
    with tarfile.open(db, "w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for name, path, installed_size in packages:
            entry = f"{name}-{PACMAN_VERSION}"
            desc = pacman_desc(name, os.path.basename(path), path, installed_size)
            tar.addfile(tar_member(entry, directory=True, mode=0o755))
            tar.addfile(tar_member(f"{entry}/desc", len(desc)), io.BytesIO(desc))


def make_pacman_db(repo, packages):
    """The sync database made by repo-add where it runs (Debian ships its
    helpers in makepkg, and it needs bsdtar), else by write_pacman_db.
    Returns how it was made."""
    if shutil.which("repo-add"):
        db = os.path.join(repo, f"{REPO_ID}.db.tar.gz")
        result = subprocess.run(["repo-add", "--quiet", "--nocolor", db] +
                                [path for _, path, _ in packages],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode == 0:
            return "made by repo-add"
        for name in os.listdir(repo):
            if name.startswith(f"{REPO_ID}."):
                os.unlink(os.path.join(repo, name))
        reason = (result.stderr.strip().splitlines() or ["no message"])[0]
        write_pacman_db(repo, packages)
        return f"written with tarfile (repo-add failed: {reason})"
    write_pacman_db(repo, packages)
    return "written with tarfile (no repo-add)"


def build_row(tree, key, count, files, size):
    """The quarn and pacman repositories of a row under tree/<key>/, built
    once and kept; the quarn index is signed anew on every run, and the quarn
    repository is the row's "repository"."""
    base = os.path.join(tree, key)
    stamp = os.path.join(base, "complete.json")
    if os.path.exists(stamp):
        with open(stamp) as f:
            built = json.load(f)
        if built["shape"] == [count, files, size]:
            repository = quarn_repository(os.path.join(base, "quarn"))
            repository.publish(1, built["entries"])
            return dict(built, repository=repository)
    if os.path.exists(base):
        shutil.rmtree(base)
    repository = quarn_repository(os.path.join(base, "quarn"))
    pacman_repo = os.path.join(base, "pacman")
    os.makedirs(pacman_repo)
    entries, pacman_packages = [], []
    for name in package_names(key, count):
        data = payload(key, name, files, size)
        entries.append(add_package(repository, quarn_package(name, data)))
        path = os.path.join(pacman_repo, f"{name}-{PACMAN_VERSION}-x86_64.pkg.tar")
        install_bench.write_pacman_package(path, name, PACMAN_VERSION, data)
        pacman_packages.append((name, path, files * size))
    maker = make_pacman_db(pacman_repo, pacman_packages)
    repository.publish(1, entries)
    built = {"shape": [count, files, size], "entries": entries, "pacman_db": maker,
             "quarn_bytes": sum(e["size"] for e in entries),
             "pacman_bytes": sum(os.path.getsize(p) for _, p, _ in pacman_packages)}
    with open(stamp, "w") as f:
        json.dump(built, f)
    return dict(built, repository=repository)


# ---- nginx ----

def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection((HOST, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Nginx:
    """nginx serving directory on 127.0.0.1 as one foreground process, its
    configuration, pid file and logs in a temporary directory."""

    def __init__(self, directory):
        self.directory = directory
        self.state = tempfile.mkdtemp(prefix="quarn-bench-nginx-")
        self.process, self.port = None, None

    def __enter__(self):
        for _ in range(3):  # another process may take the free port first
            self.port = free_port()
            config = os.path.join(self.state, "nginx.conf")
            with open(config, "w") as f:
                f.write(NGINX_CONFIG.format(user="user root;", state=self.state, host=HOST,
                                            port=self.port, root=self.directory))
            with open(os.path.join(self.state, "stderr.log"), "wb") as log:
                self.process = subprocess.Popen(
                    [NGINX, "-p", self.state, "-e", os.path.join(self.state, "error.log"),
                     "-c", config], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if wait_for_port(self.port, self.process):
                return self
            self.stop()
        logs = ""
        for name in ("stderr.log", "error.log"):
            if os.path.exists(os.path.join(self.state, name)):
                with open(os.path.join(self.state, name), errors="replace") as f:
                    logs += f.read()
        fail(f"nginx did not start:\n{logs}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.state, ignore_errors=True)


class DroppingOrigin:
    """A server on 127.0.0.1 that answers every GET of a file under directory
    with a 200 header carrying the file's length and then closes the
    connection, as an origin that fails half-way does; 404 for anything else."""

    def __init__(self, directory):
        self.directory = os.path.realpath(directory)
        origin = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data and len(data) < 65536:
                        chunk = self.request.recv(4096)
                        if not chunk:
                            return
                        data += chunk
                    self.request.sendall(origin.header(data))
                except OSError:
                    pass

        self.server = socketserver.ThreadingTCPServer((HOST, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def header(self, request):
        parts = request.split(b"\r\n", 1)[0].split(b" ")
        path = parts[1].decode(errors="replace") if len(parts) == 3 else ""
        local = os.path.realpath(os.path.join(self.directory, path.lstrip("/")))
        if path.startswith("/") and local.startswith(self.directory + "/") and \
                os.path.isfile(local):
            return (f"HTTP/1.1 200 OK\r\nContent-Length: {os.path.getsize(local)}\r\n"
                    "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n"
                    ).encode()
        return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


# ---- the slow link ----

class DelayedStream:
    """One direction of a proxied connection: every chunk is written to the
    destination `delay` seconds after it arrived (and never before
    not_before), in arrival order; None stands for the end of the stream.
    Chunks towards the client are counted."""

    def __init__(self, connection, toward_client, not_before=0.0):
        self.connection, self.toward_client, self.not_before = connection, toward_client, not_before
        self.link = connection.link
        self.queue = collections.deque()
        self.destination, self.timer = None, None
        self.closed, self.ended = False, False  # end of stream received / delivered

    def push(self, item):
        if self.closed:
            return
        self.closed = item is None
        if item is not None and self.toward_client:
            self.link.bytes_to_client += len(item)
        self.queue.append((max(self.link.loop.time() + self.link.delay, self.not_before), item))
        self.schedule()

    def attach(self, transport):
        self.destination = transport
        self.schedule()

    def schedule(self):
        if self.timer is None and self.queue and self.destination is not None:
            self.timer = self.link.loop.call_at(self.queue[0][0], self.deliver)

    def deliver(self):
        self.timer = None
        now = self.link.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, item = self.queue.popleft()
            open_ = not self.destination.is_closing()
            if item is not None:
                if open_:
                    self.destination.write(item)
                continue
            self.ended = True
            if open_ and self.destination.can_write_eof():
                self.destination.write_eof()
            self.connection.close_when_done()
        self.schedule()


class Side(asyncio.Protocol):
    """One socket of a proxied connection; what it reads goes into `outgoing`.
    Pauses the other socket's reading while its own send buffer is full."""

    def __init__(self, outgoing):
        self.outgoing = outgoing
        self.transport, self.peer = None, None

    def connection_made(self, transport):
        self.transport = transport
        transport.set_write_buffer_limits(high=4 * MIB)

    def data_received(self, data):
        self.outgoing.push(data)

    def eof_received(self):
        self.outgoing.push(None)
        return True  # half-closed: the other direction goes on

    def connection_lost(self, exc):
        self.outgoing.push(None)

    def pause_writing(self):
        if self.peer.transport:
            self.peer.transport.pause_reading()

    def resume_writing(self):
        if self.peer.transport and not self.peer.transport.is_closing():
            self.peer.transport.resume_reading()


class Connection:
    """A client connection and its upstream connection to nginx, closed once
    both directions have delivered their end. The first request byte reaches
    nginx no earlier than three delays after the client connected: the
    handshake's round trip, then the way there."""

    def __init__(self, link):
        self.link = link
        self.to_server = DelayedStream(self, False, link.loop.time() + 3 * link.delay)
        self.to_client = DelayedStream(self, True)
        self.client = Side(self.to_server)
        self.server = Side(self.to_client)
        self.client.peer, self.server.peer = self.server, self.client

    async def open_upstream(self):
        try:
            await self.link.loop.create_connection(lambda: self.server, HOST, self.link.port)
        except OSError:
            self.client.transport.close()
            return
        self.to_server.attach(self.server.transport)
        self.to_client.attach(self.client.transport)

    def close_when_done(self):
        if self.to_server.ended and self.to_client.ended:
            self.client.transport.close()
            self.server.transport.close()


class SlowLink:
    """A TCP proxy on 127.0.0.1 to upstream port `port`, adding `delay`
    seconds to every chunk in each direction; runs its own event loop on a
    thread. Counts connections and bytes received by clients."""

    def __init__(self, port, delay):
        self.port, self.delay = port, delay
        self.loop = asyncio.new_event_loop()
        self.connections, self.bytes_to_client = 0, 0
        self.listen_port = None
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    def accept(self):
        self.connections += 1
        connection = Connection(self)
        self.loop.create_task(connection.open_upstream())
        return connection.client

    async def start_server(self):
        server = await self.loop.create_server(self.accept, HOST, 0, backlog=512)
        return server.sockets[0].getsockname()[1]

    def __enter__(self):
        self.thread.start()
        self.listen_port = asyncio.run_coroutine_threadsafe(self.start_server(),
                                                            self.loop).result(10)
        return self

    def __exit__(self, *exc):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def url(self, path):
        return f"http://{HOST}:{self.listen_port}{path}"

    def reset_counts(self):
        self.connections, self.bytes_to_client = 0, 0


def round_trip(port, path, times=5):
    """The best time of a GET of path on 127.0.0.1:port on a new connection."""
    best = None
    for _ in range(times):
        start = time.perf_counter()
        connection = http.client.HTTPConnection(HOST, port, timeout=10)
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        connection.close()
        if response.status != 200:
            fail(f"GET {path} through port {port}: status {response.status}")
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


# ---- one tool's turn ----

def run(command, log, env=None):
    """Runs command with its output in log; exits with the log's tail when it fails."""
    with open(log, "wb") as out:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env)
    if result.returncode != 0:
        with open(log, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        fail(f"{' '.join(command[:6])} ... exited with {result.returncode}\n{tail}")


def tool_environment():
    """This environment without quarn's test hooks or an HTTP proxy, which
    pacman's downloader would honour."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUARN_TEST_") and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    return env


class Turn:
    """One tool installing one row's packages on a fresh root: prepare() is
    untimed, commands() is what the clock covers. `link` reaches nginx,
    `origin` the dropping origin (for the failover row)."""

    def __init__(self, tool, root, row, link, origin, args, work):
        self.tool, self.root, self.row, self.link = tool, root, row, link
        self.origin = origin
        self.args, self.work = args, work
        self.env = tool_environment()
        self.log = os.path.join(work, "last.log")
        self.conf_dir = os.path.join(work, "conf", row["key"])

    def pacman(self, operation):
        command = install_bench.pacman_command(self.root, self.conf_dir)
        return command[:1] + operation + command[1:]

    def prepare(self):
        os.makedirs(self.root)
        if self.tool.startswith("quarn"):
            mirror = self.link.url(f"/{self.row['key']}/quarn")
            sources = {"url": mirror}
            if self.row["failover"] and self.tool == "quarn":
                sources = {"url": self.origin.url(f"/{self.row['key']}/quarn"),
                           "mirrors": [mirror]}
            support.configure(support.Root(self.root), self.row["repository"], **sources)
            run([self.args.quarn, "--root", self.root, "update"], self.log, self.env)
        else:
            os.makedirs(os.path.join(self.root, "var/lib/pacman"))
            os.makedirs(os.path.join(self.root, "var/cache/pacman/pkg"))
            run(self.pacman(["-Sy"]), self.log, self.env)

    def commands(self):
        names = self.row["names"]
        if self.tool.startswith("quarn"):
            return [[self.args.quarn, "--root", self.root, "install"] + names + ["--yes"]]
        install = self.pacman(["-S"]) + names
        return [install] + ([["sync"]] if self.tool == "pacman+sync" else [])

    def check(self):
        """Every file of every package is in place with its size."""
        for name in self.row["names"]:
            top = os.path.join(self.root, "usr/share", name)
            sizes = sorted(os.path.getsize(os.path.join(top, f)) for f in
                           os.listdir(top)) if os.path.isdir(top) else []
            if sizes != [self.row["size"]] * self.row["files"]:
                fail(f"{self.tool} left {len(sizes)} files of sizes {sizes[:4]} under "
                     f"{top}, expected {self.row['files']} of {self.row['size']} bytes")


def fresh_root(work, tool):
    root = os.path.join(work, "roots", tool.replace("+", "-"))
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    return root


def time_turn(tool, row, link, origin, args, work):
    """(seconds, connections, bytes received) of one tool's timed install,
    counted over both links."""
    turn = Turn(tool, fresh_root(work, tool), row, link, origin, args, work)
    turn.prepare()
    args.settle()
    for each in (link, origin):
        each.reset_counts()
    start = time.perf_counter()
    for command in turn.commands():
        run(command, turn.log, turn.env)
    elapsed = time.perf_counter() - start
    counts = (link.connections + origin.connections,
              link.bytes_to_client + origin.bytes_to_client)
    turn.check()
    shutil.rmtree(turn.root)
    os.sync()
    return elapsed, counts[0], counts[1]


def time_row(row, link, origin, args, work):
    """{tool: [seconds of each round]} and {tool: (connections, bytes)} of
    the last round; the tools take turns in an order rotated every round."""
    tools = row["tools"]
    times, traffic = {t: [] for t in tools}, {}
    for r in range(args.rounds):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            elapsed, connections, received = time_turn(tool, row, link, origin, args, work)
            times[tool].append(elapsed)
            traffic[tool] = (connections, received)
        print(f"  round {r + 1}: " + ", ".join(f"{t} {times[t][-1]:.3f} s" for t in tools),
              flush=True)
    return times, traffic


# ---- report ----

def spread(values, digits):
    """median [min-max] of values."""
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


def print_table(header, rows):
    widths = [max(len(row[k]) for row in [header] + rows) for k in range(len(header))]
    for row in [header, ["-" * w for w in widths]] + rows:
        print("  ".join(c.ljust(w) if k == 0 else c.rjust(w)
                        for k, (c, w) in enumerate(zip(row, widths))).rstrip())


def report_tables(results, tools, ratios):
    """The time table of results (rows timed with `tools`), with the ratios
    quarn/peer for each peer in `ratios`, then their traffic."""
    rows = []
    for row, times, _ in results:
        cells = [row["label"]] + [spread(times[t], 3) for t in tools]
        for peer in ratios:
            cells.append(spread([q / p for q, p in zip(times["quarn"], times[peer])], 2))
        rows.append(cells)
    print_table(["row"] + tools + [f"quarn/{peer}" for peer in ratios], rows)
    print()
    print("Traffic of one timed install through the links: connections opened, MiB received")
    rows = [[row["label"]] + [f"{traffic[t][0]} conn, {traffic[t][1] / MIB:.2f} MiB"
                              for t in tools]
            for row, _, traffic in results]
    print_table(["row"] + tools, rows)


def report(results, args):
    print()
    print(f"Install wall-clock time in seconds, median [min-max] of {args.rounds} round(s);")
    print("ratios: median [min-max] of the rounds' own ratios (below 1: quarn is faster)")
    plain = [r for r in results if not r[0]["failover"]]
    failover = [r for r in results if r[0]["failover"]]
    if plain:
        report_tables(plain, TOOLS, ["pacman", "pacman+sync"])
    if failover:
        print()
        print("Failover: quarn with the dropping origin and the mirror, quarn-mirror with the "
              "mirror alone, pacman with both as Server lines")
        report_tables(failover, FAILOVER_TOOLS, ["pacman", "pacman+sync", "quarn-mirror"])


# ---- main ----

def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "quarn"),
                        help="quarn binary (default build/quarn; a Release build "
                        "times better)")
    parser.add_argument("--rounds", type=int, default=None, help="default 5, --quick 1")
    parser.add_argument("--work", help="work directory on a real disk, kept and reused")
    parser.add_argument("--delay", type=float, default=25.0,
                        help="milliseconds added to every chunk in each direction")
    parser.add_argument("--quick", action="store_true", help="two small rows, one round")
    parser.add_argument("--rows", help="comma list of rows to run, from "
                        + ",".join(r[0] for r in ROWS))
    parser.add_argument("--quiet", type=float, default=10.0,
                        help="wait before each turn until the I/O pressure (some avg10, "
                        "percent) is below this ...")
    parser.add_argument("--quiet-wait", type=float, default=20.0,
                        help="... for at most this many seconds")
    args = parser.parse_args()
    args.quarn = os.path.abspath(args.quarn)
    if args.rounds is None:
        args.rounds = 1 if args.quick else 5
    return args


def chosen_rows(args):
    if not args.rows:
        return QUICK_ROWS if args.quick else ROWS
    keys = args.rows.split(",")
    unknown = [k for k in keys if k not in [r[0] for r in ROWS]]
    if unknown:
        fail(f"unknown rows {', '.join(unknown)}; known: {', '.join(r[0] for r in ROWS)}")
    return [r for r in ROWS if r[0] in keys]


def work_directory(args):
    if args.work:
        work = os.path.abspath(args.work)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(dir="/var/tmp", prefix="quarn-network-bench-")
    kind = filesystem(work)
    if kind in ("tmpfs", "ramfs"):
        fail(f"{work} is on {kind}, where flushing costs nothing; choose a directory "
             "on a disk with --work")
    return work, kind


def describe(args, work, kind, link, rows):
    pacman_version = subprocess.run(["pacman", "--version"], capture_output=True,
                                    text=True).stdout.split("Pacman v")[-1].split()[0]
    parallel = os.environ.get("QUARN_PARALLEL_DOWNLOADS")
    print(f"work directory {work} ({kind})")
    print(f"quarn {args.quarn} (build type {build_type(args.quarn)}); "
          f"QUARN_PARALLEL_DOWNLOADS={parallel if parallel is not None else 'unset (default)'}")
    print(f"pacman {pacman_version}, its own downloader, ParallelDownloads not set "
          "(pacman's default)")
    print(f"pacman sync database {rows[0]['pacman_db']}")
    path = f"/{rows[0]['key']}/quarn/current.json"
    direct = round_trip(link.port, path)
    slow = round_trip(link.listen_port, path)
    print(f"link: {args.delay:.0f} ms each way; a GET on a new connection takes "
          f"{slow * 1000:.0f} ms through it, {direct * 1000:.1f} ms directly", flush=True)


def main():
    args = parse_args()
    check_prerequisites(args.quarn)
    work, kind = work_directory(args)
    args.settle = install_bench.Settle(args.quiet, args.quiet_wait)
    try:
        tree = os.path.join(work, "tree")
        rows = []
        for key, label, count, files, size in chosen_rows(args):
            print(f"{label}: building {count} package(s) of {files} x {size} bytes ...",
                  flush=True)
            built = build_row(tree, key, count, files, size)
            failover = key == "failover"
            rows.append(dict(built, key=key, label=label, names=package_names(key, count),
                             files=files, size=size, failover=failover,
                             tools=FAILOVER_TOOLS if failover else TOOLS))
        results = []
        with Nginx(tree) as nginx, SlowLink(nginx.port, args.delay / 1000) as link, \
                DroppingOrigin(tree) as dropping, \
                SlowLink(dropping.port, args.delay / 1000) as origin:
            for row in rows:
                conf_dir = os.path.join(work, "conf", row["key"])
                os.makedirs(conf_dir, exist_ok=True)
                servers = [link.url(f"/{row['key']}/pacman")]
                if row["failover"]:
                    servers.insert(0, origin.url(f"/{row['key']}/pacman"))
                with open(os.path.join(conf_dir, "pacman.conf"), "w") as f:
                    f.write(PACMAN_CONF.format(
                        repo=REPO_ID, servers="".join(f"Server = {u}\n" for u in servers)))
            describe(args, work, kind, link, rows)
            for row in rows:
                print(f"{row['label']}: {args.rounds} round(s) of {', '.join(row['tools'])} ...",
                      flush=True)
                times, traffic = time_row(row, link, origin, args, work)
                results.append((row, times, traffic))
    finally:
        shutil.rmtree(os.path.join(work, "roots"), ignore_errors=True)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    report(results, args)
    if args.settle.summary():
        print()
        print(args.settle.summary())


if __name__ == "__main__":
    main()
