// Random numbers and primes for key generation, drawn from a caller's generator object.
//
// The big-number code takes its random bytes from a DrbgRandomSource, which draws every byte
// through RandomGenerate: each draw passes the service guard and the generator's own checks
// and health tests, and two generators that deliver the same stream give the same numbers.
// The routines follow OpenSSL's bnrand, bnrand_range, probable_prime and Miller-Rabin with the
// source passed explicitly instead of OpenSSL's global generator. RSA and EC key generation
// build on them.
#pragma once

#include <openssl/bn.h>

#include <cstdint>

#include "ferrolib.h"

namespace cm::random {

struct DrbgRandomSource;

// The source's operations. Each returns -1 when the source or its generator is absent.
struct RandomSourceMethods {
  int (*bytes)(DrbgRandomSource* source, uint8_t* buffer, int count);        // 1 or -1
  int (*pseudoBytes)(DrbgRandomSource* source, uint8_t* buffer, int count);  // as bytes
  int (*add)(DrbgRandomSource* source, const void* data, int length, double entropy);  // discards; 1
  int (*seed)(DrbgRandomSource* source, const void* data, int length);       // not offered: -1
  int (*status)(DrbgRandomSource* source);                                   // 1
  void (*cleanup)(DrbgRandomSource* source);                                 // zeroes the table
};

// Lives on the caller's stack for one generation.
struct DrbgRandomSource {
  CM_HANDLE drbg;
  RandomSourceMethods methods;
};

// A source over the generator object `drbg`.
DrbgRandomSource MakeDrbgRandomSource(CM_HANDLE drbg);

enum RandomDrawMode : int { kDrawBytes = 0, kDrawPseudoBytes = 1 };
inline constexpr int kTopAny = -1, kTopOne = 0, kTopTwo = 1;
inline constexpr int kBottomAny = 0, kBottomOdd = 1;

// The result word of a key generation that failed while it drew from `drbg`: CM_E_MODULE_ERROR
// if the module is now in its error state (a health test failed), else from the generator's
// reseed interval and counter: CM_E_RESEED_REQUIRED once the counter has reached the interval,
// CM_E_FAILED below it, CM_E_UNEXPECTED when they cannot be read. RSA and EC generation share it.
CM_RESULT KeyGenerationFailure(CM_HANDLE drbg);

// A random number of `bits` bits (top: kTopAny, kTopOne or kTopTwo bits forced to 1; bottom
// kBottomOdd makes it odd). 1 on success, 0 on failure.
int bnrand(int mode, BIGNUM* number, int bits, int top, int bottom, DrbgRandomSource* source);

// A number uniform in [0, range): at most 99 rejected draws, the 100th is a failure.
int bn_rand_range(int mode, BIGNUM* number, const BIGNUM* range, DrbgRandomSource* source);

// A random odd candidate of `bits` bits, top two bits set, that neither it nor it minus one
// has an odd prime factor up to 17863.
int probable_prime(BIGNUM* number, int bits, DrbgRandomSource* source);

// Miller-Rabin rounds for a number of `bits` bits.
int MillerRabinRounds(int bits);

// Miller-Rabin with `rounds` witnesses drawn from the source: 1 probable prime, 0 composite,
// -1 error. With trialDivision the odd small primes are tried first.
int MillerRabinTest(const BIGNUM* number, int rounds, bool trialDivision, DrbgRandomSource* source, BN_CTX* ctx);

// A probable prime of `bits` bits: sieved candidates until one passes Miller-Rabin.
int GeneratePrime(BIGNUM* prime, int bits, DrbgRandomSource* source, BN_CTX* ctx);

}  // namespace cm::random
