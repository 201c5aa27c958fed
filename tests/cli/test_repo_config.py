"""Repository files under etc/quarn/repos: which directory entries count, what
a file must hold, and how the configured repositories are listed.

Most cases are observed through "repo list", which reads the configuration and
each repository's recorded generation but nothing else, so a repository needs
neither a key file nor a reachable address to be listed.
"""
import errno
import json
import os

import pytest

from support import REPOS_DIR, assert_fails, repo_config, write_repo_config, write_state

URL = "file:///srv/main"
NONE_CONFIGURED = b"No repositories configured\n"
OMIT = object()


def config(**fields) -> dict:
    """The repository main at URL, with fields replacing members; OMIT drops one."""
    result = repo_config("main", URL)
    for name, value in fields.items():
        if value is OMIT:
            del result[name]
        else:
            result[name] = value
    return result


def line(repo_id="main", url=URL, key=None, priority=100, generation=0, official=False) -> bytes:
    key = repo_id if key is None else key
    return (f"{repo_id} {url} key={key} priority={priority} generation={generation}"
            f"{' official' if official else ''}\n").encode()


def repo_list(target):
    return target.run("repo", "list")


def assert_lists(result, expected: bytes):
    assert (result.status, result.stdout, result.stderr) == (0, expected, b""), str(result)


def listing_order(target) -> list:
    """The names of etc/quarn/repos in the order the directory listing yields them,
    which is the order the binary takes them in (it does not sort)."""
    return os.listdir(target.path(REPOS_DIR))


# (members, the repo list line of the accepted file)
ACCEPTED = [
    pytest.param({}, line(), id="plain"),
    pytest.param({"official": True}, line(official=True), id="official"),
    pytest.param({"priority": 0}, line(priority=0), id="priority-0"),
    pytest.param({"priority": 10000}, line(priority=10000), id="priority-10000"),
    pytest.param({"prefix": ""}, line(), id="prefix-empty"),
    pytest.param({"prefix": "p" * 63}, line(), id="prefix-63"),
    pytest.param({"prefix": "Any Text/!"}, line(), id="prefix-free-text"),
    pytest.param({"id": "a" * 63}, line("a" * 63, key="main"), id="id-63"),
    pytest.param({"id": "-_.9"}, line("-_.9", key="main"), id="id-odd-but-valid"),
    pytest.param({"key": "k" * 63}, line(key="k" * 63), id="key-63"),
    pytest.param({"key": "lib-c_2.0"}, line(key="lib-c_2.0"), id="key-name-chars"),
    pytest.param({"url": "file:///" + "u" * 1015}, line(url="file:///" + "u" * 1015),
                 id="url-1023"),
    pytest.param({"url": "x"}, line(url="x"), id="url-1"),
    # The scheme is judged only when something is fetched.
    pytest.param({"url": "ftp://example.org/repo"}, line(url="ftp://example.org/repo"),
                 id="url-any-scheme"),
    pytest.param({"min_generation": 9223372036854775807}, line(), id="min-generation-max"),
    pytest.param({"priority": 7, "official": True, "key": "other"},
                 line(priority=7, official=True, key="other"), id="all-shown-fields"),
]

