"""scripts/check-layers on a tiny tree: it passes a tree whose includes point
down, and names every include that points up or sideways, or that reaches
into the library other than through its headers."""
import pytest

from toolsupport import REPO_ROOT, run

SCRIPT = REPO_ROOT / "scripts/check-layers"

# One file per layer, each including the layer below it; a tool that uses
# the library and a header of its own; includes of other libraries.
CLEAN = {
    "src/base/fail.h": "#pragma once\n#include <stdio.h>\n",
    "src/base/fail.cc": '#include "base/fail.h"\n',
    "src/pkg/record.h": '#include "base/fail.h"\n#include "pkg/record_parts.h"\n',
    "src/pkg/record_parts.h": "",
    "src/repo/repo.h": '#include "pkg/record.h"\n#include "mbedtls/sha256.h"\n',
    "src/archive/archive.h": '#include "pkg/record.h"\n',
    "src/solver/solve.h": '#include "repo/repo.h"\n#include "archive/archive.h"\n',
    "src/txn/engine.h": '#include "solver/solve.h"\n#include "base/fail.h"\n',
    "src/cli/driver.h": '#include "txn/engine.h"\n#include <pkg/record.h>\n',
    "tools/tool/own.h": '#include "base/fail.h"\n',
    "tools/tool/main.cc": '#include "own.h"\n#include "cli/driver.h"\n#include <curl/curl.h>\n',
    "tools/other/x.h": "",
}


def tree(path, changes):
    for name, text in {**CLEAN, **changes}.items():
        (path / name).parent.mkdir(parents=True, exist_ok=True)
        (path / name).write_text(text)
    return path


def check(path, *options):
    result = run([SCRIPT, "--root", path, *options])
    assert result.stderr == ""
    return result.returncode, result.stdout.splitlines()


def test_a_tree_whose_includes_point_down_passes(tmp_path):
    assert check(tree(tmp_path, {})) == (0, [])


ABOVE = "which is above its layer"
BESIDE = "which is beside its layer"


# Each case: files added to the clean tree, and the lines reported.
@pytest.mark.parametrize("changes,report", [
    ({"src/txn/engine.cc": '#include "txn/engine.h"\n#include "cli/driver.h"\n'},
     [f"src/txn/engine.cc:2: includes cli/driver.h, {ABOVE}"]),
    ({"src/base/fail.cc": '#include "base/fail.h"\n  #  include "pkg/record.h"\n'},
     [f"src/base/fail.cc:2: includes pkg/record.h, {ABOVE}"]),
    ({"src/repo/fetch.cc": '#include "archive/archive.h"\n',
      "src/archive/read.cc": '#include "repo/repo.h"\n'},
     [f"src/archive/read.cc:1: includes repo/repo.h, {BESIDE}",
      f"src/repo/fetch.cc:1: includes archive/archive.h, {BESIDE}"]),
    ({"src/pkg/db.cc": '#include "../cli/driver.h"\n'},
     [f"src/pkg/db.cc:1: includes ../cli/driver.h, {ABOVE}"]),
    ({"src/solver/plan.cc": "#include <txn/engine.h>\n"},
     [f"src/solver/plan.cc:1: includes txn/engine.h, {ABOVE}"]),
    ({"src/pkg/db.cc": '#include "solver/not_yet.h"\n'},
     [f"src/pkg/db.cc:1: includes solver/not_yet.h, {ABOVE}"]),
    ({"src/cli/main.cc": '#include "../../tools/tool/own.h"\n'},
     ["src/cli/main.cc:1: includes ../../tools/tool/own.h, which is outside src/"]),
    ({"src/net/http.cc": '#include "base/fail.h"\n'},
     ["src/net/http.cc: lies in src/net, which has no place in the layer order"]),
    ({"tools/tool/main.cc": '#include "own.h"\n#include "base/fail.cc"\n'},
     ["tools/tool/main.cc:2: includes base/fail.cc, which is a source file, not a header"]),
    ({"tools/tool/main.cc": '#include "../../src/base/fail.h"\n#include "../other/x.h"\n'},
     ['tools/tool/main.cc:1: includes ../../src/base/fail.h, which is a relative path: '
      'include src/ headers as "folder/header.h"',
      'tools/tool/main.cc:2: includes ../other/x.h, which is a relative path: '
      'include src/ headers as "folder/header.h"']),
    ({"tools/tool/main.cc": '#include "x.h"\n'},
     ["tools/tool/main.cc:1: includes x.h, which is neither a header of src/ nor of tools/tool"]),
], ids=["back edge", "lowest layer", "siblings", "relative path", "angle brackets",
        "missing header", "outside src", "unknown folder", "tool includes a source file",
        "tool relative paths", "tool header of another tool"])
def test_an_include_against_the_layers_is_reported(tmp_path, changes, report):
    assert check(tree(tmp_path, changes)) == (1, report)


def test_allow_lets_only_the_named_include_through(tmp_path):
    root = tree(tmp_path, {"src/txn/engine.cc": '#include "cli/driver.h"\n',
                           "src/txn/plan.cc": '#include "cli/driver.h"\n'})
    assert check(root, "--allow", "src/txn/engine.cc:cli/driver.h") == (
        1, [f"src/txn/plan.cc:1: includes cli/driver.h, {ABOVE}"])
    assert check(root, "--allow", "src/txn/engine.cc:cli/driver.h",
                 "--allow", "src/txn/plan.cc:cli/driver.h") == (0, [])
