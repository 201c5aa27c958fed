"""A package whose configuration files the administrator edits before it is
upgraded: foo 1.0.0-r1 and 2.0.0-r1, each with the configuration files etc/x and
etc/y, from which an upgrade keeps an edited file and writes the new version
beside it as <path>.quarn-new, which "verify" then names.
"""
from .repo import offer
from .spkg import config, package, place
from .treestate import tree_state

X_OLD, X_NEW, Y_OLD, Y_NEW = b"x=1\n", b"x=2\n", b"y=1\n", b"y=2\n"
# What the administrator writes over a configuration file.
EDITED = b"mine\n"
CONF_1 = package("foo", "1.0.0-r1", {"bin/foo": "foo 1\n", "etc/x": config(X_OLD),
                                     "etc/y": config(Y_OLD)})
CONF_2 = package("foo", "2.0.0-r1", {"bin/foo": "foo 2\n", "etc/x": config(X_NEW),
                                     "etc/y": config(Y_NEW)})


def upgrade_with_edits(target, repository, edits, run=lambda t, *a: t.run(*a)):
    """Upgrades foo 1.0 to 2.0 after the administrator wrote edits (path -> content)."""
    place(target, [("main", True, CONF_1)])
    for path, content in edits.items():
        target.write(path, content)
    offer(target, repository, 1, [CONF_2])
    before = tree_state(target)
    return before, run(target, "upgrade", "--yes")
