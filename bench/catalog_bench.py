#!/usr/bin/env python3
"""Times the catalogue commands over a full set of signed repositories.

Builds REPOS file:// repositories offering PACKAGES packages in all, with
manifests padded to about TOTAL bytes of indexes (signed with PyNaCl), runs
`quarn update` once, then times `quarn ls` and `quarn search x`, which both
re-verify every cached snapshot.

    bench/catalog_bench.py [--quarn build/quarn] [--repos 16] [--packages 512]
                           [--total 4194304] [--runs 10]

Run with Debian's /usr/bin/python3, which has PyNaCl.
"""
import argparse
import hashlib
import json
import os
import subprocess
import tempfile
import time

from nacl.signing import SigningKey

from timing import best

HERE = os.path.dirname(os.path.abspath(__file__))


def build(base, repos, packages, total):
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "etc/quarn/repos"))
    os.makedirs(os.path.join(root, "etc/quarn/keys"))
    per_repo = [packages // repos + (1 if k < packages % repos else 0) for k in range(repos)]
    # Files per manifest chosen so that the indexes add up to about `total`.
    entry_bytes = 150
    files = max(1, total // packages // entry_bytes)
    now = int(time.time())
    for r, count in enumerate(per_repo):
        rid = f"repo{r:02d}"
        repo = os.path.join(base, rid)
        os.makedirs(os.path.join(repo, "snapshots/1"))
        key = SigningKey(hashlib.sha256(rid.encode()).digest())
        entries = []
        for k in range(count):
            name = f"pkg-{r:02d}-{k:03d}"
            listing = [{"path": f"usr/share/{name}/f{j:03d}", "type": "file", "size": 1,
                        "sha256": hashlib.sha256(f"{name}{j}".encode()).hexdigest(),
                        "mode": 0o644, "config": False} for j in range(files)]
            manifest = {"format": 1, "name": name, "version": "1.0.0-r1",
                        "description": f"package {name} for the catalogue benchmark",
                        "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1",
                        "depends": [], "conflicts": [], "files": listing}
            digest = hashlib.sha256(name.encode()).hexdigest()
            entries.append({"manifest": manifest, "sha256": digest, "size": 4096,
                            "url": f"packages/{digest}.spkg"})
        index = json.dumps({"format": 1, "repo": rid, "generation": 1, "created": now,
                            "expires": now + 86400, "packages": entries},
                           separators=(",", ":")).encode()
        with open(os.path.join(repo, "snapshots/1/index.json"), "wb") as f:
            f.write(index)
        with open(os.path.join(repo, "snapshots/1/index.sig"), "w") as f:
            f.write(key.sign(index).signature.hex())
        with open(os.path.join(repo, "current.json"), "w") as f:
            f.write('{"format":1,"generation":1}')
        config = {"enabled": True, "official": False, "id": rid, "url": "file://" + repo,
                  "key": rid, "prefix": "", "priority": r, "min_generation": 0}
        with open(os.path.join(root, f"etc/quarn/repos/{rid}.json"), "w") as f:
            json.dump(config, f)
        with open(os.path.join(root, f"etc/quarn/keys/{rid}.pub"), "w") as f:
            f.write(key.verify_key.encode().hex() + "\n")
    return root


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
        ls = best([args.quarn, "--root", root, "ls"], args.runs)
        search = best([args.quarn, "--root", root, "search", "x"], args.runs)
    print(f"repositories={args.repos} packages={args.packages} index_bytes={size}")
    print(f"quarn ls:       {ls * 1000:.1f} ms")
    print(f"quarn search x: {search * 1000:.1f} ms")


if __name__ == "__main__":
    main()
