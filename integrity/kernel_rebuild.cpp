/*
 * Rebuilds a driver's on-disk file image from its mapped image and the integrity record inside it.
 * LocateRecordSections finds the record's saved header copy and saved relocation bytes.
 * RebuildFileImageAt lays those headers over a copy of the loaded image and sizes the file from
 * them. It then writes back the saved relocation data, reverts every relocated word to the
 * preferred base and refills the import address tables from the lookup tables. Finally it places
 * each section's raw data at its file offset and zeroes the patch-list words. RebuildFileImage
 * finds the running module's base and record and calls RebuildFileImageAt; in each chain the first
 * failing step stops the rest.
 */
#include "integrity/kernel_rebuild.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/module_memory.h"
#include "integrity/integrity_record.h"

namespace cm::integrity {
namespace {

// PE32+ optional-header fields the rebuild reads.
constexpr uint32_t kEntryPointField = 16, kImageBaseField = 24, kFileAlignmentField = 36, kSizeOfImageField = 56;
// The fixed 112 bytes of PE32+ fields plus 16 directories of 8 bytes each (112 + 128 = 240);
// FileSize refuses saved headers with any other optional-header size.
constexpr uint16_t kRebuildOptionalHeaderSize = 240;
constexpr uint32_t kSecurityDirectory = 4, kRelocationDirectory = 5, kImportAddressDirectory = 12;
constexpr uint32_t kLargestImage = 1u << 30;  // far above any driver; keeps sizes out of wrap-around

// Relocation types come from the top four bits of each entry: 0 is padding, 2 adjusts a 16-bit
// word by the low bits of the delta, 3 a 32-bit word, 10 a 64-bit word.
constexpr uint16_t kRelocationAbsolute = 0, kRelocationLow = 2, kRelocationHighLow = 3, kRelocationDir64 = 10;

// Tests size against length - offset only after offset <= length holds, so offset + size is never
// formed and cannot wrap.
bool Inside(uint64_t offset, uint64_t size, uint64_t length) { return offset <= length && size <= length - offset; }

// Both read a field at a byte offset into the optional header; callers pass PE32+ field offsets.
uint32_t Field32(const PeImageView& view, uint32_t field) { return core::LoadLittleEndian32(view.optionalHeader + field); }
uint64_t Field64(const PeImageView& view, uint32_t field) {
  uint64_t v;
  std::memcpy(&v, view.optionalHeader + field, sizeof(v));
  return v;
}

// Compares all 8 bytes of the name field, so each literal spells out its NUL padding: ".reloc\0\0"
// matches only an exact ".reloc".
bool NameIs(const PeSectionHeader& header, const char (&name)[9]) {
  return std::memcmp(header.name, name, sizeof(header.name)) == 0;
}

// The file size and layout checks over the source copy: the file ends where its last section's
// raw data ends, rounded to the file alignment, and before any certificate table.
CM_RESULT FileSize(const uint8_t* image, uint32_t imageSize, uint32_t& fileSize) {
  PeImageView view{};
  if (ParsePeImage(image, imageSize, &view) != CM_OK || view.fileHeader->sizeOfOptionalHeader != kRebuildOptionalHeaderSize ||
      view.SectionCount() == 0) {
    return CM_E_UNEXPECTED;
  }
  const PeDataDirectory security = view.Directory(kSecurityDirectory);
  // The certificate directory's first word is a file offset, not an RVA. With no table, 0xffffffff
  // lies above any end this function accepts (at most 1 << 30), so the final check passes.
  const uint64_t certificates = security.virtualAddress != 0 && security.size != 0 ? security.virtualAddress : 0xffffffff;
  const uint32_t alignment = Field32(view, kFileAlignmentField);
  if (alignment == 0) return CM_E_UNEXPECTED;
  uint64_t end = 0;
  for (uint16_t i = 0; i < view.SectionCount(); ++i) {
    PeSectionHeader s;
    std::memcpy(&s, view.sections + i, sizeof(s));
    // Summed in 64 bits so a large pointer plus size cannot wrap; raw data at 0x600 of 0xA00 bytes
    // ends at 0x1000.
    end = std::max<uint64_t>(end, uint64_t{s.pointerToRawData} + s.sizeOfRawData);
  }
  // Rounds up to the file alignment: an end of 0x1234 with alignment 0x200 gives (0x1234 + 0x1FF)
  // / 0x200 × 0x200 = 0x1400.
  end = (end + alignment - 1) / alignment * alignment;
  // Refuses an empty file, a file over the size limit, and certificates that begin before the
  // section data ends.
  if (end == 0 || end > kLargestImage || certificates < end) return CM_E_UNEXPECTED;
  fileSize = static_cast<uint32_t>(end);
  return CM_OK;
}

// The import address tables as the file holds them: each filled from its lookup table, ended
// by a zero entry. The descriptors end at the first all-zero one (GNU ld's directory size
// covers the whole import section).
CM_RESULT RestoreImportTables(uint8_t* image, uint32_t imageSize, const PeImageView& view) {
  const PeDataDirectory addresses = view.Directory(kImportAddressDirectory);
  if (!Inside(addresses.virtualAddress, addresses.size, imageSize)) return CM_E_INVALID_ARGUMENT;
  // The whole directory is zeroed before refilling, so slots that no table below covers hold zero
  // rather than loader-written addresses.
  std::memset(image + addresses.virtualAddress, 0, addresses.size);
  const PeDataDirectory imports = view.Directory(kImportDirectory);
  // The directory size counts the terminator too, so one is taken off. A size of 60 gives three
  // descriptors and a count of 2; a size under 20 gives 0.
  const uint32_t count = imports.size >= sizeof(PeImportDescriptor) ? imports.size / sizeof(PeImportDescriptor) - 1 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // RVAs serve directly as offsets because this buffer has the mapped layout, not the file
    // layout.
    const uint64_t at = uint64_t{imports.virtualAddress} + uint64_t{i} * sizeof(PeImportDescriptor);
    if (!Inside(at, sizeof(PeImportDescriptor), imageSize)) return CM_E_INVALID_ARGUMENT;
    PeImportDescriptor descriptor;
    std::memcpy(&descriptor, image + at, sizeof(descriptor));
    static constexpr PeImportDescriptor kTerminator{};
    if (std::memcmp(&descriptor, &kTerminator, sizeof(descriptor)) == 0) break;
    // Copies each 8-byte lookup entry over the matching address entry, the zero terminator
    // included, and stops after copying it; every step is bounds-checked because neither table
    // carries a length.
    for (uint64_t entry = 0;; entry += 8) {
      const uint64_t lookup = descriptor.originalFirstThunk + entry, address = descriptor.firstThunk + entry;
      if (!Inside(lookup, 8, imageSize) || !Inside(address, 8, imageSize)) return CM_E_INVALID_ARGUMENT;
      uint64_t value;
      std::memcpy(&value, image + lookup, 8);
      std::memcpy(image + address, &value, 8);
      if (value == 0) break;
    }
  }
  return CM_OK;
}

}  // namespace

