// The secret-dependent part of the EC family, in the module's own constant-time code: d * Q for
// ECDH and d * G for key generation on the three curves. OpenSSL keeps what is public (the
// curve parameters, decoding and validating a peer's point, encoding the public point); the
// scalar, every value derived from it, and the shared secret stay here.
//
// What the time and the memory accesses of a multiplication depend on: the curve and the
// number of words the scalar is stored in (its length, which the key's import already shows),
// never the scalar's bits. The scalar is reduced mod n bit by bit, recoded into signed 5-bit
// windows with masks, and each window's multiple is picked by reading every table entry. The
// additions are the complete projective formulas of Renes, Costello and Batina (EUROCRYPT
// 2016), which hold for every pair of points, doubling and the point at infinity included; a
// window's doublings run in Jacobian coordinates, whose formulas have no exception on curves
// of prime order. No case is told apart. Z is inverted by a fixed exponentiation (Fermat).
//
// Every stack temporary that held a scalar-derived value is wiped before a call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cm::ec {

// A private scalar as its storage holds it: 64-bit words, least significant first. Any
// length and any value (an imported scalar is not range-checked): the product is that of the
// scalar mod n.
using ScalarWords = std::span<const uint64_t>;

// x(d * P) as the curve's L big-endian bytes into `x`, for P given by its affine coordinates
// (L big-endian bytes each, a point of the curve as OpenSSL's decoding has checked). False when
// the product is the point at infinity (d is a multiple of n); `x` is then not written.
bool MultiplyPoint(uint32_t curve, ScalarWords d, const uint8_t* px, const uint8_t* py, uint8_t* x);

// d * G's affine coordinates as L big-endian bytes each; false at infinity.
bool MultiplyBase(uint32_t curve, ScalarWords d, uint8_t* x, uint8_t* y);

#ifdef FERRO_TEST_HOOKS
namespace testing {
// The constant-time check (tests/host/ct_check.cpp) is told when the reduced scalar becomes
// secret (a generated key's scalar comes from the generator as ordinary data) and when a
// value derived from it is published by the contract (the public point, whether the product
// is at infinity). Null restores the default: nobody is told.
struct SecretObserver {
  void (*secret)(const void* data, size_t length);
  void (*published)(const void* data, size_t length);
};
void ObserveSecrets(const SecretObserver* observer);

// The precomputed multiples of G of a curve: every entry is checked against the library by
// the unit tests. Row i holds (j + 1) * 2^(5i) * G for j = 0..15, affine, L big-endian bytes a
// coordinate. False for another curve or a row past the last.
bool BaseTableEntry(uint32_t curve, size_t row, size_t column, uint8_t* x, uint8_t* y);
size_t BaseTableRows(uint32_t curve);
}  // namespace testing
#endif

}  // namespace cm::ec
