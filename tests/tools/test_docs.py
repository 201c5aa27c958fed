"""The manual pages and the bash completion script: they format without
warnings, name what the programs offer, state the limits the code has,
complete what they should, and are installed by cmake --install."""
import ast
import filecmp
import json
import re
import shutil
from fractions import Fraction

import pytest

from toolsupport import REPO_ROOT, run

PAGES = [REPO_ROOT / "docs/quarn.8", REPO_ROOT / "docs/quarn-repo.1"]
COMPLETION = REPO_ROOT / "completion/quarn.bash"


def render(page):
    result = run(["groff", "-man", "-Tascii", "-ww", "-rLL=200n", "-P-cbou", page])
    assert result.returncode == 0 and result.stderr == "", result
    return result.stdout


def section(text, title):
    """The lines of one top-level section of a rendered page."""
    match = re.search(rf"^{title}\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.S | re.M)
    assert match, f"no section {title}"
    return match.group(1)


@pytest.fixture(scope="module", autouse=True)
def groff():
    if not shutil.which("groff"):
        pytest.fail("groff is missing: run scripts/install-deps", pytrace=False)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_pages_format_without_warnings(page):
    result = run(["groff", "-man", "-ww", "-z", page])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    text = render(page)
    for title in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES", "EXIT STATUS",
                  "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
        section(text, title)


def test_quarn_page_documents_every_command_option_and_status(bindir):
    usage = run([bindir / "quarn", "help"]).stdout
    listed = re.sub(r"\[.*?\]", "", usage.split("\n", 1)[1].split("Options:")[0])
    commands = set(re.findall(r"\b[a-z]+\b", listed))
    commands -= {"list"}  # part of "repo list"
    commands |= {"add", "a", "i", "rm", "del", "r", "d", "l", "list", "help"}
    text = render(PAGES[0])
    headings = set(re.findall(r"^       ([a-z?-]+)", section(text, "COMMANDS"), re.M))
    headings |= set(re.findall(r"\b([a-z]+) (?:and|are the same command)",
                               section(text, "COMMANDS")))
    headings |= set(re.findall(r"\b([a-z]+),", section(text, "COMMANDS")))
    assert commands <= headings, commands - headings
    options = section(text, "OPTIONS")
    for option in ("--root DIR", "--yes", "--dry-run"):
        assert f"       {option}" in options, option
    statuses = set(re.findall(r"^       (\d+)\s", section(text, "EXIT STATUS"), re.M))
    assert statuses == {"0", "1", "2", "99"}
    assert "QUARN_TEST_STOP_AFTER" in section(text, "ENVIRONMENT")
    files = section(text, "FILES")
    for path in ("etc/quarn/repos/*.json", "etc/quarn/keys/NAME.pub",
                 "var/lib/quarn/installed.json", "var/lib/quarn/lock", "var/lib/quarn/txn/",
                 "var/lib/quarn/repos/ID", "var/cache/quarn/ID/", "bin/https"):
        assert path in files, path


def test_quarn_repo_page_documents_every_command_and_option(bindir):
    usage = run([bindir / "quarn-repo", "help"]).stdout
    words = set(re.findall(r"quarn-repo ([a-z]+)", usage)) | set(re.findall(r"(?:^|[\s\[])(--?[a-z]+)", usage, re.M))
    assert {"keygen", "pack", "publish", "--manifest", "-o", "--expires"} <= words
    text = render(PAGES[1])
    for word in words:
        assert re.search(rf"(^|\s){re.escape(word)}\b", section(text, "COMMANDS"), re.M), word
    statuses = set(re.findall(r"^       (\d+)\s", section(text, "EXIT STATUS"), re.M))
    assert statuses == {"0", "1", "2"}


# ---- limits ----

# Where the limits live in the code.
DB_H = "src/pkg/installed_db.h"
MANIFEST_H = "src/pkg/manifest.h"
HTTP_H, HTTP_CC = "src/repo/http.h", "src/repo/http.cc"
SYNC_H = "src/repo/index_sync.h"
SHA_H = "src/base/sha.h"
DRIVER_CC = "src/cli/driver.cc"
HISTORY_H = "src/txn/history.h"
DOWNLOADS_CC = "src/txn/downloads.cc"
FLUSH_BATCH_CC = "src/base/flush_batch.cc"
REPO_CONFIG_CC = "src/repo/repo_config.cc"
REPO_CONFIG_H = "src/repo/repo_config.h"
HTTPS_CC = "tools/quarn-https/main.cc"
TOOL_REPOSITORY_CC = "tools/quarn-repo/repository.cc"
TOOL_PACK_CC = "tools/quarn-repo/pack.cc"
TOOL_PRUNE_CC = "tools/quarn-repo/prune.cc"
TOOL_LIST_CC = "tools/quarn-repo/list.cc"

C_NAMES = {"INT64_MAX": 2**63 - 1}


def c_integer(text):
    """The value of a C++ integer literal (decimal, octal, hex, suffixes, ')."""
    text = text.replace("'", "").rstrip("uUlL")
    if text in C_NAMES:
        return C_NAMES[text]
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    if re.fullmatch(r"0[0-7]+", text):
        return int(text, 8)
    assert re.fullmatch(r"0|[1-9][0-9]*", text), f"not an integer literal: {text}"
    return int(text)


def c_expression(text, source):
    """The value of a constant expression of integers, braces casts such as
    uint64_t{1}, names of other constants in `source`, and + - * / << >>."""
    text = re.sub(r"\b[\w:]+\{([^{}]*)\}", r"(\1)", text)
    text = re.sub(r"\b(0[xX][0-9a-fA-F']+|\d[\d']*)[uUlL]*\b",
                  lambda m: str(c_integer(m.group(1))), text)
    operators = {ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b,
                 ast.Mult: lambda a, b: a * b, ast.Div: lambda a, b: a // b,
                 ast.LShift: lambda a, b: a << b, ast.RShift: lambda a, b: a >> b}

    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name):
            return constant(source, node.id)
        if isinstance(node, ast.BinOp) and type(node.op) in operators:
            return operators[type(node.op)](value(node.left), value(node.right))
        raise AssertionError(f"cannot evaluate {text!r} in {source}")
    return value(ast.parse(text.strip(), mode="eval").body)


