import contextlib
import os
import pwd
import shutil
import subprocess

import pytest

pytest.register_assert_rewrite("support")

import support  # noqa: E402
from support.fixtures import (make_package_repository, make_repository,  # noqa: E402,F401
                              package_repository, repository, target)


@pytest.fixture(scope="session")
def faultshim(tmp_path_factory):
    """The fault-injection library (support/faultshim.c)."""
    return support.build_library("faultshim.c", tmp_path_factory.mktemp("faultshim"))


@pytest.fixture(scope="session")
def elf_image(tmp_path_factory) -> bytes:
    """A tiny static x86-64 executable from the system C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build a kernel image")
    directory = tmp_path_factory.mktemp("kernel-image")
    source = directory / "k.c"
    source.write_text("void _start(void) { for (;;) {} }\n")
    subprocess.run([compiler, "-static", "-nostdlib", "-o", str(directory / "k"), str(source)],
                   check=True, capture_output=True)
    return (directory / "k").read_bytes()


@pytest.fixture(scope="session", autouse=True)
def quarn_binary():
    return support.binary()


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


@pytest.fixture
def http_server():
    """Starts HTTP servers on 127.0.0.1: serve(directory) returns the base address of a
    new one; all are stopped when the test ends."""
    with contextlib.ExitStack() as servers:
        yield lambda directory: servers.enter_context(support.serve_directory(directory))
