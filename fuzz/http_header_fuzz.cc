// Feeds arbitrary bytes to the HTTP client's two parsers: as a response header
// to http_header_length, and behind "http://" as an address to http_address.
// Besides not crashing, every accepted input must keep what the callers rely
// on: a length within the maximum that does not depend on the maximum, and an
// address whose parts put back together give the address again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "repo/http.h"

#include "fuzz_support.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// What the header says of the body with this maximum, or false when refused:
// its Content-Length, or nothing when it ends with the connection.
bool header_length(std::string_view header, uint64_t max, std::optional<uint64_t> *length) {
  try {
    *length = http_header_length(header, max);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

void check_header(std::string_view header) {
  std::optional<uint64_t> unbounded;
  bool accepted = header_length(header, UINT64_MAX, &unbounded);
  if (!accepted) {
    // A smaller maximum can only refuse more.
    std::optional<uint64_t> ignored;
    check(!header_length(header, 4096, &ignored));
    return;
  }
  check(header.starts_with("HTTP/1.0 200 ") || header.starts_with("HTTP/1.1 200 "));
  std::optional<uint64_t> exact;
  if (!unbounded) {
    // Delimited by the connection whatever the maximum: it bounds the body
    // while it is received.
    check(header_length(header, 0, &exact) && !exact);
    return;
  }
  check(header_length(header, *unbounded, &exact) && exact == unbounded);
  if (*unbounded > 0) {
    std::optional<uint64_t> ignored;
    check(!header_length(header, *unbounded - 1, &ignored));
    check(last_failure == "invalid HTTP length");
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void check_address(std::string_view rest) {
  std::string url = "http://" + std::string(rest);
  HttpAddress a;
  try {
    a = http_address(url);
  } catch (const Failure &) {
    return;
  }
  check(!a.authority.empty() && a.authority.size() <= 255);
  check(a.authority.find_first_of(std::string_view("@\\[] \r\n\t/", 9)) == std::string::npos);
  check(a.authority.starts_with(a.host));
  check(a.authority == a.host || a.authority[a.host.size()] == ':');
  check(a.host.find(':') == std::string::npos);
  // The port is a plain number from 1 to 65535 without leading zeros.
  check(!a.port.empty() && a.port.size() <= 5 && a.port[0] != '0');
  for (char c : a.port) check(is_digit(c));
  long port = strtol(a.port.c_str(), nullptr, 10);
  check(port >= 1 && port <= 65535);
  check(a.authority != a.host || a.port == "80");
  check(!a.path.empty() && a.path[0] == '/');
  for (char c : a.path) check(c >= '!' && c <= '~');
  // The address is the authority followed by the path, which is "/" only
  // when the address has no path at all.
  check(url == "http://" + a.authority + a.path ||
        (a.path == "/" && url == "http://" + a.authority));
}

}  // namespace

// Every refusal prints a line on standard error. libFuzzer's -close_fd_mask=2
// points descriptor 2 at /dev/null once, at start-up, while keeping its own
// output and the sanitizer reports on a duplicate of the original stderr; it
// is put first so that a mask given on the command line still wins.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  check_header(bytes);
  check_address(bytes);
  return 0;
}
