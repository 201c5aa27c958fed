"""Package archives (.spkg) built with Python's tarfile, and package definitions
that yield a manifest and its archive together.

An archive is a POSIX USTAR tar: the member manifest.json first, then one member
"payload/<path>" for every entry of the manifest's files list, in list order,
owned by user and group 0, with the entry's permission bits; directories are
DIRTYPE members without data. tarfile ends the archive with zero blocks up to its
10240-byte record, so every archive is at least 1024 bytes long, as an index entry
requires.

A package is defined with `package(name, version, files, ...)`, where files maps
each path to its content (bytes or str, a regular file with mode 0644), to
`File(content, mode, config)`, or to `Dir(mode)` (`DIR` is a directory with mode
0755). The result is a `Manifest`: the manifest as a plain dict, ready for an index
entry or an installed database, which also carries the file contents, so that
`archive(manifest)` can build its archive. `archive` is the `archive=` builder of
`Repository`: a repository made with it publishes real archives, and each index
entry names their digest and size.
"""
import dataclasses
import hashlib
import io
import json
import os
import tarfile

from .installed import INSTALLED_DB, manifest as base_manifest


@dataclasses.dataclass(frozen=True)
class File:
    content: bytes = b""
    mode: int = 0o644
    config: bool = False


@dataclasses.dataclass(frozen=True)
class Dir:
    mode: int = 0o755


DIR = Dir()


def config(content, mode=0o644) -> File:
    """A configuration file (its path must lie under etc/)."""
    return File(as_bytes(content), mode, True)


def as_bytes(data) -> bytes:
    return data.encode() if isinstance(data, str) else bytes(data)


class Manifest(dict):
    """A manifest dict that also knows the content of its files: `payload` maps each
    file path to its bytes. It encodes to JSON like any dict."""

    payload: dict

    def __init__(self, fields, payload):
        super().__init__(fields)
        self.payload = dict(payload)


def file_entry(path, item) -> tuple:
    """The manifest entry for one files item, and the content of a regular file (None
    for a directory)."""
    if isinstance(item, Dir):
        entry = {"path": path, "type": "directory", "size": 0,
                 "sha256": hashlib.sha256(b"").hexdigest(), "mode": item.mode, "config": False}
        return entry, None
    if not isinstance(item, File):
        item = File(as_bytes(item))
    content = as_bytes(item.content)
    entry = {"path": path, "type": "file", "size": len(content),
             "sha256": hashlib.sha256(content).hexdigest(), "mode": item.mode,
             "config": item.config}
    return entry, content


def package(name, version="1.0.0-r1", files=None, *, depends=(), conflicts=(),
            **fields) -> Manifest:
    """A package version: its manifest with the files in the order given, and their
    contents. fields replace other manifest members (kind, description ...)."""
    entries, payload = [], {}
    for path, item in (files or {}).items():
        entry, content = file_entry(path, item)
        entries.append(entry)
        if content is not None:
            payload[path] = content
    document = base_manifest(name, version, depends=list(depends), conflicts=list(conflicts),
                             files=entries, **fields)
    return Manifest(document, payload)


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def member(name, data=b"", *, mode=0o644, directory=False) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE if directory else tarfile.REGTYPE
    info.size = 0 if directory else len(data)
    info.mode = mode
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = 0
    return info


def archive(package_manifest, *, manifest_member=None, payload=None,
            tar_format=tarfile.USTAR_FORMAT) -> bytes:
    """The archive of a manifest. Contents come from payload (path -> bytes), else
    from the manifest's own payload; a file entry of size 0 needs none.
    manifest_member replaces the manifest written as manifest.json (a dict is
    encoded compactly, bytes are taken as they are), so that an archive can
    disagree with the index that lists it."""
    contents = payload if payload is not None else getattr(package_manifest, "payload", {})
    head = package_manifest if manifest_member is None else manifest_member
    head = head if isinstance(head, (bytes, str)) else compact(head)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tar_format) as tar:
        tar.addfile(member("manifest.json", as_bytes(head)), io.BytesIO(as_bytes(head)))
        for entry in package_manifest["files"]:
            name = "payload/" + entry["path"]
            if entry["type"] == "directory":
                tar.addfile(member(name, mode=entry["mode"], directory=True))
                continue
            data = contents.get(entry["path"])
            if data is None:
                if entry["size"] != 0:
                    raise ValueError(f"no content for {entry['path']}")
                data = b""
            tar.addfile(member(name, data, mode=entry["mode"]), io.BytesIO(data))
    return buffer.getvalue()


def installed_tree(package_manifest) -> dict:
    """What a package's entries are once installed, in the form of
    treestate.tree_state: ("dir", mode) or ("file", mode, content) by path."""
    state = {}
    for entry in package_manifest["files"]:
        if entry["type"] == "directory":
            state[entry["path"]] = ("dir", entry["mode"])
        else:
            state[entry["path"]] = ("file", entry["mode"],
                                    package_manifest.payload[entry["path"]])
    return state


def database_text(records) -> bytes:
    """An installed database as quarn writes it: records are (source, explicit,
    manifest) triples, encoded compactly in the order given, with one final newline.
    Only for manifests whose compact JSON is the text that quarn stores, as it is for
    every manifest a Repository publishes."""
    packages = [{"source": source, "explicit": explicit, "manifest": m}
                for source, explicit, m in records]
    return compact({"format": 1, "packages": packages}) + b"\n"


def place(target, records):
    """Puts packages on a target as if quarn had installed them: every directory and
    file with its mode and content, and the installed database of the records
    (see database_text)."""
    for _source, _explicit, m in records:
        for entry in m["files"]:
            destination = target.path(entry["path"])
            if entry["type"] == "directory":
                destination.mkdir(parents=True, exist_ok=True)
            else:
                target.write(entry["path"], m.payload[entry["path"]])
            os.chmod(destination, entry["mode"])
    target.write(INSTALLED_DB, database_text(records), mode=0o600)
