"""The documents of "--json": for each listing, the document parses, it is one
compact line, its keys are the documented ones, its texts are the exact texts
the manifests and the configuration hold (control characters, quotes,
backslashes and non-ASCII text included), and its values give back the plain
listing line for line. Standard error and the exit status are those of the
same command without "--json", and a command that fails before its end writes
no document.

The catalog is two signed repositories published with support.repo and a
system laid out with spkg.place; the plain lines are rebuilt from the
document with the terminal-safe form the listings print (standard output is
a pipe here, so only the C0 controls and DEL are escaped).
"""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from support import configure, failure_line, spkg
from support.spkg import DIR, File, config, package

# Free text as a publisher may write it.
ODD = [
    'quote " backslash \\ slash / and \\" both',
    "tab\tline\nfeed\rreturn",
    "escape \x1b[2J bell \x07 delete \x7f",
    "caf\u00e9 \u2603 \U0001d11e na\u00efve",
    "C1 \u0085\u009b and a line separator \u2028 end",
]

# The members of a package object, in the order written.
PACKAGE_KEYS = ["name", "version", "repository", "installed", "available", "reason", "source",
                "description", "kind", "arch", "abi", "depends", "size", "files",
                "installed_size"]
FILE_KEYS = ["path", "type", "size", "mode", "sha256", "config"]
REPOSITORY_KEYS = ["id", "url", "mirrors", "key", "prefix", "priority", "official",
                   "min_generation", "generation"]
FINDING_KEYS = ["package", "path", "kind", "config"]

BETA = package("beta", "1.0.0-r1", {"lib/libbeta.so": File(b"\x7fELF beta", 0o755)},
               description=ODD[1])
GAMMA_1 = package("gamma", "1.0.0-r1", {
    "usr/share/gamma": DIR,
    "usr/share/gamma/data": "gamma data\n",
    "etc/gamma.conf": config("level=1\n", 0o600),
    "bin/gamma": File(b"#!/bin/sh\n", 0o755),
}, description=ODD[2], depends=["beta"])
GAMMA_2 = package("gamma", "2.0.0-r1", {"bin/gamma": File(b"#!/bin/sh\n# 2\n", 0o755)},
                  description="gamma \u00bb two \u00ab", depends=["beta >= 1.0.0-r1"])
ORPHAN = package("orphan", "3.0.0-r2", {"usr/share/orphan": DIR}, description=ODD[4],
                 kind="library", abi='abi "x" \\ \u00e9')

# What each repository offers; extra has the higher priority, so its older
# delta is the one shown.
MAIN = [
    package("alpha", "1.0.0-r1", description=ODD[0],
            depends=["beta", "gamma >= 1.0.0-r1, < 3.0.0-r1"]),
    BETA,
    GAMMA_2,
    package("delta", "1.5.0-r1", description="delta from main"),
]
EXTRA = [
    package("delta", "0.9.0-r1", description=ODD[3], kind="application"),
    package("eps", "1.0.0-r1", description="".join(ODD[2:4]), arch="aarch64"),
]
INSTALLED = [("main", True, GAMMA_1), ("main", False, BETA), ("gone", True, ORPHAN)]


@pytest.fixture
def catalog(target, make_repository):
    main, extra = make_repository("main"), make_repository("extra")
    main.publish(1, MAIN)
    extra.publish(3, EXTRA)
    configure(target, main, priority=100, official=True)
    configure(target, extra, priority=200, mirrors=["file:///srv/mirror"])
    result = target.run("update")
    assert result.status == 0, str(result)
    spkg.place(target, INSTALLED)
    return target


def screen(text: str) -> str:
    """Text as a listing prints it to a pipe."""
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or ord(c) == 0x7f else c for c in text)


def lines(*items) -> bytes:
    return "".join(line + "\n" for line in items).encode()


