// Recomputes every expected value of the power-up known-answer tables (selftest/*_kat_data.cpp)
// with OpenSSL, from the tables' own inputs:
//   ciphers   EVP enciphering of the plaintext (and deciphering of the ciphertext back)
//   digests   EVP digests
//   HMAC      OpenSSL's HMAC
//   PBKDF2    PKCS5_PBKDF2_HMAC
//   RSA       the PSS encoding (RFC 8017 EMSA-PSS, MGF1 over the same digest) with the vector's
//             salt, built here because OpenSSL's PSS routines draw their own salt, raised to
//             the private exponent with OpenSSL's big numbers; the result must also pass
//             OpenSSL's own PSS verification with the public key.
//
//   selftest_kat_gen           prints every expected value as C++ initialisers
//   selftest_kat_gen --check   prints nothing on success; exits 1 when any table value differs
//
// The tables' computed values were produced with the first form.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ferrolib.h"
#include "selftest/kat_tables.h"

namespace {

using cm::selftest::ByteSpan;
using Bytes = std::vector<unsigned char>;

// Maps a digest family and output width to the name OpenSSL fetches; a width the family lacks,
// such as SHA1 at 256 bits, or an unknown family gives null, which every caller turns into a value
// reported as not computable.
const char* DigestName(uint32_t family, uint32_t bits) {
  switch (family) {
    case CM_DIGEST_FAMILY_SHA1: return bits == 160 ? "SHA1" : nullptr;
    case CM_DIGEST_FAMILY_SHA2:
      return bits == 224 ? "SHA224" : bits == 256 ? "SHA256" : bits == 384 ? "SHA384" : bits == 512 ? "SHA512" : nullptr;
    case CM_DIGEST_FAMILY_SHA3:
      return bits == 224 ? "SHA3-224" : bits == 256 ? "SHA3-256" : bits == 384 ? "SHA3-384" : bits == 512 ? "SHA3-512" : nullptr;
    default: return nullptr;
  }
}

// Builds the EVP cipher name from key size and mode, e.g. a 128-bit key in CFB128 gives
// "AES-128-CFB". A non-AES row or an unlisted mode gives an empty string, and main then reports
// both of that row's values as not computable.
std::string CipherName(const cm::selftest::CipherKatConfig& row) {
  const char* mode = row.mode == CM_CIPHER_MODE_ECB      ? "ECB"
                     : row.mode == CM_CIPHER_MODE_CBC    ? "CBC"
                     : row.mode == CM_CIPHER_MODE_CFB128 ? "CFB"
                     : row.mode == CM_CIPHER_MODE_CFB8   ? "CFB8"
                     : row.mode == CM_CIPHER_MODE_XTS    ? "XTS"
                                                         : nullptr;
  if (row.algorithm != CM_CIPHER_ALG_AES || mode == nullptr) return {};
  return "AES-" + std::to_string(row.keyBits) + "-" + mode;
}

// One whole message through an EVP cipher without padding; empty on failure.
Bytes Crypt(const std::string& name, bool encrypt, const ByteSpan& key, const ByteSpan& iv, const ByteSpan& in) {
  // The fetch and the context allocation both come before the checks, so the frees below run on
  // every path; OpenSSL's free calls do nothing on null.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The output has 32 spare bytes beyond the input, room for anything the final call adds; the
  // resize below trims it to what update and final really wrote.
  Bytes out(in.size() + 32);
  int length = 0, last = 0;
  // The chain stops at the first failing step. A key whose size is not the cipher's own is a
  // failure, never handed to EVP. An empty iv goes in as null, as ECB takes none. Padding is off,
  // so ECB or CBC input that is not whole blocks fails in the final call instead of gaining a
  // padding block.
  const bool ok = cipher != nullptr && ctx != nullptr &&
                  static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) == key.size() &&
                  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + length, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return {};
  out.resize(static_cast<size_t>(length + last));
  return out;
}

