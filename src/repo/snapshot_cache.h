// The cached snapshots of a repository: the generations its cache directory
// holds ("<cache>/<N>/", N in decimal as update writes it) and their removal.
//
// After each successful update only the three newest generations at or
// below the recorded one are kept. Every removed one lies below the
// recorded generation, which an update never accepts again, so no snapshot
// whose content could be offered anew is forgotten; the generations kept
// are still compared byte for byte with what an update brings. A snapshot
// is removed file by file, then its directory; a cut part-way leaves a
// snapshot that no state file names and that the next pruning or
// "quarn clean" removes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Generations kept in the cache after an update, the recorded one included.
inline constexpr size_t snapshots_kept = 3;

// The generations whose snapshot directories `cache` (absolute) holds, in
// ascending order; none when it does not exist.
std::vector<uint64_t> cached_generations(const std::string &cache);

// The bytes of the regular files in the snapshot directory of `generation`.
uint64_t snapshot_bytes(const std::string &cache, uint64_t generation);

// Removes the snapshot directory of `generation` and what it holds; false
// when something in it could not be removed (what could is gone).
bool remove_snapshot(const std::string &cache, uint64_t generation);

// Removes the snapshots below the snapshots_kept newest at or below
// `recorded`; what cannot be removed stays, silently, for the next time.
void prune_snapshots(const std::string &cache, uint64_t recorded);
