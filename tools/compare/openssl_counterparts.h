// What the module is measured and checked against: the cases the benchmarks and `ferrocli speed`
// run side by side with OpenSSL, and OpenSSL's way of doing the same work. One copy, so that
// both report the same figures.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ferrolib.h"

namespace ferro_compare {

struct CipherCase {
  const char* label;
  uint32_t mode, bits, keyLength, ivLength;
  const char* evpName;
  bool decrypt;
};

inline constexpr CipherCase kCipherCases[] = {
    {"ECB-128", CM_CIPHER_MODE_ECB, 128, 16, 0, "AES-128-ECB", false},
    {"CBC-128-encrypt", CM_CIPHER_MODE_CBC, 128, 16, 16, "AES-128-CBC", false},
    {"CBC-128-decrypt", CM_CIPHER_MODE_CBC, 128, 16, 16, "AES-128-CBC", true},
    {"CFB128-128", CM_CIPHER_MODE_CFB128, 128, 16, 16, "AES-128-CFB", false},
    {"CFB8-128", CM_CIPHER_MODE_CFB8, 128, 16, 16, "AES-128-CFB8", false},
    {"XTS-128", CM_CIPHER_MODE_XTS, 128, 32, 16, "AES-128-XTS", false},
    {"XTS-256", CM_CIPHER_MODE_XTS, 256, 64, 16, "AES-256-XTS", false},
};

struct RandomCase {
  const char* label;
  uint32_t type, size;
  const char* evpName;  // EVP_RAND algorithm
  const char* cipherOrDigest;
  int useDf;  // CTR_DRBG only
};

inline constexpr RandomCase kRandomCases[] = {
    {"CTR_DRBG-AES-256", CM_DRBG_CTR_AES, 256, "CTR-DRBG", "AES-256-CTR", 0},
    {"CTR_DRBG-AES-256-DF", CM_DRBG_CTR_AES_DF, 256, "CTR-DRBG", "AES-256-CTR", 1},
    {"Hash_DRBG-SHA-256", CM_DRBG_HASH_SHA2, 256, "HASH-DRBG", "SHA256", 0},
    {"Hash_DRBG-SHA-512", CM_DRBG_HASH_SHA2, 512, "HASH-DRBG", "SHA512", 0},
    {"HMAC_DRBG-SHA-256", CM_DRBG_HMAC_SHA2, 256, "HMAC-DRBG", "SHA256", 0},
    {"HMAC_DRBG-SHA-512", CM_DRBG_HMAC_SHA2, 512, "HMAC-DRBG", "SHA512", 0},
};

// Instantiates OpenSSL's generator of the same mechanism and strength as the case (seeded
// from OpenSSL's own source); false if it does not start.
inline bool InstantiateOpensslDrbg(EVP_RAND_CTX* ctx, const RandomCase& c) {
  char name[32] = {}, mac[] = "HMAC";
  std::strncpy(name, c.cipherOrDigest, sizeof(name) - 1);
  int useDf = c.useDf;
  std::vector<OSSL_PARAM> params;
  if (std::strcmp(c.evpName, "CTR-DRBG") == 0) {
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, name, 0));
    params.push_back(OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf));
  } else {
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, name, 0));
    if (std::strcmp(c.evpName, "HMAC-DRBG") == 0) {
      params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac, 0));
    }
  }
  params.push_back(OSSL_PARAM_construct_end());
  return ctx != nullptr && EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, params.data()) == 1;
}

// ECDH as OpenSSL does the module's work: d * P for an encoded point, x padded to the length of
// `secret`; `ctx` is a scratch context the caller keeps across calls.
inline bool OpensslEcdh(const EC_GROUP* group, const BIGNUM* d, const std::vector<uint8_t>& peer,
                        std::vector<uint8_t>& secret, BN_CTX* ctx) {
  EC_POINT* point = EC_POINT_new(group);
  EC_POINT* product = EC_POINT_new(group);
  BN_CTX_start(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  const bool ok = x != nullptr && EC_POINT_oct2point(group, point, peer.data(), peer.size(), ctx) == 1 &&
                  EC_POINT_mul(group, product, nullptr, point, d, ctx) == 1 &&
                  EC_POINT_get_affine_coordinates(group, product, x, nullptr, ctx) == 1 &&
                  BN_bn2binpad(x, secret.data(), static_cast<int>(secret.size())) == static_cast<int>(secret.size());
  BN_CTX_end(ctx);
  EC_POINT_clear_free(product);
  EC_POINT_free(point);
  return ok;
}

// The numbers of an OpenSSL RSA key in the module's component order, as RsaKeyBlobBuild takes
// them; a number the key lacks (a public key's private parts) stays empty. `components` points
// into `numbers`: the object moves but does not copy.
struct RsaNumbers {
  RsaNumbers() = default;
  RsaNumbers(const RsaNumbers&) = delete;
  RsaNumbers& operator=(const RsaNumbers&) = delete;
  RsaNumbers(RsaNumbers&&) = default;
  RsaNumbers& operator=(RsaNumbers&&) = default;

  std::vector<std::vector<uint8_t>> numbers;
  RsaKeyComponents components{};
};

inline RsaNumbers RsaNumbersOf(const EVP_PKEY* pkey) {
  static const char* const kNames[CM_RSA_COMPONENT_COUNT] = {
      OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_N,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  RsaNumbers out;
  out.numbers.resize(CM_RSA_COMPONENT_COUNT);
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    BIGNUM* number = nullptr;
    std::vector<uint8_t>& bytes = out.numbers[i];
    if (EVP_PKEY_get_bn_param(pkey, kNames[i], &number) == 1) {
      bytes.resize(static_cast<size_t>(BN_num_bytes(number)));
      BN_bn2bin(number, bytes.data());
      if (i == CM_RSA_COMPONENT_N) out.components.ModulusBits = static_cast<uint32_t>(BN_num_bits(number));
    }
    BN_clear_free(number);
    out.components.Component[i] = {bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())};
  }
  return out;
}

// The module blob of an OpenSSL RSA key, made with `build` (the module's RsaKeyBlobBuild, through
// a table or not); empty if the module refuses the numbers.
template <typename BlobBuild>
std::vector<uint8_t> RsaBlobOf(const EVP_PKEY* pkey, BlobBuild build) {
  const RsaNumbers key = RsaNumbersOf(pkey);
  uint32_t length = 0;
  const ByteBlob none{};
  if (build(&key.components, &none, &length) != CM_E_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> blob(length);
  const ByteBlob out{blob.data(), length};
  if (build(&key.components, &out, &length) != CM_OK) return {};
  return blob;
}

}  // namespace ferro_compare
