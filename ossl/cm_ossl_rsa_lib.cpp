#include "ossl/cm_ossl_rsa_lib.h"

#include "ossl/cm_ossl_bn_ifma.h"
#include "ossl/cm_ossl_rsa_ex.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>

// The low-level RSA interface is deprecated in OpenSSL 3 but is what the key record is.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

constexpr uint32_t kFipsMethodFlag = 0x0400;  // RSA_FLAG_FIPS_METHOD, cleared on every key

constexpr uint32_t Bit(int component) { return 1u << component; }

uint32_t ComponentBytes(const BIGNUM* number) { return number != nullptr ? static_cast<uint32_t>(BN_num_bytes(number)) : 0; }

BIGNUM* Dup(const BIGNUM* number) { return number != nullptr ? BN_dup(number) : nullptr; }

#ifndef FERRO_KERNEL_BUILD
// A key without the CRT numbers answers y^d mod n: one exponentiation as long as n, which
// OpenSSL runs on 64-bit words. Where the processor has IFMA, a private exponent (the only
// constant-time one) of 1024, 1536 or 2048 bits runs on its 52-bit digits instead (2048 bits:
// 0.8 ms against 2.2 ms); everything else (public exponents, other sizes) is OpenSSL's own path.
int IfmaKeyModExp(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX* ctx, BN_MONT_CTX* mont) {
  if (BN_get_flags(p, BN_FLG_CONSTTIME) != 0 && IfmaModExp(r, a, p, m, ctx)) return 1;
  return BN_mod_exp_mont(r, a, p, m, ctx, mont);
}

// The default method with that exponentiation, made at the first key that can use it and kept
// for the life of the process (the kernel build has no IFMA and never makes it).
std::atomic<RSA_METHOD*> g_ifmaMethod{nullptr};

const RSA_METHOD* IfmaMethod() {
  if (!IfmaAvailable()) return nullptr;
  RSA_METHOD* method = g_ifmaMethod.load(std::memory_order_acquire);
  if (method != nullptr) return method;
  RSA_METHOD* made = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  if (made == nullptr || RSA_meth_set_bn_mod_exp(made, IfmaKeyModExp) != 1) {
    RSA_meth_free(made);
    return nullptr;
  }
  if (!g_ifmaMethod.compare_exchange_strong(method, made, std::memory_order_acq_rel)) {
    RSA_meth_free(made);
    return method;
  }
  return made;
}
#endif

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

namespace {

// Secret numbers take the library's constant-time paths (inversion without branches, division
// of fixed shape).
BIGNUM* Secret(BIGNUM* number) {
  if (number != nullptr) BN_set_flags(number, BN_FLG_CONSTTIME);
  return number;
}

// The x below lcm(m1, m2) with x = a (mod m1) and x = b (mod m2), for moduli that need not be
// coprime (p - 1 and q - 1 share 2 at least): with g = gcd(m1, m2), the two agree when g
// divides b - a, and x = a + m1 * t with t = (b - a) / g * (m1 / g)^-1 mod (m2 / g).
bool CombineCongruences(BIGNUM* x, const BIGNUM* a, const BIGNUM* m1, const BIGNUM* b, const BIGNUM* m2, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* g = Secret(BN_CTX_get(ctx));
  BIGNUM* diff = Secret(BN_CTX_get(ctx));
  BIGNUM* rem = Secret(BN_CTX_get(ctx));
  BIGNUM* m1g = Secret(BN_CTX_get(ctx));
  BIGNUM* m2g = Secret(BN_CTX_get(ctx));
  BIGNUM* quotient = Secret(BN_CTX_get(ctx));
  BIGNUM* t = Secret(BN_CTX_get(ctx));
  bool ok = t != nullptr && BN_gcd(g, m1, m2, ctx) && BN_sub(diff, b, a) && BN_div(quotient, rem, diff, g, ctx) &&
            BN_is_zero(rem) && BN_div(m1g, nullptr, m1, g, ctx) && BN_div(m2g, nullptr, m2, g, ctx);
  if (ok && BN_is_one(m2g)) {
    BN_zero(t);  // m2 divides m1: a alone decides
  } else if (ok) {
    ok = BN_nnmod(quotient, quotient, m2g, ctx) && BN_mod_inverse(t, m1g, m2g, ctx) != nullptr &&
         BN_mod_mul(t, t, quotient, m2g, ctx);
  }
  ok = ok && BN_mul(x, m1, t, ctx) && BN_add(x, x, a);
  BN_CTX_end(ctx);
  return ok;
}

// The exponents a key with the CRT numbers lacks, against lambda = lcm(p - 1, q - 1): the
// missing one of e and d is the inverse of the other mod lambda, and a key with neither has d =
// dP (mod p - 1) and dQ (mod q - 1) below lambda and e its inverse. Taken from the key's own
// exponent, not from dP and dQ, so that the check of every CRT result against e keeps its
// point: a damaged dP or dQ fails it and y^d answers the key's own decryption. Derived from the
// CRT numbers alone, a damaged one would pass the check, and its result, right modulo one prime
// only, would give n's factors away. Fills only what `e` or `d` asks for; false when the
// numbers are no RSA key (p q not n, p and q not coprime, a factor of 1, an exponent without
// inverse).
bool ExponentsFromCrt(const RsaNumbers& numbers, BIGNUM* e, BIGNUM* d) {
  const auto& c = numbers.component;
  const BIGNUM* p = c[CM_RSA_COMPONENT_P];
  const BIGNUM* q = c[CM_RSA_COMPONENT_Q];
  // Sizes first: the work grows with the square of n's, so a modulus past the largest the
  // library takes for a public operation derives nothing (an import must not run for minutes),
  // and the product is taken only of factors that fit n.
  const int nBits = numbers.n() != nullptr ? BN_num_bits(numbers.n()) : 0;
  const int factorBits = BN_num_bits(p) + BN_num_bits(q);
  if (nBits == 0 || nBits > OPENSSL_RSA_MAX_MODULUS_BITS || factorBits < nBits || factorBits > nBits + 1) return false;
  BN_CTX* ctx = BN_CTX_secure_new();
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx);
  BIGNUM* p1 = Secret(BN_CTX_get(ctx));
  BIGNUM* q1 = Secret(BN_CTX_get(ctx));
  BIGNUM* lambda = Secret(BN_CTX_get(ctx));
  BIGNUM* a = Secret(BN_CTX_get(ctx));
  BIGNUM* b = Secret(BN_CTX_get(ctx));
  // p and q coprime (the CRT needs it; p = q fails here), by the constant-time gcd rather than a
  // comparison of the two.
  bool ok = b != nullptr && BN_mul(a, p, q, ctx) && BN_cmp(a, numbers.n()) == 0 && BN_gcd(a, p, q, ctx) &&
            BN_is_one(a) && BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) && !BN_is_zero(p1) &&
            !BN_is_zero(q1) && BN_gcd(a, p1, q1, ctx) && BN_mul(b, p1, q1, ctx) && BN_div(lambda, nullptr, b, a, ctx);
  if (ok && d != nullptr) {
    if (numbers.e() != nullptr) {
      ok = BN_mod_inverse(d, numbers.e(), lambda, ctx) != nullptr;
    } else {
      ok = BN_nnmod(a, c[CM_RSA_COMPONENT_DP], p1, ctx) && BN_nnmod(b, c[CM_RSA_COMPONENT_DQ], q1, ctx) &&
           CombineCongruences(d, a, p1, b, q1, ctx);
    }
  }
  if (ok && e != nullptr) ok = BN_mod_inverse(e, d != nullptr ? d : numbers.d(), lambda, ctx) != nullptr;
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

}  // namespace

