#include "repo/fetch.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/paths.h"
#include "repo/http.h"

namespace {

// Runs bin/https with its fixed argument vector and waits for it. Exit status
// 0 is its promise that the destination holds the complete body.
void https(const std::string &url, const std::string &destination, uint64_t max_bytes) {
  std::string maximum = std::to_string(max_bytes);
  std::string program = path("bin/https");
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) fail("fork HTTPS client");
  if (child == 0) {
    execl(program.c_str(), "https", "--max-bytes", maximum.c_str(), "-o", destination.c_str(),
          url.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("wait HTTPS client");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("HTTPS download failed");
}

}  // namespace

void fetch(const std::string &url, const std::string &destination, uint64_t max_bytes, bool sync,
           HeldBytes *held) {
  if (held) held->held = false;
  fprintf(stderr, "Fetching %s\n", url.c_str());
  if (url.starts_with("file://")) {
    std::string local = url.substr(7);
    struct stat st;
    if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > max_bytes)
      fail("invalid local download");
    Flush flush = sync ? Flush::now : Flush::never;
    if (held)
      copy_file_held(local, destination, 0600, true, flush, *held);
    else
      copy_file(local, destination, 0600, true, flush);
  } else if (url.starts_with("http://")) {
    http(url, destination, max_bytes, sync);
  } else if (url.starts_with("https://")) {
    https(url, destination, max_bytes);
  } else {
    fail("unsupported repository transport");
  }
}
