"""Signed index synchronisation: "update" downloads a repository's pointer and
the snapshot it names, verifies it and records it; every other reading command
re-verifies the cached snapshot of the recorded generation; "repo list" reads
only the recorded generation.

Repositories are built with json and PyNaCl (support.repo) and reached through
file:// or a real HTTP server on 127.0.0.1. The wall clock is moved with
libfaketime where a case depends on it, so that no test waits or races it.
"""
import errno
import hashlib
import json
import os
import shutil
import stat

import pytest

from support import (Raw, assert_explained, assert_fails, cache_dir, clock_at, configure, failure_line, manifest,
                     state_file, write_key, write_repo_config, write_state)
from support.repo import now, repo_config, rolled_back

SIGNATURE = "invalid Ed25519 signature for main"
ROLLBACK = "repository generation rollback"
MISMATCH = "snapshot generation does not match pointer"
EXPIRED = "expired or future repository index"
CLOCK = "clock is not trustworthy; set system time first"
WRONG_INDEX = "wrong index format/repository"
TRANSPORT = "invalid package transport metadata"

# A fixed wall clock for the cases that need one, well past the plausibility floor.
T = 1800000000


# Packages a client holds from all its repositories together.
AVAILABLE_CAPACITY = 65536


def unfetched_entries(prefix, count, *, numbered=True) -> list:
    """Index entries of `count` packages named prefix0, prefix1, ... (or one named
    prefix), with no file list: an update never fetches their archives, so none
    is written."""
    names = [f"{prefix}{n}" for n in range(count)] if numbered else [prefix]
    entries = []
    for name in names:
        digest = hashlib.sha256(name.encode()).hexdigest()
        entries.append({"manifest": manifest(name), "sha256": digest, "size": 2048,
                        "url": f"packages/{digest}.spkg"})
    return entries


def verified(generation, repo_id="main") -> bytes:
    return f"Repository {repo_id}: generation {generation} verified\n".encode()


def mode_bits(file) -> int:
    return stat.S_IMODE(os.lstat(file).st_mode)


def assert_updated(target, repository, generation, *, env=None):
    """An update that fetches and verifies the snapshot of that generation."""
    result = target.run("update", env=env)
    assert (result.status, result.stdout, result.stderr) == (
        0, b"", repository.fetch_log(generation) + verified(generation)), str(result)


def assert_update_fails(target, repository, snapshot, message, *, fetched=3, in_download=False,
                        env=None, explained=b""):
    """An update that fails with message after the first `fetched` downloads began (the
    failure within the last of them when in_download), after the line that explains
    it, if any."""
    result = target.run("update", env=env)
    log = repository.fetch_log(snapshot, fetched, last_fails=in_download)
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", log + explained + failure_line(message)), str(result)



def assert_lists(result, expected: bytes):
    assert (result.status, result.stdout, result.stderr) == (0, expected, b""), str(result)


def listed(*names, repo_id="main") -> bytes:
    return b"".join(f"{name} 1.0.0-r1 [{repo_id}]\n".encode() for name in names)


def synced(target, repository, generation, packages=("foo",), **config):
    """Configures the repository, publishes generation and updates to it."""
    repository.publish(generation, packages)
    configure(target, repository, **config)
    assert_updated(target, repository, generation)


def cached(target, generation, name, repo_id="main"):
    return cache_dir(target, repo_id) / str(generation) / name


@pytest.fixture(params=["file", "http"])
def served(request, repository, http_server):
    """The repository main, reached through file:// or over HTTP."""
    if request.param == "http":
        repository.url = http_server(repository.directory)
    return repository


class TestFirstUpdate:
    def test_verifies_caches_and_records(self, target, served):
        published = served.publish(3, ["foo", "bar"])
        configure(target, served)
        assert_updated(target, served, 3)
        state = state_file(target)
        assert state.read_bytes() == b"3" and mode_bits(state) == 0o600
        assert os.listdir(state.parent) == ["main"]
        index, sig = cached(target, 3, "index.json"), cached(target, 3, "index.sig")
        assert index.read_bytes() == published.index and mode_bits(index) == 0o600
        assert sig.read_bytes() == published.signature and mode_bits(sig) == 0o600
        # Nothing is left of the downloads.
        assert target.tree(cache_dir(target)) == ["3", "3/index.json", "3/index.sig"]
        assert_lists(target.run("ls"), listed("foo", "bar"))
        assert_lists(target.run("repo", "list"),
                     f"main {served.url} key=main priority=100 generation=3\n".encode())

    def test_files_are_named_after_the_id(self, target, repository):
        repository.publish(1, ["foo"])
        configure(target, repository, file="some-name.json", key="signer")
        assert_updated(target, repository, 1)
        assert state_file(target, "main").read_bytes() == b"1"
        assert cached(target, 1, "index.json").exists()

    def test_empty_index_offers_nothing(self, target, repository):
        synced(target, repository, 1, packages=())
        assert_lists(target.run("ls"), b"")

    def test_generation_0(self, target, repository):
        synced(target, repository, 0)
        assert state_file(target).read_bytes() == b"0"
        assert_lists(target.run("ls"), listed("foo"))

    def test_min_generation_above_pointer(self, target, served):
        # Refused on the pointer alone: the snapshot is never fetched.
        served.publish(4, ["foo"])
        configure(target, served, min_generation=5)
        assert_update_fails(target, served, 4, ROLLBACK, fetched=1,
                            explained=rolled_back(4, 5, minimum=True))
        assert not state_file(target).exists()
        assert target.tree(cache_dir(target)) == []

    def test_min_generation_equal_to_pointer(self, target, repository):
        synced(target, repository, 5, min_generation=5)

    def test_two_repositories(self, target, make_repository):
        first, second = make_repository("alpha"), make_repository("beta")
        for repository in (first, second):
            repository.publish(2, [f"{repository.id}-tool"])
            configure(target, repository)
        order = [name[:-len(".json")] for name in os.listdir(target.path("etc/quarn/repos"))]
        by_id = {"alpha": first, "beta": second}
        result = target.run("update")
        assert (result.status, result.stderr) == (0, b"".join(
            by_id[i].fetch_log(2) + verified(2, i) for i in order)), str(result)

    def test_repositories_around_a_failing_one_are_committed(self, target, make_repository):
        # Each repository is synchronised as soon as its file is read, and one
        # that fails does not stop the others.
        good, bad = make_repository("good"), make_repository("bad")
        good.publish(2, ["foo"])
        bad.publish(2, ["bar"], repo_id="other")
        configure(target, good)
        configure(target, bad)
        result = target.run("update")
        assert (result.status, result.stderr.splitlines(keepends=True)[-1:]) == (
            1, [failure_line("1 of 2 repositories not updated: bad")]), str(result)
        assert failure_line(WRONG_INDEX) in result.stderr, str(result)
        assert state_file(target, "good").read_bytes() == b"2"
        assert not state_file(target, "bad").exists()


