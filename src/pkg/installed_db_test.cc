/*
 * Exercises the installed database from both ends: texts put in place of the database are read by
 * load_state(), and records built in memory are written by db(), with bytes, sizes and refusal
 * messages compared. The fixture points the global root at a scratch directory and empties the
 * global installed table around each test. Since load_state() appends to that table, a test that
 * loads records repeatedly has to call clear_installed() in between, or the names would be refused
 * as duplicates. The last tests cover which of several refusals is reported, and when
 * db_as_loaded() links the database file instead of writing a copy.
 */
#include "pkg/installed_db.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::succeeds;

constexpr char db_relative[] = "var/lib/quarn/installed.json";
// What db() writes for no records, final newline included.
constexpr char empty_db[] = "{\"format\":1,\"packages\":[]}\n";

// A minimal valid manifest, compact.
std::string manifest_text(const std::string &name, const std::string &version = "1.0.0-r0") {
  // Later tests search this text for "library" and for the description "d" and replace them, so
  // both have to stay findable here.
  return "{\"format\":1,\"name\":\"" + name + "\",\"version\":\"" + version +
         "\",\"description\":\"d\",\"kind\":\"library\",\"arch\":\"x86_64\","
         "\"abi\":\"talvenix-x86_64-v1\",\"depends\":[],\"conflicts\":[],\"files\":[]}";
}

// The flag and the manifest go in as raw JSON, so a case can pass 0, null or a quoted string as
// the flag, or slip an extra member in behind the manifest. The members stand in the writer's
// order, which the tests that compare bytes rely on.
std::string entry(const std::string &source, const std::string &flag, const std::string &manifest) {
  return "{\"source\":\"" + source + "\",\"explicit\":" + flag + ",\"manifest\":" + manifest + "}";
}

// Gives the writer's text except for its final newline; a test that needs the exact bytes of db()
// adds "\n" itself.
std::string database(const std::vector<std::string> &entries) {
  std::string out = "{\"format\":1,\"packages\":[";
  for (size_t k = 0; k < entries.size(); k++) out += (k ? "," : "") + entries[k];
  return out + "]}";
}

std::string file_content(const std::string &file) {
  std::string out;
  FILE *f = fopen(file.c_str(), "rb");
  if (!f) {
    // This failure does not stop the test: the caller goes on with an empty string, and its own
    // comparison then usually fails as well.
    ADD_FAILURE() << "cannot open " << file;
    return out;
  }
  char buffer[8192];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// The ASSERT macros need a function returning void and leave only this function, so after a
// failure the calling test still runs on. An existing file is truncated and refilled in place: it
// keeps its inode and its mode, and a second hard link to it would show the new content too.
void put_file(const std::string &file, const std::string &content) {
  FILE *f = fopen(file.c_str(), "wb");
  ASSERT_TRUE(f) << file;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(fclose(f), 0);
}

// Each test runs with a scratch directory as the target root and an empty
// installed table.
class InstalledDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is global to the process, so it is saved here for TearDown() to put back.
    saved_root_ = root;
    root = dir_.path();
    // Besides the records this forgets which file was last loaded, so db_as_loaded() starts
    // without knowledge from an earlier test.
    clear_installed();
    std::filesystem::create_directories(dir_ / "var/lib/quarn");
  }
  // Runs before dir_ is destroyed, so the root no longer names the scratch directory by the time
  // that goes away.
  void TearDown() override {
    clear_installed();
    root = saved_root_;
  }

  std::string db_file() const { return dir_ / db_relative; }
  void put_db(const std::string &text) { put_file(db_file(), text); }
  // For loads that should succeed; tests of a refusal call load_state() within fails_with() to
  // check the message.
  bool load() {
    return succeeds([] { load_state(); });
  }

  base_test::TempDir dir_;

 private:
  std::string saved_root_;
};

// Sets the three things db() takes from a record: manifest text, source and explicit flag. The
// result belongs to the test and is handed to db() by pointer; it must not go to add_installed(),
// whose table deletes its records.
Package record(const std::string &manifest, const std::string &source, int is_explicit) {
  Package p;
  p.set_manifest(manifest);
  p.source = source;
  p.is_explicit = is_explicit;
  return p;
}

