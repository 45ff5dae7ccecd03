// The image walk and the integrity digest over small PE32+ images built here: what is
// digested and in which order, the import thunks, every header and table refused when it
// points outside the buffer, and the test against the module's record.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/pe_image.h"
#include "tests/common/module_fixture.h"

namespace cm::integrity {
namespace {

using Bytes = std::vector<uint8_t>;

// A PE32+ file: DOS header, "PE", file and optional headers (16 directories), the section
// table, then each section's raw data at its file offset.
struct TestSection {
  std::string name;
  uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

constexpr uint32_t kLfanew = 64;
constexpr uint32_t kOptional = kLfanew + 24;
constexpr uint32_t kTable = kOptional + 240;

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

Bytes BuildImage(const std::vector<TestSection>& sections, uint32_t fileSize) {
  Bytes b(fileSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, kLfanew);
  std::memcpy(b.data() + kLfanew, "PE\0\0", 4);
  Put16(b, kLfanew + 4, kMachineAmd64);
  Put16(b, kLfanew + 6, static_cast<uint16_t>(sections.size()));
  Put16(b, kLfanew + 20, 240);
  Put16(b, kOptional, 0x20b);
  Put32(b, kOptional + 108, 16);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t at = kTable + 40 * i;
    std::memcpy(b.data() + at, sections[i].name.data(), sections[i].name.size());
    Put32(b, at + 8, sections[i].virtualSize);
    Put32(b, at + 12, sections[i].virtualAddress);
    Put32(b, at + 16, sections[i].rawSize);
    Put32(b, at + 20, sections[i].rawOffset);
  }
  for (size_t i = kTable + 40 * sections.size(); i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The standard test image: .text, .rdata holding one import descriptor with two functions,
// and the three excluded sections.
struct Image {
  Bytes bytes;
  static constexpr uint32_t kRdata = 0x600, kRdataRva = 0x2000;
  static constexpr uint32_t kDescriptors = kRdata, kLookup = kRdata + 0x40, kAddress = kRdata + 0x60;
  static constexpr uint32_t kName = kRdata + 0x80;

  Image() {
    bytes = BuildImage({{".text", 0x1000, 0x300, 0x400, 0x200},
                        {".rdata", kRdataRva, 0x1f0, kRdata, 0x200},
                        {".pdata", 0x3000, 0x100, 0x800, 0x200},
                        {"!QXcmid", 0x4000, 117, 0xa00, 0x200},
                        {".rsrc", 0x5000, 0x100, 0xc00, 0x200}},
                       0xe00);
    // The import directory covers the whole section, as GNU ld writes it: one descriptor, the
    // terminator, then data that is no descriptor.
    Put32(bytes, kOptional + 112 + 8 * kImportDirectory, kRdataRva);
    Put32(bytes, kOptional + 112 + 8 * kImportDirectory + 4, 0x1f0);
    std::memset(bytes.data() + kDescriptors, 0, 0x40);
    Put32(bytes, kDescriptors, kRdataRva + 0x40);       // OriginalFirstThunk
    Put32(bytes, kDescriptors + 16, kRdataRva + 0x60);  // FirstThunk
    for (uint32_t table : {kLookup, kAddress}) {
      Put64(bytes, table, kRdataRva + 0x80);
      Put64(bytes, table + 8, kRdataRva + 0x90);
      Put64(bytes, table + 16, 0);
    }
  }
};

class IntegrityTest : public ferro_test::InitializedModule {};

// What the digest must be: HMAC over the runs of the included sections in file order, with
// the thunk arrays zeroed, computed here with OpenSSL.
Bytes ExpectedValue(Bytes image, const std::vector<std::pair<uint32_t, uint32_t>>& runs, bool imports = true) {
  if (imports) {
    for (uint32_t table : {Image::kLookup, Image::kAddress}) std::memset(image.data() + table, 0, 24);
  }
  Bytes digested;
  for (const auto& [offset, length] : runs) {
    for (uint32_t i = 0; i < length; ++i) digested.push_back(image[offset + i]);
  }
  const core::ByteSpan key = ModuleIntegrityKey();
  Bytes out(32);
  unsigned length = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), digested.data(), digested.size(), out.data(), &length);
  return out;
}

Bytes Digest(Bytes image, CM_RESULT expected = CM_OK) {
  Bytes value(32);
  EXPECT_EQ(DigestImage(image.data(), static_cast<uint32_t>(image.size()), ModuleIntegrityKey(), value.data()), expected);
  return value;
}

TEST_F(IntegrityTest, DigestCoversTheIncludedRuns) {
  const Image image;
  // .text contributes VirtualSize (0x300) capped by SizeOfRawData (0x200); .rdata its
  // VirtualSize 0x1f0.
  EXPECT_EQ(Digest(image.bytes), ExpectedValue(image.bytes, {{0x400, 0x200}, {0x600, 0x1f0}}));

  struct Change {
    const char* what;
    uint32_t offset;
    bool changesValue;
  } const changes[] = {
      {"code", 0x410, true},
      {"an import name", Image::kName + 2, true},
      {"a lookup entry", Image::kLookup, false},
      {"an address entry", Image::kAddress + 8, false},
      {"the headers", 0x30, false},
      {"the section table", kTable + 40 * 2 + 36, false},
      {".pdata", 0x810, false},
      {"!QXcmid", 0xa20, false},
      {".rsrc", 0xc10, false},
      {".rdata beyond its VirtualSize", 0x600 + 0x1f8, false},
  };
  const Bytes original = Digest(image.bytes);
  for (const Change& c : changes) {
    Bytes changed = image.bytes;
    changed[c.offset] ^= 0x40;
    EXPECT_EQ(Digest(changed) != original, c.changesValue) << c.what;
  }
  Bytes appended = image.bytes;
  appended.resize(appended.size() + 4096, 0x5a);
  EXPECT_EQ(Digest(appended), original);
}

// Sections are digested in file order; equal offsets keep their table order.
TEST_F(IntegrityTest, FileOrderNotTableOrder) {
  const Bytes inOrder = BuildImage({{".a", 0x1000, 0x100, 0x400, 0x200}, {".b", 0x2000, 0x100, 0x600, 0x200}}, 0x800);
  const Bytes reversed = BuildImage({{".b", 0x2000, 0x100, 0x600, 0x200}, {".a", 0x1000, 0x100, 0x400, 0x200}}, 0x800);
  Bytes reversedData = reversed;
  for (size_t i = 0x400; i < inOrder.size(); ++i) reversedData[i] = inOrder[i];
  EXPECT_EQ(Digest(inOrder), Digest(reversedData));
  EXPECT_EQ(Digest(inOrder), ExpectedValue(inOrder, {{0x400, 0x100}, {0x600, 0x100}}, false));
  const Bytes empty = BuildImage({{".a", 0x1000, 0, 0x400, 0x200}, {".b", 0x2000, 0x100, 0x600, 0}}, 0x800);
  EXPECT_EQ(Digest(empty), ExpectedValue(empty, {}, false));
}

TEST_F(IntegrityTest, RefusedImages) {
  const Image image;
  struct Case {
    const char* what;
    void (*damage)(Bytes&);
    CM_RESULT expected;
  } const cases[] = {
      {"no MZ", [](Bytes& b) { b[1] = 'X'; }, CM_E_INVALID_ARGUMENT},
      {"e_lfanew past the end", [](Bytes& b) { Put32(b, 60, 0xdfe); }, CM_E_INVALID_ARGUMENT},
      {"e_lfanew wraps", [](Bytes& b) { Put32(b, 60, 0xfffffffe); }, CM_E_INVALID_ARGUMENT},
      {"signature", [](Bytes& b) { b[kLfanew + 1] = 'X'; }, CM_E_INVALID_SIGNATURE},
      {"machine", [](Bytes& b) { Put16(b, kLfanew + 4, 0x14c); }, CM_E_INVALID_ARGUMENT},
      {"optional header too small", [](Bytes& b) { Put16(b, kLfanew + 20, 111); }, CM_E_INVALID_ARGUMENT},
      {"directory count", [](Bytes& b) { Put32(b, kOptional + 108, 15); }, CM_E_INVALID_ARGUMENT},
      {"section table past the end", [](Bytes& b) { Put16(b, kLfanew + 6, 0xffff); }, CM_E_INVALID_ARGUMENT},
      {"section run past the end", [](Bytes& b) { Put32(b, kTable + 20, 0xd00); }, CM_E_INVALID_ARGUMENT},
      {"section run wraps", [](Bytes& b) { Put32(b, kTable + 20, 0xfffffff0); }, CM_E_INVALID_ARGUMENT},
      {"import directory outside every section", [](Bytes& b) { Put32(b, kOptional + 120, 0x9000); }, CM_E_NOT_FOUND},
      {"thunk outside every section", [](Bytes& b) { Put32(b, Image::kDescriptors, 0x9000); }, CM_E_NOT_FOUND},
      {"thunk array running off the end",
       [](Bytes& b) {
         // A section whose raw data claims more than the file holds, with the thunks at its end.
         Put32(b, kTable + 40 + 16, 0x10000);
         Put32(b, Image::kDescriptors, Image::kRdataRva + 0x7f8);
         Put32(b, Image::kDescriptors + 16, Image::kRdataRva + 0x7f8);
       },
       CM_E_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = image.bytes;
    c.damage(damaged);
    Digest(damaged, c.expected);
  }
  Digest(Bytes(63, 0), CM_E_INVALID_ARGUMENT);
  uint8_t value[32];
  EXPECT_EQ(DigestImage(nullptr, 100, ModuleIntegrityKey(), value), CM_E_INVALID_ARGUMENT);
  Bytes copy = image.bytes;
  EXPECT_EQ(DigestImage(copy.data(), 0, ModuleIntegrityKey(), value), CM_E_INVALID_ARGUMENT);
}

// The section table copy must hold the whole table; a processor's failure ends the walk.
TEST_F(IntegrityTest, WalkArguments) {
  Image image;
  struct Failing : oru_px::pe_image::IIntegrityContentProcessor {
    CM_RESULT ProcessContent(const uint8_t*, uint32_t) override { return CM_E_FAILED; }
  } failing;
  PeSectionHeader copy[5];
  const uint32_t length = static_cast<uint32_t>(image.bytes.size());
  EXPECT_EQ(ProcessPeImageContent(image.bytes.data(), length, failing, copy, 199), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(ProcessPeImageContent(image.bytes.data(), length, failing, nullptr, 200), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(ProcessPeImageContent(image.bytes.data(), length, failing, copy, 200), CM_E_FAILED);
  oru_px::pe_image::IIntegrityContentProcessor base;
  EXPECT_EQ(ProcessPeImageContent(image.bytes.data(), length, base, copy, 200), CM_E_NOT_IMPLEMENTED);
  uint32_t offset = 0;
  EXPECT_EQ(RvaToFileOffset(copy, 5, 0x2010, &offset), CM_OK);
  EXPECT_EQ(offset, 0x610u);
  EXPECT_EQ(RvaToFileOffset(copy, 5, 0x9000, &offset), CM_E_NOT_FOUND);
  EXPECT_EQ(RvaToFileOffset(nullptr, 5, 0x2010, &offset), CM_E_INVALID_ARGUMENT);
  PeSectionHeader longer{};
  std::memcpy(longer.name, ".pdata2", 7);
  EXPECT_FALSE(IsExcludedSection(&longer));
}

TEST_F(IntegrityTest, RecordComparison) {
  Image image;
  const Bytes value = Digest(image.bytes);
  testing::SetExpectedIntegrityValue(value.data());
  Bytes copy = image.bytes;
  EXPECT_EQ(RunIntegrityTest(copy.data(), static_cast<uint32_t>(copy.size())), CM_OK);
  copy = image.bytes;
  copy[0x401] ^= 1;
  EXPECT_EQ(RunIntegrityTest(copy.data(), static_cast<uint32_t>(copy.size())), CM_E_MISMATCH);
  const uint8_t* record = ModuleIntegrityRecord();
  EXPECT_EQ(std::memcmp(record, kRecordMagic, sizeof(kRecordMagic)), 0);
}

}  // namespace
}  // namespace cm::integrity