CM_RESULT LocateRecordSections(const uint8_t* record, uint32_t recordLength, RecordSections& out) {
  // The record must reach its data area; the saved header bytes and then the saved relocation
  // bytes follow it back to back, and the sum is checked in 64 bits against recordLength.
  if (record == nullptr || recordLength < kRecordDataAreaOffset) return CM_E_INVALID_ARGUMENT;
  const uint32_t headerLength = core::LoadLittleEndian32(record + kRecordSavedHeaderLengthOffset);
  const uint32_t relocationLength = core::LoadLittleEndian32(record + kRecordSavedRelocationLengthOffset);
  if (!Inside(kRecordDataAreaOffset, uint64_t{headerLength} + relocationLength, recordLength)) {
    return CM_E_INVALID_ARGUMENT;
  }
  out = {};
  // The saved headers are parsed over their own headerLength bytes only, so the view cannot reach
  // into the relocation bytes that follow.
  if (const CM_RESULT r = ParsePeImage(record + kRecordDataAreaOffset, headerLength, &out.savedHeaders); r != CM_OK) {
    return r;
  }
  out.savedRelocations = record + kRecordDataAreaOffset + headerLength;
  out.savedRelocationLength = relocationLength;
  bool recordFound = false, relocationFound = false;
  // The scan stops once both names are seen. A second section of either name found before then is
  // refused, and a missing one fails at the end.
  for (uint16_t i = 0; i < out.savedHeaders.SectionCount() && !(recordFound && relocationFound); ++i) {
    PeSectionHeader s;
    std::memcpy(&s, out.savedHeaders.sections + i, sizeof(s));
    if (NameIs(s, "!QXcmid\0")) {
      if (recordFound) return CM_E_INVALID_ARGUMENT;
      recordFound = true;
      out.recordSection = s;
    } else if (NameIs(s, ".reloc\0\0")) {
      if (relocationFound) return CM_E_INVALID_ARGUMENT;
      relocationFound = true;
      out.relocationSection = s;
    }
  }
  return recordFound && relocationFound ? CM_OK : CM_E_INVALID_ARGUMENT;
}

