#include "ossl/cm_ossl_rsa_lib.h"

#include "ossl/cm_ossl_rsa_ex.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>

// The low-level RSA interface is deprecated in OpenSSL 3 but is what the key record is.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

constexpr uint32_t kFipsMethodFlag = 0x0400;  // RSA_FLAG_FIPS_METHOD, cleared on every key

constexpr uint32_t Bit(int component) { return 1u << component; }

uint32_t ComponentBytes(const BIGNUM* number) { return number != nullptr ? static_cast<uint32_t>(BN_num_bytes(number)) : 0; }

BIGNUM* Dup(const BIGNUM* number) { return number != nullptr ? BN_dup(number) : nullptr; }

}  // namespace

bool RsaNumbers::HasCrt() const {
  for (int i = CM_RSA_COMPONENT_P; i <= CM_RSA_COMPONENT_QINV; ++i) {
    if (component[i] == nullptr) return false;
  }
  return true;
}

void RsaNumbers::Release() {
  for (BIGNUM*& number : component) {
    BN_clear_free(number);
    number = nullptr;
  }
}

RSA* CM_rsa_new() {
  RSA* rsa = RSA_new();
  if (rsa == nullptr) return nullptr;
  RSA_clear_flags(rsa, kFipsMethodFlag);
  RSA_set_flags(rsa, RSA_FLAG_NO_BLINDING);
  return rsa;
}

bool LoadLibraryKey(RSA* rsa, const RsaNumbers& numbers) {
  BIGNUM* n = Dup(numbers.n());
  BIGNUM* e = numbers.e() != nullptr ? BN_dup(numbers.e()) : BN_new();
  // A CRT result that fails the library's check against e is replaced by y^d mod n, which
  // would follow a null d: a key without d gets a stand-in of 1 there, whose answer is the
  // caller's own input and tells nothing of the key.
  const bool dStandIn = numbers.d() == nullptr && numbers.HasCrt();
  BIGNUM* d = dStandIn ? BN_new() : Dup(numbers.d());
  if (n == nullptr || e == nullptr || ((numbers.d() != nullptr || dStandIn) && d == nullptr) ||
      (numbers.e() == nullptr && !BN_one(e)) || (dStandIn && !BN_one(d)) || !RSA_set0_key(rsa, n, e, d)) {
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    return false;
  }
  if (!numbers.HasCrt()) return true;
  const auto& c = numbers.component;
  BIGNUM* p = BN_dup(c[CM_RSA_COMPONENT_P]);
  BIGNUM* q = BN_dup(c[CM_RSA_COMPONENT_Q]);
  if (p == nullptr || q == nullptr || !RSA_set0_factors(rsa, p, q)) {
    BN_clear_free(p);
    BN_clear_free(q);
    return false;
  }
  BIGNUM* dp = BN_dup(c[CM_RSA_COMPONENT_DP]);
  BIGNUM* dq = BN_dup(c[CM_RSA_COMPONENT_DQ]);
  BIGNUM* qinv = BN_dup(c[CM_RSA_COMPONENT_QINV]);
  if (dp == nullptr || dq == nullptr || qinv == nullptr || !RSA_set0_crt_params(rsa, dp, dq, qinv)) {
    BN_clear_free(dp);
    BN_clear_free(dq);
    BN_clear_free(qinv);
    return false;
  }
  return true;
}

uint32_t ExportSelection(uint32_t exportType) {
  switch (exportType) {
    case CM_RSA_EXPORT_PUBLIC: return Bit(CM_RSA_COMPONENT_N) | Bit(CM_RSA_COMPONENT_E);
    case CM_RSA_EXPORT_PRIVATE: return Bit(CM_RSA_COMPONENT_N) | Bit(CM_RSA_COMPONENT_D);
    case CM_RSA_EXPORT_PAIR: return Bit(CM_RSA_COMPONENT_N) | Bit(CM_RSA_COMPONENT_E) | Bit(CM_RSA_COMPONENT_D);
    case CM_RSA_EXPORT_CRT: return (1u << kComponentCount) - 1;
    default: return 0;
  }
}

uint32_t BlobSize(const RsaNumbers& numbers, uint32_t selection) {
  uint32_t size = kBlobHeaderSize;
  for (size_t i = 0; i < kComponentCount; ++i) {
    if ((selection >> i) & 1u) size += ComponentBytes(numbers.component[i]);
  }
  return size;
}

BlobLayout ReadBlobLayout(const uint8_t* blob) {
  BlobLayout layout;
  layout.headerSize = core::LoadLittleEndian32(blob);
  layout.format = core::LoadLittleEndian32(blob + 4);
  layout.version = core::LoadLittleEndian32(blob + 8);
  layout.remainingLength = core::LoadLittleEndian32(blob + 12);
  layout.tag = core::LoadLittleEndian32(blob + 16);
  layout.modulusBits = core::LoadLittleEndian32(blob + 20);
  for (size_t i = 0; i < kComponentCount; ++i) layout.length[i] = core::LoadLittleEndian32(blob + 24 + 4 * i);
  return layout;
}

