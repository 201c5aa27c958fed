/*
 * Takes the named entries out of the generation it builds on and publishes the rest as the next
 * one; with no operands it publishes the same entries again with new times. remove_entries loads
 * the key and parses the lifetime, opens the repository for writing, lets remaining_entries split
 * the entries, and has make_generation check and sign the result. Only then does Repository::write
 * store it, so a refusal in an earlier step leaves the published generation in force.
 */
#include "remove.h"

#include <stdio.h>

#include "base/fail.h"
#include "base/paths.h"
#include "keys.h"

namespace repo_tool {

std::vector<Entry> remaining_entries(const std::vector<Entry> &entries,
                                     const std::vector<std::string> &operands, uint64_t number,
                                     std::vector<Entry> *removed) {
  // One flag per entry, so an entry matched by two operands (hello=1.1.0-r1 and hello) is taken
  // out once, and both results keep index order whatever the order of the operands.
  std::vector<bool> taken(entries.size(), false);
  for (const std::string &operand : operands) {
    size_t equals = operand.find('=');
    std::string name = operand.substr(0, equals);
    std::string version = equals == std::string::npos ? "" : operand.substr(equals + 1);
    // An empty version means every version in the loop below, so "hello=" has to be refused here
    // or it would take out all of hello.
    if (!valid_name(name) || (equals != std::string::npos && version.empty()))
      fail("invalid package %s; give NAME or NAME=VERSION", operand.c_str());
    bool found = false;
    for (size_t k = 0; k < entries.size(); k++)
      if (entries[k].name == name && (version.empty() || entries[k].version == version))
        found = taken[k] = true;
    if (!found)
      fail("no entry %s in generation %llu", operand.c_str(), static_cast<unsigned long long>(number));
  }
  std::vector<Entry> left;
  for (size_t k = 0; k < entries.size(); k++) {
    if (!taken[k])
      left.push_back(entries[k]);
    else if (removed)
      removed->push_back(entries[k]);
  }
  return left;
}

void remove_entries(const RemoveRequest &request) {
  SigningKey key;
  load_secret(request.key_file, key);
  int64_t lifetime = lifetime_of(request.expires);
  // A refresh of a current generation whose snapshot cannot be read renews
  // the newest earlier one that can: the last content known to be signed.
  // Entries are taken out only of the current generation itself.
  bool refresh = request.operands.empty();
  Repository repo(request.repo_dir, Repository::Access::write,
                  refresh ? Repository::Damage::tolerate : Repository::Damage::refuse);
  const Generation &current = repo.latest_readable();
  repo.check_key(key, request.new_key);
  uint64_t number = repo.next_number("");
  std::vector<Entry> removed;
  std::vector<Entry> entries = remaining_entries(current.entries, request.operands, current.number, &removed);
  Generation next = make_generation(current.id, number, lifetime, entries, key);
  if (!repo.unreadable().empty())
    warn("cannot read %s; generation %llu holds the entries of generation %llu",
         repo.unreadable().c_str(), static_cast<unsigned long long>(number),
         static_cast<unsigned long long>(current.number));
  // Nothing is added, so no archive is copied. The removals are printed after the write, once they
  // have taken effect.
  repo.write(next, {});
  for (const Entry &e : removed) printf("Removed %s %s\n", e.name.c_str(), e.version.c_str());
  say_published(next);
}

}  // namespace repo_tool
