// Arithmetic modulo the curves' primes in fixed width, for the scalar multiplications of
// ec_scalar_mul.cpp. Every operation runs the same instructions and touches the same memory
// whatever the values: no branch, index or early exit depends on an operand, selections are
// made with masks, and a reduction always computes both candidates. One template serves the
// three primes (3, 4 and 6 limbs of 64 bits): Montgomery multiplication with 128-bit products
// (product scanning over a three-word sum; for P-384's prime the reduction steps follow the
// prime's form instead of multiplying), elements kept in Montgomery form and fully reduced
// (below p).
//
// The constants of a field (Montgomery's -p^-1 mod 2^64, R mod p, R^2 mod p) are computed by
// the compiler from p alone, so every one of them follows from the published prime.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// a + b + carry and a - b - borrow with the carry or borrow out (0 or 1): the processor's carry
// chain at run time (adc, sbb), 128-bit sums when the compiler computes a constant.
[[gnu::always_inline]] constexpr Word AddWithCarry(Word a, Word b, Word carry, Word& carryOut) {
  if (std::is_constant_evaluated()) {
    const DoubleWord s = DoubleWord{a} + b + carry;
    carryOut = static_cast<Word>(s >> 64);
    return static_cast<Word>(s);
  }
  unsigned long long r;
  carryOut = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &r);
  return r;
}

[[gnu::always_inline]] constexpr Word SubtractWithBorrow(Word a, Word b, Word borrow, Word& borrowOut) {
  if (std::is_constant_evaluated()) {
    const DoubleWord d = DoubleWord{a} - b - borrow;
    borrowOut = static_cast<Word>(d >> 64) & 1;
    return static_cast<Word>(d);
  }
  unsigned long long r;
  borrowOut = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &r);
  return r;
}

// The running sum of product scanning, three words: (c0, c1, c2) += a * b.
struct Accumulator {
  Word c0, c1, c2;

  [[gnu::always_inline]] constexpr void MultiplyAdd(Word a, Word b) {
    if (std::is_constant_evaluated()) {
      const DoubleWord product = DoubleWord{a} * b;
      Word carry;
      c0 = AddWithCarry(c0, static_cast<Word>(product), 0, carry);
      c1 = AddWithCarry(c1, static_cast<Word>(product >> 64), carry, carry);
      c2 += carry;
      return;
    }
    Word high;
    __asm__("mulq %[b]\n\t"
            "addq %%rax, %[c0]\n\t"
            "adcq %%rdx, %[c1]\n\t"
            "adcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(a), "=&d"(high)
            : [b] "rm"(b)
            : "cc");
  }

  // (c0, c1, c2) += 2 * a * b: a cross term of a square.
  [[gnu::always_inline]] constexpr void MultiplyAddTwice(Word a, Word b) {
    if (std::is_constant_evaluated()) {
      MultiplyAdd(a, b);
      MultiplyAdd(a, b);
      return;
    }
    Word high;
    __asm__("mulq %[b]\n\t"
            "addq %%rax, %[c0]\n\t"
            "adcq %%rdx, %[c1]\n\t"
            "adcq $0, %[c2]\n\t"
            "addq %%rax, %[c0]\n\t"
            "adcq %%rdx, %[c1]\n\t"
            "adcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(a), "=&d"(high)
            : [b] "rm"(b)
            : "cc");
  }

  // The low word leaves; the others move down.
  [[gnu::always_inline]] constexpr Word Shift() {
    const Word low = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return low;
  }
};

// r = a - b over N limbs; returns the borrow (0 or 1).
template <size_t N>
[[gnu::always_inline]] constexpr Word SubtractLimbs(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
  Word borrow = 0;
#pragma GCC unroll 8
  for (size_t i = 0; i < N; ++i) r.w[i] = SubtractWithBorrow(a.w[i], b.w[i], borrow, borrow);
  return borrow;
}

