// Repository configuration: one JSON file per repository in etc/quarn/repos.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

inline constexpr int repo_capacity = 16;
// Most mirrors one repository may list.
inline constexpr int mirror_capacity = 8;

struct Repository {
  std::string id;      // identifier, a valid name
  std::string url;     // base address, no trailing "/"
  // Further addresses serving the same repository, tried in this order when
  // the one before fails; each obeys the rules of url.
  std::vector<std::string> mirrors;
  std::string key;     // base name of etc/quarn/keys/<key>.pub
  std::string prefix;  // when not empty, only names with this prefix are admissible
  int priority = 0;    // 0..10000, higher wins
  int official = 0;    // may supply protected packages and kernels
  uint64_t min_generation = 0;
  // The index format the repository publishes: 1, the signed index.json, or
  // 2, the signed, compressed index2.json.zst without file lists.
  int index_format = 1;
  uint64_t generation = 0;  // index generation in effect for this run

  // Every address of the repository in the order they are tried: url, then
  // the mirrors.
  std::vector<std::string> sources() const {
    std::vector<std::string> all{url};
    all.insert(all.end(), mirrors.begin(), mirrors.end());
    return all;
  }
};

// Enabled repositories in configuration order; a record's position is the
// repository's number for the rest of the run.
extern Repository repos[repo_capacity];
extern int nrepo;

// Whether `url` may be a repository's address or mirror: 1 to 1023 bytes,
// no line break, space or tab, not ending in "/".
bool valid_url(const std::string &url);

// Reads etc/quarn/repos into `repos` and, for each enabled repository as soon
// as its record is complete, runs the index step of `mode`: 1 downloads and
// verifies the current snapshot (update), 0 re-verifies the cached snapshot of
// the recorded generation and fills `available`, -1 only reads the recorded
// generation. Called at most once per command. An update goes on past a
// repository that fails (see sync_repository) and fails at the end when any
// did.
void load_repos(int mode);
