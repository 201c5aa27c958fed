/*
 * Computes SHA-256 piece by piece with the x86 SHA instructions. A state goes through start, then
 * updates, then one finish; update hands full blocks to compress() straight from the caller's data
 * and keeps the remainder in block for the next call. finish sends the padding through update as
 * well, then writes the state words out big-endian. compress() is built for instructions the
 * processor may lack, so sha256_ni_available() must have returned true before data is fed in.
 */
#include "base/sha256_ni.h"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

namespace {

// _mm_load_si128 in compress() requires the 16-byte alignment.
alignas(16) const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses `count` 64-byte blocks into the state.
__attribute__((target("sha,sse4.1,ssse3"))) void compress(uint32_t *state, const unsigned char *data,
                                                          size_t count) {
  // Reverses the bytes within each 32-bit word, because SHA-256 reads its message big-endian and
  // x86 loads little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The rounds instruction keeps the state as (A, B, E, F) and (C, D, G, H).
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  // The vector names list the lanes from highest to lowest, so dcba has A in its lowest lane. The
  // reordering is done once here and undone after the last block.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; count--, data += 64) {
    __m128i saved_abef = abef, saved_cdgh = cdgh;
    // A ring of four groups of four words: group g sits in w[g & 3], so group 4 replaces group 0.
    __m128i w[4];
    for (int g = 0; g < 4; g++)
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)),
                              byte_swap);
    for (int g = 0; g < 16; g++) {
      __m128i words = _mm_add_epi32(
          w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i *>(round_constants + 4 * g)));
      // Each instruction does two rounds and returns the new (A, B, E, F), while the old one
      // becomes the new (C, D, G, H). The variables thus swap roles and are back in place after
      // the second call. The instruction takes its words from the low two lanes, so the shuffle
      // brings the upper two down.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(words, 0x0E));
      // Message schedule: group g + 1 from groups g - 3 (already through the
      // first half), g - 1 and g; then the first half for group g - 1.
      if (g >= 3 && g <= 14) {
        __m128i next = _mm_add_epi32(w[(g + 1) & 3], _mm_alignr_epi8(w[g & 3], w[(g - 1) & 3], 4));
        w[(g + 1) & 3] = _mm_sha256msg2_epu32(next, w[g & 3]);
      }
      // Must follow the step above, which still needs group g - 1 unmodified. Groups 0 to 11 are
      // treated, since groups 4 to 15 are derived from them.
      if (g >= 1 && g <= 12) w[(g - 1) & 3] = _mm_sha256msg1_epu32(w[(g - 1) & 3], w[g & 3]);
    }
    abef = _mm_add_epi32(abef, saved_abef);
    cdgh = _mm_add_epi32(cdgh, saved_cdgh);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

bool sha256_ni_available() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Read out now because the second query overwrites c.
  bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

void sha256_ni_start(Sha256Ni &s) {
  memcpy(s.state, initial_state, sizeof s.state);
  s.buffered = 0;
  s.total = 0;
}

void sha256_ni_update(Sha256Ni &s, const unsigned char *data, size_t length) {
  s.total += length;
  if (s.buffered) {
    size_t take = 64 - s.buffered < length ? 64 - s.buffered : length;
    memcpy(s.block + s.buffered, data, take);
    s.buffered += take;
    data += take;
    length -= take;
    if (s.buffered < 64) return;
    compress(s.state, s.block, 1);
    s.buffered = 0;
  }
  if (length >= 64) {
    compress(s.state, data, length / 64);
    data += length / 64 * 64;
    length %= 64;
  }
  memcpy(s.block, data, length);
  // Less than a block remains on return: 100 bytes into a fresh state compress 64 and keep 36; 30
  // more complete the block with 28 and keep 2.
  s.buffered = length;
}

void sha256_ni_finish(Sha256Ni &s, unsigned char digest[32]) {
  // Taken before the padding goes through update, which adds to total.
  uint64_t bits = s.total * 8;
  unsigned char pad[72] = {0x80};
  // The padding ends 8 bytes short of a block boundary to leave room for the length. With 3 bytes
  // buffered it is 53, and 3 + 53 + 8 = 64. With 56 buffered the marker and length no longer fit,
  // so it is 64 and runs into a second block, using all 72 bytes of pad.
  size_t pad_length = (s.buffered < 56 ? 56 : 120) - s.buffered;
  for (int k = 0; k < 8; k++) pad[pad_length + k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
  uint64_t total = s.total;
  sha256_ni_update(s, pad, pad_length + 8);
  s.total = total;
  for (int k = 0; k < 8; k++)
    for (int b = 0; b < 4; b++) digest[4 * k + b] = static_cast<unsigned char>(s.state[k] >> (24 - 8 * b));
}
