"""Locating and running the quarn binary.

The binary is $QUARN_BIN, or build/quarn in the repository this file belongs to.
Runs get the umask 022, a small fixed environment (so that nothing from the
developer's shell, such as QUARN_TEST_STOP_AFTER, leaks in), the signals quarn
handles at their default dispositions, standard input from /dev/null unless
input is given, and a timeout that turns a hang into a test failure.
"""
import dataclasses
import fcntl
import os
import pty
import pwd
import select
import shutil
import signal
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[3]

# Long enough for a sanitizer build on a loaded machine; only a hang exceeds it.
DEFAULT_TIMEOUT = 60

# Every run starts with this umask, so that the permission bits of what a run
# creates do not depend on the shell the tests were started from.
RUN_UMASK = 0o022

# Variables passed through from the test run, so that sanitizer builds keep
# the settings the test script chose.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


# The signals quarn handles. A signal ignored when a process starts stays ignored
# across exec, and quarn leaves it so: a test run started under nohup (SIGHUP)
# or as a shell's background job (SIGINT) would pass that on to every run. Each
# run starts with them at their defaults instead, unless a test asks for some
# ignored. (SIGPIPE, which Python ignores, is reset by subprocess itself.)
HANDLED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)


def signal_setup(ignored=()):
    """The preexec_fn of a run: ignored (signal numbers) ignored, every other
    handled signal at its default. None when the run needs no change, so that
    spawning stays as cheap as without one."""
    dispositions = {number: signal.SIG_IGN for number in ignored}
    for number in HANDLED_SIGNALS:
        if number not in dispositions and number != signal.SIGPIPE and \
                signal.getsignal(number) == signal.SIG_IGN:
            dispositions[number] = signal.SIG_DFL
    if not dispositions:
        return None

    def setup():
        for number, disposition in dispositions.items():
            signal.signal(number, disposition)
    return setup


def binary() -> Path:
    """The binary under test; fails the test when it has not been built."""
    configured = os.environ.get("QUARN_BIN")
    path = Path(configured) if configured else REPO_ROOT / "build" / "quarn"
    if not os.access(path, os.X_OK):
        pytest.fail(f"quarn binary not found at {path}: build it or set QUARN_BIN", pytrace=False)
    return path


@dataclasses.dataclass
class Result:
    argv: list
    status: int
    stdout: bytes
    stderr: bytes

    def __str__(self):
        return (f"argv {self.argv}\nstatus {self.status}\n"
                f"stdout {self.stdout!r}\nstderr {self.stderr!r}")


def base_environment(extra=None) -> dict:
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"}
    for name in PASSED_THROUGH:
        if name in os.environ:
            env[name] = os.environ[name]
    if extra:
        env.update(extra)
    return env


def user_prefix(user) -> list:
    """Command prefix that runs the rest of the command line as `user`.

    Returns [] when the tests already run as that user; skips the test when the
    switch is impossible (no such user, or not running as the superuser).
    """
    if user is None:
        return []
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        pytest.skip(f"no user {user} on this system")
    if os.geteuid() == entry.pw_uid:
        return []
    if os.geteuid() != 0:
        pytest.skip(f"running as {user} needs the superuser")
    setpriv = shutil.which("setpriv")
    if setpriv:
        return [setpriv, f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                "--clear-groups", "--"]
    su = shutil.which("su")
    if su:
        # sh receives the command as $0 and its arguments as $@.
        return [su, "-s", "/bin/sh", user, "-c", 'exec "$0" "$@"']
    pytest.skip(f"neither setpriv nor su is available to run as {user}")


def run_quarn(args, *, cwd, user=None, env=None, input=None, ignored=(),
              timeout=DEFAULT_TIMEOUT) -> Result:
    """Runs the binary with exactly `args` (no --root is added here), with the
    signals in ignored ignored from its start."""
    argv = [str(binary())] + [str(a) for a in args]
    if isinstance(input, str):
        input = input.encode()
    try:
        done = subprocess.run(user_prefix(user) + argv, cwd=cwd, env=base_environment(env),
                              input=input,
                              stdin=subprocess.DEVNULL if input is None else None,
                              capture_output=True, timeout=timeout, umask=RUN_UMASK,
                              preexec_fn=signal_setup(ignored))
    except subprocess.TimeoutExpired:
        pytest.fail(f"quarn {argv[1:]} did not finish within {timeout} s", pytrace=False)
    return Result(argv[1:], done.returncode, done.stdout, done.stderr)


def run_quarn_on_terminal(args, *, cwd, timeout=DEFAULT_TIMEOUT) -> Result:
    """run_quarn with standard error on a pseudo-terminal of 120 columns, which
    passes the bytes through as written (no newline translation), and standard
    output on a pipe."""
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    argv = [str(binary())] + [str(a) for a in args]
    process = subprocess.Popen(argv, cwd=cwd, env=base_environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=slave, umask=RUN_UMASK,
                               preexec_fn=signal_setup())
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                pytest.fail(f"quarn {argv[1:]} did not finish within {timeout} s", pytrace=False)
            ready, _, _ = select.select([master], [], [], remaining)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break  # the terminal's last writer has closed it
            if not chunk:
                break
            seen += chunk
        stdout, _ = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    return Result(argv[1:], process.returncode, stdout, seen)


def start_quarn(args, *, cwd, env=None, ignored=(), **streams) -> subprocess.Popen:
    """Starts the binary with exactly `args` as run_quarn would, without waiting;
    streams are Popen's stdin, stdout and stderr (standard input defaults to
    /dev/null)."""
    streams.setdefault("stdin", subprocess.DEVNULL)
    argv = [str(binary())] + [str(a) for a in args]
    return subprocess.Popen(argv, cwd=cwd, env=base_environment(env), umask=RUN_UMASK,
                            preexec_fn=signal_setup(ignored), **streams)
