// Signed index synchronisation: the per-repository step of load_repos().
//
// A repository publishes numbered, immutable snapshots (index.json and its
// detached Ed25519 signature index.sig) and an unsigned pointer current.json
// naming the current one. Only an index whose signature verifies with the
// configured key is parsed; it must name the repository, lie within its
// validity window on a plausible clock and never go back below the last
// verified generation or the configured minimum.
//
// Update sequence and what a crash leaves: downloads go to *.download names
// in the cache directory (stale ones are deleted first, so a crash leaves only
// garbage that the next update removes); the verified snapshot is written to
// <cache>/<N>/index.json (never rewritten once present) and index.sig, and
// flushed; only then is the state file replaced through "<state>.new" and a
// rename, so a reader sees the previous or the new recorded generation, and
// the snapshot a state file names is always complete.
#pragma once

#include "base/json.h"
#include "pkg/manifest.h"

inline constexpr int available_capacity = 65536;

// The largest files a repository may serve: what a client downloads, and so
// what a publisher may write.
inline constexpr uint64_t pointer_limit = 4096;
inline constexpr uint64_t index_limit = 67108864;
inline constexpr uint64_t signature_limit = 128;
// The sizes an index entry may give its archive.
inline constexpr uint64_t archive_min = 1024;
inline constexpr uint64_t archive_max = 134217728;
// What an index's times must be: the earliest plausible wall-clock time, and
// the tolerance for an index made "in the future" by a server whose clock
// runs ahead. A mirror checks what it copies as clients do.
inline constexpr int64_t trustworthy_clock = 1700000000;
inline constexpr int64_t creation_slack = 300;

// Packages offered by all repositories, in configuration order and, within a
// repository, in index order; owned here until the process ends.
extern Package *available[available_capacity];
extern int navailable;

// Appends the package entries of a verified index (the document's `packages`
// member) to `available` as records of repository `index`, with its id as
// their source.
void read_entries(const JsonDoc &doc, int index);

// Runs the step of `mode` for repos[index] (see load_repos). In an update,
// the repository's sources are tried in order, each failing one named on
// standard error, until one passes every check; when none does, the last
// one's failure is printed, the state and cache stay as they were, nothing
// of it stays in `available`, and the result is false. Failures no other
// source can cure (local files, the clock) end the command.
bool sync_repository(int index, int mode);

// Releases every available record (for tests that load more than once).
void clear_available();
