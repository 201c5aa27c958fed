"""Signed package repositories, their configuration under a target root, and a
small HTTP server to publish them from.

A Repository is a directory laid out as a repository server publishes it:

    current.json                    the unsigned pointer to the current generation
    snapshots/N/index.json          the package index of generation N
    snapshots/N/index.sig           its detached Ed25519 signature, 128 lower-case hex digits
    packages/<sha256>.spkg          archives, named by their digest

Indexes are written with json and signed with PyNaCl; nothing here uses the
binary under test. `publish` writes a correct snapshot by default, and each of
its options breaks exactly one thing, so that a test can present every kind of
hostile or broken repository: another repository's index, a lying pointer, a
wrong key, a malformed signature, an index changed after it was signed.
"""
import contextlib
import dataclasses
import functools
import hashlib
import http.server
import json
import os
import subprocess
import threading
import time
from pathlib import Path

import nacl.signing
import pytest

from .installed import manifest

from .preload import preload_environment

REPOS_DIR = "etc/quarn/repos"
KEYS_DIR = "etc/quarn/keys"
STATE_REPOS_DIR = "var/lib/quarn/repos"
CACHE_DIR = "var/cache/quarn"

# Bounds on what an index entry may say about its archive.
ARCHIVE_MIN = 1024
ARCHIVE_MAX = 134217728

# Lifetime of an index published without explicit times.
DEFAULT_AGE = 60
DEFAULT_LIFETIME = 7 * 86400


def now() -> int:
    return int(time.time())


def compact(value) -> bytes:
    """JSON text without white space."""
    return json.dumps(value, separators=(",", ":")).encode()


