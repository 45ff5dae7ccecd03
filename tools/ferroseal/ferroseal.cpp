// The build step that seals a module image: it writes into the image's integrity record (the
// "!QXcmid" section) the HMAC-SHA-256 that the power-up integrity test computes over the file,
// with the build's integrity key. Runs on the build machine after linking and stripping; run
// again after any later change, it re-seals the file.
//
//   ferroseal FILE                    seal a user-mode library in place
//   ferroseal --kernel FILE [SYMBOLS] finish and seal the driver in place (below); the symbols
//                                     it needs come from SYMBOLS (the debug file beside a
//                                     stripped driver) or else from FILE
//   ferroseal --record-area FILE OUT  write OUT, a header naming the record data area that a
//                                     driver linked like FILE needs
//   ferroseal --info FILE             print the section table (name, file offset, raw size,
//                                     virtual size, characteristics)
//
// The driver is refused if it has static initialisers (nothing runs them). It is finished
// before it is sealed: the load configuration directory is entered in
// the headers (this linker does not), INIT is marked discardable, "qxver" and the record not
// paged; the record gets the patch list (the four words the load configuration names, which
// change at load), the header and relocation copies the driver rebuilds its file image from,
// and the value computed with the kernel key over the file with the patch words zeroed. The
// PE checksum comes last.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/module_state.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/kernel_rebuild.h"
#include "integrity/pe_image.h"

