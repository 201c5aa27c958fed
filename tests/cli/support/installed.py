"""Installed databases written directly with json, as the binary would find them."""
import json

INSTALLED_DB = "var/lib/quarn/installed.json"


def manifest(name, version="1.0.0-r1", **fields) -> dict:
    """A valid package manifest with no dependencies and no files by default."""
    result = {"format": 1, "name": name, "version": version, "description": f"{name} package",
              "kind": "tool", "arch": "x86_64", "abi": "talvenix-x86_64-v1",
              "depends": [], "conflicts": [], "files": []}
    result.update(fields)
    return result


def installed_entry(name, version="1.0.0-r1", source="main", explicit=True, **fields) -> dict:
    return {"source": source, "explicit": explicit, "manifest": manifest(name, version, **fields)}


def write_installed(target, entries=None, *, text=None):
    """Writes var/lib/quarn/installed.json: the entries as a format 1 database, or raw text."""
    if text is None:
        text = json.dumps({"format": 1, "packages": entries or []}, separators=(",", ":"))
    target.write(INSTALLED_DB, text, mode=0o600)


def installed_records(target) -> list:
    """The records of the installed database under the target root."""
    return json.loads(target.path(INSTALLED_DB).read_text())["packages"]
