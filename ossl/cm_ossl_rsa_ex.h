// The module's own RSA encoding steps, which take their randomness from the caller: EME-PKCS1
// type 2 with the caller's padding string, EME-OAEP (SHA-1, empty label) with the caller's
// seed, EMSA-PSS with the caller's salt; MGF1 over the module's digest layer; and public-key
// encryption over the library key.
#pragma once

#include "core/bytes.h"
#include "ossl/cm_ossl_rsa_lib.h"
#include "ossl/cm_ossl_utl_md.h"

namespace cm::ossl {

// target ^= MGF1(seed) over target's length.
bool Mgf1Xor(const DigestAlgorithm* algorithm, core::ByteSpan seed, core::MutableByteSpan target);

// EM = 00 02 PS 00 M, PS the padding string with zero bytes replaced by 01; em is k bytes,
// paddingString exactly k - mLen - 3 bytes.
bool CmEx_RSA_padding_add_PKCS1_type_2(core::MutableByteSpan em, core::ByteSpan message,
                                       core::ByteSpan paddingString);

// EME-OAEP with SHA-1 for hash and MGF1 and an empty label; seed exactly 20 bytes.
bool CmEx_RSA_padding_add_PKCS1_OAEP(core::MutableByteSpan em, core::ByteSpan message, core::ByteSpan seed);

// Private-key decryption of `in` with EME-OAEP (SHA-1, empty label): the message into `out`
// (room for k - 42 bytes), its length returned, or -1 for any failure, the decoding's included.
// The decoding runs in constant time up to its one verdict, so a failure tells nothing of which
// check refused it.
int CmEx_RSA_private_decrypt_OAEP(LibraryRsa* rsa, core::ByteSpan in, uint8_t* out);

// EMSA-PSS of `hash` with `salt` (at least one byte) into em (k bytes) for a modulus of
// modulusBits bits; mgf defaults to the signing digest.
bool CmEx_RSA_padding_add_PKCS1_PSS(core::MutableByteSpan em, int modulusBits, core::ByteSpan hash,
                                    core::ByteSpan salt, const DigestAlgorithm* algorithm,
                                    const DigestAlgorithm* mgf);

// EMSA-PSS verification of em (k bytes) against `hash`: saltLength -1 a salt as long as the
// hash, -2 any salt length, 0 and above exactly that many bytes.
bool CmEx_RSA_verify_PKCS1_PSS(core::ByteSpan em, int modulusBits, core::ByteSpan hash, int32_t saltLength,
                               const DigestAlgorithm* algorithm, const DigestAlgorithm* mgf);

// Public-key encryption of `message` with padding CM_RSA_PAD_NONE, _PKCS1 or _OAEP and the
// caller's random bytes, into `out` (exactly k bytes); the library applies the public-key
// limits and refuses a value not below n. False on any refusal.
bool CmEx_RSA_public_encrypt(LibraryRsa* rsa, uint32_t padding, core::ByteSpan message, core::ByteSpan random,
                             uint8_t* out);

}  // namespace cm::ossl
