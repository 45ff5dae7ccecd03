// Random numbers and primes for key generation, drawn from a caller's generator object.
//
// The big-number code takes its random bytes from a RandomDraw over the caller's generator:
// each draw runs the generator's own checks, health test and continuous test, and its result
// word is kept, so that a failed generation reports why. Two generators that deliver the same
// stream give the same numbers. The routines follow OpenSSL's bnrand, bnrand_range,
// probable_prime and Miller-Rabin with the draw passed explicitly instead of OpenSSL's global
// generator. RSA and EC key generation build on them.
#pragma once

#include <openssl/bn.h>

#include <cstdint>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::random {

// The draws of one key generation from the caller's generator `drbg`; lives on the generating
// call's stack.
class RandomDraw {
 public:
  explicit RandomDraw(CM_HANDLE drbg) : drbg_(drbg) {}

  // Fills `out`; false when the generator refused (its word is kept, the first one only).
  bool Bytes(core::MutableByteSpan out);

  // The word a key generation that failed reports: CM_E_MODULE_ERROR once the module is in its
  // error state (a health test failed); CM_E_RESEED_REQUIRED when the generator needs a reseed;
  // CM_E_UNEXPECTED when `drbg` is no generator; otherwise CM_E_FAILED (a library step failed,
  // or the generator refused for another reason).
  CM_RESULT Failure() const;

 private:
  CM_HANDLE drbg_;
  CM_RESULT refused_ = CM_OK;
};

inline constexpr int kTopAny = -1, kTopOne = 0, kTopTwo = 1;
inline constexpr int kBottomAny = 0, kBottomOdd = 1;

// A random number of `bits` bits (top: kTopAny, kTopOne or kTopTwo bits forced to 1; bottom
// kBottomOdd makes it odd). 1 on success, 0 on failure.
int bnrand(BIGNUM* number, int bits, int top, int bottom, RandomDraw& draw);

// A number uniform in [0, range): at most 99 rejected draws, the 100th is a failure.
int bn_rand_range(BIGNUM* number, const BIGNUM* range, RandomDraw& draw);

// A random odd candidate of `bits` bits, top two bits set, that neither it nor it minus one
// has an odd prime factor up to 17863.
int probable_prime(BIGNUM* number, int bits, RandomDraw& draw);

// Miller-Rabin rounds for a number of `bits` bits.
int MillerRabinRounds(int bits);

// Miller-Rabin with `rounds` witnesses drawn from the source: 1 probable prime, 0 composite,
// -1 error. With trialDivision the odd small primes are tried first.
int MillerRabinTest(const BIGNUM* number, int rounds, bool trialDivision, RandomDraw& draw, BN_CTX* ctx);

// A probable prime of `bits` bits: sieved candidates until one passes Miller-Rabin.
int GeneratePrime(BIGNUM* prime, int bits, RandomDraw& draw, BN_CTX* ctx);

}  // namespace cm::random
