#include "ossl/cm_ossl_bn_ifma.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>

// User mode only: nothing in the kernel build calls these.
#ifndef FERRO_KERNEL_BUILD
// libcrypto's own, not in its public headers: its IFMA eligibility, Almost Montgomery
// Multiplications of one number in 52-bit digits (x1) and the constant-time table reads of its
// paired exponentiation (2x: one entry per half of a two-lane table row).
extern "C" {
int ossl_rsaz_avx512ifma_eligible(void);
int ossl_rsaz_avxifma_eligible(void);
#define FERRO_IFMA_SIZE(n)                                                                                     \
  void ossl_rsaz_amm52x##n##_x1_ifma256(BN_ULONG*, const BN_ULONG*, const BN_ULONG*, const BN_ULONG*, BN_ULONG);    \
  void ossl_rsaz_amm52x##n##_x1_avxifma256(BN_ULONG*, const BN_ULONG*, const BN_ULONG*, const BN_ULONG*, BN_ULONG); \
  void ossl_extract_multiplier_2x##n##_win5(BN_ULONG*, const BN_ULONG*, int, int);                             \
  void ossl_extract_multiplier_2x##n##_win5_avx(BN_ULONG*, const BN_ULONG*, int, int);
FERRO_IFMA_SIZE(20)
FERRO_IFMA_SIZE(30)
FERRO_IFMA_SIZE(40)
#undef FERRO_IFMA_SIZE
}

