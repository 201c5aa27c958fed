"""Fixtures for the tests of quarn-repo, the documentation and the demo."""
import os
from pathlib import Path

import pytest

from toolsupport import quarn_path


@pytest.fixture(scope="session")
def bindir() -> Path:
    """The directory holding quarn, quarn-repo and quarn-https."""
    quarn = quarn_path()
    for name in ("quarn", "quarn-repo", "quarn-https"):
        program = quarn.parent / name
        if not os.access(program, os.X_OK):
            pytest.fail(f"{program} not found: build it or set QUARN_BIN", pytrace=False)
    return quarn.parent
