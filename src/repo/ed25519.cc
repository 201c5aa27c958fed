#include "repo/ed25519.h"

// Placeholder: refuses every signature.
int ed25519_verify(const unsigned char *, uint64_t, const unsigned char *, uint64_t,
                   const unsigned char *) {
  return -1;
}
