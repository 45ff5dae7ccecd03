// Key generation: slot 312. The module's own prime search (ossl/cm_ossl_rsa_keygen) draws every
// random byte from the caller's generator object, so two generators that deliver the same
// stream produce the same key.
#include "core/context_buffer.h"
#include "ossl/cm_ossl_rsa_keygen.h"
#include "random/random_object.h"
#include "rsa/rsa_entry.h"

namespace cm::rsa {

CM_RESULT CM_CALL RsaKeyGenerate(uint32_t keyType, uint32_t modulusBits, uint32_t publicExponent, CM_HANDLE drbg,
                                 uint8_t* blob, uint32_t* blobLength) {
  if (blobLength == nullptr || keyType != CM_RSA_KEY_TYPE) return CM_E_INVALID_ARGUMENT;
  // Requests that cannot yield a key, refused before anything is drawn: primes too small for
  // the sieve to leave a candidate, sizes past the library's public-key limit, and exponents
  // no prime p has gcd(p - 1, e) = 1 with.
  if (modulusBits < CM_RSA_GENERATE_MIN_BITS || modulusBits > CM_RSA_GENERATE_MAX_BITS || publicExponent < 3 ||
      publicExponent % 2 == 0) {
    return CM_E_INVALID_ARGUMENT;
  }
  const uint32_t needed = ((modulusBits - 1) & ~7u) + 64;
  if (const CM_RESULT size = core::NegotiateSize(blob, blobLength, needed); size != CM_OK) return size;
  if (drbg == nullptr) return CM_E_INVALID_ARGUMENT;

  // A failed generation reports why from its draws: the generator's refusal, the module's
  // error state, or a library failure.
  random::RandomDraw draw(drbg);
  const CM_RESULT result = ossl::GenerateRsaKeyBlob(modulusBits, publicExponent, draw, blob, blobLength);
  return result == CM_E_FAILED ? draw.Failure() : result;
}

}  // namespace cm::rsa