class TestLaterUpdates:
    def test_same_generation_again(self, target, served):
        synced(target, served, 7)
        index, sig = cached(target, 7, "index.json"), cached(target, 7, "index.sig")
        before = os.lstat(index)
        sig.write_bytes(b"0" * 128)
        assert_updated(target, served, 7)
        after = os.lstat(index)
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
        # Every update of a generation stores the signature it verified.
        assert sig.read_bytes() == (served.directory / "snapshots/7/index.sig").read_bytes()
        assert mode_bits(sig) == 0o600
        assert state_file(target).read_bytes() == b"7"

    def test_next_generation(self, target, served):
        synced(target, served, 7, packages=["foo"])
        served.publish(8, ["bar"])
        assert_updated(target, served, 8)
        assert state_file(target).read_bytes() == b"8"
        assert target.tree(cache_dir(target)) == [
            "7", "7/index.json", "7/index.sig", "8", "8/index.json", "8/index.sig"]
        assert_lists(target.run("ls"), listed("bar"))

    def test_pointer_below_recorded_generation(self, target, served):
        synced(target, served, 7)
        served.publish(6, ["bar"])
        assert_update_fails(target, served, 6, ROLLBACK, fetched=1, explained=rolled_back(6, 7))
        assert state_file(target).read_bytes() == b"7"
        assert_lists(target.run("ls"), listed("foo"))

    def test_pointer_that_lies(self, target, served):
        # snapshots/8 holds a correctly signed index of generation 9.
        configure(target, served)
        served.publish(9, ["foo"], snapshot=8)
        assert_update_fails(target, served, 8, MISMATCH)
        assert not state_file(target).exists()
        # A failed update leaves its downloads for the next one to delete.
        assert target.tree(cache_dir(target)) == ["index.download", "sig.download"]
        served.publish(8, ["foo"])
        assert_updated(target, served, 8)
        assert target.tree(cache_dir(target)) == ["8", "8/index.json", "8/index.sig"]

    def test_older_signed_index_under_a_newer_pointer(self, target, repository):
        synced(target, repository, 7)
        repository.publish(7, ["foo"], snapshot=8)
        assert_update_fails(target, repository, 8, MISMATCH)
        assert state_file(target).read_bytes() == b"7"

    def test_index_below_recorded_generation(self, target, repository):
        # The generation floor is tested before the pointer comparison.
        synced(target, repository, 7)
        repository.publish(6, ["foo"], snapshot=8)
        assert_update_fails(target, repository, 8, ROLLBACK, explained=rolled_back(6, 7))

    def test_index_below_min_generation_after_state(self, target, repository):
        # With a recorded generation the pointer is held to that alone, and
        # min_generation to the signed index.
        synced(target, repository, 3)
        configure(target, repository, min_generation=5)
        repository.publish(4, ["foo"])
        assert_update_fails(target, repository, 4, ROLLBACK,
                            explained=rolled_back(4, 5, minimum=True))
        assert state_file(target).read_bytes() == b"3"

    def test_min_generation_raised_above_cached_snapshot(self, target, repository):
        synced(target, repository, 3)
        configure(target, repository, min_generation=4)
        result = target.run("ls")
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", rolled_back(3, 4, minimum=True) + failure_line(ROLLBACK)), str(result)

    def test_failed_update_keeps_previous_generation(self, target, repository):
        synced(target, repository, 7)
        repository.publish(8, ["bar"], signature=lambda good: good.upper())
        assert_update_fails(target, repository, 8, SIGNATURE)
        assert state_file(target).read_bytes() == b"7"
        assert not cached(target, 8, "index.json").exists()
        assert_lists(target.run("ls"), listed("foo"))