# (members or raw text, message)
REFUSED = [
    pytest.param({"enabled": OMIT}, "invalid repository flags", id="enabled-missing"),
    pytest.param({"official": OMIT}, "invalid repository flags", id="official-missing"),
    pytest.param({"enabled": "true"}, "invalid repository flags", id="enabled-string"),
    pytest.param({"enabled": 1}, "invalid repository flags", id="enabled-number"),
    pytest.param({"enabled": None}, "invalid repository flags", id="enabled-null"),
    pytest.param({"official": 0}, "invalid repository flags", id="official-number"),
    pytest.param({"enabled": False, "official": "true"}, "invalid repository flags",
                 id="disabled-official-string"),
    pytest.param({"enabled": False, "official": OMIT}, "invalid repository flags",
                 id="disabled-official-missing"),
    pytest.param({"x": 1}, "unsupported field x", id="extra-key"),
    pytest.param({"enabled": False, "x": 1}, "unsupported field x", id="disabled-extra-key"),
    pytest.param({"Enabled": True}, "unsupported field Enabled", id="key-case"),
    pytest.param({"id": OMIT}, "missing or invalid id", id="id-missing"),
    pytest.param({"id": 5}, "missing or invalid id", id="id-number"),
    pytest.param({"id": "a" * 64}, "missing or invalid id", id="id-64"),
    pytest.param({"url": OMIT}, "missing or invalid url", id="url-missing"),
    pytest.param({"url": "file:///" + "u" * 1016}, "missing or invalid url", id="url-1024"),
    pytest.param({"key": OMIT}, "missing or invalid key", id="key-missing"),
    pytest.param({"key": "k" * 65}, "missing or invalid key", id="key-65"),
    pytest.param({"prefix": OMIT}, "missing or invalid prefix", id="prefix-missing"),
    pytest.param({"prefix": None}, "missing or invalid prefix", id="prefix-null"),
    pytest.param({"prefix": "p" * 64}, "missing or invalid prefix", id="prefix-64"),
    pytest.param({"priority": OMIT}, "missing or invalid priority", id="priority-missing"),
    pytest.param({"priority": -1}, "missing or invalid priority", id="priority-negative"),
    pytest.param({"priority": "100"}, "missing or invalid priority", id="priority-string"),
    pytest.param({"priority": 10001}, "repository priority out of range", id="priority-10001"),
    pytest.param({"priority": 9223372036854775807}, "repository priority out of range",
                 id="priority-huge"),
    pytest.param({"min_generation": OMIT}, "missing or invalid min_generation",
                 id="min-generation-missing"),
    pytest.param({"min_generation": -1}, "missing or invalid min_generation",
                 id="min-generation-negative"),
    pytest.param({"url": ""}, "invalid repository config", id="url-empty"),
    pytest.param({"url": "file:///srv/main/"}, "invalid repository config", id="url-slash"),
    pytest.param({"url": "/"}, "invalid repository config", id="url-only-slash"),
    pytest.param({"url": "file:///srv/a b"}, "invalid repository config", id="url-space"),
    pytest.param({"url": "file:///srv/a\tb"}, "invalid repository config", id="url-tab"),
    pytest.param({"url": "file:///srv/a\rb"}, "invalid repository config", id="url-cr"),
    pytest.param({"url": "file:///srv/a\nb"}, "invalid repository config", id="url-lf"),
    pytest.param({"url": "file:///srv/main\n"}, "invalid repository config", id="url-lf-end"),
    pytest.param({"id": "Main"}, "invalid repository config", id="id-upper-case"),
    pytest.param({"id": ""}, "invalid repository config", id="id-empty"),
    pytest.param({"id": "a+b"}, "invalid repository config", id="id-plus"),
    pytest.param({"id": "a b"}, "invalid repository config", id="id-space"),
    pytest.param({"key": "k" * 64}, "invalid repository config", id="key-64"),
    pytest.param({"key": "Main"}, "invalid repository config", id="key-upper-case"),
    pytest.param({"key": ""}, "invalid repository config", id="key-empty"),
    pytest.param({"key": "../main"}, "invalid repository config", id="key-path"),
    # The first problem in reading order is the one reported.
    pytest.param({"x": 1, "enabled": "yes"}, "unsupported field x", id="keys-before-flags"),
    pytest.param({"official": "yes", "id": 5}, "invalid repository flags",
                 id="flags-before-members"),
    pytest.param({"id": 5, "url": 5}, "missing or invalid id", id="id-before-url"),
    pytest.param({"prefix": 5, "priority": -1}, "missing or invalid prefix",
                 id="strings-before-priority"),
    pytest.param({"priority": 10001, "min_generation": -1}, "repository priority out of range",
                 id="priority-before-min-generation"),
    pytest.param({"min_generation": -1, "url": "x/"}, "missing or invalid min_generation",
                 id="members-before-checks"),
    pytest.param("", "invalid or overly complex JSON", id="empty-file"),
    pytest.param("{", "invalid or overly complex JSON", id="truncated"),
    pytest.param("[]", "expected JSON object", id="array"),
    pytest.param('"main"', "expected JSON object", id="string"),
    pytest.param("{}", "invalid repository flags", id="empty-object"),
    pytest.param('{"enabled":true,"official":false,"enabled":false}',
                 "duplicate JSON field enabled", id="duplicate-key"),
    pytest.param('{"enabled":false,"official":false,"\\u0065nabled":false}',
                 "duplicate JSON field enabled", id="duplicate-key-escaped"),
]


