"""Running the programs in the tests of quarn-repo, the documentation and the
demo.

The programs are taken from the directory of $QUARN_BIN (build/quarn when it is
not set): quarn, quarn-repo and quarn-https are built side by side. Runs get
the umask 022, a small fixed environment and a timeout that turns a hang into a
test failure.
"""
import os
import subprocess
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
# The tests of the binary, whose fixture library (support/) some tool tests use.
CLI_TESTS = REPO_ROOT / "tests" / "cli"

# Long enough for a sanitizer build on a loaded machine; only a hang exceeds it.
TIMEOUT = 120

PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def quarn_path() -> Path:
    configured = os.environ.get("QUARN_BIN")
    path = Path(configured) if configured else REPO_ROOT / "build" / "quarn"
    return path if path.is_absolute() else REPO_ROOT / path


def environment(extra=None) -> dict:
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"}
    for name in PASSED_THROUGH:
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


def run(argv, cwd=None, env=None, timeout=TIMEOUT) -> subprocess.CompletedProcess:
    """Runs argv with standard input from /dev/null; output is kept as text."""
    return subprocess.run([str(a) for a in argv], cwd=cwd, env=environment(env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=timeout, preexec_fn=lambda: os.umask(0o022))
