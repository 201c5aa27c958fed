// "mirror": copies a published repository from its address into a local
// directory that is then served as a mirror of it.
#pragma once

#include <string>

namespace repo_tool {

struct MirrorRequest {
  std::string source;  // a file://, http:// or https:// address
  std::string dir;     // the mirror directory
  std::string key_file;  // the repository's public key
  std::string keep;    // "" or the generations to keep, as for prune
};

// Fetches the pointer at `source` and the snapshot it names, verifies the
// snapshot with the key as clients do, and refuses a generation below the
// mirror's current one or a snapshot that differs from the one the mirror
// holds under its number. Then fetches the archives the index names that the
// directory lacks, checking each one's digest and size, and stores them, then
// the snapshot, and replaces current.json last, each through a temporary name
// that is flushed and renamed into place: a client reading the directory at
// any moment finds the old generation or the new one complete. A run with
// nothing new writes nothing. A refusal leaves the directory as it was.
void mirror(const MirrorRequest &request);

}  // namespace repo_tool
