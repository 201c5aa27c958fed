"""What the benchmark scripts share: timing a command over several runs,
refusing to start without what a benchmark needs, and the fixture library of
the command-line tests, which publishes their signed repositories."""
import importlib.util
import os
import subprocess
import sys
import time

# tests/cli, whose package support writes signed repositories with Python's json
# and tarfile and PyNaCl, never with quarn: the tests and the benchmarks publish
# in one way.
CLI_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "tests", "cli")
# The Python modules that library needs, with their Debian packages.
FIXTURE_MODULES = {"nacl": "python3-nacl", "pytest": "python3-pytest"}


def best(command, runs, **kwargs):
    """The best wall-clock time of `runs` runs of command; exits when one fails."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
        times.append(time.perf_counter() - start)
        if result.returncode != 0:
            sys.exit(f"{command[0]} failed: {result.stderr.decode()}")
    return min(times)


def require(script, missing, root_reason=None, quarn=None):
    """Exits with status 2, naming every problem: the Debian packages in
    `missing`, not running as root (when root_reason says who insists), and no
    quarn binary at `quarn` (when given)."""
    problems = []
    if missing:
        problems.append("missing packages; install them with:\n"
                        f"    apt-get update && apt-get install {' '.join(missing)}")
        if "pacman-package-manager" in missing:
            problems[-1] += ("\n  (pacman-package-manager is the package manager; the Debian "
                             "package named pacman is a game)")
    if root_reason is not None and os.geteuid() != 0:
        problems.append(f"run as root: {root_reason}")
    if quarn is not None and not os.access(quarn, os.X_OK):
        problems.append(f"no quarn binary at {quarn}; build one first:\n"
                        "    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release"
                        " && cmake --build build-release")
    if problems:
        print(f"{script}: cannot run:\n  " + "\n  ".join(problems), file=sys.stderr)
        sys.exit(2)


def fixture_library(script):
    """The package support of tests/cli (Repository, spkg, configure, Root ...);
    exits with status 2 when a module it needs is missing."""
    require(script, [package for module, package in FIXTURE_MODULES.items()
                     if importlib.util.find_spec(module) is None])
    if CLI_TESTS not in sys.path:
        sys.path.insert(0, CLI_TESTS)
    import support
    return support
