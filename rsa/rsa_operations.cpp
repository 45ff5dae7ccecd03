// Encryption, decryption, signing and verification: slots 344, 352, 384 and 392.
#include <cstring>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "digest/digest_object.h"
#include "ossl/cm_ossl_rsa_ex.h"
#include "ossl/cm_ossl_rsa_sign.h"
#include "rsa/rsa_entry.h"
#include "rsa/rsa_key.h"

namespace cm::rsa {
namespace {

using ossl::CM_rsa_verify_digest;
using ossl::CmEx_FIPS_rsa_sign_digest;
using ossl::CmEx_RSA_public_encrypt;
using ossl::FindSignatureHash;
using ossl::SignatureHash;

constexpr uint32_t kMaxInput = 0x7fffffff;
// The randomness asked of the caller for OAEP, whatever the modulus size: the tests' 2048-bit key
// reports 20 bytes, and 19 gives CM_E_BUFFER_TOO_SMALL.
constexpr size_t kOaepSeedLength = 20;
constexpr size_t kPkcs1MinPadding = 3;  // 00 02 ... 00 around the padding string
// PSS needs emLen >= hLen + sLen + 2; a 1024-bit key gives 128 bytes, so with a 64-byte hash the
// salt can be at most 128 - 64 - 2 = 62 bytes, not hLength.
constexpr int32_t kLargestPssSaltWith1024AndSha512 = 62;

// Padding 0 stands for the key's default.
uint32_t EffectivePadding(const RsaKeyHeader& header, uint32_t padding) {
  return padding != 0 ? padding : header.defaultPadding;
}

bool IsCipherPadding(uint32_t padding) {
  // X9.31 and PSS pass here. RsaDecrypt refuses them only after its size negotiation, and for
  // encryption the outcome rests on CmEx_RSA_public_encrypt.
  return padding == CM_RSA_PAD_NONE || padding == CM_RSA_PAD_PKCS1 || padding == CM_RSA_PAD_OAEP ||
         padding == CM_RSA_PAD_X931 || padding == CM_RSA_PAD_PSS;
}

bool IsSignaturePadding(uint32_t padding) {
  // NONE and OAEP are refused for signatures with CM_E_INVALID_ARGUMENT.
  return padding == CM_RSA_PAD_PKCS1 || padding == CM_RSA_PAD_X931 || padding == CM_RSA_PAD_PSS;
}

// The digest algorithm a signature names and, for PSS, the mask's: the digest objects are
// read for their algorithm only.
CM_RESULT SignatureDigests(uint32_t padding, CM_HANDLE digest, CM_HANDLE mgfDigest, SignatureHash& hash,
                           const digest::DigestAlgorithm*& mgf) {
  const digest::DigestAlgorithm* algorithm = digest::DigestGetAlgorithm(digest);
  // A digest with no signature mapping is refused; the tests' SHA3-256 object is one such case.
  if (algorithm == nullptr || !FindSignatureHash(algorithm, hash)) return CM_E_INVALID_ARGUMENT;
  mgf = nullptr;
  if (mgfDigest != nullptr) {
    // An MGF digest given with any padding other than PSS ends up null and is refused. With no
    // mgfDigest, mgf stays null and the sign or verify call chooses.
    mgf = padding == CM_RSA_PAD_PSS ? digest::DigestGetAlgorithm(mgfDigest) : nullptr;
    if (mgf == nullptr) return CM_E_INVALID_ARGUMENT;
  }
  return CM_OK;
}

}  // namespace

CM_RESULT CM_CALL RsaEncrypt(CM_HANDLE key, uint32_t padding, const uint8_t* in, uint32_t inLength,
                             const uint8_t* paddingRandom, uint32_t* paddingRandomLength, uint8_t* out,
                             uint32_t* outLength) {
  const RsaKeyHeader* header = ValidateKey(key);
  if (header == nullptr || outLength == nullptr || inLength == 0 || paddingRandomLength == nullptr || in == nullptr) {
    return CM_E_INVALID_ARGUMENT;
  }
  // Input and output must be separate buffers. A nonzero random length with no random pointer is
  // refused.
  if (in == out || (*paddingRandomLength != 0 && paddingRandom == nullptr)) return CM_E_INVALID_ARGUMENT;
  RsaKeyMaterial& material = MaterialOf(*header);
  // Encryption needs only the public numbers n and e.
  if (inLength > kMaxInput || material.numbers.n() == nullptr || material.numbers.e() == nullptr) {
    return CM_E_UNEXPECTED;
  }
  const uint32_t k = ossl::ModulusBytes(material.numbers);
  padding = EffectivePadding(*header, padding);
  if (k == 0 || !IsCipherPadding(padding)) return CM_E_INVALID_ARGUMENT;
  uint32_t randomNeeded = 0;
  // Example: k = 256 and inLength = 100 ask for 256 - 100 - 3 = 153 random bytes. When inLength +
  // 3 >= k nothing is asked, and the length check below decides.
  if (padding == CM_RSA_PAD_PKCS1 && inLength + kPkcs1MinPadding < k) randomNeeded = k - inLength - kPkcs1MinPadding;
  if (padding == CM_RSA_PAD_OAEP) randomNeeded = kOaepSeedLength;
  // The tests bear out 11 bytes for PKCS #1 v1.5 and 42 for OAEP on a 256-byte modulus (245 and
  // 214 bytes fit).
  const uint32_t overhead = PaddingOverhead(padding);
  if (overhead >= k) return CM_E_UNEXPECTED;
  if (inLength > k - overhead) return CM_E_DATA_TOO_LONG;
  // Short when randomness is needed or offered, and it is either missing or shorter than needed.
  // Extra bytes are accepted, and only randomNeeded of them are used.
  const bool randomShort = (paddingRandom != nullptr || randomNeeded > 0) &&
                           (paddingRandom == nullptr || *paddingRandomLength < randomNeeded);
  // Both lengths are written before returning, so one probe with null buffers learns the
  // ciphertext size and the randomness size together.
  const bool outShort = out == nullptr || *outLength < k;
  *outLength = k;
  *paddingRandomLength = randomNeeded;
  if (outShort || randomShort) return CM_E_BUFFER_TOO_SMALL;
  if (!CmEx_RSA_public_encrypt(material.rsa, padding, {in, inLength}, {paddingRandom, randomNeeded}, out)) {
    return CM_E_FAILED;
  }
  return CM_OK;
}

CM_RESULT CM_CALL RsaDecrypt(CM_HANDLE key, uint32_t padding, const uint8_t* in, uint32_t inLength, uint8_t* out,
                             uint32_t* outLength) {
  const RsaKeyHeader* header = ValidateKey(key);
  if (header == nullptr || outLength == nullptr || inLength == 0 || in == nullptr || in == out) {
    return CM_E_INVALID_ARGUMENT;
  }
  RsaKeyMaterial& material = MaterialOf(*header);
  const RsaNumbers& numbers = material.numbers;
  // Either d or the CRT numbers are enough to decrypt.
  const bool hasPrivate = numbers.d() != nullptr || numbers.HasCrt();
  if (inLength > kMaxInput || numbers.n() == nullptr || !hasPrivate) return CM_E_UNEXPECTED;
  const uint32_t k = ossl::ModulusBytes(numbers);
  padding = EffectivePadding(*header, padding);
  if (k == 0 || !IsCipherPadding(padding)) return CM_E_INVALID_ARGUMENT;
  const uint32_t overhead = PaddingOverhead(padding);
  if (overhead >= k) return CM_E_UNEXPECTED;
  // Input may be shorter than k, but never longer.
  if (inLength > k) return CM_E_INVALID_ARGUMENT;
  // The buffer must hold the largest possible plaintext, k - overhead, even when the message turns
  // out shorter.
  if (out == nullptr || *outLength < k - overhead) {
    *outLength = k - overhead;
    return CM_E_BUFFER_TOO_SMALL;
  }
  // This comes after size negotiation, so a probe for these paddings still learns a size before
  // the call fails.
  if (padding == CM_RSA_PAD_X931 || padding == CM_RSA_PAD_PSS) return CM_E_FAILED;  // no decryption paddings
  // The padding checks write a whole k bytes, more than the caller's buffer may hold.
  core::ModuleBuffer decoded(k);
  if (decoded.data() == nullptr) return CM_E_FAILED;
  const int length = ossl::PrivateDecrypt(material.rsa, padding, {in, inLength}, decoded.data());
  // A bad padding gives a negative length and is reported as CM_E_FAILED, never answered with a
  // substitute message.
  if (length < 0 || static_cast<uint32_t>(length) > *outLength) return CM_E_FAILED;
  std::memcpy(out, decoded.data(), static_cast<size_t>(length));
  *outLength = static_cast<uint32_t>(length);
  return CM_OK;
}

CM_RESULT CM_CALL RsaSign(CM_HANDLE key, uint32_t padding, const ByteBlob* salt, CM_HANDLE digest,
                          CM_HANDLE mgfDigest, const ByteBlob* hash, const ByteBlob* signature,
                          uint32_t* signatureLength) {
  const RsaKeyHeader* header = ValidateKey(key);
  if (header == nullptr || hash == nullptr || signature == nullptr || hash->Data == nullptr || hash->Length == 0) {
    return CM_E_INVALID_ARGUMENT;
  }
  RsaKeyMaterial& material = MaterialOf(*header);
  // Signing needs d; a key made of n and CRT numbers alone is refused.
  if (material.numbers.n() == nullptr || material.numbers.d() == nullptr) return CM_E_INVALID_ARGUMENT;
  padding = EffectivePadding(*header, padding);
  if (!IsSignaturePadding(padding)) return CM_E_INVALID_ARGUMENT;
  SignatureHash algorithm;
  const digest::DigestAlgorithm* mgf = nullptr;
  if (const CM_RESULT r = SignatureDigests(padding, digest, mgfDigest, algorithm, mgf); r != CM_OK) return r;
  const uint32_t bits = header->modulusBits;
  // The size is taken from the header's recorded modulus bits; other sizes can still verify.
  if (bits != 1024 && bits != 2048 && bits != 3072) return CM_E_NOT_SUPPORTED;
  const uint32_t hLength = algorithm.algorithm->digestSize;
  // The hash must be exactly the digest's size and at least 20 bytes.
  if (hLength < 20 || hLength != hash->Length) return CM_E_INVALID_ARGUMENT;
  const uint32_t k = ossl::ModulusBytes(material.numbers);
  // Example: a 2048-bit header needs a 256-byte modulus of exactly 2048 bits.
  if (k != bits / 8 || ossl::ModulusBits(material.numbers) != bits) return CM_E_INVALID_ARGUMENT;
  if (signature->Data == nullptr || signature->Length < k) {
    // On a short buffer the required size is written only if signatureLength is given.
    if (signatureLength != nullptr) *signatureLength = k;
    return CM_E_BUFFER_TOO_SMALL;
  }
  if (salt != nullptr) {
    const int64_t largest = bits == 1024 && hLength == 64 ? kLargestPssSaltWith1024AndSha512 : hLength;
    // A salt is accepted with PSS only. Null data is allowed only at zero length. The tests show
    // PSS with no salt or an empty one failing later, in the signer.
    if (padding != CM_RSA_PAD_PSS || (salt->Data == nullptr && salt->Length != 0) || salt->Length > largest) {
      return CM_E_INVALID_ARGUMENT;
    }
  }
  if (!CmEx_FIPS_rsa_sign_digest(material.rsa, padding, algorithm, mgf, {hash->Data, hash->Length}, salt,
                                 signature->Data)) {
    return CM_E_FAILED;
  }
  if (signatureLength != nullptr) *signatureLength = k;
  return CM_OK;
}

CM_RESULT CM_CALL RsaVerify(CM_HANDLE key, uint32_t padding, int32_t saltLength, CM_HANDLE digest,
                            CM_HANDLE mgfDigest, const ByteBlob* hash, const ByteBlob* signature) {
  const RsaKeyHeader* header = ValidateKey(key);
  if (header == nullptr || hash == nullptr || signature == nullptr || hash->Data == nullptr || hash->Length == 0 ||
      signature->Data == nullptr || signature->Length == 0) {
    return CM_E_INVALID_ARGUMENT;
  }
  RsaKeyMaterial& material = MaterialOf(*header);
  if (material.numbers.n() == nullptr || material.numbers.e() == nullptr) return CM_E_INVALID_ARGUMENT;
  padding = EffectivePadding(*header, padding);
  // A nonzero saltLength is allowed only with PSS. Per the tests, -2 accepts any salt length,
  // while a positive value must match exactly.
  if (!IsSignaturePadding(padding) || (saltLength != 0 && padding != CM_RSA_PAD_PSS)) return CM_E_INVALID_ARGUMENT;
  SignatureHash algorithm;
  const digest::DigestAlgorithm* mgf = nullptr;
  if (const CM_RESULT r = SignatureDigests(padding, digest, mgfDigest, algorithm, mgf); r != CM_OK) return r;
  // Integer division rejects moduli that are not whole bytes: 2049 bits gives 257 bytes against
  // 2049 / 8 = 256.
  if (ossl::ModulusBytes(material.numbers) != header->modulusBits / 8) return CM_E_INVALID_ARGUMENT;
  // Any verification failure, including a short signature or a mismatched hash length, becomes
  // CM_E_INVALID_SIGNATURE.
  return CM_rsa_verify_digest(material.rsa, padding, algorithm, mgf, saltLength, {hash->Data, hash->Length},
                              {signature->Data, signature->Length})
             ? CM_OK
             : CM_E_INVALID_SIGNATURE;
}

}  // namespace cm::rsa