def assert_compact(stdout: bytes):
    """One line, and no white space outside the strings."""
    assert stdout.endswith(b"\n") and stdout.count(b"\n") == 1, stdout
    outside = re.sub(rb'"(?:[^"\\]|\\.)*"', b'""', stdout[:-1])
    assert not re.search(rb"\s", outside), stdout


def both(target, *args):
    """The run of args and of args with --json, which must end alike; the
    document of the second, and the first's output."""
    plain = target.run(*args)
    as_json = target.run(*args, "--json")
    assert (as_json.status, as_json.stderr) == (plain.status, plain.stderr), \
        f"{plain}\n{as_json}"
    assert_compact(as_json.stdout)
    return json.loads(as_json.stdout), plain


def ls_line(p) -> str:
    return f"{p['name']} {p['version']} [{p['repository']}]" + (
        " (installed)" if p["installed"] is not None else "")


def manifest_of(name, version):
    for m in MAIN + EXTRA + [m for _, _, m in INSTALLED]:
        if (m["name"], m["version"]) == (name, version):
            return m
    raise KeyError(name)


def assert_package(p, repository, database=True):
    """The object's keys, and its texts as the manifest holds them; without
    the installed database (search) none of the installed record."""
    assert list(p) == PACKAGE_KEYS, p
    m = manifest_of(p["name"], p["version"])
    for key in ("description", "kind", "arch", "abi", "depends"):
        assert p[key] == m[key], (key, p)
    assert p["repository"] == repository
    record = {m["name"]: (source, explicit, m) for source, explicit, m in INSTALLED}.get(p["name"])
    if record is None or not database:
        assert (p["installed"], p["reason"], p["source"], p["files"], p["installed_size"]) == (
            None, None, None, None, None), p
    else:
        source, explicit, installed = record
        files = [f for f in installed["files"] if f["type"] == "file"]
        assert (p["installed"], p["reason"], p["source"], p["files"], p["installed_size"]) == (
            installed["version"], "explicit" if explicit else "dependency", source, len(files),
            sum(f["size"] for f in files)), p


OFFERED = {"alpha": "main", "beta": "main", "gamma": "main", "delta": "extra", "eps": "extra"}


