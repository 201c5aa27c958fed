#!/usr/bin/env python3
"""Times `quarn verify` against `sha256sum` over the same installed files.

Builds a temporary target root holding an installed database of PACKAGES
packages with FILES files in all (written directly, with Python's json and
hashlib), then runs both commands a few times and prints the best wall-clock
time of each and their ratio.

    bench/verify_bench.py [--quarn build/quarn] [--packages 512] [--files 20000]
                          [--size 16384] [--runs 5]
"""
import argparse
import hashlib
import json
import os
import random
import tempfile

from timing import best

HERE = os.path.dirname(os.path.abspath(__file__))


def build_root(root, packages, files, size):
    rng = random.Random(7)
    entries = []
    paths = []
    per_package = [files // packages + (1 if k < files % packages else 0) for k in range(packages)]
    for k, count in enumerate(per_package):
        name = f"pkg{k:03d}"
        base = f"usr/share/{name}"
        os.makedirs(os.path.join(root, base), exist_ok=True)
        listing = [{"path": base, "type": "directory", "size": 0, "sha256": "0" * 64,
                    "mode": 0o755, "config": False}]
        for j in range(count):
            rel = f"{base}/f{j:03d}"
            data = rng.randbytes(rng.randint(size // 2, size * 3 // 2))
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
            listing.append({"path": rel, "type": "file", "size": len(data),
                            "sha256": hashlib.sha256(data).hexdigest(), "mode": 0o644,
                            "config": False})
            paths.append(os.path.join(root, rel))
        manifest = {"format": 1, "name": name, "version": "1.0.0-r1", "description": "bench",
                    "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1",
                    "depends": [], "conflicts": [], "files": listing}
        entries.append({"source": "main", "explicit": True, "manifest": manifest})
    state = os.path.join(root, "var/lib/quarn")
    os.makedirs(state)
    with open(os.path.join(state, "installed.json"), "w") as f:
        json.dump({"format": 1, "packages": entries}, f, separators=(",", ":"))
    listfile = os.path.join(root, "files.list")
    with open(listfile, "wb") as f:
        f.write(b"\0".join(p.encode() for p in paths) + b"\0")
    return listfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "quarn"))
    parser.add_argument("--packages", type=int, default=512)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--size", type=int, default=16384, help="mean file size in bytes")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        listfile = build_root(root, args.packages, args.files, args.size)
        quarn = best([args.quarn, "--root", root, "verify"], args.runs)
        with open(listfile, "rb") as names:
            data = names.read()
        sha = best(["xargs", "-0", "sha256sum"], args.runs, input=data)
    print(f"files={args.files} packages={args.packages} mean_size={args.size}")
    print(f"quarn verify: {quarn:.3f} s")
    print(f"sha256sum:    {sha:.3f} s")
    print(f"ratio:        {quarn / sha:.2f}")


if __name__ == "__main__":
    main()