class TestOneFile:
    @pytest.mark.parametrize("fields,expected", ACCEPTED)
    def test_accepted(self, target, fields, expected):
        write_repo_config(target, "main.json", config(**fields))
        assert_lists(repo_list(target), expected)

    @pytest.mark.parametrize("fields,message", REFUSED)
    def test_refused(self, target, fields, message):
        if isinstance(fields, str):
            write_repo_config(target, "main.json", text=fields)
        else:
            write_repo_config(target, "main.json", config(**fields))
        assert_fails(repo_list(target), message)

    def test_members_in_any_order_and_spacing(self, target):
        text = ('\n  {"min_generation" : 0 ,\t"priority":3,"prefix":"","key":"k",\r\n'
                '"url":"file:///srv/main","id":"main","official":true,"enabled":true}\n\n')
        write_repo_config(target, "main.json", text=text)
        assert_lists(repo_list(target), line(key="k", priority=3, official=True))

    @pytest.mark.parametrize("fields", [
        {"id": OMIT, "url": OMIT, "key": OMIT, "prefix": OMIT, "priority": OMIT,
         "min_generation": OMIT},
        {"id": "Not Valid", "url": "bad/", "key": 5, "priority": -1, "min_generation": "x"},
        {"official": True},
    ], ids=["nothing-but-flags", "invalid-values", "official"])
    def test_disabled_file_is_skipped(self, target, fields):
        write_repo_config(target, "main.json", config(enabled=False, **fields))
        assert_lists(repo_list(target), NONE_CONFIGURED)

    def test_file_of_65536_bytes_is_read(self, target):
        text = json.dumps(config())
        write_repo_config(target, "main.json", text=text + " " * (65536 - len(text)))
        assert_lists(repo_list(target), line())

    def test_file_over_65536_bytes(self, target):
        text = json.dumps(config())
        file = write_repo_config(target, "main.json", text=text + " " * (65537 - len(text)))
        assert_fails(repo_list(target), f"invalid or oversized file {file}")

    def test_symbolic_link_is_not_followed(self, target):
        real = target.aside / "main.json"
        real.write_text(json.dumps(config()))
        target.path(REPOS_DIR).mkdir(parents=True)
        link = target.path(f"{REPOS_DIR}/main.json")
        os.symlink(real, link)
        assert_fails(repo_list(target), f"read {link}: {os.strerror(errno.ELOOP)}")

    def test_directory_with_the_suffix(self, target):
        directory = target.path(f"{REPOS_DIR}/main.json")
        directory.mkdir(parents=True)
        assert_fails(repo_list(target), f"invalid or oversized file {directory}")

    def test_state_of_a_disabled_repository_is_not_read(self, target):
        write_repo_config(target, "main.json", config(enabled=False))
        write_state(target, "main", "not a number")
        assert_lists(repo_list(target), NONE_CONFIGURED)


