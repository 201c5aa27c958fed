// Ed25519 signature verification (RFC 8032, the plain variant: no context
// string, no pre-hashing), used to check the signature of a repository index
// against the repository's public key. The program only verifies: it never
// signs and holds no private key. Everything it computes on is public, so the
// arithmetic runs in variable time, tuned for speed.
#pragma once

#include <stdint.h>

#include <memory>

// Verifies `signature` over message[0..message_len) with the 32-byte
// `public_key`. Returns 0 when the signature is valid, -1 otherwise.
//
// Only the first 64 bytes of the signature (R, then S) are used; a shorter
// signature is invalid. The signature is valid exactly when S is below the
// group order L, the key decodes to a curve point (its y below p, with an x
// that solves the curve equation; keys of small order and an x of 0 with the
// sign bit set are accepted), and the encoding of [S]B - [k]A equals R byte
// for byte, where k = SHA-512(R || public_key || message) mod L. R itself is
// never decoded, so a non-canonical R never verifies. `message` may be null
// when message_len is 0. Nothing is retained after the call.
int ed25519_verify(const unsigned char *message, uint64_t message_len,
                   const unsigned char *signature, uint64_t signature_len,
                   const unsigned char public_key[32]);

// The same verification of a message handed over in pieces: the digest is
// taken as they arrive, the rest of the check done by finish().
class Ed25519Verifier {
 public:
  Ed25519Verifier(const unsigned char *signature, uint64_t signature_len,
                  const unsigned char public_key[32]);
  ~Ed25519Verifier();
  Ed25519Verifier(const Ed25519Verifier &) = delete;
  Ed25519Verifier &operator=(const Ed25519Verifier &) = delete;

  // The next piece of the message.
  void update(const unsigned char *data, uint64_t len);
  // What ed25519_verify returns for the pieces given, in order.
  int finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
