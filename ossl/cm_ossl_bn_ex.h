// Random numbers and primes for key generation, drawn from a caller's generator object.
//
// The big-number code takes its random bytes from a RandomSource over the caller's generator:
// each draw runs the generator's own checks, health test and continuous test, and its result
// word is kept, so that a failed generation reports why. Two generators that deliver the same
// stream give the same numbers. The routines follow OpenSSL's bnrand, bnrand_range,
// probable_prime and Miller-Rabin with the draw passed explicitly instead of OpenSSL's global
// generator. RSA and EC key generation build on them.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "ferrolib.h"

struct bignum_st;   // OpenSSL's BIGNUM
struct bignum_ctx;  // OpenSSL's BN_CTX

namespace cm::ossl {


// Where the routines draw their random bytes: the caller's generator object (random/
// RandomDraw), which keeps the generator's own result word when it refuses.
class RandomSource {
 public:
  // Fills `out`; false when the generator refused.
  virtual bool Bytes(core::MutableByteSpan out) = 0;

 protected:
  ~RandomSource() = default;
};

inline constexpr int kTopAny = -1, kTopOne = 0, kTopTwo = 1;
inline constexpr int kBottomAny = 0, kBottomOdd = 1;

// A random number of `bits` bits (top: kTopAny, kTopOne or kTopTwo bits forced to 1; bottom
// kBottomOdd makes it odd). 1 on success, 0 on failure.
int bnrand(::bignum_st* number, int bits, int top, int bottom, RandomSource& draw);

// A number uniform in [0, range): at most 99 rejected draws, the 100th is a failure.
int bn_rand_range(::bignum_st* number, const ::bignum_st* range, RandomSource& draw);

// A random odd candidate of `bits` bits, top two bits set, that neither it nor it minus one
// has an odd prime factor up to 17863.
int probable_prime(::bignum_st* number, int bits, RandomSource& draw);

// Miller-Rabin rounds for a number of `bits` bits.
int MillerRabinRounds(int bits);

// Miller-Rabin with `rounds` witnesses drawn from the source: 1 probable prime, 0 composite,
// -1 error. With trialDivision the odd small primes are tried first.
int MillerRabinTest(const ::bignum_st* number, int rounds, bool trialDivision, RandomSource& draw, ::bignum_ctx* ctx);

// A probable prime of `bits` bits: sieved candidates until one passes Miller-Rabin.
int GeneratePrime(::bignum_st* prime, int bits, RandomSource& draw, ::bignum_ctx* ctx);

}  // namespace cm::ossl