// r = mask ? a : b, for masks of all ones or zero.
template <size_t N>
[[gnu::always_inline]] constexpr void Select(Limbs<N>& r, Word mask, const Limbs<N>& a, const Limbs<N>& b) {
#pragma GCC unroll 8
  for (size_t i = 0; i < N; ++i) r.w[i] = (a.w[i] & mask) | (b.w[i] & ~mask);
}

template <size_t N>
class PrimeField {
 public:
  using Element = Limbs<N>;

  constexpr explicit PrimeField(const Limbs<N>& prime)
      : p(prime), n0(NegatedInverse(prime.w[0])), nistP384(IsNistP384(prime)), one{}, r2{} {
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
  bool nistP384;  // p = 2^384 - 2^128 - 2^96 + 2^32 - 1: Multiply reduces by its form
  Element one;    // 1 in Montgomery form: R mod p
  Element r2;     // R^2 mod p, which takes a number into Montgomery form

  // a + b mod p, both below p.
  [[gnu::always_inline]] constexpr Element Add(const Element& a, const Element& b) const {
    Element sum, reduced;
    Word carry = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) sum.w[i] = AddWithCarry(a.w[i], b.w[i], carry, carry);
    const Word borrow = SubtractLimbs(reduced, sum, p);
    // Keep the sum only when it was below p: no carry out and a borrow from the subtraction.
    Select(reduced, Mask(borrow & (carry ^ 1)), sum, reduced);
    return reduced;
  }

