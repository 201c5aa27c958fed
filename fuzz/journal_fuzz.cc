// libFuzzer target for the transaction journal reader: parse_journal, the
// top-level checks of journal_entries, and journal_entry for every entry from
// the last to the first, as recovery undoes them, over arbitrary bytes.
//
// Besides the memory and undefined-behaviour errors the sanitizers find, it
// checks what undoing an entry relies on: the entry tokens are the elements of
// the operations array, in order, and at most 4096 of them; an accepted entry
// has a path that passes safe_path (so its absolute form stays inside the
// target root), a mode of at most 0777 and flags of 0 or 1; and the entry
// written back in the journal's own format reads back the same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fail.h"
#include "base/json.h"
#include "base/paths.h"
#include "txn/journal.h"

#include "fuzz_support.h"

namespace {


// The entry as the journal writer lays it out, inside a one-entry journal.
std::string written(const JournalEntry &e) {
  char head[64];
  snprintf(head, sizeof head, "\",\"had_old\":%s,\"mode\":%u,\"directory\":%s}",
           e.had_old ? "true" : "false", e.mode, e.directory ? "true" : "false");
  return "{\"format\":1,\"operations\":[{\"path\":\"" + e.path + head + "]}";
}

void check_entry(const JournalEntry &e) {
  check(safe_path(e.path), "accepted path passes safe_path");
  check(e.path.size() <= 511, "accepted path within 511 bytes");
  check(e.mode <= 0777, "accepted mode within 0777");
  check(e.had_old == 0 || e.had_old == 1, "had_old is 0 or 1");
  check(e.directory == 0 || e.directory == 1, "directory is 0 or 1");

  std::string text = written(e);
  JournalEntry again;
  try {
    std::unique_ptr<JsonDoc> doc = parse_journal(text);
    std::vector<int> entries = journal_entries(*doc);
    check(entries.size() == 1, "written entry reads back as one entry");
    again = journal_entry(*doc, entries[0]);
  } catch (const Failure &) {
    check(false, "written entry reads back");
  }
  check(again.path == e.path && again.had_old == e.had_old && again.mode == e.mode &&
            again.directory == e.directory,
        "written entry reads back the same");
}

}  // namespace

// fail() writes one line to standard error for every refused input, which
// would flood the log of a fuzz run. libFuzzer's close_fd_mask=2 discards
// file descriptor 2 while it keeps printing its own and the sanitizers'
// reports to a duplicate of it; flags are read after this function returns.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The document points into the text, which must outlive it.
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<JsonDoc> doc;
  std::vector<int> entries;
  try {
    doc = parse_journal(text);
    entries = journal_entries(*doc);
  } catch (const Failure &) {
    return 0;
  }
  check(entries.size() <= static_cast<size_t>(journal_entry_limit), "at most 4096 entries");
  int operations = json_get(*doc, 0, "operations");
  check(operations > 0 && doc->tokens[operations].kind == JSON_ARRAY, "operations is an array");
  check(static_cast<int>(entries.size()) == doc->tokens[operations].children,
        "one entry per element");
  int expected = operations + 1;
  for (int e : entries) {
    check(e == expected, "entries are the elements in order");
    expected = doc->tokens[e].next;
  }
  check(expected == doc->tokens[operations].next, "entries end with the array");

  // Recovery checks each entry just before undoing it and stops at the first
  // refusal; entries in front of a refused one are never looked at.
  for (int n = static_cast<int>(entries.size()) - 1; n >= 0; n--) {
    JournalEntry e;
    try {
      e = journal_entry(*doc, entries[n]);
    } catch (const Failure &) {
      break;
    }
    check_entry(e);
  }
  return 0;
}
