// Arithmetic modulo the curves' primes in fixed width, for the scalar multiplications of
// ec_scalar_mul.cpp. Every operation runs the same instructions and touches the same memory
// whatever the values: no branch, index or early exit depends on an operand, selections are
// made with masks, and a reduction always computes both candidates. One template serves the
// three primes (3, 4 and 6 limbs of 64 bits): Montgomery multiplication (CIOS) with 128-bit
// products, elements kept in Montgomery form and fully reduced (below p).
//
// The constants of a field (Montgomery's -p^-1 mod 2^64, R mod p, R^2 mod p) are computed by
// the compiler from p alone, so every one of them follows from the published prime.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cm::ec {

using Word = uint64_t;
using DoubleWord = unsigned __int128;

// Least significant limb first.
template <size_t N>
struct Limbs {
  Word w[N];
};

// Hides a value from the optimiser, so that mask arithmetic stays arithmetic and is not
// turned back into a branch.
inline Word Opaque(Word x) {
  __asm__("" : "+r"(x));
  return x;
}

// All ones when x is zero, else zero; x below 2^63.
constexpr Word MaskIfZeroSmall(Word x) { return Word{0} - ((x - 1) >> 63); }

// All ones when x is zero, else zero; any x.
constexpr Word MaskIfZero(Word x) { return Word{0} - (((x | (Word{0} - x)) >> 63) ^ 1); }

// A big-endian hex string of at most 16 * N digits, for the curves' published constants.
template <size_t N>
constexpr Limbs<N> ParseHex(const char* hex) {
  Limbs<N> r{};
  size_t length = 0;
  while (hex[length] != 0) ++length;
  for (size_t i = 0; i < length; ++i) {
    const char c = hex[length - 1 - i];
    const Word digit = c >= '0' && c <= '9' ? Word(c - '0') : c >= 'a' && c <= 'f' ? Word(c - 'a' + 10) : Word(c - 'A' + 10);
    r.w[i / 16] |= digit << (4 * (i % 16));
  }
  return r;
}

// r = a - b over N limbs; returns the borrow (0 or 1).
template <size_t N>
constexpr Word SubtractLimbs(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
  Word borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    const DoubleWord d = DoubleWord{a.w[i]} - b.w[i] - borrow;
    r.w[i] = static_cast<Word>(d);
    borrow = static_cast<Word>(d >> 64) & 1;
  }
  return borrow;
}

// r = mask ? a : b, for masks of all ones or zero.
template <size_t N>
constexpr void Select(Limbs<N>& r, Word mask, const Limbs<N>& a, const Limbs<N>& b) {
  for (size_t i = 0; i < N; ++i) r.w[i] = (a.w[i] & mask) | (b.w[i] & ~mask);
}

template <size_t N>
class PrimeField {
 public:
  using Element = Limbs<N>;

  constexpr explicit PrimeField(const Limbs<N>& prime) : p(prime), n0(NegatedInverse(prime.w[0])), one{}, r2{} {
    // 2^(64N) mod p and 2^(128N) mod p by doubling 1; the subtraction inside Add keeps every
    // step below p, also for a p shorter than its limbs (secp224k1).
    Element x{};
    x.w[0] = 1;
    for (size_t i = 0; i < 64 * N; ++i) x = Add(x, x);
    one = x;
    for (size_t i = 0; i < 64 * N; ++i) x = Add(x, x);
    r2 = x;
  }

  Limbs<N> p;
  Word n0;        // -p^-1 mod 2^64
  Element one;    // 1 in Montgomery form: R mod p
  Element r2;     // R^2 mod p, which takes a number into Montgomery form

  // a + b mod p, both below p.
  constexpr Element Add(const Element& a, const Element& b) const {
    Element sum, reduced;
    Word carry = 0;
    for (size_t i = 0; i < N; ++i) {
      const DoubleWord s = DoubleWord{a.w[i]} + b.w[i] + carry;
      sum.w[i] = static_cast<Word>(s);
      carry = static_cast<Word>(s >> 64);
    }
    const Word borrow = SubtractLimbs(reduced, sum, p);
    // Keep the sum only when it was below p: no carry out and a borrow from the subtraction.
    Select(reduced, Mask(borrow & (carry ^ 1)), sum, reduced);
    return reduced;
  }

