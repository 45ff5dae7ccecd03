// Key objects, key blobs and key containers: slots 320 to 376, 400 and 408.
#include "rsa/rsa_key.h"

#include <cstring>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "rsa/rsa_entry.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::rsa {
namespace {


// The container: big-endian words between two 8-byte magics.
//   0 magic, 8 header size 36, 12 version 1, 16 total length, 20 key type, 24 modulus bits,
//   28 default padding, 32 blob length, 36 blob, then the footer magic.
constexpr char kContainerMagic[8] = {'Q', 'X', 'C', 'M', 'A', 'S', 'C', 'H'};
// Differs from the header magic only in its last byte. It sits right after the blob, at offset 36
// plus the blob length.
constexpr char kContainerFooter[8] = {'Q', 'X', 'C', 'M', 'A', 'S', 'C', 'F'};
constexpr uint32_t kContainerHeaderSize = 36;
constexpr uint32_t kContainerVersion = 1;
// 36 + 8 = 44 bytes, so a container is always its blob's length plus 44; a 315-byte blob gives a
// 359-byte container.
constexpr uint32_t kContainerOverhead = kContainerHeaderSize + sizeof(kContainerFooter);

constexpr uint32_t kRefusedPadding = 3;     // a padding identifier no operation takes
constexpr uint32_t kInfoConstantFour = 3;   // an information selector that always answers 4

// Clears and frees everything the material holds, and the material itself.
void ReleaseMaterial(RsaKeyMaterial* material) {
  // Both frees run before the wipe, since the wipe clears the very pointers they follow.
  if (material == nullptr) return;
  ossl::FreeLibraryRsa(material->rsa);
  material->numbers.Release();
  core::SecureZero(material, sizeof(*material));
  core::FreeModuleMemory(material);
}

// Builds a key object from a blob in `buffer` (negotiated to the object size).
CM_RESULT Import(uint32_t defaultPadding, core::ByteSpan blob, void* buffer, CM_HANDLE* key) {
  auto* header = core::ContextBegin<RsaKeyHeader>(buffer, CM_RSA_KEY_OBJECT_SIZE);
  auto* record = core::ContextInner<RsaKeyRecord>(header);
  // The material lives in module memory; the caller's buffer only ever holds its address, in the
  // record.
  auto* material = static_cast<RsaKeyMaterial*>(core::AllocateModuleMemory(sizeof(RsaKeyMaterial)));
  if (material == nullptr) return CM_E_OUT_OF_MEMORY;
  *material = {};
  material->rsa = CM_rsa_new();
  // Each later step runs only while every earlier one succeeded, so the first failure's code is
  // the one returned.
  CM_RESULT result = material->rsa != nullptr ? CM_OK : CM_E_FAILED;
  uint32_t modulusBits = 0;
  // The blob's format is checked here. The tests expect CM_E_NOT_SUPPORTED for a wrong version or
  // modulus bit count, and CM_E_INVALID_ARGUMENT for other format errors such as a missing
  // modulus.
  if (result == CM_OK) result = ReadBlob(blob, material->numbers, modulusBits);
  // Any failure to build the library key is reported as out of memory.
  if (result == CM_OK && !LoadLibraryKey(material->rsa, material->numbers)) result = CM_E_OUT_OF_MEMORY;
  if (result != CM_OK) {
    ReleaseMaterial(material);
    // On failure the whole object is zeroed, so the caller's buffer keeps no partial key and *key
    // is never written.
    core::SecureZero(buffer, CM_RSA_KEY_OBJECT_SIZE);
    return result;
  }
  // Material and record refer to each other, and the seal binds the material's address to the
  // record's. A byte copy of the object elsewhere has a different record address and fails
  // ValidateKey.
  material->owner = record;
  record->material = material;
  record->seal = core::SealReference(material, record);
  // The state word holds the key type, the one state kStates admits.
  header->state = CM_RSA_KEY_TYPE;
  header->modulusBits = modulusBits;
  header->defaultPadding = defaultPadding;
  // Sealing comes last, once every header field is set.
  core::ContextSeal(header, CM_RSA_KEY_OBJECT_SIZE, record);
  *key = buffer;
  return CM_OK;
}

// Shared by blob and container import. Argument checks come first, then size negotiation, and only
// then the key pointer, so a size query with a null key still learns the 204-byte size.
CM_RESULT ImportChecked(uint32_t keyType, uint32_t defaultPadding, const uint8_t* blob, uint32_t blobLength,
                        void* buffer, uint32_t* bufferSize, CM_HANDLE* key) {
  if (bufferSize == nullptr || blob == nullptr || blobLength == 0 || keyType != CM_RSA_KEY_TYPE) {
    return CM_E_INVALID_ARGUMENT;
  }
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, CM_RSA_KEY_OBJECT_SIZE); size != CM_OK) {
    return size;
  }
  if (key == nullptr) return CM_E_INVALID_ARGUMENT;
  const CM_RESULT result = Import(defaultPadding, {blob, blobLength}, buffer, key);
  // The size is written back only on success.
  if (result == CM_OK) *bufferSize = CM_RSA_KEY_OBJECT_SIZE;
  return result;
}

