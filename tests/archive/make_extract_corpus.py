#!/usr/bin/env python3
"""Seed corpus of the archive reader's fuzz target (fuzz/extract_fuzz.cc).

    make_extract_corpus.py [OUTDIR]     (default: fuzz/corpus/extract)

Writes a few archives for the fuzz target's fixed index record, made with
Python's tarfile and GNU tar: valid ones in several member orders and path
forms, and damaged copies that stop at different checks. Files are named by
the SHA-1 of their content, as libFuzzer names what it adds.
"""
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

BLOCK = 512
HERE = os.path.dirname(os.path.abspath(__file__))

# (path, data, mode, directory): the files list of the fuzz target's record.
FILES = [("usr/share/fz", b"", 0o755, True), ("usr/share/fz/a", b"a\n", 0o644, False),
         ("bin/fz", b"#!/bin/sh\n", 0o755, False)]
MANIFEST = {
    "format": 1, "name": "fz", "version": "1.0.0-r1", "description": "fuzz", "kind": "tool",
    "arch": "x86_64", "abi": "talvenix-x86_64-v1", "depends": [], "conflicts": [],
    "files": [{"path": p, "type": "directory" if d else "file", "size": len(data),
               "sha256": hashlib.sha256(data).hexdigest(), "mode": mode, "config": False}
              for p, data, mode, d in FILES]}
TEXT = json.dumps(MANIFEST, separators=(",", ":")).encode()


def member(name, data=b"", mode=0o644, type=tarfile.REGTYPE, **attrs):
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.type, info.mtime = len(data), mode, type, 1700000000
    for key, value in attrs.items():
        setattr(info, key, value)
    return info, data


def payload(k, **attrs):
    path, data, mode, directory = FILES[k]
    kind = tarfile.DIRTYPE if directory else tarfile.REGTYPE
    return member("payload/" + path, data, type=kind, **{"mode": mode, **attrs})


def write_tar(members, end_blocks=2):
    """tarfile's archive, cut to `end_blocks` zero blocks after the members."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data else None)
    data = bytearray(out.getvalue())
    end = sum(BLOCK + (len(d) + BLOCK - 1) // BLOCK * BLOCK for _, d in members)
    return data[:end + end_blocks * BLOCK]


def gnu_tar():
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "manifest.json"), "wb") as f:
            f.write(TEXT)
        os.chmod(os.path.join(tree, "manifest.json"), 0o644)
        for path, data, mode, directory in FILES:
            full = os.path.join(tree, "payload", path)
            if directory:
                os.makedirs(full, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(data)
            os.chmod(full, mode)
        names = ["manifest.json"] + ["payload/" + p for p, _, _, _ in FILES]
        result = subprocess.run(
            ["tar", "--format=ustar", "--owner=0", "--group=0", "--numeric-owner",
             "--no-recursion", "--mtime=@1700000000", "-cf", "-", "-C", tree] + names,
            stdout=subprocess.PIPE, check=True)
        data = result.stdout
    end = len(data.rstrip(b"\0"))
    return data[:(end + BLOCK - 1) // BLOCK * BLOCK + 2 * BLOCK]


def seal(archive, offset):
    archive[offset + 148:offset + 156] = b" " * 8
    archive[offset + 148:offset + 156] = b"%06o\0 " % sum(archive[offset:offset + BLOCK])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "fuzz", "corpus",
                                                             "extract")
    os.makedirs(out, exist_ok=True)
    manifest = member("manifest.json", TEXT)
    seeds = [
        write_tar([manifest, payload(0), payload(1), payload(2)]),
        write_tar([manifest, payload(2), payload(1), payload(0)], end_blocks=3),
        gnu_tar(),
    ]
    # Prefix and name split by hand; directory name without its "/".
    split = write_tar([manifest, payload(0), payload(1), payload(2)])
    a = 2 * BLOCK + (len(TEXT) + BLOCK - 1) // BLOCK * BLOCK
    split[a:a + 100] = b"fz/a".ljust(100, b"\0")
    split[a + 345:a + 500] = b"payload/usr/share".ljust(155, b"\0")
    seal(split, a)
    d = a - BLOCK
    split[d:d + 100] = b"payload/usr/share/fz".ljust(100, b"\0")
    seal(split, d)
    seeds.append(split)

    damaged = bytearray(seeds[0])
    damaged[a + 148] ^= 1  # checksum of the member for "a"
    seeds.append(damaged)
    padded = bytearray(seeds[0])
    padded[a + BLOCK + 2] = ord("x")  # padding after "a\n"
    seeds.append(padded)
    seeds.append(write_tar([manifest, payload(0), payload(1)]))  # bin/fz missing
    seeds.append(write_tar([manifest, payload(0), payload(1),
                            member("payload/bin/fz", type=tarfile.SYMTYPE, linkname="/bin/sh")]))

    for seed in seeds:
        with open(os.path.join(out, hashlib.sha1(seed).hexdigest()), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
