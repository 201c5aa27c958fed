"""Fixture library for the black-box tests of the quarn binary.

Every test drives the real binary through `Target.run`, against a fresh target
root that lives in a temporary directory. Fixtures are built with independent
tools (Python's json, tarfile and so on), never with quarn itself.
"""
from .checks import USAGE, assert_fails, assert_usage, failure_line
from .installed import installed_entry, manifest, write_installed
from .process import Result, binary, run_quarn
from .target import LOCK_FILE, STATE_DIR, TXN_DIR, Target, hold_lock, long_root, shared_target

__all__ = [
    "LOCK_FILE",
    "STATE_DIR",
    "TXN_DIR",
    "USAGE",
    "Result",
    "Target",
    "assert_fails",
    "assert_usage",
    "binary",
    "failure_line",
    "hold_lock",
    "installed_entry",
    "long_root",
    "manifest",
    "run_quarn",
    "shared_target",
    "write_installed",
]
