/*
 * Builds and checks RSA signatures over a digest the caller has already computed.
 * FindSignatureHash turns a digest descriptor into a SignatureHash of static encodings, which the
 * sign and verify functions then take. Signing either PSS-encodes into a k-byte buffer and runs
 * the raw private operation, or builds a short value and lets the library apply PKCS #1 v1.5 or
 * X9.31 padding. Verifying runs the library's public operation and compares what it returns
 * against the expected encoding.
 */
#include "ossl/cm_ossl_rsa_sign.h"

#include <openssl/rsa.h>

#include <openssl/obj_mac.h>

#include <cstring>

#include "core/module_memory.h"
#include "ossl/cm_ossl_rsa_ex.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

using core::ByteSpan;

// DigestInfo prefixes (RFC 8017, 9.2 note 1), and the same with the NULL parameters left out
// of the AlgorithmIdentifier: both SEQUENCE lengths two smaller.
constexpr uint8_t kSha1Null[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha1Bare[] = {0x30, 0x1f, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x04, 0x14};

// Expands to two arrays per SHA-2 hash; only the total length, the last identifier byte and the
// hash size differ between them.
#define FERRO_SHA2_PREFIXES(name, total, last, size)                                                          \
  constexpr uint8_t name##Null[] = {0x30, total, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,               \
                                    0x65, 0x03,  0x04, 0x02, last, 0x05, 0x00, 0x04, size};                   \
  constexpr uint8_t name##Bare[] = {0x30, total - 2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,                 \
                                    0x01, 0x65,      0x03, 0x04, 0x02, last, 0x04, size}
FERRO_SHA2_PREFIXES(kSha224, 0x2d, 0x04, 0x1c);
FERRO_SHA2_PREFIXES(kSha256, 0x31, 0x01, 0x20);
FERRO_SHA2_PREFIXES(kSha384, 0x41, 0x02, 0x30);
FERRO_SHA2_PREFIXES(kSha512, 0x51, 0x03, 0x40);
#undef FERRO_SHA2_PREFIXES

// One row per accepted digest. Rows are matched on the descriptor's address, not its contents.
struct HashRow {
  const DigestAlgorithm* algorithm;
  uint8_t x931Identifier;
  ByteSpan withNull, withoutNull;
};
constexpr HashRow kRows[] = {
    {&kSha1, 0x33, kSha1Null, kSha1Bare},
    {&kSha224, 0x38, kSha224Null, kSha224Bare},
    {&kSha256, 0x34, kSha256Null, kSha256Bare},
    {&kSha384, 0x36, kSha384Null, kSha384Bare},
    {&kSha512, 0x35, kSha512Null, kSha512Bare},
};

// The with-NULL SHA-2 prefixes are the longest at 19 bytes, and SHA-512's 64-byte hash is the
// largest, so t below holds 83 bytes.
constexpr size_t kMaxPrefix = sizeof(kSha512Null);
constexpr size_t kMaxHash = 64;

// T = prefix || hash, for the PKCS #1 v1.5 signature.
size_t DigestInfo(ByteSpan prefix, ByteSpan digest, uint8_t* out) {
  // The caller guarantees room: t is sized from kMaxPrefix and kMaxHash, and the digest length is
  // checked before this is called.
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), digest.data(), digest.size());
  return prefix.size() + digest.size();
}

bool Matches(ByteSpan decoded, ByteSpan prefix, ByteSpan digest) {
  // The length test comes first, so neither memcmp reads past `decoded`.
  return decoded.size() == prefix.size() + digest.size() &&
         std::memcmp(decoded.data(), prefix.data(), prefix.size()) == 0 &&
         std::memcmp(decoded.data() + prefix.size(), digest.data(), digest.size()) == 0;
}

}  // namespace

bool FindSignatureHash(const DigestAlgorithm* algorithm, SignatureHash& hash) {
  for (const HashRow& row : kRows) {
    if (row.algorithm == algorithm) {
      // The spans point into static tables, so the returned SignatureHash stays valid for as long
      // as the program runs.
      hash = {algorithm, row.x931Identifier, row.withNull, row.withoutNull};
      return true;
    }
  }
  return false;
}

