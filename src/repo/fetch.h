// Every download goes through fetch(), which picks the transport by the
// address's scheme: "file://" (a local copy), "http://" (the built-in client)
// or "https://" (the external program bin/https under the target root). It
// only moves at most max_bytes into a new local file; what the bytes must be
// is judged by the callers.
#pragma once

#include <stdint.h>

#include <string>

#include "base/held_copy.h"

// Downloads `url` into `destination`, which must not exist yet. With `sync`
// false a local copy or HTTP download is not flushed (for package archives,
// which nothing reads after a power cut). With `held`, a local copy also
// leaves its bytes and their digest there (see copy_file_held); other
// transports leave held->held false.
void fetch(const std::string &url, const std::string &destination, uint64_t max_bytes,
           bool sync = true, HeldBytes *held = nullptr);

// fetch() without its "Fetching" line, for a caller that prints it itself.
void transfer(const std::string &url, const std::string &destination, uint64_t max_bytes,
              bool sync = true, HeldBytes *held = nullptr);

// Reports that the source address `source` failed with `failure` and the
// next source is tried: "Source %s failed: %s", through download_note.
void note_source_failed(const std::string &source, const std::string &failure);

// The HTTPS client that https:// addresses run: empty (the default) for
// bin/https under the target root; a program run outside a root sets it to
// the client it ships with.
extern std::string https_program;

// Whether fetch() would go over the network for `url`.
inline bool remote_url(const std::string &url) {
  return url.starts_with("http://") || url.starts_with("https://");
}