// Reads the relocation table from the image's own relocation directory, so the caller must have
// put the table there first.
CM_RESULT RevertRelocations(uint8_t* image, uint32_t imageSize, uint64_t targetBase) {
  if (image == nullptr) return CM_E_INVALID_ARGUMENT;
  PeImageView view{};
  if (const CM_RESULT r = ParsePeImage(image, imageSize, &view); r != CM_OK) return r;
  uint8_t* imageBaseField = const_cast<uint8_t*>(view.optionalHeader) + kImageBaseField;
  const uint64_t loadedBase = Field64(view, kImageBaseField);
  if (loadedBase == targetBase) return CM_OK;
  // Unsigned subtraction wraps, yet adding the result still moves each word by targetBase -
  // loadedBase. With loadedBase 0x10000 and targetBase 0x140000000 the delta is 0x13FFF0000, and a
  // 64-bit word 0x12345 becomes 0x140002345.
  const uint64_t delta = targetBase - loadedBase;
  const PeDataDirectory relocations = view.Directory(kRelocationDirectory);
  if (!Inside(relocations.virtualAddress, relocations.size, imageSize)) return CM_E_INVALID_ARGUMENT;
  // Blocks lie back to back: each starts with its page RVA and its total size, header included,
  // followed by 2-byte entries.
  for (uint32_t done = 0; done + 8 <= relocations.size;) {
    const uint8_t* block = image + relocations.virtualAddress + done;
    const uint32_t page = core::LoadLittleEndian32(block), size = core::LoadLittleEndian32(block + 4);
    // A block smaller than its own header would never advance the walk.
    if (size < 8 || size > relocations.size - done) return CM_E_INVALID_ARGUMENT;
    for (uint32_t at = 8; at + 2 <= size; at += 2) {
      uint16_t entry;
      std::memcpy(&entry, block + at, sizeof(entry));
      // Entry 0xA010, for example, is type 10 at page + 0x10.
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{page} + (entry & 0xfff);
      switch (type) {
        case kRelocationAbsolute: break;
        case kRelocationLow: {
          if (!Inside(target, 2, imageSize)) return CM_E_INVALID_ARGUMENT;
          uint16_t v;
          std::memcpy(&v, image + target, 2);
          // The cast keeps only the low 16 bits of the sum.
          v = static_cast<uint16_t>(v + delta);
          std::memcpy(image + target, &v, 2);
          break;
        }
        case kRelocationHighLow: {
          if (!Inside(target, 4, imageSize)) return CM_E_INVALID_ARGUMENT;
          uint32_t v;
          std::memcpy(&v, image + target, 4);
          v = static_cast<uint32_t>(v + delta);
          std::memcpy(image + target, &v, 4);
          break;
        }
        case kRelocationDir64: {
          if (!Inside(target, 8, imageSize)) return CM_E_INVALID_ARGUMENT;
          uint64_t v;
          std::memcpy(&v, image + target, 8);
          v += delta;
          std::memcpy(image + target, &v, 8);
          break;
        }
        // Any other type, such as 4, ends the walk with CM_E_NOT_SUPPORTED; words already adjusted
        // in earlier entries stay adjusted.
        default: return CM_E_NOT_SUPPORTED;
      }
    }
    done += size;
  }
  // ImageBase is written only after every block succeeds, so a failed revert leaves the field at
  // the loaded base.
  std::memcpy(imageBaseField, &targetBase, sizeof(targetBase));
  return CM_OK;
}