  // a - b mod p, both below p.
  [[gnu::always_inline]] constexpr Element Subtract(const Element& a, const Element& b) const {
    Element difference;
    const Word mask = Mask(SubtractLimbs(difference, a, b));
    Word carry = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) difference.w[i] = AddWithCarry(difference.w[i], p.w[i] & mask, carry, carry);
    return difference;
  }

  // -a when mask is all ones, a when it is zero (0 stays 0).
  [[gnu::always_inline]] constexpr Element NegateIf(const Element& a, Word mask) const {
    Element negated = Subtract(Element{}, a), r;
    Select(r, mask, negated, a);
    return r;
  }

  // a * b * R^-1 mod p, both below p. Product scanning with the reduction interleaved (Koc,
  // Acar and Kaliski's FIPS method): column k of the result sums a_j * b_(k-j) and m_j * p_(k-j),
  // and each of the low N columns chooses its m so that the column becomes zero. The result is
  // below 2p, so one subtraction finishes it.
  constexpr Element Multiply(const Element& a, const Element& b) const {
    if constexpr (N == 6) {
      if (nistP384) return MultiplyNistP384<false>(a, b);
    }
    Word m[N] = {};
    Element value{};
    Accumulator t{0, 0, 0};
#pragma GCC unroll 8
    for (size_t k = 0; k < N; ++k) {
#pragma GCC unroll 8
      for (size_t j = 0; j < k; ++j) {
        t.MultiplyAdd(a.w[j], b.w[k - j]);
        t.MultiplyAdd(m[j], p.w[k - j]);
      }
      t.MultiplyAdd(a.w[k], b.w[0]);
      m[k] = t.c0 * n0;
      t.MultiplyAdd(m[k], p.w[0]);
      t.Shift();
    }
#pragma GCC unroll 8
    for (size_t k = N; k < 2 * N - 1; ++k) {
#pragma GCC unroll 8
      for (size_t j = k - N + 1; j < N; ++j) {
        t.MultiplyAdd(a.w[j], b.w[k - j]);
        t.MultiplyAdd(m[j], p.w[k - j]);
      }
      value.w[k - N] = t.Shift();
    }
    value.w[N - 1] = t.Shift();
    const Word carry = t.c0;
    Element reduced;
    const Word borrow = SubtractLimbs(reduced, value, p);
    // value + 2^(64N) * carry is below 2p: keep the value when it was below p.
    Select(reduced, Mask(borrow & (carry ^ 1)), value, reduced);
    return reduced;
  }

  // The same product for P-384's prime: a * b by product scanning, then the word-by-word
  // Montgomery steps, each of which adds m * p for the m that clears the lowest word. With
  // p_0 = 2^32 - 1 that m is t_i * (2^32 + 1), and m * p = m*2^384 + m*2^32 - m*2^128 - m*2^96 - m
  // is a few shifted words: no multiplication. The running value stays below 2^769 (13 words);
  // the result, below 2p, is finished by one subtraction.
  // A square takes each cross term once, doubled.
  template <bool kSquare>
  constexpr Element MultiplyNistP384(const Element& a, const Element& b) const {
    constexpr size_t kWords = 2 * N + 1;
    Word t[kWords] = {};
    Accumulator product{0, 0, 0};
#pragma GCC unroll 12
    for (size_t k = 0; k < 2 * N - 1; ++k) {
      if constexpr (kSquare) {
#pragma GCC unroll 8
        for (size_t j = k < N ? 0 : k - N + 1; 2 * j < k; ++j) product.MultiplyAddTwice(a.w[j], a.w[k - j]);
        if (k % 2 == 0) product.MultiplyAdd(a.w[k / 2], a.w[k / 2]);
      } else {
        const size_t end = k < N ? k + 1 : N;
#pragma GCC unroll 8
        for (size_t j = k < N ? 0 : k - N + 1; j < end; ++j) product.MultiplyAdd(a.w[j], b.w[k - j]);
      }
      t[k] = product.Shift();
    }
    t[2 * N - 1] = product.c0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Word m = t[i] + (t[i] << 32), low = m << 32, high = m >> 32;
      // d = m*2^384 + m*2^32 - (m*2^128 + m*2^96 + m), which is not negative: seven words.
      Word carry, borrow;
      const Word word2 = AddWithCarry(high, m, 0, carry);  // of m*2^128 + m*2^96
      Word d[7];
      d[0] = SubtractWithBorrow(low, m, 0, borrow);
      d[1] = SubtractWithBorrow(high, low, borrow, borrow);
      d[2] = SubtractWithBorrow(0, word2, borrow, borrow);
      d[3] = SubtractWithBorrow(0, carry, borrow, borrow);
      d[4] = SubtractWithBorrow(0, 0, borrow, borrow);
      d[5] = SubtractWithBorrow(0, 0, borrow, borrow);
      d[6] = m - borrow;
      carry = 0;
#pragma GCC unroll 8
      for (size_t j = 0; j < 7; ++j) t[i + j] = AddWithCarry(t[i + j], d[j], carry, carry);
#pragma GCC unroll 8
      for (size_t j = i + 7; j < kWords; ++j) t[j] = AddWithCarry(t[j], 0, carry, carry);
    }
    Element value, reduced;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) value.w[i] = t[N + i];
    const Word borrow = SubtractLimbs(reduced, value, p);
    Select(reduced, Mask(borrow & (t[2 * N] ^ 1)), value, reduced);
    return reduced;
  }

  constexpr Element Square(const Element& a) const {
    if constexpr (N == 6) {
      if (nistP384) return MultiplyNistP384<true>(a, a);
    }
    return Multiply(a, a);
  }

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
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) any |= a.w[i];
    return MaskIfZero(any);
  }

 private:
  static constexpr Word Mask(Word bit) { return Word{0} - bit; }

  static constexpr bool IsNistP384(const Limbs<N>& prime) {
    constexpr Word kP384[6] = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                               0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
    if (N != 6) return false;
    for (size_t i = 0; i < N; ++i) {
      if (prime.w[i] != kP384[i]) return false;
    }
    return true;
  }

  // Newton's iteration doubles the correct low bits from 3 (x = a for an odd a) to 96.
  static constexpr Word NegatedInverse(Word a) {
    Word x = a;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return Word{0} - x;
  }
};

}  // namespace cm::ec
