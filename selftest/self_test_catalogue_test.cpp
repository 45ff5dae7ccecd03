// The catalogue: 115 entries numbered 0x01 to 0x73 in order, and every name, in its place,
// as the naming rules give it for the vectors the tables actually hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "random/drbg_kat.h"
#include "selftest/kat_tables.h"
#include "selftest/self_test_catalogue.h"

namespace cm::selftest {
namespace {

std::string DigestName(uint32_t family, uint32_t bits) {
  if (family == CM_DIGEST_FAMILY_SHA1) return "Sha1";
  return (family == CM_DIGEST_FAMILY_SHA3 ? "Sha3d" : "Sha") + std::to_string(bits);
}

std::string CipherModeName(uint32_t mode) {
  switch (mode) {
    case CM_CIPHER_MODE_XTS: return "Xts";
    case CM_CIPHER_MODE_ECB: return "Ecb";
    case CM_CIPHER_MODE_CBC: return "Cbc";
    case CM_CIPHER_MODE_CFB8: return "Cfb8";
    case CM_CIPHER_MODE_CFB128: return "Cfb";
    default: return "?";
  }
}

std::string DrbgName(uint32_t type, uint32_t size, bool predictionResistance) {
  std::string name;
  switch (type) {
    case CM_DRBG_HASH_SHA1: name = "DrbgHashSha1"; break;
    case CM_DRBG_HASH_SHA2: name = "DrbgHashSha2"; break;
    case CM_DRBG_HMAC_SHA1: name = "DrbgHmacSha1"; break;
    case CM_DRBG_HMAC_SHA2: name = "DrbgHmacSha2"; break;
    case CM_DRBG_CTR_AES: name = "DrbgAesCtr"; break;
    case CM_DRBG_CTR_AES_DF: name = "DrbgAesCtrDf"; break;
    default: name = "?";
  }
  return name + "P" + std::to_string(size) + (predictionResistance ? "PrTrue" : "PrFalse") + "Kat0";
}

TEST(SelfTestCatalogue, NumberedInOrderWithDistinctNames) {
  std::set<std::string> names;
  for (size_t i = 0; i < kSelfTestCatalogueSize; ++i) {
    const SelfTestCatalogueEntry& entry = ferro_self_test_catalogue[i];
    EXPECT_EQ(entry.identifier, i + 1);
    ASSERT_NE(entry.name, nullptr);
    const std::string name = entry.name;
    EXPECT_TRUE(!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << name;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_EQ(kSelfTestCatalogueSize, 115u);
  EXPECT_EQ(ferro_self_test_catalogue[114].identifier, 0x73u);
}

// The whole catalogue, rebuilt from the tables: digests, HMAC, ciphers (AES-128 before
// AES-256 in each mode, all encryptions of a row before its decryptions), RSA, the generators
// by the identifiers their rows carry, PBKDF2 by its own, and the three health-test occasions.
// The spellings that follow no rule are the catalogue's own: "Encypt", "Healt", "Instatiate".
TEST(SelfTestCatalogue, EveryNameFromTheTables) {
  std::vector<std::string> expected = {"Integrity"};
  for (const DigestKatConfig& row : kDigestKats) {
    for (size_t i = 0; i < row.vectors.size(); ++i) expected.push_back(DigestName(row.family, row.bits) + "Kat" + std::to_string(i));
  }
  for (const HmacKatConfig& row : kHmacKats) {
    for (size_t i = 0; i < row.vectors.size(); ++i) expected.push_back("Mac" + DigestName(row.family, row.bits) + "Kat" + std::to_string(i));
  }
  // The table runs each mode's AES-256 row first.
  ASSERT_EQ(kCipherKats.size() % 2, 0u);
  for (size_t r = 0; r < kCipherKats.size(); r += 2) {
    for (const CipherKatConfig* row : {&kCipherKats[r + 1], &kCipherKats[r]}) {
      ASSERT_EQ(row->mode, kCipherKats[r].mode);
      const std::string prefix = "Aes" + std::to_string(row->keyBits) + CipherModeName(row->mode);
      for (const char* direction : {"Encypt", "Decrypt"}) {
        for (size_t i = 0; i < row->vectors.size(); ++i) expected.push_back(prefix + direction + "Kat" + std::to_string(i));
      }
    }
  }
  for (const RsaKatConfig& row : kRsaKats) {
    ASSERT_EQ(row.padding, static_cast<uint32_t>(CM_RSA_PAD_PSS));
    for (size_t i = 0; i < row.vectors.size(); ++i) {
      const std::string prefix = "Rsa" + std::to_string(8 * row.vectors[i].modulus.size()) + "Pss" + DigestName(row.digestFamily, row.digestBits);
      expected.push_back(prefix + "SignKat" + std::to_string(i));
      expected.push_back(prefix + "VerifyKat" + std::to_string(i));
    }
  }
  std::vector<std::pair<uint32_t, std::string>> generators;
  for (const random::DrbgKatEntry& entry : random::kDrbgKats) {
    generators.emplace_back(entry.prTrue.identifier, DrbgName(entry.type, entry.size, true));
    generators.emplace_back(entry.prFalse.identifier, DrbgName(entry.type, entry.size, false));
  }
  std::sort(generators.begin(), generators.end());
  for (const auto& [identifier, name] : generators) {
    EXPECT_EQ(identifier, expected.size() + 1) << name;
    expected.push_back(name);
  }
  EXPECT_EQ(kPbkdf2Kat.identifier, expected.size() + 1);
  expected.push_back("PbkdfSha2B" + std::to_string(kPbkdf2Kat.bits) + "Kat0");
  for (const char* occasion : {"Instatiate", "Generate", "Reseed"}) expected.push_back(std::string("HealtTestDrbg") + occasion);

  ASSERT_EQ(expected.size(), kSelfTestCatalogueSize);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ferro_self_test_catalogue[i].name, expected[i]) << "identifier " << i + 1;
}

}  // namespace
}  // namespace cm::selftest