def constant(source, name):
    """The value of the one `constexpr ... name = ...;` in the source file."""
    code = (REPO_ROOT / source).read_text()
    found = re.findall(rf"\bconstexpr\s+[\w:<>]+\s+{name}\s*=\s*([^;]+);", code)
    assert len(found) == 1, f"{source} defines {name} {len(found)} times"
    return c_expression(found[0], source)


def literal(source, pattern):
    """The integer the one match of `pattern` captures in the source file, for
    a limit written where it is used."""
    found = re.findall(pattern, (REPO_ROOT / source).read_text())
    assert len(found) == 1, f"{source} matches {pattern!r} {len(found)} times"
    return c_integer(found[0])


def seconds(source, name):
    return Fraction(constant(source, name), 1000)


def window_rate():
    """Bytes per second below which an http:// body is too slow."""
    return Fraction(constant(HTTP_H, "http_window_bytes")) / seconds(HTTP_H, "http_window_ms")


def http_seconds_range():
    lowest = literal(HTTP_CC, r"seconds == (\d+) \|\| seconds > \d+\)") + 1
    return lowest, literal(HTTP_CC, r"seconds == \d+ \|\| seconds > (\d+)\)")


def downloads_range():
    return (literal(DOWNLOADS_CC, r"value < (\d+) \|\| value > most_in_flight"),
            constant(DOWNLOADS_CC, "most_in_flight"))


MIB = 1 << 20
QUARN_8, QUARN_REPO_1, README = "docs/quarn.8", "docs/quarn-repo.1", "README.md"

