// Recomputes every expected output of the generator known-answer table (random/
// drbg_kat_data.cpp) with OpenSSL's own EVP_RAND DRBGs, fed the table's inputs through a
// TEST-RAND parent exactly as OpenSSL's evp_test runs the CAVP vectors.
//
//   drbg_kat_gen           prints each row's two expected outputs as C++ initialisers
//   drbg_kat_gen --check   prints nothing on success; exits 1 when any table value differs
//
// The table's computed rows (see the comment there) were produced with the first form.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ferrolib.h"
#include "random/drbg_kat.h"

namespace {

using cm::random::ByteSpan;
using cm::random::DrbgKatEntry;
using Bytes = std::vector<unsigned char>;

struct Mechanism {
  const char* rand;
  const char* digest;  // Hash_DRBG and HMAC_DRBG
  const char* cipher;  // CTR_DRBG
  int useDf;
};

bool Describe(uint32_t type, uint32_t size, Mechanism& m) {
  static const char* const kDigests[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
  const int digestIndex = size == 160 ? 0 : size == 224 ? 1 : size == 256 ? 2 : size == 384 ? 3 : size == 512 ? 4 : -1;
  switch (type) {
    case CM_DRBG_HASH_SHA1:
    case CM_DRBG_HASH_SHA2:
      m = {"HASH-DRBG", kDigests[digestIndex], nullptr, 1};
      return digestIndex >= 0;
    case CM_DRBG_HMAC_SHA1:
    case CM_DRBG_HMAC_SHA2:
      m = {"HMAC-DRBG", kDigests[digestIndex], nullptr, 1};
      return digestIndex >= 0;
    case CM_DRBG_CTR_AES:
    case CM_DRBG_CTR_AES_DF:
      m = {"CTR-DRBG", nullptr, size == 128 ? "AES-128-CTR" : "AES-256-CTR", type == CM_DRBG_CTR_AES_DF ? 1 : 0};
      return size == 128 || size == 256;
    default:
      return false;
  }
}

// A generator over a TEST-RAND parent whose entropy and nonce the caller sets before each
// (re)seed.
class OsslDrbg {
 public:
  explicit OsslDrbg(const Mechanism& m) {
    EVP_RAND* test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    parent_ = EVP_RAND_CTX_new(test, nullptr);
    EVP_RAND_free(test);
    unsigned int strength = 256;
    OSSL_PARAM strengthParams[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                                   OSSL_PARAM_construct_end()};
    EVP_RAND_CTX_set_params(parent_, strengthParams);
    EVP_RAND* rand = EVP_RAND_fetch(nullptr, m.rand, nullptr);
    ctx_ = EVP_RAND_CTX_new(rand, parent_);
    EVP_RAND_free(rand);
    int useDf = m.useDf;
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf);
    if (std::strcmp(m.rand, "HMAC-DRBG") == 0) *p++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char*>("HMAC"), 0);
    if (m.digest != nullptr) *p++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char*>(m.digest), 0);
    if (m.cipher != nullptr) *p++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char*>(m.cipher), 0);
    *p = OSSL_PARAM_construct_end();
    ok_ = parent_ != nullptr && ctx_ != nullptr && EVP_RAND_CTX_set_params(ctx_, params) == 1;
  }
  ~OsslDrbg() {
    EVP_RAND_CTX_free(ctx_);
    EVP_RAND_CTX_free(parent_);
  }
  OsslDrbg(const OsslDrbg&) = delete;
  OsslDrbg& operator=(const OsslDrbg&) = delete;

  bool Instantiate(const ByteSpan& entropy, const ByteSpan& nonce, const ByteSpan& pers) {
    static unsigned char empty[1];
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, Data(entropy, empty), entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, Data(nonce, empty), nonce.size()),
        OSSL_PARAM_construct_end()};
    ok_ = ok_ && EVP_RAND_instantiate(parent_, 256, 0, nullptr, 0, params) == 1 &&
          EVP_RAND_instantiate(ctx_, EVP_RAND_get_strength(ctx_), 0, pers.data(), pers.size(), nullptr) == 1;
    return ok_;
  }
  bool Reseed(const ByteSpan& entropy, const ByteSpan& additional) {
    ok_ = ok_ && SetEntropy(entropy) &&
          EVP_RAND_reseed(ctx_, 0, nullptr, 0, additional.data(), additional.size()) == 1;
    return ok_;
  }
  bool Generate(const ByteSpan& additional, Bytes& out) {
    ok_ = ok_ && EVP_RAND_generate(ctx_, out.data(), out.size(), EVP_RAND_get_strength(ctx_), 0, additional.data(),
                                   additional.size()) == 1;
    return ok_;
  }

 private:
  static unsigned char* Data(const ByteSpan& blob, unsigned char* empty) {
    return blob.data() != nullptr ? const_cast<unsigned char*>(blob.data()) : empty;
  }
  bool SetEntropy(const ByteSpan& entropy) {
    static unsigned char empty[1];
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, Data(entropy, empty), entropy.size()),
        OSSL_PARAM_construct_end()};
    return EVP_RAND_CTX_set_params(parent_, params) == 1;
  }

  EVP_RAND_CTX* parent_ = nullptr;
  EVP_RAND_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

