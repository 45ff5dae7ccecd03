// OpenSSL's EC_KEY interfaces are deprecated in 3.x but present, and the family's key objects
// are built around them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "ossl/cm_ossl_ec_ex.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <climits>

#include "ossl/cm_ossl_bn_ex.h"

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

bool GenerateKeyPair(LibraryKey& key, RandomSource& draw) {
  const EC_GROUP* group = GroupOf(key);
  const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
  if (order == nullptr) return false;
  BN_CTX* ctx = BN_CTX_secure_new();
  BIGNUM* d = BN_secure_new();
  EC_POINT* q = EC_POINT_new(group);
  bool ok = ctx != nullptr && d != nullptr && q != nullptr;
  do {
    ok = ok && bn_rand_range(d, order, draw) == 1;
  } while (ok && BN_is_zero(d));
  ok = ok && EC_POINT_mul(group, q, d, nullptr, nullptr, ctx) == 1 && EC_KEY_set_private_key(&key, d) == 1 &&
       EC_KEY_set_public_key(&key, q) == 1;
  BN_clear_free(d);
  EC_POINT_free(q);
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

// ECDH_compute_key's computation for a key without the cofactor flag (none of the module's
// keys has it, and every curve has cofactor 1), with one scratch context for decoding the peer
// and multiplying it: P = d * peer, and P's affine x written as L big-endian bytes. The product
// and x are cleared before they are released; `secret` is written by the last step only.
CM_RESULT DeriveSharedSecret(const LibraryKey& key, const EcCurve& curve, core::ByteSpan peer, uint8_t* secret) {
  const EC_GROUP* group = GroupOf(key);
  const BIGNUM* d = EC_KEY_get0_private_key(&key);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT* point = EC_POINT_new(group);
  EC_POINT* product = EC_POINT_new(group);
  CM_RESULT result = CM_E_OUT_OF_MEMORY;
  if (ctx != nullptr && point != nullptr && product != nullptr) {
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    const int length = static_cast<int>(curve.length);
    if (x != nullptr) {
      result = d != nullptr && EC_POINT_oct2point(group, point, peer.data(), peer.size(), ctx) == 1 &&
                       !EC_POINT_is_at_infinity(group, point) &&
                       EC_POINT_mul(group, product, nullptr, point, d, ctx) == 1 &&
                       EC_POINT_get_affine_coordinates(group, product, x, nullptr, ctx) == 1 &&
                       BN_bn2binpad(x, secret, length) == length
                   ? CM_OK
                   : CM_E_INVALID_ARGUMENT;
      BN_clear(x);
    }
    BN_CTX_end(ctx);
  }
  EC_POINT_clear_free(product);
  EC_POINT_free(point);
  BN_CTX_free(ctx);
  return result;
}

}  // namespace cm::ossl
