// Helpers shared by the package-model unit tests: checking that a call is
// refused with an exact message, and a scratch directory that stands in for
// the target root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/fail.h"

namespace pkg_test {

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

// A fresh directory under $TMPDIR (or /tmp), removed with everything below
// it when the object goes away.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-pkg-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string &path() const { return path_; }
  // Absolute path of `name` (relative) inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace pkg_test
