/*
 * Exercises the file operations of a transaction and its journal writer against real files, links,
 * fifos and sockets in temporary directories. The fixture points the globals `root` and
 * `txn_dir_path` into a fresh tree and empties the operation list, since add(), apply_operation()
 * and write_journal() all work through that shared state. Tests usually build a tree with the
 * small helpers, plan with add() or call replace() directly, then compare content, permission bits
 * and error text. Objects placed beside the target root show whether a link was followed. An
 * operation's position in the list matters throughout, because it decides its backup name.
 */
#include "txn/fileops.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/test_support.h"
#include "txn/journal.h"

namespace {

using base_test::exists;
using base_test::fails_with;
using base_test::file_content;
using base_test::file_mode;
using base_test::put_file;
using base_test::succeeds;
using base_test::Umask;

// Creates every missing directory of an absolute path with plain mkdir.
void make_dirs(const std::string &path) {
  // A prefix ends before each later slash and at the end of the path: for "/a/b" the loop stops at
  // i = 2 with "/a" and at i = 4 with "/a/b". Starting at 1 skips the leading slash, which would
  // give an empty prefix.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    // EEXIST is also what mkdir reports when a file or link has the name, so such a prefix passes
    // here and shows up only when something is created below it.
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      ADD_FAILURE() << "mkdir " << prefix << ": " << strerror(errno);
  }
}

// A file with its parent directories.
void put(const std::string &path, std::string_view data, mode_t mode = 0644) {
  make_dirs(path.substr(0, path.rfind('/')));
  put_file(path, data, mode);
}

// `target` is stored in the link as written. It may be missing, and a relative one is resolved
// from the link's own directory. A failed ASSERT leaves only this helper, not the calling test.
void link_to(const std::string &target, const std::string &link) {
  make_dirs(link.substr(0, link.rfind('/')));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << strerror(errno);
}

void fifo(const std::string &path) {
  make_dirs(path.substr(0, path.rfind('/')));
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path << ": " << strerror(errno);
}

// Leaves a socket entry in the file system: bind() creates the name, and closing the descriptor
// does not remove it.
void unix_socket(const std::string &path) {
  make_dirs(path.substr(0, path.rfind('/')));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes to include the terminating zero.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
  close(fd);
}

