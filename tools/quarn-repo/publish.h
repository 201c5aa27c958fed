// "publish": the next generation of a repository, with archives added.
#pragma once

#include <string>
#include <vector>

namespace repo_tool {

struct PublishRequest {
  std::string repo_dir;    // as given
  std::string id;          // the repository id clients configure
  std::string key_file;    // the secret key that signs
  bool new_key = false;    // the key may differ from the current generation's
  std::string expires;     // the index lifetime; 30 days when empty
  std::string generation;  // the number to publish; the next when empty
  std::vector<std::string> archives;
};

// Publishes the next generation of `repo_dir`: every entry of the current
// one, with each archive given added (an archive of the name and version of
// an entry replaces it). Everything is checked before anything is written.
void publish(const PublishRequest &request);

}  // namespace repo_tool
