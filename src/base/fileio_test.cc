/*
 * Runs the file helpers on real files, in a temporary directory and in /proc and /sys, and checks
 * what they leave behind: content, permission bits, directory entries and the exact text of a
 * failure. Many tests are tables of cases: each row gives the starting state and the expected
 * outcome, and one loop sets up the files, makes the call through succeeds() or fails_with() and
 * then inspects the result. Rows that change files use numbered names, so that one row cannot
 * disturb the next. Expected messages carry the errno of the step that must fail, so they also pin
 * down the order of steps inside a helper.
 */
#include "base/fileio.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sha.h"
#include "base/test_support.h"

namespace {

using base_test::exists;
using base_test::fails_with;
using base_test::file_content;
using base_test::file_mode;
using base_test::put_file;
using base_test::succeeds;
using base_test::sys_message;

// Names in one directory, sorted, "." and ".." left out.
std::vector<std::string> entries(const std::string &directory) {
  // A directory that cannot be opened gives the same empty list as an empty one, so a caller that
  // expects no names must establish separately that the directory exists.
  std::vector<std::string> names;
  DIR *d = opendir(directory.c_str());
  if (d == nullptr) return names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir() promises no order; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that include zeros and every other byte value, longer than one
// stream chunk so that copying takes several rounds.
std::string binary_content(size_t size) {
  std::string data(size, '\0');
  // 7 is odd, so each run of 256 bytes holds every byte value once, and i / 256 shifts the next
  // run by one: byte 0 is 0, byte 256 is 1793, stored as 1. The pattern repeats after 65536 bytes.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7 + i / 256);
  return data;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class FileIoTest : public ::testing::Test {
 protected:
  // In `tmp / "a" + b` the slash binds first: the path is built, then b is appended as plain text.
  base_test::TempDir tmp;
};

// No helper opens through a symbolic link in the final component, whether the
// link points to a file, to nothing, or to a directory.
TEST_F(FileIoTest, EveryHelperRefusesASymbolicLinkAsFinalComponent) {
  put_file(tmp / "target", "secret", 0644);
  put_file(tmp / "source", "data", 0644);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  // A relative link target is resolved from the directory that holds the link, so these lead to
  // entries of tmp whatever the working directory is.
  ASSERT_EQ(symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("dir", (tmp / "dirlink").c_str()), 0);

  const std::string source = tmp / "source";
  // Both members take the link's path because each case runs on two links, and the expected
  // message names the one in use.
  struct Case {
    const char *what;
    std::function<void(const std::string &link)> call;
    std::function<std::string(const std::string &link)> message;
  };
  // O_NOFOLLOW makes open() fail with ELOOP on a link, but O_EXCL is checked first and gives
  // EEXIST. A copy's source is opened before its destination is created, and that failure is
  // reported without an errno text.
  const Case cases[] = {
      {"write_bytes", [](const std::string &l) { write_bytes(l, "new", 3, 0644); },
       [](const std::string &l) { return sys_message("write", l, ELOOP); }},
      {"read_bytes", [](const std::string &l) { read_bytes(l, 100); },
       [](const std::string &l) { return sys_message("read", l, ELOOP); }},
      {"copy_file source", [&](const std::string &l) { copy_file(l, tmp / "copy", 0644, false); },
       [](const std::string &l) { return "open " + l; }},
      {"copy_file destination", [&](const std::string &l) { copy_file(source, l, 0644, false); },
       [](const std::string &l) { return sys_message("create", l, ELOOP); }},
      // With O_EXCL an existing name of any kind, a link included, is refused.
      {"copy_file exclusive destination",
       [&](const std::string &l) { copy_file(source, l, 0644, true); },
       [](const std::string &l) { return sys_message("create", l, EEXIST); }},
      {"sha_file", [](const std::string &l) { sha_file(l); },
       [](const std::string &l) { return sys_message("hash", l, ELOOP); }},
  };
  // The two links expose different mistakes: following "link" would overwrite or read the target,
  // while following "dangling" with O_CREAT would create "missing".
  for (const char *name : {"link", "dangling"}) {
    const std::string link = tmp / name;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " on " + name);
      EXPECT_TRUE(fails_with([&] { c.call(link); }, c.message(link)));
      EXPECT_EQ(file_content(tmp / "target"), "secret");
      EXPECT_EQ(file_mode(tmp / "target"), 0644);
      EXPECT_FALSE(exists(tmp / "missing"));
      // Holds for the source case because copy() opens the source first and fails before it
      // creates anything.
      EXPECT_FALSE(exists(tmp / "copy"));
    }
  }
  // The directory to flush is opened as a directory without following a link:
  // Linux reports a link there as "not a directory".
  EXPECT_TRUE(fails_with([&] { sync_parent(tmp / "dirlink/x"); },
                         sys_message("directory sync", tmp / "dirlink", ENOTDIR)));
  // The same link gives ELOOP here because read_bytes() opens without O_DIRECTORY; the directory
  // flush above opens with it.
  EXPECT_TRUE(fails_with([&] { read_bytes(tmp / "dirlink", 100); },
                         sys_message("read", tmp / "dirlink", ELOOP)));
}

// The mode given to open() is reduced by the umask and ignored for an existing file; the fchmod()
// after the write makes it exact. With umask 077, a new 0644 file starts as 0600 and ends as 0644.
TEST_F(FileIoTest, WriteBytesLeavesExactlyTheBytesAndMode) {
  struct Case {
    const char *what;
    mode_t mask;
    const char *existing;  // content of a file already there, or nullptr
    mode_t existing_mode;
    std::string data;
    mode_t mode;
  };
  // The shorter rewrite depends on O_TRUNC: without it, "new" over the old text would leave
  // "newuch longer old content". The row with zero bytes passes the length 5 explicitly, since a
  // string built from the bare literal would end at the first zero.
  const Case cases[] = {
      {"new file, restrictive umask", 077, nullptr, 0, "hello\n", 0644},
      {"new file, empty umask", 0, nullptr, 0, "hello\n", 0600},
      {"new file, umask would clear bits", 022, nullptr, 0, "x", 0777},
      {"existing 0777 file rewritten shorter", 022, "a much longer old content", 0777, "new", 0600},
      {"existing 0600 file widened", 077, "old", 0600, "new content", 0755},
      {"zero bytes kept", 022, nullptr, 0, std::string("a\0b\0\0", 5), 0644},
      {"empty file", 022, "old", 0644, "", 0640},
      {"several chunks", 022, nullptr, 0, binary_content(3 * stream_chunk + 5), 0644},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = tmp / ("f" + std::to_string(n++));
    if (c.existing != nullptr) put_file(file, c.existing, c.existing_mode);
    // Set after the old file is in place, so that in this case the mask acts on write_bytes() and
    // not on the preparation.
    base_test::Umask mask(c.mask);
    EXPECT_TRUE(succeeds([&] { write_bytes(file, c.data.data(), c.data.size(), c.mode); }));
    EXPECT_EQ(file_content(file), c.data);
    EXPECT_EQ(file_mode(file), static_cast<int>(c.mode));
  }
}

TEST_F(FileIoTest, WriteBytesReportsTheOpenFailure) {
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  put_file(tmp / "file", "x");
  struct Case {
    std::string path;
    int code;
  };
  // In order: write_bytes() does not create parent directories, a directory cannot be opened for
  // writing, and a regular file cannot serve as a directory component.
  const Case cases[] = {
      {tmp / "missing/f", ENOENT},
      {tmp / "dir", EISDIR},
      {tmp / "file/f", ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(fails_with([&] { write_bytes(c.path, "x", 1, 0644); },
                           sys_message("write", c.path, c.code)));
  }
}

// The bound is inclusive and is compared with the size from fstat(), before any memory is taken
// for the content.
TEST_F(FileIoTest, ReadBytesHonoursTheBound) {
  struct Case {
    std::string content;
    uint64_t maximum;
    bool accepted;
  };
  // A maximum of 0 still admits an empty file. The last two rows put the same 32769 bytes against
  // bounds of 32769 and 32768, one on each side of the limit.
  const Case cases[] = {
      {"", 0, true},
      {"", 10, true},
      {"12345", 5, true},
      {"12345", 6, true},
      {"123456", 5, false},
      {"1", 0, false},
      {std::string("\0a\0", 3), 3, true},
      {binary_content(2 * stream_chunk + 1), 2 * stream_chunk + 1, true},
      {binary_content(2 * stream_chunk + 1), 2 * stream_chunk, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string file = tmp / ("f" + std::to_string(n++));
    SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, maximum " + std::to_string(c.maximum));
    put_file(file, c.content);
    if (c.accepted) {
      // A value no row contains, so that an empty result must come from the call and not from the
      // initial state.
      std::string got = "unset";
      EXPECT_TRUE(succeeds([&] { got = read_bytes(file, c.maximum); }));
      EXPECT_EQ(got, c.content);
      EXPECT_EQ(got.size(), c.content.size());
    } else {
      EXPECT_TRUE(
          fails_with([&] { read_bytes(file, c.maximum); }, "invalid or oversized file " + file));
    }
  }
}

// Large texts are read in parts side by side, or handed to a consumer piece
// by piece while they are read: either way every byte arrives once, in order,
// whatever the size against the parts, their pages and the pieces. The sizes
// sit on and around those boundaries, where a part's rounding loses the
// last bytes, and then at random.
TEST_F(FileIoTest, ReadLargeGivesEveryByteOnceInOrder) {
  constexpr size_t kib = 1024, mib = kib * kib;
  // 256 KiB is the largest size handed to the consumer in one call without a second thread; one
  // byte below 1 MiB is the last size read sequentially without a consumer, and 1 MiB the first
  // read in four parts.
  std::vector<size_t> sizes = {0, 1, 256 * kib, mib - 1, mib, mib + 4097, 3 * mib + 5};
  // Four parts of whole pages: every multiple of 16 KiB, and the few bytes
  // past it, from the size where parts begin.
  for (size_t base : {mib, mib + 16 * kib, 2 * mib, 4 * mib, 5 * mib + 48 * kib})
    for (size_t extra : {1, 2, 3, 4, 4095, 4096, 4097, 16383}) sizes.push_back(base + extra);
  // Each part is 266240 bytes, 65 pages, so four of them reach 1064960, one past this size: the
  // last part must be cut to the file's end.
  sizes.push_back(mib + 16 * kib - 1);
  // The seed differs on each run and is printed with a failure, so that the random sizes can be
  // reproduced.
  uint64_t seed = std::random_device{}();
  std::mt19937_64 random(seed);
  for (int k = 0; k < 16; k++) sizes.push_back(mib + random() % (7 * mib));

  // The start of a xorshift generator. It must not be zero, because shifts and exclusive ors of
  // zero stay zero.
  uint64_t state = 88172645463325252ull;
  // No period: a part read into the wrong place shows.
  std::string pattern(8 * mib + 4096, '\0');
  for (char &c : pattern) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state | 1);  // never zero, as memory not yet read is
  }
  const std::string file = tmp / "large";
  size_t shift = 0;
  for (size_t size : sizes) {
    // Each size starts elsewhere in the pattern, so that memory left by an
    // earlier, longer read does not hold what this one should have read.
    shift = (shift + 7) % 4096;
    // The view is not bounds-checked: shift stays below 4096 and every size below 8 MiB, which
    // keeps it inside the pattern of 8 MiB + 4096 bytes. Larger sizes need a longer pattern and a
    // higher maximum in the reads below.
    std::string_view content(pattern.data() + shift, size);
    put_file(file, std::string(content));
    SCOPED_TRACE(std::to_string(size) + " bytes, seed " + std::to_string(seed));
    std::shared_ptr<const LargeText> whole;
    // ASSERT, not EXPECT: after a failure `whole` would be null, and the next line dereferences
    // it.
    ASSERT_TRUE(succeeds([&] { whole = read_large(file, 8 * mib); }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary text.
    EXPECT_TRUE(whole->view() == content);
    // Filled on the consumer's thread for sizes above 256 KiB. It needs no lock, because
    // read_large() joins that thread before it returns.
    std::string handed;
    ASSERT_TRUE(succeeds([&] {
      whole = read_large(file, 8 * mib, [&](const char *data, size_t length) {
        handed.append(data, length);
      });
    }));
    EXPECT_TRUE(whole->view() == content);
    EXPECT_TRUE(handed == content);
    std::string bytes;
    // The same reader without a consumer, this time filling a string's memory.
    ASSERT_TRUE(succeeds([&] { bytes = read_bytes(file, 8 * mib); }));
    EXPECT_TRUE(bytes == content);
  }
}

// Each refusal comes from a different step: the missing file fails in open(), the directory opens
// but is not a regular file for fstat(), and the /proc file passes both with size 0 until the read
// of one extra byte finds data.
TEST_F(FileIoTest, ReadBytesRefusesWhatIsNotAWholeRegularFile) {
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  EXPECT_TRUE(fails_with([&] { read_bytes(tmp / "dir", 1 << 20); },
                         "invalid or oversized file " + tmp / "dir"));
  EXPECT_TRUE(fails_with([&] { read_bytes(tmp / "missing", 1 << 20); },
                         sys_message("read", tmp / "missing", ENOENT)));

  // Files in /proc announce a size of 0 and then deliver data: the content
  // has grown past the size that was read.
  EXPECT_TRUE(fails_with([&] { read_bytes("/proc/self/status", 1 << 20); },
                         "file changed /proc/self/status"));
}

// sysfs attributes announce a size of 4096 bytes and deliver a few: the file
// ends before the size that was announced.
TEST_F(FileIoTest, ReadBytesRefusesAFileShorterThanItsSize) {
  // Which of these exist depends on the kernel and its configuration, so the first suitable one is
  // used.
  const char *candidates[] = {"/sys/kernel/uevent_seqnum", "/sys/power/state",
                              "/sys/kernel/mm/transparent_hugepage/enabled"};
  for (const char *file : candidates) {
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    std::string content = file_content(file);
    // Only an attribute that delivers less than its announced size can show the truncation;
    // anything else would be read whole or fail differently.
    if (content == "<unreadable>" || content.size() >= static_cast<size_t>(st.st_size)) continue;
    EXPECT_TRUE(
        fails_with([&] { read_bytes(file, 1 << 20); }, std::string("truncated file ") + file));
    return;
  }
  // Reported as skipped, so that a system without such a file does not look like a pass.
  GTEST_SKIP() << "no sysfs attribute whose size exceeds its content";
}

TEST_F(FileIoTest, CopyFileCopiesWithExactMode) {
  struct Case {
    const char *what;
    std::string content;
    const char *existing;  // content of a destination already there, or nullptr
    bool exclusive;
    mode_t mask, mode;
  };
  // 3 * file_chunk + 7 is 786439 bytes, which needs at least four reads. With exactly one chunk
  // the buffer can be filled completely, and only a further read returning 0 ends the copy. The
  // replacing row needs both O_TRUNC and fchmod(), as its old file is longer and has wider bits.
  const Case cases[] = {
      {"new destination, restrictive umask", binary_content(3 * file_chunk + 7), nullptr, true,
       077, 0644},
      {"new destination, not exclusive", "abc", nullptr, false, 0, 0600},
      {"empty source", "", nullptr, true, 022, 0640},
      {"replaces a longer 0777 file", "short", "a much longer old content", false, 022, 0640},
      {"exactly one chunk", binary_content(file_chunk), nullptr, true, 022, 0755},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = tmp / ("s" + std::to_string(n));
    // The counter advances only here, so source and destination of a case share a number.
    const std::string destination = tmp / ("d" + std::to_string(n++));
    // Mostly a different mode from the one requested, which shows that the copy takes its bits
    // from the argument and not from the source.
    put_file(source, c.content, 0600);
    if (c.existing != nullptr) put_file(destination, c.existing, 0777);
    base_test::Umask mask(c.mask);
    EXPECT_TRUE(succeeds([&] { copy_file(source, destination, c.mode, c.exclusive); }));
    EXPECT_EQ(file_content(destination), c.content);
    EXPECT_EQ(file_mode(destination), static_cast<int>(c.mode));
    EXPECT_EQ(file_content(source), c.content);
    EXPECT_EQ(file_mode(source), 0600);
  }
}

TEST_F(FileIoTest, CopyFileFailures) {
  put_file(tmp / "source", "new");
  put_file(tmp / "existing", "old", 0600);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  struct Case {
    const char *what;
    std::string source, destination;
    bool exclusive;
    std::string message;
  };
  // copy() turns away FIFOs, sockets and devices before creating the destination, but not
  // directories: there the first read() fails, after d2 has been created, hence the "copy/sync"
  // message.
  const Case cases[] = {
      {"exclusive onto an existing file", tmp / "source", tmp / "existing", true,
       sys_message("create", tmp / "existing", EEXIST)},
      {"missing source", tmp / "nothing", tmp / "d1", false, "open " + tmp / "nothing"},
      {"destination in a missing directory", tmp / "source", tmp / "missing/d", false,
       sys_message("create", tmp / "missing/d", ENOENT)},
      {"destination is a directory", tmp / "source", tmp / "dir", false,
       sys_message("create", tmp / "dir", EISDIR)},
      // A directory opens read-only, but reading it fails.
      {"source is a directory", tmp / "dir", tmp / "d2", false,
       sys_message("copy/sync", tmp / "d2", EISDIR)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(
        fails_with([&] { copy_file(c.source, c.destination, 0644, c.exclusive); }, c.message));
  }
  // O_EXCL refuses the existing file before anything could truncate it or change its mode.
  EXPECT_EQ(file_content(tmp / "existing"), "old");
  EXPECT_EQ(file_mode(tmp / "existing"), 0600);
  EXPECT_FALSE(exists(tmp / "d1"));
}

TEST_F(FileIoTest, SyncParentOpensTheDirectoryBeforeTheLastSlash) {
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  put_file(tmp / "file", "x");
  struct Case {
    std::string path;
    std::string message;  // empty: succeeds
  };
  // The path is cut at its last slash, so "dir/" flushes dir itself, not tmp, and the failure for
  // "missing/dir/" names "missing/dir". A regular file in the directory's place gives ENOTDIR
  // because of O_DIRECTORY.
  const Case cases[] = {
      {tmp / "file", ""},
      // Only the parent is opened: the named entry need not exist.
      {tmp / "not-yet", ""},
      {tmp / "dir/", ""},
      {tmp / "missing/x", sys_message("directory sync", tmp / "missing", ENOENT)},
      {tmp / "file/x", sys_message("directory sync", tmp / "file", ENOTDIR)},
      {tmp / "missing/dir/", sys_message("directory sync", tmp / "missing/dir", ENOENT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.message.empty())
      EXPECT_TRUE(succeeds([&] { sync_parent(c.path); }));
    else
      EXPECT_TRUE(fails_with([&] { sync_parent(c.path); }, c.message));
  }
}

TEST_F(FileIoTest, MkdirsLeavesAnExistingChainAlone) {
  const std::string a = tmp / "a", b = tmp / "a/b", c = tmp / "a/b/c";
  // 0700 rather than the 0755 that mkdirs() asks for, so that resetting the bits of an existing
  // directory would show.
  for (const std::string &d : {a, b, c}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  put_file(tmp / "a/b/file", "x", 0640);
  struct stat before;
  ASSERT_EQ(lstat(c.c_str(), &before), 0);
  // With the trailing slash, the last component is checked twice, as "c" and as "c/"; both must
  // count as existing.
  for (const std::string &target : {c, c + "/", b}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(succeeds([&] { mkdirs(target); }));
    for (const std::string &d : {a, b, c}) EXPECT_EQ(file_mode(d), 0700) << d;
    EXPECT_EQ(entries(b), (std::vector<std::string>{"c", "file"}));
    EXPECT_EQ(entries(c), std::vector<std::string>{});
    struct stat after;
    ASSERT_EQ(lstat(c.c_str(), &after), 0);
    // The inode tells the original directory from one removed and made again under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(FileIoTest, MkdirsCreatesTheMissingChainUnderTheUmask) {
  struct Case {
    mode_t mask;
    int mode;
  };
  // mkdirs() leaves the umask in effect, unlike the file writers: 0755 with 022 or 0 removed stays
  // 0755, and with 077 it becomes 0700.
  const Case cases[] = {{022, 0755}, {077, 0700}, {0, 0755}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.mask));
    const std::string top = tmp / ("t" + std::to_string(n++));
    base_test::Umask mask(c.mask);
    EXPECT_TRUE(succeeds([&] { mkdirs(top + "/x/y/z"); }));
    // The missing parents get the same bits as the last directory, since each level is made by the
    // same mkdir() call.
    for (const std::string &d : {top, top + "/x", top + "/x/y", top + "/x/y/z"})
      EXPECT_EQ(file_mode(d), c.mode) << d;
  }
}

TEST_F(FileIoTest, MkdirsAcceptsExactly4095Characters) {
  // Components of at most 255 bytes (the usual NAME_MAX) up to 4095 bytes.
  std::string path = tmp.path();
  while (path.size() + 201 <= 4095) path += "/" + std::string(200, 'd');
  // Fills up to the limit, counting the slash: from a tmp path of 20 characters, twenty components
  // of 201 reach 4040, and a slash with 54 letters makes 4095.
  path += "/" + std::string(4095 - path.size() - 1, 'e');
  ASSERT_EQ(path.size(), 4095u);
  EXPECT_TRUE(succeeds([&] { mkdirs(path); }));
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The total length is checked before the first component is touched, so it does not matter
  // whether the extra characters lengthen a name or start a new one.
  EXPECT_TRUE(fails_with([&] { mkdirs(path + "f"); }, "path too long"));
  EXPECT_TRUE(fails_with([&] { mkdirs(path + "/f"); }, "path too long"));
}

// Each prefix is inspected with lstat(), which reports a link as a link, so even one that leads to
// a real directory is refused.
TEST_F(FileIoTest, MkdirsRefusesAComponentThatIsNotARealDirectory) {
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real", (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
  put_file(tmp / "file", "x");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const std::string long_name(256, 'n');
  struct Case {
    std::string path, message;
  };
  // The message names the first prefix refused, not the whole path. For "link/" that is "link"
  // without the slash, checked before the form with the slash, which lstat() would follow. For the
  // long name lstat() fails with something other than ENOENT, so mkdir() is not tried.
  const Case cases[] = {
      {tmp / "link/sub/deeper", "directory component is not a directory: " + tmp / "link"},
      {tmp / "link", "directory component is not a directory: " + tmp / "link"},
      {tmp / "link/", "directory component is not a directory: " + tmp / "link"},
      {tmp / "dangling/sub", "directory component is not a directory: " + tmp / "dangling"},
      {tmp / "file/sub", "directory component is not a directory: " + tmp / "file"},
      {tmp / "file", "directory component is not a directory: " + tmp / "file"},
      {tmp / "fifo/sub", "directory component is not a directory: " + tmp / "fifo"},
      // A component the system cannot even inspect.
      {tmp / long_name + "/sub", sys_message("mkdir", tmp / long_name, ENAMETOOLONG)},
      {tmp / "real/x/" + long_name,
       sys_message("mkdir", tmp / "real/x/" + long_name, ENAMETOOLONG)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(fails_with([&] { mkdirs(c.path); }, c.message));
  }
  // The directory x was made before the long name below it failed, and it stays: mkdirs() does not
  // undo what it created.
  EXPECT_EQ(entries(tmp / "real"), std::vector<std::string>{"x"});
  EXPECT_EQ(entries(tmp / "real/x"), std::vector<std::string>{});
  EXPECT_FALSE(exists(tmp / "nowhere"));
}

}  // namespace
