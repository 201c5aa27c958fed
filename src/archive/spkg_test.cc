#include "archive/spkg.h"

#include <dirent.h>
#include <errno.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fail.h"
#include "base/json.h"
#include "base/test_support.h"
#include "pkg/manifest.h"

extern char **environ;

namespace {

using base_test::fails_with;
using base_test::file_content;
using base_test::file_mode;
using base_test::succeeds;
using base_test::TempDir;
using base_test::Umask;

// ---------------------------------------------------------------------------
// octal

// Field texts write NUL as '@'. Each field sits in a heap block of exactly the
// text's length, so that a read past it is an error under AddressSanitizer;
// where the text is longer than the width, the bytes after the width must not
// matter.
std::unique_ptr<char[]> field_bytes(const std::string &text) {
  std::unique_ptr<char[]> out(new char[text.size()]);
  for (size_t i = 0; i < text.size(); i++) out[i] = text[i] == '@' ? '\0' : text[i];
  return out;
}

struct OctalValue {
  std::string field;
  size_t width;
  uint64_t value;
};

TEST(Octal, ReadsBlanksDigitsAndPadding) {
  const OctalValue cases[] = {
      {"", 0, 0},
      {"@@@@@@@@", 8, 0},
      {"        ", 8, 0},
      {" @ @ @ @", 8, 0},
      {"0000644@", 8, 0644},
      {"00000644", 8, 0644},  // digits to the last byte
      {"  644@@@", 8, 0644},
      {"@@644   ", 8, 0644},
      {"644 @ @ ", 8, 0644},
      {"7", 1, 7},
      {"00000000006@", 12, 6},
      {"777777777777", 12, 0777777777777},
      {"644x", 3, 0644},  // the byte after the field is not read
      {"0@9", 1, 0},
      // 2^61 - 1 is the largest value that takes another digit.
      {"177777777777777777777", 21, (uint64_t{1} << 61) - 1},
      {"1777777777777777777770", 22, UINT64_MAX - 7},
      {"1777777777777777777777", 22, UINT64_MAX},
      {"0001777777777777777777777", 25, UINT64_MAX},
      {"777777777777777777777", 21, (uint64_t{1} << 63) - 1},
  };
  for (const OctalValue &c : cases) {
    std::unique_ptr<char[]> field = field_bytes(c.field);
    uint64_t value = 1;
    EXPECT_TRUE(succeeds([&] { value = octal(field.get(), c.width); })) << c.field;
    EXPECT_EQ(value, c.value) << c.field;
  }
}

struct OctalError {
  std::string field;
  size_t width;
  const char *message;
};

TEST(Octal, RefusesOtherBytesAndOverflow) {
  const char *number = "invalid tar number";
  const char *padding = "invalid tar number padding";
  const OctalError cases[] = {
      {"0000008@", 8, number},
      {"0000009@", 8, number},
      {"8", 1, number},
      {"@@@@@@@8", 8, number},  // after the leading blanks
      {"       x", 8, number},
      {"00a00@@@", 8, number},
      {"-1@@@@@@", 8, number},
      {"+7@@@@@@", 8, number},
      {"\x80@@@@@@\x06", 8, number},  // base-256
      {"\xff\xff\xff\xff\xff\xff\xff\xff", 8, number},
      {"2000000000000000000000", 22, number},   // 2^64
      {"17777777777777777777770", 23, number},  // a digit after 2^64 - 1
      {"0006 4@@", 8, padding},
      {"644@7@@@", 8, padding},
      {"644 x@@@", 8, padding},
      {"644@@@@8", 8, padding},  // on the last byte
      {"0000000 0006", 12, padding},
  };
  for (const OctalError &c : cases) {
    std::unique_ptr<char[]> field = field_bytes(c.field);
    EXPECT_TRUE(fails_with([&] { octal(field.get(), c.width); }, c.message)) << c.field;
  }
}

// ---------------------------------------------------------------------------
// Archives written by tarfile and GNU tar, and damaged copies of them, made by
// tests/archive/make_archives.py (see its description of the case files).

std::string source_dir() {
  std::string here = __FILE__;  // <source>/src/archive/spkg_test.cc
  for (int k = 0; k < 3; k++) here = here.substr(0, here.rfind('/'));
  return here;
}

std::vector<std::string> directory_names(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One case file: the index record and the expected outcome.
struct ArchiveCase {
  std::string name;
  std::string text;  // the documents below point into it
  std::unique_ptr<JsonDoc> doc;
  std::unique_ptr<Package> package;
  std::vector<std::string> contents;  // data of each files entry
  bool ok = false;
  std::string message;
};

std::string unhex_text(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string string_member(const JsonDoc &doc, int token) {
  std::string out;
  EXPECT_GE(json_string(doc, token, out, size_t{1} << 24), 0);
  return out;
}

class SpkgArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string script = source_dir() + "/tests/archive/make_archives.py";
    std::string out = cases_dir();
    const char *argv[] = {"/usr/bin/python3", script.c_str(), out.c_str(), nullptr};
    pid_t pid;
    status_ = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) == 0)
      waitpid(pid, &status_, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string cases_dir() { return dir_->path() + "/cases"; }

  // Every case whose outcome is success (`ok`) or failure.
  static std::vector<std::unique_ptr<ArchiveCase>> load_cases(bool ok) {
    std::vector<std::unique_ptr<ArchiveCase>> out;
    for (const std::string &file : directory_names(cases_dir())) {
      if (!file.ends_with(".json")) continue;
      auto c = std::make_unique<ArchiveCase>();
      c->name = file.substr(0, file.size() - 5);
      c->text = file_content(cases_dir() + "/" + file);
      bool loaded = false;
      try {
        c->doc = parse_json(c->text, json_tokens_for(c->text.size()));
        const JsonDoc &doc = *c->doc;
        c->package = parse_package(doc, json_get(doc, 0, "manifest"));
        int64_t size = -1;
        EXPECT_EQ(json_integer(doc, json_get(doc, 0, "size"), &size), 0) << c->name;
        c->package->size = static_cast<uint64_t>(size);
        int contents = json_get(doc, 0, "contents");
        for (int k = contents + 1; k < doc.tokens[contents].next; k = doc.tokens[k].next)
          c->contents.push_back(unhex_text(string_member(doc, k)));
        c->ok = string_member(doc, json_get(doc, 0, "outcome")) == "ok";
        if (!c->ok) c->message = string_member(doc, json_get(doc, 0, "message"));
        loaded = true;
      } catch (const Failure &) {
        ADD_FAILURE() << c->name << ": case file refused: " << last_failure;
      }
      if (loaded && c->ok == ok) out.push_back(std::move(c));
    }
    return out;
  }

  static TempDir *dir_;
  static int status_;
};

TempDir *SpkgArchive::dir_ = nullptr;
int SpkgArchive::status_ = -1;

std::string archive_path(const std::string &dir, const ArchiveCase &c) {
  return dir + "/" + c.name + ".spkg";
}

// What every call leaves behind, whatever its outcome: below `work` only the
// staging directory `work`/stage/pkg0, and in it only regular files named f<k>
// for regular-file entries k, each with exactly the entry's data and mode (a
// file is staged only once its digest has been checked). After a successful
// call every regular-file entry has its staged file.
void check_staging(const ArchiveCase &c, const std::string &work, bool success) {
  std::vector<std::string> top = directory_names(work);
  EXPECT_TRUE(top.empty() || top == std::vector<std::string>{"stage"}) << "beside the staging";
  std::vector<std::string> stage = directory_names(work + "/stage");
  EXPECT_TRUE(stage.empty() || stage == std::vector<std::string>{"pkg0"}) << "beside the staging";
  const Package &p = *c.package;
  std::set<std::string> present;
  for (const std::string &name : directory_names(work + "/stage/pkg0")) {
    present.insert(name);
    int k = -1;
    for (int i = 0; i < p.nfiles; i++)
      if (name == "f" + std::to_string(i)) k = i;
    if (k < 0 || p.files[k].directory) {
      ADD_FAILURE() << "unexpected staged name " << name;
      continue;
    }
    std::string staged = work + "/stage/pkg0/" + name;
    struct stat st;
    ASSERT_EQ(lstat(staged.c_str(), &st), 0) << staged;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is not a regular file";
    EXPECT_EQ(file_mode(staged), static_cast<int>(p.files[k].mode)) << name;
    EXPECT_EQ(file_content(staged), c.contents[k]) << name;
  }
  if (!success) return;
  for (int k = 0; k < p.nfiles; k++) {
    if (p.files[k].directory) continue;
    EXPECT_EQ(present.count("f" + std::to_string(k)), 1u) << "f" << k << " not staged";
  }
}

// The umask must not reach the staged files' bits: 027 would turn 0644 into
// 0640 and 0777 into 0750.
constexpr mode_t extract_umask = 027;

TEST_F(SpkgArchive, AcceptedArchivesStageEveryFile) {
  ASSERT_EQ(status_, 0) << "make_archives.py failed";
  std::vector<std::unique_ptr<ArchiveCase>> cases = load_cases(true);
  ASSERT_FALSE(cases.empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c->name);
    std::string work = dir_->path() + "/work/" + c->name;
    {
      Umask mask(extract_umask);
      EXPECT_TRUE(succeeds(
          [&] { extract(*c->package, archive_path(cases_dir(), *c), work + "/stage/pkg0"); }));
    }
    check_staging(*c, work, true);
  }
}

