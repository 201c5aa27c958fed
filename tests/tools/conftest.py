"""Fixtures for the tests of quarn-repo, quarn-https, the documentation and the
demo."""
import os
import sys
from pathlib import Path

import pytest

from toolsupport import CLI_TESTS, quarn_path

# The tests of quarn-https build their servers, certificates and target roots with
# the fixture library of the binary's tests, tests/cli/support.
if str(CLI_TESTS) not in sys.path:
    sys.path.insert(0, str(CLI_TESTS))
pytest.register_assert_rewrite("support")

import support  # noqa: E402
from support.fixtures import (make_package_repository, make_repository,  # noqa: E402,F401
                              package_repository, target)


@pytest.fixture(scope="session")
def bindir() -> Path:
    """The directory holding quarn, quarn-repo and quarn-https."""
    quarn = quarn_path()
    for name in ("quarn", "quarn-repo", "quarn-https"):
        program = quarn.parent / name
        if not os.access(program, os.X_OK):
            pytest.fail(f"{program} not found: build it or set QUARN_BIN", pytrace=False)
    return quarn.parent


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The certificates of the TLS tests (support.Pki), made once per session with openssl."""
    return support.Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def https_client():
    """The HTTPS client built beside the quarn binary; skips when it was not built."""
    return support.https_client()
