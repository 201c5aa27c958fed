"""What the benchmark scripts share: timing a command over several runs, and
refusing to start without what a benchmark needs."""
import os
import subprocess
import sys
import time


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


def require(script, missing, root_reason, quarn):
    """Exits with status 2, naming every problem: the Debian packages in
    `missing`, not running as root (root_reason says who insists), and no
    quarn binary at `quarn`."""
    problems = []
    if missing:
        problems.append("missing packages; install them with:\n"
                        f"    apt-get update && apt-get install {' '.join(missing)}\n"
                        "  (pacman-package-manager is the package manager; the Debian "
                        "package named pacman is a game)")
    if os.geteuid() != 0:
        problems.append(f"run as root: {root_reason}")
    if not os.access(quarn, os.X_OK):
        problems.append(f"no quarn binary at {quarn}; build one first:\n"
                        "    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release"
                        " && cmake --build build-release")
    if problems:
        print(f"{script}: cannot run:\n  " + "\n  ".join(problems), file=sys.stderr)
        sys.exit(2)