CM_RESULT ClearPatchedWords(uint8_t* image, uint32_t length, const uint8_t* record) {
  // Guarantees length >= 8, so length - 8 below cannot wrap.
  if (image == nullptr || length <= 7) return CM_E_INVALID_ARGUMENT;
  for (uint32_t i = 0; i < kPatchEntries; ++i) {
    PatchEntry entry;
    std::memcpy(&entry, record + kRecordPatchListOffset + i * sizeof(PatchEntry), sizeof(entry));
    // An offset of 0 marks an unused slot among the kPatchEntries 12-byte entries of the record's
    // patch list.
    if (entry.fileOffset == 0) continue;
    // A nonzero offset must be below length - 8; with length 0x2000, offset 0x1FF8 is refused.
    if (entry.fileOffset >= length - 8) return CM_E_INVALID_ARGUMENT;
    std::memset(image + entry.fileOffset, 0, 8);
  }
  return CM_OK;
}

CM_RESULT RebuildFileImageAt(const uint8_t* imageBase, uint32_t loadedSize, const uint8_t* record,
                             uint32_t recordLength, uint8_t** fileImage, uint32_t* fileLength) {
  if (imageBase == nullptr || fileImage == nullptr || fileLength == nullptr) return CM_E_INVALID_ARGUMENT;
  RecordSections sections;
  if (const CM_RESULT r = LocateRecordSections(record, recordLength, sections); r != CM_OK) return r;
  const PeImageView& saved = sections.savedHeaders;
  const uint32_t imageSize = Field32(saved, kSizeOfImageField);
  const uint32_t headerLength = core::LoadLittleEndian32(record + kRecordSavedHeaderLengthOffset);
  // SizeOfImage is capped before any allocation and must hold the saved headers copied over its
  // start.
  if (imageSize > kLargestImage || imageSize < headerLength) return CM_E_UNEXPECTED;
  // The rebuild copies SizeOfImage bytes from the loaded image: only as many as were mapped.
  if (imageSize != loadedSize) return CM_E_MISMATCH;
  const uint64_t preferredBase = Field64(saved, kImageBaseField);

  // sourceCopy holds the loaded bytes with the saved headers on top; it sizes the file and seeds
  // mappedCopy, where relocations and imports are reverted before the result is assembled in file.
  uint8_t* sourceCopy = static_cast<uint8_t*>(core::AllocateImageMemory(imageSize));
  if (sourceCopy == nullptr) return CM_E_OUT_OF_MEMORY;
  std::memcpy(sourceCopy, imageBase, imageSize);
  // The saved headers replace the loaded ones, so every later parse and size check sees the
  // headers as built.
  std::memcpy(sourceCopy, record + kRecordDataAreaOffset, headerLength);
  uint32_t size = 0;
  // A certificate table inside the section data, or a file over the limit, is refused before the
  // other two buffers are allocated.
  CM_RESULT result = FileSize(sourceCopy, imageSize, size);
  uint8_t* mappedCopy = nullptr;
  uint8_t* file = nullptr;
  if (result == CM_OK) {
    mappedCopy = static_cast<uint8_t*>(core::AllocateImageMemory(imageSize));
    file = static_cast<uint8_t*>(core::AllocateImageMemory(size));
    if (mappedCopy == nullptr || file == nullptr) result = CM_E_OUT_OF_MEMORY;
  }
  PeImageView view{};
  if (result == CM_OK) {
    std::memcpy(mappedCopy, sourceCopy, imageSize);
    result = ParsePeImage(mappedCopy, imageSize, &view);
  }
  if (result == CM_OK) {
    // The copy's ImageBase is set to where the image actually lies, the base RevertRelocations
    // computes its delta from.
    const uint64_t loadedBase = reinterpret_cast<uintptr_t>(imageBase);
    std::memcpy(const_cast<uint8_t*>(view.optionalHeader) + kImageBaseField, &loadedBase, sizeof(loadedBase));
    const uint32_t relocationAt = sections.relocationSection.virtualAddress;
    if (!Inside(relocationAt, sections.savedRelocationLength, imageSize)) {
      result = CM_E_INVALID_ARGUMENT;
    } else {
      // The saved relocation bytes go to the RVA the saved headers give for .reloc, so the walk
      // reads the table as built before moving every word back to the preferred base.
      std::memcpy(mappedCopy + relocationAt, sections.savedRelocations, sections.savedRelocationLength);
      result = RevertRelocations(mappedCopy, imageSize, preferredBase);
    }
  }
  // The saved relocations, the relocated words and the import tables may lie over the headers:
  // the view is parsed again before each step that follows it, so that no section count or
  // directory outlives the bytes it was checked against.
  if (result == CM_OK) result = ParsePeImage(mappedCopy, imageSize, &view);
  if (result == CM_OK) result = RestoreImportTables(mappedCopy, imageSize, view);
  if (result == CM_OK) result = ParsePeImage(mappedCopy, imageSize, &view);
  // The COFF relocation and line-number fields are cleared in mappedCopy's table before the
  // headers are copied into file, so file receives the cleared table.
  for (uint16_t i = 0; result == CM_OK && i < view.SectionCount(); ++i) {
    auto* s = const_cast<PeSectionHeader*>(view.sections + i);
    s->pointerToRelocations = s->pointerToLinenumbers = 0;
    s->numberOfRelocations = s->numberOfLinenumbers = 0;
    // A section with no raw data takes no file bytes and is skipped, though its fields above are
    // still cleared.
    if (s->sizeOfRawData == 0) continue;
    if (!Inside(s->virtualAddress, s->sizeOfRawData, imageSize) || !Inside(s->pointerToRawData, s->sizeOfRawData, size)) {
      result = CM_E_INVALID_ARGUMENT;
      break;
    }
    // Raw data is taken from the section's RVA and placed at its file offset, both ranges checked
    // against their buffers.
    std::memcpy(file + s->pointerToRawData, mappedCopy + s->virtualAddress, s->sizeOfRawData);
  }
  if (result == CM_OK) {
    if (headerLength > size) {
      result = CM_E_INVALID_ARGUMENT;
    } else {
      // The headers are copied after the section data, over anything the loop placed below
      // headerLength; the patch-list words are then zeroed in the finished file.
      std::memcpy(file, mappedCopy, headerLength);
      result = ClearPatchedWords(file, size, record);
    }
  }
  // Both temporaries are released here whichever step failed; file is released only on failure and
  // otherwise passes to the caller.
  core::FreeImageMemory(sourceCopy);
  core::FreeImageMemory(mappedCopy);
  if (result != CM_OK) {
    core::FreeImageMemory(file);
    return result;
  }
  *fileImage = file;
  *fileLength = size;
  return CM_OK;
}

