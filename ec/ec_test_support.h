// Shared pieces of the EC family's tests: generators with a fixed stream, key objects in their
// own buffers, containers built byte by byte, and OpenSSL's own EC code (through interfaces
// that are not deprecated) as the reference.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "ossl/cm_ossl_ec_curves.h"
#include "ec/ec_key.h"
#include "random/random_object.h"
#include "tests/common/module_objects.h"

namespace cm::ec::test {

using namespace cm::ossl;  // the curves and library keys

using Bytes = std::vector<uint8_t>;

// Returns a copy of `a` with `b` appended; neither argument changes, so either may be empty.
inline Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A test-form CTR_DRBG whose stream is fixed by its seed.
struct Generator : ferro_test::Generator {
  // The seed byte is repeated 32 times as the seed material, so two generators built with the same
  // seed give the same stream; a failed creation is reported as a test failure rather than thrown.
  explicit Generator(uint8_t seed)
      : ferro_test::Generator(random::RandomCreate, random::RandomDestroy, CM_DRBG_CTR_AES, 128, Bytes(32, seed)) {
    EXPECT_EQ(result(), CM_OK);
  }
};

// A parameter object for the curve.
struct Params {
  // `size` goes in as the capacity of `object` and may be updated by the call; `handle` stays null
  // if creation is refused.
  explicit Params(uint32_t curve) {
    uint32_t size = sizeof(object);
    EXPECT_EQ(EcParamsCreate(CM_EC_KEY_TYPE, curve, &object, &size, &handle), CM_OK);
  }
  EcParamsObject object{};
  CM_HANDLE handle = nullptr;
};

// A key object in its own aligned 16 bytes, destroyed with the test.
class Key {
 public:
  Key() = default;
  // Only a key that Generate or Import created and Destroy has not since released is destroyed
  // here, so an explicit Destroy followed by the destructor does not destroy the same buffer
  // twice.
  ~Key() {
    if (live_) {
      EXPECT_EQ(EcKeyDestroy(bytes_), CM_OK);
    }
  }
  // The handle is the address of `bytes_`, so a copy would hold a second live object in another
  // buffer and both would be destroyed; copying is therefore forbidden.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  CM_RESULT Generate(uint32_t curve, CM_HANDLE drbg) {
    // The parameter object only has to live for the generate call, so it is local to this method.
    const Params params(curve);
    uint32_t size = CM_EC_KEY_SIZE;
    CM_HANDLE handle = nullptr;
    const CM_RESULT r = EcKeyGenerate(params.handle, drbg, bytes_, &size, &handle);
    // Only a successful call marks the buffer as holding a key; a refused call leaves `live_`
    // false even if an earlier key was live.
    live_ = r == CM_OK;
    if (live_) {
      // The object is built in place in the caller's buffer, so the returned handle must be that
      // buffer's address.
      EXPECT_EQ(handle, static_cast<void*>(bytes_));
    }
    return r;
  }
  CM_RESULT Import(const Bytes& container) {
    uint32_t size = CM_EC_KEY_SIZE;
    CM_HANDLE handle = nullptr;
    const CM_RESULT r =
        EcKeyImport(container.data(), static_cast<uint32_t>(container.size()), bytes_, &size, &handle);
    live_ = r == CM_OK;
    if (live_) {
      EXPECT_EQ(handle, static_cast<void*>(bytes_));
    }
    return r;
  }
  CM_RESULT Destroy() {
    live_ = false;
    return EcKeyDestroy(bytes_);
  }

  CM_HANDLE handle() { return bytes_; }
  uint8_t* bytes() { return bytes_; }