// The module's prediction resistance is a reseed before each generate, with no additional
// input to the generate itself; both halves therefore run as explicit reseeds here.
bool ComputePrFalse(const Mechanism& m, const cm::random::DrbgKatPrFalse& kat, Bytes& out) {
  OsslDrbg drbg(m);
  out.assign(kat.expected.size(), 0);
  return drbg.Instantiate(kat.entropy, kat.nonce, kat.personalization) &&
         drbg.Reseed(kat.reseedEntropy, kat.reseedAdditionalInput) && drbg.Generate(kat.additionalInput1, out) &&
         drbg.Generate(kat.additionalInput2, out);
}

bool ComputePrTrue(const Mechanism& m, const cm::random::DrbgKatPrTrue& kat, Bytes& out) {
  OsslDrbg drbg(m);
  out.assign(kat.expected.size(), 0);
  const ByteSpan none{};
  return drbg.Instantiate(kat.entropy, kat.nonce, kat.personalization) &&
         drbg.Reseed(kat.predictionEntropy1, kat.additionalInput1) && drbg.Generate(none, out) &&
         drbg.Reseed(kat.predictionEntropy2, kat.additionalInput2) && drbg.Generate(none, out);
}

void Print(const char* name, size_t row, const Bytes& bytes) {
  std::printf("// row %zu, %s\n", row + 1, name);
  for (size_t i = 0; i < bytes.size(); ++i) std::printf("%s0x%02x,%s", i % 16 == 0 ? "    " : " ", bytes[i], i % 16 == 15 ? "\n" : "");
  if (bytes.size() % 16 != 0) std::printf("\n");
}

bool Same(const Bytes& computed, const ByteSpan& table) {
  return computed.size() == table.size() && std::memcmp(computed.data(), table.data(), table.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  int failures = 0;
  for (size_t row = 0; row < cm::random::kDrbgKats.size(); ++row) {
    const DrbgKatEntry& entry = cm::random::kDrbgKats[row];
    Mechanism m{};
    Bytes prFalse, prTrue;
    if (!Describe(entry.type, entry.size, m) || !ComputePrFalse(m, entry.prFalse, prFalse) ||
        !ComputePrTrue(m, entry.prTrue, prTrue)) {
      std::fprintf(stderr, "row %zu: OpenSSL could not run type %u size %u\n", row + 1, entry.type, entry.size);
      ++failures;
      continue;
    }
    if (check) {
      if (!Same(prFalse, entry.prFalse.expected)) std::fprintf(stderr, "row %zu: reseed half differs\n", row + 1), ++failures;
      if (!Same(prTrue, entry.prTrue.expected)) std::fprintf(stderr, "row %zu: prediction-resistance half differs\n", row + 1), ++failures;
    } else {
      Print("prediction resistance false", row, prFalse);
      Print("prediction resistance true", row, prTrue);
    }
  }
  return failures == 0 ? 0 : 1;
}