namespace cm::ossl {
namespace {

// OpenSSL runs a private exponent of 2048 bits in about 2.2 ms on 64-bit words; its 52-bit
// code does two at once (CRT halves) in 1.6 ms, and one of them alone takes half of that.
// This is the fixed-window (5-bit) exponentiation of that paired code for one lane.
constexpr int kDigitBits = 52;
constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
constexpr int kWindowBits = 5;
constexpr int kTableEntries = 1 << kWindowBits;

using Amm = void (*)(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m, BN_ULONG k0);
using Extract = void (*)(BN_ULONG* out, const BN_ULONG* table, int index1, int index2);

struct Shape {
  int bits;
  int digits;  // 52-bit digits of one lane, as the routines lay them out (1536 bits: 30 + 2 padding)
  Amm amm;
  Extract extract;
};

bool Avx512() { return ossl_rsaz_avx512ifma_eligible() != 0; }

bool ShapeOf(int bits, Shape* shape) {
  const bool avx512 = Avx512();
  switch (bits) {
    case 1024:
      *shape = {1024, 20, avx512 ? ossl_rsaz_amm52x20_x1_ifma256 : ossl_rsaz_amm52x20_x1_avxifma256,
                avx512 ? ossl_extract_multiplier_2x20_win5 : ossl_extract_multiplier_2x20_win5_avx};
      return true;
    case 1536:
      *shape = {1536, 32, avx512 ? ossl_rsaz_amm52x30_x1_ifma256 : ossl_rsaz_amm52x30_x1_avxifma256,
                avx512 ? ossl_extract_multiplier_2x30_win5 : ossl_extract_multiplier_2x30_win5_avx};
      return true;
    case 2048:
      *shape = {2048, 40, avx512 ? ossl_rsaz_amm52x40_x1_ifma256 : ossl_rsaz_amm52x40_x1_avxifma256,
                avx512 ? ossl_extract_multiplier_2x40_win5 : ossl_extract_multiplier_2x40_win5_avx};
      return true;
    default:
      return false;
  }
}

// 64-bit words (little-endian order) to 52-bit digits and back; digits past the words are zero.
void ToDigits(BN_ULONG* digits, int digitCount, const BN_ULONG* words, int wordCount) {
  for (int i = 0; i < digitCount; ++i) {
    const int bit = i * kDigitBits, w = bit / 64, shift = bit % 64;
    uint64_t digit = w < wordCount ? words[w] >> shift : 0;
    if (shift > 64 - kDigitBits && w + 1 < wordCount) digit |= words[w + 1] << (64 - shift);
    digits[i] = digit & kDigitMask;
  }
}

void FromDigits(BN_ULONG* words, int wordCount, const BN_ULONG* digits, int digitCount) {
  for (int w = 0; w < wordCount; ++w) words[w] = 0;
  for (int i = 0; i < digitCount; ++i) {
    const int bit = i * kDigitBits, w = bit / 64, shift = bit % 64;
    if (w < wordCount) words[w] |= digits[i] << shift;
    if (shift > 64 - kDigitBits && w + 1 < wordCount) words[w + 1] |= digits[i] >> (64 - shift);
  }
}

// -m^-1 mod 2^64 for odd m (Newton's iteration doubles the correct low bits from 3).
BN_ULONG MontgomeryFactor(BN_ULONG m0) {
  BN_ULONG inverse = m0;
  for (int i = 0; i < 5; ++i) inverse *= 2 - m0 * inverse;
  return 0 - inverse;
}

// r = r - m when r >= m, without a branch on r (r < 2^(64 words)).
void ReduceOnce(BN_ULONG* r, const BN_ULONG* m, BN_ULONG* scratch, int words) {
  unsigned char borrow = 0;
  for (int i = 0; i < words; ++i) {
    const unsigned __int128 d = static_cast<unsigned __int128>(r[i]) - m[i] - borrow;
    scratch[i] = static_cast<BN_ULONG>(d);
    borrow = static_cast<unsigned char>((d >> 64) & 1);
  }
  const BN_ULONG keep = 0 - static_cast<BN_ULONG>(borrow);  // all ones when r < m
  for (int i = 0; i < words; ++i) r[i] = (r[i] & keep) | (scratch[i] & ~keep);
}

// The 5-bit window of `exponent` whose lowest bit is `bit` (the words carry one zero word past
// the top, so every window reads whole words).
int WindowAt(const BN_ULONG* exponent, int bit) {
  const int word = bit / 64, shift = bit % 64;
  BN_ULONG window = exponent[word] >> shift;
  if (shift > 64 - kWindowBits) window |= exponent[word + 1] << (64 - shift);
  return static_cast<int>(window & (kTableEntries - 1));
}

}  // namespace

bool IfmaAvailable() { return Avx512() || ossl_rsaz_avxifma_eligible() != 0; }

bool IfmaModExp(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX* ctx) {
  Shape shape;
  if (!IfmaAvailable() || !BN_is_odd(m) || !ShapeOf(BN_num_bits(m), &shape) || BN_is_negative(a) ||
      BN_is_negative(p) || BN_ucmp(a, m) >= 0 || BN_num_bits(p) > shape.bits) {
    return false;
  }
  const int words = shape.bits / 64, d = shape.digits;
  // One block for everything: a lane of the two-lane rows the table reader expects, the
  // exponent and the operands, aligned as the vector code loads them. Cleansed before it goes.
  const int lane2 = 2 * d;
  const size_t count = static_cast<size_t>(lane2) * (kTableEntries + 2) + 4 * d + 3 * (words + 1);
  const size_t bytes = count * sizeof(BN_ULONG) + 64;
  auto* block = static_cast<unsigned char*>(OPENSSL_zalloc(bytes));
  if (block == nullptr) return false;
  auto* at = reinterpret_cast<BN_ULONG*>(block + (64 - reinterpret_cast<uintptr_t>(block) % 64));
  BN_ULONG* table = at;                            // [32][2][d], lane 0 used
  BN_ULONG* y = table + lane2 * kTableEntries;     // [2][d]
  BN_ULONG* x = y + lane2;                         // [2][d]
  BN_ULONG* mDigits = x + lane2;                   // [d] each
  BN_ULONG* rr = mDigits + d;
  BN_ULONG* base = rr + d;
  BN_ULONG* one = base + d;
  BN_ULONG* exponent = one + d;                    // [words + 1], the last one zero
  BN_ULONG* mWords = exponent + words + 1;         // [words + 1]
  BN_ULONG* scratch = mWords + words + 1;          // [words + 1]

  bool ok = false;
  BN_CTX_start(ctx);
  // R = 2^(52 digits of the modulus and its two spare bits); RR = R^2 mod m enters the domain.
  const int rBits = kDigitBits * ((shape.bits + 2 + kDigitBits - 1) / kDigitBits);
  BIGNUM* rrNumber = BN_CTX_get(ctx);
  if (rrNumber != nullptr && BN_set_bit(rrNumber, 2 * rBits) && BN_mod(rrNumber, rrNumber, m, ctx) &&
      BN_bn2lebinpad(m, reinterpret_cast<unsigned char*>(mWords), words * 8) == words * 8 &&
      BN_bn2lebinpad(rrNumber, reinterpret_cast<unsigned char*>(scratch), words * 8) == words * 8 &&
      BN_bn2lebinpad(a, reinterpret_cast<unsigned char*>(x), words * 8) == words * 8 &&
      BN_bn2lebinpad(p, reinterpret_cast<unsigned char*>(exponent), words * 8) == words * 8) {
    const BN_ULONG k0 = MontgomeryFactor(mWords[0]);
    ToDigits(mDigits, d, mWords, words);
    ToDigits(rr, d, scratch, words);
    ToDigits(base, d, x, words);
    for (int i = 0; i < lane2; ++i) x[i] = 0;
    one[0] = 1;

    // table[i] = base^i in the domain.
    auto entry = [&](int i) { return table + i * lane2; };
    shape.amm(entry(0), one, rr, mDigits, k0);
    shape.amm(entry(1), base, rr, mDigits, k0);
    for (int i = 1; i < kTableEntries / 2; ++i) {
      shape.amm(entry(2 * i), entry(i), entry(i), mDigits, k0);
      shape.amm(entry(2 * i + 1), entry(2 * i), entry(1), mDigits, k0);
    }

    // Windows from the top: the first is the bits above the last multiple of five below n's size.
    int bit = shape.bits - shape.bits % kWindowBits;
    int window = WindowAt(exponent, bit);
    shape.extract(y, table, window, window);
    for (bit -= kWindowBits; bit >= 0; bit -= kWindowBits) {
      window = WindowAt(exponent, bit);
      shape.extract(x, table, window, window);
      for (int s = 0; s < kWindowBits; ++s) shape.amm(y, y, y, mDigits, k0);
      shape.amm(y, y, x, mDigits, k0);
    }
    // Out of the domain: a multiplication by 1, whose result is at most m (Gueron 2012). It is
    // m itself where the power is 0 mod m (m a prime power, never an RSA modulus): the masked
    // subtraction takes that to 0.
    shape.amm(x, y, one, mDigits, k0);
    FromDigits(scratch, words, x, d);
    ReduceOnce(scratch, mWords, y, words);
    ok = BN_lebin2bn(reinterpret_cast<const unsigned char*>(scratch), words * 8, r) != nullptr;
  }
  BN_CTX_end(ctx);
  OPENSSL_clear_free(block, bytes);
  return ok;
}

}  // namespace cm::ossl
#endif