  // Size negotiation: a call with a null buffer must answer CM_E_BUFFER_TOO_SMALL with the needed
  // length, and a second call into a buffer of exactly that length must succeed.
  Bytes PublicPoint() {
    uint32_t length = 0;
    EXPECT_EQ(EcKeyGetPublicKey(bytes_, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes out(length);
    EXPECT_EQ(EcKeyGetPublicKey(bytes_, out.data(), &length), CM_OK);
    return out;
  }
  Bytes PrivateScalar() {
    uint32_t length = 0;
    EXPECT_EQ(EcKeyGetPrivateKey(bytes_, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes out(length);
    EXPECT_EQ(EcKeyGetPrivateKey(bytes_, out.data(), &length), CM_OK);
    return out;
  }
  Bytes Export(uint32_t type) {
    uint32_t length = 0;
    EXPECT_EQ(EcKeyExport(bytes_, type, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes out(length);
    EXPECT_EQ(EcKeyExport(bytes_, type, out.data(), &length), CM_OK);
    // The second call must also report the same length it asked for, so no slack bytes are left at
    // the end.
    EXPECT_EQ(length, out.size());
    return out;
  }
  // The shared secret with `peer`, empty when the derivation is refused.
  Bytes Derive(const Bytes& peer, CM_RESULT expected = CM_OK) {
    // The whole buffer is pre-filled with 0xa5 so that any byte the derivation writes, on success
    // or failure, can be detected.
    Bytes secret(kEcMaxLength, 0xa5);
    uint32_t length = kEcMaxLength;
    const CM_RESULT r = EcdhDerive(bytes_, peer.data(), static_cast<uint32_t>(peer.size()), secret.data(), &length);
    EXPECT_EQ(r, expected);
    EXPECT_EQ(length, kEcMaxLength);  // left as given
    // A refused derivation must write no byte of the output, and an empty result tells the caller
    // it was refused.
    if (r != CM_OK) {
      EXPECT_EQ(secret, Bytes(kEcMaxLength, 0xa5)) << "written on failure";
      return {};
    }
    uint32_t bits = 0;
    EXPECT_EQ(EcKeyGetInfo(bytes_, CM_EC_INFO_FIELD_BITS, &bits), CM_OK);
    // The secret is exactly the field size in whole bytes, for example 256 field bits give
    // (256+7)/8 = 32 bytes, and every byte past it must still hold 0xa5.
    const size_t l = (bits + 7) / 8;
    EXPECT_EQ(Bytes(secret.begin() + static_cast<ptrdiff_t>(l), secret.end()), Bytes(kEcMaxLength - l, 0xa5));
    secret.resize(l);
    return secret;
  }

 private:
  alignas(16) uint8_t bytes_[CM_EC_KEY_SIZE] = {};
  bool live_ = false;
};

// An EcKeyContainer as the contract lays it out.
inline Bytes Container(uint32_t curve, const Bytes& publicPoint, const Bytes& privateScalar) {
  // An unknown curve is not rejected here: its field-bits word is written as 0, which lets tests
  // build containers for curves the module does not know.
  const EcCurve* c = FindEcCurve(curve);
  const auto payload = static_cast<uint32_t>(publicPoint.size() + privateScalar.size());
  Bytes out(CM_EC_CONTAINER_OVERHEAD + payload);
  auto word = [&](size_t at, uint32_t value) { core::StoreLittleEndian32(out.data() + at, value); };
  // Layout by offset: total container size at 16, payload length at 32, curve id at 40, the
  // point's length at 44 and the scalar's at 52, the point from 56 with the scalar right after it,
  // and an 8-byte marker in the last 8 bytes; all words are little-endian.
  std::memcpy(out.data(), "QXCMASCH", 8);
  word(8, 36);
  word(12, 1);
  word(16, static_cast<uint32_t>(out.size()));
  word(20, 1);
  word(24, c != nullptr ? c->fieldBits : 0);
  word(32, payload);
  std::memcpy(out.data() + 36, "KCE", 4);
  word(40, curve);
  word(44, static_cast<uint32_t>(publicPoint.size()));
  word(52, static_cast<uint32_t>(privateScalar.size()));
  std::copy(publicPoint.begin(), publicPoint.end(), out.begin() + 56);
  std::copy(privateScalar.begin(), privateScalar.end(), out.begin() + 56 + static_cast<ptrdiff_t>(publicPoint.size()));
  std::memcpy(out.data() + out.size() - 8, "QXCMASCF", 8);
  return out;
}

// --- OpenSSL as the reference ----------------------------------------------------------------

inline const char* CurveName(uint32_t curve) { return OBJ_nid2sn(FindEcCurve(curve)->nid); }

using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The library group is looked up by the curve's NID, so the curve must be one FindEcCurve knows.
inline Group GroupOf(uint32_t curve) { return Group(EC_GROUP_new_by_curve_name(FindEcCurve(curve)->nid), EC_GROUP_free); }
inline Number NumberOf(const Bytes& bytes) {
  // BN_bin2bn reads the bytes as an unsigned big-endian number; an empty vector gives zero.
  return Number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

inline Bytes Encode(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form) {
  // The first call, with no buffer, returns the encoding's length; the second writes exactly that
  // many bytes.
  Bytes out(EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr));
  EC_POINT_point2oct(group, point, form, out.data(), out.size(), nullptr);
  return out;
}

// The encoding `encoded` of a point of the curve, re-encoded in `form`.
inline Bytes Reencode(uint32_t curve, const Bytes& encoded, point_conversion_form_t form) {
  Group group = GroupOf(curve);
  Point point(EC_POINT_new(group.get()), EC_POINT_free);
  // A point that fails to decode is a test failure; the untouched point is still encoded.
  EXPECT_EQ(EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr), 1);
  return Encode(group.get(), point.get(), form);
}

// d * G in `form`.
inline Bytes PublicOf(uint32_t curve, const Bytes& scalar, point_conversion_form_t form) {
  Group group = GroupOf(curve);
  Point point(EC_POINT_new(group.get()), EC_POINT_free);
  Number d = NumberOf(scalar);
  // With only the generator multiplier given and no extra point, EC_POINT_mul computes d·G.
  EXPECT_EQ(EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr), 1);
  return Encode(group.get(), point.get(), form);
}

// An OpenSSL key of the curve: random, or from its parts.
inline Pkey OpensslKey(uint32_t curve) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(curve)), EVP_PKEY_free); }

inline Pkey OpensslKey(uint32_t curve, const Bytes& publicPoint, const Bytes& privateScalar = {}) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  // An empty scalar leaves `d` null, which below selects a public-only key instead of a key pair.
  Number d = privateScalar.empty() ? Number(nullptr, BN_free) : NumberOf(privateScalar);
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, CurveName(curve), 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(), publicPoint.size());
  if (d != nullptr) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // If the parts are rejected, `key` stays null and the returned Pkey is empty, which
  // OpensslDerive treats as a refused peer.
  EVP_PKEY_fromdata(ctx, &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return Pkey(key, EVP_PKEY_free);
}

inline Bytes OpensslPublic(EVP_PKEY* key) {
  size_t length = 0;
  // The first call only measures the public encoding; the second fills a buffer of that size.
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
  Bytes out(length);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
  return out;
}

inline Bytes OpensslPrivate(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  // BN_num_bytes gives the minimal length, so a scalar whose leading byte is zero comes back
  // shorter than the field size.
  Bytes out(static_cast<size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, out.data());
  // BN_clear_free zeroes the copied scalar before freeing it.
  BN_clear_free(d);
  return out;
}

// OpenSSL's ECDH of `own` with the peer point `peer` of the curve (no KDF, no cofactor).
inline Bytes OpensslDerive(uint32_t curve, EVP_PKEY* own, const Bytes& peer) {
  // The peer becomes a public-only key; any failure, from decoding the point through the
  // derivation, gives an empty result, matching Key::Derive's empty result for a refusal.
  Pkey peerKey = OpensslKey(curve, peer);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  size_t length = 0;
  Bytes out;
  if (peerKey != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peerKey.get()) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &length) == 1) {
    out.resize(length);
    if (EVP_PKEY_derive(ctx, out.data(), &length) != 1) out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace cm::ec::test
