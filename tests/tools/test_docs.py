"""The manual pages and the bash completion script: they format without
warnings, name what the programs offer, complete what they should, and are
installed by cmake --install."""
import filecmp
import json
import re
import shutil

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
                "autoremove", "verify", "recover", "repo", "owner", "files", "version", "help"}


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
    (["quarn", "ls", "-"], {"-i", "-u", "--installed", "--not-installed", "--available",
                            "--upgradable", "--root", "--yes", "--dry-run"}),
    (["quarn", "--root", "{root}", "files", "lib"], {"libgreet"}),
    (["quarn", "owner", "{top}/notes"], {"{top}/notes.txt"}),
    (["quarn", "ls", "--in"], {"--installed"}),
    (["quarn", "repo", ""], {"list"}),
    (["quarn", "repo", "list", ""], set()),
    (["quarn", "install", "--y"], {"--yes"}),
    (["quarn", "search", ""], set()),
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
    (["quarn-repo", ""], {"keygen", "pack", "publish", "remove", "refresh", "prune", "list",
                          "version", "help"}),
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
