// SHA-256 with the x86-64 SHA extensions, used when the processor has them.
//
// The same digests as any SHA-256, bit for bit; the caller falls back to
// mbedtls when sha256_ni_available() is false.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Whether this processor has the SHA, SSSE3 and SSE4.1 instructions.
bool sha256_ni_available();

// Streaming state: feed with sha256_ni_update, finish once.
struct Sha256Ni {
  uint32_t state[8];
  unsigned char block[64];
  size_t buffered;
  uint64_t total;
};

void sha256_ni_start(Sha256Ni &s);
void sha256_ni_update(Sha256Ni &s, const unsigned char *data, size_t length);
void sha256_ni_finish(Sha256Ni &s, unsigned char digest[32]);
