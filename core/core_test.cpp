// Module state, attributes, the service guard, version and information records, processor
// detection.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/context_buffer.h"
#include "core/module_info.h"
#include "core/module_state.h"
#include "tests/common/user_mode_table.h"


namespace cm::core {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


// Resetting before and after every test keeps the initialisation count, modes and error state that
// one test leaves from reaching the next.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetModuleState(); }
  void TearDown() override { testing::ResetModuleState(); }
};

// Each output pointer is optional: all-null succeeds, and patch is seeded with 7 so that reading 0
// afterwards shows it was written.
TEST_F(CoreTest, VersionWritesOnlyNonNullPointers) {
  EXPECT_EQ(Table().ModuleGetVersion(nullptr, nullptr, nullptr, nullptr), CM_OK);
  uint16_t build = 0;
  EXPECT_EQ(Table().ModuleGetVersion(nullptr, nullptr, nullptr, &build), CM_OK);
  EXPECT_EQ(build, 1800);
  uint16_t major = 0, minor = 0, patch = 7;
  EXPECT_EQ(Table().ModuleGetVersion(&major, &minor, &patch, &build), CM_OK);
  EXPECT_EQ(major, 30);
  EXPECT_EQ(minor, 1231);
  EXPECT_EQ(patch, 0);
}

// The record's size is its first four bytes. The rest is filled with 0xAB so any byte the call
// writes outside what it may touch shows up.
TEST_F(CoreTest, ModuleInfoRespectsTheCallersSize) {
  EXPECT_EQ(Table().ModuleGetInfo(nullptr), CM_E_INVALID_ARGUMENT);

  std::array<unsigned char, 64> record;
  auto withSize = [&](uint32_t size) {
    record.fill(0xAB);
    std::memcpy(record.data(), &size, 4);
    return reinterpret_cast<ModuleInfo*>(record.data());
  };

  // A size of 21 is refused, and by the checks below the whole record is left as it was, size word
  // included.
  EXPECT_EQ(Table().ModuleGetInfo(withSize(21)), CM_E_BUFFER_TOO_SMALL);
  for (size_t i = 4; i < record.size(); ++i) ASSERT_EQ(record[i], 0xAB) << i;
  uint32_t size;
  std::memcpy(&size, record.data(), 4);
  EXPECT_EQ(size, 21u);

  // A size of 22 is accepted, so it is the smallest size taken here. No byte from offset 22 on may
  // change, so the call writes only within the caller's size.
  EXPECT_EQ(Table().ModuleGetInfo(withSize(22)), CM_OK);
  for (size_t i = 22; i < record.size(); ++i) ASSERT_EQ(record[i], 0xAB) << "byte " << i << " past the record";

  ModuleInfo* info = withSize(64);
  ASSERT_EQ(Table().ModuleGetInfo(info), CM_OK);
  // Given more room than its record, the bytes past the first 22 are expected to be zeroed, while
  // Size keeps the caller's 64.
  for (size_t i = 22; i < 64; ++i) ASSERT_EQ(record[i], 0) << i;
  EXPECT_EQ(info->Size, 64u);
  EXPECT_EQ(info->Major, 30);
  EXPECT_EQ(info->Minor, 1231);
  EXPECT_EQ(info->Patch, 0);
  EXPECT_EQ(info->Build, 1800);
  EXPECT_EQ(info->ModuleType, CM_MODULE_TYPE);
  EXPECT_STREQ(info->Name, "FIPS");
}

// Information is read before any ModuleInitialize, and both calls are read again after the error
// state is entered; every call is expected to succeed.
TEST_F(CoreTest, VersionAndInfoNeedNoInitialisationAndSurviveTheErrorState) {
  ModuleInfo info{};
  info.Size = sizeof(info);
  EXPECT_EQ(Table().ModuleGetInfo(&info), CM_OK);
  ASSERT_EQ(Table().ModuleInitialize(), CM_OK);
  ModuleEnterErrorState();
  EXPECT_EQ(Table().ModuleGetVersion(nullptr, nullptr, nullptr, nullptr), CM_OK);
  EXPECT_EQ(Table().ModuleGetInfo(&info), CM_OK);
}

