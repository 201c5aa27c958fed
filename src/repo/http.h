// A minimal HTTP/1.0 download client for static file trees.
//
// One call makes one connection and one request and accepts only what a
// static server sends for an existing file: status 200, no transfer or
// content coding, and a body of one exact Content-Length or, without one,
// ended by the server closing the connection. The socket is non-blocking and
// every wait goes through waitfd() against a deadline, so no call can block
// past it: connecting, sending and the header have 15 s; the body may take
// as long as it keeps coming (see BodyWatch), up to an overall limit. The
// body is streamed into a new file; integrity is judged by the callers
// (signatures, digests, sizes).
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/held_copy.h"

// Milliseconds allowed for connecting, sending and receiving the header
// (QUARN_HTTP_CONNECT_TIMEOUT, in seconds, overrides).
inline constexpr int64_t http_deadline_ms = 15000;
// Milliseconds allowed for a whole transfer (QUARN_HTTP_TIMEOUT overrides).
inline constexpr int64_t http_transfer_ms = 600000;
// The body fails when fewer than this many bytes arrive in any window of
// http_window_ms: no byte for 30 s, or less than 1 KiB/s on average.
inline constexpr int64_t http_window_ms = 30000;
inline constexpr uint64_t http_window_bytes = 30720;
// Largest response header, terminator included.
inline constexpr size_t http_header_limit = 32767;

// Milliseconds from the variable `name` (whole seconds, 1 to 86400), or
// `fallback` when it is not set; "invalid NAME" otherwise.
int64_t timeout_from(const char *name, int64_t fallback);

// A download running on a worker thread, on behalf of a thread that waits
// for it and reports for it. While a thread has one, what its download
// would print on standard error is kept here instead, a wait also ends when
// cancel_fd becomes readable, and an HTTPS client it runs is registered so
// that the owner can stop it.
struct DownloadContext {
  HeldBytes *into = nullptr;  // an http:// body goes here instead of a file
  std::atomic<uint64_t> received{0};  // body bytes so far, for a progress line
  std::string output;    // standard error, in order
  std::string stdout_text;  // what an HTTPS client wrote on standard output
  int cancel_fd = -1;
  sigset_t client_mask;  // the signal mask a client program starts with
  std::mutex lock;       // guards the two below
  pid_t child = 0;       // the HTTPS client while it runs and is not reaped
  bool cancelled = false;
};
extern thread_local DownloadContext *download_context;

// Prints a line of a download's own output on standard error, or keeps it in
// the thread's DownloadContext.
void download_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Watches the pace of a body: fails it when fewer than http_window_bytes
// arrive in any http_window_ms, counted from the start of the body.
class BodyWatch {
 public:
  explicit BodyWatch(int64_t start) : start_(start), last_data_(start) {}
  // Records that `total` bytes have arrived by `now`.
  void received(int64_t now, uint64_t total);
  // The moment the pace fails if nothing more arrives.
  int64_t deadline() const;
  // Whether nothing has arrived for a whole window by `now`.
  bool stalled(int64_t now) const { return now - last_data_ >= http_window_ms; }

 private:
  int64_t start_;
  int64_t last_data_;
  uint64_t total_ = 0;
  std::deque<std::pair<int64_t, uint64_t>> samples_;  // (time, total by then)
};


// Waits until `fd` reports one of `events` (as for poll; errors and hang-ups
// count) or the monotonic deadline passes. 0 when ready, -1 otherwise (also
// when the thread's download is cancelled).
int waitfd(int fd, short events, int64_t deadline);

// The parts of an "http://" address.
struct HttpAddress {
  std::string authority;  // host[:port] as written, for the Host field
  std::string host;
  std::string port;       // decimal without leading zeros; "80" by default
  std::string path;       // from the first "/", or "/"
};

// Splits and checks an address that begins with "http://".
HttpAddress http_address(std::string_view url);

// Checks a complete response header (ending in CR LF CR LF) and returns its
// Content-Length, which is at most max_bytes, or nothing when the body ends
// with the connection.
std::optional<uint64_t> http_header_length(std::string_view header, uint64_t max_bytes);

// Downloads `url` into `destination`, which must not exist yet (created with
// bits 0600), accepting a body of at most max_bytes. Prints
// "Downloaded %llu bytes" when the file is complete and (unless `sync` is
// false, for a file nothing reads after a power cut) on disk.
void http(const std::string &url, const std::string &destination, uint64_t max_bytes,
          bool sync = true);
