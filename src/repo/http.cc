#include "repo/http.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "base/fail.h"
#include "base/fileio.h"

namespace {

constexpr char unsupported_encoding[] = "unsupported HTTP encoding; serve static files";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An unsigned decimal number filling the whole text, without overflow.
bool parse_decimal(std::string_view text, uint64_t *out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

struct AddrInfoFree {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};

// Connects to the first resolved address that accepts before the deadline.
Fd connect_any(const addrinfo *list, int64_t deadline) {
  for (const addrinfo *a = list; a; a = a->ai_next) {
    Fd s(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) continue;
    if (connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      if (waitfd(s.get(), POLLOUT, deadline) != 0) continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    return s;
  }
  fail("HTTP connection failed");
}

void send_all(const Fd &s, const std::string &request, int64_t deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        waitfd(s.get(), POLLOUT, deadline) == 0)
      continue;
    fail("HTTP send failed");
  }
}

// Receives up to `length` bytes, waiting for input until the deadline.
// Returns the count, or 0 when the peer closed, failed or the deadline passed.
size_t receive(const Fd &s, char *buffer, size_t length, int64_t deadline) {
  while (true) {
    ssize_t n = recv(s.get(), buffer, length, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
    if (waitfd(s.get(), POLLIN, deadline) != 0) return 0;
  }
}

}  // namespace

int64_t monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int waitfd(int fd, short events, int64_t deadline) {
  while (true) {
    int64_t now = monotonic_ms();
    if (now >= deadline) return -1;
    pollfd p = {fd, events, 0};
    int64_t remaining = deadline - now;
    int r = poll(&p, 1, remaining > INT32_MAX ? INT32_MAX : static_cast<int>(remaining));
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return -1;
  }
}

HttpAddress http_address(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "http://"
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.size() > 255) fail("invalid HTTP URL");
  HttpAddress a;
  a.authority = authority;
  size_t colon = authority.find(':');
  a.host = authority.substr(0, colon);
  a.port = "80";
  if (colon != std::string_view::npos) {
    uint64_t port;
    if (!parse_decimal(authority.substr(colon + 1), &port) || port < 1 || port > 65535)
      fail("invalid HTTP port");
    a.port = std::to_string(port);
  }
  if (authority.find_first_of(std::string_view("@\\[] \r\n\t", 8)) != std::string_view::npos)
    fail("invalid HTTP authority");
  a.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  for (char c : a.path)
    if (c < '!' || c > '~') fail("invalid HTTP path");
  return a;
}

uint64_t http_header_length(std::string_view header, uint64_t max_bytes) {
  if (!header.starts_with("HTTP/1.0 200 ") && !header.starts_with("HTTP/1.1 200 "))
    fail("HTTP response is not 200");
  bool have_length = false;
  uint64_t length = 0;
  bool status_line = true;
  size_t at = 0;
  while (at < header.size()) {
    size_t stop = header.find_first_of("\r\n", at);
    if (stop == std::string_view::npos) stop = header.size();
    std::string_view line = header.substr(at, stop - at);
    at = stop + 1;
    if (line.empty()) continue;
    if (status_line) {
      status_line = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) fail("invalid HTTP header");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (same_text_ignoring_case(name, "Content-Length")) {
      if (have_length || value.empty() || !is_digit(value.front())) fail("ambiguous HTTP length");
      if (!parse_decimal(value, &length) || length > max_bytes) fail("invalid HTTP length");
      have_length = true;
    } else if (same_text_ignoring_case(name, "Transfer-Encoding")) {
      fail("%s", unsupported_encoding);
    } else if (same_text_ignoring_case(name, "Content-Encoding")) {
      if (!same_text_ignoring_case(value, "identity")) fail("%s", unsupported_encoding);
    }
  }
  if (!have_length) fail("HTTP Content-Length required");
  return length;
}

void http(const std::string &url, const std::string &destination, uint64_t max_bytes,
          bool sync) {
  HttpAddress a = http_address(url);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found) != 0 || !found)
    fail("DNS failed for %s", a.host.c_str());
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  int64_t deadline = monotonic_ms() + http_deadline_ms;
  Fd s = connect_any(addresses.get(), deadline);

  std::string request = "GET " + a.path + " HTTP/1.0\r\nHost: " + a.authority +
                        "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (request.size() > 4095) fail("URL too long");
  send_all(s, request, deadline);

  // One byte per receive, so that no byte of the body is consumed here.
  std::string header;
  header.reserve(512);
  while (true) {
    char c;
    if (receive(s, &c, 1, deadline) == 0) {
      s.close();
      fail("HTTP header truncated");
    }
    header.push_back(c);
    if (header.size() >= 4 && header.ends_with("\r\n\r\n")) break;
    if (header.size() == http_header_limit) fail("HTTP header too large");
  }
  uint64_t length = http_header_length(header, max_bytes);

  Fd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) fail("create download %s", destination.c_str());
  char buffer[stream_chunk];
  uint64_t got = 0;
  while (got < length) {
    size_t want = length - got < sizeof buffer ? static_cast<size_t>(length - got) : sizeof buffer;
    size_t n = receive(s, buffer, want, deadline);
    if (n == 0) fail("HTTP body truncated or timed out");
    for (size_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail("download write failed");
      done += static_cast<size_t>(w);
    }
    got += n;
  }
  s.close();
  if ((sync && fsync(out.get()) != 0) || out.close() != 0) fail("download sync failed");
  fprintf(stderr, "Downloaded %llu bytes\n", static_cast<unsigned long long>(length));
}
