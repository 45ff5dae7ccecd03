// The three curves' published parameters (SEC 2) in the form the constant-time arithmetic uses:
// the field, b in Montgomery form (3b for a = 0, the multiple the formulas take), G in
// Montgomery form, and the group order. The unit tests hold every value to OpenSSL's groups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ec/ec_field.h"
#include "ferrolib.h"

namespace cm::ec {

template <size_t N>
struct Curve {
  static constexpr size_t kLimbs = N;
  uint32_t id;  // CM_EC_CURVE_*
  PrimeField<N> field;
  bool aIsMinusThree;  // y^2 = x^3 - 3x + b; otherwise y^2 = x^3 + b
  Limbs<N> b;          // Montgomery form: b for a = -3, 3b for a = 0
  Limbs<N> gx, gy;     // Montgomery form
  Limbs<N> order;      // n, plain
  size_t orderBits;
  size_t length;       // L: bytes of a coordinate
};

template <size_t N>
constexpr Curve<N> MakeCurve(uint32_t id, const char* p, bool aIsMinusThree, const char* b, const char* gx,
                             const char* gy, const char* n, size_t orderBits, size_t length) {
  const PrimeField<N> field(ParseHex<N>(p));
  Limbs<N> bm = field.ToMontgomery(ParseHex<N>(b));
  if (!aIsMinusThree) bm = field.Add(field.Add(bm, bm), bm);
  return {id, field, aIsMinusThree, bm, field.ToMontgomery(ParseHex<N>(gx)), field.ToMontgomery(ParseHex<N>(gy)),
          ParseHex<N>(n), orderBits, length};
}

inline constexpr Curve<3> kSecp192k1 = MakeCurve<3>(
    CM_EC_CURVE_SECP192K1, "fffffffffffffffffffffffffffffffffffffffeffffee37", false, "3",
    "db4ff10ec057e9ae26b07d0280b7f4341da5d1b1eae06c7d", "9b2f2f6d9c5628a7844163d015be86344082aa88d95e2f9d",
    "fffffffffffffffffffffffe26f2fc170f69466a74defd8d", 192, 24);

inline constexpr Curve<4> kSecp224k1 = MakeCurve<4>(
    CM_EC_CURVE_SECP224K1, "fffffffffffffffffffffffffffffffffffffffffffffffeffffe56d", false, "5",
    "a1455b334df099df30fc28a169a467e9e47075a90f7e650eb6b7a45c", "7e089fed7fba344282cafbd6f7e319f7c0b0bd59e2ca4bdb556d61a5",
    "010000000000000000000000000001dce8d2ec6184caf0a971769fb1f7", 225, 28);

inline constexpr Curve<6> kSecp384r1 = MakeCurve<6>(
    CM_EC_CURVE_SECP384R1,
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff", true,
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973", 384, 48);

}  // namespace cm::ec
