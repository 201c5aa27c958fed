"""The observable state of a target root, for before/after comparisons.

`tree_state` records every object below the root (links not followed): its type,
its permission bits and, for a regular file, its content; for a link, its target.
The snapshot cache, the lock file and the history are left out: the first is a
cache, the second is created by the first locking command and never removed,
and the third records every transaction, a rolled-back one too (test_history.py
checks it).
"""
import os
import stat

HISTORY = "var/lib/quarn/history.jsonl"
IGNORED = ("var/cache", "var/lib/quarn/lock", HISTORY)


def tree_state(target, ignored=IGNORED) -> dict:
    state = {}
    top = str(target.root)
    for directory, dirs, files in os.walk(top):
        relative_dir = os.path.relpath(directory, top)
        for name in sorted(dirs + files):
            absolute = os.path.join(directory, name)
            relative = name if relative_dir == "." else f"{relative_dir}/{name}"
            if any(relative == skip or relative.startswith(skip + "/") for skip in ignored):
                continue
            st = os.lstat(absolute)
            bits = stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                state[relative] = ("dir", bits)
            elif stat.S_ISREG(st.st_mode):
                with open(absolute, "rb") as f:
                    state[relative] = ("file", bits, f.read())
            elif stat.S_ISLNK(st.st_mode):
                state[relative] = ("link", os.readlink(absolute))
            else:
                state[relative] = ("other", st.st_mode)
    return state


def state_difference(expected: dict, actual: dict) -> str:
    """A short description of how two states differ, for assertion messages."""
    lines = []
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            lines.append(f"missing {name}")
        elif name not in expected:
            lines.append(f"unexpected {name} {actual[name][:2]}")
        elif expected[name] != actual[name]:
            lines.append(f"changed {name}: {expected[name][:2]} -> {actual[name][:2]}")
    return "\n".join(lines[:40])