class TestListings:
    @pytest.mark.parametrize("selector", [[], ["-a"], ["--available"], ["-u"],
                                          ["--not-installed"]], ids=lambda s: s[0] if s else "-")
    def test_ls_available(self, catalog, selector):
        document, plain = both(catalog, "ls", *selector)
        assert list(document) == ["packages"]
        packages = document["packages"]
        assert lines(*map(ls_line, packages)) == plain.stdout
        for p in packages:
            assert_package(p, OFFERED[p["name"]])
            assert p["available"] == p["version"]
        names = [p["name"] for p in packages]
        if selector and selector[0] in ("-u", "--not-installed"):
            assert names == ["alpha", "delta", "eps"]
        else:
            assert names == ["alpha", "beta", "gamma", "delta", "eps"]
        delta = packages[names.index("delta")]
        assert (delta["version"], delta["description"]) == ("0.9.0-r1", ODD[3])

    @pytest.mark.parametrize("selector", ["-i", "--installed"])
    def test_ls_installed(self, catalog, selector):
        document, plain = both(catalog, "ls", selector)
        packages = document["packages"]
        assert lines(*(f"{p['name']} {p['version']} {screen(p['repository'])}"
                       + ("" if p["reason"] == "explicit" else " (dependency)")
                       for p in packages)) == plain.stdout
        assert [p["name"] for p in packages] == ["gamma", "beta", "orphan"]
        for p in packages:
            source = {"gamma": "main", "beta": "main", "orphan": "gone"}[p["name"]]
            assert_package(p, source)
            # Read without the repositories: no offered version, no archive size.
            assert (p["version"], p["available"], p["size"]) == (p["installed"], None, None)

    def test_ls_upgradable(self, catalog):
        document, plain = both(catalog, "ls", "--upgradable")
        packages = document["packages"]
        assert plain.stdout == lines(*(f"{p['name']} {p['installed']} -> {p['available']}"
                                       for p in packages))
        assert [(p["name"], p["installed"], p["available"]) for p in packages] == [
            ("gamma", "1.0.0-r1", "2.0.0-r1")]
        assert_package(packages[0], "main")

    @pytest.mark.parametrize("text", [None, "", "a", "\u2603", '"', "\\", "\t", "\x1b", "zzz"],
                             ids=repr)
    def test_search(self, catalog, text):
        document, plain = both(catalog, "search", *([] if text is None else [text]))
        packages = document["packages"]
        assert plain.stdout == lines(*(f"{p['name']} {p['version']} [{p['repository']}] "
                                       f"{screen(p['description'])}" for p in packages))
        for p in packages:
            assert_package(p, OFFERED[p["name"]], database=False)
            assert not text or text in p["name"] or text in p["description"]
        if text == "\t":
            assert [p["name"] for p in packages] == ["beta"]

    @pytest.mark.parametrize("name", ["alpha", "beta", "gamma", "delta", "eps", "orphan"])
    def test_info(self, catalog, name):
        document, plain = both(catalog, "info", name)
        assert list(document) == ["package"]
        p = document["package"]
        assert p["name"] == name
        offered = p["available"] is not None
        assert_package(p, OFFERED[name] if offered else "gone")
        if offered:
            expected = [f"{name} {p['version']} [{p['repository']}] {screen(p['description'])}",
                        f"  {screen(p['arch'])} {screen(p['abi'])}, {p['size']} bytes, {p['kind']}"]
        else:
            expected = [f"{name} {p['version']} (installed) {screen(p['description'])}",
                        f"  {screen(p['arch'])} {screen(p['abi'])}, {p['kind']}"]
        expected += [f"  requires {screen(d)}" for d in p["depends"]]
        if not offered:
            expected.append("  not offered by any repository")
            assert p["size"] is None
        if p["installed"] is not None:
            expected.append(f"  installed {p['installed']}, {p['reason']}, from "
                            f"{screen(p['source'])}, {p['files']} files, "
                            f"{p['installed_size']} bytes")
        assert plain.stdout == lines(*expected)

    def test_repo_list(self, catalog):
        document, plain = both(catalog, "repo", "list")
        repositories = document["repositories"]
        assert plain.stdout == lines(*(
            f"{r['id']} {r['url']} key={r['key']} priority={r['priority']} "
            f"generation={r['generation']}" + (" official" if r["official"] else "")
            for r in repositories))
        assert all(list(r) == REPOSITORY_KEYS for r in repositories)
        by_id = {r["id"]: r for r in repositories}
        assert (by_id["main"]["generation"], by_id["extra"]["generation"]) == (1, 3)
        assert by_id["extra"]["mirrors"] == ["file:///srv/mirror"]
        assert (by_id["main"]["mirrors"], by_id["main"]["official"]) == ([], True)

    def test_nothing_configured(self, target):
        for args, key in [(["ls"], "packages"), (["ls", "-i"], "packages"),
                          (["search"], "packages"), (["verify"], "packages"),
                          (["repo", "list"], "repositories")]:
            document, plain = both(target, *args)
            assert document[key] == [], args
        # The line that says so has no place in the document.
        assert plain.stdout == b"No repositories configured\n"

    def test_option_stands_anywhere(self, catalog):
        expected = catalog.run("ls", "-i", "--json").stdout
        assert catalog.run("ls", "--json", "-i").stdout == expected
        assert catalog.run("ls", "--json", "-i", "--json").stdout == expected


# owner and files

OWNED = ["/bin/gamma", "usr/share/gamma/", "lib/../lib/libbeta.so", "/nowhere",
         "usr/share/\x1b[31m\"q\"\\ \u00e9", "/usr/share/orphan"]


class TestOwnership:
    def test_owner(self, catalog):
        document, plain = both(catalog, "owner", *OWNED)
        paths = document["paths"]
        assert [entry["path"] for entry in paths] == OWNED
        assert [entry["resolved"] for entry in paths] == [
            "bin/gamma", "usr/share/gamma", "lib/libbeta.so", "nowhere",
            "usr/share/\x1b[31m\"q\"\\ \u00e9", "usr/share/orphan"]
        assert plain.stdout == lines(*(
            f"{screen(entry['path'])} is owned by {o['name']} {o['version']}"
            for entry in paths for o in entry["owners"]))
        assert plain.stderr == lines(*(f"{screen(entry['path'])} is not owned by any package"
                                       for entry in paths if not entry["owners"]))
        assert plain.status == 1
        assert all(list(entry) == ["path", "resolved", "owners"] for entry in paths)

    def test_owner_of_owned_paths(self, catalog):
        document, plain = both(catalog, "owner", "bin/gamma")
        assert (plain.status, document) == (0, {"paths": [{
            "path": "bin/gamma", "resolved": "bin/gamma",
            "owners": [{"name": "gamma", "version": "1.0.0-r1"}]}]})

    def test_files(self, catalog):
        document, plain = both(catalog, "files", "orphan", "gamma", "beta")
        packages = document["packages"]
        assert plain.stdout == lines(*(
            screen(f["path"]) + ("/" if f["type"] == "directory" else "")
            for p in packages for f in p["files"]))
        assert [(p["name"], p["version"]) for p in packages] == [
            ("orphan", "3.0.0-r2"), ("gamma", "1.0.0-r1"), ("beta", "1.0.0-r1")]
        for p in packages:
            assert list(p) == ["name", "version", "files"]
            m = manifest_of(p["name"], p["version"])
            # Every member as recorded: digest, mode, size, type and the config flag.
            assert p["files"] == [{key: f[key] for key in FILE_KEYS} for f in m["files"]]
        conf = packages[1]["files"][2]
        assert (conf["path"], conf["mode"], conf["config"]) == ("etc/gamma.conf", 0o600, True)


# verify

class TestVerify:
    @pytest.fixture
    def changed(self, catalog):
        """gamma with its data modified, bin/gamma missing, its config edited with a
        new version waiting beside it, and a directory turned into a file."""
        catalog.write("usr/share/gamma/data", "tampered\n")
        os.unlink(catalog.path("bin/gamma"))
        catalog.write("etc/gamma.conf", "level=9\n")
        catalog.write("etc/gamma.conf.quarn-new", "level=2\n")
        os.rmdir(catalog.path("usr/share/orphan"))
        catalog.write("usr/share/orphan", "not a directory\n")
        return catalog

    @staticmethod
    def report_lines(document) -> bytes:
        text = {"missing": "Missing/invalid: {path}", "invalid": "Missing/invalid: {path}",
                "unmerged": "Unmerged config: {path}.quarn-new"}
        out = []
        for f in document["findings"]:
            if f["kind"] == "modified":
                out.append(f"Modified{' config' if f['config'] else ''}: {f['path']}")
            else:
                out.append(text[f["kind"]].format(path=f["path"]))
        return lines(*out)

    def test_findings(self, changed):
        document, plain = both(changed, "verify")
        assert list(document) == ["packages", "findings", "differences"]
        assert document["packages"] == [{"name": n, "version": v} for n, v in [
            ("gamma", "1.0.0-r1"), ("beta", "1.0.0-r1"), ("orphan", "3.0.0-r2")]]
        assert plain.stdout == lines(*(f"{p['name']} {p['version']} checked"
                                       for p in document["packages"]))
        assert all(list(f) == FINDING_KEYS for f in document["findings"])
        assert [(f["package"], f["path"], f["kind"], f["config"])
                for f in document["findings"]] == [
            ("gamma", "usr/share/gamma/data", "modified", False),
            ("gamma", "etc/gamma.conf", "modified", True),
            ("gamma", "etc/gamma.conf", "unmerged", True),
            ("gamma", "bin/gamma", "missing", False),
            ("orphan", "usr/share/orphan", "invalid", False),
        ]
        assert document["differences"] == 4
        assert plain.status == 1
        assert plain.stderr == self.report_lines(document) + failure_line(
            "4 installed file(s) differ")

    def test_named_and_clean(self, changed):
        document, plain = both(changed, "verify", "beta")
        assert (plain.status, document) == (0, {
            "packages": [{"name": "beta", "version": "1.0.0-r1"}], "findings": [],
            "differences": 0})


# failures

FAILURES = {
    "info of an unknown name": (["info", "nothing"], "package not found",
                                b"Package nothing is not installed or offered by any repository\n"),
    "info without a name": (["info"], "info needs one argument"),
    "search with two texts": (["search", "a", "b"], "search needs one argument"),
    "ls with a bad selector": (["ls", "-x"], "usage: quarn ls [-i|-u]"),
    "ls with two selectors": (["ls", "-i", "-u"], "usage: quarn ls [-i|-u]"),
    "repo without list": (["repo"], "usage: quarn repo list"),
    "files of an unknown name": (["files", "gamma", "nothing"],
                                 "package is not installed: nothing"),
    "files without names": (["files"], "files needs package names"),
    "verify of an unknown name": (["verify", "nothing"], "package is not installed: nothing"),
    "owner without paths": (["owner"], "owner needs paths"),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_failure_writes_no_document(catalog, case):
    args, message, *explained = case
    before = explained[0] if explained else b""
    for extra in ([], ["--json"]):
        result = catalog.run(*args, *extra)
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", before + failure_line(message)), str(result)


def test_failure_after_output_writes_no_document(catalog):
    # The plain listing has printed its first line when the second path fails.
    os.symlink("loop", catalog.path("loop"))
    plain = catalog.run("owner", "bin/gamma", "loop/x")
    as_json = catalog.run("owner", "bin/gamma", "loop/x", "--json")
    message = failure_line("too many symbolic links: loop/x")
    assert (plain.status, plain.stdout, plain.stderr) == (
        1, b"bin/gamma is owned by gamma 1.0.0-r1\n", message), str(plain)
    assert (as_json.status, as_json.stdout, as_json.stderr) == (1, b"", message), str(as_json)


def test_text_outside_utf8_still_parses(target):
    # A description whose bytes are not UTF-8: the document still parses, the
    # bytes that are not text become U+FFFD and the rest stays as it is.
    record = package("raw", description="x")
    text = spkg.database_text([("main", True, record)])
    text = text.replace(b'"description":"x"', b'"description":"a\xffb\xc3\xa9\xe2\x82"')
    target.write("var/lib/quarn/installed.json", text, mode=0o600)
    result = target.run("ls", "-i", "--json")
    assert result.status == 0, str(result)
    [p] = json.loads(result.stdout)["packages"]
    assert p["description"] == "a\ufffdb\u00e9\ufffd\ufffd"


def test_manual_names_every_key():
    page = Path(__file__).resolve().parents[2] / "docs" / "quarn.8"
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", str(page)],
                              capture_output=True, text=True, check=True).stdout
    text = " ".join(rendered.split("\nJSON OUTPUT\n", 1)[1].split("\nOPTIONS\n", 1)[0].split())
    keys = (PACKAGE_KEYS + FILE_KEYS + REPOSITORY_KEYS + FINDING_KEYS
            + ["packages", "package", "paths", "resolved", "owners", "repositories",
               "findings", "differences"])
    for key in keys:
        assert re.search(rf"\b{key}\b", text), key
    for kind in ("missing", "invalid", "modified", "unmerged", "explicit", "dependency",
                 "file", "directory"):
        assert f'"{kind}"' in text, kind
