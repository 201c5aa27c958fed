/*
 * Exercises parse_package and package_same on manifests built as JSON text. Many cases start from
 * one valid manifest, change a member or two through Obj, and send the text through parse_json, so
 * the tests cover the path from source bytes to finished record. Accepted cases include values
 * right at a limit, and refused ones name the expected message, which also fixes the order in
 * which the checks run. The package_same tests then change one property at a time and ask whether
 * two records still count as equal.
 */
#include "pkg/manifest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sha.h"
#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::succeeds;

// SHA-256 of the empty text and of "hello\n".
constexpr char sha_empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char sha_hello[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// A JSON string holding `text`, which must need no escaping.
std::string json_text(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Joins values that are already JSON text, so strings have to be quoted with json_text first. An
// empty vector gives "[]".
std::string array(const std::vector<std::string> &values) {
  std::string out = "[";
  for (size_t k = 0; k < values.size(); k++) out += (k ? "," : "") + values[k];
  return out + "]";
}

// A JSON object under construction: members in order, values as JSON text.
struct Obj {
  // The vector keeps the members in insertion order, which reversed() and the comparisons with the
  // exact manifest text depend on.
  std::vector<std::pair<std::string, std::string>> members;

  // The object with `key` set to `value`, in place if present, else appended.
  Obj with(const std::string &key, std::string value) const {
    // Works on a copy, so a shared base such as m or e stays valid while a table derives many
    // cases from it.
    Obj out = *this;
    for (auto &member : out.members)
      if (member.first == key) {
        // Replacing in place keeps the key unique and its position unchanged. The return that
        // follows also ensures that value, now moved from, is not used a second time below.
        member.second = std::move(value);
        return out;
      }
    out.members.emplace_back(key, std::move(value));
    return out;
  }
  Obj without(const std::string &key) const {
    // Members are copied in order, so leaving out a key the object does not have gives back an
    // equal object.
    Obj out;
    for (const auto &member : members)
      if (member.first != key) out.members.push_back(member);
    return out;
  }
  std::string text() const {
    // Keys are quoted here but values are copied as they stand, which lets a case put a number,
    // null or a nested object where the manifest expects a string.
    std::string out = "{";
    for (size_t k = 0; k < members.size(); k++)
      out += (k ? "," : "") + json_text(members[k].first) + ":" + members[k].second;
    return out + "}";
  }
};

// A valid entry for a regular file: six bytes, the digest of "hello\n" and mode 420, which is
// octal 0644. The parser sees only the manifest, so size and digest must be well formed but no
// such file has to exist.
Obj file_entry(const std::string &path = "usr/share/hello/greeting") {
  return Obj{{{"path", json_text(path)},
              {"type", json_text("file")},
              {"size", "6"},
              {"sha256", json_text(sha_hello)},
              {"mode", "420"},
              {"config", "false"}}};
}

std::string file_list(const std::vector<Obj> &entries) {
  std::vector<std::string> texts;
  for (const Obj &e : entries) texts.push_back(e.text());
  return array(texts);
}

// The files of the valid manifest: a directory, a program and a
// configuration file.
struct BaseFiles {
  // A directory entry needs a size and a digest too, because parse_file checks both before it
  // looks at the type; the values of an empty text serve here. Mode 493 is octal 0755.
  Obj dir = file_entry("usr/share/hello")
                .with("type", json_text("directory"))
                .with("size", "0")
                .with("sha256", json_text(sha_empty))
                .with("mode", "493");
  Obj program = file_entry("bin/hello").with("mode", "493");
  // The flag is allowed here because the path starts with etc/; on the default path of file_entry
  // it would be refused.
  Obj config = file_entry("etc/hello.conf").with("config", "true");
};

// The one valid manifest that every case starts from.
Obj manifest() {
  const BaseFiles f;
  // The files stand in the order directory, program, configuration file, and the expected values
  // in FillsTheRecordFromTheManifest are listed in that same order.
  return Obj{{{"format", "1"},
              {"name", json_text("hello")},
              {"version", json_text("1.2.3-r4")},
              {"description", json_text("Prints a greeting")},
              {"kind", json_text("tool")},
              {"arch", json_text("x86_64")},
              {"abi", json_text("talvenix-x86_64-v1")},
              {"depends", array({json_text("libc >=2.0.0-r0"), json_text("zlib")})},
              {"conflicts", array({json_text("hello-legacy"), json_text("hello-old")})},
              {"files", file_list({f.dir, f.program, f.config})}}};
}

// The valid manifest with a single file entry.
Obj manifest_with(const Obj &entry) {
  // Replaces the whole list, so no other entry can decide the outcome of a case about this one,
  // and an accepted manifest has an nfiles of 1.
  return manifest().with("files", file_list({entry}));
}

// Gives distinct strings with their quotes already on: json_texts(2, "c") yields "c0" and "c1",
// ready for array().
std::vector<std::string> json_texts(int count, const std::string &stem) {
  std::vector<std::string> out;
  for (int k = 0; k < count; k++) out.push_back(json_text(stem + std::to_string(k)));
  return out;
}

// The same members in the opposite order.
Obj reversed(const Obj &object) {
  // A reverse iterator does not convert to a member pair, so the inner braces select the vector's
  // range constructor and not a list of two elements.
  return Obj{{object.members.rbegin(), object.members.rend()}};
}

// The paths end in f0, f1 and so on, so the list is free of duplicates until a test plants one.
std::vector<Obj> many_files(int count) {
  std::vector<Obj> out;
  for (int k = 0; k < count; k++)
    out.push_back(file_entry("usr/share/hello/f" + std::to_string(k)));
  return out;
}

// Parses a whole document and reads its root object as a manifest.
std::unique_ptr<Package> read_manifest(const std::string &text) {
  // The document is destroyed when this function returns, while the record lives on. That works
  // because the record's manifest view is kept alive by manifest_owner, through the document's
  // shared owner or through a copy.
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  return parse_package(*doc, 0);
}

// Returns null when the manifest is refused, after recording a failure with the first 400
// characters of the text. The failure does not end the calling test, so a caller that goes on to
// use the record should test the pointer first.
std::unique_ptr<Package> read_ok(const std::string &text) {
  std::unique_ptr<Package> p;
  EXPECT_TRUE(succeeds([&] { p = read_manifest(text); })) << text.substr(0, 400);
  return p;
}

TEST(ParsePackage, FillsTheRecordFromTheManifest) {
  std::unique_ptr<Package> p = read_ok(manifest().text());
  // The lines below dereference the record, so the test has to stop here if parsing was refused.
  // The ASSERT lines on the counts guard the indexing in the same way.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "hello");
  EXPECT_EQ(p->version, "1.2.3-r4");
  EXPECT_EQ(p->description, "Prints a greeting");
  EXPECT_EQ(p->kind, "tool");
  EXPECT_EQ(p->arch, "x86_64");
  EXPECT_EQ(p->abi, "talvenix-x86_64-v1");
  ASSERT_EQ(p->ndepends, 2);
  EXPECT_EQ(p->depends[0], "libc >=2.0.0-r0");
  EXPECT_EQ(p->depends[1], "zlib");
  ASSERT_EQ(p->nconflicts, 2);
  EXPECT_EQ(p->conflicts[0], "hello-legacy");
  EXPECT_EQ(p->conflicts[1], "hello-old");
  ASSERT_EQ(p->nfiles, 3);
  ASSERT_EQ(p->files.size(), 3u);

  struct Want {
    const char *path;
    const char *sha256;
    int64_t size;
    uint32_t mode;
    int config;
    int directory;
  };
  // Modes are written in octal here and in decimal in the JSON: 0755 is 493 and 0644 is 420. The
  // rows follow the manifest's file order, which the record must keep.
  const Want want[] = {
      {"usr/share/hello", sha_empty, 0, 0755, 0, 1},
      {"bin/hello", sha_hello, 6, 0755, 0, 0},
      {"etc/hello.conf", sha_hello, 6, 0644, 1, 0},
  };
  for (int k = 0; k < 3; k++) {
    const PackageFile &f = p->files[k];
    EXPECT_EQ(f.path, want[k].path);
    EXPECT_EQ(f.sha256, want[k].sha256);
    EXPECT_EQ(f.size, want[k].size);
    EXPECT_EQ(f.mode, want[k].mode);
    EXPECT_EQ(f.config, want[k].config);
    EXPECT_EQ(f.directory, want[k].directory);
  }
  // manifest() builds the same text on each call, and the document consists of nothing but that
  // object, so the recorded text must equal the whole input.
  EXPECT_EQ(p->manifest, manifest().text());
  EXPECT_EQ(p->manifest_len(), manifest().text().size());
}

// The length limits handed to jstr_value are exclusive: with a limit of 64 a name of 63 bytes
// passes and one of 64 does not. The refusal table further down holds the partner of many of these
// cases, one step beyond the bound.
TEST(ParsePackage, AcceptsValuesAtTheirBounds) {
  const Obj entry = file_entry();
  struct Case {
    const char *label;
    std::string text;
    // 3 where the case keeps the base files, 1 where manifest_with put a single entry in their
    // place.
    int nfiles;
  };
  // Lengths are made up to land on the bound: 55 zeros and the 8 characters of "1.2.3-r4" give 63,
  // and the 10 of "usr/share/" with 501 more give 511. Some odd values pass because this stage
  // only limits their length: an empty arch, an abi with a space, a dependency that is no valid
  // expression. The target value may even be a nested object, since it is never read.
  const Case cases[] = {
      {"empty lists",
       manifest().with("depends", "[]").with("conflicts", "[]").with("files", "[]").text(), 0},
      {"name of 63", manifest().with("name", json_text(std::string(63, 'n'))).text(), 3},
      {"description of 255",
       manifest().with("description", json_text(std::string(255, 'd'))).text(), 3},
      {"kind application", manifest().with("kind", json_text("application")).text(), 3},
      {"kind library", manifest().with("kind", json_text("library")).text(), 3},
      {"kind kernel", manifest().with("kind", json_text("kernel")).text(), 3},
      {"version of 63",
       manifest().with("version", json_text(std::string(55, '0') + "1.2.3-r4")).text(), 3},
      {"arch of 31", manifest().with("arch", json_text(std::string(31, 'a'))).text(), 3},
      {"abi of 63", manifest().with("abi", json_text(std::string(63, 'a'))).text(), 3},
      {"arch and abi unchecked",
       manifest().with("arch", json_text("")).with("abi", json_text("X Y")).text(), 3},
      {"32 depends", manifest().with("depends", array(json_texts(32, "dep"))).text(), 3},
      {"depends of 191",
       manifest().with("depends", array({json_text(std::string(191, 'x'))})).text(), 3},
      {"depends not parsed", manifest().with("depends", array({json_text("Bad Dep ~~")})).text(),
       3},
      {"32 conflicts", manifest().with("conflicts", array(json_texts(32, "c"))).text(), 3},
      {"conflict of 63",
       manifest().with("conflicts", array({json_text(std::string(63, 'c'))})).text(), 3},
      {"conflict characters", manifest().with("conflicts", array({json_text("a-z_0.9")})).text(),
       3},
      {"512 files", manifest().with("files", file_list(many_files(512))).text(), 512},
      {"mode 511", manifest_with(entry.with("mode", "511")).text(), 1},
      {"mode 0", manifest_with(entry.with("mode", "0")).text(), 1},
      {"size 134217728", manifest_with(entry.with("size", "134217728")).text(), 1},
      {"size 0", manifest_with(entry.with("size", "0")).text(), 1},
      {"path of 511", manifest_with(file_entry("usr/share/" + std::string(501, 'p'))).text(), 1},
      {"config under etc", manifest_with(file_entry("etc/x.conf").with("config", "true")).text(),
       1},
      {"target ignored", manifest_with(entry.with("target", "{\"any\":[1,null]}")).text(), 1},
      {"members in any order", reversed(manifest()).text(), 3},
      {"file members in any order", manifest_with(reversed(entry)).text(), 1},
  };
  for (const Case &c : cases) {
    std::unique_ptr<Package> p = read_ok(c.text);
    if (!p) {
      // read_ok has already reported the text; this adds which case it was. Going on with the next
      // case keeps one refusal from hiding others.
      ADD_FAILURE() << c.label;
      continue;
    }
    EXPECT_EQ(p->nfiles, c.nfiles) << c.label;
    EXPECT_EQ(p->files.size(), static_cast<size_t>(c.nfiles)) << c.label;
  }
}

// "/etc/shadow" would be refused as a path. It is accepted as a target because parse_file looks up
// the member but never reads its value, so nothing of it reaches the record and the two packages
// compare equal.
TEST(ParsePackage, TargetHasNoEffect) {
  std::unique_ptr<Package> plain = read_ok(manifest_with(file_entry()).text());
  std::unique_ptr<Package> linked =
      read_ok(manifest_with(file_entry().with("target", json_text("/etc/shadow"))).text());
  ASSERT_TRUE(plain && linked);
  EXPECT_TRUE(package_same(*plain, *linked));
  EXPECT_EQ(linked->files[0].directory, 0);
  EXPECT_EQ(linked->files[0].path, "usr/share/hello/greeting");
}

// Every refusal, each from the valid manifest with one thing changed (two
// where the case checks which problem is reported first).
TEST(ParsePackage, RefusesEachProblemWithItsMessage) {
  const Obj m = manifest();
  const Obj e = file_entry();
  // Wraps a single entry into an otherwise valid manifest, so a refusal has to come from that
  // entry.
  auto entry = [](const Obj &x) { return manifest_with(x).text(); };
  struct Case {
    const char *label;
    std::string text;
    std::string message;
  };
  // One file too many, and the first one has a forbidden path. The count is tested before the loop
  // over the entries, so the message must be about the number and not about var/evil.
  std::vector<Obj> files_513 = many_files(513);
  files_513[0] = files_513[0].with("path", json_text("var/evil"));
  // Both entries are bad: the first in its hash, the second in its mode. Within one entry the mode
  // is checked before the hash, so getting "invalid hash" shows that the first entry is checked
  // completely before the second is looked at.
  std::vector<Obj> bad_second = many_files(2);
  bad_second[1] = bad_second[1].with("mode", "512");
  bad_second[0] = bad_second[0].with("sha256", json_text("x"));
  // Cases labelled "before" hold two problems and expect the one met first. The manifest is
  // checked in this order: unknown keys, format, the presence and length of the strings, name,
  // version and kind, the two lists, then the files. An entry goes through path and type lengths,
  // path rules, mode, size, hash, config flag and type value. Some numbers worked out: mode 2541
  // is octal 04755, which has the setuid bit; size 9223372036854775808 is 2^63, one more than
  // int64_t holds; version part 4294967296 is 2^32.
  const Case cases[] = {
      // The object and its keys.
      {"array", "[]", "expected JSON object"},
      {"string", "\"hello\"", "expected JSON object"},
      {"extra key", m.with("maintainer", json_text("x")).text(), "unsupported field maintainer"},
      {"extra key before format", m.with("format", "2").with("size", "1").text(),
       "unsupported field size"},
      // format.
      {"format missing", m.without("format").text(), "missing or invalid format"},
      {"format 1.0", m.with("format", "1.0").text(), "missing or invalid format"},
      {"format 1e0", m.with("format", "1e0").text(), "missing or invalid format"},
      {"format string", m.with("format", json_text("1")).text(), "missing or invalid format"},
      {"format negative", m.with("format", "-1").text(), "missing or invalid format"},
      {"format true", m.with("format", "true").text(), "missing or invalid format"},
      {"format 2", m.with("format", "2").text(), "unsupported package format"},
      {"format 0", m.with("format", "0").text(), "unsupported package format"},
      {"format 2 before missing name", m.with("format", "2").without("name").text(),
       "unsupported package format"},
      // The strings, in reading order.
      {"name missing", m.without("name").text(), "missing or invalid name"},
      {"name number", m.with("name", "7").text(), "missing or invalid name"},
      {"name of 64", m.with("name", json_text(std::string(64, 'n'))).text(),
       "missing or invalid name"},
      {"name with NUL", m.with("name", json_text("a\\u0000b")).text(), "missing or invalid name"},
      {"version missing", m.without("version").text(), "missing or invalid version"},
      {"version of 64", m.with("version", json_text(std::string(56, '0') + "1.2.3-r4")).text(),
       "missing or invalid version"},
      {"description missing", m.without("description").text(), "missing or invalid description"},
      {"description of 256", m.with("description", json_text(std::string(256, 'd'))).text(),
       "missing or invalid description"},
      {"description null", m.with("description", "null").text(), "missing or invalid description"},
      {"kind missing", m.without("kind").text(), "missing or invalid kind"},
      {"kind of 32", m.with("kind", json_text(std::string(32, 'k'))).text(),
       "missing or invalid kind"},
      {"arch missing", m.without("arch").text(), "missing or invalid arch"},
      {"arch of 32", m.with("arch", json_text(std::string(32, 'a'))).text(),
       "missing or invalid arch"},
      {"abi missing", m.without("abi").text(), "missing or invalid abi"},
      {"abi of 64", m.with("abi", json_text(std::string(64, 'a'))).text(),
       "missing or invalid abi"},
      {"abi missing before bad name", m.with("name", json_text("Hello")).without("abi").text(),
       "missing or invalid abi"},
      // name, version, kind.
      {"name upper case", m.with("name", json_text("Hello")).text(), "invalid package name"},
      {"name empty", m.with("name", json_text("")).text(), "invalid package name"},
      {"name with slash", m.with("name", json_text("a/b")).text(), "invalid package name"},
      {"bad name before bad version",
       m.with("name", json_text("Hello")).with("version", json_text("1.2.3")).text(),
       "invalid package name"},
      {"version without revision", m.with("version", json_text("1.2.3")).text(),
       "invalid version 1.2.3"},
      {"version without N", m.with("version", json_text("1.2.3-r")).text(),
       "invalid version 1.2.3-r (use A.B.C-rN)"},
      {"version overflow", m.with("version", json_text("4294967296.0.0-r0")).text(),
       "version overflow"},
      {"bad version before bad kind",
       m.with("version", json_text("1.2.3-R4")).with("kind", json_text("daemon")).text(),
       "invalid version 1.2.3-R4"},
      {"kind unknown", m.with("kind", json_text("daemon")).text(), "invalid package kind"},
      {"kind upper case", m.with("kind", json_text("Tool")).text(), "invalid package kind"},
      {"bad kind before bad depends", m.with("kind", json_text("x")).with("depends", "{}").text(),
       "invalid package kind"},
      // depends and conflicts.
      {"depends missing", m.without("depends").text(), "expected array depends"},
      {"depends object", m.with("depends", "{}").text(), "expected array depends"},
      {"depends string", m.with("depends", json_text("zlib")).text(), "expected array depends"},
      {"depends number entry", m.with("depends", "[1]").text(), "invalid list"},
      {"depends of 192", m.with("depends", array({json_text(std::string(192, 'x'))})).text(),
       "invalid list"},
      {"33 depends", m.with("depends", array(json_texts(33, "dep"))).text(), "invalid list"},
      {"bad depends before bad conflicts", m.with("depends", "[1]").with("conflicts", "{}").text(),
       "invalid list"},
      {"conflicts missing", m.without("conflicts").text(), "expected array conflicts"},
      {"conflicts null", m.with("conflicts", "null").text(), "expected array conflicts"},
      {"conflicts of 64", m.with("conflicts", array({json_text(std::string(64, 'c'))})).text(),
       "invalid list"},
      {"33 conflicts", m.with("conflicts", array(json_texts(33, "c"))).text(), "invalid list"},
      {"conflict empty", m.with("conflicts", array({json_text("")})).text(),
       "invalid conflict name"},
      {"conflict upper case", m.with("conflicts", array({json_text("Foo")})).text(),
       "invalid conflict name"},
      {"conflict with space", m.with("conflicts", array({json_text("a b")})).text(),
       "invalid conflict name"},
      {"conflict with slash", m.with("conflicts", array({json_text("a/b")})).text(),
       "invalid conflict name"},
      {"whole list read before names are checked",
       m.with("conflicts", array({json_text("Foo"), json_text(std::string(64, 'c'))})).text(),
       "invalid list"},
      {"bad conflict before missing files",
       m.with("conflicts", array({json_text("Foo")})).without("files").text(),
       "invalid conflict name"},
      // files.
      {"files missing", m.without("files").text(), "expected array files"},
      {"files object", m.with("files", e.text()).text(), "expected array files"},
      {"513 files", m.with("files", file_list(many_files(513))).text(), "too many package files"},
      {"513 files, the first invalid", m.with("files", file_list(files_513)).text(),
       "too many package files"},
      {"entry not an object", m.with("files", "[\"bin/x\"]").text(), "expected JSON object"},
      {"entry extra key", entry(e.with("owner", json_text("root"))), "unsupported field owner"},
      {"entry extra key before missing path", entry(e.with("uid", "0").without("path")),
       "unsupported field uid"},
      {"path missing", entry(e.without("path")), "missing or invalid path"},
      {"path number", entry(e.with("path", "1")), "missing or invalid path"},
      {"path of 512", entry(file_entry("usr/share/" + std::string(502, 'p'))),
       "missing or invalid path"},
      {"type missing", entry(e.without("type")), "missing or invalid type"},
      {"type of 32", entry(e.with("type", json_text(std::string(32, 't')))),
       "missing or invalid type"},
      {"type missing before forbidden path", entry(file_entry("var/x").without("type")),
       "missing or invalid type"},
      {"forbidden path before bad mode", entry(file_entry("var/x").with("mode", "-1")),
       "forbidden package path var/x"},
      {"protected path before bad mode", entry(file_entry("etc/shadow").with("mode", "4095")),
       "protected path etc/shadow"},
      {"mode missing", entry(e.without("mode")), "missing or invalid mode"},
      {"mode negative", entry(e.with("mode", "-1")), "missing or invalid mode"},
      {"mode fraction", entry(e.with("mode", "420.0")), "missing or invalid mode"},
      {"mode string", entry(e.with("mode", json_text("0644"))), "missing or invalid mode"},
      {"mode 512", entry(e.with("mode", "512")), "unsafe permissions"},
      {"mode setuid", entry(e.with("mode", "2541")), "unsafe permissions"},
      {"bad mode before bad size", entry(e.with("mode", "512").with("size", "-1")),
       "unsafe permissions"},
      {"size missing", entry(e.without("size")), "missing or invalid size"},
      {"size negative", entry(e.with("size", "-1")), "missing or invalid size"},
      {"size exponent", entry(e.with("size", "1e3")), "missing or invalid size"},
      {"size 134217729", entry(e.with("size", "134217729")), "file too large"},
      {"size above int64", entry(e.with("size", "9223372036854775808")), "missing or invalid size"},
      {"size too large before bad hash",
       entry(e.with("size", "134217729").with("sha256", json_text("x"))), "file too large"},
      {"sha256 missing", entry(e.without("sha256")), "missing or invalid sha256"},
      {"sha256 number", entry(e.with("sha256", "0")), "missing or invalid sha256"},
      {"sha256 of 65", entry(e.with("sha256", json_text(std::string(sha_hello) + "0"))),
       "missing or invalid sha256"},
      {"sha256 of 63", entry(e.with("sha256", json_text(std::string(sha_hello).substr(1)))),
       "invalid hash"},
      {"sha256 upper case",
       entry(e.with("sha256",
                    json_text("5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03"))),
       "invalid hash"},
      {"sha256 one upper-case digit",
       entry(e.with("sha256",
                    json_text("5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be0F"))),
       "invalid hash"},
      {"sha256 not hex", entry(e.with("sha256", json_text(std::string(64, 'g')))), "invalid hash"},
      {"sha256 empty", entry(e.with("sha256", json_text(""))), "invalid hash"},
      {"bad hash before missing config", entry(e.with("sha256", json_text("x")).without("config")),
       "invalid hash"},
      {"config missing", entry(e.without("config")), "invalid config flag"},
      {"config 0", entry(e.with("config", "0")), "invalid config flag"},
      {"config null", entry(e.with("config", "null")), "invalid config flag"},
      {"config string", entry(e.with("config", json_text("true"))), "invalid config flag"},
      {"config outside etc", entry(e.with("config", "true")), "config outside etc"},
      {"config outside etc before bad type",
       entry(e.with("config", "true").with("type", json_text("symlink"))), "config outside etc"},
      {"symlink", entry(e.with("type", json_text("symlink"))), "unsupported payload type symlink"},
      {"type upper case", entry(e.with("type", json_text("File"))),
       "unsupported payload type File"},
      {"type empty", entry(e.with("type", json_text(""))), "unsupported payload type "},
      {"bad type before duplicate",
       m.with("files", file_list({e, e.with("type", json_text("fifo"))})).text(),
       "unsupported payload type fifo"},
      {"duplicate path", m.with("files", file_list({e, e})).text(), "duplicate payload path"},
      {"duplicate path, file and directory",
       m.with("files", file_list({e, e.with("type", json_text("directory"))})).text(),
       "duplicate payload path"},
      {"entries are checked in order", m.with("files", file_list(bad_second)).text(),
       "invalid hash"},
  };
  // EXPECT and not ASSERT, so a case with the wrong message leaves the remaining ones to run.
  for (const Case &c : cases)
    EXPECT_TRUE(fails_with([&] { read_manifest(c.text); }, c.message)) << c.label;
}

// Names a transaction uses beside a destination, and configuration flags on
// directories, are refused in new manifests, but a record installed earlier
// stays readable so that the package can still be removed.
TEST(ParsePackage, RefusesReservedNamesAndConfigDirectoriesOnlyInNewManifests) {
  // Valid as it stands, since config is false; the last check of this test relies on that. Only
  // the case that sets the flag is to be refused.
  const Obj dir = file_entry("etc/conf.d").with("type", json_text("directory"));
  struct Case {
    const char *label;
    Obj entry;
    const char *message;
  };
  // The suffix rule looks at the path alone and runs before the type is judged, so it covers
  // directories as well as files. The directory with the flag has a harmless name, which leaves
  // the flag as the sole reason to refuse it.
  const Case cases[] = {
      {"temporary name", file_entry("bin/sh.quarn-tmp"), "reserved package path bin/sh.quarn-tmp"},
      {"companion name", file_entry("etc/x.conf.quarn-new"),
       "reserved package path etc/x.conf.quarn-new"},
      {"reserved directory name", file_entry("usr/share/d.quarn-tmp").with("type",
                                                                        json_text("directory")),
       "reserved package path usr/share/d.quarn-tmp"},
      {"configuration directory", dir.with("config", "true"), "config flag on directory etc/conf.d"},
  };
  for (const Case &c : cases) {
    // The same text is read twice with opposite results, so the difference can only come from
    // installed_record.
    const std::string text = manifest_with(c.entry).text();
    EXPECT_TRUE(fails_with([&] { read_manifest(text); }, c.message)) << c.label;
    // parse_package is called directly because read_manifest has no way to pass the flag and would
    // apply the rules for new packages.
    std::unique_ptr<JsonDoc> doc = parse_json(text);
    EXPECT_TRUE(succeeds([&] { parse_package(*doc, 0, true); })) << c.label;
  }
  // Only the end of a path is reserved.
  for (const char *path : {"bin/sh.quarn-tmp2", "usr/share/x.quarn-new/y", "bin/quarn-tmp"})
    EXPECT_EQ(read_ok(manifest_with(file_entry(path)).text())->nfiles, 1) << path;
  // Without the flag the directory is accepted, so the refusal above was not caused by its path or
  // type.
  EXPECT_EQ(read_ok(manifest_with(dir).text())->files[0].directory, 1);
}

// Duplicates anywhere in a long list, at its start, middle and end.
TEST(ParsePackage, FindsDuplicatePathsInLongLists) {
  struct Case {
    int count;
    int first;
    int second;
  };
  // Each row gives the list length and the two positions that share a path. Lists of more than 16
  // entries look paths up in a set, so 17 is the shortest that takes this way; the two-entry
  // duplicates in the refusal table go through the direct comparison. 512 is the longest list
  // allowed, with the pair once at its two ends and once side by side at the end.
  const Case cases[] = {{17, 0, 16}, {20, 3, 19}, {100, 50, 51}, {512, 0, 511}, {512, 510, 511}};
  for (const Case &c : cases) {
    std::vector<Obj> files = many_files(c.count);
    // Mode 256, octal 0400, makes the second entry differ from the first in everything but its
    // path, so the path alone must be enough to refuse it.
    files[c.second] = files[c.first].with("mode", "256");
    EXPECT_TRUE(
        fails_with([&] { read_manifest(manifest().with("files", file_list(files)).text()); },
                   "duplicate payload path"))
        << c.count << " files, " << c.first << " and " << c.second;
  }
}

TEST(ParsePackage, AllowsPathsOnlyBelowThePayloadRoots) {
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  };
  // Prefixes end in a slash, which decides the near misses: etc/quarnx/file is not below
  // etc/quarn/, and usr/share itself is not below usr/share/. Dots are refused only as a whole
  // component, so "..c" and "..." are ordinary names. Backslashes are doubled once for C++ and
  // once for JSON: four in the source are one in the path. The expected text with \x7f is split
  // into two literals because a hex escape would otherwise take in the b that follows as another
  // digit.
  const Case cases[] = {
      {"bin/hello", ""},
      {"lib/libhello.so.1", ""},
      {"usr/share/doc/hello/README", ""},
      {"usr/lib/hello/plugin.so", ""},
      {"usr/libexec/hello-helper", ""},
      {"etc/hello.conf", ""},
      {"etc/shadow.d/file", ""},
      {"etc/passwd.bak", ""},
      {"etc/settings.ini.d/x", ""},
      {"etc/quarnx/file", ""},
      {"etc/dropbearx", ""},
      {"usr/share/a.b/..c/...", ""},
      {"usr/share/!#$%&'()*+,-:;<=>?@[]^_`{|}~", ""},
      // Not below a payload root.
      {"usr/bin/x", "forbidden package path usr/bin/x"},
      {"var/x", "forbidden package path var/x"},
      {"boot/x", "forbidden package path boot/x"},
      {"usr/share", "forbidden package path usr/share"},
      {"bin", "forbidden package path bin"},
      {"etc", "forbidden package path etc"},
      {"lib64/x", "forbidden package path lib64/x"},
      {"usr/sharex/y", "forbidden package path usr/sharex/y"},
      {"Bin/x", "forbidden package path Bin/x"},
      {"sbin/x", "forbidden package path sbin/x"},
      // Not a safe path.
      {"/bin/x", "forbidden package path /bin/x"},
      {"usr/share/../x", "forbidden package path usr/share/../x"},
      {"usr/share/./x", "forbidden package path usr/share/./x"},
      {"usr/share/x/..", "forbidden package path usr/share/x/.."},
      {"bin//x", "forbidden package path bin//x"},
      {"usr/share/", "forbidden package path usr/share/"},
      {"bin/x/", "forbidden package path bin/x/"},
      {"usr/share/a b", "forbidden package path usr/share/a b"},
      {"usr/share/a\\\\b", "forbidden package path usr/share/a\\b"},
      {"usr/share/a\\\"b", "forbidden package path usr/share/a\"b"},
      {"usr/share/a\\tb", "forbidden package path usr/share/a\tb"},
      {"usr/share/caf\\u00e9", "forbidden package path usr/share/caf\xc3\xa9"},
      {"usr/share/a\\u007fb",
       "forbidden package path usr/share/a\x7f"
       "b"},
      {"", "forbidden package path "},
      // The system's own configuration.
      {"etc/quarn/repos", "protected path etc/quarn/repos"},
      {"etc/quarn/keys/main.pub", "protected path etc/quarn/keys/main.pub"},
      {"etc/dropbear/x", "protected path etc/dropbear/x"},
      {"etc/settings.ini", "protected path etc/settings.ini"},
      {"etc/shadow", "protected path etc/shadow"},
      {"etc/passwd", "protected path etc/passwd"},
  };
  for (const Case &c : cases) {
    std::string text = manifest_with(file_entry().with("path", json_text(c.path))).text();
    if (c.message.empty())
      EXPECT_TRUE(succeeds([&] { read_manifest(text); })) << c.path;
    else
      EXPECT_TRUE(fails_with([&] { read_manifest(text); }, c.message)) << c.path;
  }
}

// The record keeps the manifest object's source bytes, from its "{" to its
// "}", wherever the object sits in the document.
TEST(ParsePackage, KeepsTheManifestTextVerbatim) {
  // Unusual on purpose: blanks inside the brackets, tabs, both kinds of line ending, members out
  // of order, escapes in the description, and three blanks before the closing brace. Text rebuilt
  // from the parsed values would lose these.
  const std::string spaced =
      "{ \"name\" : \"hello\",\n\t\"format\":1 ,\"version\":\"1.2.3-r4\",\r\n"
      "  \"kind\":\"tool\",\"description\":\"Caf\\u00e9 \\\"x\\\"\",\"arch\":\"x86_64\",\n"
      "  \"abi\":\"talvenix-x86_64-v1\",\"files\":[ ],\"depends\":[\n],\"conflicts\":[]   }";
  struct Case {
    const char *label;
    std::string document;
    bool nested;  // the manifest of the second element of "entries"
  };
  // The second case has white space outside the braces, which must not be part of the recorded
  // text. The third puts the manifest inside an array element with members after it, so both a
  // wrong start and a wrong end would show.
  const Case cases[] = {
      {"root", spaced, false},
      {"root with white space around", " \n\t" + spaced + "\r\n ", false},
      {"nested",
       "{\"entries\":[{\"url\":\"a\"},{\"manifest\":" + spaced +
           ",\"after\":{\"x\":[1,2]}}],\"tail\":{}}",
       true},
  };
  for (const Case &c : cases) {
    std::unique_ptr<JsonDoc> doc = parse_json(c.document);
    int object = 0;
    if (c.nested) {
      // json_get gives the array's token, and the token after it is the first element,
      // {"url":"a"}. That element's next skips its members and lands on the second element, which
      // holds the manifest.
      int entries = json_get(*doc, 0, "entries");
      int second = doc->tokens[entries + 1].next;
      object = json_get(*doc, second, "manifest");
    }
    std::unique_ptr<Package> p;
    ASSERT_TRUE(succeeds([&] { p = parse_package(*doc, object); })) << c.label;
    // Compared with spaced and not with c.document, so the surroundings of the object must be left
    // out in all three cases.
    EXPECT_EQ(p->manifest, spaced) << c.label;
    EXPECT_EQ(p->manifest_len(), spaced.size()) << c.label;
    EXPECT_EQ(p->description, "Caf\xc3\xa9 \"x\"") << c.label;
  }
}

TEST(PackageSame, IgnoresDescriptionOrderAndWhiteSpace) {
  std::unique_ptr<Package> base = read_ok(manifest().text());
  std::string spaced = manifest().text();
  // Each comma becomes four characters: blank, comma, line feed, blank. The new comma sits at at +
  // 1, so searching on from at + 3 passes it; starting at at or at + 1 would find it again and
  // never end. No string in the base manifest contains a comma, so only white space between tokens
  // changes.
  for (size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 3))
    spaced.replace(at, 1, " ,\n ");
  // One variant for each thing that must not count: another description, the members in opposite
  // order, and extra white space inside and around the object.
  const std::string variants[] = {
      manifest().with("description", json_text("Something else entirely")).text(),
      reversed(manifest()).text(),
      "\n  " + spaced + "  \n",
  };
  ASSERT_TRUE(base);
  for (const std::string &text : variants) {
    std::unique_ptr<Package> other = read_ok(text);
    ASSERT_TRUE(other) << text;
    // Compared both ways round, since the result must not depend on which record is given first.
    EXPECT_TRUE(package_same(*base, *other)) << text;
    EXPECT_TRUE(package_same(*other, *base)) << text;
  }
  // Fields that come from elsewhere than the manifest do not count either.
  std::unique_ptr<Package> other = read_ok(manifest().text());
  // These are set to values a freshly read record does not have, so package_same would return
  // false if it looked at one of them. manifest_sha256 is not among them: filling it would turn
  // the record into one without its file list and change how it is compared.
  other->repository = 3;
  other->is_explicit = 1;
  other->is_installed = 1;
  other->reinstall = 1;
  other->sha256 = sha_empty;
  other->url = "pool/x.spkg";
  other->source = "main";
  other->size = 99;
  EXPECT_TRUE(package_same(*base, *other));
}

