// Walking a PE32+ file image for the integrity digest: the headers, the section table, the
// import tables that the walk neutralises, and the runs of section data it hands to a
// content processor in file-offset order.
//
// The image is outside input for this code (a file read from disk, or a driver's rebuilt
// image): every read and write the walk makes is checked against the buffer first, and an
// image whose headers, import tables or section runs point outside it is refused with
// CM_E_INVALID_ARGUMENT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ferrolib.h"

namespace cm::integrity {

// The on-disk records, as the PE format defines them (little-endian, no padding).
#pragma pack(push, 1)
struct PeFileHeader {
  uint16_t machine;
  uint16_t numberOfSections;
  uint32_t timeDateStamp;
  uint32_t pointerToSymbolTable;
  uint32_t numberOfSymbols;
  uint16_t sizeOfOptionalHeader;
  uint16_t characteristics;
};
struct PeDataDirectory {
  uint32_t virtualAddress;
  uint32_t size;
};
struct PeSectionHeader {
  char name[8];
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t sizeOfRawData;
  uint32_t pointerToRawData;
  uint32_t pointerToRelocations;
  uint32_t pointerToLinenumbers;
  uint16_t numberOfRelocations;
  uint16_t numberOfLinenumbers;
  uint32_t characteristics;
};
struct PeImportDescriptor {
  uint32_t originalFirstThunk;
  uint32_t timeDateStamp;
  uint32_t forwarderChain;
  uint32_t name;
  uint32_t firstThunk;
};
// The load configuration directory of a PE32+ image up to the control-flow-guard flags (the
// layout Windows 8.1 introduced). The driver carries one; the build step reads from it where
// the words lie that change at load. Addresses are virtual addresses at the preferred base.
struct PeLoadConfig64 {
  uint32_t size;
  uint32_t timeDateStamp;
  uint16_t majorVersion, minorVersion;
  uint32_t globalFlagsClear, globalFlagsSet, criticalSectionDefaultTimeout;
  uint64_t deCommitFreeBlockThreshold, deCommitTotalFreeThreshold;
  uint64_t lockPrefixTable, maximumAllocationSize, virtualMemoryThreshold, processAffinityMask;
  uint32_t processHeapFlags;
  uint16_t csdVersion, dependentLoadFlags;
  uint64_t editList;
  uint64_t securityCookie;
  uint64_t seHandlerTable, seHandlerCount;
  uint64_t guardCfCheckFunctionPointer;
  uint64_t guardCfDispatchFunctionPointer;
  uint64_t guardCfFunctionTable, guardCfFunctionCount;
  uint32_t guardFlags;
};
#pragma pack(pop)
static_assert(sizeof(PeFileHeader) == 20 && sizeof(PeSectionHeader) == 40 && sizeof(PeImportDescriptor) == 20);
static_assert(sizeof(PeLoadConfig64) == 148 && offsetof(PeLoadConfig64, securityCookie) == 88 &&
              offsetof(PeLoadConfig64, guardCfCheckFunctionPointer) == 112);

inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint32_t kOptionalHeaderFixed = 112;  // PE32+ fields before the data directories
inline constexpr uint32_t kOptionalHeaderDirectories = 112;
inline constexpr uint32_t kMaxDataDirectories = 16;
inline constexpr uint32_t kImportDirectory = 1;
inline constexpr uint32_t kLoadConfigDirectory = 10;

// Where the headers lie inside a caller's buffer (ParsePeImage).
struct PeImageView {
  const uint8_t* dosHeader;
  const PeFileHeader* fileHeader;
  const uint8_t* optionalHeader;
  const PeSectionHeader* sections;
  uint32_t sectionTableSize;  // 40 x NumberOfSections

  uint16_t SectionCount() const { return fileHeader->numberOfSections; }
  uint32_t DirectoryCount() const;
  PeDataDirectory Directory(uint32_t index) const;  // zero when the image has fewer
};

CM_RESULT ParsePeImage(const uint8_t* buffer, uint32_t length, PeImageView* out);

// The file offset of an RVA inside a section's raw data.
CM_RESULT RvaToFileOffset(const PeSectionHeader* sections, uint16_t count, uint32_t rva, uint32_t* offset);

// ".pdata", "!QXcmid" and ".rsrc", compared over the whole 8-byte name field.
bool IsExcludedSection(const PeSectionHeader* header);

}  // namespace cm::integrity

namespace oru_px::pe_image {

// What the image walk hands its bytes to.
class IIntegrityContentProcessor {
 public:
  virtual ~IIntegrityContentProcessor() = default;
  virtual CM_RESULT ProcessContent(const uint8_t* data, uint32_t length);
  virtual CM_RESULT IncludeSection(const cm::integrity::PeSectionHeader* header, bool* include);
};

}  // namespace oru_px::pe_image

namespace cm::integrity {

// Zeroes the import thunks in `image`, then hands the runs of every included section to the
// processor, sorted by file offset (a copy of the section table goes to `sectionsCopy`).
CM_RESULT ProcessPeImageContent(uint8_t* image, uint32_t length, oru_px::pe_image::IIntegrityContentProcessor& processor,
                                PeSectionHeader* sectionsCopy, uint32_t copyCapacity);

}  // namespace cm::integrity
