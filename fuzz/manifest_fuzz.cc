// Feeds arbitrary bytes through the JSON reader and the manifest reader, and
// checks what every accepted manifest guarantees to the rest of the program.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "base/json.h"
#include "base/paths.h"
#include "pkg/manifest.h"

#include "fuzz_support.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

// Every refusal prints a line on standard error. libFuzzer's -close_fd_mask=2
// points descriptor 2 at /dev/null once, at start-up, while keeping its own
// output and the sanitizer reports on a duplicate of the original stderr; it
// is put first so that a mask given on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  std::unique_ptr<JsonDoc> doc;
  try {
    doc = parse_json(text, size);
  } catch (const Failure &) {
    return 0;
  }
  std::unique_ptr<Package> p;
  try {
    p = parse_package(*doc, 0);
  } catch (const Failure &) {
    return 0;
  }

  const JsonToken &object = doc->tokens[0];
  check(p->nfiles >= 0 && p->nfiles <= package_file_limit);
  check(static_cast<size_t>(p->nfiles) == p->files.size());
  check(p->ndepends >= 0 && p->ndepends <= package_list_limit);
  check(p->nconflicts >= 0 && p->nconflicts <= package_list_limit);
  check(p->manifest == std::string_view(text + object.start, object.end - object.start));
  check(p->manifest_len() == object.end - object.start);
  check(valid_name(p->name));
  for (const PackageFile &f : p->files) {
    check(safe_path(f.path));
    check(f.mode <= 0777);
    check(f.size >= 0 && f.size <= package_file_size_limit);
    check(f.sha256.size() == 64);
    check(f.directory == 0 || f.directory == 1);
    check(!f.config || f.path.starts_with("etc/"));
  }
  for (int i = 0; i < p->nfiles; i++)
    for (int j = i + 1; j < p->nfiles; j++) check(p->files[i].path != p->files[j].path);
  check(package_same(*p, *p));
  return 0;
}
