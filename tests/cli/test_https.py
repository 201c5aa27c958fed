"""Transports other than the built-in HTTP client: the external HTTPS client
bin/https under the target root, local files named by file:// addresses, and
the refusal of every other scheme. Driven through `update` with one repository.

The stand-in for bin/https is a small C program compiled for the session: a
script would lose its argument vector's first entry to the interpreter. It
appends every argument vector it receives to a log outside the root, notes
whether its -o file existed already, and then does what FAKE_HTTPS_MODE says.
"""
import os
import shutil
import stat
import subprocess

import pytest

from support import failure_line
from support.lines import fetching
from support.servers import configure_repository, publish_repository

CACHE = "var/cache/quarn/main"
POINTER = b'{"format":1,"generation":1}'
POINTER_MAX = 4096
HTTPS_FAILED = "HTTPS download failed"
INVALID_LOCAL = "invalid local download"
UNSUPPORTED = "unsupported repository transport"

FAKE_HTTPS = r"""
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Log record: the argument count, the arguments, then "1" when the -o file
   already existed; every field ends with a NUL byte. */
static void record(int argc, char **argv) {
  const char *log = getenv("FAKE_HTTPS_LOG");
  if (!log) return;
  FILE *f = fopen(log, "ab");
  if (!f) exit(90);
  struct stat st;
  int existed = argc == 6 && lstat(argv[4], &st) == 0;
  fprintf(f, "%d%c", argc, 0);
  for (int i = 0; i < argc; i++) fprintf(f, "%s%c", argv[i], 0);
  fprintf(f, "%d%c", existed, 0);
  fclose(f);
}

/* Copies TREE/<path of the address> to the -o file; exit 1 when it is missing. */
static int serve(int argc, char **argv) {
  const char *tree = getenv("FAKE_HTTPS_TREE");
  if (argc != 6 || !tree || strncmp(argv[5], "https://", 8) != 0) return 91;
  const char *path = strchr(argv[5] + 8, '/');
  if (!path) return 92;
  char source[8192];
  snprintf(source, sizeof source, "%s%s", tree, path);
  int in = open(source, O_RDONLY);
  if (in < 0) return 1;
  int out = open(argv[4], O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) return 93;
  char buffer[65536];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, (size_t)n) != n) return 94;
  close(in);
  return close(out) == 0 ? 0 : 95;
}

int main(int argc, char **argv) {
  record(argc, argv);
  const char *say = getenv("FAKE_HTTPS_SAY");
  if (say) {
    fprintf(stdout, "%s out\n", say);
    fprintf(stderr, "%s err\n", say);
  }
  const char *mode = getenv("FAKE_HTTPS_MODE");
  if (!mode) return 96;
  if (strcmp(mode, "serve") == 0) return serve(argc, argv);
  if (strncmp(mode, "exit:", 5) == 0) return atoi(mode + 5);
  if (strcmp(mode, "kill") == 0) kill(getpid(), SIGKILL);
  return 97;
}
"""


