// The libraries as a client sees them: loaded by path, reached only through
// CryptoGetExportTable. Each test loads a library afresh and unloads it afterwards, so
// every test starts from a just-loaded module.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ferrolib.h"
#include "tests/common/table_slots.h"
#include "tests/dll/dll_fixture.h"

namespace ferro_test {
namespace {

using ferro_test::ServiceSlots;
using ferro_test::GuardKind;

TEST_P(DllTest, TableIsFilledOnceWithEverySlot) {
  EXPECT_EQ(getTable_(), table_);
  unsigned char bytes[CM_EXPORT_TABLE_SIZE];
  std::memcpy(bytes, table_, sizeof(bytes));
  uint32_t size;
  uint16_t version, reserved;
  uint64_t tail;
  std::memcpy(&size, bytes, 4);
  std::memcpy(&version, bytes + 4, 2);
  std::memcpy(&reserved, bytes + 6, 2);
  std::memcpy(&tail, bytes + 496, 8);
  EXPECT_EQ(size, 504u);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(tail, 0u);
  int present = 0;
  for (const void* slot : ferro_test::SlotAddresses(*table_)) present += slot != nullptr;
  EXPECT_EQ(present, 61);
}

TEST_P(DllTest, VersionAndInformation) {
  uint16_t major = 0, minor = 0, patch = 9, build = 0;
  ASSERT_EQ(table_->ModuleGetVersion(&major, &minor, &patch, &build), CM_OK);
  EXPECT_EQ(major, 30);
  EXPECT_EQ(minor, 1231);
  EXPECT_EQ(patch, 0);
  EXPECT_EQ(build, 1800);

  unsigned char record[40];
  std::memset(record, 0xCD, sizeof(record));
  uint32_t size = 21;
  std::memcpy(record, &size, 4);
  EXPECT_EQ(table_->ModuleGetInfo(reinterpret_cast<ModuleInfo*>(record)), CM_E_BUFFER_TOO_SMALL);
  for (size_t i = 4; i < sizeof(record); ++i) ASSERT_EQ(record[i], 0xCD);

  size = 30;
  std::memcpy(record, &size, 4);
  ASSERT_EQ(table_->ModuleGetInfo(reinterpret_cast<ModuleInfo*>(record)), CM_OK);
  const auto* info = reinterpret_cast<const ModuleInfo*>(record);
  EXPECT_EQ(info->Size, 30u);
  EXPECT_EQ(info->ModuleType, CM_MODULE_TYPE);
  EXPECT_EQ(info->Build, 1800);
  EXPECT_STREQ(info->Name, "FIPS");
  for (size_t i = 22; i < 30; ++i) EXPECT_EQ(record[i], 0);
  for (size_t i = 30; i < sizeof(record); ++i) EXPECT_EQ(record[i], 0xCD);
}

TEST_P(DllTest, ServicesAreGuardedUntilInitialised) {
  for (const auto& slot : ServiceSlots(*table_)) {
    EXPECT_EQ(slot.callWithZeros(), CM_E_NOT_INITIALIZED) << slot.name;
  }
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
}

TEST_P(DllTest, TableLevelInitialisationIsCounted) {
  ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
  EXPECT_EQ(Attribute(CM_ATTR_MODULE_TYPE), CM_MODULE_TYPE);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
  int32_t value;
  EXPECT_EQ(table_->ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &value), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  // Initialising again after a full release works like the first time.
  EXPECT_EQ(table_->ModuleInitialize(), CM_OK);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
}

TEST_P(DllTest, ModesAfterLoad) {
  ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  // The power-up tests passed at load and left the module operational.
  EXPECT_EQ(Attribute(CM_ATTR_OPERATING_MODE), CM_MODE_OPERATIONAL);
  EXPECT_EQ(Attribute(CM_ATTR_ALLOCATION_MODE), CM_ALLOC_RESTRICTED);
  EXPECT_EQ(table_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_NONPAGED), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(table_->ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_RESERVED), CM_E_ACCESS_DENIED);
  EXPECT_EQ(table_->ModuleSetAttribute(CM_ATTR_MODULE_TYPE, CM_MODULE_TYPE), CM_E_NOT_SUPPORTED);

  for (const auto& slot : ServiceSlots(*table_)) {
    if (slot.kind == GuardKind::Rsa) {
      EXPECT_EQ(slot.callWithZeros(), CM_E_RESOURCES_RESTRICTED) << slot.name;
    }
  }
  ASSERT_EQ(table_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  EXPECT_EQ(Attribute(CM_ATTR_ALLOCATION_MODE), CM_ALLOC_PAGEABLE);
  for (const auto& slot : ServiceSlots(*table_)) {
    EXPECT_NE(slot.callWithZeros(), CM_E_RESOURCES_RESTRICTED) << slot.name;
  }
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
}

// Counting non-null slots passes even if a family was never wired into the table: every slot
// must reach its family, which answers all-zero arguments with its own checks, never with
// CM_E_NOT_IMPLEMENTED. (ModuleSetAttribute answers an unknown attribute, here 0, with
// CM_E_NOT_IMPLEMENTED by design.)
TEST_P(InitializedDllTest, EverySlotOfAnOfferedFamilyIsWiredIn) {
  ASSERT_EQ(table_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
  int checked = 0;
  for (const auto& slot : ServiceSlots(*table_)) {
    if (slot.name == "ModuleSetAttribute") continue;
    EXPECT_NE(slot.callWithZeros(), CM_E_NOT_IMPLEMENTED) << slot.name;
    ++checked;
  }
  EXPECT_GE(checked, 32);
}

// Several threads race for the first table fill and for the table-level count. Every thread
// sees the same table; the count ends where it started, so the module ends released.
TEST_P(DllTest, ConcurrentTableAndInitialisation) {
  ASSERT_TRUE(FreeLibrary(library_));  // start from an unfilled table
  library_ = LoadLibraryW(BesideThisProgram(GetParam()).c_str());
  ASSERT_NE(library_, nullptr);
  auto getTable = reinterpret_cast<PFN_CryptoGetExportTable>(
      reinterpret_cast<void*>(GetProcAddress(library_, CM_EXPORT_TABLE_EXPORT_NAME)));

  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<const ExportTable*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const ExportTable* t = getTable();
      seen[i] = t;
      for (int round = 0; round < kRounds; ++round) {
        if (getTable() != t || t->ModuleInitialize() != CM_OK) ++failures;
        int32_t type = 0;
        if (t->ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &type) != CM_OK || type != CM_MODULE_TYPE) ++failures;
        if (t->ModuleDeinitialize() != CM_OK) ++failures;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const ExportTable* t : seen) EXPECT_EQ(t, seen[0]);
  table_ = seen[0];
  EXPECT_EQ(table_->Size, 504u);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  int32_t value;
  EXPECT_EQ(table_->ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &value), CM_E_NOT_INITIALIZED);
}

TEST_P(DllTest, ExportsOnlyTheTableFunction) {
  const auto* base = reinterpret_cast<const unsigned char*>(library_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  EXPECT_EQ(exports->NumberOfFunctions, 1u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "CryptoGetExportTable");
}

FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(DllTest);
FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(InitializedDllTest);

}  // namespace
}  // namespace ferro_test
