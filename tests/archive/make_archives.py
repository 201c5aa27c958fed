#!/usr/bin/env python3
"""Package archive fixtures for the archive reader's unit tests.

    make_archives.py OUTDIR

Every archive is written by an independent tar writer, Python's tarfile in
USTAR form or GNU tar, and the refused ones are then damaged by editing the
bytes of one header field, member or block. For each case NAME, OUTDIR gets

  NAME.spkg   the archive
  NAME.json   the index record and what extract must make of it:
              {"manifest": {...}, "size": N, "contents": ["<hex>", ...],
               "outcome": "ok"}
              or the same with "outcome": "fail" and "message": "<text>".

"manifest" is the manifest object of the signed index entry and "size" the
archive size the index gives (the archive's length unless the case is about
the length). "contents" holds the data of each files entry in list order:
what the staged file of a regular-file entry must hold, for a successful call
or whenever a failed one left it behind.

An edit of a header field recomputes the header checksum (written as six
digits, a NUL and a space, as tarfile and GNU tar write it) unless the case is
about the checksum.
"""
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tarfile
import tempfile

BLOCK = 512
MANIFEST_LIMIT = 4194304
ARCHIVE_LIMIT = 134217728
MTIME = 1700000000

# Header fields: offset and width.
FIELDS = {
    "name": (0, 100), "mode": (100, 8), "uid": (108, 8), "gid": (116, 8), "size": (124, 12),
    "mtime": (136, 12), "chksum": (148, 8), "typeflag": (156, 1), "linkname": (157, 100),
    "magic": (257, 6), "version": (263, 2), "uname": (265, 32), "gname": (297, 32),
    "devmajor": (329, 8), "devminor": (337, 8), "prefix": (345, 155), "rest": (500, 12),
}


class Entry:
    """One files entry of a manifest with the data its member carries."""

    def __init__(self, path, data=b"", mode=0o644, directory=False, config=False):
        self.path, self.data, self.mode = path, data, mode
        self.directory, self.config = directory, config

    def record(self):
        return {"path": self.path, "type": "directory" if self.directory else "file",
                "size": len(self.data), "sha256": hashlib.sha256(self.data).hexdigest(),
                "mode": self.mode, "config": self.config}


def manifest(entries, **changes):
    m = {"format": 1, "name": "hello", "version": "1.2.0-r3", "description": "Greets the world",
         "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1",
         "depends": ["libc >=2.0.0-r0"], "conflicts": ["hello-legacy"],
         "files": [e.record() for e in entries]}
    m.update(changes)
    return m


def compact(m):
    return json.dumps(m, separators=(",", ":"))


# ---- writers ----

def member(name, data=b"", mode=0o644, type=tarfile.REGTYPE, **attrs):
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.type, info.mtime = len(data), mode, type, MTIME
    info.uname = info.gname = "root"
    for key, value in attrs.items():
        setattr(info, key, value)
    return info, data


def payload(entry, **attrs):
    kind = tarfile.DIRTYPE if entry.directory else tarfile.REGTYPE
    return member("payload/" + entry.path, entry.data, type=kind, **{"mode": entry.mode, **attrs})


def manifest_member(m, text=None):
    return member("manifest.json", (compact(m) if text is None else text).encode())


