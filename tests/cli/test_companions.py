"""Configuration companions: `remove` names what it leaves behind, and
`verify --ignore-config` tells an edited configuration file from other
differences.

The system is foo 2.0 of support.kept_config laid out with `spkg.place`, with
etc/x edited by the administrator and the package's version of it beside it as
etc/x.quarn-new, as an upgrade leaves them.
"""
import json
import os

import pytest

from support import failure_line, spkg
from support.kept_config import CONF_2, EDITED, X_NEW, Y_NEW
from support.lines import applied, assert_output, plan_line
from support.txn import COMPLETE

COMPANION = "etc/x.quarn-new"
EDITED_MODE = 0o600
CHECKED = b"foo 2.0.0-r1 checked\n"


@pytest.fixture
def waiting(target):
    """foo 2.0 installed, etc/x edited, its new version waiting beside it."""
    spkg.place(target, [("main", True, CONF_2)])
    target.write("etc/x", EDITED, mode=EDITED_MODE)
    target.write(COMPANION, X_NEW)
    return target


def test_remove_names_the_companions_it_leaves(waiting):
    waiting.write("etc/y.quarn-new", Y_NEW)
    result = waiting.run("remove", "foo", "--yes")
    assert_output(result, 0, COMPLETE,
                  b"Remove foo 2.0.0-r1\n"
                  + b"Leave unmerged config etc/x.quarn-new\n"
                  + b"Preserve modified config etc/x\n"
                  + b"Leave unmerged config etc/y.quarn-new\n"
                  + plan_line(1, 2, 0) + applied(["bin/foo", "etc/y"]))
    assert waiting.path(COMPANION).read_bytes() == X_NEW
    assert waiting.path("etc/y.quarn-new").read_bytes() == Y_NEW


# --ignore-config: edited configuration files are listed but do not count.
@pytest.mark.parametrize("damage, status, reports", [
    (lambda t: None, 0, [b"Modified config: etc/x"]),
    (lambda t: t.write("bin/foo", b"tampered\n"), 1,
     [b"Modified config: etc/x", b"Modified: bin/foo"]),
    (lambda t: os.unlink(t.path("etc/y")), 1,
     [b"Modified config: etc/x", b"Missing/invalid: etc/y"]),
], ids=["only an edited config", "tampered binary", "missing config"])
def test_verify_ignore_config(waiting, damage, status, reports):
    os.unlink(waiting.path(COMPANION))
    damage(waiting)
    result = waiting.run("verify", "--ignore-config")
    lines = result.stderr.splitlines()
    assert (result.status, result.stdout) == (status, CHECKED), str(result)
    if status:
        assert lines.pop() == failure_line(f"{len(reports) - 1} installed file(s) differ").strip()
    assert sorted(lines) == sorted(reports), str(result)
    # The document counts as the failure line does, and still lists the edit.
    result = waiting.run("verify", "--ignore-config", "--json")
    document = json.loads(result.stdout)
    assert (result.status, document["differences"]) == (status, len(reports) - 1), str(result)
    assert {"package": "foo", "path": "etc/x", "kind": "modified", "config": True} \
        in document["findings"], str(result)
    # Without the option the edited file counts as ever.
    assert waiting.run("verify").status == 1