TEST_F(InstalledDb, WritesRecordsByteForByte) {
  // Manifest texts are copied as stored, white space included.
  const std::string m1 = "{ \"name\" : \"a\",\n  \"format\":1 }";
  const std::string m2 = manifest_text("b");
  Package installed_a = record(m1, "main", 1);
  installed_a.is_installed = 1;
  installed_a.repository = -1;
  // A record of a repository index: where its archive lies is not written.
  Package offered_b = record(m2, "extra", 0);
  offered_b.url = "packages/b.spkg";
  Package offered_a = record(m1, "second", 1);
  struct Case {
    const char *label;
    std::vector<Package *> records;
    std::string want;
  };
  const std::string head = "{\"format\":1,\"packages\":[";
  const Case cases[] = {
      {"none", {}, empty_db},
      {"one installed",
       {&installed_a},
       head + "{\"source\":\"main\",\"explicit\":true,\"manifest\":" + m1 + "}]}\n"},
      {"installed and from a repository",
       {&installed_a, &offered_b},
       head + "{\"source\":\"main\",\"explicit\":true,\"manifest\":" + m1 +
           "},{\"source\":\"extra\",\"explicit\":false,\"manifest\":" + m2 + "}]}\n"},
      {"two repositories, in the order given",
       {&offered_a, &offered_b},
       head + "{\"source\":\"second\",\"explicit\":true,\"manifest\":" + m1 +
           "},{\"source\":\"extra\",\"explicit\":false,\"manifest\":" + m2 + "}]}\n"},
  };
  // The same output file serves every case, so each one also has to get rid of what was there
  // before.
  for (const Case &c : cases) {
    const std::string file = dir_ / "out.db";
    // A longer file already there is replaced, not overwritten in part.
    put_file(file, std::string(4096, 'x'));
    EXPECT_TRUE(succeeds([&] { db(file, c.records.data(), static_cast<int>(c.records.size())); }))
        << c.label;
    EXPECT_EQ(file_content(file), c.want) << c.label;
    // The predicted size has to be exact, not an estimate: db_as_loaded() compares it with the
    // size of the file to decide whether the file can hold the same text.
    EXPECT_EQ(db_size(c.records.data(), static_cast<int>(c.records.size())), c.want.size())
        << c.label;
  }
  // 24 bytes up to and including the opening bracket, and 3 for the closing bracket, the brace and
  // the newline.
  EXPECT_EQ(std::string(empty_db).size(), 27u);
}

