// Tests of loading secret keys, signing, and telling which key signed.
#include "keys.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>

#include "tool_test_support.h"

namespace repo_tool {

namespace {

using namespace tool_test;

constexpr char seed_hex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

TEST(LoadSecret, DerivesThePublicKeyOfTheSeed) {
  TempDir dir;
  std::string file = dir / "demo.key";
  put_file(file, std::string(seed_hex) + "\n", 0600);
  SigningKey key;
  ASSERT_TRUE(succeeds([&] { load_secret(file, key); }));
  // The public key of this seed, from RFC 8032's first test vector.
  char pub_hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
  sodium_bin2hex(pub_hex, sizeof pub_hex, key.pub, sizeof key.pub);
  EXPECT_STREQ(pub_hex, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(LoadSecret, RefusesWhatIsNotAPrivateSeed) {
  TempDir dir;
  std::string file = dir / "demo.key";
  struct Case {
    std::string content;
    mode_t mode;
    std::string message;
  };
  // The first two rows hold a valid seed, so only the mode can refuse them. The others pass the
  // mode check and fail on content: 62 digits, upper-case digits, 66 digits, and 257 bytes, one
  // over the 256 that load_secret reads.
  for (const Case &c : std::vector<Case>{
           {std::string(seed_hex) + "\n", 0644,
            "key file " + file + " is readable by others; a secret key must have mode 0600"},
           {std::string(seed_hex) + "\n", 0640,
            "key file " + file + " is readable by others; a secret key must have mode 0600"},
           {std::string(seed_hex).substr(2) + "\n", 0600, "invalid key file " + file},
           {std::string(64, 'A') + "\n", 0600, "invalid key file " + file},
           {std::string(seed_hex) + "00\n", 0600, "invalid key file " + file},
           {std::string(257, 'a'), 0600, "invalid or oversized file " + file},
       }) {
    // One path serves every row, so content and mode must both be set afresh each time.
    put_file(file, c.content, c.mode);
    SigningKey key;
    EXPECT_TRUE(fails_with([&] { load_secret(file, key); }, c.message)) << c.content;
  }
}

TEST(Signatures, VerifyWithTheSigningKeyOnly) {
  SigningKey key, other;
  test_key(1, key);
  test_key(2, other);
  std::string message = "{\"format\":1}";
  std::string signature = sign(key, message);
  EXPECT_EQ(signature.size(), 128u);
  // Ed25519 signing is deterministic: the same key and message give the same bytes, so the texts
  // can be compared for equality.
  EXPECT_EQ(signature, sodium_signature(key, message));
  EXPECT_TRUE(sodium_verifies(key, message, signature));
  EXPECT_TRUE(signed_by(message, signature, key.pub));
  EXPECT_FALSE(signed_by(message, signature, other.pub));
  EXPECT_FALSE(signed_by(message + " ", signature, key.pub));
  // 126 digits are 63 bytes, one short of a signature.
  EXPECT_FALSE(signed_by(message, signature.substr(0, 126), key.pub));
  // Unlike the key loaders, signed_by does not trim a line end, so its caller must pass the bare
  // digits.
  EXPECT_FALSE(signed_by(message, signature + "\n", key.pub));
  std::string upper = signature;
  for (char &c : upper) c = static_cast<char>(toupper(c));
  // Upper-case digits would stand for the same bytes, so this refusal comes from the decoding,
  // which takes lower case only, and not from the verifier.
  EXPECT_FALSE(signed_by(message, upper, key.pub));
}

}  // namespace

}  // namespace repo_tool
