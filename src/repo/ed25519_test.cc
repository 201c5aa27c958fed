// Tests of the Ed25519 verifier. Fixtures come from independent sources: the
// RFC 8032 test vectors, libsodium (signing and a second verdict), the public
// Wycheproof and ed25519-speccheck vector files, and signatures built by the
// integer reference tests/ed25519/reference.py ("fixtures" prints them).
#include "repo/ed25519.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(std::string_view text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

std::string to_hex(const Bytes &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Our verdict: true for a valid signature.
bool verify(const Bytes &message, const Bytes &signature, const Bytes &key) {
  EXPECT_EQ(key.size(), 32u);
  return ed25519_verify(message.data(), message.size(), signature.data(), signature.size(),
                        key.data()) == 0;
}

bool sodium_verify(const Bytes &message, const Bytes &signature, const Bytes &key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

struct Vector {
  const char *name;
  const char *key;
  const char *message;
  const char *signature;
};

// RFC 8032, section 7.1.
const Vector rfc_vectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f5"
     "4e9f77b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37"
     "c93a1b270b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efc"
     "b8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b"
     "3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573c"
     "b116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204"
     "ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958"
     "d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c6"
     "5adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2"
     "cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a"
     "71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9"
     "b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb"
     "038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f672451"
     "7b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e"
     "2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d"
     "5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0"
     "f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041"
     "e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa9"
     "33a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185"
     "c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c"
     "15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Rfc, VectorsVerify) {
  for (const Vector &v : rfc_vectors) {
    EXPECT_TRUE(verify(from_hex(v.message), from_hex(v.signature), from_hex(v.key))) << v.name;
  }
}

// Flipping any single bit of R, S or the key, one bit in every byte of the
// message, or adding or dropping a message byte makes the signature fail.
TEST(Ed25519Rfc, EverySingleByteChangeFails) {
  for (const Vector &v : rfc_vectors) {
    const Bytes message = from_hex(v.message), signature = from_hex(v.signature),
                key = from_hex(v.key);
    for (size_t i = 0; i < 64 * 8; i++) {
      Bytes changed = signature;
      changed[i / 8] ^= static_cast<unsigned char>(1 << i % 8);
      EXPECT_FALSE(verify(message, changed, key))
          << v.name << ": signature byte " << i / 8 << " bit " << i % 8;
    }
    for (size_t i = 0; i < 32 * 8; i++) {
      Bytes changed = key;
      changed[i / 8] ^= static_cast<unsigned char>(1 << i % 8);
      EXPECT_FALSE(verify(message, signature, changed))
          << v.name << ": key byte " << i / 8 << " bit " << i % 8;
    }
    for (size_t i = 0; i < message.size(); i++) {
      Bytes changed = message;
      changed[i] ^= static_cast<unsigned char>(1 << i % 8);
      EXPECT_FALSE(verify(changed, signature, key)) << v.name << ": message byte " << i;
    }
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(verify(longer, signature, key)) << v.name << ": byte appended";
    if (!message.empty()) {
      Bytes shorter(message.begin(), message.end() - 1);
      EXPECT_FALSE(verify(shorter, signature, key)) << v.name << ": last byte dropped";
    }
  }
}

// Only the first 64 bytes of a signature count; fewer than 64 never verify.
TEST(Ed25519Rfc, SignatureLength) {
  const Vector &v = rfc_vectors[1];
  const Bytes message = from_hex(v.message), signature = from_hex(v.signature),
              key = from_hex(v.key);
  struct Case {
    size_t length;
    unsigned char filler;
    bool valid;
  };
  const Case cases[] = {{0, 0, false}, {32, 0, false},   {63, 0, false},   {64, 0, true},
                        {65, 0, true}, {96, 0xff, true}, {128, 0x5a, true}};
  for (const Case &c : cases) {
    Bytes changed = signature;
    changed.resize(c.length, c.filler);
    EXPECT_EQ(verify(message, changed, key), c.valid) << c.length << " bytes";
  }
  // A short signature is refused by its length even when the bytes beyond it
  // would make a valid signature.
  EXPECT_NE(ed25519_verify(message.data(), message.size(), signature.data(), 63, key.data()), 0);
}

struct EdgeCase {
  const char *name;
  const char *key;
  const char *signature;  // over the message "quarn"
  bool valid;
};

// Signatures on the edges of the acceptance rules, built with the integer
// reference. Each invalid one is made so that it would verify if the rule it
// probes were left out; libsodium refuses all of them, because it refuses
// keys of small order, which these rules accept.
const EdgeCase edge_cases[] = {
    // The identity key (0, 1): R = [S]B for every message.
    {"identity key, S = 1", "0100000000000000000000000000000000000000000000000000000000000000",
     "5866666666666666666666666666666666666666666666666666666666666666"
     "0100000000000000000000000000000000000000000000000000000000000000",
     true},
    // x = 0 with the sign bit set is not refused.
    {"identity key with the sign bit set",
     "0100000000000000000000000000000000000000000000000000000000000080",
     "5866666666666666666666666666666666666666666666666666666666666666"
     "0100000000000000000000000000000000000000000000000000000000000000",
     true},
    // R = -B against [S]B = B: differs from the encoding of B in the sign bit alone.
    {"identity key, S = 1, R = -B",
     "0100000000000000000000000000000000000000000000000000000000000000",
     "58666666666666666666666666666666666666666666666666666666666666e6"
     "0100000000000000000000000000000000000000000000000000000000000000",
     false},
    // S = L - 1 passes the range check: R = [L - 1]B = -B.
    {"S = L - 1", "0100000000000000000000000000000000000000000000000000000000000000",
     "58666666666666666666666666666666666666666666666666666666666666e6"
     "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
     true},
    // S = L with R the identity: [L]B is the identity, so only the range
    // check refuses it.
    {"S = L", "0100000000000000000000000000000000000000000000000000000000000000",
     "0100000000000000000000000000000000000000000000000000000000000000"
     "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
     false},
    // S = 9L - 1, byte 63 = 0x90: [S]B = -B = R.
    {"S = 9L - 1", "0100000000000000000000000000000000000000000000000000000000000000",
     "58666666666666666666666666666666666666666666666666666666666666e6"
     "5473a444ed7ba5188983b4bad3c8d6bb00000000000000000000000000000090",
     false},
    {"key (0, -1) of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "edc876d6831fd2105d0b4389ca2e283166469289146e2ce06faefe98b22548df"
     "0500000000000000000000000000000000000000000000000000000000000000",
     true},
    {"key y = 0 of order 4", "0000000000000000000000000000000000000000000000000000000000000000",
     "16030e0ff1d6226b8ad6ff918b288668c1c3e5e45269487f85479bb4a9fb11af"
     "0700000000000000000000000000000000000000000000000000000000000000",
     true},
    // y = p: valid if y were taken modulo p (as the order-4 point y = 0).
    {"key y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "d7fcf1f00e29dd947529006e74d779973e3c1a1bad96b7807ab8644b5604ee50"
     "0700000000000000000000000000000000000000000000000000000000000000",
     false},
    // y = p + 1: valid if y were taken modulo p (as the identity).
    {"key y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "d4b4f5784868c3020403246717ec169ff79e26608ea126a1ab69ee77d1b16712"
     "0300000000000000000000000000000000000000000000000000000000000000",
     false},
    // y = 2: (y^2 - 1) / (d y^2 + 1) has no square root.
    {"key y = 2 off the curve", "0200000000000000000000000000000000000000000000000000000000000000",
     "d4b4f5784868c3020403246717ec169ff79e26608ea126a1ab69ee77d1b16712"
     "0300000000000000000000000000000000000000000000000000000000000000",
     false},
};

TEST(Ed25519Rules, EdgeCases) {
  const Bytes message = {'q', 'u', 'a', 'r', 'n'};
  for (const EdgeCase &c : edge_cases) {
    EXPECT_EQ(verify(message, from_hex(c.signature), from_hex(c.key)), c.valid) << c.name;
  }
}

// ---- libsodium as a second verifier ----

class Ed25519Sodium : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// Random keys and messages signed by libsodium verify; a random bit flip in
// the message, R, S or the key makes both verifiers refuse.
TEST_F(Ed25519Sodium, RandomSignatures) {
  std::mt19937_64 random(25519);
  for (int round = 0; round < 2000; round++) {
    unsigned char seed[crypto_sign_SEEDBYTES], secret[crypto_sign_SECRETKEYBYTES];
    Bytes key(crypto_sign_PUBLICKEYBYTES), signature(crypto_sign_BYTES);
    for (unsigned char &b : seed) b = static_cast<unsigned char>(random());
    crypto_sign_seed_keypair(key.data(), secret, seed);
    Bytes message(random() % 2 ? random() % 64 : random() % 4096);
    for (unsigned char &b : message) b = static_cast<unsigned char>(random());
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret);
    ASSERT_TRUE(verify(message, signature, key))
        << "round " << round << ": key " << to_hex(key) << " message " << to_hex(message)
        << " signature " << to_hex(signature);

    Bytes *parts[] = {&message, &signature, &key};
    Bytes *part = parts[random() % 3];
    if (part->empty()) part = &signature;
    size_t bit = random() % (part->size() * 8);
    (*part)[bit / 8] ^= static_cast<unsigned char>(1 << bit % 8);
    EXPECT_FALSE(sodium_verify(message, signature, key)) << "round " << round;
    EXPECT_FALSE(verify(message, signature, key))
        << "round " << round << ": key " << to_hex(key) << " message " << to_hex(message)
        << " signature " << to_hex(signature);
  }
}