# (current.json content, message)
POINTERS = [
    pytest.param({"format": 2, "generation": 3}, "unsupported current format", id="format-2"),
    pytest.param({"format": 0, "generation": 3}, "unsupported current format", id="format-0"),
    pytest.param({"generation": 3}, "missing or invalid format", id="format-missing"),
    pytest.param({"format": "1", "generation": 3}, "missing or invalid format",
                 id="format-string"),
    pytest.param({"format": 1}, "missing or invalid generation", id="generation-missing"),
    pytest.param({"format": 1, "generation": -1}, "missing or invalid generation",
                 id="generation-negative"),
    pytest.param({"format": 1, "generation": "3"}, "missing or invalid generation",
                 id="generation-string"),
    pytest.param({"format": 1, "generation": 3.0}, "missing or invalid generation",
                 id="generation-fraction"),
    pytest.param({"format": 1, "generation": 3, "signature": "x"}, "unsupported field signature",
                 id="extra-key"),
    pytest.param({"format": 2, "extra": 1}, "unsupported field extra", id="keys-first"),
    pytest.param(b'{"format":1,"generation":3,"generation":3}', "duplicate JSON field generation",
                 id="duplicate-key"),
    pytest.param(b"3", "expected JSON object", id="number"),
    pytest.param(b"", "invalid or overly complex JSON", id="empty"),
    pytest.param(b'{"format":1,"generation":3}\0', "invalid or overly complex JSON", id="nul"),
]


class TestPointer:
    @pytest.mark.parametrize("pointer,message", POINTERS)
    def test_refused(self, target, served, pointer, message):
        served.publish(3, ["foo"], pointer=pointer)
        configure(target, served)
        assert_update_fails(target, served, 3, message, fetched=1)
        assert not state_file(target).exists()

    def test_pointer_of_4096_bytes(self, target, served):
        text = json.dumps({"format": 1, "generation": 3})
        served.publish(3, ["foo"], pointer=text + "\n" * (4096 - len(text)))
        configure(target, served)
        assert_updated(target, served, 3)

    def test_missing_snapshot(self, target, repository):
        repository.point(3)
        configure(target, repository)
        assert_update_fails(target, repository, 3, "invalid local download", fetched=2)


def flip(text: bytes, at: int) -> bytes:
    """text with the hex digit at position at replaced by another one."""
    digit = b"1" if text[at:at + 1] == b"0" else b"0"
    return text[:at] + digit + text[at + 1:]


# (publish options, message): every way the signature can fail to vouch for the index.
SIGNATURES = [
    pytest.param({"signature": lambda good: good[:-1]}, "signature must be 64 bytes in hex",
                 id="127-bytes"),
    pytest.param({"signature": b""}, "signature must be 64 bytes in hex", id="empty"),
    pytest.param({"signature": lambda good: good.upper()}, SIGNATURE, id="upper-case"),
    pytest.param({"signature": lambda good: good[:-2] + b"\r\n"}, SIGNATURE, id="crlf-inside"),
    pytest.param({"signature": lambda good: good[:-1] + b" "}, SIGNATURE, id="space-inside"),
    pytest.param({"signature": lambda good: bytes.fromhex(good.decode()) * 2}, SIGNATURE,
                 id="raw-bytes"),
    pytest.param({"signature": lambda good: flip(good, 10)}, SIGNATURE, id="r-changed"),
    pytest.param({"signature": lambda good: flip(good, 100)}, SIGNATURE, id="s-changed"),
    pytest.param({"sign_with": "other"}, SIGNATURE, id="another-key"),
    pytest.param({"tamper": lambda index: index + b"\n"}, SIGNATURE, id="line-end-added"),
    pytest.param({"tamper": lambda index: index.replace(b'"foo"', b'"fop"')}, SIGNATURE,
                 id="index-changed"),
    # Nothing of the index is parsed before its signature verifies.
    pytest.param({"index": b"{not json", "sign_with": "other"}, SIGNATURE, id="before-parse"),
    pytest.param({"repo_id": "other", "sign_with": "other"}, SIGNATURE, id="before-repo"),
]


class TestSignature:
    @pytest.mark.parametrize("options,message", SIGNATURES)
    def test_refused(self, target, repository, make_repository, options, message):
        if options.get("sign_with") == "other":
            options = dict(options, sign_with=make_repository("other").signing_key)
        repository.publish(3, ["foo"], **options)
        configure(target, repository)
        assert_update_fails(target, repository, 3, message)
        assert not state_file(target).exists()
        assert not cached(target, 3, "index.json").exists()

    @pytest.mark.parametrize("transport,message", [
        ("file", "invalid local download"),
        ("http", "invalid HTTP length"),
        ("https", "invalid or oversized file {cache}/sig.download"),
    ])
    def test_line_end_after_signature(self, target, repository, http_server, lenient_https,
                                      transport, message):
        # 129 bytes exceed the bound of every download of a signature; a client
        # that ignores the bound is caught by the bound of the read.
        if transport == "http":
            repository.url = http_server(repository.directory)
        elif transport == "https":
            lenient_https(repository)
        repository.publish(3, ["foo"], signature=lambda good: good + b"\n")
        configure(target, repository)
        assert_update_fails(target, repository, 3, message.format(cache=cache_dir(target)),
                            in_download=transport == "http")

    def test_lenient_https_client_delivers(self, target, repository, lenient_https):
        # The stand-in client itself works: a correct repository updates through it.
        lenient_https(repository)
        synced(target, repository, 3)