bool LoadLibraryKey(RSA* rsa, const RsaNumbers& numbers) {
  BIGNUM* n = Dup(numbers.n());
  BIGNUM* e = numbers.e() != nullptr ? BN_dup(numbers.e()) : BN_new();
  BIGNUM* d = numbers.d() != nullptr ? BN_dup(numbers.d()) : nullptr;
  // The CRT path checks its result against e and, should the check fail, answers y^d mod n
  // instead: a key with the CRT numbers runs on them only with both, derived where absent. Where
  // they cannot be derived the numbers are no key and the library key goes without them.
  bool crt = numbers.HasCrt();
  if (crt && (numbers.e() == nullptr || d == nullptr)) {
    BIGNUM* derivedD = d == nullptr ? Secret(BN_new()) : nullptr;
    crt = e != nullptr && (d != nullptr || derivedD != nullptr) &&
          ExponentsFromCrt(numbers, numbers.e() == nullptr ? e : nullptr, derivedD);
    if (crt && derivedD != nullptr) {
      d = derivedD;
    } else {
      BN_clear_free(derivedD);
    }
  }
  // The library's record needs an e even where the key has none and no CRT numbers imply one:
  // zero then, which nothing reads (the public operations ask the key's own numbers for e, and
  // the private operation without CRT numbers is y^d mod n alone).
  if (!crt && numbers.e() == nullptr && e != nullptr) BN_zero(e);
  if (n == nullptr || e == nullptr || (numbers.d() != nullptr && d == nullptr) || !RSA_set0_key(rsa, n, e, d)) {
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    return false;
  }
  if (!crt) {
#ifndef FERRO_KERNEL_BUILD
    // Only here: OpenSSL's CRT path takes its fastest form only under its default exponentiation.
    if (const RSA_METHOD* method = d != nullptr ? IfmaMethod() : nullptr; method != nullptr) {
      RSA_set_method(rsa, method);
    }
#endif
    return true;
  }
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

uint64_t BlobSizeOf(const uint32_t (&lengths)[kComponentCount], uint32_t selection) {
  uint64_t size = kBlobHeaderSize;
  for (size_t i = 0; i < kComponentCount; ++i) {
    if ((selection >> i) & 1u) size += lengths[i];
  }
  return size;
}

uint64_t BlobSize(const RsaNumbers& numbers, uint32_t selection) {
  uint32_t lengths[kComponentCount];
  for (size_t i = 0; i < kComponentCount; ++i) lengths[i] = ComponentBytes(numbers.component[i]);
  return BlobSizeOf(lengths, selection);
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
  const auto size = static_cast<uint32_t>(BlobSize(numbers, selection));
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
