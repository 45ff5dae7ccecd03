// The power-up sequence over a small PE image sealed with the module's key: it passes and
// leaves the module as it found it, and breaking any one known answer (or the integrity value)
// makes it answer that test's word, still leaving the module uninitialised and restricted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/pe_image.h"
#include "random/drbg_kat.h"
#include "selftest/kat_runners.h"
#include "selftest/kat_tables.h"
#include "selftest/power_up.h"
#include "tests/common/user_mode_table.h"

namespace cm::selftest {
namespace {

using Bytes = std::vector<uint8_t>;

// A PE32+ file with two sections of patterned data: DOS header, "PE", the file header, a
// PE32+ optional header with 16 empty directories, the section table, the raw data.
Bytes BuildImage() {
  constexpr uint32_t kLfanew = 64, kOptional = kLfanew + 4 + sizeof(integrity::PeFileHeader);
  constexpr uint32_t kTable = kOptional + integrity::kOptionalHeaderFixed + 8 * integrity::kMaxDataDirectories;
  Bytes image(0x600);
  for (size_t i = 0x200; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 7);
  image[0] = 'M';
  image[1] = 'Z';
  image[60] = kLfanew;
  std::memcpy(image.data() + kLfanew, "PE\0\0", 4);
  integrity::PeFileHeader file{};
  file.machine = integrity::kMachineAmd64;
  file.numberOfSections = 2;
  file.sizeOfOptionalHeader = kTable - kOptional;
  std::memcpy(image.data() + kLfanew + 4, &file, sizeof(file));
  const uint16_t magic = 0x20b;
  const uint32_t directories = integrity::kMaxDataDirectories;
  std::memcpy(image.data() + kOptional, &magic, sizeof(magic));
  std::memcpy(image.data() + kOptional + 108, &directories, sizeof(directories));
  const integrity::PeSectionHeader sections[] = {
      {{'.', 't', 'e', 'x', 't'}, 0x1c0, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0},
      {{'.', 'r', 'd', 'a', 't', 'a'}, 0x200, 0x2000, 0x200, 0x400, 0, 0, 0, 0, 0},
  };
  std::memcpy(image.data() + kTable, sections, sizeof(sections));
  return image;
}


class PowerUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::testing::ResetModuleState();
    ASSERT_EQ(core::ModuleInitialize(), CM_OK);
    Bytes copy = image_;
    ASSERT_EQ(integrity::DigestImage(copy.data(), static_cast<uint32_t>(copy.size()), integrity::ModuleIntegrityKey(),
                                     sealed_),
              CM_OK);
    core::testing::ResetModuleState();
    RestoreEverything();
  }
  void TearDown() override {
    RestoreEverything();
    core::testing::ResetModuleState();
  }

  void RestoreEverything() {
    testing::CorruptExpectedValue(nullptr);
    testing::BreakRsaVerification(nullptr, testing::RsaVerifyFault::kNone);
    random::testing::CorruptDrbgKat(SIZE_MAX);
    integrity::testing::SetExpectedIntegrityValue(sealed_);
  }

  // The frame's call: over a fresh copy of the file, which the integrity test modifies.
  CM_RESULT PowerUp() {
    Bytes copy = image_;
    return PowerUpSelfTests(ferro_test::Table(), copy.data(), static_cast<uint32_t>(copy.size()));
  }

  // Released as found: not initialised with a count of exactly 0 (one initialisation and one
  // release bring it back), RSA refused again, no error state, the operating mode untouched.
  static void ExpectModuleAsFound() {
    EXPECT_FALSE(core::ModuleIsInitialized());
    EXPECT_EQ(core::ModuleGetAllocationMode(), CM_ALLOC_RESTRICTED);
    EXPECT_FALSE(core::ModuleIsInErrorState());
    EXPECT_EQ(core::ModuleGetOperatingMode(), CM_MODE_TEST);
    EXPECT_EQ(core::ModuleInitialize(), CM_OK);
    EXPECT_EQ(core::ModuleDeinitialize(), CM_OK);
    EXPECT_FALSE(core::ModuleIsInitialized());
  }

  const Bytes image_ = BuildImage();
  uint8_t sealed_[integrity::kIntegrityValueSize] = {};
};

TEST_F(PowerUpTest, PassesAndLeavesTheModuleAsFound) {
  EXPECT_EQ(PowerUp(), CM_OK);
  ExpectModuleAsFound();
  // Again, as a second load of the same image would.
  EXPECT_EQ(PowerUp(), CM_OK);
  ExpectModuleAsFound();
}