TEST_F(SpkgArchive, RefusedArchivesFailWithTheirMessage) {
  ASSERT_EQ(status_, 0) << "make_archives.py failed";
  std::vector<std::unique_ptr<ArchiveCase>> cases = load_cases(false);
  ASSERT_FALSE(cases.empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c->name);
    std::string work = dir_->path() + "/work/" + c->name;
    {
      Umask mask(extract_umask);
      EXPECT_TRUE(fails_with(
          [&] { extract(*c->package, archive_path(cases_dir(), *c), work + "/stage/pkg0"); },
          c->message));
    }
    check_staging(*c, work, false);
  }
}

// A staged file that cannot be written fails with the write message and its
// path; a symbolic link planted at its name is not followed.
TEST_F(SpkgArchive, StagedFileWriteFailureNamesThePath) {
  ASSERT_EQ(status_, 0) << "make_archives.py failed";
  std::vector<std::unique_ptr<ArchiveCase>> cases = load_cases(true);
  const ArchiveCase *base = nullptr;
  for (const auto &c : cases)
    if (c->name == "tarfile_ustar") base = c.get();
  ASSERT_NE(base, nullptr);
  // f1 is the greeting, the third payload member: f2 is staged before it.
  ASSERT_EQ(base->package->files[1].path, "usr/share/hello/greeting");

  struct Obstacle {
    const char *label;
    bool link;
    int error;
  };
  const Obstacle obstacles[] = {
      {"directory", false, EISDIR},
      {"symbolic link", true, ELOOP},
  };
  for (const Obstacle &o : obstacles) {
    SCOPED_TRACE(o.label);
    TempDir work;
    std::string staging = work / "pkg0";
    std::string outside = work / "outside";
    base_test::put_file(outside, "keep\n");
    ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    std::string f1 = staging + "/f1";
    if (o.link) {
      ASSERT_EQ(symlink(outside.c_str(), f1.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(f1.c_str(), 0755), 0);
    }
    EXPECT_TRUE(
        fails_with([&] { extract(*base->package, archive_path(cases_dir(), *base), staging); },
                   base_test::sys_message("write", f1, o.error)));
    EXPECT_EQ(file_content(outside), "keep\n");
    EXPECT_EQ(file_mode(outside), 0644);
  }
}

}  // namespace