@pytest.fixture
def lenient_https(target):
    """lenient_https(repository) points the repository at an https:// address and puts
    in bin/https a client that copies the named file from the repository directory,
    ignoring --max-bytes."""
    def install(repository):
        repository.url = "https://127.0.0.1/repo"
        script = ("#!/bin/sh\n"
                  '[ "$1" = --max-bytes ] && [ "$3" = -o ] && [ $# -eq 5 ] || exit 2\n'
                  f'exec cp -- "{repository.directory}/${{5#https://127.0.0.1/repo/}}" "$4"\n')
        target.write("bin/https", script, mode=0o755)
    return install


# (key file content after the 64 hex digits, or a function of the key's hex, accepted?)
KEY_FILES = [
    pytest.param(lambda key: key, True, id="bare"),
    pytest.param(lambda key: key + "\n", True, id="lf"),
    pytest.param(lambda key: key + "\r\n", True, id="crlf"),
    pytest.param(lambda key: key + "\r", True, id="cr"),
    pytest.param(lambda key: key + "\n\r\n\n\r", True, id="many-line-ends"),
    pytest.param(lambda key: key + "\n" * 192, True, id="256-bytes"),
    pytest.param(lambda key: key + " ", False, id="trailing-space"),
    pytest.param(lambda key: key + " \n", False, id="space-then-lf"),
    pytest.param(lambda key: key + "\t\n", False, id="tab"),
    pytest.param(lambda key: " " + key, False, id="leading-space"),
    pytest.param(lambda key: "\n" + key, False, id="leading-lf"),
    pytest.param(lambda key: key.upper(), False, id="upper-case"),
    pytest.param(lambda key: key[:62], False, id="31-bytes"),
    pytest.param(lambda key: key + "00", False, id="33-bytes"),
    pytest.param(lambda key: "0" * 64, False, id="another-key"),
]


class TestKeyFile:
    @pytest.mark.parametrize("content,accepted", KEY_FILES)
    def test_content(self, target, repository, content, accepted):
        repository.publish(3, ["foo"])
        configure(target, repository)
        write_key(target, "main", content(repository.public_hex), ending="")
        if accepted:
            assert_updated(target, repository, 3)
        else:
            assert_update_fails(target, repository, 3, SIGNATURE)

    def test_over_256_bytes(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository)
        key = write_key(target, "main", repository, ending="\n" * 193)
        assert_update_fails(target, repository, 3, f"invalid or oversized file {key}")

    def test_missing(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository)
        key = target.path("etc/quarn/keys/main.pub")
        key.unlink()
        assert_update_fails(target, repository, 3,
                            f"read {key}: {os.strerror(errno.ENOENT)}")

    def test_symbolic_link(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository)
        key = target.path("etc/quarn/keys/main.pub")
        real = target.aside / "main.pub"
        shutil.move(key, real)
        os.symlink(real, key)
        assert_update_fails(target, repository, 3, f"read {key}: {os.strerror(errno.ELOOP)}")

    def test_key_changed_after_update(self, target, repository, make_repository):
        # The cached snapshot is verified again with the key configured now.
        synced(target, repository, 3)
        write_key(target, "main", make_repository("other"))
        for args in (["ls"], ["search"], ["info", "foo"]):
            assert_fails(target.run(*args), SIGNATURE)


# (index options, message) for indexes correctly signed by the repository's key.
INDEXES = [
    pytest.param({"repo_id": "other"}, WRONG_INDEX, id="other-repository"),
    pytest.param({"repo_id": "Main"}, WRONG_INDEX, id="repository-case"),
    pytest.param({"repo_id": ""}, WRONG_INDEX, id="repository-empty"),
    pytest.param({"format": 2}, WRONG_INDEX, id="format-2"),
    pytest.param({"format": 0}, WRONG_INDEX, id="format-0"),
    pytest.param({"format": 2, "repo_id": "other"}, WRONG_INDEX, id="format-and-repository"),
    pytest.param({"omit": ["repo"]}, "missing or invalid repo", id="repo-missing"),
    pytest.param({"repo_id": "r" * 64}, "missing or invalid repo", id="repo-64"),
    pytest.param({"repo_id": 5, "format": 2}, "missing or invalid repo", id="repo-before-format"),
    pytest.param({"omit": ["format"]}, "missing or invalid format", id="format-missing"),
    pytest.param({"format": "1"}, "missing or invalid format", id="format-string"),
    pytest.param({"fields": {"generation": "3"}}, "missing or invalid generation",
                 id="generation-string"),
    pytest.param({"omit": ["generation"]}, "missing or invalid generation",
                 id="generation-missing"),
    pytest.param({"created": -1}, "missing or invalid created", id="created-negative"),
    pytest.param({"omit": ["created"]}, "missing or invalid created", id="created-missing"),
    pytest.param({"expires": 1.5e9}, "missing or invalid expires", id="expires-fraction"),
    pytest.param({"omit": ["expires"]}, "missing or invalid expires", id="expires-missing"),
    pytest.param({"fields": {"signature": "x"}}, "unsupported field signature", id="extra-key"),
    pytest.param({"omit": ["packages"]}, "invalid package index", id="packages-missing"),
    pytest.param({"fields": {"packages": {}}}, "invalid package index", id="packages-object"),
    pytest.param({"fields": {"packages": None}}, "invalid package index", id="packages-null"),
    pytest.param({"index": b"[]"}, "expected JSON object", id="array"),
    pytest.param({"index": b""}, "invalid or overly complex JSON", id="empty"),
    pytest.param({"index": b"{not json"}, "invalid or overly complex JSON", id="not-json"),
    pytest.param({"index": b'{"repo":"main","repo":"main"}'}, "duplicate JSON field repo",
                 id="duplicate-key"),
]