// Uses lstat, so a link to a directory does not count as a directory.
bool is_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Identifies the file behind a name without following a link; 0 stands for a path that cannot be
// inspected.
ino_t inode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every test runs with `root` at a fresh directory ("<base>/root") and
// `txn_dir_path` below it; base also holds what lies outside the target tree.
// Public, so that the case tables' setup functions can reach it.
class FileOpsTest : public ::testing::Test {
 public:
  // Saves the globals before changing them, so that TearDown can put them back. The transaction
  // directory is only named here; tests that write backups or a journal create it themselves.
  void SetUp() override {
    saved_root_ = root;
    saved_txn_dir_path_ = txn_dir_path;
    // The temporary directory may itself be reached through a link, and add() refuses a root with
    // a link anywhere in its path. Resolving it first keeps that refusal out of tests that are
    // about something else.
    char *real = realpath(tmp.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    base = real;
    free(real);
    root = base + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    txn_dir_path = root + "/var/lib/quarn/txn";
    // Runs after `root` has moved, so that directories remembered for an earlier root are
    // forgotten along with the old operations.
    clear_ops();
  }
  // Empties the list as well as restoring the paths, because operations and recorded destinations
  // are globals that would otherwise reach the next test.
  void TearDown() override {
    clear_ops();
    root = saved_root_;
    txn_dir_path = saved_txn_dir_path_;
  }

  // Absolute path of a name below the target root.
  std::string at(std::string_view name) const { return root + "/" + std::string(name); }
  // Absolute path of a name outside the target root.
  std::string out(std::string_view name) const { return base + "/" + std::string(name); }
  // A staged file to install from.
  std::string staged(std::string_view data) {
    // The counter gives each source its own name, f0, f1 and so on, outside the target root. The
    // bits are 0600, so an installed mode such as 0640 must have come from the operation and not
    // from the source.
    std::string file = out("stage/f" + std::to_string(staged_count_++));
    put(file, data, 0600);
    return file;
  }

  base_test::TempDir tmp;
  // Has no links in it, as it comes from realpath(). The table of refused destinations points it
  // at another directory for each case.
  std::string base;

 private:
  std::string saved_root_, saved_txn_dir_path_;
  int staged_count_ = 0;
};

// In the tables below "@" stands for the target root and "%" for the base
// directory.
std::string expand(std::string_view text, const std::string &root_path,
                   const std::string &base_path) {
  // One pass over the text: what is inserted is not scanned again, so an "@" or "%" inside a real
  // directory name stays as it is.
  std::string out;
  for (char c : text) {
    if (c == '@')
      out += root_path;
    else if (c == '%')
      out += base_path;
    else
      out += c;
  }
  return out;
}

// One object of a case's fixture; `target` is a link's content.
struct Item {
  // `path` is expanded before use but `target` is not, so a link's content has to be written
  // relative to the directory holding the link, as in "../../aside" for @/usr/bin.
  enum Kind { kFile, kDir, kLink, kFifo, kSocket } kind;
  const char *path;
  const char *target = "";
};

// The helpers create missing parents themselves, so a case lists only the objects that matter to
// it. Items are made in the order listed.
void make_item(const Item &item, const std::string &path) {
  switch (item.kind) {
    case Item::kFile:
      put(path, "x");
      break;
    case Item::kDir:
      make_dirs(path);
      break;
    case Item::kLink:
      link_to(item.target, path);
      break;
    case Item::kFifo:
      fifo(path);
      break;
    case Item::kSocket:
      unix_socket(path);
      break;
  }
}

// Checks which refusal add() gives, not just that it fails: the expected text tells the parent,
// temporary and type checks apart. The last two cases fix their order: parents first, then the
// temporary name, then the type of the destination.
TEST_F(FileOpsTest, AddRefusesUnsafeDestinations) {
  struct Case {
    const char *what;
    std::vector<Item> items;  // "@" in their paths is always %/root
    const char *root;         // the target root for add()
    const char *destination;
    std::string message;
  };
  using I = Item;
  // Messages about the destination itself give the relative path, while those about a parent or
  // the temporary name give the absolute one, hence the "@" only in the latter.
  const std::string not_file = "destination is not a regular file/directory: usr/dest";
  const std::string below = "symlink/non-directory in destination ";
  const char *temporary = "unmanaged temporary destination exists: @/etc/x.quarn-tmp";
  // In "temporary before type" both the link at etc/x and the leftover beside it are wrong, and
  // the leftover is reported. In "parent before temporary" the leftover lies in %/aside and could
  // be seen only by following the link @/etc, so reporting it would mean the link had been
  // followed.
  const Case cases[] = {
      {"link to a file",
       {{I::kFile, "@/usr/real"}, {I::kLink, "@/usr/dest", "real"}},
       "%/root",
       "usr/dest",
       not_file},
      {"link to a directory",
       {{I::kDir, "@/usr/dir"}, {I::kLink, "@/usr/dest", "dir"}},
       "%/root",
       "usr/dest",
       not_file},
      {"dangling link", {{I::kLink, "@/usr/dest", "missing"}}, "%/root", "usr/dest", not_file},
      {"fifo", {{I::kFifo, "@/usr/dest"}}, "%/root", "usr/dest", not_file},
      {"socket", {{I::kSocket, "@/usr/dest"}}, "%/root", "usr/dest", not_file},
      {"parent is a link",
       {{I::kDir, "%/aside"}, {I::kLink, "@/usr/bin", "../../aside"}},
       "%/root",
       "usr/bin/tool",
       below + "@/usr/bin"},
      {"parent is a dangling link",
       {{I::kLink, "@/usr/gone", "missing"}},
       "%/root",
       "usr/gone/x/y",
       below + "@/usr/gone"},
      {"parent is a file",
       {{I::kFile, "@/usr/file"}},
       "%/root",
       "usr/file/x",
       below + "@/usr/file"},
      {"first offending prefix",
       {{I::kFile, "%/aside/sub/file"}, {I::kLink, "@/usr/link", "../../aside"}},
       "%/root",
       "usr/link/sub/file/x",
       below + "@/usr/link"},
      {"root is a link",
       {{I::kDir, "%/real"}, {I::kLink, "%/rootlink", "real"}},
       "%/rootlink",
       "etc/x",
       below + "%/rootlink"},
      {"root below a link",
       {{I::kDir, "%/real/root"}, {I::kLink, "%/link", "real"}},
       "%/link/root",
       "etc/x",
       below + "%/link"},
      {"root below a file", {{I::kFile, "%/file"}}, "%/file/root", "etc/x", below + "%/file"},
      {"temporary file", {{I::kFile, "@/etc/x.quarn-tmp"}}, "%/root", "etc/x", temporary},
      {"temporary directory", {{I::kDir, "@/etc/x.quarn-tmp"}}, "%/root", "etc/x", temporary},
      {"temporary link",
       {{I::kFile, "@/etc/real"}, {I::kLink, "@/etc/x.quarn-tmp", "real"}},
       "%/root",
       "etc/x",
       temporary},
      {"temporary dangling link",
       {{I::kLink, "@/etc/x.quarn-tmp", "missing"}},
       "%/root",
       "etc/x",
       temporary},
      {"temporary fifo", {{I::kFifo, "@/etc/x.quarn-tmp"}}, "%/root", "etc/x", temporary},
      {"temporary beside a file",
       {{I::kFile, "@/etc/x"}, {I::kFile, "@/etc/x.quarn-tmp"}},
       "%/root",
       "etc/x",
       temporary},
      {"temporary before type",
       {{I::kLink, "@/etc/x", "missing"}, {I::kFile, "@/etc/x.quarn-tmp"}},
       "%/root",
       "etc/x",
       temporary},
      {"parent before temporary",
       {{I::kFile, "%/aside/x.quarn-tmp"}, {I::kLink, "@/etc", "../aside"}},
       "%/root",
       "etc/x",
       below + "@/etc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, because the cases reuse names such as usr/dest and etc/x
    // with objects of different types.
    base_test::TempDir scratch;
    char *real = realpath(scratch.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    base = real;
    free(real);
    const std::string default_root = base + "/root";
    ASSERT_EQ(mkdir(default_root.c_str(), 0755), 0);
    // Items are placed with "@" as the default root even where the case hands add() another one,
    // such as "%/rootlink".
    for (const Item &item : c.items) make_item(item, expand(item.path, default_root, base));
    root = expand(c.root, default_root, base);
    // add() records a destination before it inspects it, so even a refused one would make the next
    // case with the same name fail as conflicting. Directories remembered under the previous root
    // have to go too.
    clear_ops();
    // Here "@" expands to the case's own root, which was assigned just above, unlike in the item
    // paths.
    EXPECT_TRUE(fails_with([&] { add(c.destination); }, expand(c.message, root, base)));
  }
}

// Only the lower nine bits are kept: 04755 is recorded as 0755 and 01777 as 0777. A file without
// bits and a missing one both have old_mode 0, so had_old is what tells them apart.
TEST_F(FileOpsTest, AddRecordsWhatIsAtTheDestination) {
  struct Case {
    const char *what;
    std::function<void(FileOpsTest &)> setup;
    const char *destination;
    int had_old;
    uint32_t old_mode;
  };
  using T = FileOpsTest;
  const Case cases[] = {
      {"file", [](T &t) { put(t.at("etc/conf"), "x", 0640); }, "etc/conf", 1, 0640},
      {"set-id file",
       [](T &t) {
         // The set-id bit is added by a separate chmod after the file exists, so it is certainly
         // on disk when add() looks.
         put(t.at("usr/bin/su"), "x", 0755);
         chmod(t.at("usr/bin/su").c_str(), 04755);
       },
       "usr/bin/su", 1, 0755},
      {"file without bits", [](T &t) { put(t.at("etc/locked"), "x", 0); }, "etc/locked", 1, 0},
      {"directory",
       [](T &t) {
         make_dirs(t.at("usr/share/d"));
         chmod(t.at("usr/share/d").c_str(), 0751);
       },
       "usr/share/d", 1, 0751},
      {"sticky directory",
       [](T &t) {
         make_dirs(t.at("var/tmp"));
         chmod(t.at("var/tmp").c_str(), 01777);
       },
       "var/tmp", 1, 0777},
      {"missing", [](T &t) { make_dirs(t.at("usr/share")); }, "usr/share/new", 0, 0},
      {"missing parents", [](T &) {}, "opt/a/b/c", 0, 0},
  };
  // The list is not cleared between cases, so `n` is both the index of the new operation and the
  // number in its backup name.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(*this);
    Operation *op = nullptr;
    ASSERT_TRUE(succeeds([&] { op = &add(c.destination); }));
    // add() returns a reference into the list itself, so fields set through it are the ones
    // applied later.
    EXPECT_EQ(op, &ops[n]);
    EXPECT_EQ(nops, n + 1);
    EXPECT_EQ(op->path, c.destination);
    EXPECT_EQ(op->backup, txn_dir_path + "/backup" + std::to_string(n));
    EXPECT_EQ(op->had_old, c.had_old);
    EXPECT_EQ(op->old_mode, c.old_mode);
    EXPECT_EQ(op->new_mode, 0u);
    EXPECT_TRUE(op->source.empty());
    EXPECT_EQ(op->remove, 0);
    EXPECT_EQ(op->directory, 0);
    n++;
  }
  // add() only looks: missing parents are left for apply_operation.
  EXPECT_FALSE(exists(at("opt")));
}

// Neither file exists on disk: the refusal comes from the destinations recorded so far, not from
// the tree.
TEST_F(FileOpsTest, AddRefusesAConflictingDestination) {
  ASSERT_TRUE(succeeds([] { add("etc/a"); }));
  ASSERT_TRUE(succeeds([] { add("etc/b"); }));
  EXPECT_TRUE(fails_with([] { add("etc/a"); }, "conflicting destination etc/a"));
}

TEST_F(FileOpsTest, AddRefusesTheOperationPastTheCapacity) {
  // With the directory present, each add() looks up its names there instead of returning early for
  // a missing parent.
  make_dirs(at("opt"));
  // Fills the list with f0 to f65535. Nothing is created on disk, as add() only inspects.
  for (int k = 0; k < ops_capacity; k++)
    ASSERT_TRUE(succeeds([&] { add("opt/f" + std::to_string(k)); })) << k;
  // Positions count from 0, so the last of the 65536 operations has the backup name ending in
  // 65535.
  EXPECT_EQ(ops[ops_capacity - 1].backup,
            txn_dir_path + "/backup" + std::to_string(ops_capacity - 1));
  EXPECT_TRUE(fails_with([] { add("opt/extra"); }, "too many file operations"));
  // The capacity is checked before the list is searched.
  EXPECT_TRUE(fails_with([] { add("opt/f0"); }, "too many file operations"));
}

// Covers both kinds of creation without a batch: parents made on the way get ordinary bits, here
// 0755 under umask 022, while the named file or directory gets exactly its new_mode.
TEST_F(FileOpsTest, ApplyCreatesMissingParents) {
  Umask mask(022);
  // This reference is still used after the second add(). That works because the first add()
  // reserves room for the whole capacity, so the list does not move as it grows.
  Operation &file = add("usr/share/new/deep/file");
  file.source = staged("content\n");
  file.new_mode = 0640;
  Operation &directory = add("opt/a/b/c");
  directory.directory = 1;
  directory.new_mode = 0700;
  ASSERT_TRUE(succeeds([&] {
    apply_operation(file);
    apply_operation(directory);
  }));
  EXPECT_EQ(file_content(at("usr/share/new/deep/file")), "content\n");
  EXPECT_EQ(file_mode(at("usr/share/new/deep/file")), 0640);
  EXPECT_EQ(file_mode(at("usr/share/new/deep")), 0755);
  EXPECT_EQ(file_mode(at("opt/a/b")), 0755);
  EXPECT_EQ(file_mode(at("opt/a/b/c")), 0700);
  EXPECT_FALSE(exists(at("usr/share/new/deep/file.quarn-tmp")));
}

// A regular file under the temporary name is taken for the remains of an interrupted attempt and
// unlinked. Anything else makes replace() fail before it copies a byte, so the destination keeps
// its old content.
TEST_F(FileOpsTest, ReplaceOverALeftoverTemporary) {
  struct Case {
    const char *what;
    std::function<void(const std::string &temporary)> leave;
    bool replaced;
  };
  // Target of the "link to a file" case. Its content is compared at the end to show that nothing
  // was written through the link.
  const std::string outside = out("outside");
  put(outside, "outside\n");
  const Case cases[] = {
      {"regular file", [](const std::string &t) { put_file(t, "stale partial", 0400); }, true},
      {"empty regular file", [](const std::string &t) { put_file(t, "", 0644); }, true},
      {"directory", [](const std::string &t) { make_dirs(t); }, false},
      {"link to a file", [&](const std::string &t) { link_to(outside, t); }, false},
      {"dangling link", [](const std::string &t) { link_to("missing", t); }, false},
      {"fifo", [](const std::string &t) { fifo(t); }, false},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A separate destination for each case, since refused leftovers stay in place and would
    // otherwise affect the next one.
    std::string name = "etc/conf" + std::to_string(k++);
    put(at(name), "old\n", 0644);
    c.leave(at(name) + ".quarn-tmp");
    std::string source = staged("new\n");
    if (c.replaced) {
      EXPECT_TRUE(succeeds([&] { replace(source, name, 0640); }));
      EXPECT_EQ(file_content(at(name)), "new\n");
      EXPECT_EQ(file_mode(at(name)), 0640);
      EXPECT_FALSE(exists(at(name) + ".quarn-tmp"));
    } else {
      EXPECT_TRUE(
          fails_with([&] { replace(source, name, 0640); }, "unsafe transaction temporary file"));
      EXPECT_EQ(file_content(at(name)), "old\n");
      // The refused object is left where it was, neither removed nor replaced.
      EXPECT_TRUE(exists(at(name) + ".quarn-tmp"));
    }
  }
  EXPECT_EQ(file_content(outside), "outside\n");
}

// The mode must not depend on the umask: with mask 0777 a plain creation would leave no bits at
// all, yet 0644 is expected. Set-id and sticky bits, 04755 and 01644, must survive too, although
// add() records only the lower nine bits of an old file.
TEST_F(FileOpsTest, ReplaceGivesExactBitsWhateverTheUmask) {
  struct Case {
    mode_t mask;
    uint32_t mode;
  };
  const Case cases[] = {{0077, 0755}, {0777, 0644}, {0, 0600}, {022, 0777},
                        {022, 0},     {022, 04755}, {0, 01644}};
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << " mode " << c.mode);
    std::string name = "usr/bin/tool" + std::to_string(k++);
    put(at(name), "previous content\n", 0711);
    // The old file still exists while the temporary is being written, so the two cannot share an
    // inode number. A different number afterwards therefore proves that a new file took the name.
    ino_t before = inode(at(name));
    std::string source = staged("replacement\n");
    {
      // Limited to the call under test, so that the helpers building the next case run under the
      // normal umask.
      Umask mask(c.mask);
      ASSERT_TRUE(succeeds([&] { replace(source, name, c.mode); }));
    }
    EXPECT_EQ(file_content(at(name)), "replacement\n");
    EXPECT_EQ(file_mode(at(name)), static_cast<int>(c.mode));
    // Installed by rename: the old file was never written in place.
    EXPECT_NE(inode(at(name)), before);
  }
}

