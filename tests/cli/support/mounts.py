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


def mount_tmpfs(directory, size: int, inodes=None):
    directory.mkdir(parents=True, exist_ok=True)
    options = f"size={size},mode=0755" + (f",nr_inodes={inodes}" if inodes else "")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(directory)],
                            capture_output=True)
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
def separate_filesystems(root, sizes: dict, inodes=None):
    """Mounts a tmpfs of sizes[name] bytes at root/name for each name, with at most
    inodes[name] inodes where given; unmounts all at the end, whatever happened."""
    mounted = []
    try:
        for name, size in sizes.items():
            directory = root / name
            mount_tmpfs(directory, size, (inodes or {}).get(name))
            mounted.append(directory)
        yield mounted
    finally:
        for directory in reversed(mounted):
            unmount(directory)


def use_up_inodes(directory, keep: int):
    """Creates empty files in directory until its file system has `keep` free inodes."""
    directory.mkdir(parents=True, exist_ok=True)
    n = 0
    while os.statvfs(directory).f_favail > keep:
        (directory / f"filler{n}").touch()
        n += 1
    assert os.statvfs(directory).f_favail == keep


def free_bytes(directory) -> int:
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize
