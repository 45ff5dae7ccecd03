// Generator known-answer tests: the table's shape, both procedures on every row, the health
// test and its workspace, and a broken vector taking the module into the error state.
#include <gtest/gtest.h>

#include <vector>

#include "core/module_state.h"
#include "random/drbg_kat.h"
#include "random/random_object.h"
#include "tests/common/module_fixture.h"
#include "tests/common/user_mode_table.h"

namespace cm::random {
namespace {

using Bytes = std::vector<uint8_t>;

class DrbgKatTest : public ferro_test::InitializedModule {
 protected:
  void TearDown() override {
    testing::CorruptDrbgKat(SIZE_MAX);
    InitializedModule::TearDown();
  }
  MutableByteSpan Workspace() { return {reinterpret_cast<uint8_t*>(workspace_.data()), kDrbgKatWorkspaceSize}; }

  std::vector<uint64_t> workspace_ = std::vector<uint64_t>(kDrbgKatWorkspaceSize / 8 + 1);
};

// Rows, identifiers and every length as the table is defined; inputs after the nonce are as
// long as the entropy input.
TEST_F(DrbgKatTest, TableShape) {
  struct Row {
    uint32_t type, size, entropy, nonce, output, prFalseId, prTrueId;
  };
  constexpr Row kRows[] = {
      {CM_DRBG_HASH_SHA1, 160, 16, 8, 80, 0x55, 0x54},   {CM_DRBG_HASH_SHA2, 224, 24, 12, 112, 0x57, 0x56},
      {CM_DRBG_HASH_SHA2, 256, 32, 16, 128, 0x59, 0x58}, {CM_DRBG_HASH_SHA2, 384, 32, 16, 192, 0x5b, 0x5a},
      {CM_DRBG_HASH_SHA2, 512, 32, 16, 256, 0x5d, 0x5c}, {CM_DRBG_HMAC_SHA1, 160, 16, 8, 80, 0x5f, 0x5e},
      {CM_DRBG_HMAC_SHA2, 224, 24, 12, 112, 0x61, 0x60}, {CM_DRBG_HMAC_SHA2, 256, 32, 16, 128, 0x63, 0x62},
      {CM_DRBG_HMAC_SHA2, 384, 32, 16, 192, 0x65, 0x64}, {CM_DRBG_HMAC_SHA2, 512, 32, 16, 256, 0x67, 0x66},
      {CM_DRBG_CTR_AES_DF, 128, 16, 8, 64, 0x68, 0x69},  {CM_DRBG_CTR_AES_DF, 256, 32, 16, 64, 0x6a, 0x6b},
      {CM_DRBG_CTR_AES, 128, 32, 0, 64, 0x6c, 0x6d},     {CM_DRBG_CTR_AES, 256, 48, 0, 64, 0x6e, 0x6f},
  };
  ASSERT_EQ(kDrbgKats.size(), std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const DrbgKatEntry& entry = kDrbgKats[i];
    SCOPED_TRACE(::testing::Message() << "row " << i + 1);
    EXPECT_EQ(entry.type, row.type);
    EXPECT_EQ(entry.size, row.size);
    EXPECT_EQ(entry.prFalse.identifier, row.prFalseId);
    EXPECT_EQ(entry.prTrue.identifier, row.prTrueId);
    const DrbgKatPrFalse& f = entry.prFalse;
    const DrbgKatPrTrue& t = entry.prTrue;
    for (const ByteSpan* blob : {&f.entropy, &f.personalization, &f.reseedEntropy, &f.reseedAdditionalInput,
                                 &f.additionalInput1, &f.additionalInput2, &t.entropy, &t.personalization,
                                 &t.predictionEntropy1, &t.additionalInput1, &t.predictionEntropy2,
                                 &t.additionalInput2}) {
      EXPECT_EQ(blob->size(), row.entropy);
      EXPECT_NE(blob->data(), nullptr);
    }
    for (const ByteSpan* nonce : {&f.nonce, &t.nonce}) {
      EXPECT_EQ(nonce->size(), row.nonce);
      EXPECT_EQ(nonce->data() == nullptr, row.nonce == 0);  // no nonce: (null, 0)
    }
    EXPECT_EQ(f.expected.size(), row.output);
    EXPECT_EQ(t.expected.size(), row.output);
    // Every test instance fits the workspace.
    EXPECT_LE(random::RandomInstanceSize(*random::FindDrbgVariant(row.type, row.size)), kDrbgKatWorkspaceSize);
  }
}

TEST_F(DrbgKatTest, EveryRowPassesInTheWorkspace) {
  for (const DrbgKatEntry& entry : kDrbgKats) {
    SCOPED_TRACE(::testing::Message() << entry.type << "/" << entry.size);
    EXPECT_EQ(RunDrbgKatPrTrue(entry.type, entry.size, entry.prTrue, Workspace()), CM_OK);
    EXPECT_EQ(RunDrbgKatPrFalse(entry.type, entry.size, entry.prFalse, Workspace()), CM_OK);
    EXPECT_EQ(DrbgHealthTest(entry.type, entry.size, Workspace()), CM_OK);
  }
  EXPECT_EQ(RunDrbgKats(), CM_OK);
}

// The tests build test-form instances whatever the operating mode, and leave the workspace
// without a live context.
TEST_F(DrbgKatTest, IndependentOfTheOperatingModeAndWipesTheWorkspace) {
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL), CM_OK);
  EXPECT_EQ(RunDrbgKats(), CM_OK);
  for (const DrbgKatEntry& entry : kDrbgKats) EXPECT_EQ(DrbgHealthTest(entry.type, entry.size, Workspace()), CM_OK);
  const auto* bytes = reinterpret_cast<const uint8_t*>(workspace_.data());
  EXPECT_EQ(Bytes(bytes, bytes + kDrbgKatWorkspaceSize), Bytes(kDrbgKatWorkspaceSize, 0));
}

