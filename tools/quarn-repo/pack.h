// "pack": builds a package archive from a manifest and a payload directory.
#pragma once

#include <string>

namespace repo_tool {

// Reads the manifest `manifest_file` (file entries without size and digest),
// takes every listed entry from `payload_dir`, checks the result as quarn
// checks a manifest, and writes the USTAR archive `out`: manifest.json first,
// then one payload/<path> member per entry in manifest order.
void pack(const std::string &manifest_file, const std::string &payload_dir, const std::string &out);

}  // namespace repo_tool
