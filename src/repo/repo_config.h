// Repository configuration: one JSON file per repository in etc/quarn/repos.
#pragma once

#include <stdint.h>

#include <string>

inline constexpr int repo_capacity = 16;

struct Repository {
  std::string id;      // identifier, a valid name
  std::string url;     // base address, no trailing "/"
  std::string key;     // base name of etc/quarn/keys/<key>.pub
  std::string prefix;  // when not empty, only names with this prefix are admissible
  int priority = 0;    // 0..10000, higher wins
  int official = 0;    // may supply protected packages and kernels
  uint64_t min_generation = 0;
  uint64_t generation = 0;  // index generation in effect for this run
};

// Enabled repositories in configuration order; a record's position is the
// repository's number for the rest of the run.
extern Repository repos[repo_capacity];
extern int nrepo;

// Reads etc/quarn/repos into `repos` and, for each enabled repository as soon
// as its record is complete, runs the index step of `mode`: 1 downloads and
// verifies the current snapshot (update), 0 re-verifies the cached snapshot of
// the recorded generation and fills `available`, -1 only reads the recorded
// generation. Called at most once per command.
void load_repos(int mode);
