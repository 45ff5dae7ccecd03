// The one list of entry points: the tables filled from it, and every entry running the guard
// the list gives it before it looks at its arguments.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "table/entry_points.h"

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
  EXPECT_EQ(table->DigestCreate, &digest::DigestCreate);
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

// Every entry with a guard, called with all-zero arguments, in each module state.
struct GuardedCall {
  std::string name;
  Guard guard;
  CM_RESULT (*call)();
};

template <typename Fn>
struct ZeroCall;
template <typename... Args>
struct ZeroCall<CM_RESULT (*)(Args...)> {
  template <auto Function>
  static CM_RESULT Call() {
    return Function(Args{}...);
  }
};

std::vector<GuardedCall> GuardedCalls() {
  std::vector<GuardedCall> calls;
  EntryPoints::ForEach([&](auto entry) {
    using Entry = decltype(entry);
    if constexpr (Entry::guard != Guard::None) {
      using Fn = decltype(+Entry::function);
      calls.push_back({Entry::name, Entry::guard, &ZeroCall<Fn>::template Call<Entry::function>});
    }
  });
  return calls;
}

TEST_F(TableTest, EveryGuardedEntryRunsItsGuardFirst) {
  const auto calls = GuardedCalls();
  ASSERT_EQ(calls.size(), CM_EXPORT_TABLE_SLOTS - 4u);
  for (const auto& c : calls) EXPECT_EQ(c.call(), CM_E_NOT_INITIALIZED) << c.name;

  ASSERT_EQ(core::ModuleInitialize(), CM_OK);
  for (const auto& c : calls) {
    const CM_RESULT result = c.call();
    if (c.guard == Guard::Rsa) {
      EXPECT_EQ(result, CM_E_RESOURCES_RESTRICTED) << c.name;
    } else {
      EXPECT_NE(result, CM_E_NOT_INITIALIZED) << c.name;
      EXPECT_NE(result, CM_E_MODULE_ERROR) << c.name;
    }
  }
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  for (const auto& c : calls) EXPECT_NE(c.call(), CM_E_RESOURCES_RESTRICTED) << c.name;

  core::ModuleEnterErrorState();
  for (const auto& c : calls) {
    const CM_RESULT result = c.call();
    if (c.guard == Guard::Destroy) {
      EXPECT_NE(result, CM_E_MODULE_ERROR) << c.name;
    } else {
      EXPECT_EQ(result, CM_E_MODULE_ERROR) << c.name;
    }
  }
  EXPECT_EQ(core::ModuleDeinitialize(), CM_OK);
  for (const auto& c : calls) EXPECT_EQ(c.call(), CM_E_NOT_INITIALIZED) << c.name;
}

}  // namespace
}  // namespace cm::table