// A link at the destination and a link above it are treated differently. replace() does not
// inspect the destination's type, and the rename puts the new file in place of the link; a linked
// parent is refused while the directory is being resolved.
TEST_F(FileOpsTest, ReplaceNeverWritesThroughALink) {
  put(out("outside"), "outside\n");
  link_to(out("outside"), at("etc/conf"));
  std::string source = staged("new\n");
  ASSERT_TRUE(succeeds([&] { replace(source, "etc/conf", 0644); }));
  EXPECT_FALSE(is_link(at("etc/conf")));
  EXPECT_EQ(file_content(at("etc/conf")), "new\n");
  EXPECT_EQ(file_content(out("outside")), "outside\n");

  make_dirs(out("aside"));
  link_to(out("aside"), at("usr/bin"));
  EXPECT_TRUE(fails_with([&] { replace(source, "usr/bin/tool", 0755); },
                         "symlink/non-directory in destination " + at("usr/bin")));
  // Neither name may exist: the refusal comes before the temporary is created, so nothing reaches
  // the directory behind the link.
  EXPECT_FALSE(exists(out("aside/tool")));
  EXPECT_FALSE(exists(out("aside/tool.quarn-tmp")));
}

// A new directory gets its bits from an explicit fchmod: under umask 022, mkdir alone would turn
// 0777 into 0755. One that was there when add() looked is left alone, so usr/share/old stays at
// 0750 though 0755 is asked for.
TEST_F(FileOpsTest, DirectoryModes) {
  Umask mask(022);
  make_dirs(at("usr/share/old"));
  ASSERT_EQ(chmod(at("usr/share/old").c_str(), 0750), 0);
  struct Case {
    const char *path;
    uint32_t new_mode;
    int expected;
  };
  const Case cases[] = {
      {"usr/share/private", 0700, 0700},
      {"usr/share/open", 0777, 0777},
      {"usr/share/none", 0, 0},
      {"usr/share/old", 0755, 0750},  // existed: keeps its bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Operation &op = add(c.path);
    op.directory = 1;
    op.new_mode = c.new_mode;
    ASSERT_TRUE(succeeds([&] { apply_operation(op); }));
    EXPECT_TRUE(is_dir(at(c.path)));
    EXPECT_EQ(file_mode(at(c.path)), c.expected);
  }
}