# Every limit the manual pages and the README state: the page, a phrase of its
# text (as rendered, white space collapsed) whose groups are the numbers, and
# the values in the code, in the page's units. Digits outside the groups are
# fixed by the phrase itself.
LIMITS = [
    (QUARN_8, r"the new installed database would be larger than the ([\d,]+) bytes",
     lambda: constant(DB_H, "installed_db_limit")),
    (QUARN_8, r"fetched with up to (\w+) downloads in flight",
     lambda: constant(DOWNLOADS_CC, "default_in_flight")),
    (QUARN_8, r"allows (\d+) seconds for connecting",
     lambda: seconds(HTTP_H, "http_deadline_ms")),
    (QUARN_8, r"when no byte arrives for (\d+) seconds", lambda: seconds(HTTP_H, "http_window_ms")),
    (QUARN_8, r"when fewer than (\d+) bytes arrive in any (\d+) seconds \(less than (\d+) KiB/s\)",
     lambda: (constant(HTTP_H, "http_window_bytes"), seconds(HTTP_H, "http_window_ms"),
              window_rate() / 1024)),
    (QUARN_8, r"the whole transfer takes longer than (\d+) seconds",
     lambda: seconds(HTTP_H, "http_transfer_ms")),
    (QUARN_8, r"Download stalled: no data for (\d+) seconds",
     lambda: seconds(HTTP_H, "http_window_ms")),
    (QUARN_8, r"Download too slow: under (\d+) bytes per second over (\d+) seconds",
     lambda: (window_rate(), seconds(HTTP_H, "http_window_ms"))),
    (QUARN_8, r"would make the file reach ([\d,]+) bytes, the oldest lines",
     lambda: constant(HISTORY_H, "history_limit")),
    (QUARN_8, r"only the last ([\d,]+) bytes are read", lambda: constant(HISTORY_H, "history_limit")),
    (QUARN_8, r"must be absolute and at most (\d+) characters long",
     lambda: constant(DRIVER_CC, "root_limit")),
    (QUARN_8, r"with one longer than (\d+) characters", lambda: constant(DRIVER_CC, "root_limit")),
    (QUARN_8, r"priority \(0 to (\d+);", lambda: literal(REPO_CONFIG_CC, r"priority > (\d+)\)")),
    (QUARN_8, r"an array of at most (\w+) further addresses",
     lambda: constant(REPO_CONFIG_H, "mirror_capacity")),
    (QUARN_8, r"the compressed file may be at most (\d+) MiB as served",
     lambda: Fraction(constant(SYNC_H, "index_limit"), MIB)),
    (QUARN_8, r"it may decompress to at most (\d+) MiB of JSON",
     lambda: Fraction(constant(SYNC_H, "index_limit"), MIB)),
    (QUARN_8, r"not a digest of (\d+) lower-case hexadecimal digits",
     lambda: constant(SHA_H, "digest_hex_length")),
    (QUARN_8, r"a length from 1 to ([\d,]+) bytes",
     lambda: constant(MANIFEST_H, "manifest_size_limit")),
    (QUARN_8, r"A source that has failed (\w+) times in one run",
     lambda: constant(DOWNLOADS_CC, "source_failure_limit")),
    (QUARN_8, r"skipped after (\d+) failures",
     lambda: constant(DOWNLOADS_CC, "source_failure_limit")),
    (QUARN_8, r"a batch of many files \((\d+) or more\)",
     lambda: constant(FLUSH_BATCH_CC, "syncfs_threshold")),
    (QUARN_8, r"downloaded at once, (\d+) to (\d+) \(default (\d+)\)",
     lambda: (*downloads_range(), constant(DOWNLOADS_CC, "default_in_flight"))),
    (QUARN_8, r"receiving the response header \((\d+) to (\d+), default (\d+)\)",
     lambda: (*http_seconds_range(), seconds(HTTP_H, "http_deadline_ms"))),
    (QUARN_8, r"download may take \((\d+) to (\d+), default (\d+)\)",
     lambda: (*http_seconds_range(), seconds(HTTP_H, "http_transfer_ms"))),
    (QUARN_8, r"Seconds to wait for a connection \(default (\d+)\)",
     lambda: literal(HTTPS_CC, r'seconds_from\("QUARN_HTTPS_CONNECT_TIMEOUT", (\d+)\)')),
    (QUARN_8, r"Seconds a whole download may take \(default (\d+)\)",
     lambda: literal(HTTPS_CC, r'seconds_from\("QUARN_HTTPS_TIMEOUT", (\d+)\)')),

    (QUARN_REPO_1, r"mode \(decimal permission bits, at most (\d+), that is (0\d+)\)",
     lambda: (literal(TOOL_PACK_CC, r"mode > (0\d+)\)"),) * 2),
    (QUARN_REPO_1, r"a mode above (0\d+)", lambda: literal(TOOL_PACK_CC, r"mode > (0\d+)\)")),
    (QUARN_REPO_1, r"at most (\d+) days; (\d+)d when left out",
     lambda: (literal(TOOL_REPOSITORY_CC, r"n > (\d+)ull \* 86400"),
              literal(TOOL_REPOSITORY_CC, r'expires\.empty\(\) \? "(\d+)d"'))),
    (QUARN_REPO_1, r"accepted for --expires \((\d+)d when left out\)",
     lambda: literal(TOOL_REPOSITORY_CC, r'expires\.empty\(\) \? "(\d+)d"')),
    (QUARN_REPO_1, r"more packages than the (\d+) a client holds",
     lambda: constant(SYNC_H, "available_capacity")),
    (QUARN_REPO_1, r"would hold K packages; clients accept at most (\d+)",
     lambda: constant(SYNC_H, "available_capacity")),
    (QUARN_REPO_1, r"the (\d+) packages are what a client holds",
     lambda: constant(SYNC_H, "available_capacity")),
    (QUARN_REPO_1, r"an index over (\d+) bytes \((\d+) MiB\)",
     lambda: (constant(SYNC_H, "index_limit"), Fraction(constant(SYNC_H, "index_limit"), MIB))),
    (QUARN_REPO_1, r"would be B bytes; clients accept at most (\d+)",
     lambda: constant(SYNC_H, "index_limit")),
    (QUARN_REPO_1, r"an archive over (\d+) bytes", lambda: constant(SYNC_H, "archive_max")),
    (QUARN_REPO_1, r"A payload file larger than (\d+) MiB, the most a package holds",
     lambda: Fraction(constant(SYNC_H, "archive_max"), MIB)),
    (QUARN_REPO_1, r"a package holds at most (\d+) MiB",
     lambda: Fraction(constant(SYNC_H, "archive_max"), MIB)),
    (QUARN_REPO_1, r"clients accept archives of at most (\d+) bytes",
     lambda: constant(SYNC_H, "archive_max")),
    (QUARN_REPO_1, r"is above (\d+), the largest that clients read",
     lambda: literal(TOOL_REPOSITORY_CC, r"number > static_cast<uint64_t>\((\w+)\)")),
    (QUARN_REPO_1, r"last N generations \(N at least (\d+)\)",
     lambda: literal(TOOL_PRUNE_CC, r"if \(keep == (\d+)\) fail") + 1),
    (QUARN_REPO_1, r"prune keeps at least (\d+) generation",
     lambda: literal(TOOL_PRUNE_CC, r"if \(keep == (\d+)\) fail") + 1),
    (QUARN_REPO_1, r"for a time past the year (\d+)",
     lambda: literal(TOOL_LIST_CC, r"tm_year > (\d+) - 1900")),
    (QUARN_REPO_1, r"SHA-256 \((\d+) lower-case hexadecimal digits\)",
     lambda: constant(SHA_H, "digest_hex_length")),
    (QUARN_REPO_1, r"as (\d+) lower-case hexadecimal digits without a line end",
     lambda: constant(SYNC_H, "signature_limit")),
    (QUARN_REPO_1, r"An index\.sig of (\d+) characters that does not verify",
     lambda: constant(SYNC_H, "signature_limit")),

    (README, r"more than (\d+) packages, over (\d+) MiB, an archive over (\d+) MiB",
     lambda: (constant(SYNC_H, "available_capacity"),
              Fraction(constant(SYNC_H, "index_limit"), MIB),
              Fraction(constant(SYNC_H, "archive_max"), MIB))),
    (README, r"--expires` the lifetime \(3600, 90m, 12h, 30d; (\d+) days by default\)",
     lambda: literal(TOOL_REPOSITORY_CC, r'expires\.empty\(\) \? "(\d+)d"')),
    (README, r"`priority` \| 0 to (\d+);", lambda: literal(REPO_CONFIG_CC, r"priority > (\d+)\)")),
    (README, r"fetched with up to (\d+) downloads in flight \(`QUARN_PARALLEL_DOWNLOADS`, "
             r"(\d+) to (\d+)\)",
     lambda: (constant(DOWNLOADS_CC, "default_in_flight"), *downloads_range())),
    (README, r"allows (\d+) s for connecting", lambda: seconds(HTTP_H, "http_deadline_ms")),
    (README, r"when no byte arrives for (\d+) s,", lambda: seconds(HTTP_H, "http_window_ms")),
    (README, r"fewer than (\d+) KiB arrive in any (\d+) s \(a rate below (\d+) KiB/s\)",
     lambda: (Fraction(constant(HTTP_H, "http_window_bytes"), 1024),
              seconds(HTTP_H, "http_window_ms"), window_rate() / 1024)),
    (README, r"takes longer than (\d+) s \(`QUARN_HTTP_TIMEOUT`",
     lambda: seconds(HTTP_H, "http_transfer_ms")),
    (README, r"Both variables take (\d+) to (\d+)\.", http_seconds_range),
    (README, r"redirects only to https \(at most (\d+)\)",
     lambda: constant(HTTPS_CC, "max_redirects")),
    (README, r"`QUARN_HTTPS_CONNECT_TIMEOUT` \(default (\d+) s\)",
     lambda: literal(HTTPS_CC, r'seconds_from\("QUARN_HTTPS_CONNECT_TIMEOUT", (\d+)\)')),
    (README, r"`QUARN_HTTPS_TIMEOUT` \(whole transfer, default (\d+) s\)",
     lambda: literal(HTTPS_CC, r'seconds_from\("QUARN_HTTPS_TIMEOUT", (\d+)\)')),
    (README, r"slower than (\d+) byte/s for (\d+) s",
     lambda: (literal(HTTPS_CC, r"CURLOPT_LOW_SPEED_LIMIT, (\d+)L"),
              literal(HTTPS_CC, r"CURLOPT_LOW_SPEED_TIME, (\d+)L"))),
]