// A database larger than the reader takes is never written: committed, it
// would leave a system no command can read.
TEST_F(InstalledDb, WriterRefusesWhatTheReaderWouldRefuse) {
  const std::string base = manifest_text("a");
  Package probe = record(base, "main", 1);
  Package *one[] = {&probe};
  // Everything but the manifest: 24 + 3 for the frame, 11 + 4 + 29 for the record head with the
  // source "main", and 1 for the closing brace, 72 bytes in all. A manifest of size - 72 bytes
  // therefore gives a database of exactly the wanted size.
  const uint64_t frame = db_size(one, 1) - base.size();
  // Takes both sides of the bound: a database of exactly the limit is written and read back, one
  // byte more is refused.
  for (uint64_t size : {installed_db_limit, installed_db_limit + 1}) {
    // Manifest white space is kept verbatim, so padding grows the database.
    std::string padded = base;
    // The spaces go in right after the opening brace, where JSON allows white space, so the padded
    // manifest still parses when the database is loaded.
    padded.insert(1, std::string(size - frame - base.size(), ' '));
    Package p = record(padded, "main", 1);
    Package *records[] = {&p};
    ASSERT_EQ(db_size(records, 1), size);
    const std::string file = db_file();
    if (size == installed_db_limit) {
      EXPECT_TRUE(succeeds([&] { db(file, records, 1); }));
      EXPECT_EQ(file_content(file).size(), size);
      EXPECT_TRUE(load());
    } else {
      // Removes the database of the first pass. As db() checks the size before it opens the file,
      // nothing may exist at this path afterwards.
      unlink(file.c_str());
      EXPECT_TRUE(
          fails_with([&] { db(file, records, 1); }, "installed database would be too large"));
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

// Size, path and source are checked in that order: db() opens the file before it looks at the
// first source, and looks at each source as its record comes up. The "third record" case therefore
// has two good records ahead of the bad one.
TEST_F(InstalledDb, WriterRefusesBadSourcesAndUnwritablePaths) {
  const std::string m = manifest_text("a");
  Package good = record(m, "main", 1);
  Package upper = record(m, "Main", 1);
  Package empty = record(m, "", 1);  // also a record from no repository
  Package long_source = record(m, std::string(64, 's'), 1);
  Package quote = record(m, "ma\"in", 1);
  Package space = record(m, "bad id", 1);
  Package second = record(m, "good", 0);
  second.url = "Pool/A B.spkg";  // not written, so not checked

  std::filesystem::create_directory(dir_ / "a-directory");
  put_file(dir_ / "target", "keep");
  // db() opens with O_NOFOLLOW, so a link as the last part of the path makes the open fail even
  // though its target is an ordinary writable file.
  ASSERT_EQ(symlink("target", (dir_ / "link.db").c_str()), 0);

  struct Case {
    const char *label;
    std::string file;
    std::vector<Package *> records;
    std::string message;
  };
  const std::string out = dir_ / "out.db";
  // The "directory" case passes no records, which leaves the open as the only step that can refuse
  // it.
  const Case cases[] = {
      {"upper case", out, {&upper}, "invalid installed source"},
      {"empty", out, {&empty}, "invalid installed source"},
      {"64 characters", out, {&long_source}, "invalid installed source"},
      {"quote", out, {&quote}, "invalid installed source"},
      {"space", out, {&space}, "invalid installed source"},
      {"third record", out, {&good, &second, &upper}, "invalid installed source"},
      {"missing directory", dir_ / "missing/out.db", {&good}, "write package database"},
      {"directory", dir_ / "a-directory", {}, "write package database"},
      {"symbolic link", dir_ / "link.db", {&good}, "write package database"},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(fails_with(
        [&] { db(c.file, c.records.data(), static_cast<int>(c.records.size())); }, c.message))
        << c.label;
  // Had the link been followed, O_TRUNC would have emptied the target.
  EXPECT_EQ(file_content(dir_ / "target"), "keep");
}

TEST_F(InstalledDb, MissingFileIsAnEmptySystem) {
  EXPECT_TRUE(load());
  EXPECT_EQ(ninstalled, 0);
  // With the directories gone as well, lstat() still reports ENOENT, the one error load_state()
  // takes for an empty system.
  std::filesystem::remove_all(dir_ / "var");
  EXPECT_TRUE(load());
  EXPECT_EQ(ninstalled, 0);
}

// A database as a script with indentation would write it, with members in
// another order than the writer's.
TEST_F(InstalledDb, ReadsIndentedTextAndWritesItBackCompact) {
  const std::string zlib = R"({
        "format": 1,
        "name": "zlib",
        "version": "1.3.1-r2",
        "description": "Compression library",
        "kind": "library",
        "arch": "x86_64",
        "abi": "talvenix-x86_64-v1",
        "depends": [],
        "conflicts": [],
        "files": [
          {
            "path": "lib/libz.so.1",
            "type": "file",
            "size": 3,
            "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "mode": 493,
            "config": false
          }
        ]
      })";
  const std::string hello =
      "{\"name\": \"hello\", \"version\": \"2.0.0-r0\", \"format\": 1,\t\"kind\": \"tool\",\r\n"
      "\"description\": \"\", \"arch\": \"x86_64\", \"abi\": \"talvenix-x86_64-v1\",\n"
      "\"depends\": [\"zlib >=1.0.0-r0\"], \"conflicts\": [], \"files\": []}";
  // "packages" comes before "format", and the first record has its manifest first and its source
  // last: members are found by name, so their order must not matter.
  const std::string indented = "{\n  \"packages\": [\n    {\n      \"manifest\": " + zlib +
                               ",\n      \"explicit\": false,\n      \"source\": \"main\"\n"
                               "    },\n    {\n      \"source\": \"extra\",\n"
                               "      \"explicit\": true,\n      \"manifest\": " +
                               hello + "\n    }\n  ],\n  \"format\": 1\n}\n";
  put_db(indented);
  ASSERT_TRUE(load());
  ASSERT_EQ(ninstalled, 2);
  struct Want {
    const char *name;
    const char *source;
    int is_explicit;
  };
  const Want want[] = {{"zlib", "main", 0}, {"hello", "extra", 1}};
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(installed[k]->name, want[k].name);
    EXPECT_EQ(installed[k]->source, want[k].source);
    EXPECT_EQ(installed[k]->is_explicit, want[k].is_explicit);
    // This and the repository are not in the text; read_record() gives every record it reads these
    // two values.
    EXPECT_EQ(installed[k]->is_installed, 1);
    EXPECT_EQ(installed[k]->repository, -1);
  }
  EXPECT_EQ(find_installed("hello"), 1);

  // Only the frame and the record heads become compact. Each manifest is copied with its own line
  // breaks, tabs and spaces, because its text is stored and written back verbatim.
  const std::string compact =
      "{\"format\":1,\"packages\":[{\"source\":\"main\",\"explicit\":false,"
      "\"manifest\":" +
      zlib + "},{\"source\":\"extra\",\"explicit\":true,\"manifest\":" + hello + "}]}\n";
  const std::string first = dir_ / "first.db";
  ASSERT_TRUE(succeeds([&] { db(first, installed, ninstalled); }));
  EXPECT_EQ(file_content(first), compact);

  // Reading the written file and writing it again gives the same bytes.
  put_db(file_content(first));
  // Without this the second load would find both names in the table and fail with "duplicate
  // installed package".
  clear_installed();
  ASSERT_TRUE(load());
  const std::string second = dir_ / "second.db";
  ASSERT_TRUE(succeeds([&] { db(second, installed, ninstalled); }));
  EXPECT_EQ(file_content(second), compact);
}

// Reading asks only that the source is a string that fits, while writing also demands a valid
// name. Upper case and an empty source therefore load but cannot be written back.
TEST_F(InstalledDb, AcceptsAnySourceTextThatFits) {
  // The longest source the reader takes; the next test refuses one of 64 characters.
  const std::string source63(63, 'S');
  put_db(database({entry("Main", "true", manifest_text("a")),
                   entry(source63, "false", manifest_text("b")),
                   entry("", "false", manifest_text("c"))}));
  ASSERT_TRUE(load());
  ASSERT_EQ(ninstalled, 3);
  EXPECT_EQ(installed[0]->source, "Main");
  EXPECT_EQ(installed[1]->source, source63);
  EXPECT_EQ(installed[2]->source, "");
  // Such a source is refused only when the database is written again.
  EXPECT_TRUE(fails_with([&] { db(dir_ / "old.db", installed, 1); }, "invalid installed source"));
}

// Several texts have more than one problem and pin the order of the checks. In {"format":2,"x":1}
// the unknown member is reported, as the member names are checked before the format number. Within
// a record the manifest is parsed first, then the source is read, then the explicit flag, so a
// record with only a manifest fails on its source.
TEST_F(InstalledDb, RefusesBadDatabasesWithTheFirstProblem) {
  const std::string a = manifest_text("a");
  const std::string good = entry("main", "true", a);
  struct Case {
    const char *label;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // The document.
      {"empty file", "", "invalid or overly complex JSON"},
      {"trailing text", database({}) + "x", "invalid or overly complex JSON"},
      {"duplicate key", "{\"format\":1,\"format\":1,\"packages\":[]}",
       "duplicate JSON field format"},
      {"array", "[]", "expected JSON object"},
      {"extra member", "{\"format\":1,\"packages\":[],\"x\":1}", "unsupported field x"},
      {"extra member before bad format", "{\"format\":2,\"x\":1}", "unsupported field x"},
      {"format missing", "{\"packages\":[]}", "missing or invalid format"},
      {"format string", "{\"format\":\"1\",\"packages\":[]}", "missing or invalid format"},
      {"format 1.0", "{\"format\":1.0,\"packages\":[]}", "missing or invalid format"},
      {"format negative", "{\"format\":-1,\"packages\":[]}", "missing or invalid format"},
      {"format 2", "{\"format\":2,\"packages\":[]}", "unsupported installed database"},
      {"format 0", "{\"format\":0,\"packages\":[]}", "unsupported installed database"},
      {"format 2 before bad packages", "{\"format\":2,\"packages\":{}}",
       "unsupported installed database"},
      {"packages missing", "{\"format\":1}", "invalid installed database"},
      {"packages object", "{\"format\":1,\"packages\":{}}", "invalid installed database"},
      {"packages null", "{\"format\":1,\"packages\":null}", "invalid installed database"},
      {"packages string", "{\"format\":1,\"packages\":\"[]\"}", "invalid installed database"},
      // The entries.
      {"entry number", database({"1"}), "expected JSON object"},
      {"entry array", database({"[]"}), "expected JSON object"},
      {"entry extra member", database({entry("main", "true", a + ",\"x\":1")}),
       "unsupported field x"},
      {"manifest missing", database({"{\"source\":\"main\",\"explicit\":true}"}),
       "expected JSON object"},
      {"manifest string", database({entry("main", "true", "\"a\"")}), "expected JSON object"},
      {"manifest invalid", database({entry("main", "true", manifest_text("A"))}),
       "invalid package name"},
      {"manifest before source",
       database({"{\"explicit\":true,\"manifest\":" + manifest_text("A") + "}"}),
       "invalid package name"},
      {"source missing", database({"{\"explicit\":true,\"manifest\":" + a + "}"}),
       "missing or invalid source"},
      {"source of 64", database({entry(std::string(64, 's'), "true", a)}),
       "missing or invalid source"},
      {"source number", database({"{\"source\":7,\"explicit\":true,\"manifest\":" + a + "}"}),
       "missing or invalid source"},
      {"source before flags", database({"{\"manifest\":" + a + "}"}), "missing or invalid source"},
      {"explicit missing", database({"{\"source\":\"main\",\"manifest\":" + a + "}"}),
       "invalid installed flags"},
      {"explicit 0", database({entry("main", "0", a)}), "invalid installed flags"},
      {"explicit 1", database({entry("main", "1", a)}), "invalid installed flags"},
      {"explicit null", database({entry("main", "null", a)}), "invalid installed flags"},
      {"explicit string", database({entry("main", "\"true\"", a)}), "invalid installed flags"},
      {"same name, other version",
       database({good, entry("extra", "false", manifest_text("a", "2.0.0-r0"))}),
       "duplicate installed package"},
      {"same name, same version", database({good, good}), "duplicate installed package"},
      {"flags before duplicate", database({good, entry("main", "null", a)}),
       "invalid installed flags"},
      {"bad second entry", database({good, entry("main", "true", manifest_text("b", "1"))}),
       "invalid version 1"},
  };
  for (const Case &c : cases) {
    put_db(c.text);
    EXPECT_TRUE(fails_with([] { load_state(); }, c.message)) << c.label;
    // A refused load can leave records behind: with a duplicate, the first of the two is already
    // in the table when the second is refused.
    clear_installed();
  }
}

// lstat() succeeds for each of these cases, the dangling link included, so none may pass for a
// missing file and thus for an empty system. The refusal comes from reading the file.
TEST_F(InstalledDb, RefusesWhatIsNotARegularFile) {
  const std::string file = db_file();
  struct Case {
    const char *label;
    void (*make)(const std::string &file);
    std::string message;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const std::string &f) {
         // The link leads to a valid database, so only the link itself can be the reason for the
         // refusal.
         put_file(f + ".real", database({}));
         ASSERT_EQ(symlink("installed.json.real", f.c_str()), 0);
       },
       "read " + file + ": " + strerror(ELOOP)},
      {"dangling symbolic link",
       [](const std::string &f) { ASSERT_EQ(symlink("nowhere", f.c_str()), 0); },
       "read " + file + ": " + strerror(ELOOP)},
      {"directory", [](const std::string &f) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); },
       "invalid or oversized file " + file},
      {"one byte over the limit",
       [](const std::string &f) {
         std::string text = database({});
         // Pads with trailing spaces to the limit plus one byte; the size alone is at fault, as
         // the same padding up to the limit loads in the next test.
         put_file(f, text + std::string(installed_db_limit + 1 - text.size(), ' '));
       },
       "invalid or oversized file " + file},
  };
  for (const Case &c : cases) {
    // Each case puts another kind of object at the same path, so the directory is made anew
    // instead of removing a file, link or directory case by case.
    std::filesystem::remove_all(dir_ / "var/lib/quarn");
    std::filesystem::create_directories(dir_ / "var/lib/quarn");
    c.make(file);
    EXPECT_TRUE(fails_with([] { load_state(); }, c.message)) << c.label;
    EXPECT_EQ(ninstalled, 0) << c.label;
  }

  // The state directory is not a directory: the lookup itself fails.
  std::filesystem::remove_all(dir_ / "var/lib/quarn");
  // With a regular file where the directory should be, lstat() gives ENOTDIR rather than ENOENT,
  // and load_state() fails instead of reporting an empty system.
  put_file(dir_ / "var/lib/quarn", "");
  EXPECT_TRUE(fails_with([] { load_state(); }, "read installed state"));
}