class TestIndex:
    @pytest.mark.parametrize("options,message", INDEXES)
    def test_refused(self, target, repository, options, message):
        repository.publish(3, ["foo"], **options)
        configure(target, repository)
        assert_update_fails(target, repository, 3, message)
        assert not state_file(target).exists()


# (created, expires) relative to the fixed clock T, accepted?
LIFETIMES = [
    pytest.param(T - 100, T + 100, True, id="current"),
    pytest.param(T + 300, T + 301, True, id="created-300-ahead"),
    pytest.param(T + 301, T + 400, False, id="created-301-ahead"),
    pytest.param(T - 100, T + 1, True, id="expires-next-second"),
    pytest.param(T - 100, T, False, id="expires-now"),
    pytest.param(T - 100, T - 1, False, id="expired"),
    pytest.param(T + 100, T + 100, False, id="expires-at-creation"),
    pytest.param(T + 200, T + 100, False, id="expires-before-creation"),
    pytest.param(0, T + 1, True, id="created-0"),
    pytest.param(0, 0, False, id="expires-0"),
    pytest.param(T, 9223372036854775807, True, id="expires-max"),
]


class TestClock:
    @pytest.mark.parametrize("created,expires,accepted", LIFETIMES)
    def test_validity_period(self, target, repository, created, expires, accepted):
        repository.publish(3, ["foo"], created=created, expires=expires)
        configure(target, repository)
        if accepted:
            assert_updated(target, repository, 3, env=clock_at(T))
            assert_lists(target.run("ls", env=clock_at(T)), listed("foo"))
        else:
            assert_update_fails(target, repository, 3, EXPIRED, env=clock_at(T))

    @pytest.mark.parametrize("created,expires,accepted", [
        pytest.param(290, 3600, True, id="created-290-ahead"),
        pytest.param(310, 3600, False, id="created-310-ahead"),
        pytest.param(-3600, -5, False, id="expired-5-ago"),
        pytest.param(-100, -100, False, id="expires-at-creation"),
    ])
    def test_validity_period_on_the_real_clock(self, target, repository, created, expires,
                                               accepted):
        # Margins of ten seconds and more: the clock may move during the run.
        start = now()
        repository.publish(3, ["foo"], created=start + created, expires=start + expires)
        configure(target, repository)
        if accepted:
            assert_updated(target, repository, 3)
        else:
            assert_update_fails(target, repository, 3, EXPIRED)

    def test_clock_before_plausible(self, target, repository):
        repository.publish(3, ["foo"], created=1699990000, expires=1700090000)
        configure(target, repository)
        assert_update_fails(target, repository, 3, CLOCK, env=clock_at(1699999999))
        assert not state_file(target).exists()

    def test_plausible_clock(self, target, repository):
        repository.publish(3, ["foo"], created=1699990000, expires=1700090000)
        configure(target, repository)
        assert_updated(target, repository, 3, env=clock_at(1700000000))

    @pytest.mark.parametrize("options,message", [
        pytest.param({"signature": lambda good: good.upper()}, SIGNATURE, id="signature"),
        pytest.param({"repo_id": "other"}, WRONG_INDEX, id="repository"),
        pytest.param({"omit": ["expires"]}, "missing or invalid expires", id="expires-missing"),
        pytest.param({"expires": 1}, CLOCK, id="expired"),
        pytest.param({"created": T}, CLOCK, id="future"),
        pytest.param({"pointer": 4, "snapshot": 4}, CLOCK, id="mismatch"),
    ])
    def test_clock_checked_after_signature_and_header(self, target, repository, options,
                                                      message):
        repository.publish(3, ["foo"], **options)
        configure(target, repository)
        snapshot = options.get("snapshot", 3)
        assert_update_fails(target, repository, snapshot, message, env=clock_at(1699999999))

    def test_clock_checked_before_generation_floor(self, target, repository):
        synced(target, repository, 7)
        repository.publish(6, ["foo"], snapshot=8, created=1699990000, expires=1700090000)
        assert_update_fails(target, repository, 8, CLOCK, env=clock_at(1699999999))

    @pytest.mark.parametrize("args", [["ls"], ["search"], ["info", "foo"]], ids=" ".join)
    def test_later_commands_check_the_clock(self, target, repository, args):
        synced(target, repository, 3)
        assert_fails(target.run(*args, env=clock_at(1699999999)), CLOCK)

    @pytest.mark.parametrize("args", [["ls"], ["search"], ["info", "foo"], ["install", "foo"]],
                             ids=" ".join)
    def test_later_commands_refuse_an_expired_cache(self, target, repository, args):
        start = now()
        repository.publish(3, ["foo"], created=start - 60, expires=start + 3600)
        configure(target, repository)
        assert_updated(target, repository, 3)
        assert_fails(target.run(*args, env=clock_at(start + 7200)), EXPIRED)

    def test_later_commands_refuse_a_cache_from_the_future(self, target, repository):
        start = now()
        synced(target, repository, 3)
        assert_fails(target.run("ls", env=clock_at(start - 3600)), EXPIRED)

    def test_update_brings_a_fresh_index(self, target, repository):
        start = now()
        repository.publish(3, ["foo"], created=start - 60, expires=start + 3600)
        configure(target, repository)
        assert_updated(target, repository, 3)
        later = clock_at(start + 7200)
        repository.publish(4, ["foo"], created=start + 7000, expires=start + 9000)
        assert_updated(target, repository, 4, env=later)
        assert_lists(target.run("ls", env=later), listed("foo"))

    def test_listing_reads_no_index(self, target, repository):
        synced(target, repository, 3)
        result = target.run("repo", "list", env=clock_at(1699999999))
        assert (result.status, result.stderr) == (0, b""), str(result)


