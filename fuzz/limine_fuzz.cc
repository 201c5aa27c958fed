// libFuzzer target for the Limine configuration rewriting, over arbitrary text
// with a fixed kernel version.
//
// Besides the memory and undefined-behaviour errors the sanitizers find, it
// checks what a kernel installation relies on: a refusal uses one of the four
// messages; an accepted text either already boots the version and comes back
// byte for byte, or comes back as the text before the first entry, one new
// entry, and the whole old text from the first entry on; the new entry is the
// title, the first entry's lines other than its path line in their order, and
// one path line for the new kernel; and the result is a configuration that the
// same version leaves alone and the next version can rewrite again.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "txn/kernel.h"

#include "fuzz_support.h"

namespace {

constexpr std::string_view version = "2.0.0-r1";
constexpr std::string_view next_version = "3.1.4-r1";
constexpr std::string_view title = "/TalvenixOS 2.0.0-r1\n";
constexpr std::string_view path_line = "    path: boot():/boot/kernels/2.0.0-r1/kernel\n";
constexpr std::string_view present = "path: boot():/boot/kernels/2.0.0-r1/kernel";


bool rewrite(std::string_view config, std::string_view v, std::string *out) {
  try {
    *out = limine_rewrite(config, v);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// The text without its path lines: those that begin with "path:" after their
// leading blanks. The other lines keep their newlines.
std::string drop_path_line(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    size_t stop = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(0, stop);
    text.remove_prefix(stop);
    size_t indent = line.find_first_not_of(" \t");
    if (indent != std::string_view::npos && line.substr(indent).starts_with("path:")) continue;
    out.append(line);
  }
  return out;
}

}  // namespace

// fail() writes one line to standard error for every refused input, which
// would flood the log of a fuzz run. libFuzzer's close_fd_mask=2 discards
// file descriptor 2 while it keeps printing its own and the sanitizers'
// reports to a duplicate of it; flags are read after this function returns.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view config(reinterpret_cast<const char *>(data), size);
  std::string result;
  if (!rewrite(config, version, &result)) {
    check(last_failure == "unsupported Limine configuration" ||
              last_failure == "no boot entries in Limine configuration" ||
              last_failure == "first boot entry must contain one Limine kernel path",
          "refusal with a known message");
    return 0;
  }
  check(config.find('\0') == std::string_view::npos, "no NUL byte in an accepted text");
  check(result.size() <= 2 * config.size() + 1024, "result within the buffer capacity");

  if (config.find(present) != std::string_view::npos) {
    check(result == config, "an installed version leaves the text byte for byte");
  } else {
    // The first entry, found without the code under test.
    size_t start = config.starts_with('/') ? 0 : config.find("\n/") + 1;
    check(start > 0 || config.starts_with('/'), "an accepted text has an entry");
    size_t tail = config.size() - start;
    check(result.size() > config.size(), "the result is longer");
    check(std::string_view(result).starts_with(config.substr(0, start)),
          "the text before the first entry stays in front");
    check(std::string_view(result).ends_with(config.substr(start)),
          "the old text from the first entry on follows");
    std::string_view entry = std::string_view(result).substr(start, result.size() - start - tail);
    check(entry.starts_with(title), "the new entry has the title");
    check(entry.ends_with('\n'), "the new entry ends with a newline");
    check(entry.find("\n/") == std::string_view::npos, "the new entry is one entry");
    std::string_view body = entry.substr(title.size());
    size_t first = body.find(path_line);
    check(first != std::string_view::npos && (first == 0 || body[first - 1] == '\n') &&
              body.find(path_line, first + 1) == std::string_view::npos,
          "the new entry has one path line for the new kernel");

    // Every other line of the old first entry is copied, in order.
    size_t body_start = config.find('\n', start) + 1;
    size_t next = config.find("\n/", body_start - 1);
    size_t body_end = next == std::string_view::npos ? config.size() : next + 1;
    std::string old_rest = drop_path_line(config.substr(body_start, body_end - body_start));
    if (!old_rest.empty() && old_rest.back() != '\n') old_rest.push_back('\n');
    check(drop_path_line(body) == old_rest, "the other lines of the first entry are copied");
  }

  std::string again;
  check(rewrite(result, version, &again) && again == result,
        "the installed version is left alone next time");
  check(rewrite(result, next_version, &again), "the next version can be installed");
  return 0;
}