// A file that disappeared after planning counts as removed, but a directory does not go: the
// operation unlinks without asking for directory removal, so the call fails and the directory
// stays.
TEST_F(FileOpsTest, Removal) {
  put(at("usr/lib/present"), "x");
  put(at("usr/lib/vanished"), "x");
  make_dirs(at("usr/lib/dir"));
  // All three are added while they still exist, and their order here gives the indexes 0, 1 and 2
  // used below.
  for (const char *name : {"usr/lib/present", "usr/lib/vanished", "usr/lib/dir"})
    add(name).remove = 1;
  ASSERT_EQ(unlink(at("usr/lib/vanished").c_str()), 0);
  EXPECT_TRUE(succeeds([] { apply_operation(ops[0]); }));
  EXPECT_FALSE(exists(at("usr/lib/present")));
  EXPECT_TRUE(succeeds([] { apply_operation(ops[1]); }));
  EXPECT_TRUE(fails_with([] { apply_operation(ops[2]); }, "remove " + at("usr/lib/dir")));
  EXPECT_TRUE(is_dir(at("usr/lib/dir")));
}

// Uses the default, synchronous backup, which copies the file rather than linking to it. Only a
// regular file that existed at add() is backed up; the directory and the new file are skipped,
// though each still uses up a number.
TEST_F(FileOpsTest, BackupCopiesWithTheBitsFoundAtAdd) {
  // backup_operation() does not create the transaction directory, so it has to exist first.
  make_dirs(txn_dir_path);
  put(at("etc/conf"), "old conf\n", 0640);
  make_dirs(at("usr/share/d"));
  Operation &file = add("etc/conf");
  file.remove = 1;
  Operation &directory = add("usr/share/d");
  directory.directory = 1;
  Operation &fresh = add("etc/new");
  fresh.source = staged("new\n");
  // Changes the bits after planning. The backup must still have 0640, the mode recorded by add(),
  // and not 0666.
  ASSERT_EQ(chmod(at("etc/conf").c_str(), 0666), 0);

  ASSERT_TRUE(succeeds([&] {
    backup_operation(file);
    backup_operation(directory);
    backup_operation(fresh);
  }));
  EXPECT_EQ(file_content(txn_dir_path + "/backup0"), "old conf\n");
  EXPECT_EQ(file_mode(txn_dir_path + "/backup0"), 0640);
  EXPECT_FALSE(exists(txn_dir_path + "/backup1"));
  EXPECT_FALSE(exists(txn_dir_path + "/backup2"));

  // A second backup of the same operation must fail instead of overwriting the first, or the
  // content from before the transaction would be lost.
  put(at("etc/conf"), "changed\n", 0640);
  EXPECT_TRUE(fails_with([&] { backup_operation(file); },
                         "create " + txn_dir_path + "/backup0: " + strerror(EEXIST)));
  EXPECT_EQ(file_content(txn_dir_path + "/backup0"), "old conf\n");
}

