// The three curves of the EC family, by the contract's identifiers. Every other identifier is
// refused, so none of the other curves OpenSSL knows can be reached.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace cm::ossl {

struct EcCurve {
  uint32_t id;         // CM_EC_CURVE_*
  int32_t nid;         // OpenSSL's curve identifier
  uint32_t fieldBits;  // EcKeyGetInfo and the container's FieldBits
  uint32_t length;     // L: bytes of a coordinate and of a shared secret
};

inline constexpr EcCurve kEcCurves[] = {
    {CM_EC_CURVE_SECP192K1, 711, 192, 24},
    {CM_EC_CURVE_SECP224K1, 712, 224, 28},
    {CM_EC_CURVE_SECP384R1, 715, 384, 48},
};

inline constexpr uint32_t kEcMaxLength = 48;

inline const EcCurve* FindEcCurve(uint32_t id) {
  for (const EcCurve& curve : kEcCurves) {
    if (curve.id == id) return &curve;
  }
  return nullptr;
}

}  // namespace cm::ossl
