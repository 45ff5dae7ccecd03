// Shared pieces of the RSA unit tests: keys from the PEM blocks of OpenSSL's vector files as
// module blobs, and key and digest objects that clean up after themselves.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "digest/digest_object.h"
#include "rsa/rsa_entry.h"
#include "tests/common/evp_vectors.h"

namespace cm::rsa::test {

using Bytes = std::vector<uint8_t>;

inline ByteBlob Blob(Bytes& bytes) { return {bytes.data(), static_cast<uint32_t>(bytes.size())}; }
inline ByteBlob Blob(const Bytes& bytes) { return {const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())}; }

// The key blocks of a vector file ("PrivateKey = NAME" or "PublicKey = NAME" followed by PEM),
// by name.
inline std::map<std::string, std::string> ReadPemKeys(const std::string& file) {
  std::ifstream in(ferro_test::EvpVectorPath(file));
  std::map<std::string, std::string> keys;
  std::string line, name, pem;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (name.empty()) {
      for (const char* kind : {"PrivateKey", "PublicKey"}) {
        if (line.rfind(kind, 0) == 0 && line.find('=') != std::string::npos) {
          name = line.substr(line.find('=') + 1);
          name.erase(0, name.find_first_not_of(' '));
          pem.clear();
        }
      }
      continue;
    }
    pem += line + "\n";
    if (line.rfind("-----END", 0) == 0) {
      keys[name] = pem;
      name.clear();
    }
  }
  return keys;
}

// The module blob of a PEM private or public key (every component OpenSSL has), or empty.
inline Bytes BlobFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = pem.find("PRIVATE") != std::string::npos ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) return {};
  const char* names[CM_RSA_COMPONENT_COUNT] = {
      OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_N,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<Bytes> numbers(CM_RSA_COMPONENT_COUNT);
  RsaKeyComponents components{};
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, names[i], &number) == 1) {
      numbers[i].resize(BN_num_bytes(number));
      BN_bn2bin(number, numbers[i].data());
      if (i == CM_RSA_COMPONENT_N) components.ModulusBits = static_cast<uint32_t>(BN_num_bits(number));
    }
    BN_free(number);
    components.Component[i] = Blob(numbers[i]);
  }
  EVP_PKEY_free(pkey);
  uint32_t length = 0;
  const ByteBlob none{};
  EXPECT_EQ(RsaKeyBlobBuild(&components, &none, &length), CM_E_BUFFER_TOO_SMALL);
  Bytes blob(length);
  const ByteBlob out = Blob(blob);
  EXPECT_EQ(RsaKeyBlobBuild(&components, &out, &length), CM_OK);
  return blob;
}

// A key object over a blob.
class Key {
 public:
  explicit Key(const Bytes& blob, uint32_t defaultPadding = 0) {
    uint32_t size = CM_RSA_KEY_OBJECT_SIZE;
    result_ = RsaKeyImport(CM_RSA_KEY_TYPE, defaultPadding, blob.data(), static_cast<uint32_t>(blob.size()),
                           buffer_.data(), &size, &handle_);
  }
  ~Key() {
    if (handle_ != nullptr) {
      EXPECT_EQ(RsaKeyDestroy(handle_), CM_OK);
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  CM_RESULT result() const { return result_; }
  CM_HANDLE handle() const { return handle_; }
  uint8_t* bytes() { return buffer_.data(); }
  void Forget() { handle_ = nullptr; }

 private:
  alignas(8) std::array<uint8_t, CM_RSA_KEY_OBJECT_SIZE> buffer_{};
  CM_HANDLE handle_ = nullptr;
  CM_RESULT result_;
};

// A digest object naming an algorithm, as signatures take it.
class DigestObject {
 public:
  DigestObject(int32_t family, int32_t bits) {
    uint32_t size = 0;
    digest::DigestCreate(family, bits, nullptr, &size, nullptr);
    buffer_.resize(size);
    EXPECT_EQ(digest::DigestCreate(family, bits, buffer_.data(), &size, &handle_), CM_OK);
  }
  ~DigestObject() { digest::DigestDestroy(handle_); }
  DigestObject(const DigestObject&) = delete;
  DigestObject& operator=(const DigestObject&) = delete;
  CM_HANDLE handle() const { return handle_; }

 private:
  Bytes buffer_;
  CM_HANDLE handle_ = nullptr;
};

// (family, bits) of a digest name in the vector files; family 0 for one the module lacks.
inline std::pair<int32_t, int32_t> DigestByName(std::string name) {
  for (char& c : name) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  if (name == "sha1" || name == "sha-1") return {CM_DIGEST_FAMILY_SHA1, 160};
  for (int32_t bits : {224, 256, 384, 512}) {
    if (name == "sha" + std::to_string(bits) || name == "sha2-" + std::to_string(bits)) {
      return {CM_DIGEST_FAMILY_SHA2, bits};
    }
  }
  return {0, 0};
}

}  // namespace cm::rsa::test
