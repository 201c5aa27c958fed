// Ed25519 keys: making a key pair, loading a secret key, signing an index and
// checking which key signed one.
#pragma once

#include <sodium.h>

#include <string>

namespace repo_tool {

// A key pair loaded from a secret key file; the secret half is wiped when the
// object goes away.
struct SigningKey {
  unsigned char secret[crypto_sign_SECRETKEYBYTES] = {};
  unsigned char pub[crypto_sign_PUBLICKEYBYTES] = {};

  SigningKey() = default;
  SigningKey(const SigningKey &) = delete;
  SigningKey &operator=(const SigningKey &) = delete;
  ~SigningKey() { sodium_memzero(secret, sizeof secret); }
};

// "keygen NAME": writes NAME.key (the secret seed in hex, mode 0600) and
// NAME.pub (the public key in hex), refusing to overwrite either.
void keygen(const std::string &name);

// Loads the secret key file `name` (64 hex digits of the seed and a line end),
// refusing one that others may read.
void load_secret(const std::string &name, SigningKey &key);

// Loads the public key file `name` (64 hex digits and a line end, as clients
// read it): "invalid key file NAME" when it does not decode.
void load_public(const std::string &name, unsigned char pub[crypto_sign_PUBLICKEYBYTES]);

// The detached signature of `message` as 128 lower-case hex digits, the form
// of index.sig.
std::string sign(const SigningKey &key, const std::string &message);

// Whether `signature` (the text of an index.sig) is a signature of `message`
// by the public key `pub`, checked by the same verifier that quarn uses.
bool signed_by(const std::string &message, const std::string &signature,
               const unsigned char pub[crypto_sign_PUBLICKEYBYTES]);

}  // namespace repo_tool
