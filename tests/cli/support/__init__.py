"""Fixture library for the black-box tests of the quarn binary.

Every test drives the real binary through `Target.run`, against a fresh target
root that lives in a temporary directory. Fixtures are built with independent
tools (Python's json, tarfile and so on), never with quarn itself.

The benchmarks publish their repositories with it too (Repository with
spkg.archive, and configure on a Root), so that a repository is written in one
place for both.
"""
from .checks import USAGE, assert_explained, assert_fails, assert_usage, failure_line
from .installed import installed_entry, installed_records, manifest, write_installed
from .process import Result, binary, run_quarn
from .repo import (ARCHIVE_MAX, ARCHIVE_MIN, CACHE_DIR, KEYS_DIR, REPOS_DIR, STATE_REPOS_DIR,
                   Raw, Repository, Snapshot, broken_configuration, cache_dir, clock_at,
                   compact, configure, filler_archive, repo_config, serve_directory,
                   state_file, write_key, write_repo_config, write_state)
from . import mounts, spkg
from .preload import build_library, preload_environment
from .tls import Authority, Credentials, Pki, TlsNginx, TlsRawServer, https_client
from .target import (LOCK_FILE, STATE_DIR, TXN_DIR, Root, Target, hold_lock, long_root,
                     shared_target)
from .treestate import state_difference, tree_state

__all__ = [
    "ARCHIVE_MAX",
    "ARCHIVE_MIN",
    "Authority",
    "CACHE_DIR",
    "Credentials",
    "KEYS_DIR",
    "LOCK_FILE",
    "Pki",
    "REPOS_DIR",
    "Raw",
    "Repository",
    "STATE_REPOS_DIR",
    "Snapshot",
    "STATE_DIR",
    "TXN_DIR",
    "TlsNginx",
    "TlsRawServer",
    "USAGE",
    "Result",
    "Root",
    "Target",
    "assert_fails",
    "assert_usage",
    "binary",
    "broken_configuration",
    "build_library",
    "cache_dir",
    "clock_at",
    "compact",
    "configure",
    "failure_line",
    "filler_archive",
    "hold_lock",
    "https_client",
    "installed_entry",
    "installed_records",
    "long_root",
    "mounts",
    "manifest",
    "preload_environment",
    "repo_config",
    "run_quarn",
    "serve_directory",
    "shared_target",
    "spkg",
    "state_difference",
    "state_file",
    "tree_state",
    "write_installed",
    "write_key",
    "write_repo_config",
    "write_state",
]
