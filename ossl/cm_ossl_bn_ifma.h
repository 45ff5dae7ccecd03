// Modular exponentiation on the processor's 52-bit multiply-add (IFMA), one exponent at a time.
// User mode only: the kernel build masks the wide registers and defines neither function.
#pragma once

struct bignum_st;     // OpenSSL's Number
struct bignum_ctx;    // OpenSSL's scratch

namespace cm::ossl {

// Whether IfmaModExp runs on this processor (AVX-512 IFMA or AVX-IFMA).
bool IfmaAvailable();

// r = a^p mod m in constant time over p and a, for m odd of exactly 1024, 1536 or 2048 bits,
// a < m and p no longer than m. False when the operands are outside that (nothing computed) or
// the library refuses; the caller then takes another path.
bool IfmaModExp(bignum_st* r, const bignum_st* a, const bignum_st* p, const bignum_st* m, bignum_ctx* ctx);

}  // namespace cm::ossl
