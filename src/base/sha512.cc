/*
 * Computes SHA-512 over a message that arrives in pieces. The constructor sets the starting state,
 * update runs each complete 128-byte block through compress and keeps the remainder in block_, and
 * finish pads that remainder and writes the state out as the digest. Between calls buffered_ stays
 * below 128, which both update and finish rely on when they write into block_. The byte swaps give
 * big-endian words on a little-endian processor.
 */
#include "base/sha512.h"

#include <string.h>

namespace {

// Indexed by round number t, so the order of the entries is part of the algorithm.
constexpr uint64_t round_constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t initial_state[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// n must lie between 1 and 63: with 0 the left shift would be by 64, which is undefined for a
// 64-bit value.
inline uint64_t rotate(uint64_t x, int n) {
  return x >> n | x << (64 - n);
}

inline uint64_t load_big_endian(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void store_big_endian(unsigned char *p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, sizeof v);
}

// One round. The eight working variables rotate by renaming: each round's
// call names them one place further on, and the two that change are d and h.
#define ROUND(a, b, c, d, e, f, g, h, t, word)                                                 \
  do {                                                                                         \
    uint64_t t1 = h + (rotate(e, 14) ^ rotate(e, 18) ^ rotate(e, 41)) + (g ^ (e & (f ^ g))) +  \
                  (round_constants[t] + (word));                                               \
    uint64_t t2 = (rotate(a, 28) ^ rotate(a, 34) ^ rotate(a, 39)) + ((a & b) | (c & (a | b))); \
    d += t1;                                                                                   \
    h = t1 + t2;                                                                               \
  } while (0)

// Message word i (16 and up), computed in the ring of the last sixteen.
#define SCHEDULE(i)                                                                        \
  (w[(i)&15] +=                                                                            \
   (rotate(w[((i)-15) & 15], 1) ^ rotate(w[((i)-15) & 15], 8) ^ (w[((i)-15) & 15] >> 7)) + \
   w[((i)-7) & 15] +                                                                       \
   (rotate(w[((i)-2) & 15], 19) ^ rotate(w[((i)-2) & 15], 61) ^ (w[((i)-2) & 15] >> 6)))

// Stores the word as well as yielding it, because SCHEDULE later builds words 16 and up from these
// sixteen slots.
#define LOAD(i) (w[i] = load_big_endian(p + 8 * (i)))

// Eight rounds from round t, message words given by WORD(t + k).
#define EIGHT(t, WORD)                               \
  ROUND(a, b, c, d, e, f, g, h, t + 0, WORD(t + 0)); \
  ROUND(h, a, b, c, d, e, f, g, t + 1, WORD(t + 1)); \
  ROUND(g, h, a, b, c, d, e, f, t + 2, WORD(t + 2)); \
  ROUND(f, g, h, a, b, c, d, e, t + 3, WORD(t + 3)); \
  ROUND(e, f, g, h, a, b, c, d, t + 4, WORD(t + 4)); \
  ROUND(d, e, f, g, h, a, b, c, t + 5, WORD(t + 5)); \
  ROUND(c, d, e, f, g, h, a, b, t + 6, WORD(t + 6)); \
  ROUND(b, c, d, e, f, g, h, a, t + 7, WORD(t + 7))

// Eight renamings bring each variable back to its own name, so consecutive EIGHT groups join up
// and the sums at the end match the right state words. Zero blocks leaves the state as it was.
void compress(uint64_t *state, const unsigned char *p, size_t blocks) {
  for (; blocks; blocks--, p += 128) {
    uint64_t w[16];
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    EIGHT(0, LOAD);
    EIGHT(8, LOAD);
    // w[i & 15] still holds word i - 16 when SCHEDULE adds to it, so the words must be made in
    // order, each exactly once. Word 16, for example, is w[0] plus terms from w[1], w[9] and
    // w[14].
    for (int t = 16; t < 80; t += 16) {
      EIGHT(t, SCHEDULE);
      EIGHT(t + 8, SCHEDULE);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef EIGHT
#undef LOAD
#undef SCHEDULE
#undef ROUND

}  // namespace

Sha512::Sha512() {
  memcpy(state_, initial_state, sizeof state_);
}

void Sha512::update(const void *data, size_t length) {
  // Returning here keeps a null data pointer away from memcpy when there is nothing to add.
  if (length == 0) return;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  total_ += length;
  if (buffered_) {
    // Top up the partial block first, since its bytes come before the new ones. With 100 bytes
    // held and 300 arriving, 28 complete the block, two blocks are then compressed straight from
    // the input and 16 bytes are kept.
    size_t take = length < sizeof block_ - buffered_ ? length : sizeof block_ - buffered_;
    memcpy(block_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < sizeof block_) return;
    compress(state_, block_, 1);
    buffered_ = 0;
  }
  compress(state_, p, length / sizeof block_);
  p += length / sizeof block_ * sizeof block_;
  length %= sizeof block_;
  if (length) memcpy(block_, p, length);
  buffered_ = length;
}

void Sha512::finish(unsigned char digest[64]) {
  // The padding: a one bit, zeros, and the length in bits as 128 bits.
  uint64_t bits = total_ << 3;
  block_[buffered_++] = 0x80;
  // The length needs the last 16 bytes. A message of 111 bytes reaches 112 here and fits; one of
  // 112 reaches 113, so this block is filled with zeros and the length goes into another.
  if (buffered_ > sizeof block_ - 16) {
    memset(block_ + buffered_, 0, sizeof block_ - buffered_);
    compress(state_, block_, 1);
    buffered_ = 0;
  }
  // The zeros run up to the last 8 bytes, so they also form the upper half of the 128-bit length,
  // which is zero for a total_ below 2^61.
  memset(block_ + buffered_, 0, sizeof block_ - 8 - buffered_);
  store_big_endian(block_ + sizeof block_ - 8, bits);
  compress(state_, block_, 1);
  for (int i = 0; i < 8; i++) store_big_endian(digest + 8 * i, state_[i]);
}