class TestDirectory:
    def test_no_directory(self, target):
        assert_lists(repo_list(target), NONE_CONFIGURED)
        assert target.tree() == []

    def test_empty_directory(self, target):
        target.path(REPOS_DIR).mkdir(parents=True)
        assert_lists(repo_list(target), NONE_CONFIGURED)

    def test_not_a_directory(self, target):
        target.write(REPOS_DIR, json.dumps(config()))
        assert_fails(repo_list(target), "open repositories")

    def test_only_names_ending_in_json_count(self, target):
        # Each of these would fail if it were read.
        for name in [".json", "main.JSON", "main.Json", "main.json~", "main.json.bak",
                     "json", "mainjson", "README", ".json.swp"]:
            write_repo_config(target, name, text="not json")
        target.path(f"{REPOS_DIR}/sub").mkdir()
        write_repo_config(target, "sub/inner.json", text="not json")
        assert_lists(repo_list(target), NONE_CONFIGURED)

    def test_shortest_repository_file_name(self, target):
        write_repo_config(target, "a.json", config())
        assert_lists(repo_list(target), line())

    def test_several_in_listing_order(self, target):
        names = ["b-one", "a-two", "c-three", "zz", "m"]
        for number, name in enumerate(names):
            write_repo_config(target, f"{name}.json",
                              repo_config(name, f"file:///srv/{name}", priority=number,
                                          official=number % 2 == 0))
        write_repo_config(target, "off.json", repo_config("off", enabled=False))
        expected = b""
        for file in listing_order(target):
            name = file[:-len(".json")]
            if name != "off":
                number = names.index(name)
                expected += line(name, f"file:///srv/{name}", priority=number,
                                 official=number % 2 == 0)
        assert_lists(repo_list(target), expected)

    def test_file_name_is_not_the_id(self, target):
        write_repo_config(target, "whatever.json", repo_config("main", URL))
        assert_lists(repo_list(target), line())

    def test_duplicate_id(self, target):
        write_repo_config(target, "one.json", repo_config("main", "file:///srv/one"))
        write_repo_config(target, "two.json", repo_config("main", "file:///srv/two", key="k"))
        assert_fails(repo_list(target), "duplicate repository ID")

    def test_ids_differing_in_case_only_are_refused_as_invalid(self, target):
        write_repo_config(target, "one.json", repo_config("main", "file:///srv/one"))
        write_repo_config(target, "two.json", config(id="MAIN"))
        assert_fails(repo_list(target), "invalid repository config")

    def test_same_id_enabled_and_disabled(self, target):
        write_repo_config(target, "on.json", config())
        write_repo_config(target, "off.json", config(enabled=False, url="file:///srv/off"))
        assert_lists(repo_list(target), line())

    def test_sixteen_repositories(self, target):
        for n in range(16):
            write_repo_config(target, f"r{n}.json", repo_config(f"r{n}", f"file:///srv/r{n}"))
        write_repo_config(target, "r16.JSON", repo_config("r16", "file:///srv/r16"))
        result = repo_list(target)
        assert result.status == 0, str(result)
        assert sorted(result.stdout.splitlines(keepends=True)) == sorted(
            line(f"r{n}", f"file:///srv/r{n}") for n in range(16))

    @pytest.mark.parametrize("text", [json.dumps(repo_config("off", enabled=False)), "{"],
                             ids=["disabled", "invalid"])
    def test_file_after_sixteen_repositories(self, target, text):
        # The count is tested before the file is read.
        sixteen_and_one(target, text, last=True)
        assert_fails(repo_list(target), "too many repositories")

    def test_disabled_file_before_sixteen_repositories(self, target):
        # Only enabled repositories are loaded, so a disabled file met before the
        # sixteenth leaves room for it.
        sixteen_and_one(target, json.dumps(repo_config("off", enabled=False)), last=False)
        result = repo_list(target)
        assert (result.status, result.stderr, len(result.stdout.splitlines())) == (0, b"", 16), \
            str(result)


def sixteen_and_one(target, text, *, last):
    """Sixteen enabled repository files and one more file holding text, named so that the
    directory listing yields that one last (or first). The listing order cannot be chosen,
    only observed, so names are tried until the order is the one the test needs."""
    directory = target.path(REPOS_DIR)
    directory.mkdir(parents=True)
    end = -1 if last else 0
    candidates = [write_repo_config(target, f"x{n}.json", text=text) for n in range(64)]
    extra = listing_order(target)[end]
    for file in candidates:
        if file.name != extra:
            file.unlink()
    for n in range(16):
        for attempt in range(200):
            file = write_repo_config(target, f"r{n}-{attempt}.json",
                                     repo_config(f"r{n}", f"file:///srv/r{n}"))
            if listing_order(target)[end] == extra:
                break
            file.unlink()
        else:
            pytest.skip("the directory listing does not let the test choose an order")


# Commands that run the configuration pass, and some that never do.
READING = [["update"], ["ls"], ["ls", "--available"], ["ls", "-u"], ["search"], ["search", "x"],
           ["info", "x"], ["repo", "list"], ["repo"], ["repo", "list", "x"],
           ["install", "x", "--dry-run"], ["upgrade", "--dry-run"], ["frobnicate"]]
NOT_READING = [["ls", "-i"], ["ls", "--installed"], ["verify"], ["help"]]