# The other numbers of the manual pages (outside EXAMPLES): names, formats,
# exit statuses and examples, none of them a limit of the code.
NOT_LIMITS = {
    QUARN_8: [
        r"x86-64", r"SHA-256", r"\w+\(\d\)",
        r"The Ed25519 public key of a repository: 64 lower-case hexadecimal digits",
        r"\b0 Success", r"\b1 A failure", r"\b2 --root without a value", r"\b99 The test stop",
        r"exits 1 without a further message", r"128 plus the signal number",
        r"exit status 99 right after", r"or before the first one when N is 0",
        r"When 1, the usual proxy variables apply", r"UTF-8",
        r"write theirs whole and then exit 1",
        r"a string of 16 lower-case hexadecimal digits naming the transaction",
        r"in seconds since 1970", r"whole number of at least 1: VALUE",
        r"mode 0600: one line",
        r'An answer other than 200 fails with "HTTP response is not 200"',
        r"the index format the repository publishes: 1, the default,",
        r"or 2 for snapshots/N/index2", r"With index 2 the", r"a repository with index 2 index2",
        r"run as for format 1", r"records the manifest as for format 1",
        r"repository ID with index 2",
    ],
    QUARN_REPO_1: [
        r"SHA-256", r"\w+\(\d\)",
        r"its 32-byte seed as 64 lower-case hexadecimal digits", r"permission bits 0600",
        r"owned by user and group 0", r"a modification time of 0",
        r"plus one \(1 for a new repository\)", r"\(for example 3600, 90m, 12h, 30d\)",
        r"the N-1 highest", r"the seconds since 1970", r'\{"format":1,"generation":N\}',
        r"listen 80;", r"max-age=31536000",
        r"\b0 Success", r"\b1 A failure", r"\b2 A usage error",
    ],
}


