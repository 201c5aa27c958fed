"""The fixtures of a target root and its repositories, shared by the tests of
the binary (tests/cli) and the tests of the tools that run it under a target
root (tests/tools): each conftest.py imports the ones it offers.
"""
import pytest

from . import spkg
from .repo import Repository
from .target import Target


@pytest.fixture
def target(tmp_path):
    """A fresh, empty target root."""
    return Target(tmp_path)


@pytest.fixture
def make_repository(target):
    """make_repository(id="main", **options): a new signed repository kept beside the
    target root, in aside/<id>, reached through file:// until a test changes its url."""
    def make(repo_id="main", **options):
        return Repository(target.aside / f"repo-{repo_id}", repo_id, **options)
    return make


@pytest.fixture
def repository(make_repository):
    """The repository "main"."""
    return make_repository()


@pytest.fixture
def make_package_repository(make_repository):
    """Like make_repository, but `publish` serves real package archives built from
    the manifests with support.spkg."""
    def make(repo_id="main", **options):
        options.setdefault("archive", spkg.archive)
        return make_repository(repo_id, **options)
    return make


@pytest.fixture
def package_repository(make_package_repository):
    """The repository "main", serving real package archives."""
    return make_package_repository()
