// The driver's file image rebuilt from its loaded image, over ferrodrv.sys as the emulated
// kernel's loader maps it (relocated or not, imports bound, loader words written) and just
// before its entry point runs: the rebuild must give back the file's bytes with the patch-list
// words zeroed, at the preferred base and elsewhere, and the sealed value must be that image's
// digest. The entry point then runs at the same base and must pass its own integrity test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/bytes.h"
#include "core/module_memory.h"
#include "core/module_state.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/kernel_rebuild.h"
#include "kernel/tests/driver_fixture.h"

namespace ferro_test::driver {
namespace {

using Bytes = std::vector<uint8_t>;
namespace ci = cm::integrity;

constexpr uint32_t kCheckSumField = 24 + 64;  // from the PE signature

Bytes ReadFile(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's integrity record, found through its section table.
const uint8_t* FileRecord(const Bytes& file) {
  ci::PeImageView view{};
  if (ci::ParsePeImage(file.data(), static_cast<uint32_t>(file.size()), &view) != CM_OK) return nullptr;
  for (uint16_t i = 0; i < view.SectionCount(); ++i) {
    if (std::memcmp(view.sections[i].name, ci::kRecordSectionName, sizeof(ci::kRecordSectionName)) == 0) {
      return file.data() + view.sections[i].pointerToRawData;
    }
  }
  return nullptr;
}

struct BaseCase {
  const char* name;
  bool preferred;
};

class Rebuild : public ::testing::TestWithParam<BaseCase> {};

TEST_P(Rebuild, GivesTheFileWithThePatchWordsZeroed) {
  const Bytes file = ReadFile(DriverPath());
  const uint8_t* fileRecord = FileRecord(file);
  ASSERT_NE(fileRecord, nullptr);

  Bytes rebuilt;
  CM_RESULT result = CM_E_UNEXPECTED;
  ferrokern::Kernel kernel;
  ferrokern::LoadOptions options = Service(L"ferrodrv");
  options.preferredBase = GetParam().preferred;
  options.beforeEntry = [&](const ferrokern::Driver& driver) {
    const ferrokern::SectionInfo* section = driver.Section("!QXcmid");
    if (section == nullptr) return;
    const auto* base = reinterpret_cast<const uint8_t*>(driver.Base());
    uint8_t* image = nullptr;
    uint32_t length = 0;
    result = ci::RebuildFileImageAt(base, driver.ImageSize(), base + section->rva, section->virtualSize, &image, &length);
    if (result != CM_OK) return;
    rebuilt.assign(image, image + length);
    cm::core::FreeImageMemory(image);
  };
  const ferrokern::LoadResult load = kernel.Load(DriverPath(), options);
  ASSERT_EQ(load.status, kStatusSuccess) << ferrokern::StatusText(load.status) << " " << load.message;
  EXPECT_EQ(load.driver->Base() == load.driver->PreferredBase(), GetParam().preferred);
  ASSERT_EQ(result, CM_OK);

  // The file up to the end of its last section, the patch words zeroed.
  ASSERT_LE(rebuilt.size(), file.size());
  ASSERT_GT(rebuilt.size(), file.size() / 2);
  Bytes expected(file.begin(), file.begin() + static_cast<ptrdiff_t>(rebuilt.size()));
  int patched = 0;
  for (uint32_t i = 0; i < ci::kPatchEntries; ++i) {
    ci::PatchEntry entry;
    std::memcpy(&entry, fileRecord + ci::kRecordPatchListOffset + i * sizeof(entry), sizeof(entry));
    if (entry.fileOffset == 0) continue;
    ASSERT_LT(entry.fileOffset + 8u, expected.size());
    std::memset(expected.data() + entry.fileOffset, 0, 8);
    ++patched;
  }
  EXPECT_EQ(patched, 4);
  // The sealing step writes the PE checksum after it has copied the headers into the record.
  const uint32_t checksum = cm::core::LoadLittleEndian32(file.data() + 60) + kCheckSumField;
  std::memset(expected.data() + checksum, 0, 4);
  std::memset(rebuilt.data() + checksum, 0, 4);
  size_t differences = 0, first = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != rebuilt[i] && differences++ == 0) first = i;
  }
  EXPECT_EQ(differences, 0u) << "first at file offset 0x" << std::hex << first;

  // Its digest under the kernel key is the value the build sealed into the record.
  ASSERT_EQ(cm::core::ModuleInitialize(), CM_OK);
  uint8_t value[ci::kIntegrityValueSize];
  EXPECT_EQ(ci::DigestImage(rebuilt.data(), static_cast<uint32_t>(rebuilt.size()), ci::IntegrityKey(true), value),
            CM_OK);
  EXPECT_EQ(std::memcmp(value, fileRecord + ci::kRecordValueOffset, sizeof(value)), 0);
  EXPECT_EQ(cm::core::ModuleDeinitialize(), CM_OK);

  const ferrokern::OpenResult open = kernel.Open(kDefaultDevice);
  ASSERT_EQ(open.status, kStatusSuccess);
  EXPECT_EQ(kernel.Close(open.handle), kStatusSuccess);
  EXPECT_EQ(kernel.Unload(load.driver), kStatusSuccess);
  ExpectNothingReported(kernel);
}

INSTANTIATE_TEST_SUITE_P(Bases, Rebuild,
                         ::testing::Values(BaseCase{"Preferred", true}, BaseCase{"Elsewhere", false}), CaseName);

}  // namespace
}  // namespace ferro_test::driver