def upper_sha(entry):
    digest = entry["sha256"].upper()
    return dict(entry, sha256=digest, url=f"packages/{digest}.spkg")


def short_sha(entry):
    digest = entry["sha256"][:63]
    return dict(entry, sha256=digest, url=f"packages/{digest}.spkg")


def change(**members):
    """An entry for foo with members replaced; a function value gets the entry."""
    def make(repository):
        entry = repository.entry("foo")
        for name, value in members.items():
            entry[name] = value(entry) if callable(value) else value
        return [Raw(entry)]
    return make


def drop(*names):
    def make(repository):
        entry = repository.entry("foo")
        for name in names:
            del entry[name]
        return [Raw(entry)]
    return make


def with_manifest(**fields):
    return lambda repository: [repository.entry(manifest("foo", **fields))]


def raw(value):
    return lambda repository: [Raw(value)]


# (packages made from the repository, message)
ENTRIES = [
    pytest.param(lambda r: [upper_sha(r.entry("foo"))], TRANSPORT, id="sha-upper-case"),
    pytest.param(lambda r: [short_sha(r.entry("foo"))], TRANSPORT, id="sha-63"),
    pytest.param(change(sha256=lambda e: e["sha256"] + "0"), "missing or invalid sha256",
                 id="sha-65"),
    pytest.param(change(sha256="g" * 64, url=f"packages/{'g' * 64}.spkg"), TRANSPORT,
                 id="sha-not-hex"),
    pytest.param(change(url=lambda e: f"packages/{e['sha256']}.tar"), TRANSPORT,
                 id="url-suffix"),
    pytest.param(change(url=lambda e: f"/packages/{e['sha256']}.spkg"), TRANSPORT,
                 id="url-absolute"),
    pytest.param(change(url=lambda e: f"./packages/{e['sha256']}.spkg"), TRANSPORT,
                 id="url-dot"),
    pytest.param(change(url=lambda e: f"packages/{e['sha256'].upper()}.spkg"), TRANSPORT,
                 id="url-upper-case"),
    pytest.param(change(url=lambda e: f"http://127.0.0.1/packages/{e['sha256']}.spkg"),
                 TRANSPORT, id="url-elsewhere"),
    pytest.param(change(url=f"packages/{'0' * 64}.spkg"), TRANSPORT, id="url-other-digest"),
    pytest.param(change(url="packages/" + "a" * 114 + ".spkg"), "missing or invalid url",
                 id="url-128"),
    pytest.param(change(size=1023), TRANSPORT, id="size-1023"),
    pytest.param(change(size=0), TRANSPORT, id="size-0"),
    pytest.param(change(size=134217729), TRANSPORT, id="size-over-128-mib"),
    pytest.param(change(size=-1), "missing or invalid size", id="size-negative"),
    pytest.param(change(size="2048"), "missing or invalid size", id="size-string"),
    pytest.param(drop("sha256"), "missing or invalid sha256", id="sha-missing"),
    pytest.param(drop("url"), "missing or invalid url", id="url-missing"),
    pytest.param(drop("size"), "missing or invalid size", id="size-missing"),
    pytest.param(drop("manifest"), "expected JSON object", id="manifest-missing"),
    pytest.param(change(manifest="foo"), "expected JSON object", id="manifest-string"),
    pytest.param(change(signature="x"), "unsupported field signature", id="extra-key"),
    pytest.param(raw(5), "expected JSON object", id="entry-number"),
    pytest.param(raw([]), "expected JSON object", id="entry-array"),
    # Manifest, then the members in order, then their rules.
    pytest.param(lambda r: [dict(upper_sha(r.entry("foo")), manifest=manifest("Foo"))],
                 "invalid package name", id="manifest-first"),
    pytest.param(lambda r: [{k: v for k, v in upper_sha(r.entry("foo")).items() if k != "url"}],
                 "missing or invalid url", id="members-before-rules"),
    pytest.param(lambda r: [r.entry(manifest("Foo"))], "invalid package name",
                 id="manifest-name"),
    pytest.param(with_manifest(kind="driver"), "invalid package kind", id="manifest-kind"),
    pytest.param(with_manifest(version="1.0.0"), "invalid version 1.0.0", id="manifest-version"),
    pytest.param(with_manifest(format=2), "unsupported package format", id="manifest-format"),
    pytest.param(with_manifest(extra=1), "unsupported field extra", id="manifest-extra-key"),
    pytest.param(lambda r: [r.entry({k: v for k, v in manifest("foo").items()
                                     if k != "description"})],
                 "missing or invalid description", id="manifest-description-missing"),
    pytest.param(with_manifest(files=[{"path": "etc/quarn/repos/evil.json", "type": "file",
                                       "size": 0, "sha256": "0" * 64, "mode": 420,
                                       "config": True}]),
                 "protected path etc/quarn/repos/evil.json", id="manifest-protected-path"),
]