def page_text(page):
    """The text of a page as a reader sees it, with white space collapsed; a
    manual page is rendered without hyphenation and without its header and
    footer lines."""
    if page == README:
        text = (REPO_ROOT / page).read_text()
    else:
        result = run(["groff", "-man", "-Tascii", "-ww", "-rLL=200n", "-rHY=0", "-P-cbou",
                      REPO_ROOT / page])
        assert result.returncode == 0 and result.stderr == "", result
        text = "\n".join(result.stdout.strip("\n").splitlines()[1:-1])
    return " ".join(text.split())


NUMBER_WORDS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "eight": 8}


def page_number(text):
    """A number as a page writes it: in words, with thousands separators, or
    as octal permission bits."""
    if text in NUMBER_WORDS:
        return NUMBER_WORDS[text]
    if re.fullmatch(r"0[0-7]+", text):
        return int(text, 8)
    return int(text.replace(",", ""))


@pytest.mark.parametrize("page,phrase,value", LIMITS,
                         ids=[f"{page}: {phrase}" for page, phrase, _ in LIMITS])
def test_page_states_the_limit_in_the_code(page, phrase, value):
    matches = list(re.finditer(phrase, page_text(page)))
    assert matches, f"{page} no longer says {phrase!r}"
    expected = value()
    expected = expected if isinstance(expected, tuple) else (expected,)
    for match in matches:
        stated = tuple(page_number(group) for group in match.groups())
        assert stated == expected, f"{page}: {match.group(0)!r}, the code has {expected}"


@pytest.mark.parametrize("page", NOT_LIMITS)
def test_every_number_of_a_page_is_known(page):
    """A number in a page is either a limit checked above or listed as none."""
    text = page_text(page)
    text = re.sub(r" EXAMPLES .*? SEE ALSO ", " ", text)
    phrases = [phrase for p, phrase, _ in LIMITS if p == page] + NOT_LIMITS[page]
    covered = set()
    for phrase in phrases:
        spans = [m.span() for m in re.finditer(phrase, text)]
        assert spans, f"{page} no longer says {phrase!r}"
        for start, end in spans:
            covered.update(range(start, end))
    unknown = [text[max(m.start() - 40, 0):m.end() + 40]
               for m in re.finditer(r"\b\d[\d,]*\b", text) if m.start() not in covered]
    assert not unknown, f"numbers in {page} neither checked nor listed: {unknown}"


