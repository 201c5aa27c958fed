"""Configuration companions: `remove` names what it leaves behind.

The system is foo 2.0 of support.kept_config laid out with `spkg.place`, with
etc/x edited by the administrator and the package's version of it beside it as
etc/x.quarn-new, as an upgrade leaves them.
"""
import pytest

from support import spkg
from support.kept_config import CONF_2, EDITED, X_NEW, Y_NEW
from support.lines import applied, assert_output, plan_line
from support.txn import COMPLETE

COMPANION = "etc/x.quarn-new"
EDITED_MODE = 0o600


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