TEST(PackageSame, RecordWithoutFilesIsTheManifestItPins) {
  std::unique_ptr<Package> listed = read_ok(manifest().text());
  // The leading blank lies outside the object, so this record's manifest text starts out the same
  // as that of listed. It gets different bytes only through set_manifest further down.
  std::unique_ptr<Package> respaced = read_ok(" " + manifest().text());
  ASSERT_TRUE(listed && respaced);
  // With no files in the base, clearing the list of the copy would change nothing and the test
  // would prove little.
  ASSERT_GT(listed->nfiles, 0);
  // The copy shares the manifest text with listed. It becomes a record without its file list when
  // manifest_sha256 is filled, because files_elsewhere() asks only whether that digest is empty.
  Package pinned = *listed;
  pinned.files.clear();
  pinned.nfiles = 0;
  // Hashes the exact bytes that package_same will hash for the listed record, so the two digests
  // must agree.
  pinned.manifest_sha256 = sha_bytes(listed->manifest.data(), listed->manifest.size());
  EXPECT_TRUE(package_same(*listed, pinned));
  EXPECT_TRUE(package_same(pinned, *listed));
  // With both sides pinned no text is hashed; the two digests are compared with each other.
  EXPECT_TRUE(package_same(pinned, pinned));
  // The same content in other bytes is another manifest.
  respaced->set_manifest(" " + std::string(listed->manifest));
  // All compared fields are still equal, and one blank in front of the text is enough for another
  // digest. Between two records that carry their files the same blank would make no difference.
  EXPECT_FALSE(package_same(*respaced, pinned));
  Package other = pinned;
  // A digest that belongs to another text. The checks below take both ways through the comparison:
  // text against digest with listed, then digest against digest with pinned.
  other.manifest_sha256 = sha_empty;
  EXPECT_FALSE(package_same(*listed, other));
  EXPECT_FALSE(package_same(pinned, other));
  // The fields still count.
  other = pinned;
  // The digest still matches the listed manifest, so the result can only come from the version,
  // which is compared before the manifests are.
  other.version = "9.9.9-r1";
  EXPECT_FALSE(package_same(*listed, other));
}

