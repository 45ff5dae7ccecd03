#include "ossl/cm_ossl_rsa_keygen.h"

#include <openssl/bn.h>

#include "ossl/cm_ossl_rsa_lib.h"

namespace cm::ossl {
namespace {


constexpr int kEqualDrawsAllowed = 3;  // draws of q equal to p before giving up

// BIGNUM scratch of one generation, released by its destructor.
class Scratch {
 public:
  Scratch() : ctx_(BN_CTX_new()) {}
  ~Scratch() { BN_CTX_free(ctx_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  BN_CTX* ctx() const { return ctx_; }

 private:
  BN_CTX* ctx_;
};

// 1 when gcd(x - 1, e) == 1, 0 when not, -1 when the library fails. A failure ends the
// generation: taken for "not coprime" it would draw another prime, and the same generator
// stream would give another key.
int CoprimeWithE(const BIGNUM* x, const BIGNUM* e, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* xMinusOne = BN_CTX_get(ctx);
  BIGNUM* gcd = BN_CTX_get(ctx);
  int coprime = -1;
  if (gcd != nullptr && BN_sub(xMinusOne, x, BN_value_one()) && BN_gcd(gcd, xMinusOne, e, ctx)) {
    coprime = BN_is_one(gcd) ? 1 : 0;
  }
  BN_CTX_end(ctx);
  return coprime;
}

// The primes and the private numbers of a key of `bits` bits over e (numbers.e set).
bool Generate(RsaNumbers& numbers, uint32_t bits, RandomSource& draw, BN_CTX* ctx) {
  BIGNUM** c = numbers.component;
  const int bitsP = static_cast<int>((bits + 1) / 2), bitsQ = static_cast<int>(bits) - bitsP;
  for (int coprime = 0; coprime != 1;) {
    if (!GeneratePrime(c[CM_RSA_COMPONENT_P], bitsP, draw, ctx)) return false;
    coprime = CoprimeWithE(c[CM_RSA_COMPONENT_P], numbers.e(), ctx);
    if (coprime < 0) return false;
  }
  for (int equal = 0;;) {
    if (!GeneratePrime(c[CM_RSA_COMPONENT_Q], bitsQ, draw, ctx)) return false;
    if (BN_cmp(c[CM_RSA_COMPONENT_P], c[CM_RSA_COMPONENT_Q]) == 0) {
      if (++equal == kEqualDrawsAllowed) return false;
      continue;
    }
    const int coprime = CoprimeWithE(c[CM_RSA_COMPONENT_Q], numbers.e(), ctx);
    if (coprime < 0) return false;
    if (coprime == 1) break;
    equal = 0;
  }
  if (BN_cmp(c[CM_RSA_COMPONENT_P], c[CM_RSA_COMPONENT_Q]) < 0) BN_swap(c[CM_RSA_COMPONENT_P], c[CM_RSA_COMPONENT_Q]);
  BIGNUM* p = c[CM_RSA_COMPONENT_P];
  BIGNUM* q = c[CM_RSA_COMPONENT_Q];
  BN_CTX_start(ctx);
  BIGNUM* pMinusOne = BN_CTX_get(ctx);
  BIGNUM* qMinusOne = BN_CTX_get(ctx);
  BIGNUM* phi = BN_CTX_get(ctx);
  bool ok = phi != nullptr && BN_mul(c[CM_RSA_COMPONENT_N], p, q, ctx) && BN_sub(pMinusOne, p, BN_value_one()) &&
            BN_sub(qMinusOne, q, BN_value_one()) && BN_mul(phi, pMinusOne, qMinusOne, ctx);
  // The secrets are computed in constant time: the flags select the library's branch-free
  // inverse and reductions.
  if (ok) {
    BN_set_flags(phi, BN_FLG_CONSTTIME);
    ok = BN_mod_inverse(c[CM_RSA_COMPONENT_D], numbers.e(), phi, ctx) != nullptr;
  }
  if (ok) {
    BN_set_flags(c[CM_RSA_COMPONENT_D], BN_FLG_CONSTTIME);
    BN_set_flags(p, BN_FLG_CONSTTIME);
    ok = BN_mod(c[CM_RSA_COMPONENT_DP], c[CM_RSA_COMPONENT_D], pMinusOne, ctx) &&
         BN_mod(c[CM_RSA_COMPONENT_DQ], c[CM_RSA_COMPONENT_D], qMinusOne, ctx) &&
         BN_mod_inverse(c[CM_RSA_COMPONENT_QINV], q, p, ctx) != nullptr;
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace

CM_RESULT GenerateRsaKeyBlob(uint32_t modulusBits, uint32_t publicExponent, RandomSource& draw, uint8_t* blob,
                             uint32_t* blobLength) {
  RsaNumbers numbers;
  Scratch scratch;
  bool allocated = scratch.ctx() != nullptr;
  for (BIGNUM*& number : numbers.component) {
    number = BN_new();
    allocated = allocated && number != nullptr;
  }
  if (!allocated) {
    numbers.Release();
    return CM_E_OUT_OF_MEMORY;
  }
  CM_RESULT result = BN_set_word(numbers.component[CM_RSA_COMPONENT_E], publicExponent) &&
                             Generate(numbers, modulusBits, draw, scratch.ctx())
                         ? CM_OK
                         : CM_E_FAILED;
  if (result == CM_OK) {
    const uint32_t selection = ExportSelection(CM_RSA_EXPORT_CRT);
    WriteBlob(numbers, selection, modulusBits, blob);
    *blobLength = static_cast<uint32_t>(BlobSize(numbers, selection));  // a few KiB at most
  }
  numbers.Release();
  return result;
}

}  // namespace cm::ossl
