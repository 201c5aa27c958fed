// Helpers shared by the repository and transport unit tests: checking that a
// call is refused with an exact message, or that it goes through; a scratch
// directory; and a one-connection HTTP peer on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fail.h"

namespace repo_test {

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

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it
// when the object goes away. Symbolic links inside it are removed, not followed.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-repo-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Absolute path of `name` (relative) inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Listens on 127.0.0.1 (a free port) and answers one connection from a thread:
// reads the request header, sends `reply`, closes. Gives up waiting for the
// connection or the request after ten seconds; the destructor joins.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  OneShotServer(const OneShotServer &) = delete;
  OneShotServer &operator=(const OneShotServer &) = delete;
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static bool ready(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 10000) > 0;
  }

  void serve() {
    if (!ready(listener_)) return;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           ready(connection)) {
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    for (size_t sent = 0; sent < reply_.size();) {
      ssize_t n = send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(connection);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace repo_test
