// A minimal HTTP/1.0 download client for static file trees.
//
// One call makes one connection and one request and accepts only what a
// static server sends for an existing file: status 200, one exact
// Content-Length, no transfer or content coding. The socket is non-blocking
// and every wait goes through waitfd() against one deadline taken after name
// resolution, so no call can block past it. The body is streamed into a new
// file; integrity is judged by the callers (signatures, digests, sizes).
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

// Milliseconds allowed for connecting, sending and receiving, all together.
inline constexpr int64_t http_deadline_ms = 15000;
// Largest response header, terminator included.
inline constexpr size_t http_header_limit = 32767;

// Monotonic clock in milliseconds.
int64_t monotonic_ms();

// Waits until `fd` reports one of `events` (as for poll; errors and hang-ups
// count) or the monotonic deadline passes. 0 when ready, -1 otherwise.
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
// Content-Length, which is at most max_bytes.
uint64_t http_header_length(std::string_view header, uint64_t max_bytes);

// Downloads `url` into `destination`, which must not exist yet (created with
// bits 0600), accepting a body of at most max_bytes. Prints
// "Downloaded %llu bytes" when the file is complete and (unless `sync` is
// false, for a file nothing reads after a power cut) on disk.
void http(const std::string &url, const std::string &destination, uint64_t max_bytes,
          bool sync = true);
