/*
 * Formats the current generation of a repository opened for reading. The whole text is built
 * before any is printed, so a failure while reading leaves no partial listing.
 */
#include "list.h"

#include <stdio.h>
#include <time.h>

namespace repo_tool {

std::string utc_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  // tm_year counts from 1900, so 8099 is the last year that fits four digits. gmtime_r returns
  // null when the year overflows an int.
  if (gmtime_r(&t, &parts) == nullptr || parts.tm_year > 9999 - 1900 ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

std::string listing(const Generation &generation) {
  std::string out = "generation=" + std::to_string(generation.number) + " id=" + generation.id +
                    " created=" + utc_time(generation.created) +
                    " expires=" + utc_time(generation.expires) + "\n";
  for (const Entry &e : generation.entries)
    out += e.name + " " + e.version + " " + std::to_string(e.size) + " " + e.sha256 + "\n";
  return out;
}

void list_repository(const std::string &repo_dir) {
  Repository repo(repo_dir, Repository::Access::read);
  std::string text = listing(repo.current());
  fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace repo_tool