class TestEntries:
    @pytest.mark.parametrize("packages,message", ENTRIES)
    def test_refused(self, target, repository, packages, message):
        repository.publish(3, packages(repository))
        configure(target, repository)
        assert_update_fails(target, repository, 3, message)
        assert not state_file(target).exists()

    @pytest.mark.parametrize("size", [1024, 2048, 134217728])
    def test_archive_sizes_accepted(self, target, repository, size):
        synced(target, repository, 3, packages=[repository.entry("foo", size=size)])
        result = target.run("info", "foo")
        assert result.status == 0 and f", {size} bytes, ".encode() in result.stdout, str(result)

    def test_duplicate_version_in_one_repository(self, target, repository):
        repository.publish(3, ["foo", "bar", repository.entry(manifest("foo", description="x"))])
        configure(target, repository)
        assert_update_fails(target, repository, 3, "duplicate package version")

    def test_versions_compared_as_text_for_duplicates(self, target, repository):
        # 01.0.0-r1 and 1.0.0-r1 are the same version but not the same text.
        synced(target, repository, 3, packages=[manifest("foo", "1.0.0-r1"),
                                                manifest("foo", "01.0.0-r1"),
                                                manifest("foo", "1.0.1-r1")])

    def test_same_version_in_two_repositories(self, target, make_repository):
        for repo_id in ("alpha", "beta"):
            repository = make_repository(repo_id)
            repository.publish(3, ["foo"])
            configure(target, repository)
        result = target.run("update")
        assert result.status == 0, str(result)

    def test_as_many_packages_as_a_client_holds(self, target, repository):
        synced(target, repository, 3, packages=unfetched_entries("p", AVAILABLE_CAPACITY))
        assert len(target.run("ls").stdout.splitlines()) == AVAILABLE_CAPACITY

    @pytest.mark.parametrize("last", [f"p{AVAILABLE_CAPACITY}", "p0"],
                             ids=["new-name", "duplicate"])
    def test_one_package_more(self, target, repository, last):
        # The table is full before the entry after it is looked at any further.
        repository.publish(3, unfetched_entries("p", AVAILABLE_CAPACITY)
                           + unfetched_entries(last, 1, numbered=False))
        configure(target, repository)
        assert_update_fails(target, repository, 3, "too many available packages")

    def test_one_package_more_in_two_repositories(self, target, make_repository):
        for repo_id, count in (("alpha", 40000), ("beta", AVAILABLE_CAPACITY + 1 - 40000)):
            repository = make_repository(repo_id)
            repository.publish(3, unfetched_entries(repo_id, count))
            configure(target, repository)
        second = os.listdir(target.path("etc/quarn/repos"))[1][:-len(".json")]
        result = target.run("update")
        assert (result.status, result.stderr.endswith(
            failure_line("too many available packages")
            + failure_line(f"1 of 2 repositories not updated: {second}"))) == (1, True), \
            str(result)


class TestCache:
    def test_changed_cached_index(self, target, repository):
        synced(target, repository, 7)
        index = cached(target, 7, "index.json")
        text = index.read_bytes()
        index.write_bytes(text.replace(b'"foo"', b'"fop"'))
        for args in (["ls"], ["ls", "-u"], ["search"], ["search", "foo"], ["info", "foo"],
                     ["frobnicate"]):
            assert_fails(target.run(*args), SIGNATURE)
        # An update of the same generation meets the changed copy.
        assert_update_fails(target, repository, 7, "immutable snapshot changed")
        assert index.read_bytes() == text.replace(b'"foo"', b'"fop"')
        assert state_file(target).read_bytes() == b"7"
        # The recorded generation is listed without reading the index.
        result = target.run("repo", "list")
        assert result.status == 0 and b" generation=7\n" in result.stdout, str(result)
        # A newer generation replaces it.
        repository.publish(8, ["foo"])
        assert_updated(target, repository, 8)
        assert_lists(target.run("ls"), listed("foo"))

    def test_generation_republished_with_other_content(self, target, repository):
        synced(target, repository, 7, packages=["foo"])
        repository.publish(7, ["foo", "bar"])
        assert_update_fails(target, repository, 7, "immutable snapshot changed")
        assert_lists(target.run("ls"), listed("foo"))

    @pytest.mark.parametrize("args", [["ls"], ["search"], ["info", "foo"]], ids=" ".join)
    def test_snapshot_directory_deleted(self, target, repository, args):
        synced(target, repository, 7)
        shutil.rmtree(cache_dir(target) / "7")
        assert_fails(target.run(*args), f"read {cached(target, 7, 'index.json')}: "
                                        f"{os.strerror(errno.ENOENT)}")

    def test_cached_signature_deleted(self, target, repository):
        synced(target, repository, 7)
        sig = cached(target, 7, "index.sig")
        sig.unlink()
        assert_fails(target.run("ls"), f"read {sig}: {os.strerror(errno.ENOENT)}")

    def test_deleted_snapshot_is_stored_again(self, target, repository):
        synced(target, repository, 7)
        shutil.rmtree(cache_dir(target) / "7")
        assert_updated(target, repository, 7)
        assert_lists(target.run("ls"), listed("foo"))

    def test_cached_index_through_a_symbolic_link(self, target, repository):
        synced(target, repository, 7)
        index = cached(target, 7, "index.json")
        shutil.move(index, target.aside / "index.json")
        os.symlink(target.aside / "index.json", index)
        assert_fails(target.run("ls"), f"read {index}: {os.strerror(errno.ELOOP)}")

    @pytest.mark.parametrize("change,message", [
        (lambda sig: sig[:-1], "signature must be 64 bytes in hex"),
        (lambda sig: sig + b"\n", "invalid or oversized file {sig}"),
        (lambda sig: sig.upper(), SIGNATURE),
    ], ids=["127-bytes", "129-bytes", "upper-case"])
    def test_changed_cached_signature(self, target, repository, change, message):
        synced(target, repository, 7)
        sig = cached(target, 7, "index.sig")
        sig.write_bytes(change(sig.read_bytes()))
        assert_fails(target.run("ls"), message.format(sig=sig))

    def test_later_commands_download_nothing(self, target, repository):
        synced(target, repository, 7)
        shutil.rmtree(repository.directory)
        assert_lists(target.run("ls"), listed("foo"))
        assert_lists(target.run("search", "foo"), b"foo 1.0.0-r1 [main] foo package\n")