// One break at a time, every expected value of every table: the ciphertext and plaintext of
// each cipher vector (its two directions), each digest, MAC and the derived key, each
// generator row, the RSA signature and its two verification checks, and the integrity value.
TEST_F(PowerUpTest, EveryKnownAnswerTestIsLive) {
  struct Break {
    std::string what;
    std::function<void()> apply;
    CM_RESULT expected;
  };
  std::vector<Break> breaks;
  const auto corrupt = [&breaks](std::string what, const ByteSpan& value) {
    breaks.push_back({std::move(what), [&value] { testing::CorruptExpectedValue(&value); }, CM_E_MISMATCH});
  };
  for (size_t r = 0; r < kCipherKats.size(); ++r) {
    for (size_t i = 0; i < kCipherKats[r].vectors.size(); ++i) {
      const std::string where = "cipher row " + std::to_string(r + 1) + " vector " + std::to_string(i);
      corrupt(where + " ciphertext", kCipherKats[r].vectors[i].ciphertext);
      corrupt(where + " plaintext", kCipherKats[r].vectors[i].plaintext);
    }
  }
  for (size_t r = 0; r < kDigestKats.size(); ++r) {
    for (size_t i = 0; i < kDigestKats[r].vectors.size(); ++i) {
      corrupt("digest row " + std::to_string(r + 1) + " vector " + std::to_string(i), kDigestKats[r].vectors[i].digest);
    }
  }
  for (size_t r = 0; r < kHmacKats.size(); ++r) {
    for (size_t i = 0; i < kHmacKats[r].vectors.size(); ++i) {
      corrupt("HMAC row " + std::to_string(r + 1) + " vector " + std::to_string(i), kHmacKats[r].vectors[i].mac);
    }
  }
  corrupt("PBKDF2", kPbkdf2Kat.derivedKey);
  for (size_t r = 0; r < random::kDrbgKats.size(); ++r) {
    breaks.push_back({"generator row " + std::to_string(r + 1), [r] { random::testing::CorruptDrbgKat(r); }, CM_E_MISMATCH});
  }
  for (const RsaKatConfig& row : kRsaKats) {
    for (const RsaKatVector& vector : row.vectors) {
      corrupt("RSA signature", vector.signature);
      breaks.push_back({"RSA verification",
                        [&vector] { testing::BreakRsaVerification(&vector, testing::RsaVerifyFault::kSignature); },
                        CM_E_INVALID_SIGNATURE});
      breaks.push_back({"RSA altered-hash check",
                        [&vector] { testing::BreakRsaVerification(&vector, testing::RsaVerifyFault::kUnalteredHash); },
                        CM_E_UNEXPECTED});
    }
  }
  breaks.push_back({"integrity value",
                    [this] {
                      uint8_t wrong[integrity::kIntegrityValueSize];
                      std::memcpy(wrong, sealed_, sizeof(wrong));
                      wrong[31] ^= 0x80;
                      integrity::testing::SetExpectedIntegrityValue(wrong);
                    },
                    CM_E_MISMATCH});

  for (const Break& b : breaks) {
    SCOPED_TRACE(b.what);
    b.apply();
    EXPECT_EQ(PowerUp(), b.expected);
    ExpectModuleAsFound();
    RestoreEverything();
  }
  EXPECT_EQ(PowerUp(), CM_OK);
}

// Failures before and around the tests: an image that is no PE file, a changed byte in a
// digested section, and a module in the error state, which refuses the initialisation itself.
TEST_F(PowerUpTest, RefusedBeforeAnyKnownAnswer) {
  Bytes image = image_;
  image[0x210] ^= 1;
  EXPECT_EQ(PowerUpSelfTests(ferro_test::Table(), image.data(), static_cast<uint32_t>(image.size())), CM_E_MISMATCH);
  ExpectModuleAsFound();
  image = image_;
  image[65] = 'X';  // the "PE" signature
  EXPECT_EQ(PowerUpSelfTests(ferro_test::Table(), image.data(), static_cast<uint32_t>(image.size())), CM_E_INVALID_SIGNATURE);
  ExpectModuleAsFound();
  EXPECT_EQ(PowerUpSelfTests(ferro_test::Table(), nullptr, 0), CM_E_INVALID_ARGUMENT);
  ExpectModuleAsFound();

  core::ModuleEnterErrorState();
  EXPECT_EQ(PowerUp(), CM_E_MODULE_ERROR);
  EXPECT_FALSE(core::ModuleIsInitialized());
  EXPECT_EQ(core::ModuleGetAllocationMode(), CM_ALLOC_RESTRICTED);
}

}  // namespace
}  // namespace cm::selftest
