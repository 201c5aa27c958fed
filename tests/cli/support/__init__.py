"""Fixture library for the black-box tests of the quarn binary.

Every test drives the real binary through `Target.run`, against a fresh target
root that lives in a temporary directory. Fixtures are built with independent
tools (Python's json, tarfile and so on), never with quarn itself.
"""
from .checks import USAGE, assert_fails, assert_usage, failure_line
from .installed import installed_entry, manifest, write_installed
from .process import Result, binary, run_quarn
from .repo import (ARCHIVE_MAX, ARCHIVE_MIN, CACHE_DIR, KEYS_DIR, REPOS_DIR, STATE_REPOS_DIR,
                   Raw, Repository, Snapshot, cache_dir, clock_at, compact, configure,
                   filler_archive, repo_config, serve_directory, state_file, write_key,
                   write_repo_config, write_state)
from .target import LOCK_FILE, STATE_DIR, TXN_DIR, Target, hold_lock, long_root, shared_target

__all__ = [
    "ARCHIVE_MAX",
    "ARCHIVE_MIN",
    "CACHE_DIR",
    "KEYS_DIR",
    "LOCK_FILE",
    "REPOS_DIR",
    "Raw",
    "Repository",
    "STATE_REPOS_DIR",
    "Snapshot",
    "STATE_DIR",
    "TXN_DIR",
    "USAGE",
    "Result",
    "Target",
    "assert_fails",
    "assert_usage",
    "binary",
    "cache_dir",
    "clock_at",
    "compact",
    "configure",
    "failure_line",
    "filler_archive",
    "hold_lock",
    "installed_entry",
    "long_root",
    "manifest",
    "repo_config",
    "run_quarn",
    "serve_directory",
    "shared_target",
    "state_file",
    "write_installed",
    "write_key",
    "write_repo_config",
    "write_state",
]
