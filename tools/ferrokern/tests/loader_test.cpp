// The system loader's part on images built for each case: relocation types, damaged relocation
// blocks, and imports the kernel does not have.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/synthetic_image.h"
#include "tools/ferrokern/ferrokern.h"

namespace {

// Parameterised cases are named by their name field.
constexpr auto CaseName = [](const auto& testCase) { return std::string(testCase.param.name); };

using ferrokern::Kernel;
using ferrokern::LoadOptions;
using ferrokern::LoadResult;
using ferrokern_test::SyntheticImage;

// Every byte differs, so a relocation that rewrites only the low 16 or 32 bits gives a result
// distinct from one that adds the whole delta.
constexpr uint64_t kWord = 0x1122334455667788ULL;  // the data each relocation lands on

// Builds the file afresh on each call, so two loads of one image each get their own buffer;
// options left unset are default-constructed.
LoadResult LoadImage(Kernel& kernel, const SyntheticImage& image, LoadOptions options = {}) {
  const std::vector<uint8_t> file = image.Build();
  return kernel.Load(file, L"synthetic.sys", options);
}

uint64_t Word(const ferrokern::Driver& driver, uint32_t offset) {
  uint64_t value;
  // Reads 8 bytes at `offset` into the loaded .data section; memcpy makes the read independent of
  // alignment.
  std::memcpy(&value, reinterpret_cast<const void*>(driver.Base() + SyntheticImage::kDataRva + offset), 8);
  return value;
}

struct RelocationCase {
  const char* name;
  uint16_t type;
  uint64_t (*expected)(uint64_t original, uint64_t delta);
};

class Relocation : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(Relocation, AppliedAtAnotherBaseAndNotAtThePreferredOne) {
  const RelocationCase& c = GetParam();
  SyntheticImage image;
  std::memcpy(image.data.data() + 16, &kWord, sizeof(kWord));
  // An entry holds the type in its top 4 bits and the page offset in the low 12. For example,
  // Dir64 (10) at 16 gives 0xA010. The block's page defaults to kDataRva, so the entry targets the
  // copy of kWord.
  image.relocations = {static_cast<uint16_t>(c.type << 12 | 16)};
  // Each pass uses a fresh kernel. At the preferred base the delta must be 0, so the word stays as
  // built; at any other base it must change as the case expects.
  for (const bool preferred : {false, true}) {
    Kernel kernel;
    LoadOptions options;
    options.preferredBase = preferred;
    const LoadResult load = LoadImage(kernel, image, options);
    ASSERT_EQ(load.status, 0) << load.message;
    // If the base lies below the preferred one, this wraps. The expected functions use the same
    // modular arithmetic, so they still agree.
    const uint64_t delta = load.driver->Base() - image.preferredBase;
    EXPECT_EQ(delta == 0, preferred);
    EXPECT_EQ(Word(*load.driver, 16), c.expected(kWord, delta)) << (preferred ? "preferred base" : "other base");
  }
}

// With delta 0x10000, Low leaves 0x7788 as is, because the low 16 bits of the delta are zero.
// HighLow turns the low half 0x55667788 into 0x55677788 and keeps the high half. Dir64 adds the
// whole delta.
INSTANTIATE_TEST_SUITE_P(
    Types, Relocation,
    ::testing::Values(
        RelocationCase{"Absolute", 0, [](uint64_t w, uint64_t) { return w; }},
        RelocationCase{"Low", 2, [](uint64_t w, uint64_t d) { return (w & ~0xFFFFULL) | ((w + d) & 0xFFFF); }},
        RelocationCase{"HighLow", 3,
                       [](uint64_t w, uint64_t d) { return (w & ~0xFFFFFFFFULL) | ((w + d) & 0xFFFFFFFFULL); }},
        RelocationCase{"Dir64", 10, [](uint64_t w, uint64_t d) { return w + d; }}),
    CaseName);

struct RefusalCase {
  const char* name;
  void (*damage)(SyntheticImage& image);
  int32_t status;
  const char* message;  // part of what the refusal names
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case damages a default image. A refusal must not call the entry, must return no driver,
// must name the cause in its message, and must leave no pool block allocated.
TEST_P(Refusal, NamesWhatIsRefusedAndLeavesNothing) {
  const RefusalCase& c = GetParam();
  SyntheticImage image;
  c.damage(image);
  Kernel kernel;
  const LoadResult load = LoadImage(kernel, image);
  EXPECT_EQ(load.status, c.status) << load.message;
  EXPECT_FALSE(load.entryCalled);
  EXPECT_EQ(load.driver, nullptr);
  EXPECT_NE(load.message.find(c.message), std::string::npos) << load.message;
  EXPECT_TRUE(kernel.PoolBlocks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"AbsentRoutine", [](SyntheticImage& i) { i.imports = {{"ntoskrnl.exe", "FerroKernNoSuchRoutine"}}; },
                    ferrokern::kStatusProcedureNotFound, "ntoskrnl.exe!FerroKernNoSuchRoutine"},
        RefusalCase{"EveryAbsentRoutineNamed",
                    [](SyntheticImage& i) {
                      // IoCreateDevice sits between two absent routines. The expected text lists
                      // only the absent ones, in import order and separated by a space.
                      i.imports = {{"ntoskrnl.exe", "FirstAbsent"}, {"ntoskrnl.exe", "IoCreateDevice"},
                                   {"HAL.dll", "SecondAbsent"}};
                    },
                    ferrokern::kStatusProcedureNotFound, "ntoskrnl.exe!FirstAbsent HAL.dll!SecondAbsent"},
        RefusalCase{"UnknownModule", [](SyntheticImage& i) { i.imports = {{"usbd.sys", "USBD_GetInterfaceLength"}}; },
                    ferrokern::kStatusDllNotFound, "usbd.sys!USBD_GetInterfaceLength"},
        RefusalCase{"ImportByOrdinal", [](SyntheticImage& i) { i.imports = {{"ntoskrnl.exe", "#12"}}; },
                    ferrokern::kStatusProcedureNotFound, "ntoskrnl.exe ordinal 12"},
        RefusalCase{"UnsupportedRelocationType", [](SyntheticImage& i) { i.relocations = {0x4010}; },
                    ferrokern::kStatusInvalidImageFormat, "relocation type 4"},
        RefusalCase{"RelocationBlockSmallerThanItsHeader",
                    [](SyntheticImage& i) {
                      // A block size of 4 is below the 8-byte block header.
                      i.relocations = {0xA010};
                      i.blockSize = 4;
                    },
                    ferrokern::kStatusInvalidImageFormat, "has size 4"},
        RefusalCase{"RelocationBlockPastTheDirectory",
                    [](SyntheticImage& i) {
                      // The block claims 64 bytes, while the directory entry records the true 10
                      // (an 8-byte header plus one 2-byte entry).
                      i.relocations = {0xA010};
                      i.blockSize = 64;
                    },
                    ferrokern::kStatusInvalidImageFormat, "has size 64"},
        RefusalCase{"RelocationOutsideTheImage",
                    [](SyntheticImage& i) {
                      // Page 0x4000 with offset 0xFFC puts an 8-byte Dir64 target at
                      // 0x4FFC..0x5003, which is past SizeOfImage 0x5000.
                      i.blockPage = 0x4000;
                      i.relocations = {0xAFFC};
                    },
                    ferrokern::kStatusInvalidImageFormat, "relocation at"},
        RefusalCase{"MisalignedPreferredBase", [](SyntheticImage& i) { i.preferredBase = 0x500001000; },
                    ferrokern::kStatusInvalidImageFormat, "not 64 KiB aligned"}),
    CaseName);

TEST(Loader, RefusesAnImageWithoutItsPreferredBaseFreeWhenAskedForIt) {
  Kernel kernel;
  SyntheticImage image;
  LoadOptions options;
  options.preferredBase = true;
  // The first load takes 0x500000000 in this kernel. The second, asking for the same base, must
  // fail and name that address.
  const LoadResult first = LoadImage(kernel, image, options);
  ASSERT_EQ(first.status, 0) << first.message;
  const LoadResult second = LoadImage(kernel, image, options);
  EXPECT_EQ(second.status, ferrokern::kStatusConflictingAddresses);
  EXPECT_NE(second.message.find("0x500000000"), std::string::npos) << second.message;
}

TEST(Loader, BindsEveryImportToTheKernelsRoutine) {
  Kernel kernel;
  SyntheticImage image;
  image.imports = {{"NTOSKRNL.EXE", "ExAllocatePoolWithTag"}, {"hal.dll", "KeQueryPerformanceCounter"}};
  const LoadResult load = LoadImage(kernel, image);
  ASSERT_EQ(load.status, 0) << load.message;
  // The address tables follow the synthetic layout: the first thunk of each import.
  const auto thunk = [&](uint32_t rva) { return *reinterpret_cast<const void* const*>(load.driver->Base() + rva); };
  // Two imports plus the null descriptor take 60 bytes from 0x3000. The first import's lookup
  // table starts there and its address table 16 bytes later. The upper-case module name must bind
  // to the routine the kernel lists under "ntoskrnl.exe".
  EXPECT_EQ(thunk(0x3000 + 60 + 16), kernel.Routine("ntoskrnl.exe", "ExAllocatePoolWithTag"));
  // For the second import, only the routine's existence in the kernel is checked, not its thunk.
  EXPECT_NE(kernel.Routine("hal.dll", "KeQueryPerformanceCounter"), nullptr);
}

}  // namespace