# ---- completion ----

def test_completion_script_parses():
    result = run(["bash", "-n", COMPLETION])
    assert (result.returncode, result.stderr) == (0, ""), result


DRIVER = r'''
source "$1"
shift
complete -p quarn quarn-repo
function=$1
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function"
printf 'reply %s\n' "${COMPREPLY[@]}"
'''


def complete(function, *words, cwd=None):
    """The completions bash offers for the last of words."""
    result = run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", COMPLETION, function,
                  *words], cwd=cwd)
    assert result.returncode == 0 and result.stderr == "", result
    registered, _, replies = result.stdout.partition("reply")
    assert "complete -F _quarn quarn" in registered
    assert "complete -F _quarn_repo quarn-repo" in registered
    return {line[len("reply "):] for line in ("reply" + replies).splitlines()
            if line != "reply "}


@pytest.fixture
def fixture_root(tmp_path):
    """A target root with hello and libgreet installed, and a stand-in quarn
    whose ls lists alpha and beta and records its arguments."""
    root = tmp_path / "root"
    database = root / "var/lib/quarn/installed.json"
    database.parent.mkdir(parents=True)

    def manifest(name, description):
        return {"format": 1, "name": name, "version": "1.0.0-r1", "description": description,
                "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1",
                "depends": [], "conflicts": [],
                "files": [{"path": f"bin/{name}", "type": "file", "size": 0,
                           "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                           "mode": 493, "config": False}]}
    database.write_text(json.dumps({"format": 1, "packages": [
        {"source": "main", "explicit": True, "manifest": manifest("hello", "says \"name\" a lot")},
        {"source": "main", "explicit": False, "manifest": manifest("libgreet", "greetings")},
    ]}, separators=(",", ":")) + "\n")
    stand_in = tmp_path / "fake-quarn"
    stand_in.write_text('#!/bin/sh\necho "$@" >>"$0.log"\n'
                        'printf "alpha 1.0.0-r1 [main]\\nbeta 2.0.0-r1 [main] (installed)\\n"\n'
                        'echo "quarn: noise" >&2\n')
    stand_in.chmod(0o755)
    for name in ("repo-a", "repo-b"):
        (tmp_path / name).mkdir()
    for name in ("demo.key", "demo.pub", "hello.spkg", "hello.json", "notes.txt"):
        (tmp_path / name).write_text("x")
    return tmp_path


ALL_COMMANDS = {"update", "search", "info", "ls", "install", "reinstall", "upgrade", "remove",
                "autoremove", "verify", "recover", "repo", "owner", "files", "history", "version",
                "hold", "unhold", "mark", "config", "clean", "help"}


@pytest.mark.parametrize("words, expected", [
    (["quarn", "ins"], {"install"}),
    (["quarn", "up"], {"update", "upgrade"}),
    (["quarn", ""], ALL_COMMANDS),
    (["quarn", "--root", "{root}", "--yes", ""], ALL_COMMANDS),
    (["quarn", "--"], {"--root", "--yes", "--dry-run", "--help", "--version"}),
    (["quarn", "--root", "{top}/repo-"], {"{top}/repo-a", "{top}/repo-b"}),
    (["quarn", "--root", "{root}", "remove", ""], {"hello", "libgreet"}),
    (["quarn", "rm", "--root", "{root}", "h"], {"hello"}),  # options stand anywhere
    (["quarn", "--root", "{root}", "rm", "hello", "l"], {"libgreet"}),
    (["quarn", "--root", "{root}", "reinstall", "he"], {"hello"}),
    (["quarn", "--root", "{root}", "--dry-run", "upgrade", ""], {"hello", "libgreet"}),
    (["quarn", "--root", "{root}", "verify", ""], {"hello", "libgreet"}),
    (["quarn", "--root", "{top}", "verify", ""], set()),  # no installed database
    (["{top}/fake-quarn", "--root", "{root}", "install", ""], {"alpha", "beta"}),
    (["{top}/fake-quarn", "--root", "{root}", "i", "al"], {"alpha"}),
    (["{top}/fake-quarn", "--root", "{root}", "info", "b"], {"beta"}),
    (["quarn", "ls", "-"], {"-i", "-u", "-a", "--installed", "--not-installed", "--available",
                            "--upgradable", "--held", "--json", "--root", "--yes",
                            "--dry-run"}),
    (["quarn", "ls", "--json", "--i"], {"--installed"}),
    (["quarn", "ls", "-i", "--j"], {"--json"}),
    (["quarn", "--root", "{root}", "verify", "--json", ""], {"hello", "libgreet"}),
    (["quarn", "install", "--j"], set()),
    (["quarn", "--root", "{root}", "files", "lib"], {"libgreet"}),
    (["quarn", "--root", "{root}", "hold", "he"], {"hello"}),
    (["quarn", "--root", "{root}", "unhold", ""], {"hello", "libgreet"}),
    (["quarn", "--root", "{root}", "mark", "--explicit", "lib"], {"libgreet"}),
    (["quarn", "mark", "--"], {"--explicit", "--dependency", "--root", "--yes", "--dry-run"}),
    (["quarn", "history", "--"], {"--last", "--json", "--root", "--yes", "--dry-run"}),
    (["quarn", "history", "--last", ""], set()),
    (["quarn", "history", ""], set()),
    (["quarn", "owner", "{top}/notes"], {"{top}/notes.txt"}),
    (["quarn", "ls", "--in"], {"--installed"}),
    (["quarn", "repo", ""], {"list"}),
    (["quarn", "repo", "list", ""], set()),
    (["quarn", "install", "--y"], {"--yes"}),
    (["quarn", "search", ""], set()),
    (["quarn", "verify", "--ig"], {"--ignore-config"}),
    (["quarn", "config", ""], {"keep", "take"}),
    (["quarn", "config", "take", "{top}/notes"], {"{top}/notes.txt"}),
    (["quarn", "install", "--d"], {"--dry-run", "--download-only"}),
    (["quarn", "--root", "{root}", "reinstall", "--do"], {"--download-only"}),
    (["quarn", "upgrade", "hello", "--do"], {"--download-only"}),
    (["quarn", "remove", "--do"], set()),
    (["quarn", "clean", "-"], {"--root", "--yes", "--dry-run"}),
])
def test_quarn_completion(fixture_root, words, expected):
    fill = {"top": fixture_root, "root": fixture_root / "root"}
    words = [w.format(**fill) for w in words]
    assert complete("_quarn", *words) == {e.format(**fill) for e in expected}


def test_available_names_come_from_quarn_ls_of_that_root(fixture_root):
    complete("_quarn", str(fixture_root / "fake-quarn"), "--root", str(fixture_root / "root"),
             "install", "")
    assert (fixture_root / "fake-quarn.log").read_text() == f"--root {fixture_root}/root ls\n"


@pytest.mark.parametrize("words, expected", [
    (["quarn-repo", ""], {"keygen", "pack", "publish", "remove", "refresh", "prune", "mirror",
                          "list", "version", "help"}),
    (["quarn-repo", "mirror", "http://127.0.0.1/r", "repo-a", "-"], {"--key", "--keep"}),
    (["quarn-repo", "mirror", "http://127.0.0.1/r", "r"], {"repo-a", "repo-b", "root"}),
    (["quarn-repo", "p"], {"pack", "publish", "prune"}),
    (["quarn-repo", "-"], {"--version", "--help"}),
    (["quarn-repo", "prune", "repo-a", "-"], {"--keep"}),
    (["quarn-repo", "refresh", "r"], {"repo-a", "repo-b", "root"}),
    (["quarn-repo", "remove", "repo-a", "--"], {"--key", "--expires", "--new-key"}),
    (["quarn-repo", "pack", "-"], {"--manifest", "--payload", "-o"}),
    (["quarn-repo", "publish", "repo-a", "--"], {"--id", "--key", "--expires", "--generation",
                                                 "--new-key"}),
    (["quarn-repo", "publish", "--key", ""], {"demo.key", "repo-a", "repo-b", "root"}),
    (["quarn-repo", "pack", "--manifest", "h"], {"hello.json"}),
    (["quarn-repo", "pack", "-o", "h"], {"hello.spkg"}),
    (["quarn-repo", "pack", "--payload", "r"], {"repo-a", "repo-b", "root"}),
    (["quarn-repo", "publish", "r"], {"repo-a", "repo-b", "root"}),
    (["quarn-repo", "publish", "--id", "demo", "repo-a", "h"], {"hello.spkg"}),
    (["quarn-repo", "publish", "--id", ""], set()),
    (["quarn-repo", "keygen", "d"], {"demo.key", "demo.pub"}),
])
def test_quarn_repo_completion(fixture_root, words, expected):
    assert complete("_quarn_repo", *words, cwd=fixture_root) == expected


# ---- installation ----

def test_cmake_install_puts_pages_and_completions_in_place(bindir, tmp_path):
    if not (bindir / "CMakeCache.txt").exists():
        pytest.skip(f"{bindir} is not a CMake build directory")
    result = run(["cmake", "--install", bindir, "--prefix", tmp_path])
    assert result.returncode == 0, result
    installed = {
        "share/man/man8/quarn.8": PAGES[0],
        "share/man/man1/quarn-repo.1": PAGES[1],
        "share/bash-completion/completions/quarn": COMPLETION,
        "share/bash-completion/completions/quarn-repo": COMPLETION,
    }
    for path, source in installed.items():
        assert (tmp_path / path).is_file() and not (tmp_path / path).is_symlink(), path
        assert filecmp.cmp(tmp_path / path, source, shallow=False), path
    assert (tmp_path / "bin/https").is_file()


# ---- design document ----

DESIGN = REPO_ROOT / "docs/design.md"
# The top folders of this tree: a backquoted word that begins with one of
# them names a file or folder here, not a path under a target root.
TREE_TOPS = ("src/", "tools/", "tests/", "docs/", "scripts/", "fuzz/", "bench/", "completion/",
             "examples/")
# Folders whose units the design document maps, one row of its layer table each.
MAPPED = ("src", "tools")


def is_test_stem(stem):
    """Unit tests and the helpers only they include (test_support.h,
    solver_test_reference.h ...): not units of the program."""
    return re.search(r"(^|_)test(_|$)", stem) is not None


def program_units(folder):
    return {f.stem for f in folder.iterdir()
            if f.suffix in (".h", ".cc") and not is_test_stem(f.stem)}


def layer_rows():
    """The rows of the layer table: folder -> the units it lists."""
    rows = {}
    for line in DESIGN.read_text().splitlines():
        match = re.match(r"\| `((?:%s)/[\w-]+/)` \|" % "|".join(MAPPED), line)
        if match:
            units_cell = line.split("|")[3]
            rows[match.group(1)] = set(re.findall(r"`(\w+)`", units_cell))
    return rows


def test_design_names_only_files_and_folders_that_exist():
    named = {w for w in re.findall(r"`([^`\s]+)`", DESIGN.read_text()) if w.startswith(TREE_TOPS)}
    assert named, "docs/design.md names no file of the tree"
    missing = []
    for name in sorted(named):
        # <placeholder> and * stand for any name.
        pattern = re.sub(r"<[^>]+>", "*", name).rstrip("/")
        found = [p for p in REPO_ROOT.glob(pattern) if p.is_dir() or not name.endswith("/")]
        if not found:
            missing.append(name)
    assert not missing, f"docs/design.md names what is not in the tree: {missing}"


def test_design_maps_every_folder_and_unit():
    rows = layer_rows()
    folders = {f"{top}/{d.name}/" for top in MAPPED for d in (REPO_ROOT / top).iterdir()
               if d.is_dir()}
    assert set(rows) == folders, (
        f"folders without a row in the layer table of docs/design.md: {sorted(folders - set(rows))}; "
        f"rows of folders that do not exist: {sorted(set(rows) - folders)}")
    for folder, listed in rows.items():
        units = program_units(REPO_ROOT / folder)
        assert listed == units, (
            f"{folder}: units not in docs/design.md: {sorted(units - listed)}; "
            f"listed there but not in the tree: {sorted(listed - units)}")


def test_design_lists_every_environment_variable_the_programs_read():
    read = set()
    for top in MAPPED:
        for source in (REPO_ROOT / top).rglob("*"):
            if source.suffix in (".h", ".cc") and not is_test_stem(source.stem):
                read |= set(re.findall(r'"(QUARN_[A-Z0-9_]+)"', source.read_text()))
    assert read, "no QUARN_ variable found in the sources"
    settings = re.search(r"^## [\d. ]*Settings\n(.*?)(?=^## |\Z)", DESIGN.read_text(), re.S | re.M)
    assert settings, "docs/design.md has no section Settings"
    named = set(re.findall(r"`(QUARN_[A-Z0-9_]+)", settings.group(1)))
    assert named == read, (f"read but not in the settings of docs/design.md: {sorted(read - named)}; "
                           f"listed there but read nowhere: {sorted(named - read)}")
