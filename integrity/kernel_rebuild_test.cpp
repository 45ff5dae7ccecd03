// The driver's file image rebuilt from a loaded one: a small driver file built here is "loaded"
// the way the system loader does it (sections mapped, relocated to another base, import
// address tables filled, loader-written words set), and the rebuild must give back the file's
// bytes with the patch-list words zeroed; damaged records and tables are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/module_memory.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test_support.h"
#include "integrity/kernel_rebuild.h"
#include "tests/common/module_fixture.h"

namespace cm::integrity {
namespace {

using namespace test;

class KernelRebuildTest : public ferro_test::InitializedModule {};

Bytes Rebuild(Bytes& image, CM_RESULT expected = CM_OK) {
  uint8_t* file = nullptr;
  uint32_t length = 0;
  const uint8_t* record = image.data() + kRecord;
  EXPECT_EQ(RebuildFileImageAt(image.data(), static_cast<uint32_t>(image.size()), record, 0x800, &file, &length),
            expected);
  if (file == nullptr) return {};
  Bytes out(file, file + length);
  core::FreeImageMemory(file);
  return out;
}

TEST_F(KernelRebuildTest, GivesBackTheFileWithThePatchWordsZeroed) {
  const Bytes file = DriverFile();
  Bytes expected = file;
  Put64(expected, FileOffset(kCookie), 0);
  Bytes image;
  Load(file, image);
  EXPECT_EQ(Rebuild(image), expected);
  // A driver whose preferred base is where it runs: nothing was relocated.
  Bytes atPreferred(kImageSize);
  const uint64_t base = reinterpret_cast<uintptr_t>(atPreferred.data());
  const Bytes unrelocated = DriverFile(base);
  Load(unrelocated, atPreferred, base);
  Bytes expectedThere = unrelocated;
  Put64(expectedThere, FileOffset(kCookie), 0);
  EXPECT_EQ(Rebuild(atPreferred), expectedThere);
}

TEST_F(KernelRebuildTest, DamagedRecordsAndTablesAreRefused) {
  const Bytes file = DriverFile();
  struct Case {
    const char* what;
    void (*damage)(Bytes& image);
    CM_RESULT expected;
  } const cases[] = {
      {"saved headers longer than the record", [](Bytes& i) { Put32(i, kRecord + 104, 0x800); }, CM_E_INVALID_ARGUMENT},
      {"saved headers without PE", [](Bytes& i) { i[kRecord + 116 + 64] = 'X'; }, CM_E_INVALID_SIGNATURE},
      {"a second .reloc",
       [](Bytes& i) { std::memcpy(i.data() + kRecord + 116 + kTable + 40 * 2, ".reloc\0\0", 8); },
       CM_E_INVALID_ARGUMENT},
      {"no .reloc", [](Bytes& i) { i[kRecord + 116 + kTable + 40 * 4 + 1] = 'X'; }, CM_E_INVALID_ARGUMENT},
      {"relocation block smaller than its header", [](Bytes& i) { Put32(i, kRecord + 116 + kHeaders + 4, 4); },
       CM_E_INVALID_ARGUMENT},
      {"relocation type 4", [](Bytes& i) { Put16(i, kRecord + 116 + kHeaders + 8, 0x4010); }, CM_E_NOT_SUPPORTED},
      {"relocated word outside the image", [](Bytes& i) { Put32(i, kRecord + 116 + kHeaders, 0x7000); },
       CM_E_INVALID_ARGUMENT},
      {"patch offset at F - 8", [](Bytes& i) { Put32(i, kRecord + 56 + 8, kFileSize - 8); }, CM_E_INVALID_ARGUMENT},
      {"lookup table outside the image", [](Bytes& i) { Put32(i, kDescriptor, 0x9000); }, CM_E_INVALID_ARGUMENT},
      {"certificates inside the file",
       [](Bytes& i) {
         Put32(i, kRecord + 116 + kOptional + 112 + 8 * 4, 0x1000);
         Put32(i, kRecord + 116 + kOptional + 112 + 8 * 4 + 4, 16);
       },
       CM_E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image;
    Load(file, image);
    c.damage(image);
    Rebuild(image, c.expected);
  }
  Bytes image;
  Load(file, image);
  uint8_t* out = nullptr;
  uint32_t length = 0;
  const auto size = static_cast<uint32_t>(image.size());
  EXPECT_EQ(RebuildFileImageAt(image.data(), size, image.data() + kRecord, 100, &out, &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(ClearPatchedWords(image.data(), 7, image.data() + kRecord), CM_E_INVALID_ARGUMENT);
}

// The record's saved SizeOfImage must be the size the system mapped: a record claiming more
// would have the rebuild read past the image, one claiming less would rebuild part of it.
TEST_F(KernelRebuildTest, ASizeOfImageOtherThanTheMappedSizeIsRefused) {
  Bytes image;
  Load(DriverFile(), image);
  const auto mapped = static_cast<uint32_t>(image.size());
  uint8_t* out = nullptr;
  uint32_t length = 0;
  for (const uint32_t loaded : {mapped - 0x1000, mapped - 1, mapped + 0x1000}) {
    SCOPED_TRACE(loaded);
    EXPECT_EQ(RebuildFileImageAt(image.data(), loaded, image.data() + kRecord, 0x800, &out, &length), CM_E_MISMATCH);
    EXPECT_EQ(out, nullptr);
  }
  // The saved headers claiming a larger image than the one mapped.
  Put32(image, kRecord + 116 + kOptional + 56, mapped + 0x10000);
  EXPECT_EQ(RebuildFileImageAt(image.data(), mapped, image.data() + kRecord, 0x800, &out, &length), CM_E_MISMATCH);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace cm::integrity