CM_RESULT RebuildFileImage(const void* entryPoint, uint32_t loadedSize, uint8_t** fileImage, uint32_t* fileLength) {
  if (entryPoint == nullptr) return CM_E_INVALID_ARGUMENT;
  // The record is read up to the end of its data area, as its own length field gives it.
  const uint8_t* record = ModuleIntegrityRecord();
  const uint32_t dataArea = RecordDataAreaLength(record);
  // The data area is capped by the same limit as an image before the record length is formed from
  // it.
  if (dataArea > kLargestImage) return CM_E_INVALID_ARGUMENT;
  const uint32_t recordLength = kRecordDataAreaOffset + dataArea;
  RecordSections sections;
  if (const CM_RESULT r = LocateRecordSections(record, recordLength, sections); r != CM_OK) return r;
  // Subtracting the saved AddressOfEntryPoint from the entry's runtime address gives the base: an
  // entry at 0xFFFFF80012345010 with RVA 0x5010 puts the base at 0xFFFFF80012340000.
  const uint8_t* imageBase = static_cast<const uint8_t*>(entryPoint) - Field32(sections.savedHeaders, kEntryPointField);
  // With a loaded size of 0 the record's own SizeOfImage is used, so the size-mismatch check in
  // RebuildFileImageAt passes by construction.
  const uint32_t mapped = loadedSize != 0 ? loadedSize : Field32(sections.savedHeaders, kSizeOfImageField);
  return RebuildFileImageAt(imageBase, mapped, record, recordLength, fileImage, fileLength);
}

}  // namespace cm::integrity
