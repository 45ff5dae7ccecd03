// The driver's file image rebuilt from its loaded image, so that the integrity test digests
// the same bytes in all three builds. The loader changed the loaded image in four ways, all
// undone here: the headers (restored from the copy in the record), base relocations (reverted
// with the saved copy of ".reloc"), the import address tables (restored from the lookup
// tables) and the words the patch list names (zeroed, as when the build sealed the file).
//
// Everything read here comes from the record and from the image as loaded; every offset,
// size and table is checked against its buffer before it is followed.
#pragma once

#include <cstdint>

#include "ferrolib.h"
#include "integrity/pe_image.h"

namespace cm::integrity {

#pragma pack(push, 1)
struct PatchEntry {
  uint64_t virtualAddress;  // in the preferred address space
  uint32_t fileOffset;      // 0: unused
};
#pragma pack(pop)
static_assert(sizeof(PatchEntry) == 12);
inline constexpr uint32_t kPatchEntries = 4;
inline constexpr uint32_t kKernelRecordWord20 = 10;

// The record's saved copies: where the saved headers say "!QXcmid" and ".reloc" lie.
struct RecordSections {
  PeImageView savedHeaders;
  const uint8_t* savedRelocations;
  uint32_t savedRelocationLength;
  PeSectionHeader recordSection;
  PeSectionHeader relocationSection;
};

// Reads the saved header copy and finds the two sections (a second of either name, or none,
// is refused). `record` holds `recordLength` bytes.
CM_RESULT LocateRecordSections(const uint8_t* record, uint32_t recordLength, RecordSections& out);

// Moves every relocated word of `image` (a mapped copy of `imageSize` bytes whose ImageBase
// field names where it was loaded) back to `targetBase`, and writes targetBase there.
CM_RESULT RevertRelocations(uint8_t* image, uint32_t imageSize, uint64_t targetBase);

// Zeroes the 8-byte words the record's patch list names in a file image of `length` bytes.
CM_RESULT ClearPatchedWords(uint8_t* image, uint32_t length, const uint8_t* record);

// The file image of the driver loaded at `imageBase` (`loadedSize` bytes, as the system mapped
// it), from its `record`, in image memory the caller frees with FreeImageMemory. A record whose
// saved SizeOfImage is not the loaded size is refused (CM_E_MISMATCH) before the image is read.
CM_RESULT RebuildFileImageAt(const uint8_t* imageBase, uint32_t loadedSize, const uint8_t* record,
                             uint32_t recordLength, uint8_t** fileImage, uint32_t* fileLength);

// The file image of this driver, found from the address of its entry point and the size the
// system mapped (the driver object's DriverSize; 0 when the system gave no driver object, and
// then the record's own size is taken), rebuilt from the module's own record; the caller frees
// it with FreeImageMemory.
CM_RESULT RebuildFileImage(const void* entryPoint, uint32_t loadedSize, uint8_t** fileImage, uint32_t* fileLength);

}  // namespace cm::integrity
