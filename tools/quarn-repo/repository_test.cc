// Tests of the core that the repository commands share: number and duration
// parsing, reading indexes as clients read them, making the next generation,
// and a repository directory read, locked and written.
#include "repository.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/fail.h"
#include "files.h"
#include "repo/index_sync.h"
#include "tool_test_support.h"

namespace repo_tool {

namespace {

using namespace tool_test;

// ---- numbers and durations ----

struct DurationCase {
  const char *text;
  int64_t seconds;  // 0: refused with `message`
  // Empty in the rows that are accepted, since the test looks at it only when `seconds` is 0.
  const char *message;
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

// Zero can mark the refused rows because no accepted duration is zero: "0" and "0d" are refusals
// themselves.
TEST_P(DurationTest, ReadsOrRefuses) {
  const DurationCase &c = GetParam();
  if (c.seconds) {
    int64_t seconds = 0;
    // The result comes out through the capture, as `succeeds` takes a callable. If parsing throws,
    // `seconds` stays 0 and the comparison below fails as well.
    EXPECT_TRUE(succeeds([&] { seconds = parse_duration(c.text); }));
    EXPECT_EQ(seconds, c.seconds);
  } else {
    EXPECT_TRUE(fails_with([&] { parse_duration(c.text); }, c.message));
  }
}

// A bare number counts seconds, and the suffixes s, m, h and d scale it: 90m is 90 * 60 = 5400.
// The upper limit applies to the scaled value, so 36500d and 3153600000 are the same largest
// duration, and one more day or one more second is refused. The LL suffix matters because 36500 *
// 86400 = 3153600000 does not fit in a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTest,
    ::testing::Values(DurationCase{"3600", 3600, ""}, DurationCase{"45s", 45, ""},
                      DurationCase{"90m", 5400, ""}, DurationCase{"12h", 43200, ""},
                      DurationCase{"30d", 2592000, ""}, DurationCase{"36500d", 36500LL * 86400, ""},
                      DurationCase{"3153600000", 3153600000LL, ""},
                      DurationCase{"", 0, "invalid duration"},
                      DurationCase{"0", 0, "invalid duration 0"},
                      DurationCase{"0d", 0, "invalid duration 0d"},
                      DurationCase{"36501d", 0, "invalid duration 36501d"},
                      DurationCase{"3153600001", 0, "invalid duration 3153600001"},
                      DurationCase{"5w", 0, "invalid duration 5w"},
                      DurationCase{"-5", 0, "invalid duration -5"},
                      DurationCase{"1.5h", 0, "invalid duration 1.5"}));

// The limit is that of a signed 64-bit integer although the result is a uint64_t: INT64_MAX
// passes, and the next number is refused even though the unsigned type could hold it.
TEST(GenerationNumbers, ReachTheLargestNumberClientsRead) {
  uint64_t n = 0;
  EXPECT_TRUE(succeeds([&] { n = parse_generation("9223372036854775807"); }));
  EXPECT_EQ(n, static_cast<uint64_t>(INT64_MAX));
  EXPECT_TRUE(fails_with([] { parse_generation("9223372036854775808"); },
                         "invalid generation 9223372036854775808"));
  // The whole text has to be digits, so even a leading plus sign is refused.
  EXPECT_TRUE(fails_with([] { parse_generation("x4"); }, "invalid generation x4"));
  EXPECT_TRUE(fails_with([] { parse_generation("+4"); }, "invalid generation +4"));
}

TEST(SnapshotNames, TellGenerationsFromLeftovers) {
  uint64_t n = 0;
  // The && reads `n` only after the name has been accepted, so no value is expected of it for a
  // refused name.
  EXPECT_TRUE(generation_name("0", &n) && n == 0);
  EXPECT_TRUE(generation_name("17", &n) && n == 17);
  // One number has one spelling: "017" is refused, so it can't stand beside "17" for the same
  // generation. The 20-digit name would fit in a uint64_t but lies above INT64_MAX, the largest
  // generation number.
  for (const char *name : {"", "017", "1a", "-1", "1.tmp", "12345678901234567890", "index.json"})
    EXPECT_FALSE(generation_name(name, &n)) << name;
  // A leftover is a generation number followed by exactly one of the suffixes .tmp and .pruning.
  // The number part obeys the rule for snapshot names, which is why "03.tmp" is refused below, and
  // a bare "3" is a snapshot rather than a leftover.
  for (const char *name : {"3.tmp", "3.pruning", "10.pruning"})
    EXPECT_TRUE(leftover_snapshot_name(name)) << name;
  for (const char *name : {"3", ".tmp", "x.tmp", "03.tmp", "3.old", "3.tmp.tmp"})
    EXPECT_FALSE(leftover_snapshot_name(name)) << name;
}

// ---- indexes as clients read them ----

TEST(ParseIndex, ReadsEveryEntryInIndexOrder) {
  // libgreet stands before hello so that a parser that sorted by name would fail the checks below.
  // The two hello entries differ in version, which makes them distinct packages. An empty url
  // makes the helper derive it from the digest.
  std::string text = index_json("demo", 3, {{"libgreet", "1.0.0-r1", 'a', 4096, ""},
                                            {"hello", "1.0.0-r1", 'b', 2048, ""},
                                            {"hello", "1.1.0-r1", 'c', 1024, ""}});
  Generation g;
  // Fatal on failure, because the checks that follow describe a filled-in generation.
  ASSERT_TRUE(succeeds([&] { g = parse_index(text); }));
  EXPECT_EQ(g.number, 3u);
  EXPECT_EQ(g.id, "demo");
  EXPECT_EQ(g.created, 1800000000);
  // The helper's default times lie 2592000 seconds apart, which is 30 days.
  EXPECT_EQ(g.expires, 1802592000);
  // The text is kept byte for byte. The signature covers these exact bytes, so an index written
  // out anew from the parsed fields could stop matching it.
  EXPECT_EQ(g.index, text);
  // Fatal on a wrong count, since the lines below index into the vector without a bounds check.
  ASSERT_EQ(g.entries.size(), 3u);
  EXPECT_EQ(g.entries[0].name, "libgreet");
  EXPECT_EQ(g.entries[1].name + " " + g.entries[1].version, "hello 1.0.0-r1");
  EXPECT_EQ(g.entries[2].version, "1.1.0-r1");
  EXPECT_EQ(g.entries[0].manifest, manifest_text("libgreet"));
  EXPECT_EQ(g.entries[0].sha256, digest('a'));
  EXPECT_EQ(g.entries[0].url, "packages/" + digest('a') + ".spkg");
  EXPECT_EQ(g.entries[0].size, 4096u);
  EXPECT_EQ(g.entries[2].size, 1024u);
}

// Builds a valid index of any size. The names p0, p1 and so on differ, so no entry counts as a
// duplicate version; the shared digest is no obstacle, since uniqueness goes by name and version.
std::string many_entries(size_t count) {
  std::vector<TestEntry> entries;
  for (size_t k = 0; k < count; k++) entries.push_back({"p" + std::to_string(k), "1.0.0-r1", 'a'});
  return index_json("demo", 3, entries);
}

struct IndexRefusal {
  // Becomes the test's name suffix, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char *name;
  std::string text;
  const char *message;
};

class ParseIndexRefusal : public ::testing::TestWithParam<IndexRefusal> {};

TEST_P(ParseIndexRefusal, FailsAsAClientDoes) {
  EXPECT_TRUE(fails_with([&] { parse_index(GetParam().text); }, GetParam().message));
}

// Changes the first occurrence only. `from` has to occur in the text: otherwise find() gives npos
// and replace() throws std::out_of_range, so a case that no longer matches its fixture can't pass
// unnoticed as an unchanged text.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Valid as it stands, so a case derived from it is refused for the change made to it and not for
// something in the base text.
const std::string one = index_json("demo", 3, {{"hello", "1.0.0-r1", 'a'}});

// The format case includes the "repo" key in its search text to hit the index's own format member,
// as the manifest inside has one too. Sizes 1023 and 134217729 lie one byte outside the accepted
// range of 1024 to 134217728 (128 MiB). An expiry equal to the creation time is already refused.
// The duplicate pair differs in digest, which shows that name and version alone decide.
INSTANTIATE_TEST_SUITE_P(
    Indexes, ParseIndexRefusal,
    ::testing::Values(
        IndexRefusal{"format", replaced(one, "\"format\":1,\"repo\"", "\"format\":2,\"repo\""),
                     "wrong index format/repository"},
        IndexRefusal{"repo_id", replaced(one, "\"demo\"", "\"Demo\""), "wrong index format/repository"},
        IndexRefusal{"unknown_member", replaced(one, "{\"format\":1,", "{\"format\":1,\"extra\":1,"),
                     "unsupported field extra"},
        IndexRefusal{"no_expiry", replaced(one, ",\"expires\":1802592000", ""), "missing or invalid expires"},
        IndexRefusal{"expires_at_creation", index_json("demo", 3, {}, 1800000000, 1800000000),
                     "index expires before it is created"},
        IndexRefusal{"url_of_another_digest",
                     index_json("demo", 3, {{"hello", "1.0.0-r1", 'a', 2048, "packages/" + digest('b') + ".spkg"}}),
                     "invalid package transport metadata"},
        IndexRefusal{"archive_too_small", index_json("demo", 3, {{"hello", "1.0.0-r1", 'a', 1023, ""}}),
                     "invalid package transport metadata"},
        IndexRefusal{"archive_too_large",
                     index_json("demo", 3, {{"hello", "1.0.0-r1", 'a', 134217729, ""}}),
                     "invalid package transport metadata"},
        IndexRefusal{"upper_case_digest",
                     replaced(one, "\"sha256\":\"" + digest('a'), "\"sha256\":\"" + std::string(64, 'A')),
                     "invalid package transport metadata"},
        IndexRefusal{"duplicate_version",
                     index_json("demo", 3, {{"hello", "1.0.0-r1", 'a'}, {"hello", "1.0.0-r1", 'b'}}),
                     "duplicate package version"},
        IndexRefusal{"too_many_packages", many_entries(available_capacity + 1),
                     "too many available packages"},
        IndexRefusal{"bad_manifest", replaced(one, "\"kind\":\"tool\"", "\"kind\":\"toy\""),
                     "invalid package kind"}),
    [](const ::testing::TestParamInfo<IndexRefusal> &info) { return std::string(info.param.name); });

// The other side of the too_many_packages case: exactly 65536 entries are still accepted, one more
// is not.
TEST(ParseIndex, AcceptsAsManyPackagesAsAClientHolds) {
  Generation g;
  ASSERT_TRUE(succeeds([&] { g = parse_index(many_entries(available_capacity)); }));
  EXPECT_EQ(g.entries.size(), static_cast<size_t>(available_capacity));
}

// ---- the next generation ----

std::vector<Entry> entries_of(const std::string &text) {
  Generation g;
  // Not an ASSERT, because GoogleTest's fatal assertions need a function that returns void. On
  // failure the caller gets an empty list and the test is marked failed.
  EXPECT_TRUE(succeeds([&] { g = parse_index(text); }));
  return g.entries;
}

TEST(MakeGeneration, SignsAnIndexClientsRead) {
  SigningKey key;
  test_key(7, key);
  std::vector<Entry> entries =
      entries_of(index_json("demo", 3, {{"libgreet", "1.0.0-r1", 'a'}, {"hello", "1.0.0-r1", 'b'}}));
  // make_generation takes the creation time from the clock, so the test brackets it between two
  // readings instead of expecting a fixed value.
  int64_t before = time(nullptr);
  Generation g;
  ASSERT_TRUE(succeeds([&] { g = make_generation("demo", 4, 3600, entries, key); }));
  int64_t after = time(nullptr);
  // Checked with libsodium directly, so a mistake shared by the tool's own signing and verifying
  // code would still show.
  EXPECT_TRUE(sodium_verifies(key, g.index, g.signature));
  // An Ed25519 signature has 64 bytes, two hex digits each.
  EXPECT_EQ(g.signature.size(), 128u);
  // Compares the whole text with one written by hand, which pins member order, spacing and entry
  // order. The creation time is borrowed from the result because it varies; the expiry must be
  // exactly the lifetime of 3600 seconds later.
  EXPECT_EQ(g.index, index_json("demo", 4, {{"libgreet", "1.0.0-r1", 'a'}, {"hello", "1.0.0-r1", 'b'}},
                                g.created, g.created + 3600));
  EXPECT_GE(g.created, before);
  EXPECT_LE(g.created, after);
  EXPECT_EQ(g.number, 4u);
  ASSERT_EQ(g.entries.size(), 2u);
  EXPECT_EQ(g.entries[1].name, "hello");
}

TEST(MakeGeneration, RefusesWhatClientsRefuse) {
  SigningKey key;
  test_key(7, key);
  std::vector<Entry> full = entries_of(many_entries(available_capacity));
  std::vector<Entry> over = full;
  over.push_back(over.back());
  // Renamed so that the extra entry doesn't repeat a name and version; the refusal then comes from
  // the count, 65536 + 1 = 65537.
  over.back().name = "one-more";
  EXPECT_TRUE(succeeds([&] { make_generation("demo", 4, 3600, full, key); }));
  EXPECT_TRUE(fails_with([&] { make_generation("demo", 4, 3600, over, key); },
                         "generation 4 would hold 65537 packages; clients accept at most 65536"));

  for (uint64_t size : {uint64_t{1023}, uint64_t{134217729}}) {
    std::vector<Entry> entries = entries_of(one);
    // Set after parsing, because parse_index would itself refuse an index with such a size.
    entries[0].size = size;
    EXPECT_TRUE(fails_with([&] { make_generation("demo", 4, 3600, entries, key); },
                           "archive of hello 1.0.0-r1 is " + std::to_string(size) +
                               " bytes; clients accept 1024 to 134217728 bytes"));
  }

  // Manifests with white space in them, 128 KiB each: 512 of them pass the
  // limit of 64 MiB.
  std::vector<Entry> padded(full.begin(), full.begin() + 512);
  // Position 1 is just after the opening brace, where JSON allows white space, so the manifests
  // stay valid. The padding alone is 512 * 131072 = 67108864 bytes, exactly the limit; the
  // remaining text pushes the index over it.
  for (Entry &e : padded) e.manifest.insert(1, 131072, ' ');
  // Cleared so that a message left by an earlier check can't satisfy the two comparisons below.
  last_failure.clear();
  EXPECT_THROW(make_generation("demo", 4, 3600, padded, key), Failure);
  // Only the start and end of the message are compared, so the test doesn't depend on the exact
  // byte count, which moves with the length of the fixture texts.
  EXPECT_TRUE(last_failure.starts_with("index of generation 4 would be 67")) << last_failure;
  EXPECT_TRUE(last_failure.ends_with(" bytes; clients accept at most 67108864")) << last_failure;

  // A generation number clients cannot read.
  EXPECT_TRUE(fails_with([&] { make_generation("demo", uint64_t{1} << 63, 3600, full, key); },
                         "generation 9223372036854775808: missing or invalid generation"));
}

// ---- a repository directory ----

class RepositoryDir : public ::testing::Test {
 protected:
  // The keys come first because put_generation signs with `key`. Afterwards the repository holds
  // snapshot 3 alone, and current.json points at it.
  void SetUp() override {
    test_key(1, key);
    test_key(2, other_key);
    repo = dir / "repo";
    index = index_json("demo", 3, {{"libgreet", "1.0.0-r1", 'a'}, {"hello", "1.0.0-r1", 'b'}});
    put_generation(repo, 3, index, key);
  }

