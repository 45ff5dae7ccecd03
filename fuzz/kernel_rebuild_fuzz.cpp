// The driver's file image rebuilt from a loaded image and its integrity record, both outside
// input here. The input's last two bytes give the record's length (little-endian) and the two
// before them, when the input chooses, the size of the loaded image; the record comes first,
// then the loaded image. Otherwise the image is as large as the record's saved headers say
// (SizeOfImage, what a matching record claims). The input's bytes come first and zeros after,
// in a block of exactly the loaded size: a record claiming more than was mapped must be refused
// without a read past it. The record is a block of its own.
//
// The saved headers, the saved relocations, the patch list and the image's import tables all
// steer the rebuild: every read and write must stay inside the record, the loaded image and
// the rebuild's own copies. A rebuilt image goes on to the integrity test, as in the driver.
#include <algorithm>

#include "core/bytes.h"
#include "core/module_memory.h"
#include "fuzz/fuzz_support.h"
#include "integrity/integrity_test.h"
#include "integrity/kernel_rebuild.h"

namespace {

using namespace ferro_fuzz;
namespace ci = cm::integrity;

constexpr uint32_t kSizeOfImageField = 56;
constexpr uint32_t kLargestLoadedImage = 1u << 16;  // larger images are not fuzzed

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Table();
  FuzzedDataProvider in(data, size);
  const uint16_t recordLength = in.ConsumeIntegral<uint16_t>();
  const bool chosenSize = in.ConsumeBool();
  const uint32_t chosen = in.ConsumeIntegralInRange<uint32_t>(1, kLargestLoadedImage);
  const Bytes record = Take(in, recordLength);
  const Bytes loaded = in.ConsumeRemainingBytes<uint8_t>();

  uint32_t imageSize = 1;  // for records refused before the image is looked at
  ci::RecordSections sections;
  if (ci::LocateRecordSections(Ptr(record), Len(record), sections) == CM_OK) {
    imageSize = std::max<uint32_t>(cm::core::LoadLittleEndian32(sections.savedHeaders.optionalHeader + kSizeOfImageField), 1);
  }
  if (chosenSize) imageSize = chosen;
  if (imageSize > kLargestLoadedImage) return 0;
  Bytes image(imageSize);
  std::copy_n(loaded.begin(), std::min<size_t>(loaded.size(), imageSize), image.begin());

  uint8_t* file = nullptr;
  uint32_t fileLength = 0;
  const CM_RESULT result = ci::RebuildFileImageAt(image.data(), imageSize, Ptr(record), Len(record), &file, &fileLength);
  Check(result, "RebuildFileImageAt");
  if (result != CM_OK) {
    if (file != nullptr || fileLength != 0) Fail("a refused rebuild handed out an image");
    return 0;
  }
  if (file == nullptr || fileLength == 0) Fail("a rebuild handed out no image");
  Check(ci::RunIntegrityTest(file, fileLength), "RunIntegrityTest");
  cm::core::FreeImageMemory(file);
  return 0;
}
