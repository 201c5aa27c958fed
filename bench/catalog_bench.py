#!/usr/bin/env python3
"""Times the catalogue commands over a full set of signed repositories.

Builds REPOS file:// repositories offering PACKAGES packages in all, with
manifests padded to about TOTAL bytes of indexes (signed with PyNaCl, by the
fixture library of the command-line tests, tests/cli/support), runs
`quarn update` once, then times `quarn ls` and `quarn search x`, which both
re-verify every cached snapshot.

    bench/catalog_bench.py [--quarn build/quarn] [--repos 16] [--packages 512]
                           [--total 4194304] [--runs 10]

Run with Debian's /usr/bin/python3, which has PyNaCl and pytest.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import timing  # noqa: E402

support = timing.fixture_library("catalog_bench")


def build(base, repos, packages, total):
    root = support.Root(os.path.join(base, "root"))
    per_repo = [packages // repos + (1 if k < packages % repos else 0) for k in range(repos)]
    # Files per manifest chosen so that the indexes add up to about `total`.
    entry_bytes = 150
    files = max(1, total // packages // entry_bytes)
    for r, count in enumerate(per_repo):
        repository = support.Repository(os.path.join(base, f"repo{r:02d}"), f"repo{r:02d}")
        entries = []
        for k in range(count):
            name = f"pkg-{r:02d}-{k:03d}"
            listing = [{"path": f"usr/share/{name}/f{j:03d}", "type": "file", "size": 1,
                        "sha256": hashlib.sha256(f"{name}{j}".encode()).hexdigest(),
                        "mode": 0o644, "config": False} for j in range(files)]
            manifest = support.manifest(
                name, description=f"package {name} for the catalogue benchmark", files=listing)
            # Only listed: no command of this benchmark downloads an archive.
            digest = hashlib.sha256(name.encode()).hexdigest()
            entries.append({"manifest": manifest, "sha256": digest, "size": 4096,
                            "url": f"packages/{digest}.spkg"})
        repository.publish(1, entries)
        support.configure(root, repository, priority=r)
    return str(root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarn", default=os.path.join(HERE, "..", "build", "quarn"))
    parser.add_argument("--repos", type=int, default=16)
    parser.add_argument("--packages", type=int, default=512)
    parser.add_argument("--total", type=int, default=4194304)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as base:
        root = build(base, args.repos, args.packages, args.total)
        subprocess.run([args.quarn, "--root", root, "update"], check=True,
                       stderr=subprocess.DEVNULL)
        size = sum(os.path.getsize(os.path.join(dp, f))
                   for dp, _, fs in os.walk(os.path.join(root, "var/cache/quarn"))
                   for f in fs if f == "index.json")
        ls = timing.best([args.quarn, "--root", root, "ls"], args.runs)
        search = timing.best([args.quarn, "--root", root, "search", "x"], args.runs)
    print(f"repositories={args.repos} packages={args.packages} index_bytes={size}")
    print(f"quarn ls:       {ls * 1000:.1f} ms")
    print(f"quarn search x: {search * 1000:.1f} ms")


if __name__ == "__main__":
    main()