bool CmEx_FIPS_rsa_sign_digest(RSA* rsa, uint32_t padding, const SignatureHash& hash,
                               const DigestAlgorithm* mgf, ByteSpan digest, const ByteBlob* salt,
                               uint8_t* signature) {
  const int k = RSA_size(rsa);
  // A salt is accepted only with PSS and only when it is non-empty; PSS in turn needs one.
  if (salt != nullptr && (padding != CM_RSA_PAD_PSS || salt->Length == 0)) return false;
  if (padding == CM_RSA_PAD_PSS) {
    if (salt == nullptr) return false;
    core::ModuleBuffer em(static_cast<size_t>(k));
    return em.data() != nullptr &&
           CmEx_RSA_padding_add_PKCS1_PSS(em.span(), BN_num_bits(RSA_get0_n(rsa)), digest, {salt->Data, salt->Length},
                                          hash.algorithm, mgf) &&
           RSA_private_encrypt(k, em.data(), signature, rsa, RSA_NO_PADDING) == k;
  }
  uint8_t t[kMaxPrefix + kMaxHash];
  // This bounds the copy into t for both the X9.31 and PKCS #1 paths.
  if (digest.size() > kMaxHash) return false;
  size_t length;
  int libraryPadding;
  if (padding == CM_RSA_PAD_X931) {
    std::memcpy(t, digest.data(), digest.size());
    t[digest.size()] = hash.x931Identifier;
    length = digest.size() + 1;
    libraryPadding = RSA_X931_PADDING;
  } else if (padding == CM_RSA_PAD_PKCS1) {
    length = DigestInfo(hash.prefixWithNull, digest, t);
    libraryPadding = RSA_PKCS1_PADDING;
  } else {
    return false;
  }
  // PKCS #1 v1.5 padding needs at least 11 bytes of overhead. For example, a 2048-bit key (k =
  // 256) signing SHA-256 gives 19 + 32 + 11 = 62 bytes, which fits.
  const bool ok = length + 11 <= static_cast<size_t>(k) &&
                  RSA_private_encrypt(static_cast<int>(length), t, signature, rsa, libraryPadding) == k;
  // t held the digest and its encoding, so it is wiped whether or not signing succeeded.
  core::SecureZero(t, sizeof(t));
  return ok;
}

bool CM_rsa_verify_digest(RSA* rsa, uint32_t padding, const SignatureHash& hash, const DigestAlgorithm* mgf,
                          int32_t saltLength, ByteSpan digest, ByteSpan signature) {
  const int k = RSA_size(rsa);
  // The signature must be exactly k bytes; a shorter, left-stripped value is refused.
  if (k <= 0 || signature.size() != static_cast<size_t>(k)) return false;
  core::ModuleBuffer decoded(static_cast<size_t>(k));
  if (decoded.data() == nullptr) return false;
  // PSS gets no library padding, so the whole k-byte representative reaches the PSS check.
  const int libraryPadding = padding == CM_RSA_PAD_PKCS1  ? RSA_PKCS1_PADDING
                             : padding == CM_RSA_PAD_X931 ? RSA_X931_PADDING
                                                          : RSA_NO_PADDING;
  // The library's public operation applies the public-key limits and refuses s >= n.
  const int length = RSA_public_decrypt(k, signature.data(), decoded.data(), rsa, libraryPadding);
  if (length < 0) return false;
  const ByteSpan value(decoded.data(), static_cast<size_t>(length));
  switch (padding) {
    case CM_RSA_PAD_X931:
      return value.size() == digest.size() + 1 && std::memcmp(value.data(), digest.data(), digest.size()) == 0 &&
             value[digest.size()] == hash.x931Identifier;
    case CM_RSA_PAD_PKCS1:
      // Signatures are written with NULL parameters, but either form is accepted here.
      return Matches(value, hash.prefixWithNull, digest) || Matches(value, hash.prefixWithoutNull, digest);
    case CM_RSA_PAD_PSS:
      return CmEx_RSA_verify_PKCS1_PSS(value, BN_num_bits(RSA_get0_n(rsa)), digest, saltLength, hash.algorithm, mgf);
    default:
      return false;
  }
}

}  // namespace cm::ossl
