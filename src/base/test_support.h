// Helpers shared by the foundation unit tests: checking that a call is refused
// with an exact message, a scratch directory, and small file helpers built on
// plain POSIX calls so that fixtures and checks never go through the code under
// test.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/fail.h"

namespace base_test {

// Succeeds when `call` throws Failure and the message is exactly `message`.
// Use as EXPECT_TRUE(fails_with([&] { ... }, "message")).
template <typename Call>
::testing::AssertionResult fails_with(Call &&call, std::string_view message) {
  last_failure.clear();
  try {
    std::forward<Call>(call)();
  } catch (const Failure &) {
    if (last_failure == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "failed with \"" << last_failure << "\", expected \"" << message << "\"";
  }
  return ::testing::AssertionFailure() << "did not fail, expected \"" << message << "\"";
}

// Succeeds when `call` returns normally; a Failure is shown with its message.
template <typename Call>
::testing::AssertionResult succeeds(Call &&call) {
  last_failure.clear();
  try {
    std::forward<Call>(call)();
  } catch (const Failure &) {
    return ::testing::AssertionFailure() << "failed with \"" << last_failure << "\"";
  }
  return ::testing::AssertionSuccess();
}

// "<what> <path>: <strerror(code)>", the shape of every message about a failed
// system call.
inline std::string sys_message(std::string_view what, const std::string &path, int code) {
  return std::string(what) + " " + path + ": " + strerror(code);
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it
// when the object goes away. Symbolic links inside it are removed, not followed.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-base-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    // Depth first, never following a link.
    nftw(
        path_.c_str(),
        [](const char *name, const struct stat *, int, struct FTW *) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  const std::string &path() const { return path_; }
  // Absolute path of `name` (relative) inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets the process umask for one scope and puts the previous one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  Umask(const Umask &) = delete;
  Umask &operator=(const Umask &) = delete;
  ~Umask() { umask(saved_); }

 private:
  mode_t saved_;
};

// Creates or replaces a file with exactly these bytes and permission bits.
inline void put_file(const std::string &path, std::string_view data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0) << "write " << path << ": " << strerror(errno);
    done += static_cast<size_t>(n);
  }
  ASSERT_EQ(fchmod(fd, mode), 0);
  ASSERT_EQ(close(fd), 0);
}

// The whole content of a file, or "<unreadable>" when it cannot be opened.
inline std::string file_content(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Permission bits (including set-id and sticky bits) of a path, not following
// a final symbolic link; -1 when it does not exist.
inline int file_mode(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace base_test
