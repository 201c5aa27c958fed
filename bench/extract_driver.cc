// Benchmark driver for the archive reader: checks and stages package archives
// the way the transaction engine does, with nothing else around the calls.
//
//   extract_driver [--no-sync] MANIFEST ARCHIVE STAGING [MANIFEST ARCHIVE STAGING ...]
//
// MANIFEST is a file holding the manifest object of the package's index
// entry; the index size is taken to be the archive's length. STAGING must be
// an absolute path; it is created with its parents. Staged files are flushed
// one by one unless --no-sync is given (the transaction engine's batched
// mode, which flushes them later). Exits 0 when every archive was accepted, 1
// after the first refusal (its message is on standard error), 2 on bad usage.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "archive/spkg.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/json.h"
#include "pkg/manifest.h"

int main(int argc, char **argv) {
  int first = 1;
  bool sync = true;
  if (argc > 1 && strcmp(argv[1], "--no-sync") == 0) {
    sync = false;
    first = 2;
  }
  if (argc - first < 3 || (argc - first) % 3 != 0) {
    fprintf(stderr, "usage: extract_driver [--no-sync] MANIFEST ARCHIVE STAGING [...]\n");
    return 2;
  }
  try {
    for (int i = first; i < argc; i += 3) {
      std::string text = read_bytes(argv[i], 4194304);
      std::unique_ptr<JsonDoc> doc = parse_json(text, json_tokens_for(text.size()));
      std::unique_ptr<Package> package = parse_package(*doc, 0);
      struct stat st;
      if (stat(argv[i + 1], &st) != 0) fail("stat %s", argv[i + 1]);
      package->size = static_cast<uint64_t>(st.st_size);
      extract(*package, argv[i + 1], argv[i + 2], sync);
    }
  } catch (const Failure &) {
    return 1;
  }
  return 0;
}
