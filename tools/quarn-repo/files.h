// How quarn-repo writes: every output goes under a temporary name, is flushed
// and renamed into place, and every name a run creates is recorded until it is
// in place, so that a failed run removes what it left half written.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace repo_tool {

// Names created by this run that must go if it fails: the driver removes
// them, trees included, when a command fails.
extern std::vector<std::string> pending;

// Records a name to remove if the run fails, and drops it once it is in place.
void track(const std::string &name);
void forget(const std::string &name);
// Removes every recorded name (the driver's cleanup after a failure).
void discard_pending();

// Writes `data` to `final_name` through "<final_name>.tmp": written, flushed,
// renamed, and the directory flushed.
void publish_file(const std::string &final_name, const std::string &data, mode_t mode);

// A name given on the command line made absolute against the working
// directory.
std::string absolute(const std::string &name);

// The whole content of a named file of at most `limit` bytes.
std::string read_text(const std::string &name, uint64_t limit);

}  // namespace repo_tool