// ---- public vector files ----

// Directory of the public vector files, which the repository holds under
// tests/data/ed25519; the build passes its path.
std::string vector_dir() { return QUARN_TEST_DATA_DIR "/ed25519"; }

bool read_file(const std::string &path, std::string &out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[65536];
  size_t n;
  out.clear();
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return true;
}

// Small readers over the JSON tokens of a vector file.
struct VectorFile {
  std::string text;
  JsonDoc doc;

  explicit VectorFile(uint64_t size) : doc(json_tokens_for(size)) {}

  std::string str(int object, std::string_view key) const {
    std::string out;
    EXPECT_GE(json_string(doc, json_get(doc, object, key), out, 1 << 20), 0) << key;
    return out;
  }
  int64_t num(int object, std::string_view key) const {
    int64_t n = -1;
    EXPECT_EQ(json_integer(doc, json_get(doc, object, key), &n), 0) << key;
    return n;
  }
  // Token indexes of the elements of array token `array`.
  std::vector<int> elements(int array) const {
    std::vector<int> out;
    if (array < 0 || doc.tokens[array].kind != JSON_ARRAY) return out;
    for (int k = array + 1, n = 0; n < doc.tokens[array].children; n++, k = doc.tokens[k].next)
      out.push_back(k);
    return out;
  }
};

// Loads a vector file; a missing or unreadable file fails the test, since the
// repository holds every file these tests read.
std::unique_ptr<VectorFile> load_vectors(const char *name) {
  std::string path = vector_dir() + "/" + name, text;
  if (!read_file(path, text)) {
    ADD_FAILURE() << "cannot read the test vectors " << path << ": " << strerror(errno);
    return nullptr;
  }
  auto file = std::make_unique<VectorFile>(text.size());
  file->text = std::move(text);
  EXPECT_EQ(json_parse(file->doc, file->text.data(), file->text.size()), 0) << name;
  return file;
}

// Wycheproof cases whose verdict under our rules differs from the file's
// label: the file refuses a signature with bytes after the first 64, while
// we verify the first 64 bytes and ignore the rest. Every other case carries
// the verdict of our rules as its label (tests/ed25519/reference.py checks
// that). Its cases of non-canonical or small-order R, S >= L, truncated and
// overlapping signatures are all labelled invalid, and so are they here.
const int wycheproof_valid_despite_label[] = {
    33,  // "signature too long": 2 extra bytes
    34,  // "include pk in signature": the key appended, 96 bytes
    37,  // "appending 0 byte to signature": 65 bytes
};

TEST(Ed25519Vectors, Wycheproof) {
  auto file = load_vectors("wycheproof_ed25519_test.json");
  if (!file) return;
  int cases = 0;
  for (int group : file->elements(json_get(file->doc, 0, "testGroups"))) {
    const Bytes key = from_hex(file->str(json_get(file->doc, group, "publicKey"), "pk"));
    for (int test : file->elements(json_get(file->doc, group, "tests"))) {
      int64_t id = file->num(test, "tcId");
      bool expected = file->str(test, "result") == "valid";
      for (int exception : wycheproof_valid_despite_label) expected |= id == exception;
      EXPECT_EQ(verify(from_hex(file->str(test, "msg")), from_hex(file->str(test, "sig")), key),
                expected)
          << "tcId " << id << ": " << file->str(test, "comment");
      cases++;
    }
  }
  // Guards the reading of the file: every case in it was judged.
  EXPECT_EQ(cases, file->num(0, "numberOfTests"));
}

// The file carries no labels: the verdicts here are those of our rules, as
// tests/ed25519/reference.py derives them (libsodium's verdict beside each).
const bool speccheck_expected[] = {
    true,  // 0: S = 0, key and R of order 8, [S]B = R + [k]A holds (libsodium refuses: small order)
    true,  // 1: key of order 8, R of mixed order, equation holds (libsodium refuses: small order)
    true,  // 2: R of order 8, key of mixed order, equation holds (libsodium refuses: small-order R)
    true,  // 3: key and R of mixed order, both equations hold (libsodium accepts)
    false,  // 4: key and R of mixed order; only the cofactored equation
            //    [8][S]B = [8]R + [8][k]A holds
    false,  // 5: key of mixed order, R of prime order; only the cofactored equation holds
    false,  // 6: S >= L (S + L of a valid S)
    false,  // 7: S >= L, with high bits set
    false,  // 8: R the non-canonical encoding of (0, -1) with the sign bit set: never equal
            //    to the encoding of [S]B - [k]A
    false,  // 9: the same R; here only the cofactored equation would hold for it anyway
    false,  // 10: key the encoding of (0, -1) with the sign bit set, which we decode; the
            //     signature was made with k hashed over the canonical key bytes, so it fails
    true,   // 11: the same key with k hashed over the key bytes as given: verifies (libsodium
            //     refuses the key: small order)
};

TEST(Ed25519Vectors, Speccheck) {
  auto file = load_vectors("speccheck_cases.json");
  if (!file) return;
  std::vector<int> cases = file->elements(0);
  ASSERT_EQ(cases.size(), std::size(speccheck_expected));
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(
        verify(from_hex(file->str(cases[i], "message")), from_hex(file->str(cases[i], "signature")),
               from_hex(file->str(cases[i], "pub_key"))),
        speccheck_expected[i])
        << "case " << i;
  }
}

}  // namespace