void WriteBlobLayout(const BlobLayout& layout, uint8_t* blob) {
  core::StoreLittleEndian32(blob, layout.headerSize);
  core::StoreLittleEndian32(blob + 4, layout.format);
  core::StoreLittleEndian32(blob + 8, layout.version);
  core::StoreLittleEndian32(blob + 12, layout.remainingLength);
  core::StoreLittleEndian32(blob + 16, layout.tag);
  core::StoreLittleEndian32(blob + 20, layout.modulusBits);
  for (size_t i = 0; i < kComponentCount; ++i) core::StoreLittleEndian32(blob + 24 + 4 * i, layout.length[i]);
}

void WriteBlob(const RsaNumbers& numbers, uint32_t selection, uint32_t modulusBits, uint8_t* out) {
  const uint32_t size = BlobSize(numbers, selection);
  std::memset(out, 0, size);
  BlobLayout layout{kBlobFixedHeader, kBlobFormat, kBlobVersion, size - kBlobFixedHeader, kBlobTag, modulusBits, {}};
  if (numbers.n() != nullptr && static_cast<uint32_t>(BN_num_bits(numbers.n())) > modulusBits) {
    layout.modulusBits = static_cast<uint32_t>(BN_num_bits(numbers.n()));
  }
  uint8_t* cursor = out + kBlobHeaderSize;
  for (size_t i = 0; i < kComponentCount; ++i) {
    if (((selection >> i) & 1u) == 0 || numbers.component[i] == nullptr) continue;
    layout.length[i] = ComponentBytes(numbers.component[i]);
    BN_bn2bin(numbers.component[i], cursor);
    cursor += layout.length[i];
  }
  WriteBlobLayout(layout, out);
}

CM_RESULT ReadBlob(core::ByteSpan blob, RsaNumbers& numbers, uint32_t& modulusBits) {
  if (blob.size() < kBlobHeaderSize) return CM_E_INVALID_ARGUMENT;
  const BlobLayout layout = ReadBlobLayout(blob.data());
  if (layout.headerSize != kBlobFixedHeader || layout.format != kBlobFormat) return CM_E_INVALID_ARGUMENT;
  if (layout.version != kBlobVersion) return CM_E_NOT_SUPPORTED;
  if (layout.remainingLength < kBlobMinRemaining) return CM_E_INVALID_ARGUMENT;
  if (layout.tag != kBlobTag || layout.length[CM_RSA_COMPONENT_N] == 0) return CM_E_INVALID_ARGUMENT;
  uint32_t end = kBlobHeaderSize;
  for (uint32_t length : layout.length) {
    if (length > UINT32_MAX - end) return CM_E_INVALID_ARGUMENT;  // the sum reaches 2^32
    if (length > INT32_MAX) return CM_E_INVALID_ARGUMENT;         // the library's lengths are int
    end += length;
  }
  if (end > blob.size() || uint64_t{end} > uint64_t{layout.remainingLength} + kBlobFixedHeader) {
    return CM_E_INVALID_ARGUMENT;
  }
  const uint8_t* cursor = blob.data() + kBlobHeaderSize;
  CM_RESULT result = CM_OK;
  for (size_t i = 0; i < kComponentCount && result == CM_OK; ++i) {
    const uint32_t length = layout.length[i];
    if (length == 0) continue;
    numbers.component[i] = BN_new();
    if (numbers.component[i] == nullptr) {
      result = CM_E_OUT_OF_MEMORY;
    } else if (BN_bin2bn(cursor, static_cast<int>(length), numbers.component[i]) == nullptr) {
      result = CM_E_UNEXPECTED;
    }
    cursor += length;
  }
  if (result == CM_OK && static_cast<uint32_t>(BN_num_bits(numbers.n())) != layout.modulusBits) {
    result = CM_E_NOT_SUPPORTED;
  }
  if (result != CM_OK) {
    numbers.Release();
    return result;
  }
  modulusBits = layout.modulusBits;
  return CM_OK;
}

void FreeLibraryRsa(LibraryRsa* rsa) { RSA_free(rsa); }

uint32_t ModulusBytes(const RsaNumbers& numbers) {
  return numbers.n() != nullptr ? static_cast<uint32_t>(BN_num_bytes(numbers.n())) : 0;
}

uint32_t ModulusBits(const RsaNumbers& numbers) {
  return numbers.n() != nullptr ? static_cast<uint32_t>(BN_num_bits(numbers.n())) : 0;
}

int PrivateDecrypt(LibraryRsa* rsa, uint32_t padding, core::ByteSpan in, uint8_t* out) {
  int libraryPadding;
  switch (padding) {
    // No implicit rejection: a bad padding is reported, as callers of this module expect, and
    // the library's check of it runs in constant time.
    case CM_RSA_PAD_PKCS1: libraryPadding = RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING; break;
    // The module's own decoding: the library's would look SHA-1 up through its providers.
    case CM_RSA_PAD_OAEP: return CmEx_RSA_private_decrypt_OAEP(rsa, in, out);
    case CM_RSA_PAD_NONE: libraryPadding = RSA_NO_PADDING; break;
    default: return -1;
  }
  return RSA_private_decrypt(static_cast<int>(in.size()), in.data(), out, rsa, libraryPadding);
}

}  // namespace cm::ossl