// Fills a buffer of EVP_MAX_MD_SIZE and trims it to the digest's real length, e.g. 32 bytes for
// SHA256; an empty result is the failure signal that Value reports.
Bytes Digest(const char* name, const ByteSpan& message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  const bool ok = md != nullptr && EVP_Digest(message.data(), message.size(), out.data(), &length, md, nullptr) == 1;
  EVP_MD_free(md);
  if (!ok) return {};
  out.resize(length);
  return out;
}

// Same pattern as Digest; HMAC returns null on failure, and the length it writes trims the buffer.
Bytes Hmac(const char* name, const ByteSpan& key, const ByteSpan& message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  const bool ok = md != nullptr && HMAC(md, key.data(), static_cast<int>(key.size()), message.data(), message.size(),
                                        out.data(), &length) != nullptr;
  EVP_MD_free(md);
  if (!ok) return {};
  out.resize(length);
  return out;
}

// Only variant 0 is computed; any other variant or an unknown digest gives an empty result. The
// output length is taken from the table's own derived key, so the comparison is always between
// equal lengths.
Bytes Pbkdf2(const cm::selftest::Pbkdf2KatVector& kat) {
  const char* name = DigestName(kat.family, kat.bits);
  EVP_MD* md = name != nullptr ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr;
  Bytes out(kat.derivedKey.size());
  const bool ok = md != nullptr && kat.variant == 0 &&
                  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kat.password.data()), static_cast<int>(kat.password.size()),
                                    kat.salt.data(), static_cast<int>(kat.salt.size()), static_cast<int>(kat.iterations), md,
                                    static_cast<int>(out.size()), out.data()) == 1;
  EVP_MD_free(md);
  return ok ? out : Bytes{};
}

// MGF1 (RFC 8017 B.2.1) over `name`.
Bytes Mgf1(const char* name, const Bytes& seed, size_t length) {
  // The counter is appended to the seed as four big-endian bytes (shifts 24, 16, 8, 0). With
  // SHA256 (32 bytes) and length 95, counters 0, 1 and 2 give 96 bytes, trimmed to 95.
  Bytes mask;
  for (uint32_t counter = 0; mask.size() < length; ++counter) {
    Bytes block = seed;
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<unsigned char>(counter >> shift));
    const Bytes hash = Digest(name, {block.data(), block.size()});
    if (hash.empty()) return {};
    mask.insert(mask.end(), hash.begin(), hash.end());
  }
  mask.resize(length);
  return mask;
}

// EMSA-PSS-ENCODE (RFC 8017 9.1.1) of a hash value with a given salt, for a modulus of
// `modulusBits` bits.
Bytes PssEncode(const char* name, const ByteSpan& hash, const ByteSpan& salt, size_t modulusBits) {
  // emBits is one less than the modulus size. For a 2048-bit modulus, SHA256 hash and 32-byte
  // salt: emLength 256, the block below holds 223 bytes, zeros at 0..189, 0x01 at 256-32-32-2 =
  // 190, salt at 191..222. The size check needs room for hash, salt, the 0x01 and the 0xbc.
  const size_t emBits = modulusBits - 1, emLength = (emBits + 7) / 8, hLength = hash.size();
  if (emLength < hLength + salt.size() + 2) return {};
  // The bytes hashed here are eight zeros, the hash, then the salt; their digest H seeds the mask
  // and ends the encoding.
  Bytes prefixed(8, 0);
  prefixed.insert(prefixed.end(), hash.begin(), hash.end());
  prefixed.insert(prefixed.end(), salt.begin(), salt.end());
  const Bytes h = Digest(name, {prefixed.data(), prefixed.size()});
  Bytes db(emLength - hLength - 1, 0);
  db[emLength - salt.size() - hLength - 2] = 0x01;
  std::memcpy(db.data() + db.size() - salt.size(), salt.data(), salt.size());
  const Bytes mask = Mgf1(name, h, db.size());
  if (h.empty() || mask.empty()) return {};
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
  // Clears the top 8*emLength - emBits bits of the first byte so the encoding stays below
  // 2^emBits; for 2048 bits that is one bit, a mask of 0x7f.
  db[0] &= static_cast<unsigned char>(0xff >> (8 * emLength - emBits));
  // The result is masked block, H, then 0xbc: 223 + 32 + 1 = 256 bytes in the example above.
  db.insert(db.end(), h.begin(), h.end());
  db.push_back(0xbc);
  return db;
}