// The export checks shared by blob and container: the selection, or a failure.
CM_RESULT ExportSelectionOf(CM_HANDLE key, uint32_t exportType, const uint32_t* length, RsaKeyHeader*& header,
                            uint32_t& selection) {
  // The key is validated before the length pointer is looked at.
  header = ValidateKey(key);
  if (header == nullptr || length == nullptr) return CM_E_INVALID_ARGUMENT;
  // ExportSelection turns the export type into a component mask; 0 means an unknown type, such as
  // 5.
  selection = ExportSelection(exportType);
  return selection != 0 ? CM_OK : CM_E_INVALID_ARGUMENT;
}

// A key that can be written: it has n, and e or d.
bool Exportable(const RsaNumbers& numbers) {
  // A key with no n, or with n alone, is refused for export.
  return numbers.n() != nullptr && (numbers.e() != nullptr || numbers.d() != nullptr);
}

}  // namespace

RsaKeyHeader* ValidateKey(CM_HANDLE key) {
  RsaKeyHeader* header = core::ContextValidate<RsaKeyHeader>(key);
  if (header == nullptr) return nullptr;
  const RsaKeyRecord* record = header->inner;
  // The seal is compared first, and the material's owner is read only once the seal matches.
  if (record->seal != core::SealReference(record->material, record) || record->material->owner != record) {
    return nullptr;
  }
  return header;
}

CM_RESULT CM_CALL RsaKeyImport(uint32_t keyType, uint32_t defaultPadding, const uint8_t* blob, uint32_t blobLength,
                               void* buffer, uint32_t* bufferSize, CM_HANDLE* key) {
  return ImportChecked(keyType, defaultPadding, blob, blobLength, buffer, bufferSize, key);
}

CM_RESULT CM_CALL RsaKeyImportContainer(const uint8_t* container, uint32_t containerLength, void* buffer,
                                        uint32_t* bufferSize, CM_HANDLE* key) {
  // Below 44 bytes, the header words at 16 and 32 could lie past the end, so such input is refused
  // before any word is read.
  if (container == nullptr || containerLength < kContainerOverhead) return CM_E_INVALID_ARGUMENT;
  const uint32_t total = core::LoadBigEndian32(container + 16);
  const uint32_t blobLength = core::LoadBigEndian32(container + 32);
  // total may be less than containerLength, so trailing bytes are accepted. The sum is taken in 64
  // bits, so a blob length near 2^32 cannot wrap around to match total.
  if (std::memcmp(container, kContainerMagic, sizeof(kContainerMagic)) != 0 ||
      core::LoadBigEndian32(container + 8) != kContainerHeaderSize ||
      core::LoadBigEndian32(container + 12) != kContainerVersion || containerLength < total ||
      uint64_t{blobLength} + kContainerOverhead != total) {
    return CM_E_INVALID_ARGUMENT;
  }
  // The footer read stays in bounds, since total equals blobLength + 44 and does not exceed
  // containerLength. The key type word then goes on to ImportChecked, which refuses any type but
  // CM_RSA_KEY_TYPE.
  if (std::memcmp(container + kContainerHeaderSize + blobLength, kContainerFooter, sizeof(kContainerFooter)) != 0) {
    return CM_E_INVALID_ARGUMENT;
  }
  // The header's modulus bits are not compared: the blob's own are.
  return ImportChecked(core::LoadBigEndian32(container + 20), core::LoadBigEndian32(container + 28),
                       container + kContainerHeaderSize, blobLength, buffer, bufferSize, key);
}

