#include "repo/ed25519.h"

#include <string.h>

#include "base/sha512.h"

// Field elements of GF(2^255 - 19) are five unsigned limbs of 51 bits
// (value = v[0] + v[1] 2^51 + ... + v[4] 2^204), multiplied with 128-bit
// products; 2^255 = 19 modulo p folds the high half back. Points of the curve
// -x^2 + y^2 = 1 + d x^2 y^2 are in extended coordinates (X : Y : Z : T) with
// x = X/Z, y = Y/Z and x y = T/Z, added and doubled with the formulas of
// Hisil, Wong, Carter and Dawson for a = -1.
//
// Limb bounds. A "carried" element (the result of mul, sq, sub and decoding)
// has every limb below 2^51 + 2^15. add() does not carry, so its result is
// below 2^53 when its inputs are carried or are one carried element and the
// sum of two; it is used only as an input of mul and sq, which need limbs
// below 2^53, and as the first operand of sub, never as the second.

namespace {

__extension__ typedef unsigned __int128 u128;  // GCC and Clang on 64-bit targets

constexpr uint64_t mask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

// d = -121665/121666, 2d, and a square root of -1 (2^((p-1)/4)).
constexpr Fe fe_d = {
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe fe_d2 = {
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe fe_sqrtm1 = {
    {0x61b274a0ea0b0, 0x0d5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
constexpr Fe fe_zero = {{0, 0, 0, 0, 0}};
constexpr Fe fe_one = {{1, 0, 0, 0, 0}};

// Encoding of the base point B: y = 4/5, x even.
// clang-format off
constexpr unsigned char base_encoding[32] = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little endian.
constexpr unsigned char order_bytes[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// clang-format on
// L in 64-bit limbs, and floor(2^512 / L) for Barrett reduction.
constexpr uint64_t order_limbs[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
constexpr uint64_t barrett_mu[5] = {0xed9ce5a30a2c131b, 0x2106215d086329a7, 0xffffffffffffffeb,
                                    0xffffffffffffffff, 0xf};

uint64_t load64(const unsigned char *b) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; i--) w = w << 8 | b[i];
  return w;
}

void store64(unsigned char *b, uint64_t w) {
  for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(w >> (8 * i));
}

// ---- field arithmetic ----

// Reads 255 bits; the top bit of byte 31 is ignored.
Fe fe_frombytes(const unsigned char b[32]) {
  uint64_t w0 = load64(b), w1 = load64(b + 8), w2 = load64(b + 16), w3 = load64(b + 24);
  return {{w0 & mask51, (w0 >> 51 | w1 << 13) & mask51, (w1 >> 38 | w2 << 26) & mask51,
           (w2 >> 25 | w3 << 39) & mask51, (w3 >> 12) & mask51}};
}

// Canonical little-endian encoding (the value reduced below p).
void fe_tobytes(unsigned char out[32], const Fe &a) {
  uint64_t t[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
  for (int i = 0; i < 4; i++) {
    t[i + 1] += t[i] >> 51;
    t[i] &= mask51;
  }
  t[0] += 19 * (t[4] >> 51);
  t[4] &= mask51;
  t[1] += t[0] >> 51;
  t[0] &= mask51;
  // Every limb is now below 2^51 but t[1], which is at most 2^51, so the
  // value is below 2p; q = 1 exactly when it is p or more.
  uint64_t q = (t[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (t[i] + q) >> 51;
  t[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    t[i + 1] += t[i] >> 51;
    t[i] &= mask51;
  }
  t[4] &= mask51;
  store64(out, t[0] | t[1] << 51);
  store64(out + 8, t[1] >> 13 | t[2] << 38);
  store64(out + 16, t[2] >> 26 | t[3] << 25);
  store64(out + 24, t[3] >> 39 | t[4] << 12);
}

inline Fe fe_add(const Fe &a, const Fe &b) {
  return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b + 2p, carried; b must be carried.
inline Fe fe_sub(const Fe &a, const Fe &b) {
  uint64_t t0 = a.v[0] + 0xfffffffffffda - b.v[0];
  uint64_t t1 = a.v[1] + 0xffffffffffffe - b.v[1];
  uint64_t t2 = a.v[2] + 0xffffffffffffe - b.v[2];
  uint64_t t3 = a.v[3] + 0xffffffffffffe - b.v[3];
  uint64_t t4 = a.v[4] + 0xffffffffffffe - b.v[4];
  t1 += t0 >> 51;
  t0 &= mask51;
  t2 += t1 >> 51;
  t1 &= mask51;
  t3 += t2 >> 51;
  t2 &= mask51;
  t4 += t3 >> 51;
  t3 &= mask51;
  t0 += 19 * (t4 >> 51);
  t4 &= mask51;
  return {{t0, t1, t2, t3, t4}};
}

inline Fe fe_neg(const Fe &a) {
  return fe_sub(fe_zero, a);
}

// Carries five 128-bit column sums into a carried element.
inline Fe fe_carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  // With inputs below 2^53 every sum is below 2^114 and the last one, which
  // has no factor 19, below 2^109: each carry fits in 64 bits, and so does
  // the top one times 19.
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t low = (static_cast<uint64_t>(r0) & mask51) + static_cast<uint64_t>(r4 >> 51) * 19;
  uint64_t h1 = (static_cast<uint64_t>(r1) & mask51) + (low >> 51);
  return {{low & mask51, h1, static_cast<uint64_t>(r2) & mask51, static_cast<uint64_t>(r3) & mask51,
           static_cast<uint64_t>(r4) & mask51}};
}

inline Fe fe_mul(const Fe &a, const Fe &b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  u128 r0 = static_cast<u128>(a0) * b0 + static_cast<u128>(a1) * b4_19 +
            static_cast<u128>(a2) * b3_19 + static_cast<u128>(a3) * b2_19 +
            static_cast<u128>(a4) * b1_19;
  u128 r1 = static_cast<u128>(a0) * b1 + static_cast<u128>(a1) * b0 +
            static_cast<u128>(a2) * b4_19 + static_cast<u128>(a3) * b3_19 +
            static_cast<u128>(a4) * b2_19;
  u128 r2 = static_cast<u128>(a0) * b2 + static_cast<u128>(a1) * b1 + static_cast<u128>(a2) * b0 +
            static_cast<u128>(a3) * b4_19 + static_cast<u128>(a4) * b3_19;
  u128 r3 = static_cast<u128>(a0) * b3 + static_cast<u128>(a1) * b2 + static_cast<u128>(a2) * b1 +
            static_cast<u128>(a3) * b0 + static_cast<u128>(a4) * b4_19;
  u128 r4 = static_cast<u128>(a0) * b4 + static_cast<u128>(a1) * b3 + static_cast<u128>(a2) * b2 +
            static_cast<u128>(a3) * b1 + static_cast<u128>(a4) * b0;
  return fe_carry(r0, r1, r2, r3, r4);
}

inline Fe fe_sq(const Fe &a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t a0_2 = 2 * a0, a1_2 = 2 * a1, a2_2 = 2 * a2, a3_2 = 2 * a3;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  u128 r0 = static_cast<u128>(a0) * a0 + static_cast<u128>(a1_2) * a4_19 +
            static_cast<u128>(a2_2) * a3_19;
  u128 r1 = static_cast<u128>(a0_2) * a1 + static_cast<u128>(a2_2) * a4_19 +
            static_cast<u128>(a3) * a3_19;
  u128 r2 =
      static_cast<u128>(a0_2) * a2 + static_cast<u128>(a1) * a1 + static_cast<u128>(a3_2) * a4_19;
  u128 r3 =
      static_cast<u128>(a0_2) * a3 + static_cast<u128>(a1_2) * a2 + static_cast<u128>(a4) * a4_19;
  u128 r4 =
      static_cast<u128>(a0_2) * a4 + static_cast<u128>(a1_2) * a3 + static_cast<u128>(a2) * a2;
  return fe_carry(r0, r1, r2, r3, r4);
}

// a^(2^n), n >= 1.
Fe fe_sqn(Fe a, int n) {
  for (int i = 0; i < n; i++) a = fe_sq(a);
  return a;
}

// Returns z^(2^250 - 1) and sets *z11 to z^11: the common prefix of the
// exponent chains for inversion and for the square root.
Fe fe_pow2250(const Fe &z, Fe *z11) {
  Fe z2 = fe_sq(z);                           // 2
  Fe z9 = fe_mul(fe_sqn(z2, 2), z);           // 9
  *z11 = fe_mul(z9, z2);                      // 11
  Fe e5 = fe_mul(fe_sq(*z11), z9);            // 2^5 - 1 (22 + 9)
  Fe e10 = fe_mul(fe_sqn(e5, 5), e5);         // 2^10 - 1
  Fe e20 = fe_mul(fe_sqn(e10, 10), e10);      // 2^20 - 1
  Fe e40 = fe_mul(fe_sqn(e20, 20), e20);      // 2^40 - 1
  Fe e50 = fe_mul(fe_sqn(e40, 10), e10);      // 2^50 - 1
  Fe e100 = fe_mul(fe_sqn(e50, 50), e50);     // 2^100 - 1
  Fe e200 = fe_mul(fe_sqn(e100, 100), e100);  // 2^200 - 1
  return fe_mul(fe_sqn(e200, 50), e50);       // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21) = 1/z (0 for z = 0).
Fe fe_invert(const Fe &z) {
  Fe z11;
  Fe e250 = fe_pow2250(z, &z11);
  return fe_mul(fe_sqn(e250, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe fe_pow22523(const Fe &z) {
  Fe z11;
  Fe e250 = fe_pow2250(z, &z11);
  return fe_mul(fe_sqn(e250, 2), z);
}

bool fe_equal(const Fe &a, const Fe &b) {
  unsigned char x[32], y[32];
  fe_tobytes(x, a);
  fe_tobytes(y, b);
  return memcmp(x, y, 32) == 0;
}

int fe_parity(const Fe &a) {
  unsigned char b[32];
  fe_tobytes(b, a);
  return b[0] & 1;
}

// ---- points ----

struct Point {  // extended coordinates
  Fe X, Y, Z, T;
};

// The result of an addition or doubling before its last four products:
// X = E F, Y = G H, Z = F G, T = E H.
struct Completed {
  Fe E, F, G, H;
};

// A point prepared as the second operand of an addition.
struct Cached {
  Fe ypx, ymx, z, t2d;  // Y + X, Y - X, Z, 2d T
};

// An affine point (Z = 1) prepared the same way.
struct Affine {
  Fe ypx, ymx, xy2d;  // y + x, y - x, 2d x y
};

inline void to_point(Point &r, const Completed &c) {
  r.X = fe_mul(c.E, c.F);
  r.Y = fe_mul(c.G, c.H);
  r.Z = fe_mul(c.F, c.G);
  r.T = fe_mul(c.E, c.H);
}

// Leaves r.T stale: enough when only doublings follow.
inline void to_projective(Point &r, const Completed &c) {
  r.X = fe_mul(c.E, c.F);
  r.Y = fe_mul(c.G, c.H);
  r.Z = fe_mul(c.F, c.G);
}

inline Cached to_cached(const Point &p) {
  return {fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, fe_d2)};
}

// 2p; reads X, Y and Z only.
inline void dbl(Completed &c, const Point &p) {
  Fe a = fe_sq(p.X);
  Fe b = fe_sq(p.Y);
  Fe zz = fe_sq(p.Z);
  Fe h = fe_add(a, b);
  c.E = fe_sub(h, fe_sq(fe_add(p.X, p.Y)));
  c.G = fe_sub(a, b);
  c.F = fe_add(fe_add(zz, zz), c.G);
  c.H = h;
}

// p + q, or p - q when `negate`.
inline void add(Completed &c, const Point &p, const Cached &q, bool negate) {
  Fe a = fe_mul(fe_sub(p.Y, p.X), negate ? q.ypx : q.ymx);
  Fe b = fe_mul(fe_add(p.Y, p.X), negate ? q.ymx : q.ypx);
  Fe t = fe_mul(p.T, q.t2d);
  Fe zz = fe_mul(p.Z, q.z);
  Fe z2 = fe_add(zz, zz);
  c.E = fe_sub(b, a);
  c.H = fe_add(b, a);
  c.F = negate ? fe_add(z2, t) : fe_sub(z2, t);
  c.G = negate ? fe_sub(z2, t) : fe_add(z2, t);
}

inline void add(Completed &c, const Point &p, const Affine &q, bool negate) {
  Fe a = fe_mul(fe_sub(p.Y, p.X), negate ? q.ypx : q.ymx);
  Fe b = fe_mul(fe_add(p.Y, p.X), negate ? q.ymx : q.ypx);
  Fe t = fe_mul(p.T, q.xy2d);
  Fe z2 = fe_add(p.Z, p.Z);
  c.E = fe_sub(b, a);
  c.H = fe_add(b, a);
  c.F = negate ? fe_add(z2, t) : fe_sub(z2, t);
  c.G = negate ? fe_sub(z2, t) : fe_add(z2, t);
}

// Decodes a 32-byte encoding: y from the low 255 bits, which must be below p,
// and the x of the sign bit's parity from x^2 = (y^2 - 1) / (d y^2 + 1). An x
// of 0 with the sign bit set is accepted (the sign is then moot).
bool decode(Point &r, const unsigned char s[32]) {
  // y >= p only for y in [p, 2^255 - 1]: byte 0 at least 0xed, bytes 1 to 30
  // all 0xff, and the low seven bits of byte 31 all set.
  bool high = (s[31] & 0x7f) == 0x7f && s[0] >= 0xed;
  for (int i = 1; i < 31 && high; i++) high = s[i] == 0xff;
  if (high) return false;
  Fe y = fe_frombytes(s);
  Fe yy = fe_sq(y);
  Fe u = fe_sub(yy, fe_one);
  Fe v = fe_add(fe_mul(yy, fe_d), fe_one);
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  // Candidate root x = u v^3 (u v^7)^((p-5)/8); then v x^2 is u or -u when
  // u/v is a square.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  Fe vxx = fe_mul(v, fe_sq(x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_neg(u))) return false;
    x = fe_mul(x, fe_sqrtm1);
  }
  if (fe_parity(x) != s[31] >> 7) x = fe_neg(x);
  r.X = x;
  r.Y = y;
  r.Z = fe_one;
  r.T = fe_mul(x, y);
  return true;
}

void encode(unsigned char out[32], const Point &p) {
  Fe zi = fe_invert(p.Z);
  fe_tobytes(out, fe_mul(p.Y, zi));
  out[31] = static_cast<unsigned char>(out[31] | fe_parity(fe_mul(p.X, zi)) << 7);
}

// ---- the table of multiples of B ----

// Window widths of the signed sliding windows: a digit of width w is odd and
// below 2^(w-1) in magnitude, so a table of 2^(w-2) odd multiples serves it.
constexpr int base_window = 8;
constexpr int point_window = 5;
constexpr int base_entries = 1 << (base_window - 2);
constexpr int point_entries = 1 << (point_window - 2);

struct BaseTable {
  Affine odd[base_entries];  // odd[j] = (2j + 1) B
};

BaseTable make_base_table() {
  BaseTable table;
  Point b;
  decode(b, base_encoding);
  Completed c;
  Point twice;
  dbl(c, b);
  to_point(twice, c);
  Cached step = to_cached(twice);
  Point multiples[base_entries];
  multiples[0] = b;
  for (int j = 1; j < base_entries; j++) {
    add(c, multiples[j - 1], step, false);
    to_point(multiples[j], c);
  }
  // One inversion for all: prefix[j] = Z_0 ... Z_j.
  Fe prefix[base_entries];
  prefix[0] = multiples[0].Z;
  for (int j = 1; j < base_entries; j++) prefix[j] = fe_mul(prefix[j - 1], multiples[j].Z);
  Fe inverse = fe_invert(prefix[base_entries - 1]);  // 1 / (Z_0 ... Z_j) for j from the top
  for (int j = base_entries - 1; j >= 0; j--) {
    Fe zi = j > 0 ? fe_mul(inverse, prefix[j - 1]) : inverse;
    inverse = fe_mul(inverse, multiples[j].Z);
    Fe x = fe_mul(multiples[j].X, zi);
    Fe y = fe_mul(multiples[j].Y, zi);
    table.odd[j] = {fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), fe_d2)};
  }
  return table;
}

const BaseTable &base_table() {
  static const BaseTable table = make_base_table();
  return table;
}

// ---- scalars ----

// True when the 32-byte little-endian s is below L.
bool below_order(const unsigned char s[32]) {
  for (int i = 31; i >= 0; i--) {
    if (s[i] != order_bytes[i]) return s[i] < order_bytes[i];
  }
  return false;
}

// out = x mod L for a 512-bit little-endian x (Barrett reduction with
// 64-bit digits, k = 4: L < 2^256 and x < 2^512).
void reduce(uint64_t out[4], const unsigned char x[64]) {
  uint64_t w[8];
  for (int i = 0; i < 8; i++) w[i] = load64(x + 8 * i);
  // q3 = floor(floor(x / 2^192) mu / 2^320).
  uint64_t q2[10] = {};
  for (int i = 0; i < 5; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 5; j++) {
      u128 t = static_cast<u128>(w[3 + i]) * barrett_mu[j] + q2[i + j] + carry;
      q2[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    q2[i + 5] = carry;
  }
  const uint64_t *q3 = q2 + 5;
  // r2 = q3 L mod 2^320.
  uint64_t r2[5] = {};
  for (int i = 0; i < 5; i++) {
    uint64_t carry = 0;
    for (int j = 0; i + j < 5; j++) {
      u128 t = static_cast<u128>(q3[i]) * (j < 4 ? order_limbs[j] : 0) + r2[i + j] + carry;
      r2[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
  }
  // r = (x mod 2^320) - r2 mod 2^320, then at most two subtractions of L.
  uint64_t r[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; i++) {
    u128 t = static_cast<u128>(w[i]) - r2[i] - borrow;
    r[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  for (;;) {
    uint64_t s[5];
    borrow = 0;
    for (int i = 0; i < 5; i++) {
      u128 t = static_cast<u128>(r[i]) - (i < 4 ? order_limbs[i] : 0) - borrow;
      s[i] = static_cast<uint64_t>(t);
      borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    if (borrow) break;  // r < L
    memcpy(r, s, sizeof r);
  }
  memcpy(out, r, 4 * sizeof(uint64_t));
}

// Signed sliding-window digits of a scalar below 2^253: s = sum of
// digits[i] 2^i, each digit 0 or odd with magnitude below 2^(w-1), and any
// two nonzero digits at least w positions apart.
void window_digits(signed char digits[256], const uint64_t s[4], int w) {
  uint64_t n[5] = {s[0], s[1], s[2], s[3], 0};
  memset(digits, 0, 256);
  const uint64_t width = uint64_t{1} << w, window_mask = width - 1;
  int i = 0;
  while (i < 256) {
    int limb = i / 64, shift = i % 64;
    uint64_t bits = n[limb] >> shift;
    if (shift != 0) bits |= n[limb + 1] << (64 - shift);
    if (bits == 0) {
      i += 64 - shift;
      continue;
    }
    if ((bits & 1) == 0) {
      i += __builtin_ctzll(bits);
      continue;
    }
    uint64_t window = bits & window_mask;
    // Clear the window's bits; a digit taken negative adds 2^(i + w) back.
    n[limb] &= ~(window_mask << shift);
    if (shift + w > 64) n[limb + 1] &= ~(window_mask >> (64 - shift));
    if (window >= width / 2) {
      digits[i] = static_cast<signed char>(static_cast<int>(window) - static_cast<int>(width));
      for (int k = (i + w) / 64, bit = (i + w) % 64; k < 5; k++, bit = 0) {
        uint64_t before = n[k];
        n[k] += uint64_t{1} << bit;
        if (n[k] > before) break;
      }
    } else {
      digits[i] = static_cast<signed char>(window);
    }
    i += w;
  }
}

// r = [a]A + [b]B, a and b below L. Only X, Y and Z of r are set.
void double_multiply(Point &r, const uint64_t a[4], const Point &point, const uint64_t b[4]) {
  signed char da[256], db[256];
  window_digits(da, a, point_window);
  window_digits(db, b, base_window);

  Cached odd[point_entries];  // odd[j] = (2j + 1) A
  Completed c;
  Point twice, sum = point;
  dbl(c, point);
  to_point(twice, c);
  Cached step = to_cached(twice);
  odd[0] = to_cached(point);
  for (int j = 1; j < point_entries; j++) {
    add(c, sum, step, false);
    to_point(sum, c);
    odd[j] = to_cached(sum);
  }
  const Affine *base = base_table().odd;

  int top = 255;
  while (top >= 0 && da[top] == 0 && db[top] == 0) top--;
  r = {fe_zero, fe_one, fe_one, fe_zero};
  for (int i = top; i >= 0; i--) {
    dbl(c, r);
    if (da[i] != 0) {
      to_point(r, c);
      add(c, r, odd[(da[i] < 0 ? -da[i] : da[i]) / 2], da[i] < 0);
    }
    if (db[i] != 0) {
      to_point(r, c);
      add(c, r, base[(db[i] < 0 ? -db[i] : db[i]) / 2], db[i] < 0);
    }
    to_projective(r, c);
  }
}

}  // namespace

struct Ed25519Verifier::State {
  unsigned char signature[64] = {};
  unsigned char public_key[32] = {};
  bool usable = false;  // a signature of 64 bytes with S below the order
  Sha512 sha;
};

Ed25519Verifier::Ed25519Verifier(const unsigned char *signature, uint64_t signature_len,
                                 const unsigned char public_key[32])
    : state_(std::make_unique<State>()) {
  State &st = *state_;
  if (signature_len < 64) return;
  memcpy(st.signature, signature, 64);
  memcpy(st.public_key, public_key, 32);
  st.usable = below_order(st.signature + 32);
  st.sha.update(st.signature, 32);
  st.sha.update(st.public_key, 32);
}

Ed25519Verifier::~Ed25519Verifier() = default;

void Ed25519Verifier::update(const unsigned char *data, uint64_t len) {
  State &st = *state_;
  if (st.usable) st.sha.update(data, static_cast<size_t>(len));
}

int Ed25519Verifier::finish() {
  State &st = *state_;
  if (!st.usable) return -1;
  const unsigned char *r_bytes = st.signature, *s_bytes = st.signature + 32;
  Point a;
  if (!decode(a, st.public_key)) return -1;
  a.X = fe_neg(a.X);
  a.T = fe_neg(a.T);

  unsigned char digest[64];
  st.sha.finish(digest);

  uint64_t k[4], s[4];
  reduce(k, digest);
  for (int i = 0; i < 4; i++) s[i] = load64(s_bytes + 8 * i);

  Point p;
  double_multiply(p, k, a, s);
  unsigned char check[32];
  encode(check, p);
  unsigned char difference = 0;
  for (int i = 0; i < 32; i++) difference |= static_cast<unsigned char>(check[i] ^ r_bytes[i]);
  return difference == 0 ? 0 : -1;
}

int ed25519_verify(const unsigned char *message, uint64_t message_len,
                   const unsigned char *signature, uint64_t signature_len,
                   const unsigned char public_key[32]) {
  Ed25519Verifier verifier(signature, signature_len, public_key);
  if (message_len) verifier.update(message, message_len);
  return verifier.finish();
}
