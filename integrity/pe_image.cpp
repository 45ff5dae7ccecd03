/*
 * Parses the headers of a PE32+ AMD64 image into a PeImageView and walks a file image for the
 * integrity digest. The view holds pointers into the caller's buffer, not copies, and SectionCount
 * and Directory read whatever the buffer holds when called. RvaToFileOffset maps an RVA through
 * the section table. ProcessPeImageContent parses the image and zeroes every import thunk in
 * place. It copies the section headers into the caller's array sorted by file offset and hands
 * each accepted section's data run to the processor.
 */
#include "integrity/pe_image.h"

#include <cstring>

#include "core/bytes.h"

namespace cm::integrity {
namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kLfanewOffset = 60;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint32_t kNumberOfRvaAndSizesOffset = 108;

// Whether [offset, offset + size) lies inside a buffer of `length` bytes.
bool Inside(uint64_t offset, uint64_t size, uint32_t length) { return offset <= length && size <= length - offset; }

bool NameIs(const PeSectionHeader* header, const char (&name)[9]) {
  return std::memcmp(header->name, name, sizeof(header->name)) == 0;
}

}  // namespace

// NumberOfRvaAndSizes sits at byte 108 of the PE32+ optional header; ParsePeImage has already tied
// it to the optional header size.
uint32_t PeImageView::DirectoryCount() const { return core::LoadLittleEndian32(optionalHeader + kNumberOfRvaAndSizesOffset); }

PeDataDirectory PeImageView::Directory(uint32_t index) const {
  // An index past the declared count gives an all-zero entry, whose size of 0 makes the directory
  // walks in this code do nothing.
  if (index >= DirectoryCount()) return {};
  PeDataDirectory directory;
  std::memcpy(&directory, optionalHeader + kOptionalHeaderDirectories + 8 * index, sizeof(directory));
  return directory;
}

CM_RESULT ParsePeImage(const uint8_t* buffer, uint32_t length, PeImageView* out) {
  // The full 64-byte DOS header and its MZ magic are required before e_lfanew at byte 60 is read.
  if (buffer == nullptr || out == nullptr || length < kDosHeaderSize || buffer[0] != 'M' || buffer[1] != 'Z') {
    return CM_E_INVALID_ARGUMENT;
  }
  const uint32_t lfanew = core::LoadLittleEndian32(buffer + kLfanewOffset);
  if (lfanew >= 0xfffffffc || !Inside(lfanew, 4, length)) return CM_E_INVALID_ARGUMENT;
  // A missing signature gives CM_E_INVALID_SIGNATURE, distinct from the bounds failures around it.
  if (core::LoadLittleEndian32(buffer + lfanew) != kPeSignature) return CM_E_INVALID_SIGNATURE;
  if (!Inside(lfanew, 4 + sizeof(PeFileHeader), length)) return CM_E_INVALID_ARGUMENT;
  const auto* file = reinterpret_cast<const PeFileHeader*>(buffer + lfanew + 4);
  // Only AMD64 images with at least the fixed 112 optional-header bytes are accepted.
  if (file->machine != kMachineAmd64 || file->sizeOfOptionalHeader < kOptionalHeaderFixed) return CM_E_INVALID_ARGUMENT;
  const uint64_t optional = uint64_t{lfanew} + 4 + sizeof(PeFileHeader);
  if (!Inside(optional, file->sizeOfOptionalHeader, length)) return CM_E_INVALID_ARGUMENT;
  const uint32_t directories = core::LoadLittleEndian32(buffer + optional + kNumberOfRvaAndSizesOffset);
  // The optional header must end exactly at the last declared directory: 16 directories need 112 +
  // 16 × 8 = 240 bytes, and any other size is refused.
  if (directories > kMaxDataDirectories || kOptionalHeaderDirectories + 8 * directories != file->sizeOfOptionalHeader) {
    return CM_E_INVALID_ARGUMENT;
  }
  const uint64_t table = optional + file->sizeOfOptionalHeader;
  // At most 65535 × 40 bytes, so the product fits in 32 bits.
  const uint32_t tableSize = uint32_t{file->numberOfSections} * sizeof(PeSectionHeader);
  if (!Inside(table, tableSize, length)) return CM_E_INVALID_ARGUMENT;
  *out = {buffer, file, buffer + optional, reinterpret_cast<const PeSectionHeader*>(buffer + table), tableSize};
  return CM_OK;
}

// Takes the first section whose raw data covers the RVA, so an RVA past a section's raw data is
// not found. With VirtualAddress 0x2000, raw size 0x400 and raw pointer 0x800, RVA 0x2010 maps to
// 0x810 and RVA 0x2400 fails.
CM_RESULT RvaToFileOffset(const PeSectionHeader* sections, uint16_t count, uint32_t rva, uint32_t* offset) {
  if (sections == nullptr || offset == nullptr) return CM_E_INVALID_ARGUMENT;
  for (uint16_t i = 0; i < count; ++i) {
    PeSectionHeader s;
    std::memcpy(&s, sections + i, sizeof(s));
    if (s.virtualAddress <= rva && uint64_t{rva} < uint64_t{s.virtualAddress} + s.sizeOfRawData) {
      *offset = rva - s.virtualAddress + s.pointerToRawData;
      return CM_OK;
    }
  }
  return CM_E_NOT_FOUND;
}

bool IsExcludedSection(const PeSectionHeader* header) {
  // Whole 8-byte comparisons, so only these exact names match.
  return NameIs(header, ".pdata\0\0") || NameIs(header, "!QXcmid\0") || NameIs(header, ".rsrc\0\0\0");
}