TEST_F(InstalledDb, ReadsUpToTheSizeBound) {
  std::string text = database({entry("main", "true", manifest_text("a"))});
  // White space after the document is valid JSON, so the spaces change the size and nothing else.
  put_db(text + std::string(installed_db_limit - text.size(), ' '));
  ASSERT_TRUE(load());
  EXPECT_EQ(ninstalled, 1);
}

TEST_F(InstalledDb, HoldsAtMostItsCapacity) {
  std::vector<std::string> entries;
  for (int k = 0; k < installed_capacity; k++)
    entries.push_back(
        entry("main", k % 2 ? "true" : "false", manifest_text("p" + std::to_string(k))));
  put_db(database(entries));
  ASSERT_TRUE(load());
  ASSERT_EQ(ninstalled, installed_capacity);
  // The records are parsed in parallel, so the names and the alternating flags (p0 implicit, p1
  // explicit) show that each one landed at its own place.
  for (int k = 0; k < installed_capacity; k++) {
    EXPECT_EQ(installed[k]->name, "p" + std::to_string(k));
    EXPECT_EQ(installed[k]->is_explicit, k % 2);
  }
  clear_installed();

  // The entry after the last that fits is refused before it is read, so even
  // an invalid one reports the capacity.
  for (const std::string &extra :
       {entry("main", "true", manifest_text("p" + std::to_string(installed_capacity))),
        std::string("1")}) {
    // One entry too many makes 8193. read_in_pieces() gives up on the count, then read_whole()
    // parses the first 8192 entries, and keep_records() finds the table full when it comes to the
    // last, which was never parsed.
    std::vector<std::string> more = entries;
    more.push_back(extra);
    put_db(database(more));
    EXPECT_TRUE(fails_with([] { load_state(); }, "too many installed packages")) << extra;
    clear_installed();
  }
}

}  // namespace