class TestNeverUpdated:
    def test_offers_nothing(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository)
        before = target.tree()
        assert_lists(target.run("ls"), b"")
        assert_lists(target.run("search"), b"")
        assert_explained(target.run("info", "foo"),
                         ["Package foo is not installed or offered by any repository"],
                         "package not found")
        assert_lists(target.run("repo", "list"),
                     f"main {repository.url} key=main priority=100 generation=0\n".encode())
        assert target.tree() == before

    def test_needs_no_key_or_cache(self, target):
        write_repo_config(target, "main.json", repo_config("main", "file:///nonexistent"))
        assert_lists(target.run("ls"), b"")


class TestUpdateCommand:
    def test_operands_refused_before_any_download(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository)
        assert_fails(target.run("update", "foo"), "update takes no package arguments")
        assert not cache_dir(target).exists()

    @pytest.mark.parametrize("setup", ["no-directory", "empty-directory", "only-disabled"])
    def test_no_repositories(self, target, setup):
        if setup == "empty-directory":
            target.path("etc/quarn/repos").mkdir(parents=True)
        elif setup == "only-disabled":
            write_repo_config(target, "main.json", repo_config(enabled=False))
        assert_fails(target.run("update"), "no repositories configured; see quarn repo list")

    def test_unsupported_transport(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository, url="ftp://127.0.0.1/repo")
        result = target.run("update")
        assert (result.status, result.stderr) == (
            1, b"Fetching ftp://127.0.0.1/repo/current.json\n"
               + failure_line("unsupported repository transport")), str(result)


# State file content: (content, generation listed) or (content, None) when refused.
STATES = [
    pytest.param("7", 7, id="7"),
    pytest.param("", 0, id="empty"),
    pytest.param("007", 7, id="leading-zeros"),
    pytest.param("0" * 63 + "7", 7, id="64-bytes"),
    pytest.param("18446744073709551615", 18446744073709551615, id="largest"),
    pytest.param("7\n", None, id="line-end"),
    pytest.param("7\r\n", None, id="crlf"),
    pytest.param(" 7", None, id="leading-space"),
    pytest.param("7 ", None, id="trailing-space"),
    pytest.param("+7", None, id="plus"),
    pytest.param("-1", None, id="negative"),
    pytest.param("0x7", None, id="hex"),
    pytest.param("7a", None, id="trailing-letter"),
    pytest.param("7\0", None, id="nul"),
    pytest.param("18446744073709551616", None, id="overflow"),
    pytest.param("99999999999999999999", None, id="far-overflow"),
]


class TestStateFile:
    @pytest.mark.parametrize("content,generation", STATES)
    def test_listed(self, target, content, generation):
        write_repo_config(target, "main.json", repo_config("main", "file:///srv/main"))
        write_state(target, "main", content)
        result = target.run("repo", "list")
        if generation is None:
            assert_fails(result, "invalid repository generation state")
        else:
            assert_lists(result, f"main file:///srv/main key=main priority=100 "
                                 f"generation={generation}\n".encode())

    @pytest.mark.parametrize("args", [["update"], ["ls"], ["info", "foo"]], ids=" ".join)
    def test_line_end_refused_by_every_mode(self, target, repository, args):
        repository.publish(3, ["foo"])
        configure(target, repository)
        write_state(target, "main", "3\n")
        assert_fails(target.run(*args), "invalid repository generation state")

    def test_over_64_bytes(self, target):
        write_repo_config(target, "main.json", repo_config("main", "file:///srv/main"))
        state = write_state(target, "main", "0" * 64 + "7")
        assert_fails(target.run("repo", "list"), f"invalid or oversized file {state}")

    def test_symbolic_link(self, target):
        write_repo_config(target, "main.json", repo_config("main", "file:///srv/main"))
        (target.aside / "state").write_text("7")
        state = state_file(target)
        state.parent.mkdir(parents=True)
        os.symlink(target.aside / "state", state)
        assert_fails(target.run("repo", "list"), f"read {state}: {os.strerror(errno.ELOOP)}")

    def test_empty_state_names_generation_0(self, target, repository):
        repository.publish(3, ["foo"])
        configure(target, repository)
        write_state(target, "main", "")
        assert_fails(target.run("ls"), f"read {cached(target, 0, 'index.json')}: "
                                       f"{os.strerror(errno.ENOENT)}")
        assert_updated(target, repository, 3)
        assert state_file(target).read_bytes() == b"3"

    def test_replaced_whole(self, target, repository):
        synced(target, repository, 3)
        repository.publish(12, ["foo"])
        assert_updated(target, repository, 12)
        assert state_file(target).read_bytes() == b"12"
        assert os.listdir(state_file(target).parent) == ["main"]
        assert mode_bits(state_file(target)) == 0o600
