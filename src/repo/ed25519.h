// Ed25519 signature verification (placeholder until the verifier lands).
#pragma once

#include <stdint.h>

int ed25519_verify(const unsigned char *message, uint64_t message_len,
                   const unsigned char *signature, uint64_t signature_len,
                   const unsigned char public_key[32]);
