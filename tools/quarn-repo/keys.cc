/*
 * Makes Ed25519 key files, loads them back, and signs and checks text with them. A key file holds
 * only the seed in hex, so load_secret derives both halves of the pair again, and sign needs the
 * SigningKey it filled.
 */
#include "keys.h"

#include <stdio.h>
#include <sys/stat.h>

#include "base/fail.h"
#include "base/sha.h"
#include "files.h"
#include "repo/ed25519.h"

namespace repo_tool {

void keygen(const std::string &name) {
  if (name.empty()) fail("keygen needs a NAME");
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES],
      sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  std::string key_file = absolute(name + ".key"), pub_file = absolute(name + ".pub");
  struct stat st;
  // Both names are checked before either is written, because publish_file renames over whatever is
  // there. lstat also counts a dangling symbolic link as existing.
  if (lstat(key_file.c_str(), &st) == 0) fail("%s exists; refusing to overwrite a key", key_file.c_str());
  if (lstat(pub_file.c_str(), &st) == 0) fail("%s exists; refusing to overwrite a key", pub_file.c_str());
  std::string secret = hex(seed) + "\n";
  std::string pub = hex(pk) + "\n";
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  publish_file(key_file, secret, 0600);
  sodium_memzero(secret.data(), secret.size());
  publish_file(pub_file, pub, 0644);
  printf("Wrote %s (keep it secret) and %s\n", key_file.c_str(), pub_file.c_str());
}

void load_secret(const std::string &name, SigningKey &key) {
  // A secret key is only ever kept private; this also catches a public key
  // file given by mistake, which would sign with an unrelated key.
  struct stat st;
  // The mask covers every group and other bit: 0640 leaves 040 and is refused, 0600 leaves 0. On
  // Linux a symbolic link itself has mode 0777, so a linked key file is refused too.
  if (lstat(absolute(name).c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    fail("key file %s is readable by others; a secret key must have mode 0600", name.c_str());
  std::string text = read_text(name, 256);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  unsigned char seed[crypto_sign_SEEDBYTES];
  // The result is kept so that the text is wiped whether or not it decoded.
  int invalid = unhex(text, seed, sizeof seed);
  sodium_memzero(text.data(), text.size());
  if (invalid != 0) {
    // fail does not return, so the wipe at the end would be missed on this path.
    sodium_memzero(seed, sizeof seed);
    fail("invalid key file %s", name.c_str());
  }
  crypto_sign_seed_keypair(key.pub, key.secret, seed);
  sodium_memzero(seed, sizeof seed);
}

void load_public(const std::string &name, unsigned char pub[crypto_sign_PUBLICKEYBYTES]) {
  std::string text = read_text(name, 256);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (unhex(text, pub, crypto_sign_PUBLICKEYBYTES) != 0) fail("invalid key file %s", name.c_str());
}

std::string sign(const SigningKey &key, const std::string &message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size(), key.secret);
  std::string text;
  // hex encodes 32 bytes a call, so the 64-byte signature takes two turns, at 0 and 32, of 64
  // digits each.
  for (size_t k = 0; k < sizeof signature; k += 32) text += hex(signature + k);
  return text;
}

bool signed_by(const std::string &message, const std::string &signature,
               const unsigned char pub[crypto_sign_PUBLICKEYBYTES]) {
  unsigned char bytes[crypto_sign_BYTES];
  // Decoding comes first, so the verifier never sees a half-filled buffer; text that does not
  // decode gives false, not a failure.
  return unhex(signature, bytes, sizeof bytes) == 0 &&
         ed25519_verify(reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                        bytes, sizeof bytes, pub) == 0;
}

}  // namespace repo_tool