class TestWhichCommandsRead:
    @pytest.mark.parametrize("args", READING, ids=" ".join)
    def test_reads_configuration(self, target, args):
        write_repo_config(target, "main.json", config(priority=10001))
        assert_fails(target.run(*args), "repository priority out of range")

    @pytest.mark.parametrize("args", NOT_READING, ids=" ".join)
    def test_does_not_read_configuration(self, target, args):
        write_repo_config(target, "main.json", config(priority=10001))
        result = target.run(*args)
        assert result.status == 0 and b"priority" not in result.stderr, str(result)


# The optional mirrors member: (value, the message, or None when accepted). Each
# mirror obeys the rules of url; the repository is listed by its url alone.
MIRRORS = [
    pytest.param([], None, id="empty"),
    pytest.param(["http://127.0.0.1:1/m"], None, id="one"),
    pytest.param([f"file:///srv/m{n}" for n in range(8)], None, id="eight"),
    pytest.param([URL, URL], None, id="repeated"),
    pytest.param(["x", "file:///" + "u" * 1015], None, id="lengths-1-and-1023"),
    pytest.param(["ftp://example.org/repo"], None, id="any-scheme"),
    pytest.param([f"file:///srv/m{n}" for n in range(9)], "invalid repository config",
                 id="nine"),
    pytest.param(["file:///" + "u" * 1016], "invalid repository config", id="1024"),
    pytest.param([""], "invalid repository config", id="empty-string"),
    pytest.param(["file:///srv/m/"], "invalid repository config", id="slash"),
    pytest.param(["/"], "invalid repository config", id="only-slash"),
    pytest.param(["file:///srv/a b"], "invalid repository config", id="space"),
    pytest.param(["file:///srv/a\tb"], "invalid repository config", id="tab"),
    pytest.param(["file:///srv/a\rb"], "invalid repository config", id="cr"),
    pytest.param(["file:///srv/a\nb"], "invalid repository config", id="lf"),
    pytest.param(["file:///srv/ok", "bad/"], "invalid repository config", id="second-bad"),
    pytest.param([5], "invalid repository config", id="number-element"),
    pytest.param([None], "invalid repository config", id="null-element"),
    pytest.param([["file:///srv/m"]], "invalid repository config", id="nested-array"),
    pytest.param([{"url": "file:///srv/m"}], "invalid repository config", id="object-element"),
    pytest.param("file:///srv/m", "missing or invalid mirrors", id="string"),
    pytest.param(None, "missing or invalid mirrors", id="null"),
    pytest.param(5, "missing or invalid mirrors", id="number"),
    pytest.param(True, "missing or invalid mirrors", id="boolean"),
    pytest.param({"0": "file:///srv/m"}, "missing or invalid mirrors", id="object"),
]


class TestMirrors:
    @pytest.mark.parametrize("mirrors,message", MIRRORS)
    def test_mirrors(self, target, mirrors, message):
        write_repo_config(target, "main.json", config(mirrors=mirrors))
        if message is None:
            assert_lists(repo_list(target), line())
        else:
            assert_fails(repo_list(target), message)

    def test_code_point_zero(self, target):
        text = json.dumps(config())[:-1] + ', "mirrors": ["file:///srv/\\u0000m"]}'
        write_repo_config(target, "main.json", text=text)
        assert_fails(repo_list(target), "invalid repository config")

    @pytest.mark.parametrize("fields,message", [
        # Read with the other members, checked with them.
        ({"mirrors": 5, "url": "x/"}, "missing or invalid mirrors"),
        ({"min_generation": -1, "mirrors": 5}, "missing or invalid min_generation"),
        ({"mirrors": ["bad/"], "id": "Main"}, "invalid repository config"),
    ], ids=["type-before-url-check", "after-min-generation", "with-the-other-checks"])
    def test_order_of_checks(self, target, fields, message):
        write_repo_config(target, "main.json", config(**fields))
        assert_fails(repo_list(target), message)

    @pytest.mark.parametrize("mirrors", [5, ["bad/"], [""] * 9], ids=["number", "slash", "nine"])
    def test_disabled_file_is_not_read(self, target, mirrors):
        write_repo_config(target, "main.json", config(enabled=False, mirrors=mirrors))
        assert_lists(repo_list(target), NONE_CONFIGURED)

    def test_key_is_case_sensitive(self, target):
        write_repo_config(target, "main.json", config(Mirrors=[]))
        assert_fails(repo_list(target), "unsupported field Mirrors")
