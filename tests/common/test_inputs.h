// Inputs the host tests and the fuzz targets build objects from: patterned bytes, the generator
// variants, and key pairs made once per process by the module's own generation from a generator
// with fixed inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tests/common/module_objects.h"
#include "tests/common/user_mode_table.h"

namespace ferro_test {

// Bytes with no two equal neighbouring blocks for any block length the generators use (13 is
// odd, so a block and the next differ for every length below 256).
inline std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i);
  return bytes;
}

// Every generator variant the module offers (type and size).
struct GeneratorVariant {
  uint32_t type, size;
};
inline constexpr GeneratorVariant kGeneratorVariants[] = {
    {CM_DRBG_HASH_SHA1, 160}, {CM_DRBG_HASH_SHA2, 224}, {CM_DRBG_HASH_SHA2, 256}, {CM_DRBG_HASH_SHA2, 384},
    {CM_DRBG_HASH_SHA2, 512}, {CM_DRBG_HMAC_SHA1, 160}, {CM_DRBG_HMAC_SHA2, 224}, {CM_DRBG_HMAC_SHA2, 256},
    {CM_DRBG_HMAC_SHA2, 384}, {CM_DRBG_HMAC_SHA2, 512}, {CM_DRBG_CTR_AES, 128},   {CM_DRBG_CTR_AES, 256},
    {CM_DRBG_CTR_AES_DF, 128}, {CM_DRBG_CTR_AES_DF, 256},
};

// The generator the fixed keys draw from, in the test form: created on first use (the module
// initialised, in the test mode) and kept, so that the keys follow one another in its stream.
inline CM_HANDLE FixedKeyGenerator() {
  static const Generator generator(Table(), CM_DRBG_HASH_SHA2, 256, Pattern(32, 13), Pattern(16, 14));
  return generator.handle();
}

// The exported pair container of a key on `curve`; empty when the module refuses.
inline const std::vector<uint8_t>& EcPairContainer(uint32_t curve) {
  static std::map<uint32_t, std::vector<uint8_t>> containers;
  std::vector<uint8_t>& container = containers[curve];
  if (!container.empty()) return container;
  const ExportTable& t = Table();
  const EcParams params(t, curve);
  EcKey key(t, params.handle(), FixedKeyGenerator());
  uint32_t length = 0;
  if (key.ok() && t.EcKeyExport(key.handle(), CM_EC_EXPORT_PAIR, nullptr, &length) == CM_E_BUFFER_TOO_SMALL) {
    container.resize(length);
    if (t.EcKeyExport(key.handle(), CM_EC_EXPORT_PAIR, container.data(), &length) != CM_OK) container.clear();
  }
  return container;
}

// The blob (all eight numbers) of an RSA key of `bits` bits with e = 65537; empty when the
// module refuses (RSA needs an allocation mode other than the restricted one).
inline const std::vector<uint8_t>& RsaKeyPairBlob(uint32_t bits) {
  static std::map<uint32_t, std::vector<uint8_t>> blobs;
  std::vector<uint8_t>& blob = blobs[bits];
  if (!blob.empty()) return blob;
  const ExportTable& t = Table();
  uint32_t length = 0;
  if (t.RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, FixedKeyGenerator(), nullptr, &length) == CM_E_BUFFER_TOO_SMALL) {
    blob.resize(length);
    if (t.RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, FixedKeyGenerator(), blob.data(), &length) == CM_OK) {
      blob.resize(length);
    } else {
      blob.clear();
    }
  }
  return blob;
}

}  // namespace ferro_test