namespace {

namespace ci = cm::integrity;
using ci::PeImageView;
using ci::PeSectionHeader;

constexpr uint32_t kScnCode = 0x00000020, kScnDiscardable = 0x02000000, kScnNotPaged = 0x08000000,
                   kScnExecute = 0x20000000, kScnRead = 0x40000000;
constexpr uint32_t kImageBaseField = 24, kSizeOfHeadersField = 60, kCheckSumField = 64;
constexpr uint32_t kSymbolSize = 18;
constexpr uint32_t kVersionSectionSize = 14;
// Room the driver's record keeps beyond what a first link needs, for the relocations of the
// final layout.
constexpr uint32_t kRecordAreaMargin = 4096;

struct Failure {
  std::string message;
};

bool Read(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

std::string Name(const PeSectionHeader& s) { return std::string(s.name, strnlen(s.name, sizeof(s.name))); }

// A parsed image in a byte vector, with checked access to its parts.
class Image {
 public:
  std::vector<uint8_t> bytes;
  PeImageView view{};

  std::optional<Failure> Parse() {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return Failure{"not a module image"};
    if (ci::ParsePeImage(bytes.data(), Length(), &view) != CM_OK) return Failure{"no PE32+ image"};
    return std::nullopt;
  }
  uint32_t Length() const { return static_cast<uint32_t>(bytes.size()); }
  PeSectionHeader* Sections() const { return const_cast<PeSectionHeader*>(view.sections); }
  uint8_t* OptionalHeader() const { return const_cast<uint8_t*>(view.optionalHeader); }

  PeSectionHeader* Section(const char* name) const {
    PeSectionHeader* found = nullptr;
    for (uint16_t i = 0; i < view.SectionCount(); ++i) {
      if (Name(Sections()[i]) == name) found = &Sections()[i];
    }
    return found;
  }
  // The file offset of `size` bytes at `rva`, if they lie in one section's raw data.
  std::optional<uint32_t> FileOffset(uint32_t rva, uint32_t size) const {
    uint32_t offset = 0;
    if (ci::RvaToFileOffset(view.sections, view.SectionCount(), rva, &offset) != CM_OK) return std::nullopt;
    if (offset > Length() || Length() - offset < size) return std::nullopt;
    return offset;
  }
  // The RVA of a symbol of the COFF symbol table the linker leaves in the image.
  std::optional<uint32_t> SymbolRva(const std::string& wanted) const {
    const uint32_t table = view.fileHeader->pointerToSymbolTable, count = view.fileHeader->numberOfSymbols;
    if (table == 0 || table > Length() || (Length() - table) / kSymbolSize < count) return std::nullopt;
    const uint32_t strings = table + count * kSymbolSize;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* symbol = bytes.data() + table + i * kSymbolSize;
      std::string name;
      if (cm::core::LoadLittleEndian32(symbol) != 0) {
        name.assign(reinterpret_cast<const char*>(symbol), strnlen(reinterpret_cast<const char*>(symbol), 8));
      } else {
        const uint32_t at = cm::core::LoadLittleEndian32(symbol + 4);
        if (at >= Length() - strings) continue;
        const char* text = reinterpret_cast<const char*>(bytes.data() + strings + at);
        name.assign(text, strnlen(text, Length() - strings - at));
      }
      const auto section = static_cast<int16_t>(symbol[12] | symbol[13] << 8);
      if (name == wanted && section >= 1 && section <= view.SectionCount()) {
        return Sections()[section - 1].virtualAddress + cm::core::LoadLittleEndian32(symbol + 8);
      }
      i += symbol[17];  // auxiliary records
    }
    return std::nullopt;
  }
};

std::optional<Failure> Load(const std::string& path, Image& image) {
  if (!Read(path, image.bytes)) return Failure{"cannot read " + path};
  if (auto failure = image.Parse()) return Failure{path + ": " + failure->message};
  return std::nullopt;
}

// The record section, checked to hold the whole record its data-area field describes.
std::optional<Failure> Record(Image& image, PeSectionHeader*& section, uint8_t*& record, uint32_t& size) {
  section = image.Section(reinterpret_cast<const char*>(ci::kRecordSectionName));
  if (section == nullptr) return Failure{"no integrity record section"};
  const uint32_t at = section->pointerToRawData;
  if (section->sizeOfRawData < ci::kRecordDataAreaOffset || at > image.Length() - ci::kRecordDataAreaOffset ||
      std::memcmp(image.bytes.data() + at, ci::kRecordMagic, sizeof(ci::kRecordMagic)) != 0) {
    return Failure{"the integrity record is not where its section says"};
  }
  record = image.bytes.data() + at;
  const uint32_t dataArea = ci::RecordDataAreaLength(record);
  if (dataArea > section->sizeOfRawData - ci::kRecordDataAreaOffset) return Failure{"the record's data area overruns its section"};
  size = ci::kRecordDataAreaOffset + dataArea;
  return std::nullopt;
}

std::optional<Failure> Digest(std::vector<uint8_t> copy, bool kernel, uint8_t* value) {
  if (cm::core::ModuleInitialize() != CM_OK) return Failure{"module initialisation failed"};
  // The digest zeroes the import thunks of what it reads: it works on a copy.
  if (ci::DigestImage(copy.data(), static_cast<uint32_t>(copy.size()), ci::IntegrityKey(kernel), value) != CM_OK) {
    return Failure{"cannot digest the image"};
  }
  return std::nullopt;
}

// The PE checksum: the 16-bit folded sum of the file's 16-bit words (checksum field taken as
// zero) plus the file length.
void WriteChecksum(Image& image) {
  uint8_t* field = image.OptionalHeader() + kCheckSumField;
  std::memset(field, 0, 4);
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < image.bytes.size(); i += 2) {
    sum += image.bytes[i] | image.bytes[i + 1] << 8;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  if (image.bytes.size() % 2 != 0) sum += image.bytes.back();
  sum = (sum & 0xffff) + (sum >> 16);
  cm::core::StoreLittleEndian32(field, static_cast<uint32_t>((sum & 0xffff) + image.bytes.size()));
}

std::optional<Failure> SealLibrary(Image& image) {
  PeSectionHeader* section;
  uint8_t* record;
  uint32_t size;
  if (auto failure = Record(image, section, record, size)) return failure;
  // The assembler pads the section to its alignment; the record is exactly its own length.
  section->virtualSize = size;
  return Digest(image.bytes, false, record + ci::kRecordValueOffset);
}

std::optional<Failure> SealDriver(Image& image, const Image& symbols) {
  PeSectionHeader* recordSection;
  uint8_t* record;
  uint32_t recordSize;
  if (auto failure = Record(image, recordSection, record, recordSize)) return failure;
  PeSectionHeader* relocations = image.Section(".reloc");
  PeSectionHeader* init = image.Section("INIT");
  PeSectionHeader* version = image.Section("qxver");
  if (relocations == nullptr || init == nullptr || version == nullptr) return Failure{"the driver lacks .reloc, INIT or qxver"};

  // Nothing runs a driver's static initialisers: its constructor list (the linker's: a -1
  // word, the initialisers, a 0 word) may name only libcrypto's processor set-up, which the
  // module's processor detection calls itself.
  const uint64_t imageBase = cm::core::LoadLittleEndian64(image.OptionalHeader() + kImageBaseField);
  const auto constructors = symbols.SymbolRva("__CTOR_LIST__");
  const auto cpuidSetup = symbols.SymbolRva("OPENSSL_cpuid_setup");
  for (uint32_t i = 1;; ++i) {
    const auto at = constructors ? image.FileOffset(*constructors + 8 * i, 8) : std::nullopt;
    if (!at) return Failure{"no constructor list"};
    const uint64_t entry = cm::core::LoadLittleEndian64(image.bytes.data() + *at);
    if (entry == 0) break;
    if (!cpuidSetup || entry != imageBase + *cpuidSetup) {
      return Failure{"the driver has static initialisers, which nothing would run: constant-initialise its variables"};
    }
  }

  // The load configuration directory.
  const auto loadConfigRva = symbols.SymbolRva("_load_config_used");
  if (!loadConfigRva) return Failure{"no _load_config_used in the symbol table"};
  const auto loadConfigAt = image.FileOffset(*loadConfigRva, sizeof(ci::PeLoadConfig64));
  if (!loadConfigAt || image.view.DirectoryCount() <= ci::kLoadConfigDirectory) return Failure{"the load configuration is out of place"};
  ci::PeLoadConfig64 loadConfig;
  std::memcpy(&loadConfig, image.bytes.data() + *loadConfigAt, sizeof(loadConfig));
  if (loadConfig.size != sizeof(loadConfig)) return Failure{"unexpected load configuration size"};
  const ci::PeDataDirectory directory{*loadConfigRva, loadConfig.size};
  std::memcpy(image.OptionalHeader() + ci::kOptionalHeaderDirectories + 8 * ci::kLoadConfigDirectory, &directory,
              sizeof(directory));

  init->characteristics |= kScnDiscardable;
  version->characteristics = kScnCode | kScnNotPaged | kScnExecute | kScnRead;
  version->virtualSize = kVersionSectionSize;  // the assembler pads it to its alignment
  recordSection->characteristics |= kScnNotPaged;
  recordSection->virtualSize = recordSize;

  // The patch list: the cookie, its complement after it, and the two guard pointers.
  const uint64_t patched[ci::kPatchEntries] = {loadConfig.securityCookie, loadConfig.securityCookie + 8,
                                               loadConfig.guardCfCheckFunctionPointer,
                                               loadConfig.guardCfDispatchFunctionPointer};
  ci::PatchEntry entries[ci::kPatchEntries];
  for (uint32_t i = 0; i < ci::kPatchEntries; ++i) {
    const auto offset = patched[i] > imageBase && patched[i] - imageBase < UINT32_MAX
                            ? image.FileOffset(static_cast<uint32_t>(patched[i] - imageBase), 8)
                            : std::nullopt;
    if (!offset) return Failure{"a word the load configuration names lies outside the file"};
    entries[i] = {patched[i], *offset};
  }
  std::memcpy(record + ci::kRecordPatchListOffset, entries, sizeof(entries));

  // The saved copies, taken once the headers are final (the checksum aside, which is not read).
  const uint32_t headerLength = cm::core::LoadLittleEndian32(image.OptionalHeader() + kSizeOfHeadersField);
  const uint32_t relocationLength = relocations->sizeOfRawData;
  const uint32_t dataArea = recordSize - ci::kRecordDataAreaOffset;
  if (headerLength > image.Length() || relocations->pointerToRawData > image.Length() - relocationLength) {
    return Failure{"headers or relocations out of place"};
  }
  if (uint64_t{headerLength} + relocationLength > dataArea) {
    return Failure{"the record's data area (" + std::to_string(dataArea) + " bytes) cannot hold " +
                   std::to_string(headerLength + relocationLength)};
  }
  cm::core::StoreLittleEndian32(record + ci::kRecordSavedHeaderLengthOffset, headerLength);
  cm::core::StoreLittleEndian32(record + ci::kRecordSavedRelocationLengthOffset, relocationLength);
  uint8_t* area = record + ci::kRecordDataAreaOffset;
  std::memset(area, 0, dataArea);
  std::memcpy(area, image.bytes.data(), headerLength);
  std::memcpy(area + headerLength, image.bytes.data() + relocations->pointerToRawData, relocationLength);

  // The value over the file as the driver rebuilds it: the patch words zeroed.
  std::vector<uint8_t> copy = image.bytes;
  if (ci::ClearPatchedWords(copy.data(), image.Length(), record) != CM_OK) return Failure{"bad patch list"};
  if (auto failure = Digest(std::move(copy), true, record + ci::kRecordValueOffset)) return failure;
  WriteChecksum(image);
  return std::nullopt;
}

// The data area a driver linked like `image` needs: its header and relocation copies, with a
// margin, in whole pages.
std::optional<Failure> RecordArea(const Image& image, const std::string& out) {
  const PeSectionHeader* relocations = image.Section(".reloc");
  if (relocations == nullptr) return Failure{"no .reloc section"};
  const uint32_t needed = cm::core::LoadLittleEndian32(image.OptionalHeader() + kSizeOfHeadersField) + relocations->sizeOfRawData;
  const uint32_t area = (needed + kRecordAreaMargin + 4095) / 4096 * 4096;
  const std::string text = "// Written by ferroseal --record-area from a first link of the driver.\n"
                           "#define FERRO_KERNEL_RECORD_DATA_AREA " + std::to_string(area) + "\n";
  // Rewritten only when it changes, so that an unchanged area relinks nothing.
  std::vector<uint8_t> old;
  if (Read(out, old) && std::string(old.begin(), old.end()) == text) return std::nullopt;
  if (!Write(out, std::vector<uint8_t>(text.begin(), text.end()))) return Failure{"cannot write " + out};
  return std::nullopt;
}

int Usage() {
  std::fprintf(stderr, "usage: ferroseal [--info] FILE | --kernel FILE [SYMBOLS] | --record-area FILE OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1][0] == '-' ? argv[1] : "";
  const int files = argc - (mode.empty() ? 1 : 2);
  const bool filesFit = mode == "--record-area" ? files == 2 : mode == "--kernel" ? files == 1 || files == 2 : files == 1;
  if (!filesFit ||
      !(mode.empty() || mode == "--kernel" || mode == "--info" || mode == "--record-area")) {
    return Usage();
  }
  const std::string path = argv[mode.empty() ? 1 : 2];
  Image image;
  std::optional<Failure> failure = Load(path, image);
  if (!failure && mode == "--info") {
    for (uint16_t i = 0; i < image.view.SectionCount(); ++i) {
      const PeSectionHeader& s = image.Sections()[i];
      std::printf("%s %u %u %u 0x%08x\n", Name(s).c_str(), s.pointerToRawData, s.sizeOfRawData, s.virtualSize,
                  s.characteristics);
    }
    return 0;
  }
  if (!failure && mode == "--record-area") failure = RecordArea(image, argv[3]);
  Image symbols;
  if (!failure && mode == "--kernel") failure = files == 2 ? Load(argv[3], symbols) : Load(path, symbols);
  if (!failure && (mode.empty() || mode == "--kernel")) {
    failure = mode.empty() ? SealLibrary(image) : SealDriver(image, symbols);
    if (!failure && !Write(path, image.bytes)) failure = Failure{"cannot write " + path};
  }
  if (failure) {
    std::fprintf(stderr, "ferroseal: %s: %s\n", path.c_str(), failure->message.c_str());
    return 1;
  }
  return 0;
}