  TempDir dir;
  // `key` signs the fixture's generations; `other_key` signs none and plays the part of a
  // different or new key.
  SigningKey key, other_key;
  std::string repo, index;
};

TEST_F(RepositoryDir, ReadsTheCurrentGeneration) {
  Repository r(repo, Repository::Access::read);
  ASSERT_TRUE(r.has_current());
  EXPECT_EQ(r.current().number, 3u);
  EXPECT_EQ(r.current().id, "demo");
  EXPECT_EQ(r.current().index, index);
  // Ed25519 signing is deterministic, so signing the same text again gives the very signature the
  // fixture stored.
  EXPECT_EQ(r.current().signature, sodium_signature(key, index));
  ASSERT_EQ(r.current().entries.size(), 2u);
  EXPECT_EQ(r.current().entries[0].name, "libgreet");
  EXPECT_EQ(r.snapshots(), std::vector<uint64_t>{3});
}

TEST_F(RepositoryDir, RefusesAnotherIdOrKey) {
  Repository r(repo, Repository::Access::read);
  EXPECT_TRUE(succeeds([&] { r.check_id("demo"); }));
  EXPECT_TRUE(fails_with([&] { r.check_id("other"); },
                         "repository " + repo + " was published with id demo, not other"));
  EXPECT_TRUE(succeeds([&] { r.check_key(key, false); }));
  // The flag permits another key but doesn't demand one: the current key passes with it too. The
  // id has no such override.
  EXPECT_TRUE(succeeds([&] { r.check_key(key, true); }));
  EXPECT_TRUE(succeeds([&] { r.check_key(other_key, true); }));
  EXPECT_TRUE(fails_with([&] { r.check_key(other_key, false); },
                         "current generation is signed with another key; pass --new-key to rotate keys"));
}

TEST_F(RepositoryDir, NumbersTheNextGeneration) {
  // An empty directory is enough to take number 5. It doesn't move the default, which is the
  // current number plus one, 3 + 1 = 4. An explicit number may leave a gap, as 9 does, but must be
  // above the current one and not in use.
  mkdir((repo + "/snapshots/5").c_str(), 0755);
  Repository r(repo, Repository::Access::read);
  uint64_t n = 0;
  EXPECT_TRUE(succeeds([&] { n = r.next_number(""); }));
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(succeeds([&] { n = r.next_number("9"); }));
  EXPECT_EQ(n, 9u);
  EXPECT_TRUE(fails_with([&] { r.next_number("3"); },
                         "generation 3 is not higher than the current generation 3"));
  EXPECT_TRUE(fails_with([&] { r.next_number("5"); },
                         "generation 5 already exists; published generations are never rewritten"));
  EXPECT_EQ(r.snapshots(), (std::vector<uint64_t>{3, 5}));
}

TEST_F(RepositoryDir, RefusesACurrentGenerationClientsWouldRefuse) {
  struct Case {
    std::string pointer, index, signature, message;
  };
  std::string good_sig = sodium_signature(key, index);
  // Each row spoils one thing. Cutting two hex digits off the signature leaves 63 bytes. In the
  // last row the text is not the one `good_sig` covers, yet the expected refusal is about the
  // generation number.
  std::vector<Case> cases = {
      {"{\"format\":2,\"generation\":3}", index, good_sig, "current.json: unsupported current format"},
      {"{\"format\":1,\"generation\":3,\"x\":0}", index, good_sig, "current.json: unsupported field x"},
      {"{\"format\":1,\"generation\":4}", index, good_sig,
       "generation 4: read " + repo + "/snapshots/4/index.json: No such file or directory"},
      {"{\"format\":1,\"generation\":3}", index, good_sig.substr(2),
       "generation 3: signature must be 64 bytes in hex"},
      {"{\"format\":1,\"generation\":3}", index_json("demo", 2, {}), good_sig,
       "generation 3: snapshot generation does not match pointer"},
  };
  for (const Case &c : cases) {
    // All three files are rewritten for every case, so damage from one doesn't carry over into the
    // next.
    put_file(repo + "/current.json", c.pointer);
    put_file(repo + "/snapshots/3/index.json", c.index);
    put_file(repo + "/snapshots/3/index.sig", c.signature);
    EXPECT_TRUE(fails_with([&] { Repository r(repo, Repository::Access::read); }, c.message));
  }
}

TEST_F(RepositoryDir, ToleratesAnUnreadableCurrentSnapshotWhenAsked) {
  // Passing false leaves current.json pointing at 3, so this snapshot and the ones below are only
  // candidates to stand in.
  put_generation(repo, 1, index_json("demo", 1, {{"libgreet", "1.0.0-r1", 'a'}}), key, false);
  std::string second = index_json("demo", 2, {{"hello", "1.0.0-r1", 'b'}});
  put_generation(repo, 2, second, key, false);
  // A snapshot above the current one never stands in for it.
  put_generation(repo, 5, index_json("demo", 5, {}), key, false);
  // Half of the index is cut-off JSON, so generation 3 can't be parsed while its directory and the
  // pointer remain.
  put_file(repo + "/snapshots/3/index.json", index.substr(0, index.size() / 2));
  std::string damage = "generation 3: invalid or overly complex JSON";

  // Without the third argument, damage to the current snapshot makes the constructor itself fail.
  EXPECT_TRUE(fails_with([&] { Repository r(repo, Repository::Access::read); }, damage));
  {
    Repository r(repo, Repository::Access::read, Repository::Damage::tolerate);
    // Whether there is a current generation depends on the pointer, not on whether its snapshot
    // can be read. The stored error is thrown only when current() is asked for.
    EXPECT_TRUE(r.has_current());
    EXPECT_EQ(r.unreadable(), damage);
    EXPECT_TRUE(fails_with([&] { r.current(); }, damage));
    EXPECT_EQ(r.latest_readable().number, 2u);
    EXPECT_EQ(r.latest_readable().index, second);
    // Numbers follow the pointer; id and key are those of generation 2.
    uint64_t n = 0;
    // Counts from the pointer, 3 + 1 = 4, and not from the readable generation 2, which would give
    // the number 3 a second time.
    EXPECT_TRUE(succeeds([&] { n = r.next_number(""); }));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(fails_with([&] { r.next_number("3"); },
                           "generation 3 is not higher than the current generation 3"));
    EXPECT_TRUE(fails_with([&] { r.check_id("other"); },
                           "repository " + repo + " was published with id demo, not other"));
    EXPECT_TRUE(succeeds([&] { r.check_key(key, false); }));
    EXPECT_TRUE(succeeds([&] { r.check_key(other_key, true); }));
    EXPECT_TRUE(
        fails_with([&] { r.check_key(other_key, false); },
                   "generation 2 is signed with another key; pass --new-key to rotate keys"));
  }

  // Older snapshots stand in while the newer ones cannot be read.
  put_file(repo + "/snapshots/2/index.sig", "");
  {
    // Generation 2 now has an empty signature, so the search goes on down to 1. Either file of a
    // snapshot can rule it out.
    Repository r(repo, Repository::Access::read, Repository::Damage::tolerate);
    EXPECT_EQ(r.latest_readable().number, 1u);
  }
  // With none, there is nothing to build on or check against.
  put_file(repo + "/snapshots/1/index.json", "[]");
  {
    Repository r(repo, Repository::Access::read, Repository::Damage::tolerate);
    // The error reported is still that of the current generation 3, not that of the last snapshot
    // tried.
    EXPECT_TRUE(fails_with([&] { r.latest_readable(); }, damage));
    // With no readable generation there is no id or key to compare with, so a different id and a
    // different key both pass, even without permission to rotate.
    EXPECT_TRUE(succeeds([&] { r.check_id("other"); }));
    EXPECT_TRUE(succeeds([&] { r.check_key(other_key, false); }));
  }
  // A pointer clients refuse is refused all the same.
  put_file(repo + "/current.json", "{\"format\":2,\"generation\":3}");
  // Tolerance covers the snapshot but not the pointer, since the pointer supplies the number that
  // everything else is measured against.
  EXPECT_TRUE(fails_with(
      [&] { Repository r(repo, Repository::Access::read, Repository::Damage::tolerate); },
      "current.json: unsupported current format"));
}

TEST_F(RepositoryDir, OneWriterAtATime) {
  // Must stay alive to the end of the test, because the object holds the write lock. The second
  // writer is refused even within the same process, while a reader needs no lock.
  Repository first(repo, Repository::Access::write);
  EXPECT_TRUE(fails_with([&] { Repository second(repo, Repository::Access::write); },
                         "repository " + repo + " is in use by another quarn-repo"));
  EXPECT_TRUE(succeeds([&] { Repository reader(repo, Repository::Access::read); }));
}

TEST(RepositoryWrite, WritesSnapshotThenPointer) {
  TempDir dir;
  SigningKey key;
  test_key(1, key);
  // Neither directory of this path has been made, so publishing for the first time has to create
  // both.
  std::string repo = dir / "new/repo";
  std::string archive_data(2048, 'x');
  std::string archive = dir / "hello.spkg";
  put_file(archive, archive_data);
  unsigned char hash[crypto_hash_sha256_BYTES];
  // Hashed here with libsodium so that the expected digest doesn't come from the code under test.
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char *>(archive_data.data()), archive_data.size());
  // Two hex digits per byte, plus the terminating NUL that sodium_bin2hex writes.
  char hash_hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hash_hex, sizeof hash_hex, hash, sizeof hash);

