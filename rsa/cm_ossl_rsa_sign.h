// Signatures over a hash the caller computed: PKCS #1 v1.5 (DigestInfo with NULL parameters
// written; with or without them accepted), ANSI X9.31, and PSS with the caller's salt.
#pragma once

#include <openssl/rsa.h>

#include "core/bytes.h"
#include "digest/cm_ossl_utl_md.h"

namespace cm::rsa {

// A hash the signatures accept, with its encodings.
struct SignatureHash {
  const digest::DigestAlgorithm* algorithm;
  uint8_t x931Identifier;
  core::ByteSpan prefixWithNull;     // DER DigestInfo up to the hash
  core::ByteSpan prefixWithoutNull;  // the same without the NULL parameters
};

// The encodings of a digest algorithm the signatures accept (SHA-1 and SHA-2); false for any
// other.
bool FindSignatureHash(const digest::DigestAlgorithm* algorithm, SignatureHash& hash);

// Signs `hash` into `signature` (k bytes). `salt` is the caller's salt record (null: none).
bool CmEx_FIPS_rsa_sign_digest(RSA* rsa, uint32_t padding, const SignatureHash& hash,
                               const digest::DigestAlgorithm* mgf, core::ByteSpan digest, const ByteBlob* salt,
                               uint8_t* signature);

// Whether `signature` is a valid signature of `digest`.
bool CM_rsa_verify_digest(RSA* rsa, uint32_t padding, const SignatureHash& hash, const digest::DigestAlgorithm* mgf,
                          int32_t saltLength, core::ByteSpan digest, core::ByteSpan signature);

}  // namespace cm::rsa