def write_tar(members, format=tarfile.USTAR_FORMAT):
    """The archive tarfile writes: members, two zero blocks, record padding."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=format) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data else None)
    return bytearray(out.getvalue())


def gnu_tar(m, order, format):
    """The archive GNU tar writes for a tree holding manifest.json and the
    payload, members named one by one in the given order."""
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "manifest.json"), "w") as f:
            f.write(compact(m))
        os.chmod(os.path.join(tree, "manifest.json"), 0o644)
        for e in order:
            full = os.path.join(tree, "payload", e.path)
            if e.directory:
                os.makedirs(full, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(e.data)
            os.chmod(full, e.mode)
        names = ["manifest.json"] + ["payload/" + e.path for e in order]
        result = subprocess.run(
            ["tar", "--format=" + format, "--owner=0", "--group=0", "--numeric-owner",
             "--no-recursion", "--mtime=@%d" % MTIME, "-cf", "-", "-C", tree] + names,
            stdout=subprocess.PIPE, check=True, env=dict(os.environ, LC_ALL="C"))
        return bytearray(result.stdout)


# ---- byte edits ----

def headers(archive):
    """(offset, path, size) of each header block before the first zero block."""
    out, offset = [], 0
    while offset + BLOCK <= len(archive) and any(archive[offset:offset + BLOCK]):
        h = bytes(archive[offset:offset + BLOCK])
        name = h[0:100].split(b"\0")[0].decode("latin-1")
        prefix = h[345:500].split(b"\0")[0].decode("latin-1")
        size = int(h[124:136].strip(b"\0 ") or b"0", 8)
        out.append((offset, prefix + "/" + name if prefix else name, size))
        offset += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return out


def find(archive, path, nth=0):
    hits = [o for o, p, _ in headers(archive) if p.rstrip("/") == path]
    return hits[nth]


def end_marker(archive):
    offset, _, size = headers(archive)[-1]
    return offset + BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK


def data_offset(archive, path):
    return find(archive, path) + BLOCK


def checksum(header, signed=False):
    h = bytearray(header)
    h[148:156] = b" " * 8
    return sum(b - 256 if signed and b > 127 else b for b in h)


def seal(archive, offset, form=b"%06o\0 ", signed=False):
    archive[offset + 148:offset + 156] = form % checksum(archive[offset:offset + BLOCK], signed)


def edit(archive, path, seal_header=True, nth=0, **fields):
    """Sets header fields of the member at `path` (bytes padded with NULs to
    the field width) and recomputes its checksum unless told not to."""
    offset = find(archive, path, nth)
    for field, value in fields.items():
        start, width = FIELDS[field]
        value = value.encode("latin-1") if isinstance(value, str) else value
        assert len(value) <= width, (field, value)
        archive[offset + start:offset + start + width] = value.ljust(width, b"\0")
    if seal_header:
        seal(archive, offset)
    return archive


def every_header(archive, change):
    for offset, _, _ in headers(archive):
        change(archive, offset)
    return archive


def poke(archive, offset, value):
    archive[offset:offset + len(value)] = value
    return archive


# ---- the package used by most cases ----

rng = random.Random(20240611)
DIR = Entry("usr/share/hello", mode=0o755, directory=True)
GREETING = Entry("usr/share/hello/greeting", b"hello\n")
PROGRAM = Entry("bin/hello", b"#!/bin/sh\necho hello\n", 0o755)
EMPTY = Entry("usr/share/hello/empty", b"", 0o600)
BIG = Entry("usr/share/hello/big", rng.randbytes(16 * 1024 + 300), 0o444)  # over 16 KiB
ALIGNED = Entry("usr/share/hello/aligned", rng.randbytes(2 * BLOCK), 0o777)  # no padding
CONFIG = Entry("etc/hello.conf", b"greeting=hello\n", 0o640, config=True)
ENTRIES = [DIR, GREETING, PROGRAM, EMPTY, BIG, ALIGNED, CONFIG]
# The archive lists the payload in another order than the manifest, with the
# directory after a file that is not inside it.
ORDER = [PROGRAM, DIR, GREETING, BIG, EMPTY, CONFIG, ALIGNED]
MANIFEST = manifest(ENTRIES)

G = "payload/" + GREETING.path
D = "payload/" + DIR.path


def base(order=ORDER, m=MANIFEST, **attrs):
    return write_tar([manifest_member(m)] + [payload(e, **attrs) for e in order])


def without(*gone):
    return [e for e in ORDER if e not in gone]


def replace(old, new):
    return [new if e is old else e for e in ORDER]


class Cases:
    def __init__(self, out):
        self.out = out
        self.names = set()

    def add(self, name, archive, message=None, entries=ENTRIES, m=MANIFEST, size=None,
            sparse=None):
        assert name not in self.names, name
        self.names.add(name)
        spkg = os.path.join(self.out, name + ".spkg")
        if sparse is None:
            with open(spkg, "wb") as f:
                f.write(archive)
            length = len(archive)
        else:  # a sparse file of zero bytes, taking no room on disk
            with open(spkg, "wb") as f:
                f.truncate(sparse)
            length = sparse
        assert m["files"] == [e.record() for e in entries], name
        record = {"manifest": m, "size": length if size is None else size,
                  "contents": [e.data.hex() for e in entries],
                  "outcome": "ok" if message is None else "fail"}
        if message is not None:
            record["message"] = message
        with open(os.path.join(self.out, name + ".json"), "w") as f:
            json.dump(record, f, separators=(",", ":"))


def accepted(c):
    # Independent writers.
    c.add("tarfile_ustar", base())
    c.add("tarfile_empty_owner_names", base(uname="", gname=""))
    c.add("gnu_tar_ustar", gnu_tar(MANIFEST, ORDER, "ustar"))

    # Checksum forms: the octal rules apply to chksum as to any number.
    forms = {"six_digits_nul_space": b"%06o\0 ", "seven_digits_nul": b"%07o\0",
             "seven_digits_space": b"%07o ", "blank_around_digits": b" %06o ",
             "digits_to_last_byte": b"%08o", "leading_nuls": b"\0\0%06o"}
    for label, form in forms.items():
        c.add("checksum_" + label, every_header(base(), lambda a, o, f=form: seal(a, o, f)))
    # Header bytes above 127 count as unsigned values.
    c.add("checksum_unsigned_bytes", edit(base(), G, rest=b"\xff" * 12))

    # Number fields: blanks, NULs, digits to the last byte.
    c.add("uid_all_blank_gid_all_nul",
          every_header(base(), lambda a, o: (poke(a, o + 108, b" " * 8),
                                             poke(a, o + 116, b"\0" * 8), seal(a, o))))
    c.add("mode_digits_to_last_byte", edit(base(), G, mode="00000644"))
    c.add("size_leading_nuls", edit(base(), G, size=b"\0" * 10 + b"6 "))
    # Fields that are not interpreted may hold anything.
    c.add("uninterpreted_fields", edit(
        base(), G, mtime="not a time!!", linkname="/etc/passwd", version="zz",
        uname="\xfe" * 32, gname="nobody", devmajor="garbage!", devminor="\x01" * 8,
        rest="\x7f" * 12))

    # End marker: exactly two zero blocks, or many.
    plain = base()
    c.add("end_marker_two_blocks", plain[:end_marker(plain) + 2 * BLOCK])
    c.add("end_marker_many_blocks", base() + bytes(40 * BLOCK))

    # The archive's manifest may differ in description, white space and
    # member order.
    reordered = dict(reversed(list(manifest(ENTRIES, description="Another text").items())))
    c.add("manifest_description_differs",
          write_tar([manifest_member(reordered, json.dumps(reordered, indent=1))] +
                    [payload(e) for e in ORDER]))
    # A manifest of exactly the largest size (white space after the object).
    text = compact(MANIFEST)
    c.add("manifest_largest", write_tar([manifest_member(MANIFEST, text.ljust(MANIFEST_LIMIT))] +
                                        [payload(e) for e in ORDER]))

    # Directory members with and without the trailing "/" tarfile writes.
    c.add("directory_without_slash", edit(base(), D, name=D))

    # A directory member may carry data; it is checked, never staged.
    data_dir = Entry("usr/share/hello", b"abcde", 0o755, directory=True)
    entries = [data_dir] + ENTRIES[1:]
    c.add("directory_with_data", base(replace(DIR, data_dir), manifest(entries)), entries=entries,
          m=manifest(entries))

    # Paths split into prefix and name: by tarfile for long paths, and by hand.
    long_dir = Entry("usr/share/hello/" + "d" * 90, mode=0o750, directory=True)
    long_file = Entry(long_dir.path + "/" + "f" * 60, b"deep\n", 0o600)
    entries = ENTRIES + [long_dir, long_file]
    m = manifest(entries)
    archive = write_tar([manifest_member(m)] + [payload(e, uname="", gname="")
                                                for e in ORDER + [long_file, long_dir]])
    assert archive[find(archive, "payload/" + long_file.path) + 345] != 0
    assert archive[find(archive, "payload/" + long_dir.path) + 345] != 0
    c.add("prefix_long_paths", archive, entries=entries, m=m)
    c.add("prefix_split_by_hand",
          edit(base(), G, name="hello/greeting", prefix="payload/usr/share"))


def refused(c):
    plain = base()
    n = len(plain)

    # Length.
    c.add("length_one_block_longer", base(), "archive length mismatch", size=n + BLOCK)
    c.add("length_one_block_shorter", base(), "archive length mismatch", size=n - BLOCK)
    c.add("length_not_block_multiple", base() + b"\0", "archive length mismatch")
    c.add("length_over_limit", None,
          "invalid or oversized file " + os.path.join(c.out, "length_over_limit.spkg"),
          sparse=ARCHIVE_LIMIT + BLOCK)
    c.add("length_at_limit_all_zero", None, "incomplete archive", sparse=ARCHIVE_LIMIT)

    # Checksum.
    def off_by(delta, path):
        a = base()
        o = find(a, path)
        a[o + 148:o + 156] = b"%06o\0 " % (checksum(a[o:o + BLOCK]) + delta)
        return a

    c.add("checksum_wrong_manifest", off_by(1, "manifest.json"), "tar checksum mismatch")
    c.add("checksum_wrong_payload", off_by(-1, "payload/" + BIG.path), "tar checksum mismatch")
    a = edit(base(), G, rest=b"\xff" * 12, seal_header=False)
    seal(a, find(a, G), signed=True)
    c.add("checksum_signed_bytes", a, "tar checksum mismatch")
    c.add("checksum_not_octal", edit(base(), G, seal_header=False, chksum="012x45\0 "),
          "invalid tar number")

    # Magic: the older GNU form, by both writers and by hand.
    c.add("gnu_tar_gnu_form", gnu_tar(MANIFEST, ORDER, "gnu"), "only USTAR packages are accepted")
    c.add("tarfile_gnu_form", write_tar([manifest_member(MANIFEST)] + [payload(e) for e in ORDER],
                                        tarfile.GNU_FORMAT), "only USTAR packages are accepted")
    c.add("magic_gnu_on_payload", edit(base(), G, magic="ustar ", version=" \0"),
          "only USTAR packages are accepted")
    c.add("magic_upper_case", edit(base(), G, magic="USTAR\0"), "only USTAR packages are accepted")

    # Numbers.
    c.add("size_digit_8", edit(base(), G, size="00000000008"), "invalid tar number")
    c.add("size_digits_space_digit", edit(base(), G, size="0000000 0006"),
          "invalid tar number padding")
    c.add("size_base_256", edit(base(), G, size=b"\x80" + b"\0" * 10 + b"\x06"),
          "invalid tar number")
    c.add("mode_digit_9", edit(base(), G, mode="0000694"), "invalid tar number")
    c.add("uid_digit_8", edit(base(), G, uid="0000008"), "invalid tar number")
    c.add("gid_letter", edit(base(), G, gid="000000a"), "invalid tar number")

    # Metadata bounds.
    o = find(plain, G)
    left = n - o - BLOCK
    c.add("size_beyond_archive", edit(base(), G, size="%011o" % (left + 1)),
          "invalid tar metadata")
    # Exactly the bytes left is within bounds; it then differs from the entry.
    c.add("size_to_archive_end", edit(base(), G, size="%011o" % left), "payload metadata mismatch")
    c.add("size_over_member_limit", edit(base(), G, size="%011o" % (ARCHIVE_LIMIT + 1)),
          "invalid tar metadata")
    setuid = write_tar([manifest_member(MANIFEST)] +
                       [payload(e, mode=0o4755) if e is PROGRAM else payload(e) for e in ORDER])
    c.add("mode_set_user_id", setuid, "invalid tar metadata")
    c.add("mode_set_group_id", edit(base(), D, mode="0002755"), "invalid tar metadata")
    c.add("mode_sticky", edit(base(), G, mode="0001644"), "invalid tar metadata")
    c.add("mode_sticky_alone", edit(base(), G, mode="0001000"), "invalid tar metadata")
    c.add("uid_nonzero", write_tar([member("manifest.json", compact(MANIFEST).encode(), uid=1000)]
                                   + [payload(e) for e in ORDER]), "invalid tar metadata")
    c.add("gid_nonzero", write_tar([manifest_member(MANIFEST)] +
                                   [payload(e, gid=100) if e is GREETING else payload(e)
                                    for e in ORDER]), "invalid tar metadata")

    # Unterminated texts: a 100-byte name is valid USTAR but refused.
    long_name = Entry("usr/share/hello/" + "n" * 76, b"long name\n")
    entries = ENTRIES + [long_name]
    m = manifest(entries)
    archive = write_tar([manifest_member(m)] + [payload(e) for e in ORDER + [long_name]])
    assert 0 not in archive[find(archive, "payload/" + long_name.path):][:100]
    c.add("name_100_bytes", archive, "unterminated tar path", entries=entries, m=m)
    c.add("prefix_155_bytes", edit(base(), G, prefix="p" * 155), "unterminated tar path")

    # Types other than regular file and directory.
    def typed(kind, **attrs):
        return write_tar([manifest_member(MANIFEST)] +
                         [member(G, type=kind, **attrs) if e is GREETING else payload(e)
                          for e in ORDER])

    c.add("type_symbolic_link", typed(tarfile.SYMTYPE, linkname="/etc/passwd"),
          "links/devices/PAX records are forbidden")
    c.add("type_hard_link", typed(tarfile.LNKTYPE, linkname="payload/bin/hello"),
          "links/devices/PAX records are forbidden")
    c.add("type_character_device", typed(tarfile.CHRTYPE, devmajor=1, devminor=3),
          "links/devices/PAX records are forbidden")
    c.add("type_fifo", typed(tarfile.FIFOTYPE), "links/devices/PAX records are forbidden")
    pax = write_tar([manifest_member(MANIFEST)] +
                    [payload(e, pax_headers={"comment": "x"}) if e is GREETING else payload(e)
                     for e in ORDER], tarfile.PAX_FORMAT)
    assert any(pax[o + 156] == ord("x") for o, _, _ in headers(pax))
    c.add("type_pax_header", pax, "links/devices/PAX records are forbidden")
    for flag in "4", "7", "g", "L", "K", "S":
        c.add("type_flag_" + flag, edit(base(), G, typeflag=flag),
              "links/devices/PAX records are forbidden")

    # Unsafe paths, as the whole name field (prefix empty).
    unsafe = {
        "dotdot": "payload/usr/share/hello/../hello/greeting",
        "dot": "payload/usr/share/./hello/greeting",
        "empty_component": "payload//usr/share/hello/greeting",
        "absolute": "/payload/usr/share/hello/greeting",
        "file_trailing_slash": G + "/",
        "space": "payload/usr/share/hello/gr eeting",
        "backslash": "payload/usr/share/hello/gr\\eeting",
        "quote": 'payload/usr/share/hello/gr"eeting',
        "tab": "payload/usr/share/hello/gr\teeting",
        "delete": "payload/usr/share/hello/gr\x7feeting",
        "non_ascii": "payload/usr/share/hello/gr\xc3\xa9eting",
        "empty": "",
    }
    for label, name in unsafe.items():
        c.add("unsafe_" + label, edit(base(), G, name=name), "unsafe tar path")
    c.add("unsafe_tarfile_dotdot",
          write_tar([manifest_member(MANIFEST), member("payload/../../etc/passwd", b"root::0:0\n")]
                    + [payload(e) for e in ORDER]), "unsafe tar path")
    # Only one trailing "/" of a directory goes.
    c.add("unsafe_directory_two_slashes", edit(base(), D, name=D + "//"), "unsafe tar path")
    c.add("unsafe_prefix_ends_in_slash",
          edit(base(), G, name="hello/greeting", prefix="payload/usr/share/"), "unsafe tar path")

    # The manifest member.
    c.add("manifest_second", write_tar([manifest_member(MANIFEST), payload(PROGRAM),
                                        manifest_member(MANIFEST)] +
                                       [payload(e) for e in ORDER[1:]]),
          "manifest must be the first regular tar member")
    c.add("manifest_twice", write_tar([manifest_member(MANIFEST), manifest_member(MANIFEST)] +
                                      [payload(e) for e in ORDER]),
          "manifest must be the first regular tar member")
    c.add("manifest_directory", write_tar([member("manifest.json", type=tarfile.DIRTYPE,
                                                  mode=0o755)] +
                                          [payload(e) for e in ORDER]),
          "manifest must be the first regular tar member")
    text = compact(MANIFEST)
    c.add("manifest_over_limit",
          write_tar([manifest_member(MANIFEST, text.ljust(MANIFEST_LIMIT + 1))] +
                    [payload(e) for e in ORDER]),
          "manifest must be the first regular tar member")
    c.add("manifest_invalid_json",
          write_tar([manifest_member(MANIFEST, text[:-1])] + [payload(e) for e in ORDER]),
          "invalid or overly complex JSON")
    c.add("manifest_duplicate_key",
          write_tar([manifest_member(MANIFEST, '{"name":"hello",' + text[1:])] +
                    [payload(e) for e in ORDER]),
          "duplicate JSON field name")
    c.add("manifest_unknown_key",
          write_tar([manifest_member(manifest(ENTRIES, signed=True))] +
                    [payload(e) for e in ORDER]),
          "unsupported field signed")
    other = Entry(GREETING.path, b"other\n")
    for label, changed in {
        "file_digest": manifest(replace_in(ENTRIES, GREETING, other)),
        "file_order": manifest([DIR, PROGRAM, GREETING] + ENTRIES[3:]),
        "file_mode": manifest(replace_in(ENTRIES, GREETING, Entry(GREETING.path, b"hello\n",
                                                                  0o600))),
        "version": manifest(ENTRIES, version="1.2.0-r4"),
        "depends": manifest(ENTRIES, depends=["libc >=2.1.0-r0"]),
        "conflicts": manifest(ENTRIES, conflicts=[]),
    }.items():
        c.add("manifest_differs_in_" + label,
              write_tar([manifest_member(changed)] + [payload(e) for e in ORDER]),
              "manifest does not match signed index")

    # Members other than the declared payload.
    c.add("payload_first", write_tar([payload(GREETING), manifest_member(MANIFEST)] +
                                     [payload(e) for e in without(GREETING)]),
          "unexpected tar member")
    c.add("outside_payload",
          write_tar([manifest_member(MANIFEST)] +
                    [member(GREETING.path, GREETING.data) if e is GREETING else payload(e)
                     for e in ORDER]),
          "unexpected tar member")
    c.add("payload_sibling", edit(base(), G, name="payloads/" + GREETING.path),
          "unexpected tar member")
    c.add("payload_directory_itself",
          write_tar([manifest_member(MANIFEST), member("payload", type=tarfile.DIRTYPE,
                                                       mode=0o755)] +
                    [payload(e) for e in ORDER]),
          "unexpected tar member")
    c.add("payload_as_file", write_tar([manifest_member(MANIFEST), member("payload")] +
                                       [payload(e) for e in ORDER]),
          "unexpected tar member")
    c.add("undeclared_path", write_tar([manifest_member(MANIFEST),
                                        member("payload/usr/share/hello/extra", b"x\n")] +
                                       [payload(e) for e in ORDER]),
          "undeclared or duplicate tar member")
    c.add("undeclared_case", edit(base(), G, name="payload/usr/share/hello/Greeting"),
          "undeclared or duplicate tar member")
    c.add("undeclared_parent", edit(base(), G, name="payload/usr/share/hello/greeting.d"),
          "undeclared or duplicate tar member")
    c.add("duplicate_file", base(ORDER + [GREETING]), "undeclared or duplicate tar member")
    dup = base(ORDER + [DIR])
    c.add("duplicate_directory", edit(dup, D, nth=1, name=D), "undeclared or duplicate tar member")

    c.add("missing_member", base(without(EMPTY)), "missing payload member " + EMPTY.path)
    c.add("missing_first_in_list_order", base(without(BIG, PROGRAM)),
          "missing payload member " + PROGRAM.path)
    c.add("missing_directory", base(without(DIR)), "missing payload member " + DIR.path)

    # Members that do not match their entry.
    c.add("mode_differs", base(replace(GREETING, Entry(GREETING.path, b"hello\n", 0o600))),
          "payload metadata mismatch")
    c.add("size_differs", base(replace(GREETING, Entry(GREETING.path, b"hello!\n"))),
          "payload metadata mismatch")
    c.add("file_as_directory",
          base(replace(GREETING, Entry(GREETING.path, b"hello\n", directory=True))),
          "payload metadata mismatch")
    c.add("directory_as_file", base(replace(DIR, Entry(DIR.path, mode=0o755))),
          "payload metadata mismatch")
    c.add("directory_with_undeclared_data",
          base(replace(DIR, Entry(DIR.path, b"abcde", 0o755, directory=True))),
          "payload metadata mismatch")
    c.add("content_differs", base(replace(GREETING, Entry(GREETING.path, b"jello\n"))),
          "payload SHA256 mismatch")
    data_dir = Entry(DIR.path, b"abcde", 0o755, directory=True)
    entries = [data_dir] + ENTRIES[1:]
    c.add("directory_data_differs",
          base(replace(DIR, Entry(DIR.path, b"abcdf", 0o755, directory=True)), manifest(entries)),
          "payload SHA256 mismatch", entries=entries, m=manifest(entries))

    # Padding and the end marker.
    c.add("padding_after_payload", poke(base(), data_offset(plain, G) + 6, b"x"),
          "nonzero tar padding")
    c.add("padding_last_byte", poke(base(), data_offset(plain, G) + BLOCK - 1, b"\x01"),
          "nonzero tar padding")
    assert len(compact(MANIFEST)) % BLOCK != 0
    c.add("padding_after_manifest",
          poke(base(), BLOCK + len(compact(MANIFEST)), b" "), "nonzero tar padding")
    end = end_marker(plain)
    c.add("end_marker_garbage_at_end", poke(base(), n - 1, b"\x01"), "invalid tar end marker")
    c.add("end_marker_garbage_in_second_block", poke(base(), end + BLOCK + 100, b"x"),
          "invalid tar end marker")
    # A block with one byte set is a header, not the end marker.
    c.add("end_marker_last_byte_set", poke(base(), end + BLOCK - 1, b"\x01"),
          "tar checksum mismatch")
    c.add("end_marker_one_block", plain[:end + BLOCK], "invalid tar end marker")
    c.add("end_marker_missing", plain[:end], "incomplete archive")
    c.add("only_zero_blocks", bytes(2 * BLOCK), "incomplete archive")

    # Two faults: the earlier check reports.
    c.add("order_checksum_before_magic", edit(base(), G, seal_header=False, magic="ustar "),
          "tar checksum mismatch")
    c.add("order_magic_before_numbers", edit(base(), G, magic="ustar ", size="00000000008"),
          "only USTAR packages are accepted")
    c.add("order_size_before_mode", edit(base(), G, size="0000000 0006", mode="0000694"),
          "invalid tar number padding")
    c.add("order_bounds_before_owner", edit(base(), G, mode="0004644", uid="0000008"),
          "invalid tar metadata")
    c.add("order_owner_before_path", edit(base(), G, uid="0001750", name="n" * 100),
          "invalid tar metadata")
    c.add("order_path_text_before_type", edit(base(), G, name="n" * 100, typeflag="2"),
          "unterminated tar path")
    c.add("order_type_before_safety", edit(base(), G, typeflag="2", name="payload/../x"),
          "links/devices/PAX records are forbidden")
    c.add("order_safety_before_position",
          write_tar([member("payload/../x"), manifest_member(MANIFEST)] +
                    [payload(e) for e in ORDER]), "unsafe tar path")
    c.add("order_position_before_json",
          write_tar([manifest_member(MANIFEST), manifest_member(MANIFEST, "{")] +
                    [payload(e) for e in ORDER]),
          "manifest must be the first regular tar member")
    c.add("order_position_before_lookup",
          write_tar([member("payload/usr/share/hello/extra"), manifest_member(MANIFEST)] +
                    [payload(e) for e in ORDER]), "unexpected tar member")
    c.add("order_duplicate_before_metadata",
          base(ORDER + [Entry(GREETING.path, b"jello!\n", 0o600)]),
          "undeclared or duplicate tar member")
    c.add("order_metadata_before_digest",
          base(replace(GREETING, Entry(GREETING.path, b"jello\n", 0o600))),
          "payload metadata mismatch")
    c.add("order_digest_before_padding",
          poke(base(replace(GREETING, Entry(GREETING.path, b"jello\n"))),
               data_offset(plain, G) + 6, b"x"),
          "payload SHA256 mismatch")
    # The archive ends right after a last member whose padding is dirty.
    tail = base(without(GREETING) + [GREETING])
    c.add("order_padding_before_end", poke(tail[:end_marker(tail)], end_marker(tail) - 1, b"x"),
          "nonzero tar padding")
    short = base(without(EMPTY))
    c.add("order_end_marker_before_missing", poke(short, len(short) - 1, b"x"),
          "invalid tar end marker")
    c.add("order_end_marker_before_no_member", bytes(BLOCK) + b"x" * BLOCK,
          "invalid tar end marker")
    c.add("order_length_before_checksum", off_by(1, G), "archive length mismatch", size=n + BLOCK)


# Members of a mebibyte and more, whose digests the reader works out side by
# side before its checking pass; the messages and their order must be those of
# the one-member-at-a-time pass.
LARGE = [Entry("usr/lib/hello/large%d" % i, rng.randbytes(size), 0o644)
         for i, size in enumerate([(1 << 20) + 123, 2 << 20, (1 << 20) + 3 * BLOCK + 1])]
LARGE_ENTRIES = ENTRIES + LARGE
LARGE_ORDER = [PROGRAM, LARGE[0], DIR, GREETING, LARGE[1], BIG, EMPTY, CONFIG, LARGE[2], ALIGNED]
LARGE_MANIFEST = manifest(LARGE_ENTRIES)


def large_members(c):
    def large(**attrs):
        return base(LARGE_ORDER, LARGE_MANIFEST, **attrs)

    def add(name, archive, message=None):
        c.add(name, archive, message, entries=LARGE_ENTRIES, m=LARGE_MANIFEST)

    first, second, third = ("payload/" + e.path for e in LARGE)
    plain = large()

    def flip(archive, offset):
        archive[offset] ^= 0xFF
        return archive

    add("large_members", plain)
    add("large_member_digest", flip(large(), data_offset(plain, second) + 5000),
        "payload SHA256 mismatch")
    add("large_member_last_byte", flip(large(), data_offset(plain, third) + len(LARGE[2].data) - 1),
        "payload SHA256 mismatch")
    # An earlier member's failure comes first, whatever the later digests.
    add("large_metadata_before_later_digest",
        flip(edit(large(), first, mode="0000600"), data_offset(plain, third)),
        "payload metadata mismatch")
    add("large_digest_before_later_checksum",
        flip(flip(large(), data_offset(plain, first)), find(plain, third) + 150),
        "payload SHA256 mismatch")
    # A size field that no longer parses stops the side scan; the checking
    # pass still reports the digest of the member before it.
    add("large_digest_before_broken_size",
        flip(edit(large(), third, size="zz"), data_offset(plain, second)),
        "payload SHA256 mismatch")


def replace_in(entries, old, new):
    return [new if e is old else e for e in entries]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_archives.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    c = Cases(out)
    accepted(c)
    refused(c)
    large_members(c)


if __name__ == "__main__":
    main()
