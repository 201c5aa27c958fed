#!/usr/bin/env python3
"""Times quarn's archive reader against `tar -xf` on the same archives.

Builds, with Python's tarfile, two workloads of 100 MiB each and their index
manifests:

  many    10,000 files of about 10 KiB. A manifest lists at most 512 entries,
          so the files come as 20 packages of 500 files (plus 11 directories
          each), all extracted in one run of the driver, against 20 runs of
          tar one after the other.
  single  one package holding one 100 MiB file.

Then, a few times in turn, it extracts each workload into fresh directories
with bench/extract_driver (quarn's extract: every member checked against the
manifest, every file hashed, written and fsynced one by one), with
extract_driver --no-sync (the same without the fsyncs, as the transaction
engine stages when it flushes in batches), and with `tar -xf` (no hashing,
no fsync). It prints the best wall-clock time of each and the ratios to tar.
Outputs are deleted and the file systems synced between timed runs, untimed.

Run it on a real disk: on tmpfs an fsync costs nothing. --dir defaults to the
system's temporary directory; the script prints the file system type.

    cmake -S . -B build-bench -G Ninja -DQUARN_BENCH=ON -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench --target extract_driver
    bench/extract_bench.py [--driver build-bench/extract_driver] [--dir /tmp] [--runs 3]
"""
import argparse
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024


def manifest(name, entries):
    return {"format": 1, "name": name, "version": "1.0.0-r1", "description": "bench",
            "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1", "depends": [],
            "conflicts": [],
            "files": [{"path": path, "type": "file" if data is not None else "directory",
                       "size": len(data or b""), "sha256": hashlib.sha256(data or b"").hexdigest(),
                       "mode": 0o644 if data is not None else 0o755, "config": False}
                      for path, data in entries]}


def write_package(directory, name, entries):
    """Writes name.spkg and name.json; entries are (path, data or None for a
    directory). Returns the two paths."""
    m = manifest(name, entries)
    text = json.dumps(m, separators=(",", ":")).encode()
    archive = os.path.join(directory, name + ".spkg")
    with open(archive, "wb") as f, tarfile.open(fileobj=f, mode="w",
                                                format=tarfile.USTAR_FORMAT) as tar:
        def add(path, data, kind, mode):
            info = tarfile.TarInfo(path)
            info.type, info.mode, info.size, info.mtime = kind, mode, len(data), 1700000000
            info.uname = info.gname = "root"
            tar.addfile(info, io.BytesIO(data) if data else None)

        add("manifest.json", text, tarfile.REGTYPE, 0o644)
        for path, data in entries:
            if data is None:
                add("payload/" + path, b"", tarfile.DIRTYPE, 0o755)
            else:
                add("payload/" + path, data, tarfile.REGTYPE, 0o644)
    index = os.path.join(directory, name + ".json")
    with open(index, "wb") as f:
        f.write(text)
    return index, archive


def build(directory):
    rng = random.Random(11)
    many = []
    files, total, packages, per_package = 10000, 100 * MIB, 20, 500
    for p in range(packages):
        base = f"usr/share/bench{p:02d}"
        entries = [(base, None)] + [(f"{base}/d{d}", None) for d in range(10)]
        for j in range(per_package):
            k = p * per_package + j
            size = total // files + (1 if k < total % files else 0)
            entries.append((f"{base}/d{j // 50}/f{j:03d}", rng.randbytes(size)))
        many.append(write_package(directory, f"many{p:02d}", entries))
    single = [write_package(directory, "single",
                            [("usr/share/big", None), ("usr/share/big/data",
                                                       rng.randbytes(100 * MIB))])]
    return {"many": (many, files), "single": (single, 1)}


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed: {result.stderr.decode()}")
    return elapsed


def count_files(top):
    return sum(len(names) for _, _, names in os.walk(top))


def run(packages, expected, out, driver, runs):
    best = {"quarn": None, "quarn --no-sync": None, "tar -xf": None}
    for _ in range(runs):
        for label in best:
            if os.path.exists(out):
                shutil.rmtree(out)
            os.makedirs(out)
            os.sync()
            if label.startswith("quarn"):
                command = [driver] + (["--no-sync"] if label.endswith("no-sync") else [])
                for k, (index, archive) in enumerate(packages):
                    command += [index, archive, os.path.join(out, f"pkg{k}")]
            else:
                script = []
                for k, (_, archive) in enumerate(packages):
                    os.makedirs(os.path.join(out, f"pkg{k}"))
                    script.append(f"tar -xf '{archive}' -C '{out}/pkg{k}'")
                command = ["sh", "-c", " && ".join(script)]
            elapsed = timed(command)
            # Each staged file and each file tar extracts is one file; tar also
            # writes the manifest of each package.
            found = count_files(out) - (len(packages) if label == "tar -xf" else 0)
            if found != expected:
                sys.exit(f"{label}: {found} files extracted, expected {expected}")
            best[label] = elapsed if best[label] is None else min(best[label], elapsed)
    shutil.rmtree(out)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", default=os.path.join(HERE, "..", "build-bench",
                                                         "extract_driver"))
    parser.add_argument("--dir", default=tempfile.gettempdir(),
                        help="where archives and outputs go (use a real disk)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    driver = os.path.abspath(args.driver)
    fstype = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", args.dir],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    print(f"directory {args.dir} on {fstype}" +
          (" (tmpfs: fsync costs nothing here)" if fstype == "tmpfs" else ""))
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="quarn-extract-bench-") as work:
        workloads = build(work)
        for name, (packages, expected) in workloads.items():
            size = sum(os.path.getsize(a) for _, a in packages)
            best = run(packages, expected, os.path.join(work, "out"), driver, args.runs)
            print(f"{name}: {len(packages)} archive(s), {expected} files, "
                  f"{size / MIB:.1f} MiB of archives, best of {args.runs}")
            tar = best["tar -xf"]
            for label, seconds in best.items():
                ratio = "" if label == "tar -xf" else f"   ratio to tar {seconds / tar:.2f}"
                print(f"  {label:16s} {seconds:7.3f} s{ratio}")


if __name__ == "__main__":
    main()
