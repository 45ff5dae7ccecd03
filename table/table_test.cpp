// The one list of entry points: the tables filled from it, and every entry running the guard
// the list gives it before it looks at its arguments.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "table/entry_points.h"
#include "tests/common/table_slots.h"

namespace cm::table {
namespace {

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { core::testing::ResetModuleState(); }
  void TearDown() override { core::testing::ResetModuleState(); }
};

std::vector<const void*> SlotAddresses(const ExportTable& table) {
  std::vector<const void*> slots(CM_EXPORT_TABLE_SLOTS);
  std::memcpy(slots.data(), reinterpret_cast<const uint8_t*>(&table) + 8, CM_EXPORT_TABLE_SLOTS * sizeof(void*));
  return slots;
}

TEST_F(TableTest, UserModeTableBytes) {
  std::array<uint8_t, sizeof(ExportTable)> bytes;
  bytes.fill(0xAB);
  auto* table = reinterpret_cast<ExportTable*>(bytes.data());
  FillExportTable(*table, kUserMode);
  uint32_t size;
  uint16_t version, reserved;
  uint64_t reservedTail;
  std::memcpy(&size, &bytes[0], 4);
  std::memcpy(&version, &bytes[4], 2);
  std::memcpy(&reserved, &bytes[6], 2);
  std::memcpy(&reservedTail, &bytes[496], 8);
  EXPECT_EQ(size, 504u);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(reservedTail, 0u);
  for (const void* slot : SlotAddresses(*table)) EXPECT_NE(slot, nullptr);
  EXPECT_EQ(table->ModuleInitialize, &core::ModuleInitialize);
  EXPECT_EQ(table->ModuleGetVersion, &core::ModuleGetVersion);
}

// The kernel build offers every service but the ten elliptic-curve slots (offsets 416 to 488).
TEST_F(TableTest, KernelTableLeavesTheCurveSlotsNull) {
  ExportTable table{};
  FillExportTable(table, kKernel);
  const auto slots = SlotAddresses(table);
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t offset = 8 + 8 * i;
    EXPECT_EQ(slots[i] == nullptr, offset >= 416 && offset <= 488) << "offset " << offset;
  }
}

// Every guarded slot of the filled table, called with all-zero arguments, in each module state:
// the guard answers before the function looks at its arguments.
TEST_F(TableTest, EveryGuardedSlotRunsItsGuardFirst) {
  ExportTable table{};
  FillExportTable(table, kUserMode);
  const auto slots = ferro_test::ServiceSlots(table);
  ASSERT_EQ(slots.size(), CM_EXPORT_TABLE_SLOTS - 4u);
  for (const auto& s : slots) EXPECT_EQ(s.callWithZeros(), CM_E_NOT_INITIALIZED) << s.name;

  ASSERT_EQ(table.ModuleInitialize(), CM_OK);
  for (const auto& s : slots) {
    const CM_RESULT result = s.callWithZeros();
    if (s.kind == core::GuardKind::Rsa) {
      EXPECT_EQ(result, CM_E_RESOURCES_RESTRICTED) << s.name;
    } else {
      EXPECT_NE(result, CM_E_NOT_INITIALIZED) << s.name;
      EXPECT_NE(result, CM_E_MODULE_ERROR) << s.name;
    }
  }
  ASSERT_EQ(table.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  for (const auto& s : slots) EXPECT_NE(s.callWithZeros(), CM_E_RESOURCES_RESTRICTED) << s.name;

  core::ModuleEnterErrorState();
  for (const auto& s : slots) {
    const CM_RESULT result = s.callWithZeros();
    if (s.kind == core::GuardKind::Destroy) {
      EXPECT_NE(result, CM_E_MODULE_ERROR) << s.name;
    } else {
      EXPECT_EQ(result, CM_E_MODULE_ERROR) << s.name;
    }
  }
  EXPECT_EQ(table.ModuleDeinitialize(), CM_OK);
  for (const auto& s : slots) EXPECT_EQ(s.callWithZeros(), CM_E_NOT_INITIALIZED) << s.name;
}

// The table-level initialise and release a frame's lock gives slots 24 and 32: counted apart
// from the core's count, serialised by the lock, and the core reached only on the first
// initialisation and the last release.
struct CountingLock {
  static inline int depth = 0, acquired = 0;
  static void Acquire() { ++depth, ++acquired; }
  static void Release() { --depth; }
};

TEST_F(TableTest, FrameTablesCountTheirInitialisations) {
  ExportTable table{};
  FillTable<kUserMode, CountingLock>(table);
  EXPECT_NE(table.ModuleInitialize, &core::ModuleInitialize);
  EXPECT_EQ(table.ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  ASSERT_EQ(table.ModuleInitialize(), CM_OK);
  ASSERT_EQ(table.ModuleInitialize(), CM_OK);
  core::ModuleEnterErrorState();
  EXPECT_EQ(table.ModuleInitialize(), CM_OK);  // the core is not called again
  EXPECT_EQ(table.ModuleDeinitialize(), CM_OK);
  EXPECT_EQ(table.ModuleDeinitialize(), CM_OK);
  EXPECT_TRUE(core::ModuleIsInitialized());
  EXPECT_EQ(table.ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(core::ModuleIsInitialized());
  EXPECT_EQ(table.ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(table.ModuleInitialize(), CM_E_MODULE_ERROR);  // the count stays 0
  EXPECT_EQ(table.ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(CountingLock::depth, 0);
  EXPECT_EQ(CountingLock::acquired, 10);  // every call, under the lock
}

}  // namespace
}  // namespace cm::table