@pytest.fixture(scope="session")
def fake_https_program(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler for the stand-in HTTPS client")
    directory = tmp_path_factory.mktemp("fake-https")
    source = directory / "https.c"
    source.write_text(FAKE_HTTPS)
    subprocess.run([compiler, "-O1", "-Wall", "-Werror", "-o", str(directory / "https"),
                    str(source)], check=True, capture_output=True)
    return directory / "https"


class FakeHttps:
    """The stand-in installed as bin/https of one target; `calls` reads its log."""

    def __init__(self, target, program):
        self.target = target
        self.log = target.aside / "https.log"
        self.tree = target.aside / "tree"
        self.tree.mkdir()
        self.program = target.path("bin/https")
        self.program.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(program, self.program)
        os.chmod(self.program, 0o755)

    def env(self, mode, **more):
        env = {"FAKE_HTTPS_LOG": str(self.log), "FAKE_HTTPS_TREE": str(self.tree),
               "FAKE_HTTPS_MODE": mode}
        env.update(more)
        return env

    def calls(self):
        """[(argv, destination existed)] for every run of the stand-in, in order."""
        if not self.log.exists():
            return []
        fields = self.log.read_bytes().split(b"\0")[:-1]
        calls = []
        while fields:
            count = int(fields.pop(0))
            argv = [f.decode() for f in fields[:count]]
            del fields[:count]
            calls.append((argv, fields.pop(0) == b"1"))
        return calls


@pytest.fixture
def fake_https(target, fake_https_program):
    return FakeHttps(target, fake_https_program)


def verified(generation=1) -> bytes:
    return f"Repository main: generation {generation} verified\n".encode()


def assert_stderr(result, lines, message=None, stdout=b""):
    """Exactly these stderr lines, then the failure line (status 1) or nothing (status 0)."""
    want = b"".join(lines) + (failure_line(message) if message is not None else b"")
    assert (result.status, result.stdout, result.stderr) == \
        (0 if message is None else 1, stdout, want), str(result)


def snapshot_urls(url, generation=1):
    return [f"{url}/current.json", f"{url}/snapshots/{generation}/index.json",
            f"{url}/snapshots/{generation}/index.sig"]


class TestHttpsClient:
    URL = "https://repo.invalid/repo"

    def test_complete_update(self, target, fake_https):
        key = publish_repository(fake_https.tree / "repo")
        configure_repository(target, self.URL, public_key=key)
        # Leftovers of an earlier failed update: the client never sees them.
        for name in ("current.download", "index.download", "sig.download"):
            target.write(f"{CACHE}/{name}", "stale")
        result = target.run("update", env=fake_https.env("serve"))
        # No "Downloaded" line: the external client's transfers are its own.
        assert_stderr(result, [fetching(u) for u in snapshot_urls(self.URL)] + [verified()])
        cache = target.path(CACHE)
        assert fake_https.calls() == [
            (["https", "--max-bytes", "4096", "-o", f"{cache}/current.download",
              f"{self.URL}/current.json"], False),
            (["https", "--max-bytes", "67108864", "-o", f"{cache}/index.download",
              f"{self.URL}/snapshots/1/index.json"], False),
            (["https", "--max-bytes", "128", "-o", f"{cache}/sig.download",
              f"{self.URL}/snapshots/1/index.sig"], False),
        ]
        assert target.path("var/lib/quarn/repos/main").read_bytes() == b"1"

    def test_client_shares_standard_output_and_error(self, target, fake_https):
        (fake_https.tree / "repo").mkdir()
        (fake_https.tree / "repo/current.json").write_bytes(POINTER)
        configure_repository(target, self.URL)
        result = target.run("update", env=fake_https.env("serve", FAKE_HTTPS_SAY="client"))
        # The pointer came through; the index is missing, which the client reports by status.
        assert_stderr(result, [fetching(f"{self.URL}/current.json"), b"client err\n",
                               fetching(f"{self.URL}/snapshots/1/index.json"), b"client err\n"],
                      HTTPS_FAILED, stdout=b"client out\nclient out\n")
        assert len(fake_https.calls()) == 2

    @pytest.mark.parametrize("mode", ["exit:1", "exit:2", "exit:255", "kill"])
    def test_failed_client(self, target, fake_https, mode):
        (fake_https.tree / "repo").mkdir()
        (fake_https.tree / "repo/current.json").write_bytes(POINTER)
        configure_repository(target, self.URL)
        result = target.run("update", env=fake_https.env(mode))
        assert_stderr(result, [fetching(f"{self.URL}/current.json")], HTTPS_FAILED)
        assert [argv[0] for argv, _ in fake_https.calls()] == ["https"]

    @pytest.mark.parametrize("damage", ["missing", "not-executable", "directory"])
    def test_client_that_cannot_run(self, target, fake_https, damage):
        if damage == "not-executable":
            os.chmod(fake_https.program, 0o644)
        else:
            os.unlink(fake_https.program)
            if damage == "directory":
                fake_https.program.mkdir()
        configure_repository(target, self.URL)
        result = target.run("update", env=fake_https.env("serve"))
        state = "is missing" if damage == "missing" else "is not executable"
        explained = f"HTTPS client {target.path('bin/https')} {state}\n".encode()
        assert_stderr(result, [fetching(f"{self.URL}/current.json"), explained], HTTPS_FAILED)
        assert fake_https.calls() == []


class TestLocalFiles:
    def url(self, directory):
        return f"file://{directory}"

    def test_complete_update(self, target):
        repo = target.aside / "srv/repo"
        key = publish_repository(repo)
        # The address is not placed under the target root: a decoy there points elsewhere.
        decoy = target.path(str(repo).lstrip("/"))
        decoy.mkdir(parents=True)
        (decoy / "current.json").write_text('{"format":1,"generation":7}')
        configure_repository(target, self.url(repo), public_key=key)
        result = target.run("update")
        assert_stderr(result, [fetching(u) for u in snapshot_urls(self.url(repo))] + [verified()])
        assert target.path(f"{CACHE}/1/index.json").read_bytes() == \
            (repo / "snapshots/1/index.json").read_bytes()

    def test_relative_path_is_relative_to_working_directory(self, target):
        key = publish_repository(target.aside / "srv/repo")
        url = "file://../aside/srv/repo"
        configure_repository(target, url, public_key=key)
        result = target.run("update")
        assert_stderr(result, [fetching(u) for u in snapshot_urls(url)] + [verified()])

    def test_copy_is_exact_and_private(self, target):
        repo = target.aside / "repo"
        (repo / "snapshots/1").mkdir(parents=True)
        (repo / "current.json").write_bytes(POINTER)
        index = bytes(range(256)) * 40
        (repo / "snapshots/1/index.json").write_bytes(index)
        os.chmod(repo / "snapshots/1/index.json", 0o644)
        configure_repository(target, self.url(repo))
        result = target.run("update")
        urls = snapshot_urls(self.url(repo))
        assert_stderr(result, [fetching(u) for u in urls], INVALID_LOCAL)
        download = target.path(f"{CACHE}/index.download")
        assert download.read_bytes() == index
        assert stat.S_IMODE(os.lstat(download).st_mode) == 0o600

    def test_file_of_exactly_the_maximum(self, target):
        repo = target.aside / "repo"
        repo.mkdir()
        (repo / "current.json").write_bytes(POINTER + b" " * (POINTER_MAX - len(POINTER)))
        configure_repository(target, self.url(repo))
        result = target.run("update")
        # Accepted and read; the index it names is missing.
        assert_stderr(result, [fetching(u) for u in snapshot_urls(self.url(repo))[:2]],
                      INVALID_LOCAL)

    @pytest.mark.parametrize("source", ["missing", "directory", "over-maximum",
                                        "link-to-over-maximum", "link-to-directory",
                                        "dangling-link", "fifo"])
    def test_refused_source(self, target, source):
        repo = target.aside / "repo"
        repo.mkdir()
        pointer = repo / "current.json"
        big = target.aside / "big"
        big.write_bytes(POINTER + b" " * (POINTER_MAX + 1 - len(POINTER)))
        if source == "directory":
            pointer.mkdir()
        elif source == "over-maximum":
            shutil.copyfile(big, pointer)
        elif source == "link-to-over-maximum":
            pointer.symlink_to(big)
        elif source == "link-to-directory":
            pointer.symlink_to(target.aside)
        elif source == "dangling-link":
            pointer.symlink_to(target.aside / "nothing")
        elif source == "fifo":
            os.mkfifo(pointer)
        configure_repository(target, self.url(repo))
        result = target.run("update")
        assert_stderr(result, [fetching(f"{self.url(repo)}/current.json")], INVALID_LOCAL)
        assert os.listdir(target.path(CACHE)) == []

    def test_link_to_regular_file_fails_in_the_copy(self, target):
        repo = target.aside / "repo"
        repo.mkdir()
        (target.aside / "pointer").write_bytes(POINTER)
        (repo / "current.json").symlink_to(target.aside / "pointer")
        configure_repository(target, self.url(repo))
        result = target.run("update")
        assert_stderr(result, [fetching(f"{self.url(repo)}/current.json")],
                      f"open {repo}/current.json")
        assert os.listdir(target.path(CACHE)) == []

    def test_existing_destination(self, target):
        repo = target.aside / "repo"
        repo.mkdir()
        (repo / "current.json").write_bytes(POINTER)
        # A directory survives the unlink that clears the download name.
        destination = target.path(f"{CACHE}/current.download")
        destination.mkdir(parents=True)
        configure_repository(target, self.url(repo))
        result = target.run("update")
        assert_stderr(result, [fetching(f"{self.url(repo)}/current.json")],
                      f"create {destination}: File exists")


class TestOtherSchemes:
    @pytest.mark.parametrize("url", [
        "HTTP://127.0.0.1:1/repo", "Http://127.0.0.1:1/repo", "HTTPS://repo.invalid/repo",
        "FILE:///srv/repo", "file:/srv/repo", "http:/127.0.0.1/repo", "https:/repo.invalid",
        "ftp://127.0.0.1/repo", "repo", "/srv/repo",
    ])
    def test_unsupported(self, target, fake_https, url):
        configure_repository(target, url)
        result = target.run("update", env=fake_https.env("exit:0"))
        assert_stderr(result, [fetching(f"{url}/current.json")], UNSUPPORTED)
        assert fake_https.calls() == []
