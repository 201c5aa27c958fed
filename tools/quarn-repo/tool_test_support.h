// Helpers of the quarn-repo unit tests: index texts written out by hand, key
// pairs and signatures made with libsodium directly, and repository
// directories laid out with plain file writes, so that fixtures never go
// through the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/test_support.h"
#include "keys.h"

namespace repo_tool {

namespace tool_test {

using base_test::fails_with;
using base_test::file_content;
using base_test::put_file;
using base_test::succeeds;
using base_test::TempDir;

// A valid manifest with no files.
inline std::string manifest_text(const std::string &name, const std::string &version = "1.0.0-r1") {
  return "{\"format\":1,\"name\":\"" + name + "\",\"version\":\"" + version +
         "\",\"description\":\"d\",\"kind\":\"tool\",\"arch\":\"x86_64\","
         "\"abi\":\"talvenix-x86_64-v1\",\"depends\":[],\"conflicts\":[],\"files\":[]}";
}

// A digest text made of one repeated hex digit.
inline std::string digest(char digit) { return std::string(64, digit); }

struct TestEntry {
  TestEntry(std::string name_, std::string version_, char digit_, unsigned long long size_ = 2048,
            std::string url_ = "")
      : name(std::move(name_)), version(std::move(version_)), digit(digit_), size(size_),
        url(std::move(url_)) {}

  std::string name, version;
  char digit;  // the archive digest is 64 of these
  unsigned long long size;
  std::string url;  // "packages/<digest>.spkg" when empty
};

inline std::string entry_text(const TestEntry &e) {
  std::string url = e.url.empty() ? "packages/" + digest(e.digit) + ".spkg" : e.url;
  return "{\"manifest\":" + manifest_text(e.name, e.version) + ",\"sha256\":\"" + digest(e.digit) +
         "\",\"size\":" + std::to_string(e.size) + ",\"url\":\"" + url + "\"}";
}

inline std::string index_json(const std::string &id, unsigned long long generation,
                              const std::vector<TestEntry> &entries, long long created = 1800000000,
                              long long expires = 1802592000) {
  std::string out = "{\"format\":1,\"repo\":\"" + id + "\",\"generation\":" +
                    std::to_string(generation) + ",\"created\":" + std::to_string(created) +
                    ",\"expires\":" + std::to_string(expires) + ",\"packages\":[";
  for (size_t k = 0; k < entries.size(); k++) out += (k ? "," : "") + entry_text(entries[k]);
  return out + "]}";
}

// A key pair from a fixed seed byte, made by libsodium.
inline void test_key(unsigned char seed_byte, SigningKey &key) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char seed[crypto_sign_SEEDBYTES];
  memset(seed, seed_byte, sizeof seed);
  crypto_sign_seed_keypair(key.pub, key.secret, seed);
}

inline std::string sodium_signature(const SigningKey &key, const std::string &message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size(), key.secret);
  char text[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(text, sizeof text, signature, sizeof signature);
  return text;
}

inline bool sodium_verifies(const SigningKey &key, const std::string &message,
                            const std::string &signature_hex) {
  unsigned char signature[crypto_sign_BYTES];
  size_t length = 0;
  if (sodium_hex2bin(signature, sizeof signature, signature_hex.data(), signature_hex.size(), nullptr,
                     &length, nullptr) != 0 ||
      length != sizeof signature)
    return false;
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char *>(message.data()),
                                     message.size(), key.pub) == 0;
}

// Lays out generation `generation` of a repository in `top`, signed by `key`,
// and points current.json at it when `current`.
inline void put_generation(const std::string &top, unsigned long long generation,
                           const std::string &index, const SigningKey &key, bool current = true) {
  mkdir(top.c_str(), 0755);
  mkdir((top + "/snapshots").c_str(), 0755);
  std::string snapshot = top + "/snapshots/" + std::to_string(generation);
  mkdir(snapshot.c_str(), 0755);
  put_file(snapshot + "/index.json", index);
  put_file(snapshot + "/index.sig", sodium_signature(key, index));
  if (current)
    put_file(top + "/current.json",
             "{\"format\":1,\"generation\":" + std::to_string(generation) + "}\n");
}

}  // namespace tool_test

}  // namespace repo_tool