// Reads big-endian bytes into a new BIGNUM, which the caller frees; null on failure.
BIGNUM* Number(const ByteSpan& bytes) { return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr); }

// The vector's signature: its PSS encoding raised to the private exponent.
Bytes RsaSign(const cm::selftest::RsaKatConfig& row, const cm::selftest::RsaKatVector& v) {
  // Only PSS rows with a known digest are signed. The encoding's size comes from the modulus' bit
  // count, and the signature is left-padded with zeros to the modulus' byte length so it compares
  // byte for byte with the table.
  const char* name = DigestName(row.digestFamily, row.digestBits);
  if (name == nullptr || row.padding != CM_RSA_PAD_PSS) return {};
  BIGNUM* n = Number(v.modulus);
  BIGNUM* d = Number(v.privateExponent);
  const Bytes em = PssEncode(name, v.hash, v.salt, static_cast<size_t>(BN_num_bits(n)));
  BIGNUM* m = em.empty() ? nullptr : BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr);
  BIGNUM* s = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  Bytes signature(static_cast<size_t>(BN_num_bytes(n)));
  const bool ok = m != nullptr && s != nullptr && ctx != nullptr && BN_mod_exp(s, m, d, n, ctx) == 1 &&
                  BN_bn2binpad(s, signature.data(), static_cast<int>(signature.size())) > 0;
  BN_CTX_free(ctx);
  BN_free(s);
  BN_free(m);
  // The private exponent is cleared before its memory is released.
  BN_clear_free(d);
  BN_free(n);
  return ok ? signature : Bytes{};
}

// OpenSSL's PSS verification of the table's signature with the public key (n, e).
bool RsaVerify(const cm::selftest::RsaKatConfig& row, const cm::selftest::RsaKatVector& v) {
  // Builds a public-only key from n and e through a parameter builder, then verifies with PSS
  // padding, the same digest for the signature and MGF1, and the salt length fixed to the vector's
  // own. EVP_PKEY_verify is handed the hash value, not a message.
  const char* name = DigestName(row.digestFamily, row.digestBits);
  BIGNUM* n = Number(v.modulus);
  BIGNUM* e = Number(v.publicExponent);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  bool ok = name != nullptr && build != nullptr && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && fromData != nullptr &&
            EVP_PKEY_fromdata_init(fromData) == 1 && EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // The verify context and digest are made only once the key exists; otherwise they stay null and
  // the chain below fails at once.
  EVP_PKEY_CTX* verify = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  EVP_MD* md = ok ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr;
  ok = ok && verify != nullptr && md != nullptr && EVP_PKEY_verify_init(verify) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PSS_PADDING) == 1 && EVP_PKEY_CTX_set_signature_md(verify, md) == 1 &&
       EVP_PKEY_CTX_set_rsa_mgf1_md(verify, md) == 1 &&
       EVP_PKEY_CTX_set_rsa_pss_saltlen(verify, static_cast<int>(v.salt.size())) == 1 &&
       EVP_PKEY_verify(verify, v.signature.data(), v.signature.size(), v.hash.data(), v.hash.size()) == 1;
  EVP_MD_free(md);
  EVP_PKEY_CTX_free(verify);
  EVP_PKEY_CTX_free(fromData);
  EVP_PKEY_free(key);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  return ok;
}

// In check mode values are compared silently; otherwise they are printed. Failures are counted in
// both modes, so a value OpenSSL cannot compute fails even when printing.
class Checker {
 public:
  explicit Checker(bool check) : check_(check) {}

