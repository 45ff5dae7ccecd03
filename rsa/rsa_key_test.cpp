// RSA key blobs, containers and key objects: the formats byte for byte, every import rule,
// minimal-length export, object validation and the allocation mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/module_state.h"
#include "rsa/rsa_entry.h"
#include "rsa/rsa_key.h"
#include "rsa/rsa_test_support.h"
#include "tests/common/module_fixture.h"
#include "tests/common/user_mode_table.h"

namespace cm::rsa {
namespace {

using ferro_test::Table;  // the entry points as a client calls them, behind their guards


using test::Blob;
using test::Bytes;
using test::Key;

// Reads a blob word in host byte order, the order these tests compare blob words in; container
// words use BigEndianWord instead.
uint32_t Word(const Bytes& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
void SetWord(Bytes& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
uint32_t BigEndianWord(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Each test starts with pageable allocation and an RSA-2048 blob read from PEM test keys.
class RsaKeyTest : public ferro_test::InitializedModule {
 protected:
  void SetUp() override {
    InitializedModule::SetUp();
    ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
    blob_ = test::BlobFromPem(test::ReadPemKeys("evppkey_rsa_common.txt").at("RSA-2048"));
    ASSERT_FALSE(blob_.empty());
  }

  // The two-call export: a null buffer must fail as too small and report the length, which the
  // second call must then fill exactly.
  Bytes Export(CM_HANDLE key, uint32_t type) {
    uint32_t length = 0;
    EXPECT_EQ(Table().RsaKeyExport(key, type, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
    Bytes out(length);
    EXPECT_EQ(Table().RsaKeyExport(key, type, out.data(), &length), CM_OK);
    EXPECT_EQ(length, out.size());
    return out;
  }

  Bytes blob_;  // RSA-2048 with all eight components
};

// The blob header: 0 fixed header size 16, 4 format 256, 8 version 1, 12 remaining length (size −
// 16), 16 tag, 20 modulus bits, then eight component lengths from 24. Components therefore start
// at 24 + 32 = 56.
TEST_F(RsaKeyTest, BlobLayoutAndRoundTrip) {
  EXPECT_EQ(Word(blob_, 0), 16u);
  EXPECT_EQ(Word(blob_, 4), 256u);
  EXPECT_EQ(Word(blob_, 8), 1u);
  EXPECT_EQ(Word(blob_, 12), blob_.size() - 16);
  EXPECT_EQ(std::memcmp(blob_.data() + 16, "KASR", 4), 0);
  EXPECT_EQ(Word(blob_, 20), 2048u);
  EXPECT_EQ(Word(blob_, 24 + 4 * CM_RSA_COMPONENT_N), 256u);
  Key key(blob_);
  ASSERT_EQ(key.result(), CM_OK);
  // Importing and then exporting with CRT reproduces the original blob byte for byte.
  EXPECT_EQ(Export(key.handle(), CM_RSA_EXPORT_CRT), blob_);

  // Each type writes its components; what the key lacks is written with length 0.
  const Bytes pub = Export(key.handle(), CM_RSA_EXPORT_PUBLIC);
  // A 56-byte header, a 3-byte e and a 256-byte n make 315 bytes.
  EXPECT_EQ(pub.size(), 56u + 3 + 256);
  const Bytes priv = Export(key.handle(), CM_RSA_EXPORT_PRIVATE);
  // The private export carries no e, so a key imported from it has n but no e.
  Key privateOnly(priv);
  ASSERT_EQ(privateOnly.result(), CM_OK);
  const Bytes fromPrivate = Export(privateOnly.handle(), CM_RSA_EXPORT_PUBLIC);
  // Its public export is then 56 + 256 bytes, with e's length word set to 0.
  EXPECT_EQ(fromPrivate.size(), 56u + 256);
  EXPECT_EQ(Word(fromPrivate, 24 + 4 * CM_RSA_COMPONENT_E), 0u);
  uint32_t length = 0;
  EXPECT_EQ(Table().RsaKeyExport(key.handle(), 5, nullptr, &length), CM_E_INVALID_ARGUMENT);  // 5 is no export type
}

// Leading zero bytes are read; the module writes minimal lengths.
TEST_F(RsaKeyTest, LeadingZeroModulus) {
  RsaKeyComponents components{};
  ByteBlob parsedBlob = Blob(blob_);
  ASSERT_EQ(Table().RsaKeyBlobParse(&parsedBlob, &components), CM_OK);
  // A 257-byte modulus: one zero byte ahead of the 256 real ones.
  Bytes n(257, 0);
  std::memcpy(n.data() + 1, components.Component[CM_RSA_COMPONENT_N].Data, 256);
  const Bytes e(components.Component[CM_RSA_COMPONENT_E].Data, components.Component[CM_RSA_COMPONENT_E].Data + 3);
  RsaKeyComponents padded{};
  padded.ModulusBits = 2048;
  padded.Component[CM_RSA_COMPONENT_E] = Blob(e);
  padded.Component[CM_RSA_COMPONENT_N] = Blob(n);
  // Exactly 56 + 3 + 257 bytes, the size RsaKeyBlobBuild computes for these components.
  Bytes blob(56 + 3 + 257);
  const ByteBlob out = Blob(blob);
  ASSERT_EQ(Table().RsaKeyBlobBuild(&padded, &out, nullptr), CM_OK);
  Key key(blob);
  ASSERT_EQ(key.result(), CM_OK);
  const Bytes written = Export(key.handle(), CM_RSA_EXPORT_PUBLIC);
  // The leading zero is dropped on export, so n is written as 256 bytes.
  EXPECT_EQ(Word(written, 24 + 4 * CM_RSA_COMPONENT_N), 256u);
  EXPECT_EQ(written.size(), 56u + 3 + 256);
}

// Every import rule, against import and against the parser that copies nothing.
TEST_F(RsaKeyTest, ImportAndParseRules) {
  // Each case damages a copy of the good blob and names the result expected from import and from
  // parse.
  struct Case {
    const char* what;
    void (*damage)(Bytes&);
    CM_RESULT import, parse;
  };
  // Parse checks less than import: a wrong modulus bit count or a short remaining length passes
  // parse but fails import. Version 2 gives CM_E_NOT_SUPPORTED on import but CM_E_INVALID_ARGUMENT
  // on parse. "Lengths wrap" sets the first component length, the word at 24.
  const Case cases[] = {
      {"55 bytes", [](Bytes& b) { b.resize(55); }, CM_E_INVALID_ARGUMENT, CM_E_INVALID_ARGUMENT},
      {"version 2", [](Bytes& b) { SetWord(b, 8, 2); }, CM_E_NOT_SUPPORTED, CM_E_INVALID_ARGUMENT},
      {"header size", [](Bytes& b) { SetWord(b, 0, 17); }, CM_E_INVALID_ARGUMENT, CM_E_INVALID_ARGUMENT},
      {"format", [](Bytes& b) { SetWord(b, 4, 257); }, CM_E_INVALID_ARGUMENT, CM_E_INVALID_ARGUMENT},
      {"tag", [](Bytes& b) { b[16] = 'X'; }, CM_E_INVALID_ARGUMENT, CM_E_INVALID_ARGUMENT},
      {"modulus bits + 1", [](Bytes& b) { SetWord(b, 20, 2049); }, CM_E_NOT_SUPPORTED, CM_OK},
      {"last component one byte past", [](Bytes& b) { b.pop_back(); }, CM_E_INVALID_ARGUMENT, CM_E_INVALID_ARGUMENT},
      {"remaining length short", [](Bytes& b) { SetWord(b, 12, Word(b, 12) - 1); }, CM_E_INVALID_ARGUMENT, CM_OK},
      {"remaining length below 40", [](Bytes& b) { SetWord(b, 12, 39); }, CM_E_INVALID_ARGUMENT, CM_OK},
      {"lengths wrap", [](Bytes& b) { SetWord(b, 24, 0xfffffff0); }, CM_E_INVALID_ARGUMENT, CM_E_INVALID_ARGUMENT},
      {"extra bytes", [](Bytes& b) { b.push_back(0); }, CM_OK, CM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes blob = blob_;
    c.damage(blob);
    // The buffer is exactly 204 bytes and filled with 0xcc, so the zeroing done by a failed import
    // is visible.
    uint32_t size = CM_RSA_KEY_OBJECT_SIZE;
    std::array<uint8_t, CM_RSA_KEY_OBJECT_SIZE> buffer;
    buffer.fill(0xcc);
    CM_HANDLE handle = nullptr;
    EXPECT_EQ(Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), static_cast<uint32_t>(blob.size()), buffer.data(), &size,
                           &handle),
              c.import);
    if (c.import == CM_OK) {
      EXPECT_EQ(Table().RsaKeyDestroy(handle), CM_OK);
    } else {
      // A refused import must leave every byte zero and the handle still null.
      for (uint8_t b : buffer) ASSERT_EQ(b, 0);  // no key left behind
      EXPECT_EQ(handle, nullptr);
    }
    RsaKeyComponents components{};
    const ByteBlob in = Blob(blob);
    EXPECT_EQ(Table().RsaKeyBlobParse(&in, &components), c.parse);
  }
  // A 56-byte blob without a modulus: refused by import, parsed.
  Bytes empty(56, 0);
  // A bare header: fixed size 16, format 256, version 1, remaining length 40 (56 − 16), the tag,
  // and every component length 0.
  SetWord(empty, 0, 16);
  SetWord(empty, 4, 256);
  SetWord(empty, 8, 1);
  SetWord(empty, 12, 40);
  std::memcpy(empty.data() + 16, "KASR", 4);
  Key none(empty);
  // Import needs a modulus; the parser does not.
  EXPECT_EQ(none.result(), CM_E_INVALID_ARGUMENT);
  RsaKeyComponents components{};
  const ByteBlob in = Blob(empty);
  EXPECT_EQ(Table().RsaKeyBlobParse(&in, &components), CM_OK);
  EXPECT_EQ(components.Component[CM_RSA_COMPONENT_N].Length, 0u);
}

TEST_F(RsaKeyTest, ImportSizesAndArguments) {
  uint32_t size = 0;
  // A null buffer gets the 204-byte size even with a null key pointer, because the key is checked
  // after size negotiation. The blob is never read.
  EXPECT_EQ(Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob_.data(), 100, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 204u);
  std::array<uint8_t, 204> buffer{};
  // One byte short of 204 is still too small.
  size = 203;
  CM_HANDLE handle = nullptr;
  EXPECT_EQ(Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob_.data(), 100, buffer.data(), &size, &handle), CM_E_BUFFER_TOO_SMALL);
  size = 204;
  // Key type 2 is refused, as is a zero blob length and, once the size is right, a null key
  // pointer.
  EXPECT_EQ(Table().RsaKeyImport(2, 0, blob_.data(), 100, buffer.data(), &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob_.data(), 0, buffer.data(), &size, &handle), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob_.data(), 100, buffer.data(), &size, nullptr), CM_E_INVALID_ARGUMENT);
}

TEST_F(RsaKeyTest, Containers) {
  Key key(blob_, CM_RSA_PAD_OAEP);
  uint32_t length = 0;
  ASSERT_EQ(Table().RsaKeyExportContainer(key.handle(), CM_RSA_EXPORT_PUBLIC, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
  // The 315-byte public blob plus 44 bytes of header and footer.
  EXPECT_EQ(length, 56u + 3 + 256 + 44);
  Bytes container(length);
  ASSERT_EQ(Table().RsaKeyExportContainer(key.handle(), CM_RSA_EXPORT_PUBLIC, container.data(), &length), CM_OK);
  EXPECT_EQ(std::memcmp(container.data(), "QXCMASCH", 8), 0);
  EXPECT_EQ(BigEndianWord(container, 8), 36u);
  EXPECT_EQ(BigEndianWord(container, 12), 1u);
  // The total is 359 = 315 + 44, and the blob length at offset 32 is 315.
  EXPECT_EQ(BigEndianWord(container, 16), 359u);
  EXPECT_EQ(BigEndianWord(container, 20), 1u);
  EXPECT_EQ(BigEndianWord(container, 24), 2048u);
  EXPECT_EQ(BigEndianWord(container, 28), uint32_t{CM_RSA_PAD_OAEP});
  EXPECT_EQ(BigEndianWord(container, 32), 315u);
  // The footer starts at 36 + 315 = 351.
  EXPECT_EQ(std::memcmp(container.data() + 351, "QXCMASCF", 8), 0);

  // Imports a container into a fresh buffer and checks that the default padding came through from
  // the header.
  auto import = [](const Bytes& c) {
    std::array<uint8_t, 204> buffer{};
    uint32_t size = 204;
    CM_HANDLE handle = nullptr;
    const CM_RESULT r = Table().RsaKeyImportContainer(c.data(), static_cast<uint32_t>(c.size()), buffer.data(), &size, &handle);
    if (r == CM_OK) {
      int32_t padding = 0;
      EXPECT_EQ(Table().RsaKeyGetInfo(handle, 0, CM_RSA_INFO_DEFAULT_PADDING, &padding), CM_OK);
      EXPECT_EQ(padding, CM_RSA_PAD_OAEP);
      EXPECT_EQ(Table().RsaKeyDestroy(handle), CM_OK);
    }
    return r;
  };
  EXPECT_EQ(import(container), CM_OK);
  Bytes longer = container;
  longer.push_back(0);
  // Trailing bytes past the total are ignored.
  EXPECT_EQ(import(longer), CM_OK);
  Bytes total = container;
  // Byte 19 is the low byte of the big-endian total at offset 16.
  total[19] += 1;  // totalLength one more than blobLength + 44
  EXPECT_EQ(import(total), CM_E_INVALID_ARGUMENT);
  Bytes footer = container;
  // This is the footer's last byte.
  footer[358] = 'X';
  EXPECT_EQ(import(footer), CM_E_INVALID_ARGUMENT);
  Bytes bits = container;
  // Byte 27 is the low byte of the header's modulus bits, so 2048 becomes 2049 and the import
  // still succeeds.
  bits[27] = 1;  // the header's modulus bits are not compared
  EXPECT_EQ(import(bits), CM_OK);
  // 43 bytes is one short of the 44-byte minimum.
  EXPECT_EQ(import(Bytes(container.begin(), container.begin() + 43)), CM_E_INVALID_ARGUMENT);
}

TEST_F(RsaKeyTest, InformationAndValidation) {
  Key key(blob_);
  int32_t value = 0;
  EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), CM_RSA_PAD_OAEP, CM_RSA_INFO_MAX_INPUT, &value), CM_OK);
  // 2048 bits is 256 bytes, less OAEP's 42.
  EXPECT_EQ(value, 214);
  EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), 0, CM_RSA_INFO_MAX_INPUT, &value), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), 3, CM_RSA_INFO_MAX_INPUT, &value), CM_E_INVALID_ARGUMENT);
  // Selector 3 answers 4 with any padding, even 0.
  EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), 0, 3, &value), CM_OK);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), 0, CM_RSA_INFO_MODULUS_BITS, &value), CM_OK);
  EXPECT_EQ(value, 2048);
  EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), 0, 5, &value), CM_E_INVALID_ARGUMENT);

  // A byte copy elsewhere, and damage to the record's reference, are refused.
  std::array<uint8_t, 204> copy;
  // A byte copy at another address has a different record address, so the seal and owner checks
  // fail.
  std::memcpy(copy.data(), key.bytes(), 204);
  EXPECT_EQ(Table().RsaKeyGetInfo(copy.data(), 0, CM_RSA_INFO_MODULUS_BITS, &value), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyDestroy(copy.data()), CM_E_INVALID_ARGUMENT);
  // Offsets 40 to 55 hold the record's material pointer (at 40) and seal (at 48). Flipping a bit
  // in either fails validation, and each bit is restored after its check.
  for (size_t at : {size_t{40}, size_t{44}, size_t{48}, size_t{52}}) {
    key.bytes()[at] ^= 0x40;
    EXPECT_EQ(Table().RsaKeyGetInfo(key.handle(), 0, CM_RSA_INFO_MODULUS_BITS, &value), CM_E_INVALID_ARGUMENT) << at;
    key.bytes()[at] ^= 0x40;
  }
  // Destroy wipes; a second destroy finds nothing.
  uint8_t* bytes = key.bytes();
  ASSERT_EQ(Table().RsaKeyDestroy(key.handle()), CM_OK);
  // Destroy leaves all 204 bytes zero.
  for (size_t i = 0; i < 204; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The zeroed object no longer validates.
  EXPECT_EQ(Table().RsaKeyDestroy(key.handle()), CM_E_INVALID_ARGUMENT);
  key.Forget();
}