namespace {

// Records are read side by side, yet the refusal reported is the first one in
// database order, whichever check it comes from.
TEST_F(InstalledDb, ReportsTheFirstRefusalInDatabaseOrder) {
  struct Case {
    const char *label;
    std::vector<std::pair<int, std::string>> changes;  // position, replacement manifest
    std::string message;
  };
  std::string bad_kind = manifest_text("kind");
  // The name "kind" is valid and differs from every "p" name in the list, so this record can be
  // refused for its kind alone.
  bad_kind.replace(bad_kind.find("library"), 7, "gadget");
  // The first case lists position 250 before 40, yet 40 must be the one reported. In the other two
  // a record named p10 repeats the one at position 10; such a repeat shows only when the records
  // are taken over in order, and must still rank by its position: at 30 it comes before the bad
  // record at 200, at 60 after the one at 30.
  const Case cases[] = {
      {"two bad records", {{250, bad_kind}, {40, manifest_text("Bad")}}, "invalid package name"},
      {"repeated name before a bad record",
       {{30, manifest_text("p10")}, {200, bad_kind}},
       "duplicate installed package"},
      {"bad record before a repeated name",
       {{30, bad_kind}, {60, manifest_text("p10")}},
       "invalid package kind"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> entries;
    for (int k = 0; k < 300; k++) entries.push_back(manifest_text("p" + std::to_string(k)));
    for (const auto &[at, manifest] : c.changes) entries[at] = manifest;
    // The entries are bare manifests up to here, because a change replaces a manifest; only then
    // is each wrapped into a record.
    for (std::string &e : entries) e = entry("main", "true", e);
    put_db(database(entries));
    EXPECT_TRUE(fails_with([] { load_state(); }, c.message)) << c.label;
    clear_installed();
  }
}

}  // namespace

namespace {

// Equal inode numbers show that two names are hard links to one file. lstat() gives a symbolic
// link its own number, so such a link would not pass for one.
ino_t inode_of(const std::string &file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The database before a transaction is the file itself, under a second name,
// when the file holds exactly what was read and what the writer gives for it;
// otherwise the text as it was read is written out.
TEST_F(InstalledDb, KeepsTheDatabaseAsLoadedByLinkOnlyWhenUnchanged) {
  // With the newline added this is byte for byte what db() writes for the two records, so the load
  // marks the file as canonical.
  const std::string compact = database({entry("main", "true", manifest_text("zlib")),
                                        entry("main", "false", manifest_text("hello"))}) +
                              "\n";
  // One space before the newline makes the file a byte longer than db_size() gives, which alone
  // rules out the link.
  const std::string spaced = database({entry("main", "true", manifest_text("zlib")),
                                       entry("main", "false", manifest_text("hello"))}) +
                             " \n";
  struct Case {
    const char *what;
    std::string text;
    // Done to the database file after it is read.
    std::function<void(const std::string &)> then;
    bool linked;
  };
  auto nothing = [](const std::string &) {};
  // The same size, another byte: the description "d" becomes "e".
  auto edit_in_place = [](const std::string &file) {
    std::string text = file_content(file);
    size_t at = text.find("\"description\":\"d\"");
    ASSERT_NE(at, std::string::npos);
    // The quoted key takes 13 characters, the colon and the opening quote two more, so the value's
    // single letter is at offset 15.
    text[at + 15] = 'e';
    // Mode "r+b" overwrites without truncating or replacing, so inode and size stay as loaded.
    // db_as_loaded() has to notice the edit by the file's times, and then by comparing the bytes.
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(fclose(f), 0);
  };
  // The new file has another inode, so it is not recognised as the one loaded; db_as_loaded()
  // reads it, finds the expected text and links it after all.
  auto replace_same = [](const std::string &file) {
    std::string text = file_content(file);
    put_file(file + ".new", text);
    // db_as_loaded() links only a file with mode 0600, the mode db() creates, while put_file()
    // leaves the mode to the umask.
    ASSERT_EQ(chmod((file + ".new").c_str(), 0600), 0);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
  };
  const Case cases[] = {
      {"as written", compact, nothing, true},
      {"with white space", spaced, nothing, false},
      {"edited in place after reading", compact, edit_in_place, false},
      {"replaced by the same text", compact, replace_same, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clear_installed();
    put_db(c.text);
    ASSERT_EQ(chmod(db_file().c_str(), 0600), 0);
    ASSERT_TRUE(load());
    c.then(db_file());
    // Flags a command changes are written as they were read.
    installed[0]->is_explicit = 0;
    const std::string old_db = dir_ / "old.db";
    // link() fails on a name that exists, and db_as_loaded() would then write a copy; the file
    // left by the previous case would turn a linked case into an unlinked one.
    unlink(old_db.c_str());
    ASSERT_TRUE(succeeds([&] { db_as_loaded(old_db); }));
    EXPECT_EQ(inode_of(old_db) == inode_of(db_file()), c.linked);
    // The text as read is wanted in every case, with zlib still explicit, even where the database
    // file itself was edited after the load.
    EXPECT_EQ(file_content(old_db), compact);
  }
}