TEST_F(FileOpsTest, RemoveTreeOfAMissingPathIsQuiet) {
  testing::internal::CaptureStderr();
  // The result is kept and checked only after the capture has ended, so that a failure report is
  // not swallowed with the captured output.
  bool ok = succeeds([&] { remove_tree(out("missing")); });
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(printed, "");
}

// Links are removed as entries of their own, both inside the tree and as the path handed to
// remove_tree(). The targets lie outside the tree, so their content shows whether a link was
// followed.
TEST_F(FileOpsTest, RemoveTreeDeletesLinksWithoutFollowing) {
  put(out("outside/file"), "keep\n");
  put(out("outside/dir/inner"), "keep too\n");
  const std::string tree = out("tree");
  put(tree + "/a", "a");
  put(tree + "/sub/b", "b");
  // A file without permission bits can still be deleted, because unlinking depends on the
  // directory that holds it.
  put(tree + "/sub/deeper/c", "c", 0);
  make_dirs(tree + "/sub/empty");
  link_to(out("outside/file"), tree + "/file-link");
  link_to(out("outside/dir"), tree + "/sub/dir-link");
  link_to("missing", tree + "/sub/dangling");
  fifo(tree + "/sub/fifo");
  // Given directly to remove_tree(), which looks with lstat, sees something other than a directory
  // and unlinks just the link.
  link_to(out("outside/dir"), out("top-link"));

  ASSERT_TRUE(succeeds([&] {
    remove_tree(tree);
    remove_tree(out("top-link"));
  }));
  EXPECT_FALSE(exists(tree));
  EXPECT_FALSE(exists(out("top-link")));
  EXPECT_EQ(file_content(out("outside/file")), "keep\n");
  EXPECT_EQ(file_content(out("outside/dir/inner")), "keep too\n");
}

