// The known-answer tables: rows, vector counts and every length as the tables are defined,
// and every runner passing through the module's entry points.
#include <gtest/gtest.h>

#include <vector>

#include "core/module_state.h"
#include "selftest/kat_runners.h"
#include "ferrolib.h"
#include "selftest/kat_tables.h"
#include "tests/common/module_fixture.h"
#include "table/entry_points.h"

namespace cm::selftest {
namespace {

// A byte string of the stated length; (null, 0) when it is absent.
void ExpectLength(const ByteSpan& bytes, size_t length, const char* what) {
  EXPECT_EQ(bytes.size(), length) << what;
  EXPECT_EQ(bytes.data() == nullptr, length == 0) << what;
}

TEST(KatTables, CipherRows) {
  struct Row {
    uint32_t mode, keyBits, keyLength, ivLength;
    std::vector<size_t> lengths;
  };
  const Row rows[] = {
      {CM_CIPHER_MODE_XTS, 256, 64, 16, {16, 18, 32}},   {CM_CIPHER_MODE_XTS, 128, 32, 16, {16, 18, 32}},
      {CM_CIPHER_MODE_ECB, 256, 32, 0, {16, 32}},        {CM_CIPHER_MODE_ECB, 128, 16, 0, {16, 32}},
      {CM_CIPHER_MODE_CBC, 256, 32, 16, {16, 32}},       {CM_CIPHER_MODE_CBC, 128, 16, 16, {16, 32}},
      {CM_CIPHER_MODE_CFB8, 256, 32, 16, {1, 2, 16}},    {CM_CIPHER_MODE_CFB8, 128, 16, 16, {1, 2, 16}},
      {CM_CIPHER_MODE_CFB128, 256, 32, 16, {16, 32}},    {CM_CIPHER_MODE_CFB128, 128, 16, 16, {16, 32}},
  };
  ASSERT_EQ(kCipherKats.size(), std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(::testing::Message() << "row " << r + 1);
    const CipherKatConfig& config = kCipherKats[r];
    EXPECT_EQ(config.algorithm, static_cast<uint32_t>(CM_CIPHER_ALG_AES));
    EXPECT_EQ(config.mode, rows[r].mode);
    EXPECT_EQ(config.keyBits, rows[r].keyBits);
    EXPECT_EQ(config.reserved, 0u);
    ASSERT_EQ(config.vectors.size(), rows[r].lengths.size());
    for (size_t i = 0; i < config.vectors.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "vector " << i);
      const CipherKatVector& v = config.vectors[i];
      ExpectLength(v.key, rows[r].keyLength, "key");
      ExpectLength(v.iv, rows[r].ivLength, "iv");
      ExpectLength(v.plaintext, rows[r].lengths[i], "plaintext");
      ExpectLength(v.ciphertext, rows[r].lengths[i], "ciphertext");
    }
  }
}

// The empty message, "abc"'s three bytes and a longer one.
TEST(KatTables, DigestRows) {
  struct Row {
    uint32_t family, bits, longLength;
  };
  constexpr Row rows[] = {
      {CM_DIGEST_FAMILY_SHA1, 160, 45}, {CM_DIGEST_FAMILY_SHA2, 224, 62}, {CM_DIGEST_FAMILY_SHA2, 256, 63},
      {CM_DIGEST_FAMILY_SHA2, 384, 99}, {CM_DIGEST_FAMILY_SHA2, 512, 127}, {CM_DIGEST_FAMILY_SHA3, 224, 72},
      {CM_DIGEST_FAMILY_SHA3, 256, 61}, {CM_DIGEST_FAMILY_SHA3, 384, 61}, {CM_DIGEST_FAMILY_SHA3, 512, 81},
  };
  ASSERT_EQ(kDigestKats.size(), std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(::testing::Message() << "row " << r + 1);
    const DigestKatConfig& config = kDigestKats[r];
    EXPECT_EQ(config.family, rows[r].family);
    EXPECT_EQ(config.bits, rows[r].bits);
    ASSERT_EQ(config.vectors.size(), 3u);
    const size_t lengths[] = {0, 3, rows[r].longLength};
    for (size_t i = 0; i < 3; ++i) {
      ExpectLength(config.vectors[i].message, lengths[i], "message");
      ExpectLength(config.vectors[i].digest, rows[r].bits / 8, "digest");
    }
  }
}

// One vector per row: a 128-byte message and a key longer than the digest's block.
TEST(KatTables, HmacRows) {
  struct Row {
    uint32_t family, bits, keyLength, blockLength;
  };
  constexpr Row rows[] = {
      {CM_DIGEST_FAMILY_SHA1, 160, 80, 64},   {CM_DIGEST_FAMILY_SHA2, 224, 65, 64},
      {CM_DIGEST_FAMILY_SHA2, 256, 74, 64},   {CM_DIGEST_FAMILY_SHA2, 384, 145, 128},
      {CM_DIGEST_FAMILY_SHA2, 512, 142, 128},
  };
  ASSERT_EQ(kHmacKats.size(), std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(::testing::Message() << "row " << r + 1);
    const HmacKatConfig& config = kHmacKats[r];
    EXPECT_EQ(config.family, rows[r].family);
    EXPECT_EQ(config.variant, 0u);
    EXPECT_EQ(config.bits, rows[r].bits);
    EXPECT_EQ(config.reserved, 0u);
    ASSERT_EQ(config.vectors.size(), 1u);
    const HmacKatVector& v = config.vectors[0];
    ExpectLength(v.message, 128, "message");
    ExpectLength(v.key, rows[r].keyLength, "key");
    EXPECT_GT(v.key.size(), rows[r].blockLength);
    ExpectLength(v.mac, rows[r].bits / 8, "mac");
  }
}

TEST(KatTables, Pbkdf2AndRsaRecords) {
  EXPECT_EQ(kPbkdf2Kat.family, static_cast<uint32_t>(CM_DIGEST_FAMILY_SHA2));
  EXPECT_EQ(kPbkdf2Kat.variant, 0u);
  EXPECT_EQ(kPbkdf2Kat.bits, 512u);
  EXPECT_EQ(kPbkdf2Kat.identifier, 0x70u);
  ExpectLength(kPbkdf2Kat.password, 16, "password");
  ExpectLength(kPbkdf2Kat.salt, 64, "salt");
  EXPECT_EQ(kPbkdf2Kat.iterations, 15u);
  ExpectLength(kPbkdf2Kat.derivedKey, 96, "derived key");
  EXPECT_LE(kPbkdf2Kat.derivedKey.size(), kPbkdf2KatMaxOutput);

  ASSERT_EQ(kRsaKats.size(), 1u);
  const RsaKatConfig& row = kRsaKats[0];
  EXPECT_EQ(row.padding, static_cast<uint32_t>(CM_RSA_PAD_PSS));
  EXPECT_EQ(row.digestFamily, static_cast<uint32_t>(CM_DIGEST_FAMILY_SHA2));
  EXPECT_EQ(row.digestBits, 512u);
  ASSERT_EQ(row.vectors.size(), 1u);
  const RsaKatVector& v = row.vectors[0];
  ExpectLength(v.publicExponent, 3, "public exponent");
  ExpectLength(v.modulus, 256, "modulus");
  ExpectLength(v.privateExponent, 256, "private exponent");
  ExpectLength(v.hash, 64, "hash");
  ExpectLength(v.salt, 64, "salt");
  ExpectLength(v.signature, 256, "signature");
  EXPECT_GE(v.modulus[0], 0x80) << "a 2048-bit modulus";
}

using Runner = CM_RESULT (*)(const ExportTable&);
struct NamedRunner {
  const char* name;
  Runner run;
};
constexpr NamedRunner kRunners[] = {{"cipher", RunCipherKats}, {"digest", RunDigestKats}, {"HMAC", RunHmacKats},
                                    {"PBKDF2", RunPbkdf2Kat},  {"RSA", RunRsaKats}};

class KatRunnerTest : public ferro_test::InitializedModule {};

// The table the runners drive, as a frame fills it.
const ExportTable& ModuleTable() {
  static const ExportTable table = [] {
    ExportTable filled{};
    table::FillExportTable(filled, table::kUserMode);
    return filled;
  }();
  return table;
}

TEST_F(KatRunnerTest, EveryRunnerPasses) {
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  for (const NamedRunner& runner : kRunners) EXPECT_EQ(runner.run(ModuleTable()), CM_OK) << runner.name;
}

// A failing entry point ends a runner with its own word: every service refuses an
// uninitialised module, RSA a restricted allocation mode.
TEST_F(KatRunnerTest, EntryPointFailuresPassThrough) {
  EXPECT_EQ(RunRsaKats(ModuleTable()), CM_E_RESOURCES_RESTRICTED);
  ASSERT_EQ(core::ModuleDeinitialize(), CM_OK);
  for (const NamedRunner& runner : kRunners) EXPECT_EQ(runner.run(ModuleTable()), CM_E_NOT_INITIALIZED) << runner.name;
}

}  // namespace
}  // namespace cm::selftest