// Initialisation is counted: two initialisations need two deinitialisations, and attributes stay
// readable until the last one. Deinitialising at zero is refused both before and after.
TEST_F(CoreTest, InitialisationIsCounted) {
  EXPECT_EQ(Table().ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  ASSERT_EQ(Table().ModuleInitialize(), CM_OK);
  ASSERT_EQ(Table().ModuleInitialize(), CM_OK);
  EXPECT_EQ(Table().ModuleDeinitialize(), CM_OK);
  int32_t value = 0;
  EXPECT_EQ(Table().ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &value), CM_OK);
  EXPECT_EQ(Table().ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(ModuleIsInitialized());
  EXPECT_EQ(Table().ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &value), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(Table().ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
}

// In the error state, a new initialisation is refused but the outstanding count can still be
// released. After release, initialising is still refused, so the error state outlives the count.
TEST_F(CoreTest, ErrorStateRefusesInitialisationButAllowsRelease) {
  ASSERT_EQ(Table().ModuleInitialize(), CM_OK);
  ModuleEnterErrorState();
  EXPECT_TRUE(ModuleIsInErrorState());
  EXPECT_EQ(Table().ModuleInitialize(), CM_E_MODULE_ERROR);  // count stays 1
  EXPECT_EQ(Table().ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(ModuleIsInitialized());
  EXPECT_EQ(Table().ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(Table().ModuleInitialize(), CM_E_MODULE_ERROR);
  EXPECT_TRUE(ModuleIsInErrorState());
}

// One row of the attribute table: a set or a get, its expected result, and the value a later get
// must return. A negative readBack marks an unknown attribute, for which the later get is skipped.
struct AttributeCase {
  const char* what;
  bool set;
  int32_t attribute;
  int32_t value;
  CM_RESULT expected;
  int32_t readBack;  // value of the attribute afterwards (0 when not checked)
};

// Rows run in order on one initialised module, so each row sees what earlier rows set. The
// operating mode goes test, operational, test; allocation goes restricted, pageable, restricted.
// Refused sets must leave the value unchanged.
TEST_F(CoreTest, Attributes) {
  const AttributeCase cases[] = {
      {"read module type", false, CM_ATTR_MODULE_TYPE, 0, CM_OK, CM_MODULE_TYPE},
      {"set module type", true, CM_ATTR_MODULE_TYPE, CM_MODULE_TYPE, CM_E_NOT_SUPPORTED, CM_MODULE_TYPE},
      {"initial operating mode", false, CM_ATTR_OPERATING_MODE, 0, CM_OK, CM_MODE_TEST},
      {"reserved operating mode", true, CM_ATTR_OPERATING_MODE, CM_MODE_RESERVED, CM_E_ACCESS_DENIED, CM_MODE_TEST},
      {"operating mode 0", true, CM_ATTR_OPERATING_MODE, 0, CM_E_INVALID_ARGUMENT, CM_MODE_TEST},
      {"operational", true, CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL, CM_OK, CM_MODE_OPERATIONAL},
      {"operational again", true, CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL, CM_OK, CM_MODE_OPERATIONAL},
      {"back to test", true, CM_ATTR_OPERATING_MODE, CM_MODE_TEST, CM_OK, CM_MODE_TEST},
      {"initial allocation mode", false, CM_ATTR_ALLOCATION_MODE, 0, CM_OK, CM_ALLOC_RESTRICTED},
      {"non-paged in user mode", true, CM_ATTR_ALLOCATION_MODE, CM_ALLOC_NONPAGED, CM_E_INVALID_ARGUMENT,
       CM_ALLOC_RESTRICTED},
      {"pageable", true, CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE, CM_OK, CM_ALLOC_PAGEABLE},
      {"allocation mode -1", true, CM_ATTR_ALLOCATION_MODE, -1, CM_E_INVALID_ARGUMENT, CM_ALLOC_PAGEABLE},
      {"restricted", true, CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED, CM_OK, CM_ALLOC_RESTRICTED},
      {"set attribute 0", true, 0, 1, CM_E_NOT_IMPLEMENTED, -1},
      {"set attribute 4", true, 4, 1, CM_E_NOT_IMPLEMENTED, -1},
      {"read attribute 4", false, 4, 0, CM_E_NOT_IMPLEMENTED, -1},
  };
  ASSERT_EQ(Table().ModuleInitialize(), CM_OK);
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // -7 is a sentinel that an unknown attribute must leave untouched.
    int32_t value = -7;
    const CM_RESULT result = c.set ? Table().ModuleSetAttribute(c.attribute, c.value) : Table().ModuleGetAttribute(c.attribute, &value);
    EXPECT_EQ(result, c.expected);
    if (c.readBack < 0) {
      EXPECT_EQ(value, -7);  // nothing written for an unknown attribute
      continue;
    }
    // A fresh get after every row, including refused sets, confirms the attribute holds the
    // expected value.
    ASSERT_EQ(Table().ModuleGetAttribute(c.attribute, &value), CM_OK);
    EXPECT_EQ(value, c.readBack);
  }
  EXPECT_EQ(Table().ModuleGetAttribute(CM_ATTR_ALLOCATION_MODE, nullptr), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().ModuleGetAttribute(4, nullptr), CM_E_INVALID_ARGUMENT);  // the pointer is checked first
}

// A compact word opens to its address at its holder only. Every change within one byte is
// caught by the code, whatever the addresses; a word moved to another holder opens to nothing.
TEST_F(CoreTest, CompactReferencesOpenOnlyAtTheirHolder) {
  // Two aligned references in a static block, and four holders eight bytes apart on the stack, so
  // the holder masks of nearby addresses are compared.
  alignas(16) static uint8_t block[64];
  alignas(16) uint64_t holders[4] = {};
  for (const void* reference : {static_cast<const void*>(block), static_cast<const void*>(block + 48)}) {
    ASSERT_TRUE(CompactReferenceFits(reference));
    const uint64_t word = SealCompactReference(reference, &holders[0]);
    EXPECT_EQ(OpenCompactReference(word, &holders[0]), reference);
    // The same word checked at each of three other holders must open to nothing.
    for (int other = 1; other < 4; ++other) EXPECT_EQ(OpenCompactReference(word, &holders[other]), nullptr);
    // Every nonzero value is XORed into every byte. Each change lies within 8 consecutive bits,
    // inside the 21 the cyclic code always catches, so none may open.
    for (int byte = 0; byte < 8; ++byte) {
      for (uint64_t change = 1; change < 256; ++change) {
        ASSERT_EQ(OpenCompactReference(word ^ (change << (8 * byte)), &holders[0]), nullptr) << byte << " " << change;
      }
    }
  }
  // Refused: null, an address 8 bytes off 16-byte alignment, and the first address at 2^47.
  EXPECT_FALSE(CompactReferenceFits(nullptr));
  EXPECT_FALSE(CompactReferenceFits(block + 8));
  EXPECT_FALSE(CompactReferenceFits(reinterpret_cast<void*>(uintptr_t{1} << 47)));
}

}  // namespace
}  // namespace cm::core