// Only the blob conversions run while RSA is restricted.
TEST_F(RsaKeyTest, RestrictedAllocationMode) {
  // In restricted mode, import and destroy are refused, while parse and build, which allocate
  // nothing, still run.
  Key key(blob_);
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED), CM_OK);
  uint32_t size = 204;
  std::array<uint8_t, 204> buffer{};
  CM_HANDLE handle = nullptr;
  EXPECT_EQ(Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob_.data(), static_cast<uint32_t>(blob_.size()), buffer.data(), &size,
                         &handle),
            CM_E_RESOURCES_RESTRICTED);
  EXPECT_EQ(Table().RsaKeyDestroy(key.handle()), CM_E_RESOURCES_RESTRICTED);
  RsaKeyComponents components{};
  const ByteBlob in = Blob(blob_);
  EXPECT_EQ(Table().RsaKeyBlobParse(&in, &components), CM_OK);
  uint32_t length = 0;
  const ByteBlob none{};
  EXPECT_EQ(Table().RsaKeyBlobBuild(&components, &none, &length), CM_E_BUFFER_TOO_SMALL);
  // The built size equals the original blob's, as every component is present.
  EXPECT_EQ(length, blob_.size());
  ASSERT_EQ(core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE), CM_OK);
}

TEST_F(RsaKeyTest, BlobBuildArguments) {
  RsaKeyComponents components{};
  // A 16-bit modulus of two bytes gives a blob of 56 + 2 = 58 bytes.
  components.ModulusBits = 16;
  Bytes n = {0xc3, 0x5b};
  components.Component[CM_RSA_COMPONENT_N] = Blob(n);
  Bytes out(58);
  const ByteBlob blob = Blob(out);
  uint32_t length = 0;
  EXPECT_EQ(Table().RsaKeyBlobBuild(nullptr, &blob, &length), CM_E_INVALID_ARGUMENT);
  EXPECT_EQ(Table().RsaKeyBlobBuild(&components, nullptr, &length), CM_E_INVALID_ARGUMENT);
  const ByteBlob none{};
  // With no buffer and no length pointer, there is nothing the call could return.
  EXPECT_EQ(Table().RsaKeyBlobBuild(&components, &none, nullptr), CM_E_INVALID_ARGUMENT);
  const ByteBlob shortBlob{out.data(), 57};
  // A 57-byte buffer is too small, but the needed 58 is still reported.
  EXPECT_EQ(Table().RsaKeyBlobBuild(&components, &shortBlob, &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 58u);
  ASSERT_EQ(Table().RsaKeyBlobBuild(&components, &blob, nullptr), CM_OK);
  // The modulus comes right after the 56-byte header.
  EXPECT_EQ(out[56], 0xc3);
  // D with length 1 and no data makes the call fail, even with room to spare.
  components.Component[CM_RSA_COMPONENT_D] = {nullptr, 1};
  Bytes larger(59);
  const ByteBlob largerBlob = Blob(larger);
  EXPECT_EQ(Table().RsaKeyBlobBuild(&components, &largerBlob, nullptr), CM_E_INVALID_ARGUMENT);
}

// Sizes are computed in 64 bits: eight lengths near 2^32 / 8 and a container's 44 bytes pass
// 2^32, and a size that does not fit a 32-bit length is no size.
TEST(RsaKeySizes, WrapPoints) {
  const uint32_t all = (1u << kComponentCount) - 1;
  const uint32_t eighth[kComponentCount] = {0x20000000, 0x20000000, 0x20000000, 0x20000000,
                                            0x20000000, 0x20000000, 0x20000000, 0x20000000};
  EXPECT_EQ(BlobSizeOf(eighth, all), (uint64_t{1} << 32) + kBlobHeaderSize);
  EXPECT_EQ(BlobSizeOf(eighth, 1u << CM_RSA_COMPONENT_N), 0x20000000u + kBlobHeaderSize);
  const uint32_t largest[kComponentCount] = {0, 0, UINT32_MAX - kBlobHeaderSize, 0, 0, 0, 0, 0};
  // One component of UINT32_MAX minus the header fills a 32-bit size exactly; adding a container's
  // 44 bytes no longer fits.
  EXPECT_EQ(BlobSizeOf(largest, all), UINT32_MAX);
  EXPECT_EQ(ExportLength(BlobSizeOf(largest, all), 0), UINT32_MAX);
  EXPECT_EQ(ExportLength(BlobSizeOf(largest, all), 44), 0u);
  // The boundary: UINT32_MAX − 44 plus 44 fits, and one more byte does not.
  EXPECT_EQ(ExportLength(UINT32_MAX - 44, 44), UINT32_MAX);
  EXPECT_EQ(ExportLength(UINT32_MAX - 43, 44), 0u);
  EXPECT_EQ(ExportLength(BlobSizeOf(eighth, all), 0), 0u);
  EXPECT_EQ(ExportLength(kBlobHeaderSize + 256, 44), kBlobHeaderSize + 256 + 44);
}

// A blob built from components whose lengths sum past 2^32 has no 32-bit size to report.
TEST_F(RsaKeyTest, BlobBuildBeyondFourGigabytes) {
  // Eight 2^29-byte components make 2^32 + 56 bytes. The size fails before any component is read,
  // so a 128-byte vector is enough, and the length keeps its 7.
  RsaKeyComponents components{};
  std::vector<uint8_t> n(128, 0xc5);
  components.ModulusBits = 1024;
  for (ByteBlob& component : components.Component) component = {n.data(), 0x20000000};
  const ByteBlob none{};
  uint32_t length = 7;
  EXPECT_EQ(Table().RsaKeyBlobBuild(&components, &none, &length), CM_E_OVERFLOW);
  EXPECT_EQ(length, 7u);
}

}  // namespace
}  // namespace cm::rsa