CM_RESULT CM_CALL RsaKeyExport(CM_HANDLE key, uint32_t exportType, uint8_t* blob, uint32_t* blobLength) {
  RsaKeyHeader* header = nullptr;
  uint32_t selection = 0;
  if (const CM_RESULT r = ExportSelectionOf(key, exportType, blobLength, header, selection); r != CM_OK) return r;
  const RsaNumbers& numbers = MaterialOf(*header).numbers;
  // The length is computed before the buffer negotiation, so a query with a null blob receives it.
  const uint32_t needed = ExportLength(BlobSize(numbers, selection), 0);
  if (needed == 0) return CM_E_OVERFLOW;
  if (const CM_RESULT size = core::NegotiateSize(blob, blobLength, needed); size != CM_OK) return size;
  // A size query returns at the negotiation, before this check, so it answers even for a key that
  // cannot be written.
  if (!Exportable(numbers)) return CM_E_INVALID_ARGUMENT;
  // Component lengths are written minimally: a modulus imported with a leading zero byte comes
  // back as 256 bytes, not 257.
  WriteBlob(numbers, selection, header->modulusBits, blob);
  *blobLength = needed;
  return CM_OK;
}

CM_RESULT CM_CALL RsaKeyExportContainer(CM_HANDLE key, uint32_t exportType, uint8_t* container,
                                        uint32_t* containerLength) {
  RsaKeyHeader* header = nullptr;
  uint32_t selection = 0;
  if (const CM_RESULT r = ExportSelectionOf(key, exportType, containerLength, header, selection); r != CM_OK) {
    return r;
  }
  const RsaNumbers& numbers = MaterialOf(*header).numbers;
  const uint32_t total = ExportLength(BlobSize(numbers, selection), kContainerOverhead);
  if (total == 0) return CM_E_OVERFLOW;
  // The length of the blob inside the container, e.g. 315 for a 359-byte total.
  const uint32_t needed = total - kContainerOverhead;
  if (const CM_RESULT size = core::NegotiateSize(container, containerLength, total); size != CM_OK) return size;
  if (!Exportable(numbers)) return CM_E_INVALID_ARGUMENT;
  // The footer goes at 36 + blob length; with a 315-byte blob it starts at 351.
  std::memcpy(container + kContainerHeaderSize + needed, kContainerFooter, sizeof(kContainerFooter));
  std::memcpy(container, kContainerMagic, sizeof(kContainerMagic));
  // The seven header words, stored big-endian at offsets 8 to 32 in the order of the layout above.
  const uint32_t words[] = {kContainerHeaderSize, kContainerVersion,      total, CM_RSA_KEY_TYPE,
                            header->modulusBits,  header->defaultPadding, needed};
  for (size_t i = 0; i < std::size(words); ++i) core::StoreBigEndian32(container + 8 + 4 * i, words[i]);
  WriteBlob(numbers, selection, header->modulusBits, container + kContainerHeaderSize);
  *containerLength = total;
  return CM_OK;
}

CM_RESULT CM_CALL RsaKeyGetInfo(CM_HANDLE key, uint32_t padding, uint32_t selector, int32_t* value) {
  const RsaKeyHeader* header = ValidateKey(key);
  if (header == nullptr || value == nullptr) return CM_E_INVALID_ARGUMENT;
  // k must be exactly the header's bits divided by 8, e.g. 256 bytes for 2048 bits. A header bit
  // count that is not a multiple of 8 fails here with CM_E_INVALID_STATE.
  const uint32_t k = ossl::ModulusBytes(MaterialOf(*header).numbers);
  if (k == 0) return CM_E_UNEXPECTED;
  if (uint64_t{k} * 8 != header->modulusBits) return CM_E_INVALID_STATE;
  const uint32_t bytes = header->modulusBits / 8;
  switch (selector) {
    case CM_RSA_INFO_MAX_INPUT: {
      // Padding 0 does not stand for the default here.
      if (padding == 0 || padding == kRefusedPadding || padding > CM_RSA_PAD_PSS) return CM_E_INVALID_ARGUMENT;
      // The maximum input is the modulus bytes less the padding's overhead: OAEP on 2048 bits
      // gives 256 − 42 = 214. A padding that PaddingOverhead does not list counts as 0 overhead
      // and gives all 256 bytes.
      const uint32_t overhead = PaddingOverhead(padding);
      // A modulus no longer than the overhead, such as 8 bytes with PKCS #1's 11, leaves no room
      // for input.
      if (overhead >= bytes) return CM_E_UNEXPECTED;
      *value = static_cast<int32_t>(bytes - overhead);
      return CM_OK;
    }
    case CM_RSA_INFO_MODULUS_BITS: *value = static_cast<int32_t>(header->modulusBits); return CM_OK;
    // Answers 4 whatever the key and padding.
    case kInfoConstantFour: *value = 4; return CM_OK;
    case CM_RSA_INFO_DEFAULT_PADDING: *value = static_cast<int32_t>(header->defaultPadding); return CM_OK;
    default: return CM_E_INVALID_ARGUMENT;
  }
}

