#include "base/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::put_file;
using base_test::succeeds;
using base_test::TempDir;

// The same answers whether a path is resolved in one openat2() call or one
// component at a time: a real directory opens, a missing one gives -1, and a
// link or a file on the way is refused with the path of that component.
TEST(Beneath, BothWaysOfResolvingAgree) {
  TempDir dir;
  const std::string saved = root;
  root = dir.path();
  ASSERT_EQ(mkdir((dir / "usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "usr/share").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../elsewhere", (dir / "usr/link").c_str()), 0);
  ASSERT_EQ(symlink("/", (dir / "usr/absolute").c_str()), 0);
  put_file(dir / "usr/file", "x");
  struct Case {
    const char *path;
    int outcome;  // 1 opens, 0 missing, -1 refused
    const char *refused;
  };
  const Case cases[] = {
      {"", 1, nullptr},
      {"usr", 1, nullptr},
      {"usr/share", 1, nullptr},
      {"usr/missing", 0, nullptr},
      {"usr/missing/deeper", 0, nullptr},
      {"usr/link", -1, "usr/link"},
      {"usr/link/below", -1, "usr/link"},
      {"usr/absolute/etc", -1, "usr/absolute"},
      {"usr/file", -1, "usr/file"},
      {"usr/file/below", -1, "usr/file"},
  };
  for (bool openat2 : {true, false}) {
    beneath::use_openat2(openat2);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.path) + (openat2 ? " with openat2" : " walked"));
      beneath::forget_all();
      if (c.outcome < 0) {
        EXPECT_TRUE(fails_with([&] { beneath::directory(c.path); },
                               "symlink/non-directory in destination " + dir / c.refused));
        continue;
      }
      int fd = -2;
      EXPECT_TRUE(succeeds([&] { fd = beneath::directory(c.path); }));
      if (c.outcome == 0) {
        EXPECT_EQ(fd, -1);
      } else {
        struct stat a, b;
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fstat(fd, &a), 0);
        ASSERT_EQ(stat((dir / c.path).c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
      }
    }
    // A directory found missing is made when asked for, and then opens.
    EXPECT_EQ(beneath::directory("usr/later"), -1);
    EXPECT_GE(beneath::make_directory("usr/later", nullptr), 0);
    EXPECT_GE(beneath::directory("usr/later"), 0);
    ASSERT_EQ(rmdir((dir / "usr/later").c_str()), 0);
    beneath::forget("usr/later");
    // Missing components are made, and reported outermost first.
    std::vector<std::string> created;
    int fd = -1;
    EXPECT_TRUE(succeeds([&] { fd = beneath::make_directory("usr/new/deeper", &created); }));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(created, (std::vector<std::string>{dir / "usr/new", dir / "usr/new/deeper"}));
    EXPECT_TRUE(fails_with([] { beneath::make_directory("usr/link/new", nullptr); },
                           "symlink/non-directory in destination " + dir / "usr/link"));
    ASSERT_EQ(rmdir((dir / "usr/new/deeper").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "usr/new").c_str()), 0);
  }
  beneath::use_openat2(true);
  root = saved;
}

}  // namespace
