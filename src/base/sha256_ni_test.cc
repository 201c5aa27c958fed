// The processor's SHA-256 engine against the portable one, and both against
// published vectors.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <random>
#include <string>

#include "base/sha.h"
#include "base/sha256_ni.h"

namespace {

std::string reference(const std::string &data) {
  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, 0);
  return hex(digest);
}

// Restores the engine choice after a test that changes it.
struct Engine {
  bool saved = sha256_hardware;
  ~Engine() { sha256_hardware = saved; }
};

TEST(Sha256Engines, PublishedVectorsOnBothEngines) {
  struct {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Engine restore;
  for (bool hardware : {false, true}) {
    if (hardware && !sha256_ni_available()) continue;
    sha256_hardware = hardware;
    for (const auto &c : cases)
      EXPECT_EQ(sha_bytes(c.input.data(), c.input.size()), c.digest) << "hardware " << hardware;
  }
}

TEST(Sha256Engines, HardwareMatchesPortableOnRandomData) {
  if (!sha256_ni_available()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::mt19937_64 random(7);
  // Every length around the block and padding boundaries, then random ones.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  for (int k = 0; k < 200; k++) lengths.push_back(random() % 70000);
  for (size_t n : lengths) {
    std::string data(n, '\0');
    for (char &c : data) c = static_cast<char>(random());
    Sha256Ni s;
    sha256_ni_start(s);
    // Feed in uneven pieces so that the buffering paths are taken too.
    for (size_t at = 0; at < n;) {
      size_t piece = std::min<size_t>(n - at, 1 + random() % 150);
      sha256_ni_update(s, reinterpret_cast<const unsigned char *>(data.data() + at), piece);
      at += piece;
    }
    unsigned char digest[32];
    sha256_ni_finish(s, digest);
    ASSERT_EQ(hex(digest), reference(data)) << "length " << n;
  }
}

}  // namespace