namespace {

// Zeroes both thunk arrays of every import descriptor. The directory's size over 20 counts
// the descriptors, the last being the terminator; GNU ld records the whole import section
// there, so the walk also stops at the first all-zero descriptor.
CM_RESULT NeutraliseImports(uint8_t* image, uint32_t length, const PeImageView& view) {
  const PeDataDirectory directory = view.Directory(kImportDirectory);
  const uint32_t count = directory.size / sizeof(PeImportDescriptor);
  // A count of 0 or 1 means no descriptor comes before the terminator.
  if (count <= 1) return CM_OK;
  uint32_t at = 0;
  // This buffer has the file layout, so the directory RVA is translated through the section table
  // before use.
  if (RvaToFileOffset(view.sections, view.SectionCount(), directory.virtualAddress, &at) != CM_OK) {
    return CM_E_NOT_FOUND;
  }
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const uint64_t descriptorAt = uint64_t{at} + uint64_t{i} * sizeof(PeImportDescriptor);
    if (!Inside(descriptorAt, sizeof(PeImportDescriptor), length)) return CM_E_INVALID_ARGUMENT;
    PeImportDescriptor descriptor;
    std::memcpy(&descriptor, image + descriptorAt, sizeof(descriptor));
    static constexpr PeImportDescriptor kTerminator{};
    if (std::memcmp(&descriptor, &kTerminator, sizeof(descriptor)) == 0) break;
    uint32_t lookup = 0, address = 0;
    // If either thunk array lies outside every section's raw data, the walk stops with
    // CM_E_NOT_FOUND.
    if (RvaToFileOffset(view.sections, view.SectionCount(), descriptor.originalFirstThunk, &lookup) != CM_OK ||
        RvaToFileOffset(view.sections, view.SectionCount(), descriptor.firstThunk, &address) != CM_OK) {
      return CM_E_NOT_FOUND;
    }
    // Zeroes address entries up to and including the terminator, and lookup entries before it; the
    // lookup terminator is already zero.
    for (uint64_t entry = 0;; entry += 8) {
      if (!Inside(lookup + entry, 8, length) || !Inside(address + entry, 8, length)) return CM_E_INVALID_ARGUMENT;
      uint64_t value;
      std::memcpy(&value, image + lookup + entry, 8);
      std::memset(image + address + entry, 0, 8);
      if (value == 0) break;
      std::memset(image + lookup + entry, 0, 8);
    }
  }
  return CM_OK;
}

}  // namespace

CM_RESULT ProcessPeImageContent(uint8_t* image, uint32_t length, oru_px::pe_image::IIntegrityContentProcessor& processor,
                                PeSectionHeader* sectionsCopy, uint32_t copyCapacity) {
  PeImageView view{};
  if (const CM_RESULT r = ParsePeImage(image, length, &view); r != CM_OK) return r;
  const uint16_t count = view.SectionCount();
  // The copy capacity is compared in bytes; with no sections the table size is 0 and a null copy
  // is accepted.
  if (view.sectionTableSize != 0 && (sectionsCopy == nullptr || copyCapacity < view.sectionTableSize)) {
    return CM_E_BUFFER_TOO_SMALL;
  }
  // Thunks are zeroed before any content is handed out, and they stay zeroed in the caller's
  // buffer even if a later step fails.
  if (const CM_RESULT r = NeutraliseImports(image, length, view); r != CM_OK) return r;
  // A stable insertion sort by file offset: equal offsets keep their table order.
  for (uint16_t i = 0; i < count; ++i) {
    PeSectionHeader header;
    std::memcpy(&header, view.sections + i, sizeof(header));
    uint16_t j = i;
    for (; j > 0 && sectionsCopy[j - 1].pointerToRawData > header.pointerToRawData; --j) sectionsCopy[j] = sectionsCopy[j - 1];
    sectionsCopy[j] = header;
  }
  for (uint16_t i = 0; i < count; ++i) {
    const PeSectionHeader& header = sectionsCopy[i];
    bool include = false;
    // Each sorted header is offered to the processor, and a section it declines is skipped without
    // a bounds check.
    if (const CM_RESULT r = processor.IncludeSection(&header, &include); r != CM_OK) return r;
    if (!include) continue;
    // The run is the smaller of the raw and virtual sizes, leaving out alignment padding: virtual
    // 0x1234 with raw 0x1400 gives 0x1234 bytes.
    const uint32_t run = header.sizeOfRawData < header.virtualSize ? header.sizeOfRawData : header.virtualSize;
    if (run == 0) continue;
    if (!Inside(header.pointerToRawData, run, length)) return CM_E_INVALID_ARGUMENT;
    if (const CM_RESULT r = processor.ProcessContent(image + header.pointerToRawData, run); r != CM_OK) return r;
  }
  return CM_OK;
}

}  // namespace cm::integrity

namespace oru_px::pe_image {

// The base class handles no content: unless a processor overrides ProcessContent, the first
// included nonempty run fails with CM_E_NOT_IMPLEMENTED.
CM_RESULT IIntegrityContentProcessor::ProcessContent(const uint8_t*, uint32_t) { return CM_E_NOT_IMPLEMENTED; }

// By default every section is included.
CM_RESULT IIntegrityContentProcessor::IncludeSection(const cm::integrity::PeSectionHeader*, bool* include) {
  *include = true;
  return CM_OK;
}

}  // namespace oru_px::pe_image
