// OpenSSL's own SP 800-90A generators as a reference: an EVP_RAND DRBG over a TEST-RAND
// parent whose entropy and nonce the caller sets before each (re)seed, exactly as OpenSSL's
// evp_test runs the CAVP vectors. The known-answer generator (tools/drbg_kat_gen) and the
// differential fuzz target compute their expected outputs with it.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "ferrolib.h"

namespace ferro_test {

// OpenSSL's names for the module's (type, size) generator variants.
struct OsslDrbgMechanism {
  const char* rand;
  const char* digest;  // Hash_DRBG and HMAC_DRBG
  const char* cipher;  // CTR_DRBG
  int useDf;
};

// Maps a module generator (type, size) to OpenSSL's names. A false return means OpenSSL has no
// counterpart. For the CTR types `m` is written before the size is tested, so callers must not
// read `m` after false.
inline bool DescribeOsslDrbg(uint32_t type, uint32_t size, OsslDrbgMechanism& m) {
  static const char* const kDigests[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
  // The size picks the digest. For example, 384 gives index 3, which is "SHA384". Any size outside
  // the five gives -1, so every Hash and HMAC type then fails.
  const int digestIndex = size == 160 ? 0 : size == 224 ? 1 : size == 256 ? 2 : size == 384 ? 3 : size == 512 ? 4 : -1;
  switch (type) {
    case CM_DRBG_HASH_SHA1:
    case CM_DRBG_HASH_SHA2:
      if (digestIndex < 0) return false;
      m = {"HASH-DRBG", kDigests[digestIndex], nullptr, 1};
      return true;
    case CM_DRBG_HMAC_SHA1:
    case CM_DRBG_HMAC_SHA2:
      if (digestIndex < 0) return false;
      m = {"HMAC-DRBG", kDigests[digestIndex], nullptr, 1};
      return true;
    case CM_DRBG_CTR_AES:
    case CM_DRBG_CTR_AES_DF:
      // A size of 128 names AES-128-CTR and any other size names AES-256-CTR. The return value
      // then rejects every size except 128 and 256.
      m = {"CTR-DRBG", nullptr, size == 128 ? "AES-128-CTR" : "AES-256-CTR", type == CM_DRBG_CTR_AES_DF ? 1 : 0};
      return size == 128 || size == 256;
    default:
      return false;
  }
}

// Owns two chained contexts: a TEST-RAND parent that gives out the entropy and nonce last set on
// it, and the DRBG that draws from that parent. ok_ latches failure, so after one failed step
// every later call returns false. Call Instantiate first, then any mix of Reseed and Generate.
class OsslDrbg {
 public:
  using Span = std::span<const uint8_t>;

  explicit OsslDrbg(const OsslDrbgMechanism& m) {
    EVP_RAND* test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    parent_ = EVP_RAND_CTX_new(test, nullptr);
    EVP_RAND_free(test);
    // The parent is given strength 256, the same figure its instantiate below requests.
    unsigned int strength = 256;
    OSSL_PARAM strengthParams[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                                   OSSL_PARAM_construct_end()};
    EVP_RAND_CTX_set_params(parent_, strengthParams);
    EVP_RAND* rand = EVP_RAND_fetch(nullptr, m.rand, nullptr);
    // The DRBG pulls its entropy and nonce from parent_ whenever it instantiates or reseeds.
    ctx_ = EVP_RAND_CTX_new(rand, parent_);
    EVP_RAND_free(rand);
    // OSSL_PARAM keeps only a pointer, so the value needs a local that lives until set_params.
    int useDf = m.useDf;
    // Holds at most four settings (use_df, MAC, digest, cipher) plus the end marker.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf);
    if (std::strcmp(m.rand, "HMAC-DRBG") == 0) {
      *p++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char*>("HMAC"), 0);
    }
    if (m.digest != nullptr) {
      *p++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char*>(m.digest), 0);
    }
    if (m.cipher != nullptr) {
      *p++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char*>(m.cipher), 0);
    }
    *p = OSSL_PARAM_construct_end();
    // A constructor cannot return failure, so ok_ records whether both contexts exist and whether
    // the DRBG accepted its settings.
    ok_ = parent_ != nullptr && ctx_ != nullptr && EVP_RAND_CTX_set_params(ctx_, params) == 1;
  }
  // The DRBG is freed before the parent it draws from.
  ~OsslDrbg() {
    EVP_RAND_CTX_free(ctx_);
    EVP_RAND_CTX_free(parent_);
  }
  // A copy would free the same two contexts twice.
  OsslDrbg(const OsslDrbg&) = delete;
  OsslDrbg& operator=(const OsslDrbg&) = delete;

  // An empty personalization string is passed as one: given none at all, OpenSSL would use
  // its own default string instead.
  bool Instantiate(Span entropy, Span nonce, Span pers) {
    // Gives an empty span a non-null pointer while its length stays 0.
    static unsigned char empty[1];
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, Data(entropy, empty), entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, Data(nonce, empty), nonce.size()),
        OSSL_PARAM_construct_end()};
    // The parent is instantiated first with the test entropy and nonce, so it already holds them
    // when the DRBG pulls them during its own instantiate.
    ok_ = ok_ && EVP_RAND_instantiate(parent_, 256, 0, nullptr, 0, params) == 1 &&
          EVP_RAND_instantiate(ctx_, EVP_RAND_get_strength(ctx_), 0, Data(pers, empty), pers.size(), nullptr) == 1;
    return ok_;
  }
  // Loads the next entropy into the parent, then reseeds the DRBG, which pulls that entropy and
  // mixes in the additional input.
  bool Reseed(Span entropy, Span additional) {
    ok_ = ok_ && SetEntropy(entropy) &&
          EVP_RAND_reseed(ctx_, 0, nullptr, 0, additional.data(), additional.size()) == 1;
    return ok_;
  }
  bool Generate(Span additional, uint8_t* out, size_t length) {
    ok_ = ok_ && EVP_RAND_generate(ctx_, out, length, EVP_RAND_get_strength(ctx_), 0, additional.data(),
                                   additional.size()) == 1;
    return ok_;
  }

 private:
  static unsigned char* Data(Span blob, unsigned char* empty) {
    return blob.data() != nullptr ? const_cast<unsigned char*>(blob.data()) : empty;
  }
  // Only the entropy is replaced; the nonce is used only at instantiate.
  bool SetEntropy(Span entropy) {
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

}  // namespace ferro_test
