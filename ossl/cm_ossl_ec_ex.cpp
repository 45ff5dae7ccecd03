// OpenSSL's EC_KEY interfaces are deprecated in 3.x but present, and the family's key objects
// are built around them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "ossl/cm_ossl_ec_ex.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <climits>

#include "ossl/cm_ossl_bn_ex.h"

// OpenSSL's accessors of a number's words and length: global symbols of libcrypto without a
// public header (its source declares them in include/crypto/bn.h).
extern "C" BN_ULONG* bn_get_words(const BIGNUM* a);
extern "C" int bn_get_top(const BIGNUM* a);

namespace cm::ossl {
namespace {

static_assert(kEcCurves[0].nid == NID_secp192k1 && kEcCurves[1].nid == NID_secp224k1 &&
              kEcCurves[2].nid == NID_secp384r1);

const EC_GROUP* GroupOf(const LibraryKey& key) { return EC_KEY_get0_group(&key); }

}  // namespace

LibraryKey* NewLibraryKey(const EcCurve& curve) {
  EC_KEY* key = EC_KEY_new_by_curve_name(curve.nid);
  if (key != nullptr) EC_KEY_set_conv_form(key, POINT_CONVERSION_COMPRESSED);
  return key;
}

void FreeLibraryKey(LibraryKey* key) { EC_KEY_free(key); }

bool LibraryKeyIsOn(const LibraryKey& key, const EcCurve& curve) {
  const EC_GROUP* group = GroupOf(key);
  return group != nullptr && EC_GROUP_get_curve_name(group) == curve.nid;
}

bool DrawPrivateScalar(LibraryKey& key, RandomSource& draw) {
  const EC_GROUP* group = GroupOf(key);
  const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
  if (order == nullptr) return false;
  BIGNUM* d = BN_secure_new();
  bool ok = d != nullptr;
  do {
    ok = ok && bn_rand_range(d, order, draw) == 1;
  } while (ok && BN_is_zero(d));
  ok = ok && EC_KEY_set_private_key(&key, d) == 1;
  BN_clear_free(d);
  return ok;
}

std::span<const uint64_t> PrivateScalarWords(const LibraryKey& key) {
  static_assert(sizeof(BN_ULONG) == sizeof(uint64_t));
  const BIGNUM* d = EC_KEY_get0_private_key(&key);
  if (d == nullptr) return {};
  // The words up to the number's length (top), read without BN_bn2binpad, whose padding
  // compares the value's length with the one asked for.
  return {reinterpret_cast<const uint64_t*>(bn_get_words(d)), static_cast<size_t>(bn_get_top(d))};
}

bool StorePublicPoint(LibraryKey& key, const uint8_t* x, const uint8_t* y, uint32_t length) {
  const EC_GROUP* group = GroupOf(key);
  const int l = static_cast<int>(length);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* bx = BN_bin2bn(x, l, nullptr);
  BIGNUM* by = BN_bin2bn(y, l, nullptr);
  const bool ok = ctx != nullptr && point != nullptr && bx != nullptr && by != nullptr &&
                  EC_POINT_set_affine_coordinates(group, point, bx, by, ctx) == 1 && EC_KEY_set_public_key(&key, point) == 1;
  BN_free(by);
  BN_free(bx);
  EC_POINT_free(point);
  BN_CTX_free(ctx);
  return ok;
}

CM_RESULT PublicPointLength(const LibraryKey& key, uint64_t* length) {
  const EC_POINT* point = EC_KEY_get0_public_key(&key);
  if (point == nullptr) return CM_E_FAILED;
  *length = EC_POINT_point2oct(GroupOf(key), point, EC_KEY_get_conv_form(&key), nullptr, 0, nullptr);
  return *length != 0 ? CM_OK : CM_E_FAILED;
}

uint64_t WritePublicPoint(const LibraryKey& key, uint8_t* out, uint64_t capacity) {
  const EC_POINT* point = EC_KEY_get0_public_key(&key);
  if (point == nullptr) return 0;
  return EC_POINT_point2oct(GroupOf(key), point, EC_KEY_get_conv_form(&key), out, capacity, nullptr);
}

CM_RESULT PrivateScalarLength(const LibraryKey& key, uint32_t* length) {
  const BIGNUM* d = EC_KEY_get0_private_key(&key);
  if (d == nullptr) return CM_E_FAILED;
  *length = static_cast<uint32_t>(BN_num_bytes(d));
  return CM_OK;
}

uint32_t WritePrivateScalar(const LibraryKey& key, uint8_t* out) {
  const BIGNUM* d = EC_KEY_get0_private_key(&key);
  return d != nullptr ? static_cast<uint32_t>(BN_bn2bin(d, out)) : 0;
}

CM_RESULT LoadPublicPoint(LibraryKey& key, core::ByteSpan encoded) {
  const EC_GROUP* group = GroupOf(key);
  EC_POINT* point = EC_POINT_new(group);
  if (point == nullptr) return CM_E_OUT_OF_MEMORY;
  // Decoding checks the form byte and length, both coordinates against p, a hybrid form's
  // parity and the curve equation; a compressed x without a square root fails too.
  CM_RESULT result = CM_E_INVALID_ARGUMENT;
  if (EC_POINT_oct2point(group, point, encoded.data(), encoded.size(), nullptr) == 1 &&
      !EC_POINT_is_at_infinity(group, point)) {
    result = EC_KEY_set_public_key(&key, point) == 1 ? CM_OK : CM_E_FAILED;
  }
  EC_POINT_free(point);
  return result;
}

CM_RESULT LoadPrivateScalar(LibraryKey& key, core::ByteSpan scalar) {
  if (scalar.size() > INT_MAX) return CM_E_INVALID_ARGUMENT;
  BIGNUM* d = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
  // Zero is no key, and written back at its minimal length it would be an absent part.
  const bool ok = d != nullptr && !BN_is_zero(d) && EC_KEY_set_private_key(&key, d) == 1;
  BN_clear_free(d);
  return ok ? CM_OK : CM_E_INVALID_ARGUMENT;
}

CM_RESULT DecodePeerPoint(const LibraryKey& key, core::ByteSpan encoded, uint8_t* x, uint8_t* y, uint32_t length) {
  const EC_GROUP* group = GroupOf(key);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT* point = EC_POINT_new(group);
  CM_RESULT result = CM_E_OUT_OF_MEMORY;
  if (ctx != nullptr && point != nullptr) {
    BN_CTX_start(ctx);
    BIGNUM* bx = BN_CTX_get(ctx);
    BIGNUM* by = BN_CTX_get(ctx);
    const int l = static_cast<int>(length);
    if (by != nullptr) {
      result = EC_POINT_oct2point(group, point, encoded.data(), encoded.size(), ctx) == 1 &&
                       !EC_POINT_is_at_infinity(group, point) &&
                       EC_POINT_get_affine_coordinates(group, point, bx, by, ctx) == 1 &&
                       BN_bn2binpad(bx, x, l) == l && BN_bn2binpad(by, y, l) == l
                   ? CM_OK
                   : CM_E_INVALID_ARGUMENT;
    }
    BN_CTX_end(ctx);
  }
  EC_POINT_free(point);
  BN_CTX_free(ctx);
  return result;
}

}  // namespace cm::ossl
