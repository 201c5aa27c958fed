#include "txn/history.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/escape.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/installed_db.h"
#include "solver/solve.h"
#include "txn/fileops.h"

namespace {

// A pending record holds one transaction's command line and changes: far
// below this, which only a damaged file reaches.
constexpr uint64_t pending_limit = 16777216;

struct Change {
  std::string name;
  std::optional<std::string> old_version;  // none: installed
  std::optional<std::string> new_version;  // none: removed
};

struct Record {
  std::string id;
  int64_t time = 0;
  std::vector<std::string> command;
  std::vector<Change> changes;
  std::string result;  // empty in a pending record
};

// A name for the transaction that the history's last line is compared with:
// 16 hex digits.
std::string transaction_id() {
  unsigned char bytes[32] = {};  // what hex() takes; the first 8 are used
  constexpr size_t used = 8;
  if (getrandom(bytes, used, GRND_NONBLOCK) != static_cast<ssize_t>(used)) {
    // Too early in boot for the random pool: the clock and the process
    // still tell one transaction from the one before it.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mixed = static_cast<uint64_t>(now.tv_sec) * 1000000007u ^
                     static_cast<uint64_t>(now.tv_nsec) << 20 ^ static_cast<uint64_t>(getpid());
    memcpy(bytes, &mixed, used);
  }
  return hex(bytes).substr(0, 2 * used);
}

// The record as one compact JSON object, without a line end; the result is
// left out of a pending record.
std::string record_text(const Record &r) {
  JsonWriter w;
  w.begin_object().key("id").string(r.id).key("time").number(r.time).key("command").begin_array();
  for (const std::string &word : r.command) w.string(word);
  w.end_array().key("changes").begin_array();
  for (const Change &c : r.changes) {
    w.begin_object().key("name").string(c.name).key("old");
    c.old_version ? w.string(*c.old_version) : w.null();
    w.key("new");
    c.new_version ? w.string(*c.new_version) : w.null();
    w.end_object();
  }
  w.end_array();
  if (!r.result.empty()) w.key("result").string(r.result);
  w.end_object();
  return w.text();
}

std::optional<std::string> version_value(const JsonDoc &doc, int value, std::string_view key) {
  if (value >= 0 && doc.tokens[value].kind == JSON_NULL) return std::nullopt;
  return jstr_value(doc, value, key, doc.len + 1);
}

// Reads one record (a pending one, without `result`, when `pending`).
// Failures are quiet: the caller skips what does not read.
bool read_record(std::string_view text, bool pending, Record &out) {
  try {
    QuietFailures quiet;
    std::unique_ptr<JsonDoc> doc =
        parse_json(text.data(), text.size(), json_tokens_for(text.size()));
    const size_t capacity = text.size() + 1;
    static const std::string_view keys[] = {"id", "time", "command", "changes", "result"};
    int values[5];
    object_members(*doc, 0, keys, values);
    Record r;
    r.id = jstr_value(*doc, values[0], "id", capacity);
    r.time = jnum_value(*doc, values[1], "time");
    if (values[2] < 0 || doc->tokens[values[2]].kind != JSON_ARRAY) return false;
    for (int e = values[2] + 1; e < doc->tokens[values[2]].next; e = doc->tokens[e].next)
      r.command.push_back(jstr_value(*doc, e, "command", capacity));
    if (values[3] < 0 || doc->tokens[values[3]].kind != JSON_ARRAY) return false;
    for (int e = values[3] + 1; e < doc->tokens[values[3]].next; e = doc->tokens[e].next) {
      static const std::string_view change_keys[] = {"name", "old", "new"};
      int change[3];
      object_members(*doc, e, change_keys, change);
      if (change[1] < 0 || change[2] < 0) return false;
      r.changes.push_back({jstr_value(*doc, change[0], "name", capacity),
                           version_value(*doc, change[1], "old"),
                           version_value(*doc, change[2], "new")});
    }
    if (pending != (values[4] < 0)) return false;
    if (!pending) r.result = jstr_value(*doc, values[4], "result", capacity);
    out = std::move(r);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// The history's text: at most its last history_limit bytes, from the start
// of a line (a larger file is not one quarn wrote); empty when there is none.
std::string history_text() {
  std::string file = path(history_file);
  Fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    fail("read %s: %s", file.c_str(), strerror(errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    fail("invalid or oversized file %s", file.c_str());
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // One byte before the part kept, to tell whether a line begins there.
  uint64_t from = size > history_limit ? size - history_limit - 1 : 0;
  std::string text(size - from, '\0');
  if (lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0 ||
      read_up_to(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail("read %s: %s", file.c_str(), strerror(errno));
  if (size > history_limit) {
    // Up to the first line that begins in the part kept.
    size_t end = text.find('\n');
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
  }
  return text;
}

// The lines of a history text; the end of the last needs no line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Drops the oldest lines until the rest fits in history_keep; the newest line
// stays whatever its size.
void bound(std::string &text) {
  if (text.size() < history_limit) return;
  size_t from = text.size() - history_keep;
  if (text[from - 1] != '\n') {
    size_t end = text.find('\n', from);
    from = end + 1 < text.size() ? end + 1 : text.rfind('\n', text.size() - 2) + 1;
  }
  text.erase(0, from);
}

// Replaces the history with `text`: written under the temporary name,
// flushed, renamed over the history, the directory flushed.
void store_history(const std::string &text) {
  std::string file = path(history_file), temporary = path(history_temporary);
  // A leftover of a cut (or a link put there) is replaced, never written
  // through.
  struct stat st;
  if (lstat(temporary.c_str(), &st) == 0 && unlink(temporary.c_str()) != 0)
    fail("unlink %s: %s", temporary.c_str(), strerror(errno));
  // A write that fails takes its temporary with it: it would be a
  // leftover nothing else removes.
  std::string failure = failure_of([&] {
    write_bytes(temporary, text.data(), text.size(), 0600);
    if (rename(temporary.c_str(), file.c_str()) != 0)
      fail("rename %s: %s", temporary.c_str(), strerror(errno));
  });
  if (!failure.empty()) {
    unlink(temporary.c_str());
    fail("%s", failure.c_str());
  }
  sync_parent(file);
}

// "2027-01-04 02:14:15", in UTC.
std::string utc_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  if (!gmtime_r(&t, &parts) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

// One record as the listing shows it.
std::string record_line(const Record &r) {
  std::string line = utc_time(r.time);
  for (const std::string &word : r.command) line += " " + visible(word, stdout);
  line += ": " + visible(r.result, stdout);
  for (size_t k = 0; k < r.changes.size(); k++) {
    const Change &c = r.changes[k];
    line += k == 0 ? "; " : ", ";
    line += visible(c.name, stdout) + " ";
    if (!c.old_version && !c.new_version) {
      line += "changed";
    } else if (!c.old_version) {
      line += visible(*c.new_version, stdout) + " installed";
    } else if (!c.new_version) {
      line += visible(*c.old_version, stdout) + " removed";
    } else if (*c.old_version == *c.new_version) {
      line += visible(*c.old_version, stdout) + " reinstalled";
    } else {
      line += visible(*c.old_version, stdout) + " -> " + visible(*c.new_version, stdout);
    }
  }
  return line;
}

}  // namespace

std::vector<std::string> history_command;

void write_pending_history(bool packages) {
  Record r;
  r.id = transaction_id();
  r.time = static_cast<int64_t>(::time(nullptr));
  r.command = history_command;
  // The packages the plan changes, in the order of its change lines.
  std::unordered_set<std::string_view> kept;
  for (int i = 0; packages && i < nchosen; i++) {
    const Package &p = *chosen[i];
    kept.insert(p.name);
    if (p.is_installed) continue;
    int o = find_installed(p.name);
    const Package *old = o >= 0 ? installed[o] : nullptr;
    if (old && package_same(*old, p) && !p.reinstall) continue;
    r.changes.push_back({p.name, old ? std::optional(old->version) : std::nullopt, p.version});
  }
  for (int k = 0; packages && k < ninstalled; k++)
    if (!kept.count(installed[k]->name))
      r.changes.push_back({installed[k]->name, installed[k]->version, std::nullopt});
  std::string text = record_text(r);
  write_bytes(txn_dir_path + "/" + pending_history_file, text.data(), text.size(), 0600);
}

namespace {

void add_history_line(const std::string &result) {
  std::string pending = txn_dir_path + "/" + pending_history_file;
  struct stat st;
  if (lstat(pending.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // a transaction of a quarn before the history
    fail("read %s: %s", pending.c_str(), strerror(errno));
  }
  Record r;
  // Written whole and flushed before "active": one that does not read was
  // not written by quarn, and is no reason to stop a recovery.
  if (!read_record(read_bytes(pending, pending_limit), true, r)) return;
  r.result = result;
  std::string text = history_text();
  std::vector<std::string_view> lines = lines_of(text);
  Record last;
  if (!lines.empty() && read_record(lines.back(), false, last) && last.id == r.id)
    text.resize(static_cast<size_t>(lines.back().data() - text.data()));
  else if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += record_text(r) + "\n";
  bound(text);
  store_history(text);
}

}  // namespace

void record_history(const std::string &result) {
  // The transaction has ended as it ends whatever becomes of its line: a
  // history that cannot be written (a full disk, a file made a directory)
  // must not fail a committed transaction, nor stop a recovery for good.
  std::string failure = failure_of([&] { add_history_line(result); });
  if (!failure.empty())
    fputs(visible("Warning: history not recorded: " + failure, stderr).append("\n").c_str(),
          stderr);
}

void print_history(int64_t last, bool json) {
  std::string text = history_text();
  std::vector<std::string_view> lines = lines_of(text);
  std::vector<std::string_view> stored;
  std::vector<Record> records;
  for (size_t n = 0; n < lines.size(); n++) {
    Record r;
    if (!read_record(lines[n], false, r)) {
      fprintf(stderr, "Warning: skipped damaged history line %zu\n", n + 1);
      continue;
    }
    stored.push_back(lines[n]);
    records.push_back(std::move(r));
  }
  size_t first = last > 0 && static_cast<uint64_t>(last) < records.size()
                     ? records.size() - static_cast<size_t>(last)
                     : 0;
  std::string out;
  if (json) {
    out = "[";
    for (size_t k = first; k < stored.size(); k++) {
      if (k > first) out += ",";
      out += stored[k];
    }
    out += "]\n";
  } else {
    for (size_t k = first; k < records.size(); k++) out += record_line(records[k]) + "\n";
  }
  fputs(out.c_str(), stdout);
}