// Adds nothing to the fixture; it gives the journal tests a suite name of their own.
class JournalTest : public FileOpsTest {};

// Compares the journal byte for byte, so field order and spacing count. Modes are old_mode in
// decimal: 0640 becomes 416, 0755 becomes 493 and 0777 becomes 511. A removal leaves no mark of
// its own: usr/bin/old is listed like any file that was there before.
TEST_F(JournalTest, WriteJournalExactBytesAndMarker) {
  make_dirs(txn_dir_path);
  struct Fields {
    const char *path;
    int had_old;
    uint32_t old_mode;
    int directory, remove;
  };
  const Fields fields[] = {
      {"etc/app.conf", 1, 0640, 0, 0},
      {"usr/share/app", 0, 0, 1, 0},
      {"usr/bin/old", 1, 0755, 0, 1},
      {"opt/data", 1, 0777, 1, 0},
      {"usr/share/app/new-file_1.2+x~", 0, 0, 0, 0},
  };
  const std::string expected =
      R"({"format":1,"operations":[)"
      R"({"path":"etc/app.conf","had_old":true,"mode":416,"directory":false},)"
      R"({"path":"usr/share/app","had_old":false,"mode":0,"directory":true},)"
      R"({"path":"usr/bin/old","had_old":true,"mode":493,"directory":false},)"
      R"({"path":"opt/data","had_old":true,"mode":511,"directory":true},)"
      R"({"path":"usr/share/app/new-file_1.2+x~","had_old":false,"mode":0,"directory":false})"
      R"(]})";
  // Mask 0 would expose a marker created with wider bits and left that way, since 0600 is expected
  // under both masks.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    clear_ops();
    for (const Fields &f : fields) {
      // Filled in by hand, because add() would look at the disk, where none of these paths exist,
      // and set had_old to 0. That means `nops` has to be kept in step here as well.
      Operation &op = ops.emplace_back();
      nops++;
      op.path = f.path;
      op.had_old = f.had_old;
      op.old_mode = f.old_mode;
      op.directory = f.directory;
      op.remove = f.remove;
      // Not part of the journal.
      op.new_mode = 0644;
      op.source = "/staged/file";
    }
    // Whatever an earlier attempt left is overwritten completely.
    put_file(txn_dir_path + "/journal.json", std::string(5000, 'x'), 0644);
    // Longer than the single byte that replaces it and with wider bits, so a marker that was not
    // truncated, or kept its old mode, would fail the checks below.
    put_file(txn_dir_path + "/active", "stale marker", 0644);
    {
      Umask scope(mask);
      ASSERT_TRUE(succeeds([] { write_journal(); }));
    }
    EXPECT_EQ(file_content(txn_dir_path + "/journal.json"), expected);
    EXPECT_EQ(file_content(txn_dir_path + "/active"), "1");
    EXPECT_EQ(file_mode(txn_dir_path + "/active"), 0600);
  }

  // An empty list still gives a complete journal and a marker, as the transaction of the database
  // alone needs. The old marker is removed first, so this also covers creating it anew.
  clear_ops();
  ASSERT_EQ(unlink((txn_dir_path + "/active").c_str()), 0);
  ASSERT_TRUE(succeeds([] { write_journal(); }));
  EXPECT_EQ(file_content(txn_dir_path + "/journal.json"), R"({"format":1,"operations":[]})");
  EXPECT_EQ(file_content(txn_dir_path + "/active"), "1");
  EXPECT_EQ(file_mode(txn_dir_path + "/active"), 0600);
}

}  // namespace
