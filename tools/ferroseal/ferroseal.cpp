// The build step that seals a module image: it writes into the image's integrity record (the
// "!QXcmid" section) the HMAC-SHA-256 that the power-up integrity test computes over the file,
// with the build's integrity key. Runs on the build machine after linking and stripping; run
// again after any later change, it re-seals the file.
//
//   ferroseal FILE          seal FILE in place
//   ferroseal --info FILE   print the section table (name, file offset, raw size, virtual size)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/pe_image.h"

namespace {

using cm::integrity::PeImageView;
using cm::integrity::PeSectionHeader;

int Fail(const std::string& message) {
  std::fprintf(stderr, "ferroseal: %s\n", message.c_str());
  return 1;
}

bool Read(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.good() || in.eof();
}

std::string Name(const PeSectionHeader& s) { return std::string(s.name, strnlen(s.name, sizeof(s.name))); }

}  // namespace

int main(int argc, char** argv) {
  const bool info = argc == 3 && std::strcmp(argv[1], "--info") == 0;
  if (argc != 2 && !info) return Fail("usage: ferroseal [--info] FILE");
  const std::string path = argv[argc - 1];
  std::vector<uint8_t> image;
  if (!Read(path, image) || image.empty()) return Fail("cannot read " + path);
  if (image.size() > UINT32_MAX) return Fail(path + " is too large");
  const auto length = static_cast<uint32_t>(image.size());
  PeImageView view{};
  if (cm::integrity::ParsePeImage(image.data(), length, &view) != CM_OK) return Fail(path + " is no PE32+ image");
  auto* sections = const_cast<PeSectionHeader*>(view.sections);
  if (info) {
    for (uint16_t i = 0; i < view.SectionCount(); ++i) {
      std::printf("%s %u %u %u\n", Name(sections[i]).c_str(), sections[i].pointerToRawData, sections[i].sizeOfRawData,
                  sections[i].virtualSize);
    }
    return 0;
  }
  PeSectionHeader* record = nullptr;
  for (uint16_t i = 0; i < view.SectionCount(); ++i) {
    if (std::memcmp(sections[i].name, cm::integrity::kRecordSectionName, 8) == 0) record = &sections[i];
  }
  if (record == nullptr) return Fail(path + " has no integrity record section");
  const uint32_t at = record->pointerToRawData;
  if (record->sizeOfRawData < cm::integrity::kUserModeRecordSize || at > length - cm::integrity::kUserModeRecordSize ||
      std::memcmp(image.data() + at, cm::integrity::kRecordMagic, sizeof(cm::integrity::kRecordMagic)) != 0) {
    return Fail(path + ": the integrity record is not where its section says");
  }
  // The assembler pads the section to its alignment; the record is exactly its own length.
  record->virtualSize = cm::integrity::kUserModeRecordSize;

  if (cm::core::ModuleInitialize() != CM_OK) return Fail("module initialisation failed");
  std::vector<uint8_t> copy = image;  // the digest zeroes the import thunks of what it reads
  uint8_t value[cm::integrity::kIntegrityValueSize];
  if (cm::integrity::DigestImage(copy.data(), length, cm::integrity::ModuleIntegrityKey(), value) != CM_OK) {
    return Fail("cannot digest " + path);
  }
  std::memcpy(image.data() + at + cm::integrity::kRecordValueOffset, value, sizeof(value));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return out.good() ? 0 : Fail("cannot write " + path);
}