  Entry e;
  Generation next;
  {
    // Confined to this block so that its write lock is gone before `again` opens the same
    // repository for writing.
    Repository fresh(repo, Repository::Access::write);
    EXPECT_FALSE(fresh.has_current());
    EXPECT_TRUE(fails_with([&] { fresh.current(); }, "repository " + repo + " has no published generation"));
    uint64_t number = 0;
    ASSERT_TRUE(succeeds([&] { number = fresh.next_number(""); }));
    EXPECT_EQ(number, 1u);
    e.name = "hello";
    e.version = "1.0.0-r1";
    e.manifest = manifest_text("hello");
    e.sha256 = hash_hex;
    e.url = "packages/" + e.sha256 + ".spkg";
    e.size = archive_data.size();
    // Path of the archive file that write() stores under `url`.
    e.source = archive;
    ASSERT_TRUE(succeeds([&] { next = make_generation("demo", 1, 60, {e}, key); }));
    // The second argument names the entries whose archives are to be stored along with the
    // generation.
    ASSERT_TRUE(succeeds([&] { fresh.write(next, {e}); }));
    EXPECT_EQ(file_content(repo + "/current.json"), "{\"format\":1,\"generation\":1}\n");
    EXPECT_EQ(file_content(repo + "/snapshots/1/index.json"), next.index);
    EXPECT_EQ(file_content(repo + "/snapshots/1/index.sig"), sodium_signature(key, next.index));
    EXPECT_EQ(file_content(repo + "/" + e.url), archive_data);
    // Complete listings are compared, here and below, so a temporary name left behind by the write
    // would fail the test.
    EXPECT_EQ(directory_names(repo), (std::vector<std::string>{"current.json", "packages", "snapshots"}));
    EXPECT_EQ(directory_names(repo + "/snapshots"), std::vector<std::string>{"1"});
    EXPECT_EQ(directory_names(repo + "/packages"), std::vector<std::string>{e.sha256 + ".spkg"});
    // After a finished write nothing is left for discard_pending() to undo.
    EXPECT_TRUE(pending.empty());
  }

  // An archive that is not the one checked is never stored.
  put_file(archive, std::string(2048, 'y'));
  Repository again(repo, Repository::Access::write);
  // The digest no longer describes the file. make_generation still succeeds, as it works from the
  // entry's metadata; the mismatch comes out in write(), which reads the archive.
  e.sha256 = digest('c');
  e.url = "packages/" + e.sha256 + ".spkg";
  ASSERT_TRUE(succeeds([&] { next = make_generation("demo", 2, 60, {e}, key); }));
  EXPECT_TRUE(fails_with([&] { again.write(next, {e}); }, archive + " changed while it was published"));
  // Clears up after the failed write before the listings are compared.
  discard_pending();
  EXPECT_EQ(directory_names(repo + "/packages"), std::vector<std::string>{std::string(hash_hex) + ".spkg"});
  EXPECT_EQ(directory_names(repo + "/snapshots"), std::vector<std::string>{"1"});
  // The pointer is replaced last, so a write that fails on an archive leaves clients on generation
  // 1.
  EXPECT_EQ(file_content(repo + "/current.json"), "{\"format\":1,\"generation\":1}\n");
}

}  // namespace

}  // namespace repo_tool