CM_RESULT CM_CALL RsaKeyDestroy(CM_HANDLE key) {
  // Unlike the other families' destroy, this one runs the whole guard: freeing the numbers
  // needs the allocation mode that created them.
  RsaKeyHeader* header = ValidateKey(key);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  // The material is released first, while the record still points at it. ContextWipe then clears
  // the object, so a second destroy fails validation.
  ReleaseMaterial(header->inner->material);
  core::ContextWipe(header);
  return CM_OK;
}

CM_RESULT CM_CALL RsaKeyBlobBuild(const RsaKeyComponents* components, const ByteBlob* blob, uint32_t* blobLength) {
  // A null blobLength is allowed only when the blob has a buffer to write into.
  if (components == nullptr || blob == nullptr ||
      (blobLength == nullptr && (blob->Data == nullptr || blob->Length == 0))) {
    return CM_E_INVALID_ARGUMENT;
  }
  uint32_t lengths[kComponentCount];
  for (size_t i = 0; i < kComponentCount; ++i) lengths[i] = components->Component[i].Length;
  // The size covers all components; a blob with only a 2-byte N is 56 + 2 = 58 bytes.
  const uint32_t total = ExportLength(BlobSizeOf(lengths, (1u << kComponentCount) - 1), 0);
  if (total == 0) return CM_E_OVERFLOW;
  // The length is reported before the buffer is checked, so a size query learns it; on overflow
  // *blobLength is left as it was.
  if (blobLength != nullptr) *blobLength = total;
  if (blob->Data == nullptr || blob->Length < total) return CM_E_BUFFER_TOO_SMALL;
  // The remaining-length word counts everything after the 16-byte fixed header.
  BlobLayout layout{kBlobFixedHeader, kBlobFormat,           kBlobVersion, total - kBlobFixedHeader,
                    kBlobTag,         components->ModulusBits, {}};
  for (size_t i = 0; i < kComponentCount; ++i) layout.length[i] = components->Component[i].Length;
  WriteBlobLayout(layout, blob->Data);
  uint8_t* cursor = blob->Data + kBlobHeaderSize;
  // Components are copied back to back after the header in array order, and zero-length ones are
  // skipped.
  for (const ByteBlob& component : components->Component) {
    if (component.Length == 0) continue;
    // A component with a length but no data makes the call fail.
    if (component.Data == nullptr) return CM_E_INVALID_ARGUMENT;
    std::memcpy(cursor, component.Data, component.Length);
    cursor += component.Length;
  }
  return CM_OK;
}

CM_RESULT CM_CALL RsaKeyBlobParse(const ByteBlob* blob, RsaKeyComponents* components) {
  // The parser copies nothing: each component's Data points into the caller's blob, which must
  // outlive the result.
  if (blob == nullptr || blob->Data == nullptr || blob->Length < kBlobHeaderSize || components == nullptr) {
    return CM_E_INVALID_ARGUMENT;
  }
  const BlobLayout layout = ReadBlobLayout(blob->Data);
  if (layout.headerSize != kBlobFixedHeader || layout.version != kBlobVersion || layout.format != kBlobFormat) {
    return CM_E_INVALID_ARGUMENT;
  }
  // The subtraction cannot go below zero, since Length is at least kBlobHeaderSize. The remaining
  // length may fall short of the real size, but must not exceed it.
  if (layout.remainingLength > blob->Length - kBlobFixedHeader || layout.tag != kBlobTag) return CM_E_INVALID_ARGUMENT;
  // Absent components read back as null with length 0.
  std::memset(components, 0, sizeof(*components));
  components->ModulusBits = layout.modulusBits;
  // A 64-bit cursor keeps cursor + length from wrapping, so a length like 0xfffffff0 is refused.
  uint64_t cursor = kBlobHeaderSize;
  for (size_t i = 0; i < kComponentCount; ++i) {
    const uint32_t length = layout.length[i];
    if (length == 0) continue;
    if (cursor + length > blob->Length) return CM_E_INVALID_ARGUMENT;
    components->Component[i].Data = blob->Data + cursor;
    components->Component[i].Length = length;
    cursor += length;
  }
  return CM_OK;
}

}  // namespace cm::rsa