TEST_F(DrbgKatTest, Failures) {
  EXPECT_EQ(DrbgHealthTest(CM_DRBG_HASH_SHA1, 256, Workspace()), CM_E_NOT_FOUND);
  EXPECT_EQ(DrbgHealthTest(9, 128, Workspace()), CM_E_NOT_FOUND);  // 9: not a generator type
  // A workspace too small for the row's test instance.
  EXPECT_EQ(DrbgHealthTest(CM_DRBG_HMAC_SHA2, 512, Workspace().first(1000)), CM_E_BUFFER_TOO_SMALL);
  // An expected output longer than the tests' 256-byte output buffer.
  const DrbgKatEntry& row = kDrbgKats[4];
  DrbgKatPrFalse longFalse = row.prFalse;
  DrbgKatPrTrue longTrue = row.prTrue;
  const Bytes longExpected(257);
  longFalse.expected = longTrue.expected = {longExpected.data(), 257};
  EXPECT_EQ(RunDrbgKatPrFalse(row.type, row.size, longFalse, Workspace()), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(RunDrbgKatPrTrue(row.type, row.size, longTrue, Workspace()), CM_E_INVALID_ARGUMENT);
  // A generator call that fails passes its result on.
  DrbgKatPrFalse shortEntropy = row.prFalse;
  shortEntropy.reseedEntropy = shortEntropy.reseedEntropy.first(8);
  EXPECT_EQ(RunDrbgKatPrFalse(row.type, row.size, shortEntropy, Workspace()), CM_E_ENTROPY_TOO_SHORT);
  DrbgKatPrTrue wrongType = row.prTrue;
  EXPECT_EQ(RunDrbgKatPrTrue(CM_DRBG_CTR_AES, 128, wrongType, Workspace()), CM_E_NONCE_TOO_LONG);
  EXPECT_FALSE(core::ModuleIsInErrorState());
}

// Breaking any one row's vectors fails its own health test and the power-up run with a
// mismatch, and leaves the other rows passing.
TEST_F(DrbgKatTest, EachBrokenRowIsDetected) {
  for (size_t broken = 0; broken < kDrbgKats.size(); ++broken) {
    SCOPED_TRACE(::testing::Message() << "row " << broken + 1);
    testing::CorruptDrbgKat(broken);
    const DrbgKatEntry& entry = kDrbgKats[broken];
    EXPECT_EQ(DrbgHealthTest(entry.type, entry.size, Workspace()), CM_E_MISMATCH);
    EXPECT_EQ(RunDrbgKatPrTrue(entry.type, entry.size, entry.prTrue, Workspace()), CM_E_MISMATCH);
    EXPECT_EQ(RunDrbgKatPrFalse(entry.type, entry.size, entry.prFalse, Workspace()), CM_E_MISMATCH);
    EXPECT_EQ(RunDrbgKats(), CM_E_MISMATCH);
    const DrbgKatEntry& other = kDrbgKats[(broken + 1) % kDrbgKats.size()];
    EXPECT_EQ(DrbgHealthTest(other.type, other.size, Workspace()), CM_OK);
  }
  testing::CorruptDrbgKat(SIZE_MAX);
  EXPECT_EQ(RunDrbgKats(), CM_OK);
}

// At run time a failing health test takes the module into the error state: the creating
// call answers CM_E_MODULE_ERROR and leaves no context, every service refuses, and existing
// generators can still be destroyed.
TEST_F(DrbgKatTest, FailingHealthTestEntersTheErrorState) {
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL), CM_OK);
  const Bytes nonce(16, 3);
  Bytes distinct(96);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint64_t> existingMemory(4096 / 8), newMemory(4096 / 8);
  uint32_t size = 4096;
  CM_HANDLE existing = nullptr, created = nullptr;
  ASSERT_EQ(random::RandomCreate(CM_DRBG_HASH_SHA2, 256, distinct.data(), 64, nonce.data(), 16, nullptr, 0,
                                 existingMemory.data(), &size, &existing),
            CM_OK);

  testing::CorruptDrbgKat(9);  // HMAC_DRBG SHA-512
  size = 4096;
  EXPECT_EQ(random::RandomCreate(CM_DRBG_HMAC_SHA2, 512, distinct.data(), 96, nonce.data(), 16, nullptr, 0,
                                 newMemory.data(), &size, &created),
            CM_E_MODULE_ERROR);
  EXPECT_EQ(created, nullptr);
  EXPECT_TRUE(core::ModuleIsInErrorState());
  uint8_t out[8];
  EXPECT_EQ(random::RandomDestroy(newMemory.data()), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(ferro_test::Table().RandomGenerate(existing, nullptr, 0, 8, out, nullptr), CM_E_MODULE_ERROR);
  EXPECT_EQ(ferro_test::Table().RandomReseed(existing, distinct.data(), 64, nullptr, 0), CM_E_MODULE_ERROR);
  EXPECT_EQ(ferro_test::Table().ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST), CM_E_MODULE_ERROR);
  EXPECT_EQ(random::RandomDestroy(existing), CM_OK);
  EXPECT_EQ(core::ModuleDeinitialize(), CM_OK);
}

}  // namespace
}  // namespace cm::random
