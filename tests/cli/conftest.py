import os
import pwd

import pytest

pytest.register_assert_rewrite("support")

import support  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def quarn_binary():
    return support.binary()


@pytest.fixture
def target(tmp_path):
    """A fresh, empty target root."""
    return support.Target(tmp_path)


@pytest.fixture(scope="session")
def unprivileged_user():
    """A user other than the superuser that the binary can be run as."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.geteuid()).pw_name
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody to run as")
    return "nobody"


@pytest.fixture
def shared_target(unprivileged_user):
    """A fresh target root that the unprivileged user owns and can reach."""
    owner = unprivileged_user if os.geteuid() == 0 else None
    with support.shared_target(owner) as made:
        yield made
