/*
 * Builds random big numbers from a caller's RandomSource and searches for primes with them. bnrand
 * turns a draw of whole bytes into a number of exactly the asked length. bn_rand_range and the
 * Miller-Rabin witnesses rest on bnrand. probable_prime sieves candidates against a table of small
 * primes built at compile time. GeneratePrime alternates that sieve with MillerRabinTest until a
 * candidate passes. Every routine returns 0 (or -1 for the test) as soon as a draw or an OpenSSL
 * call fails.
 */
#include "ossl/cm_ossl_bn_ex.h"

#include <openssl/bn.h>

#include <array>
#include <cstring>

#include "core/module_memory.h"

namespace cm::ossl {
namespace {

// The first 2048 primes, 2 to 17863; the sieve uses the odd ones.
constexpr size_t kSmallPrimeCount = 2048;
// Trial division by the primes found so far, stopping at the square root, all at compile time; the
// static_assert checks that the last entry lands on 17863.
constexpr std::array<uint16_t, kSmallPrimeCount> SmallPrimes() {
  std::array<uint16_t, kSmallPrimeCount> primes{};
  size_t count = 0;
  for (uint32_t candidate = 2; count < kSmallPrimeCount; ++candidate) {
    bool prime = true;
    for (size_t i = 0; i < count && uint32_t{primes[i]} * primes[i] <= candidate; ++i) {
      if (candidate % primes[i] == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes[count++] = static_cast<uint16_t>(candidate);
  }
  return primes;
}
constexpr std::array<uint16_t, kSmallPrimeCount> kSmallPrimes = SmallPrimes();
static_assert(kSmallPrimes[kSmallPrimeCount - 1] == 17863);

}  // namespace

int bnrand(BIGNUM* number, int bits, int top, int bottom, RandomSource& draw) {
  // Two forced top bits cannot fit in a 1-bit number.
  if (number == nullptr || bits < 0 || (bits == 1 && top > 0)) return 0;
  if (bits == 0) {
    BN_zero(number);
    return 1;
  }
  // Big-endian bytes: `bit` is the top bit's place in buffer[0]. For bits = 12: 2 bytes, bit 3.
  const int bytes = (bits + 7) / 8;
  const int bit = (bits - 1) % 8;
  core::ModuleBuffer work(static_cast<size_t>(bytes));
  uint8_t* buffer = work.data();
  if (buffer == nullptr) return 0;
  bool ok = draw.Bytes(work.span());
  if (ok) {
    if (top >= 0) {
      if (top == kTopTwo) {
        // With bit 0 the second forced bit is the top of the next byte (bits = 9: buffer[0] = 1,
        // buffer[1] |= 0x80).
        if (bit == 0) {
          buffer[0] = 1;
          buffer[1] |= 0x80;
        } else {
          buffer[0] |= static_cast<uint8_t>(3 << (bit - 1));
        }
      } else {
        buffer[0] |= static_cast<uint8_t>(1 << bit);
      }
    }
    // Clears the draw's bits above the length: bit 3 keeps 0x0f.
    buffer[0] &= static_cast<uint8_t>(~(0xff << (bit + 1)));
    if (bottom == kBottomOdd) buffer[bytes - 1] |= 1;
    ok = BN_bin2bn(buffer, bytes, number) != nullptr;
  }
  return ok ? 1 : 0;
}

int bn_rand_range(BIGNUM* number, const BIGNUM* range, RandomSource& draw) {
  if (number == nullptr || range == nullptr || BN_is_negative(range) || BN_is_zero(range)) return 0;
  const int n = BN_num_bits(range);
  // A range of 1 leaves only 0.
  if (n == 1) {
    BN_zero(number);
    return 1;
  }
  constexpr int kDraws = 100;  // 99 rejected draws are allowed; the 100th ends with an error
  // The range then lies below 1.25 * 2^(n-1), so 3 * range fits in n + 1 bits. Up to two
  // subtractions fold [0, 3 * range) onto [0, range) evenly. For range = 8: draws 0..23 are kept,
  // and 24..31 stay at 16..23 and are drawn again.
  if (!BN_is_bit_set(range, n - 2) && !BN_is_bit_set(range, n - 3)) {
    // range = 100..._2, so 3 * range is one bit longer: reduce a draw of n + 1 bits.
    for (int count = kDraws;;) {
      if (!bnrand(number, n + 1, kTopAny, kBottomAny, draw)) return 0;
      if (BN_cmp(number, range) >= 0 && !BN_sub(number, number, range)) return 0;
      if (BN_cmp(number, range) >= 0 && !BN_sub(number, number, range)) return 0;
      // The count is taken before the check, so the 100th draw fails even when it falls in range.
      if (--count == 0) return 0;
      if (BN_cmp(number, range) < 0) return 1;
    }
  }
  for (int count = kDraws;;) {
    if (!bnrand(number, n, kTopAny, kBottomAny, draw)) return 0;
    if (--count == 0) return 0;
    if (BN_cmp(number, range) < 0) return 1;
  }
}

int probable_prime(BIGNUM* number, int bits, RandomSource& draw) {
  // r mod p for every small prime (each below its prime, below 2^16): the candidate in another
  // form, so wiped when freed; in module memory, as 4 KiB is too much for a kernel stack.
  core::ModuleBuffer memory(kSmallPrimeCount * sizeof(uint16_t));
  if (memory.data() == nullptr) return 0;
  auto* residues = reinterpret_cast<uint16_t*>(memory.data());
  // Every delta is stepped in a word: r + delta must stay within BN_ULONG.
  const BN_ULONG maxDelta = static_cast<BN_ULONG>(-1) - kSmallPrimes[kSmallPrimeCount - 1];
  for (;;) {
    if (!bnrand(number, bits, kTopTwo, kBottomOdd, draw)) return 0;
    // Index 0 is the prime 2, skipped because candidates are odd.
    for (size_t i = 1; i < kSmallPrimeCount; ++i) {
      const BN_ULONG residue = BN_mod_word(number, kSmallPrimes[i]);
      // BN_mod_word's error value.
      if (residue == static_cast<BN_ULONG>(-1)) return 0;
      residues[i] = static_cast<uint16_t>(residue);
    }
    // Neither r + delta nor r + delta - 1 may have a small odd factor.
    BN_ULONG delta = 0;
    bool found = false;
    while (!found && delta <= maxDelta) {
      found = true;
      for (size_t i = 1; i < kSmallPrimeCount; ++i) {
        // A remainder of 0 means p divides the candidate; 1 means p divides the candidate minus
        // one. Stepping by 2 keeps the candidate odd. Past maxDelta a fresh candidate is drawn.
        if ((residues[i] + delta) % kSmallPrimes[i] <= 1) {
          delta += 2;
          found = false;
          break;
        }
      }
    }
    if (found) return BN_add_word(number, delta);
  }
}

// Fewer rounds as numbers grow: 1024 bits gives 5 and 54 bits gives 34.
int MillerRabinRounds(int bits) {
  if (bits >= 3747) return 3;
  if (bits >= 1345) return 4;
  if (bits >= 476) return 5;
  if (bits >= 400) return 6;
  if (bits >= 347) return 7;
  if (bits >= 308) return 8;
  if (bits >= 55) return 27;
  return 34;
}

int MillerRabinTest(const BIGNUM* a, int rounds, bool trialDivision, RandomSource& draw, BN_CTX* ctx) {
  if (BN_cmp(a, BN_value_one()) <= 0) return 0;
  if (!BN_is_odd(a)) return BN_is_word(a, 2) ? 1 : 0;
  if (trialDivision) {
    for (size_t i = 1; i < kSmallPrimeCount; ++i) {
      const BN_ULONG residue = BN_mod_word(a, kSmallPrimes[i]);
      if (residue == static_cast<BN_ULONG>(-1)) return -1;
      // A zero remainder is composite unless `a` is that small prime itself.
      if (residue == 0) return BN_is_word(a, kSmallPrimes[i]) ? 1 : 0;
    }
  }
  int result = -1;
  BN_CTX_start(ctx);
  BIGNUM* aMinusOne = BN_CTX_get(ctx);
  BIGNUM* odd = BN_CTX_get(ctx);
  BIGNUM* witness = BN_CTX_get(ctx);
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  // Once one BN_CTX_get fails, OpenSSL's later calls fail too, so checking `witness` covers all
  // three.
  if (witness != nullptr && mont != nullptr && BN_copy(aMinusOne, a) != nullptr && BN_sub_word(aMinusOne, 1) &&
      BN_MONT_CTX_set(mont, a, ctx)) {
    // a - 1 = 2^s * odd
    int s = 1;
    while (!BN_is_bit_set(aMinusOne, s)) ++s;
    if (BN_rshift(odd, aMinusOne, s)) {
      result = 1;
      for (int round = 0; round < rounds && result == 1; ++round) {
        // Witnesses are uniform in [1, a - 1].
        if (!bn_rand_range(witness, aMinusOne, draw) || !BN_add_word(witness, 1) ||
            !BN_mod_exp_mont(witness, witness, odd, a, ctx, mont)) {
          result = -1;
          break;
        }
        if (BN_is_one(witness) || BN_cmp(witness, aMinusOne) == 0) continue;
        bool probablePrime = false;
        // Up to s - 1 squarings. Reaching a - 1 passes the round; ending on anything else marks
        // `a` composite.
        for (int j = 1; j < s && !probablePrime; ++j) {
          if (!BN_mod_mul(witness, witness, witness, a, ctx)) {
            result = -1;
            break;
          }
          if (BN_is_one(witness)) break;  // a non-trivial square root of 1: composite
          probablePrime = BN_cmp(witness, aMinusOne) == 0;
        }
        if (result == 1 && !probablePrime) result = 0;
      }
    }
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_end(ctx);
  return result;
}

int GeneratePrime(BIGNUM* prime, int bits, RandomSource& draw, BN_CTX* ctx) {
  const int rounds = MillerRabinRounds(bits);
  for (;;) {
    if (!probable_prime(prime, bits, draw)) return 0;
    // No trial division here: probable_prime has already sieved the candidate.
    const int test = MillerRabinTest(prime, rounds, false, draw, ctx);
    if (test < 0) return 0;
    if (test == 1) return 1;
  }
}

}  // namespace cm::ossl
