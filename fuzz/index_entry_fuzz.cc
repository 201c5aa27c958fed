// Feeds arbitrary documents to the reader of signed index entries, as if their
// signature had verified, and checks what it accepts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/fail.h"
#include "base/json.h"
#include "base/paths.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);
  // Both ids must be set before any input runs, since each accepted package's source is compared
  // with them.
  nrepo = 2;
  repos[0].id = "main";
  repos[1].id = "extra";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    std::unique_ptr<JsonDoc> doc = parse_json(text);
    if (doc->tokens[0].kind != JSON_OBJECT) return 0;
    // The parity of the input length picks the repository, so a 301-byte document is read as one
    // of "extra".
    read_entries(*doc, size % 2);
  } catch (const Failure &) {
  }
  // This also runs after a refusal, so packages left in the list by a failed read must pass too.
  for (int i = 0; i < navailable; i++) {
    const Package &p = *available[i];
    if (p.sha256.size() != 64 || p.url != "packages/" + p.sha256 + ".spkg" || p.size < 1024 ||
        p.size > 134217728 || !valid_name(p.name) || p.nfiles != static_cast<int>(p.files.size()) ||
        p.source != repos[p.repository].id)
      abort();
    for (const PackageFile &f : p.files)
      if (!safe_path(f.path)) abort();
  }
  // The list outlives the call; uncleared, packages would carry over into the next input's checks.
  clear_available();
  return 0;
}
