"""The lines quarn prints about downloads and transactions, as the tests expect
them, and the comparisons of a run's output and of a tree with what a test
expects. Built from the spelled-out texts, never from the binary.
"""
import hashlib

from .treestate import state_difference, tree_state


def fetching(url) -> bytes:
    return f"Fetching {url}\n".encode()


def downloaded(count) -> bytes:
    return f"Downloaded {count} bytes\n".encode()


def request(port, path, authority=None) -> bytes:
    """The exact request of the built-in HTTP client for `path` on 127.0.0.1:port."""
    authority = authority or f"127.0.0.1:{port}"
    return (f"GET {path} HTTP/1.0\r\nHost: {authority}\r\n"
            f"Accept-Encoding: identity\r\nConnection: close\r\n\r\n").encode()


def change(label, m, repo_id="main") -> bytes:
    """A plan line: label is Install, Upgrade or Reinstall."""
    return f"{label} {m['name']} {m['version']} ({repo_id})\n".encode()


def plan_line(changes, operations, download) -> bytes:
    return (f"Plan: {changes} package changes, {operations} file operations, "
            f"{download} download bytes\n").encode()


def applied(paths) -> bytes:
    return b"".join(f"Applied {n}/{len(paths)}: {p}\n".encode()
                    for n, p in enumerate(paths, 1))


def archive_size(repository, m) -> int:
    return len(repository.archive(m))


def archive_name(repository, m) -> str:
    """Where the repository serves a package's archive, below its address."""
    return f"packages/{hashlib.sha256(repository.archive(m)).hexdigest()}.spkg"


def fetched(repository, m) -> bytes:
    """The download lines of one package archive (Downloaded only over http://),
    and its Verified line."""
    log = fetching(f"{repository.url}/{archive_name(repository, m)}")
    if repository.url.startswith("http://"):
        log += downloaded(archive_size(repository, m))
    return log + f"Verified {m['name']} {m['version']}\n".encode()


def assert_output(result, status, stdout, stderr):
    assert (result.status, result.stdout, result.stderr) == (status, stdout, stderr), str(result)


def assert_installed(target, packages):
    """Every file of the packages (support.spkg manifests) holds its content."""
    for m in packages:
        for path, content in m.payload.items():
            assert target.path(path).read_bytes() == content, path


def assert_tree(target, expected, context=""):
    actual = tree_state(target)
    assert actual == expected, f"{context}\n{state_difference(expected, actual)}"
