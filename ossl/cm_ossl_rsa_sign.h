// Signatures over a hash the caller computed: PKCS #1 v1.5 (DigestInfo with NULL parameters
// written; with or without them accepted), ANSI X9.31, and PSS with the caller's salt.
#pragma once

#include "core/bytes.h"
#include "ossl/cm_ossl_rsa_lib.h"
#include "ossl/cm_ossl_utl_md.h"

namespace cm::ossl {

// A hash the signatures accept, with its encodings.
struct SignatureHash {
  const DigestAlgorithm* algorithm;
  uint8_t x931Identifier;
  core::ByteSpan prefixWithNull;     // DER DigestInfo up to the hash
  core::ByteSpan prefixWithoutNull;  // the same without the NULL parameters
};

// The encodings of a digest algorithm the signatures accept (SHA-1 and SHA-2); false for any
// other.
bool FindSignatureHash(const DigestAlgorithm* algorithm, SignatureHash& hash);

// Signs `hash` into `signature` (k bytes). `salt` is the caller's salt record (null: none).
bool CmEx_FIPS_rsa_sign_digest(LibraryRsa* rsa, uint32_t padding, const SignatureHash& hash,
                               const DigestAlgorithm* mgf, core::ByteSpan digest, const ByteBlob* salt,
                               uint8_t* signature);

// Whether `signature` is a valid signature of `digest`.
bool CM_rsa_verify_digest(LibraryRsa* rsa, uint32_t padding, const SignatureHash& hash, const DigestAlgorithm* mgf,
                          int32_t saltLength, core::ByteSpan digest, core::ByteSpan signature);

}  // namespace cm::ossl
