#include "repo/http.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdarg.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/escape.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/interrupt.h"
#include "base/progress.h"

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

// Receives up to `length` bytes of the header, waiting for input until the
// deadline. Returns the count, or 0 when the peer closed, failed or the
// deadline passed.
size_t receive(const Fd &s, char *buffer, size_t length, int64_t deadline) {
  while (true) {
    ssize_t n = recv(s.get(), buffer, length, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
    if (waitfd(s.get(), POLLIN, deadline) != 0) return 0;
  }
}

// Receives the next piece of the body. Returns the count, or 0 when the peer
// closed the connection in order; fails when it broke off, when the pace or
// the overall limit runs out, or when the download is cancelled.
size_t receive_body(const Fd &s, char *buffer, size_t length, const BodyWatch &watch,
                    int64_t transfer_deadline, int64_t transfer_ms) {
  while (true) {
    int64_t pace = watch.deadline();
    int64_t deadline = pace < transfer_deadline ? pace : transfer_deadline;
    int64_t now = monotonic_ms();
    if (now >= deadline) {
      // Say which limit ended the transfer: the failure message is the same.
      if (now >= transfer_deadline)
        download_note("Download took longer than %lld seconds\n",
                      static_cast<long long>(transfer_ms / 1000));
      else if (watch.stalled(now))
        download_note("Download stalled: no data for %lld seconds\n",
                      static_cast<long long>(http_window_ms / 1000));
      else
        download_note("Download too slow: under %llu bytes per second over %lld seconds\n",
                      static_cast<unsigned long long>(http_window_bytes * 1000 / http_window_ms),
                      static_cast<long long>(http_window_ms / 1000));
      break;
    }
    ssize_t n = recv(s.get(), buffer, length, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    // A wait that fails before the deadline was cancelled or broke.
    if (waitfd(s.get(), POLLIN, deadline) != 0 && monotonic_ms() < deadline) break;
  }
  fail("HTTP body truncated or timed out");
}

// What a progress line calls a download: the last part of its address.
std::string label_of(const std::string &url) {
  size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

thread_local DownloadContext *download_context = nullptr;

void download_note(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatted(format, args);
  va_end(args);
  if (download_context)
    download_context->output += text;
  else
    fwrite(text.data(), 1, text.size(), stderr);
}

int64_t timeout_from(const char *name, int64_t fallback) {
  const char *text = getenv(name);
  if (!text) return fallback;
  uint64_t seconds;
  if (!parse_decimal(text, &seconds) || seconds == 0 || seconds > 86400) {
    download_note("%s must be a whole number of seconds from 1 to 86400\n", name);
    fail("invalid %s", name);
  }
  return static_cast<int64_t>(seconds) * 1000;
}

void BodyWatch::received(int64_t now, uint64_t total) {
  if (total == total_) return;
  total_ = total;
  last_data_ = now;
  // Pieces within a tenth of a second count as one: the pace is judged to
  // that precision, and the samples of a window stay few.
  if (!samples_.empty() && now - samples_.back().first < 100)
    samples_.back().second = total;
  else
    samples_.emplace_back(now, total);
  // A sample older than a window can no longer decide anything: had it
  // mattered, the pace would have failed already.
  while (!samples_.empty() && samples_.front().first + http_window_ms <= now &&
         samples_.front().second + http_window_bytes <= total)
    samples_.pop_front();
}

int64_t BodyWatch::deadline() const {
  // With nothing more arriving, the window that fails first is the one that
  // starts just after the earliest sample by which fewer than
  // http_window_bytes were still to come.
  if (total_ < http_window_bytes) return start_ + http_window_ms;
  for (const auto &[time, total] : samples_)
    if (total + http_window_bytes > total_) return time + http_window_ms;
  return last_data_ + http_window_ms;
}

int waitfd(int fd, short events, int64_t deadline) {
  int cancel_fd = download_context ? download_context->cancel_fd : -1;
  while (true) {
    int64_t now = monotonic_ms();
    if (now >= deadline) return -1;
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int64_t remaining = deadline - now;
    int r = poll(p, cancel_fd >= 0 ? 2 : 1,
                 remaining > INT32_MAX ? INT32_MAX : static_cast<int>(remaining));
    if (r > 0 && cancel_fd >= 0 && p[1].revents != 0) return -1;
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (r < 0) check_interrupted();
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

namespace {

// Notes what a server answered instead of 200: its status line and where
// it redirects to, if it says.
void note_status(std::string_view header) {
  std::string_view status = header.substr(0, header.find_first_of("\r\n"));
  std::string line = "Server answered " + std::string(status);
  size_t at = header.find_first_of("\r\n");
  while (at < header.size()) {
    size_t start = header.find_first_not_of("\r\n", at);
    if (start == std::string_view::npos) break;
    at = std::min(header.find_first_of("\r\n", start), header.size());
    std::string_view field = header.substr(start, at - start);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos ||
        !same_text_ignoring_case(field.substr(0, colon), "Location"))
      continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    line += "; Location: " + std::string(value);
    break;
  }
  download_note("%s\n", visible(line, stderr).c_str());
}

}  // namespace

std::optional<uint64_t> http_header_length(std::string_view header, uint64_t max_bytes) {
  if (!header.starts_with("HTTP/1.0 200 ") && !header.starts_with("HTTP/1.1 200 ")) {
    note_status(header);
    fail("HTTP response is not 200");
  }
  bool have_length = false;
  bool have_fields = false;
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
    have_fields = true;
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
  // Without a length the body ends with the connection, as HTTP/1.0 allows
  // (caches answer so when they decompress for a client). A bare status line
  // is no static server's or cache's answer for a file.
  if (!have_fields) fail("HTTP Content-Length required");
  if (!have_length) return std::nullopt;
  return length;
}

void http(const std::string &url, const std::string &destination, uint64_t max_bytes,
          bool sync) {
  HttpAddress a = http_address(url);
  int64_t header_ms = timeout_from("QUARN_HTTP_CONNECT_TIMEOUT", http_deadline_ms);
  int64_t transfer_ms = timeout_from("QUARN_HTTP_TIMEOUT", http_transfer_ms);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found) != 0 || !found)
    fail("DNS failed for %s", a.host.c_str());
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  int64_t started = monotonic_ms();
  int64_t transfer_deadline = started + transfer_ms;
  int64_t deadline = started + (header_ms < transfer_ms ? header_ms : transfer_ms);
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
  std::optional<uint64_t> length = http_header_length(header, max_bytes);

  // A worker may take the body into memory, where it is checked and staged
  // from, rather than into a file that would only be read back.
  HeldBytes *into = download_context ? download_context->into : nullptr;
  Fd out;
  if (into) {
    into->held = false;
    if (!into->reserve(static_cast<size_t>(length.value_or(max_bytes)))) fail("out of memory");
  } else {
    out = Fd(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) fail("create download %s", destination.c_str());
  }
  // Only a download on the main thread draws its own progress; a worker's is
  // drawn by the thread that waits for it.
  std::optional<ProgressLine> progress;
  if (!download_context) progress.emplace(label_of(url), length.value_or(0));
  BodyWatch watch(monotonic_ms());
  // Received in large pieces: a large archive on a fast link costs a few
  // hundred system calls rather than thousands, and is still never held whole.
  std::unique_ptr<char[]> storage(into ? nullptr : new char[file_chunk]);
  constexpr size_t buffer_size = file_chunk;
  char probe;  // in memory, the byte past the maximum that shows a body too long
  uint64_t got = 0;
  while (!length || got < *length) {
    // Without a length, one byte past the maximum is asked for, to see it.
    uint64_t room = length ? *length - got : max_bytes - got;
    size_t want = room < buffer_size ? static_cast<size_t>(room) + (length ? 0 : 1) : buffer_size;
    char *buffer = storage.get();
    if (into) {
      // Memory holds max_bytes at most: the byte that would show a body to be
      // too long is asked for on its own, once the memory is full.
      if (!length) want = room == 0 ? 1 : std::min<size_t>(want, static_cast<size_t>(room));
      buffer = room == 0 ? &probe : into->data.get() + got;
    }
    size_t n = receive_body(s, buffer, want, watch, transfer_deadline, transfer_ms);
    if (n == 0) {
      if (length) fail("HTTP body truncated or timed out");
      break;  // the connection's end is the body's end
    }
    if (!length && n > max_bytes - got) fail("invalid HTTP length");
    for (size_t done = 0; !into && done < n;) {
      ssize_t w = write(out.get(), buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail("download write failed");
      done += static_cast<size_t>(w);
    }
    got += n;
    int64_t now = monotonic_ms();
    watch.received(now, got);
    if (download_context) download_context->received.store(got, std::memory_order_relaxed);
    if (progress) progress->update(got);
  }
  s.close();
  if (into) {
    into->length = static_cast<size_t>(got);
  } else if ((sync && fsync(out.get()) != 0) || out.close() != 0) {
    fail("download sync failed");
  }
  if (progress) progress->erase();
  download_note("Downloaded %llu bytes\n", static_cast<unsigned long long>(got));
}