  // One expected value: printed, or compared with what OpenSSL computed.
  void Value(const std::string& label, const Bytes& computed, const ByteSpan& table) {
    if (computed.empty()) {
      Fail(label + ": OpenSSL could not compute it");
      return;
    }
    if (check_) {
      // Sizes are compared first, so memcmp runs only over two spans of equal length.
      if (computed.size() != table.size() || std::memcmp(computed.data(), table.data(), table.size()) != 0) {
        Fail(label + " differs");
      }
      return;
    }
    std::printf("// %s\n", label.c_str());
    for (size_t i = 0; i < computed.size(); ++i) {
      // Sixteen bytes per line, each line opened by four spaces and the sixteenth byte ending it;
      // the check below closes a partial last line, so 20 bytes give two lines.
      std::printf("%s0x%02x,%s", i % 16 == 0 ? "    " : " ", computed[i], i % 16 == 15 ? "\n" : "");
    }
    if (computed.size() % 16 != 0) std::printf("\n");
  }
  void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    ++failures_;
  }
  int failures() const { return failures_; }

 private:
  bool check_;
  int failures_ = 0;
};

// Rows count from 1 and vectors from 0, e.g. row index 2, vector 0 gives "cipher row 3 vector 0:
// AES-128-CBC".
std::string Label(const char* table, size_t row, size_t vector, const char* what) {
  return std::string(table) + " row " + std::to_string(row + 1) + " vector " + std::to_string(vector) + ": " + what;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cm::selftest;
  // Check mode only when the first argument is exactly "--check"; any other argument, or none,
  // prints.
  Checker checker(argc > 1 && std::strcmp(argv[1], "--check") == 0);

  for (size_t r = 0; r < kCipherKats.size(); ++r) {
    const CipherKatConfig& row = kCipherKats[r];
    const std::string name = CipherName(row);
    for (size_t i = 0; i < row.vectors.size(); ++i) {
      const CipherKatVector& v = row.vectors[i];
      const std::string label = Label("cipher", r, i, name.c_str());
      // Each cipher vector yields two values, enciphering the plaintext and deciphering the
      // ciphertext back.
      checker.Value(label + " ciphertext", name.empty() ? Bytes{} : Crypt(name, true, v.key, v.iv, v.plaintext), v.ciphertext);
      // The way back: the table's ciphertext deciphers to its plaintext.
      checker.Value(label + " plaintext (deciphered)", name.empty() ? Bytes{} : Crypt(name, false, v.key, v.iv, v.ciphertext),
                    v.plaintext);
    }
  }
  for (size_t r = 0; r < kDigestKats.size(); ++r) {
    const DigestKatConfig& row = kDigestKats[r];
    const char* name = DigestName(row.family, row.bits);
    for (size_t i = 0; i < row.vectors.size(); ++i) {
      checker.Value(Label("digest", r, i, name != nullptr ? name : "?"),
                    name != nullptr ? Digest(name, row.vectors[i].message) : Bytes{}, row.vectors[i].digest);
    }
  }
  for (size_t r = 0; r < kHmacKats.size(); ++r) {
    const HmacKatConfig& row = kHmacKats[r];
    // A row with a nonzero variant gets no name, so each of its vectors is reported as not
    // computable.
    const char* name = row.variant == 0 ? DigestName(row.family, row.bits) : nullptr;
    for (size_t i = 0; i < row.vectors.size(); ++i) {
      const HmacKatVector& v = row.vectors[i];
      checker.Value(Label("HMAC", r, i, name != nullptr ? name : "?"), name != nullptr ? Hmac(name, v.key, v.message) : Bytes{},
                    v.mac);
    }
  }
  // PBKDF2 has a single vector, checked once.
  checker.Value("PBKDF2 derived key", Pbkdf2(kPbkdf2Kat), kPbkdf2Kat.derivedKey);
  for (size_t r = 0; r < kRsaKats.size(); ++r) {
    const RsaKatConfig& row = kRsaKats[r];
    for (size_t i = 0; i < row.vectors.size(); ++i) {
      const std::string label = Label("RSA", r, i, "PSS signature");
      checker.Value(label, RsaSign(row, row.vectors[i]), row.vectors[i].signature);
      // Verification is reported on its own, so one vector can add two failures: a differing value
      // and a failed verification.
      if (!RsaVerify(row, row.vectors[i])) checker.Fail(label + ": OpenSSL does not verify it with the public key");
    }
  }
  // Exit status is 1 whenever anything failed, in print mode as well.
  return checker.failures() == 0 ? 0 : 1;
}