def filler_archive(package_manifest) -> bytes:
    """Archive bytes that stand in for a real archive: 2048 bytes, distinct per name and
    version, so that each package gets a digest of its own."""
    seed = f"{package_manifest.get('name')} {package_manifest.get('version')}\n".encode()
    return (seed * (2048 // len(seed) + 1))[:2048]


class Raw:
    """A value that `publish` puts into the packages array exactly as given."""

    def __init__(self, value):
        self.value = value


@dataclasses.dataclass
class Snapshot:
    """What one `publish` wrote."""
    generation: int      # the generation inside the index
    snapshot: int        # the directory number it was written to
    index: bytes         # the exact bytes of index.json
    signature: bytes     # the exact bytes of index.sig
    document: dict       # the index before encoding (None when raw bytes were given)


class Repository:
    """A repository directory with its signing key.

    `url` is where the binary is told to find it: file:// of the directory by
    default; a test that serves the directory over HTTP sets it to the server's
    address. `archive` turns a manifest into archive bytes and can be replaced.
    """

    def __init__(self, directory, repo_id="main", *, signing_key=None, archive=filler_archive):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.id = repo_id
        self.signing_key = signing_key or nacl.signing.SigningKey.generate()
        self.archive = archive
        self.url = "file://" + str(self.directory)

    @property
    def public_hex(self) -> str:
        return self.signing_key.verify_key.encode().hex()

    def sign(self, data: bytes, signing_key=None) -> bytes:
        """The index.sig text for data: 128 lower-case hex digits."""
        key = signing_key or self.signing_key
        return key.sign(data).signature.hex().encode()

    def entry(self, package_manifest=None, *, data=None, omit=(), **overrides) -> dict:
        """An index entry for a manifest (or for name/version given as overrides of the
        default manifest), with its archive written under packages/. Overrides replace
        entry members (sha256, size, url) after they were derived; omit drops members."""
        if package_manifest is None or isinstance(package_manifest, str):
            package_manifest = manifest(package_manifest or "foo")
        data = self.archive(package_manifest) if data is None else data
        digest = hashlib.sha256(data).hexdigest()
        archive = self.directory / "packages" / f"{digest}.spkg"
        archive.parent.mkdir(exist_ok=True)
        archive.write_bytes(data)
        result = {"manifest": package_manifest, "sha256": digest, "size": len(data),
                  "url": f"packages/{digest}.spkg"}
        result.update(overrides)
        for name in omit:
            del result[name]
        return result

    def index_document(self, generation, packages=(), *, created=None, expires=None,
                       repo_id=None, format=1, fields=None, omit=()) -> dict:
        """The index as a dict, members in the order a repository tool writes them.
        A packages item is an entry (a dict with "manifest"), a manifest (any other dict,
        made into an entry), a package name (made into a default manifest), or Raw."""
        current = now()
        items = []
        for item in packages:
            if isinstance(item, Raw):
                items.append(item.value)
            elif isinstance(item, dict) and "manifest" in item:
                items.append(item)
            else:
                items.append(self.entry(item))
        document = {"format": format, "repo": self.id if repo_id is None else repo_id,
                    "generation": generation,
                    "created": current - DEFAULT_AGE if created is None else created,
                    "expires": current + DEFAULT_LIFETIME if expires is None else expires,
                    "packages": items}
        document.update(fields or {})
        for name in omit:
            del document[name]
        return document

    def publish(self, generation, packages=(), *, created=None, expires=None, repo_id=None,
                format=1, fields=None, omit=(), index=None, tamper=None, sign_with=None,
                signature=None, snapshot=None, pointer=None) -> Snapshot:
        """Writes snapshots/<snapshot>/index.json and index.sig and points current.json at it.

        generation, packages, created, expires, repo_id, format, fields and omit shape the
        index document (see index_document); index gives its bytes instead. The bytes are
        signed with the repository's key, or with sign_with; tamper(bytes) -> bytes then
        changes the served index after signing. signature gives the index.sig bytes
        instead (str or bytes, written unchanged), or a function of the correct ones.
        snapshot is the directory number (default: the generation). pointer is the
        current.json content: None points at the snapshot directory, an int at that
        generation, a dict or bytes/str is written as given, False leaves it alone.
        """
        document = None
        if index is None:
            document = self.index_document(generation, packages, created=created,
                                           expires=expires, repo_id=repo_id, format=format,
                                           fields=fields, omit=omit)
            index = compact(document)
        elif isinstance(index, str):
            index = index.encode()
        if signature is None or callable(signature):
            good = self.sign(index, sign_with)
            signature = good if signature is None else signature(good)
        if isinstance(signature, str):
            signature = signature.encode()
        if tamper is not None:
            index = tamper(index)
        number = generation if snapshot is None else snapshot
        directory = self.directory / "snapshots" / str(number)
        directory.mkdir(parents=True, exist_ok=True)
        (directory / "index.json").write_bytes(index)
        (directory / "index.sig").write_bytes(signature)
        if pointer is not False:
            self.point(number if pointer is None else pointer)
        return Snapshot(generation, number, index, signature, document)

    def publish2(self, generation, packages=(), *, index=None, compressed=None,
                 content_size=True, signature=None, tamper=None, entry_fields=None,
                 pointer=None, manifests=True, **document_fields) -> Snapshot:
        """Writes a format 2 snapshot, snapshots/<generation>/index2.json.zst and
        index2.sig, and points current.json at it.

        The document is index_document's with format 2 and each entry made into a
        format 2 entry (format2_entry; entry_fields(entry) -> entry may change it);
        index gives the JSON bytes instead, compressed gives the served bytes instead.
        The `zstd` tool compresses, declaring the length in the frame header unless
        not content_size. The served bytes are signed; signature and tamper act as
        in publish. Unless not manifests, each entry's manifest is written as
        manifests/<its digest>.json. The Snapshot holds the served (compressed) bytes."""
        document = None
        if compressed is None:
            if index is None:
                document = self.index_document(generation, packages, format=2,
                                               **document_fields)
                if manifests:
                    self.write_manifests(document["packages"])
                document["packages"] = [
                    format2_entry(e) if isinstance(e, dict) and "manifest" in e else e
                    for e in document["packages"]]
                if entry_fields is not None:
                    document["packages"] = [entry_fields(e) for e in document["packages"]]
                index = compact(document)
            compressed = zstd_compress(index, content_size=content_size)
        if signature is None or callable(signature):
            good = self.sign(compressed)
            signature = good if signature is None else signature(good)
        if isinstance(signature, str):
            signature = signature.encode()
        if tamper is not None:
            compressed = tamper(compressed)
        directory = self.directory / "snapshots" / str(generation)
        directory.mkdir(parents=True, exist_ok=True)
        (directory / INDEX2).write_bytes(compressed)
        (directory / SIGNATURE2).write_bytes(signature)
        if pointer is not False:
            self.point(generation if pointer is None else pointer)
        return Snapshot(generation, generation, compressed, signature, document)

    def write_manifests(self, entries):
        """Writes manifests/<digest>.json, the compact text, for each entry's manifest."""
        directory = self.directory / "manifests"
        directory.mkdir(exist_ok=True)
        for e in entries:
            if isinstance(e, dict) and "manifest" in e:
                text = compact(e["manifest"])
                (directory / f"{hashlib.sha256(text).hexdigest()}.json").write_bytes(text)

    def point(self, pointer):
        """Writes current.json: a generation number, a dict, or raw text."""
        if isinstance(pointer, int) and not isinstance(pointer, bool):
            pointer = {"format": 1, "generation": pointer}
        if isinstance(pointer, dict):
            pointer = compact(pointer)
        if isinstance(pointer, str):
            pointer = pointer.encode()
        (self.directory / "current.json").write_bytes(pointer)

    def fetch_log(self, snapshot, count=3, *, last_fails=False) -> bytes:
        """What the first count downloads of an update of that snapshot print: a Fetching
        line per address and, over HTTP, the client's Downloaded line with the file's size
        (not for the last one when last_fails: a failed download prints no size)."""
        names = ["current.json", f"snapshots/{snapshot}/index.json",
                 f"snapshots/{snapshot}/index.sig"]
        log = b""
        for number, name in enumerate(names[:count], 1):
            log += f"Fetching {self.url}/{name}\n".encode()
            if self.url.startswith("http://") and not (last_fails and number == count):
                size = (self.directory / name).stat().st_size
                log += f"Downloaded {size} bytes\n".encode()
        return log


# Format 2: the compressed index without file lists.

INDEX2 = "index2.json.zst"
SIGNATURE2 = "index2.sig"


def zstd_compress(data: bytes, *, content_size=True) -> bytes:
    """data compressed by the `zstd` tool, its length in the frame header or not."""
    command = ["zstd", "-q", "-c", "-3"]
    if content_size:
        command.append(f"--stream-size={len(data)}")
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def format2_entry(entry) -> dict:
    """The format 2 entry of a format 1 entry: the manifest's fields but its files,
    what pins the manifest (the digest and length of its compact text) and what it
    holds, and the archive's members."""
    m = entry["manifest"]
    text = compact(m)
    result = {key: m[key] for key in ("name", "version", "description", "kind", "arch",
                                      "abi", "depends", "conflicts")}
    result.update({"manifest_sha256": hashlib.sha256(text).hexdigest(),
                   "manifest_size": len(text), "nfiles": len(m["files"]),
                   "installed_size": sum(f["size"] for f in m["files"]),
                   "sha256": entry["sha256"], "size": entry["size"], "url": entry["url"]})
    return result


# Configuration under the target root.

def repo_config(repo_id="main", url="file:///srv/repo", key=None, *, enabled=True,
                official=False, prefix="", priority=100, min_generation=0) -> dict:
    """A repository file's members in the order an administrator writes them."""
    return {"enabled": enabled, "official": official, "id": repo_id, "url": url,
            "key": repo_id if key is None else key, "prefix": prefix, "priority": priority,
            "min_generation": min_generation}


def write_repo_config(target, name="main.json", config=None, *, text=None, omit=(),
                      **fields) -> Path:
    """Writes etc/quarn/repos/<name>: config (default repo_config()) with fields replacing
    members and omit dropping them, or text (str or bytes) as given."""
    if text is None:
        config = dict(repo_config() if config is None else config)
        config.update(fields)
        for member in omit:
            del config[member]
        text = json.dumps(config)
    return target.write(f"{REPOS_DIR}/{name}", text)


def broken_configuration(target) -> Path:
    """A repository file that fails any command reading the configuration."""
    return write_repo_config(target, "broken.json", text="{")


def write_key(target, name, public, ending="\n") -> Path:
    """Writes etc/quarn/keys/<name>.pub: the public key (hex text, a Repository, or a
    PyNaCl key) followed by ending."""
    if isinstance(public, Repository):
        public = public.public_hex
    elif isinstance(public, nacl.signing.SigningKey):
        public = public.verify_key.encode().hex()
    elif isinstance(public, nacl.signing.VerifyKey):
        public = public.encode().hex()
    data = public.encode() if isinstance(public, str) else public
    tail = ending.encode() if isinstance(ending, str) else ending
    return target.write(f"{KEYS_DIR}/{name}.pub", data + tail)


def configure(target, repository, *, file=None, key=None, url=None, key_ending="\n",
              **fields) -> Path:
    """Configures the repository under the target root: its key file and its repository
    file (default <id>.json), which names the repository's current url. fields are the
    other members of the repository file (priority, official, min_generation ...)."""
    key = repository.id if key is None else key
    write_key(target, key, repository, key_ending)
    config = repo_config(repository.id, repository.url if url is None else url, key)
    config.update(fields)
    return write_repo_config(target, file or f"{repository.id}.json", config)


def rolled_back(offered, oldest, *, minimum=False, repo_id="main") -> bytes:
    """The line that explains a refused generation rollback: the generation offered
    and the oldest acceptable one, recorded or the configured minimum."""
    than = f"its min_generation is {oldest}" if minimum else f"generation {oldest} is recorded"
    return (f"Repository {repo_id} offers generation {offered} but {than}; a cache or mirror "
            f"may be serving an old current.json\n").encode()


def update(target):
    """Runs "update", which must succeed."""
    result = target.run("update")
    assert result.status == 0, str(result)


def offer(target, repository, generation, packages, **config_fields):
    """Publishes the packages as the repository's generation, configures the
    repository and brings the generation in with "update"."""
    repository.publish(generation, packages)
    configure(target, repository, **config_fields)
    update(target)


def state_file(target, repo_id="main") -> Path:
    return target.path(f"{STATE_REPOS_DIR}/{repo_id}")


def cache_dir(target, repo_id="main") -> Path:
    return target.path(f"{CACHE_DIR}/{repo_id}")


def write_state(target, repo_id, content) -> Path:
    """Writes the recorded generation of a repository: an int as decimal text, or raw text."""
    text = str(content) if isinstance(content, int) else content
    return target.write(f"{STATE_REPOS_DIR}/{repo_id}", text, mode=0o600)


# A wall clock of the test's choosing, through libfaketime.

FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def clock_at(unix_time) -> dict:
    """Environment for a run whose wall clock stands still at unix_time (UTC). The
    monotonic clock is left alone, so that timeouts still work."""
    if not os.path.exists(FAKETIME_LIBRARY):
        pytest.skip("libfaketime is not installed")
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(unix_time))
    # preload_environment also tells a sanitizer build to accept the preloaded library.
    return preload_environment(FAKETIME_LIBRARY, FAKETIME=stamp, TZ="UTC",
                               FAKETIME_DONT_FAKE_MONOTONIC="1")


# Serving a directory over plain HTTP.

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    """Serves files with a Content-Length, as the HTTP/1.0 client requires, without
    logging every request to the test output."""

    def log_message(self, format, *args):
        pass


@contextlib.contextmanager
def serve_directory(directory):
    """Serves directory at http://127.0.0.1:<port> from a thread; yields that base address."""
    handler = functools.partial(QuietHandler, directory=os.fspath(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    # A short poll interval keeps shutdown, which waits for the next poll, quick.
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02},
                              daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
