// SHA-512, streaming: the digest of a repository index's signature check.
//
// The rounds are written out with the message schedule computed inside them,
// which lets the processor overlap the two; the digests are those of any
// SHA-512, bit for bit.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Sha512 {
 public:
  Sha512();
  // The next bytes of the message.
  void update(const void *data, size_t length);
  // The digest of everything given; the object is spent afterwards.
  void finish(unsigned char digest[64]);

 private:
  uint64_t state_[8];
  unsigned char block_[128];
  size_t buffered_ = 0;
  uint64_t total_ = 0;  // bytes; a message of 2^61 bytes or more is not hashed here
};
