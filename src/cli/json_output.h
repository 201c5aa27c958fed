// The documents that "--json" gives in place of a listing: one compact JSON
// document on standard output, followed by a newline, with the real text of
// packages and repositories (escaped as JSON demands, never made safe for a
// terminal). A document is built whole and written only when the command has
// got to its end, so that a command that fails half way writes none of it;
// standard error and the exit status stay as they are without "--json".
// The keys are described in quarn(8).
#pragma once

#include <string_view>

#include "base/json_write.h"
#include "pkg/manifest.h"
#include "repo/repo_config.h"

// The document of the running command, when it was given "--json": an
// object whose first member, `key`, is an array that the listing fills
// through `w` (or, with `array` false, the one value the listing writes). When "--json" was not given
// it is off and writes nothing.
class JsonOutput {
 public:
  explicit JsonOutput(std::string_view key, bool array = true);
  explicit operator bool() const { return on_; }
  // Ends the first member, for a document that has more members after it.
  JsonWriter &close_first();
  // Closes the document and writes it with its newline to standard output.
  void print();

  JsonWriter w;

 private:
  bool on_;
  bool array_;
  bool first_open_ = true;
};

// The files and the bytes of them that an installed record lists
// (directories not counted).
struct InstalledUsage {
  int files = 0;
  uint64_t bytes = 0;
};
InstalledUsage installed_usage(const Package &p);

// The object of one package in the listings, for `shown`: an entry of
// `available` or an installed record. The installed record of the same name
// and the offered entry (`shown` itself when it is one, else the entry shown
// for the name, if the repositories were read) fill the other members.
void json_package(JsonWriter &w, const Package &shown);

// The object of one file or directory entry of a manifest, as recorded.
void json_file(JsonWriter &w, const PackageFile &f);

// The object of one configured repository.
void json_repository(JsonWriter &w, const Repository &r);

// The document of "verify --json": each package examined, each finding, and
// the count of differences.
class VerifyReport {
 public:
  VerifyReport();
  explicit operator bool() const { return bool(checked_); }
  // `kind` is "missing", "invalid", "modified" or "unmerged".
  void finding(const Package &p, const PackageFile &f, const char *kind);
  void checked(const Package &p);
  void print(int differences);

 private:
  JsonOutput checked_;
  JsonWriter findings_;
};