  // a - b mod p, both below p.
  constexpr Element Subtract(const Element& a, const Element& b) const {
    Element difference;
    const Word mask = Mask(SubtractLimbs(difference, a, b));
    Word carry = 0;
    for (size_t i = 0; i < N; ++i) {
      const DoubleWord s = DoubleWord{difference.w[i]} + (p.w[i] & mask) + carry;
      difference.w[i] = static_cast<Word>(s);
      carry = static_cast<Word>(s >> 64);
    }
    return difference;
  }

  // -a when mask is all ones, a when it is zero (0 stays 0).
  constexpr Element NegateIf(const Element& a, Word mask) const {
    Element negated = Subtract(Element{}, a), r;
    Select(r, mask, negated, a);
    return r;
  }

  // a * b * R^-1 mod p, both below p (CIOS: one row of the product and one of the reduction per
  // limb of b; the running value stays below 2p, so one subtraction finishes it).
  constexpr Element Multiply(const Element& a, const Element& b) const {
    Word t[N + 2] = {};
    for (size_t i = 0; i < N; ++i) {
      DoubleWord c = 0;
      for (size_t j = 0; j < N; ++j) {
        c = DoubleWord{a.w[j]} * b.w[i] + t[j] + (c >> 64);
        t[j] = static_cast<Word>(c);
      }
      c = DoubleWord{t[N]} + (c >> 64);
      t[N] = static_cast<Word>(c);
      t[N + 1] = static_cast<Word>(c >> 64);
      const Word m = t[0] * n0;
      c = DoubleWord{m} * p.w[0] + t[0];
      for (size_t j = 1; j < N; ++j) {
        c = DoubleWord{m} * p.w[j] + t[j] + (c >> 64);
        t[j - 1] = static_cast<Word>(c);
      }
      c = DoubleWord{t[N]} + (c >> 64);
      t[N - 1] = static_cast<Word>(c);
      t[N] = t[N + 1] + static_cast<Word>(c >> 64);
    }
    Element value, reduced;
    for (size_t i = 0; i < N; ++i) value.w[i] = t[i];
    const Word borrow = SubtractLimbs(reduced, value, p);
    // value + 2^(64N) * t[N] is below 2p: keep the value when it was below p.
    Select(reduced, Mask(borrow & (t[N] ^ 1)), value, reduced);
    return reduced;
  }

  constexpr Element Square(const Element& a) const { return Multiply(a, a); }

  // A number below p into Montgomery form, and back.
  constexpr Element ToMontgomery(const Limbs<N>& a) const { return Multiply(a, r2); }
  constexpr Limbs<N> FromMontgomery(const Element& a) const {
    Element plainOne{};
    plainOne.w[0] = 1;
    return Multiply(a, plainOne);
  }

  // a^(p-2) = a^-1 (0 for 0), by a fixed exponentiation: the exponent is the public prime, so
  // its 4-bit windows may steer the loop; the base's value never does.
  constexpr Element Invert(const Element& a) const {
    Limbs<N> e = p;
    e.w[0] -= 2;  // p is odd and above 2: no borrow
    Element powers[16];
    powers[0] = one;
    for (size_t i = 1; i < 16; ++i) powers[i] = Multiply(powers[i - 1], a);
    Element r = one;
    for (size_t i = 16 * N; i-- > 0;) {
      for (int s = 0; s < 4; ++s) r = Square(r);
      const Word window = (e.w[i / 16] >> (4 * (i % 16))) & 15;
      if (window != 0) r = Multiply(r, powers[window]);
    }
    return r;
  }

  // All ones when a is zero.
  constexpr Word IsZero(const Element& a) const {
    Word any = 0;
    for (size_t i = 0; i < N; ++i) any |= a.w[i];
    return MaskIfZero(any);
  }

 private:
  static constexpr Word Mask(Word bit) { return Word{0} - bit; }

  // Newton's iteration doubles the correct low bits from 3 (x = a for an odd a) to 96.
  static constexpr Word NegatedInverse(Word a) {
    Word x = a;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return Word{0} - x;
  }
};

}  // namespace cm::ec
