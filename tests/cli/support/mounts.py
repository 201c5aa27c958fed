"""Separate small file systems under a target root (tmpfs mounts).

An administrator's `usr/` or `boot/` often lives on a file system of its own:
renames into it cross devices, it fills up on its own and it may be mounted
read-only. Tests mount a small tmpfs at such a directory of a target root.
Mounting needs the privilege to mount; where the test runs without it, the
test is skipped with a reason that the summary prints (`-rs`).
"""
import contextlib
import os
import subprocess

import pytest


def mount_tmpfs(directory, size: int):
    directory.mkdir(parents=True, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                             str(directory)], capture_output=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (needs the mount privilege): "
                    f"{result.stderr.decode(errors='replace').strip()}")


def unmount(directory):
    subprocess.run(["umount", "-l", str(directory)], capture_output=True)


def remount(directory, *, read_only: bool):
    mode = "ro" if read_only else "rw"
    subprocess.run(["mount", "-o", f"remount,{mode}", str(directory)], check=True,
                   capture_output=True)


@contextlib.contextmanager
def separate_filesystems(root, sizes: dict):
    """Mounts a tmpfs of sizes[name] bytes at root/name for each name; unmounts all at
    the end, whatever happened."""
    mounted = []
    try:
        for name, size in sizes.items():
            directory = root / name
            mount_tmpfs(directory, size)
            mounted.append(directory)
        yield mounted
    finally:
        for directory in reversed(mounted):
            unmount(directory)


def free_bytes(directory) -> int:
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize
