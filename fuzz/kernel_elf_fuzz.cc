// libFuzzer target for the kernel image check, over arbitrary bytes.
//
// Besides the memory and undefined-behaviour errors the sanitizers find (the
// check reads offsets and sizes straight from the image), it checks what the
// boot partition relies on: a refusal uses one of the five messages, and
// "truncated kernel ELF" exactly for images under 64 bytes; an accepted image
// is a little-endian 64-bit x86-64 ELF whose program headers lie inside the
// file, that has no interpreter and no dynamic section, and whose entry point
// lies in an executable loadable segment; and bytes appended to an accepted
// image never make it unacceptable.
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


bool accepted(std::string_view image) {
  try {
    check_kernel_elf(image);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

uint64_t field(std::string_view image, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int k = 0; k < bytes; k++)
    value |= uint64_t{static_cast<unsigned char>(image[offset + k])} << (8 * k);
  return value;
}

// What an accepted image promises, read again here field by field.
void check_promises(std::string_view image) {
  check(image.size() >= 64, "header present");
  check(image.substr(0, 7) == std::string_view("\x7f"
                                               "ELF\x02\x01\x01",
                                               7),
        "64-bit little-endian ELF");
  check(field(image, 18, 2) == 62, "x86-64");
  uint64_t phoff = field(image, 32, 8), phnum = field(image, 56, 2), entry = field(image, 24, 8);
  check(phnum >= 1 && phoff <= image.size() && (image.size() - phoff) / 56 >= phnum,
        "program headers inside the file");
  bool entry_found = false;
  for (uint64_t n = 0; n < phnum; n++) {
    size_t h = static_cast<size_t>(phoff + 56 * n);
    uint64_t type = field(image, h, 4);
    check(type != 2 && type != 3, "statically linked");
    if (type != 1) continue;
    uint64_t vaddr = field(image, h + 16, 8), memsz = field(image, h + 40, 8);
    if ((field(image, h + 4, 4) & 1) && entry >= vaddr && entry - vaddr < memsz) entry_found = true;
  }
  check(entry_found, "entry point in an executable segment");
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
  // A copy of exactly `size` bytes, so that the sanitizers see every read past
  // the end of the image.
  std::vector<char> bytes(data, data + size);
  std::string_view image(bytes.data(), bytes.size());
  if (!accepted(image)) {
    check(last_failure == "truncated kernel ELF" || last_failure == "invalid x86_64 kernel ELF" ||
              last_failure == "kernel must be statically linked" ||
              last_failure == "invalid kernel segment" ||
              last_failure == "kernel entry point is outside executable segments",
          "refusal with a known message");
    check((last_failure == "truncated kernel ELF") == (size < 64),
          "truncated exactly below 64 bytes");
    return 0;
  }
  check_promises(image);
  std::string longer(image);
  longer.append(4096, '\0');
  check(accepted(longer), "appended bytes keep an image acceptable");
  return 0;
}