TEST(PackageSame, DiffersInEachComparedField) {
  const Obj m = manifest();
  // The references below are bound to members of f, so it has to stay in scope for as long as the
  // table is being built from them.
  const BaseFiles f;
  const Obj &dir = f.dir, &program = f.program, &config = f.config;
  // Puts a list of entries into the valid manifest, so a case can drop, swap or alter one entry
  // and keep the others as they were.
  auto files = [&](std::vector<Obj> entries) { return m.with("files", file_list(entries)); };
  struct Case {
    const char *label;
    Obj changed;
  };
  // A row changes one property and keeps the rest equal, so a comparison left out of package_same
  // would let its row through. The renamed program is given mode 493 again to match the original,
  // and the directory turned into a file keeps its size of 0 and its digest. Swapped rows hold the
  // same items in another order, which counts as a difference. Mode 492 is octal 0754, one bit
  // away from 0755.
  const Case cases[] = {
      {"name", m.with("name", json_text("hallo"))},
      {"version", m.with("version", json_text("1.2.3-r5"))},
      {"abi", m.with("abi", json_text("talvenix-x86_64-v2"))},
      {"arch", m.with("arch", json_text("aarch64"))},
      {"kind", m.with("kind", json_text("application"))},
      {"depends text", m.with("depends", array({json_text("libc >=2.0.0-r1"), json_text("zlib")}))},
      {"depends count", m.with("depends", array({json_text("libc >=2.0.0-r0")}))},
      {"depends extra", m.with("depends", array({json_text("libc >=2.0.0-r0"), json_text("zlib"),
                                                 json_text("zlib")}))},
      {"depends swapped",
       m.with("depends", array({json_text("zlib"), json_text("libc >=2.0.0-r0")}))},
      {"conflicts text",
       m.with("conflicts", array({json_text("hello-legacy"), json_text("hello-older")}))},
      {"conflicts count", m.with("conflicts", array({json_text("hello-legacy")}))},
      {"conflicts swapped",
       m.with("conflicts", array({json_text("hello-old"), json_text("hello-legacy")}))},
      {"files count", files({dir, program})},
      {"files swapped", files({dir, config, program})},
      {"file path", files({dir, file_entry("bin/hullo").with("mode", "493"), config})},
      {"file sha256", files({dir, program.with("sha256", json_text(sha_empty)), config})},
      {"file mode", files({dir, program.with("mode", "492"), config})},
      {"file size", files({dir, program.with("size", "7"), config})},
      {"file config", files({dir, program, config.with("config", "false")})},
      {"file directory", files({dir.with("type", json_text("file")), program, config})},
  };
  std::unique_ptr<Package> base = read_ok(m.text());
  ASSERT_TRUE(base);
  for (const Case &c : cases) {
    std::unique_ptr<Package> other = read_ok(c.changed.text());
    // A changed manifest must itself be valid: a refused one gives no record to compare, and the
    // test ends here with the label of that row.
    ASSERT_TRUE(other) << c.label;
    // Both directions again, which matters for the count rows: the shorter list is once on the
    // left and once on the right, and neither may be read past its end.
    EXPECT_FALSE(package_same(*base, *other)) << c.label;
    EXPECT_FALSE(package_same(*other, *base)) << c.label;
  }
}

}  // namespace
