"""What the benchmark scripts share: timing a command over several runs."""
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
