// Maps a driver file as the system loader does. Every read of the file and of the mapped image
// is bounds-checked: a damaged file is refused with a message naming what is wrong, never
// followed.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/image.h"

namespace ferrokern {
namespace {

// Load configuration fields past what mingw-w64's IMAGE_LOAD_CONFIG_DIRECTORY64 declares.
constexpr uint32_t kLoadConfigSecurityCookie = 0x58;
// The guard check routine's address is read as an 8-byte word at this offset, right where
// mingw-w64's declared structure ends (checked below).
constexpr uint32_t kLoadConfigGuardCheck = 0x70;
// The guard dispatch routine's word follows the check routine's, 8 bytes later.
constexpr uint32_t kLoadConfigGuardDispatch = 0x78;
// These asserts tie the hand-written offsets to the headers in use: if the cookie moved or the
// declared structure grew, the offsets read by WriteLoaderWords would no longer line up.
static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, SecurityCookie) == kLoadConfigSecurityCookie);
static_assert(sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64) == kLoadConfigGuardCheck);

// Image size, headers and section lengths are rounded up to this before they are allocated or
// protected.
constexpr uint32_t kPageSize = 4096;

template <typename T>
bool ReadAt(std::span<const uint8_t> bytes, uint64_t offset, T& out) {
  // Written as two comparisons so that offset + sizeof(T) cannot overflow: for a 100-byte span,
  // offset 96 and an 8-byte T give 100 - 96 = 4 < 8, so false.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The mapped image, addressed by RVA with bounds.
class View {
 public:
  // Does not own the memory; it only bounds RVAs against the mapped size, which MapImage rounds up
  // to whole pages.
  View(uint8_t* base, uint32_t size) : base_(base), size_(size) {}
  // Subtraction instead of rva + length avoids overflow; an rva equal to the size still passes
  // with length 0.
  bool Contains(uint64_t rva, uint64_t length) const { return rva <= size_ && length <= size_ - rva; }
  // Unchecked: callers must have tested Contains for the range they touch.
  uint8_t* At(uint64_t rva) const { return base_ + rva; }
  template <typename T>
  std::optional<T> Read(uint64_t rva) const {
    if (!Contains(rva, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, base_ + rva, sizeof(T));
    return value;
  }
  template <typename T>
  bool Write(uint64_t rva, T value) const {
    if (!Contains(rva, sizeof(T))) return false;
    std::memcpy(base_ + rva, &value, sizeof(T));
    return true;
  }
  // The search for the terminator stops at the image end, so a name running off the end gives
  // nullopt rather than a read past the mapping.
  std::optional<std::string_view> String(uint64_t rva) const {
    if (!Contains(rva, 1)) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(base_ + rva);
    const void* end = std::memchr(start, 0, size_ - rva);
    if (end == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<const char*>(end) - start);
  }

 private:
  uint8_t* base_;
  uint32_t size_;
};

struct Headers {
  IMAGE_FILE_HEADER file;
  IMAGE_OPTIONAL_HEADER64 optional;
  // Set by ParseHeaders to the first byte after the optional header, by its declared size, where
  // the section headers begin.
  uint64_t sectionTable = 0;  // file offset
  // An index past the image's directory count gives an all-zero directory, which every caller
  // treats as absent.
  IMAGE_DATA_DIRECTORY Directory(unsigned index) const {
    if (index >= optional.NumberOfRvaAndSizes) return {};
    return optional.DataDirectory[index];
  }
};

// Refusal with the loader's status and what it refused.
struct Refusal {
  Status status;
  std::string message;
};

// Returns nullopt when the headers pass and fills headers; every check here uses the file bytes,
// before any memory is allocated.
std::optional<Refusal> ParseHeaders(std::span<const uint8_t> file, Headers& headers) {
  const auto bad = [](std::string what) { return Refusal{kStatusInvalidImageFormat, std::move(what)}; };
  IMAGE_DOS_HEADER dos;
  if (!ReadAt(file, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return bad("no MZ header");
  // e_lfanew is signed; going through uint32_t turns a negative value into a large offset that
  // ReadAt refuses, and the 64-bit sum nt + 4 cannot wrap.
  const uint64_t nt = static_cast<uint32_t>(dos.e_lfanew);
  uint32_t signature = 0;
  if (!ReadAt(file, nt, signature) || signature != IMAGE_NT_SIGNATURE) return bad("no PE signature");
  if (!ReadAt(file, nt + 4, headers.file)) return bad("file header past the end of the file");
  if (headers.file.Machine != IMAGE_FILE_MACHINE_AMD64) {
    return bad("machine " + Hex(headers.file.Machine) + " is not x86-64");
  }
  const uint64_t optionalAt = nt + 4 + sizeof(IMAGE_FILE_HEADER);
  const uint32_t optionalSize = headers.file.SizeOfOptionalHeader;
  constexpr uint32_t kFixedPart = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
  // The declared size must cover the fixed fields and may not exceed the structure, since exactly
  // that many bytes are copied into it.
  if (optionalSize < kFixedPart || optionalSize > sizeof(IMAGE_OPTIONAL_HEADER64)) {
    return bad("optional header of " + std::to_string(optionalSize) + " bytes");
  }
  // Zeroed first so that directory slots beyond the copied bytes read as empty.
  headers.optional = {};
  if (optionalAt + optionalSize > file.size()) return bad("optional header past the end of the file");
  std::memcpy(&headers.optional, file.data() + optionalAt, optionalSize);
  const IMAGE_OPTIONAL_HEADER64& o = headers.optional;
  if (o.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return bad("not a PE32+ image");
  // Each directory takes 8 bytes, so the count must fit both the 16-slot array and the copied
  // bytes: ten directories need kFixedPart + 80 bytes.
  if (o.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES ||
      kFixedPart + 8ull * o.NumberOfRvaAndSizes > optionalSize) {
    return bad(std::to_string(o.NumberOfRvaAndSizes) + " data directories do not fit the optional header");
  }
  if (o.Subsystem != IMAGE_SUBSYSTEM_NATIVE) {
    return bad("subsystem " + std::to_string(o.Subsystem) + " is not native: not a driver");
  }
  // The 1 GiB cap also keeps the later page rounding of SizeOfImage within 32 bits.
  if (o.SizeOfImage == 0 || o.SizeOfImage > (1u << 30)) return bad("image size " + Hex(o.SizeOfImage));
  // MapSections copies SizeOfHeaders bytes from the file into the image's start, so they must fit
  // in both.
  if (o.SizeOfHeaders > o.SizeOfImage || o.SizeOfHeaders > file.size()) {
    return bad("headers of " + Hex(o.SizeOfHeaders) + " bytes");
  }
  if (o.ImageBase % 0x10000 != 0) return bad("preferred base " + Hex(o.ImageBase) + " is not 64 KiB aligned");
  if (o.AddressOfEntryPoint == 0 || o.AddressOfEntryPoint >= o.SizeOfImage) {
    return bad("entry point " + Hex(o.AddressOfEntryPoint) + " outside the image");
  }
  headers.sectionTable = optionalAt + optionalSize;
  // The whole section table is checked here in 64 bits, which is why MapSections can ignore its
  // ReadAt results.
  if (headers.sectionTable + uint64_t{sizeof(IMAGE_SECTION_HEADER)} * headers.file.NumberOfSections > file.size()) {
    return bad("section table past the end of the file");
  }
  return std::nullopt;
}

// Copies the headers, then each section's raw data to its RVA, recording each section in
// image.sections for protection and INIT discarding.
std::optional<Refusal> MapSections(std::span<const uint8_t> file, const Headers& headers, MappedImage& image) {
  const auto bad = [](std::string what) { return Refusal{kStatusInvalidImageFormat, std::move(what)}; };
  std::memcpy(image.base, file.data(), headers.optional.SizeOfHeaders);
  for (unsigned i = 0; i < headers.file.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    // Cannot fail: ParseHeaders proved the whole table lies in the file.
    ReadAt(file, headers.sectionTable + i * sizeof(IMAGE_SECTION_HEADER), section);
    SectionInfo info;
    // Section names fill 8 bytes with no terminator when they are 8 characters long, hence
    // strnlen.
    info.name.assign(reinterpret_cast<const char*>(section.Name),
                     strnlen(reinterpret_cast<const char*>(section.Name), IMAGE_SIZEOF_SHORT_NAME));
    info.rva = section.VirtualAddress;
    // A zero VirtualSize falls back to the raw size for the section's extent.
    info.virtualSize = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
    info.characteristics = section.Characteristics;
    // Checked by subtraction so that a huge RVA cannot wrap the sum back inside the image.
    if (info.rva > image.size || info.virtualSize > image.size - info.rva) {
      return bad("section " + info.name + " lies outside the image");
    }
    // The raw data fills the section's pages, as far as it goes.
    const uint64_t alignment = std::max<uint32_t>(headers.optional.SectionAlignment, 1);
    // The virtual size rounded up to the alignment, clipped at the image end: size 0x1234 with
    // alignment 0x1000 gives 0x2000, but a section at 0x3000 in a 0x4000-byte image gets 0x1000.
    const uint64_t extent = std::min<uint64_t>((info.virtualSize + alignment - 1) / alignment * alignment,
                                               image.size - info.rva);
    // Raw data beyond the extent is dropped; a raw size of 0x1400 against an extent of 0x2000
    // copies 0x1400 bytes.
    const auto copy = static_cast<uint32_t>(std::min<uint64_t>(section.SizeOfRawData, extent));
    if (copy != 0) {
      if (section.PointerToRawData > file.size() || copy > file.size() - section.PointerToRawData) {
        return bad("section " + info.name + " runs past the end of the file");
      }
      std::memcpy(image.base + info.rva, file.data() + section.PointerToRawData, copy);
    }
    image.sections.push_back(std::move(info));
  }
  return std::nullopt;
}

// delta wraps modulo 2^64 when the image sits below its preferred base; adding it to each stored
// address wraps the same way and still lands on the right value.
std::optional<Refusal> ApplyRelocations(const Headers& headers, const View& view, uint64_t delta) {
  const auto bad = [](std::string what) { return Refusal{kStatusInvalidImageFormat, std::move(what)}; };
  if (delta == 0) return std::nullopt;
  const IMAGE_DATA_DIRECTORY directory = headers.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (directory.Size == 0) {
    // Without a relocation directory the image is refused only when the file says its relocations
    // were stripped.
    if (headers.file.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) {
      return bad("relocations stripped: the image loads only at its preferred base");
    }
    return std::nullopt;
  }
  // With the whole directory inside the image, the unchecked dereferences of the block header and
  // entry reads below stay in bounds.
  if (!view.Contains(directory.VirtualAddress, directory.Size)) return bad("relocation directory outside the image");
  for (uint32_t offset = 0; offset < directory.Size;) {
    const uint64_t block = directory.VirtualAddress + uint64_t{offset};
    if (directory.Size - offset < 8) return bad("relocation block header at " + Hex(block) + " is cut short");
    const uint32_t page = *view.Read<uint32_t>(block);
    const uint32_t blockSize = *view.Read<uint32_t>(block + 4);
    // A block must hold its 8-byte header, fit in the directory and be a whole number of 2-byte
    // entries; a size of at least 8 also makes the outer loop advance.
    if (blockSize < 8 || blockSize > directory.Size - offset || blockSize % 2 != 0) {
      return bad("relocation block at " + Hex(block) + " has size " + std::to_string(blockSize));
    }
    for (uint32_t at = 8; at < blockSize; at += 2) {
      const uint16_t entry = *view.Read<uint16_t>(block + at);
      // Top 4 bits are the type, low 12 the offset in the page: entry 0xA123 in the block for page
      // 0x2000 is type 10 (DIR64) at 0x2123.
      const unsigned type = entry >> 12;
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      bool ok = true;
      switch (type) {
        // Padding entries that change nothing.
        case IMAGE_REL_BASED_ABSOLUTE:
          break;
        case IMAGE_REL_BASED_LOW:
          // value_or(0) is reached only for an out-of-range target, where the write fails too and
          // the relocation is refused.
          ok = view.Write<uint16_t>(target, static_cast<uint16_t>(view.Read<uint16_t>(target).value_or(0) + delta));
          break;
        case IMAGE_REL_BASED_HIGHLOW:
          // Only the low 32 bits of the sum are kept.
          ok = view.Write<uint32_t>(target, static_cast<uint32_t>(view.Read<uint32_t>(target).value_or(0) + delta));
          break;
        case IMAGE_REL_BASED_DIR64:
          ok = view.Write<uint64_t>(target, view.Read<uint64_t>(target).value_or(0) + delta);
          break;
        default:
          return bad("relocation type " + std::to_string(type) + " at " + Hex(target) + " is not supported");
      }
      if (!ok) return bad("relocation at " + Hex(target) + " lies outside the image");
    }
    offset += blockSize;
  }
  return std::nullopt;
}

// GNU ld writes the size of the whole import section into the directory, so the walk ends at
// the all-zero descriptor and trusts the size only to start inside the image.
std::optional<Refusal> BindImports(const Headers& headers, const View& view, const MapRequest& request) {
  const auto bad = [](std::string what) { return Refusal{kStatusInvalidImageFormat, std::move(what)}; };
  const IMAGE_DATA_DIRECTORY directory = headers.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  // No import directory: nothing to bind.
  if (directory.Size == 0) return std::nullopt;
  // Unresolved imports are all collected so that one refusal names every one of them.
  std::vector<std::string> missing;
  Status status = kStatusSuccess;
  for (uint64_t at = directory.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto descriptor = view.Read<IMAGE_IMPORT_DESCRIPTOR>(at);
    if (!descriptor) return bad("import descriptors run out of the image");
    // The all-zero descriptor is the only end of the walk; running off the image first is a
    // refusal.
    if (descriptor->Name == 0 && descriptor->FirstThunk == 0 && descriptor->OriginalFirstThunk == 0) break;
    const auto module = view.String(descriptor->Name);
    if (!module) return bad("import module name at " + Hex(descriptor->Name) + " outside the image");
    // Without a separate lookup table, the import address table serves as its own.
    const uint64_t lookup = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk : descriptor->FirstThunk;
    for (uint64_t i = 0;; ++i) {
      const auto entry = view.Read<uint64_t>(lookup + 8 * i);
      if (!entry) return bad("import lookup table of " + std::string(*module) + " runs out of the image");
      if (*entry == 0) break;
      // Ordinal imports are never bound; the ordinal's low 16 bits go into the message.
      if (*entry & IMAGE_ORDINAL_FLAG64) {
        missing.push_back(std::string(*module) + " ordinal " + std::to_string(*entry & 0xFFFF));
        status = kStatusProcedureNotFound;
        continue;
      }
      // The entry's low 31 bits are the RVA of a hint/name record.
      const auto name = view.String((*entry & 0x7FFFFFFF) + 2);  // after the 16-bit hint
      if (!name) return bad("import name at " + Hex(*entry) + " outside the image");
      const MapRequest::Binding binding = request.bind(*module, *name);
      if (binding.address == nullptr) {
        missing.push_back(std::string(*module) + "!" + std::string(*name));
        // Only the first named miss picks the status: known module gives procedure-not-found, an
        // unknown one DLL-not-found.
        if (status == kStatusSuccess) status = binding.moduleKnown ? kStatusProcedureNotFound : kStatusDllNotFound;
        continue;
      }
      // The address goes into the import address table at the same index as the lookup entry.
      if (!view.Write<uint64_t>(descriptor->FirstThunk + 8 * i, reinterpret_cast<uint64_t>(binding.address))) {
        return bad("import address table of " + std::string(*module) + " runs out of the image");
      }
    }
  }
  if (missing.empty()) return std::nullopt;
  std::string message = "imports what this kernel does not provide:";
  for (const std::string& name : missing) message += " " + name;
  return Refusal{status, message};
}

// The words the system loader writes through the load configuration directory. Its pointers are
// addresses, relocated with the image like any other.
std::optional<Refusal> WriteLoaderWords(const Headers& headers, const View& view, const MapRequest& request,
                                        MappedImage& image) {
  const auto bad = [](std::string what) { return Refusal{kStatusInvalidImageFormat, std::move(what)}; };
  const IMAGE_DATA_DIRECTORY directory = headers.Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
  if (directory.VirtualAddress == 0 || directory.Size == 0) return std::nullopt;
  // The first dword of the load configuration is its own size, and this, not the directory's size,
  // bounds the fields read.
  const auto size = view.Read<uint32_t>(directory.VirtualAddress);
  if (!size || !view.Contains(directory.VirtualAddress, *size)) return bad("load configuration outside the image");
  // A field past that size is left at zero; a field that is present holds an absolute, already
  // relocated address, turned back into an RVA to check it points into the image.
  const auto word = [&](uint32_t field, uint64_t& out) -> std::optional<Refusal> {
    // A configuration of size 0x70 ends before the guard check field, which needs 0x78 bytes, so
    // that word is skipped.
    if (*size < field + 8) return std::nullopt;
    const uint64_t address = *view.Read<uint64_t>(directory.VirtualAddress + field);
    if (address == 0) return std::nullopt;
    // An address below the base wraps to a huge RVA that Contains rejects.
    const uint64_t rva = address - reinterpret_cast<uint64_t>(image.base);
    if (!view.Contains(rva, 8)) return bad("load configuration names " + Hex(address) + ", outside the image");
    out = address;
    return std::nullopt;
  };
  if (auto refusal = word(kLoadConfigSecurityCookie, image.words.securityCookie)) return refusal;
  if (auto refusal = word(kLoadConfigGuardCheck, image.words.guardCheckFunction)) return refusal;
  if (auto refusal = word(kLoadConfigGuardDispatch, image.words.guardDispatchFunction)) return refusal;
  // Writes through addresses checked above; this runs before ApplyProtections, while every page is
  // still writable.
  const auto place = [](uint64_t address, const void* routine) {
    if (address != 0) *reinterpret_cast<uint64_t*>(address) = reinterpret_cast<uint64_t>(routine);
  };
  place(image.words.guardCheckFunction, request.guardCheck);
  place(image.words.guardDispatchFunction, request.guardDispatch);
  return std::nullopt;
}

// Every section is readable; only the execute and write bits pick among the four protections.
host::Protection SectionProtection(uint32_t characteristics) {
  const bool execute = characteristics & IMAGE_SCN_MEM_EXECUTE, write = characteristics & IMAGE_SCN_MEM_WRITE;
  if (execute) return write ? host::Protection::ExecuteReadWrite : host::Protection::ExecuteRead;
  return write ? host::Protection::ReadWrite : host::Protection::ReadOnly;
}

// Rounds up to a 4096 multiple: 0x1001 becomes 0x2000, 0x1000 stays.
uint32_t PageRoundUp(uint32_t value) { return (value + kPageSize - 1) & ~(kPageSize - 1); }

void ApplyProtections(const Headers& headers, MappedImage& image) {
  if (headers.optional.SectionAlignment < kPageSize) {
    // Sections share pages: the whole image stays writable and executable.
    host::Protect(image.base, image.size, host::Protection::ExecuteReadWrite);
    return;
  }
  // The headers' pages become read-only; sections then get their own protections page by page.
  host::Protect(image.base, PageRoundUp(headers.optional.SizeOfHeaders), host::Protection::ReadOnly);
  for (const SectionInfo& section : image.sections) {
    if (section.virtualSize == 0) continue;
    // Clipped to the image end so the last section's rounding cannot reach past the mapping.
    const uint32_t length = std::min(PageRoundUp(section.virtualSize), image.size - section.rva);
    host::Protect(image.base + section.rva, length, SectionProtection(section.characteristics));
  }
}

// RUNTIME_FUNCTION entries are RVAs, so the table is registered with the base it runs at; a table
// that cannot be registered is left out, not refused.
void RegisterFunctionTable(const Headers& headers, const View& view, MappedImage& image) {
  const IMAGE_DATA_DIRECTORY directory = headers.Directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
  const uint32_t count = directory.Size / sizeof(RUNTIME_FUNCTION);
  if (count == 0 || !view.Contains(directory.VirtualAddress, directory.Size)) return;
  void* table = image.base + directory.VirtualAddress;
  if (host::AddFunctionTable(table, count, reinterpret_cast<uint64_t>(image.base))) image.functionTable = table;
}

}  // namespace

// Steps run in order: headers, placement, sections, relocations, imports, loader words, then the
// fixed ImageBase field, function table and protections.
Status MapImage(std::span<const uint8_t> file, const MapRequest& request, MappedImage& image, std::string& message) {
  // Reset first so a refused image leaves the caller an empty MappedImage.
  image = MappedImage{};
  Headers headers{};
  std::optional<Refusal> refusal = ParseHeaders(file, headers);
  if (refusal) {
    message = refusal->message;
    return refusal->status;
  }
  image.size = PageRoundUp(headers.optional.SizeOfImage);
  image.preferredBase = headers.optional.ImageBase;
  image.entryRva = headers.optional.AddressOfEntryPoint;
  image.sectionAlignment = headers.optional.SectionAlignment;

  // An explicit placement fails rather than moving when its range is taken.
  if (request.preferredBase || request.base != 0) {
    const uint64_t at = request.preferredBase ? image.preferredBase : request.base;
    image.base = static_cast<uint8_t*>(host::Allocate(at, image.size, false));
    if (image.base == nullptr) {
      message = "cannot map the image at " + Hex(at) + ": the range is taken";
      return kStatusConflictingAddresses;
    }
  } else {
    // Top down, far from the low preferred bases linkers pick, as a kernel's addresses are.
    image.base = static_cast<uint8_t*>(host::Allocate(0, image.size, true));
    // Landing exactly on the preferred base would leave delta 0; a second allocation is made while
    // the first still holds that range, so it lands elsewhere, and then the first is freed. A
    // failed second allocation leaves null, refused below.
    if (reinterpret_cast<uint64_t>(image.base) == image.preferredBase) {
      uint8_t* other = static_cast<uint8_t*>(host::Allocate(0, image.size, true));
      host::Free(image.base);
      image.base = other;
    }
    if (image.base == nullptr) {
      message = "no address space for " + Hex(image.size) + " bytes";
      return kStatusConflictingAddresses;
    }
  }

  const View view(image.base, image.size);
  const uint64_t delta = reinterpret_cast<uint64_t>(image.base) - image.preferredBase;
  // Sections are copied before relocations patch them, and loader words are read only after
  // relocation made their addresses absolute.
  refusal = MapSections(file, headers, image);
  if (!refusal) refusal = ApplyRelocations(headers, view, delta);
  if (!refusal) refusal = BindImports(headers, view, request);
  if (!refusal) refusal = WriteLoaderWords(headers, view, request, image);
  // Any refusal frees the allocation and resets the image.
  if (refusal) {
    host::Free(image.base);
    image = MappedImage{};
    message = refusal->message;
    return refusal->status;
  }
  // The mapped headers name the base the image runs at, as the system's do.
  const uint64_t imageBaseField = static_cast<uint32_t>(reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data())->e_lfanew) +
                                  4 + sizeof(IMAGE_FILE_HEADER) + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase);
  view.Write<uint64_t>(imageBaseField, reinterpret_cast<uint64_t>(image.base));
  // Registered while the table's pages are still read-write; protections come last because every
  // earlier step writes into the image.
  RegisterFunctionTable(headers, view, image);
  ApplyProtections(headers, image);
  return kStatusSuccess;
}

// Decommits each section named exactly INIT, page-rounded and clipped to the image end, and marks
// the image as having discarded it.
void DiscardInit(MappedImage& image) {
  if (image.sectionAlignment < kPageSize) return;  // INIT shares its pages with other sections
  for (const SectionInfo& section : image.sections) {
    if (section.name != "INIT" || section.virtualSize == 0) continue;
    const uint32_t length = std::min(PageRoundUp(section.virtualSize), image.size - section.rva);
    host::Decommit(image.base + section.rva, length);
    image.initDiscarded = true;
  }
}

// The function table lives inside the image, so it is unregistered before the memory is freed.
void UnmapImage(MappedImage& image) {
  if (image.functionTable != nullptr) host::DeleteFunctionTable(image.functionTable);
  host::Free(image.base);
  image.base = nullptr;
  image.functionTable = nullptr;
}

}  // namespace ferrokern
