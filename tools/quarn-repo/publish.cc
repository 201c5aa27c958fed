#include "publish.h"

#include <algorithm>

#include "base/fail.h"
#include "base/paths.h"
#include "keys.h"
#include "repository.h"

namespace repo_tool {

void publish(const PublishRequest &request) {
  if (!valid_name(request.id)) fail("invalid repository id %s", request.id.c_str());
  if (request.archives.empty()) fail("publish needs package archives");
  SigningKey key;
  load_secret(request.key_file, key);
  int64_t lifetime = lifetime_of(request.expires);

  // The current generation and its entries, which the next one carries over.
  // When its snapshot cannot be read, what it held is unknown: the next one
  // holds the archives given alone, rather than an older generation's
  // entries, which may include some that were taken out since.
  Repository repo(request.repo_dir, Repository::Access::write, Repository::Damage::tolerate);
  repo.check_id(request.id);
  repo.check_key(key, request.new_key);
  uint64_t number = repo.next_number(request.generation);
  std::vector<Entry> entries;
  if (repo.has_current() && repo.unreadable().empty()) entries = repo.current().entries;

  // Every archive is checked before anything is stored, so a bad one leaves
  // the repository as it was.
  std::vector<Entry> added;
  for (const std::string &file : request.archives) added.push_back(read_archive(file));
  for (const Entry &e : added) {
    // A new archive of the same name and version replaces the old entry.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry &o) { return o.name == e.name && o.version == e.version; }),
                  entries.end());
    entries.push_back(e);
  }
  // Only the archives the new index names are stored.
  std::erase_if(added, [&](const Entry &a) {
    return std::none_of(entries.begin(), entries.end(), [&](const Entry &e) { return e.source == a.source; });
  });

  Generation next = make_generation(request.id, number, lifetime, entries, key);
  if (!repo.unreadable().empty())
    warn("cannot read %s; generation %llu holds only the archives given", repo.unreadable().c_str(),
         static_cast<unsigned long long>(number));
  repo.publish(next, added);
}

}  // namespace repo_tool
