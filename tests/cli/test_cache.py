"""The snapshot cache: `update` keeps only the three newest snapshots at or
below the recorded generation.

The repository is served over HTTP by a real server on 127.0.0.1.
"""
import os

import pytest

from support import configure, failure_line
from support.servers import StaticServer
from support.spkg import File, package

SNAPSHOTS = "var/cache/quarn/main"

FOO_1 = package("foo", "1.0.0-r1", {"bin/foo": File(b"foo one\n" * 300, mode=0o755)})
BAR_1 = package("bar", "1.0.0-r1", {"usr/share/bar/data": File(b"bar\n" * 500)})


class Served:
    """The package repository "main" served over HTTP while `up`; publish()
    makes the next generation and brings it in with update."""

    def __init__(self, target, repository):
        self.target, self.repository = target, repository
        self.generation = 0
        self.server = StaticServer(repository.directory.parent)
        self.server.__enter__()
        self.up = True
        repository.url = self.server.url(f"/{repository.directory.name}")
        configure(target, repository)

    def publish(self, *packages):
        self.generation += 1
        self.repository.publish(self.generation, list(packages))
        result = self.target.run("update")
        assert result.status == 0, str(result)

    def stop(self):
        if self.up:
            self.server.__exit__(None, None, None)
            self.up = False

    def run(self, *args):
        return self.target.run(*args)


@pytest.fixture
def served(target, package_repository):
    served = Served(target, package_repository)
    yield served
    served.stop()


# The snapshot cache after updates.

def generations(target) -> list:
    directory = target.path(SNAPSHOTS)
    return sorted(int(n) for n in os.listdir(directory) if n.isdigit())


def test_update_keeps_the_last_three_snapshots(target, served):
    repository = served.repository
    kept = []
    for generation in range(1, 6):
        served.publish(FOO_1)
        kept = kept[-2:] + [generation]
        assert generations(target) == kept
    # Snapshots above the recorded generation (an update cut before its state
    # file) are not among the three, and the recorded one is never removed.
    for stray in (10, 11, 12):
        target.write(f"{SNAPSHOTS}/{stray}/index.json", b"{}")
    repository.publish(5, [FOO_1])
    result = served.run("update")
    assert result.status == 0, str(result)
    assert generations(target) == [3, 4, 5, 10, 11, 12]
    served.generation = 5
    served.publish(FOO_1)
    assert generations(target) == [4, 5, 6, 10, 11, 12]

    # A kept generation still cannot change, and a removed one is a rollback.
    repository.publish(6, [FOO_1, BAR_1])
    result = served.run("update")
    assert result.stderr.endswith(failure_line("immutable snapshot changed")), str(result)
    repository.point(3)
    result = served.run("update")
    assert result.stderr.endswith(failure_line("repository generation rollback")), str(result)
    assert generations(target) == [4, 5, 6, 10, 11, 12]
    assert target.path("var/lib/quarn/repos/main").read_bytes() == b"6"
