/*
 * Exposes the cipher entry points over contexts that live in caller-supplied buffers. CipherCreate
 * looks up a factory by algorithm, mode and key bits, and negotiates a buffer of object size plus
 * a 32-byte header and one trailing 32-bit word. It then constructs the object after the header
 * and sets a key if one is given. Only then does it seal the context, so a failed creation leaves
 * nothing that validates. Every call that takes a handle first passes ValidateContext, which needs
 * a sealed header and a Usable object, before reaching the ICipher. Keys move through a fixed
 * big-endian container that ParseKeyBlob reads and CipherExportKey writes; CipherImportKey is
 * parsing followed by CipherCreate.
 */
#include "symmetric/cipher_entry.h"

#include <cstring>

#include "core/bytes.h"
#include "core/context_buffer.h"
#include "core/module_state.h"
#include "random/random_object.h"
#include "symmetric/cipher.h"

namespace cm::symmetric {
namespace {

using core::FourCc;

// Sits at the start of the caller's buffer; ExpectedSize reads the cipher object at &header + 1,
// directly after these 32 bytes, and the core Context templates work on it through this type.
struct CipherContextHeader {
  static constexpr uint32_t kHeaderTag = FourCc("HCCS");
  static constexpr uint32_t kTrailerTag = FourCc("FCCS");
  // The size of the variant whose dispatch words the object carries.
  static uint32_t ExpectedSize(const CipherContextHeader& header);

  uint32_t headerTag;
  uint32_t headerLength;
  uint32_t totalSize;
  uint32_t reserved;
  ICipher* inner;
  uint32_t* trailer;
};
// Four 32-bit words and two pointers fill exactly 32 bytes only with 8-byte pointers, which puts
// inner at offset 16, trailer at 24 and the object at 32.
static_assert(sizeof(CipherContextHeader) == 32);

// 32 header bytes plus one 32-bit word after the object, 36 in all: an object of 200 bytes needs a
// 236-byte buffer.
constexpr uint32_t kContextOverhead = sizeof(CipherContextHeader) + sizeof(uint32_t);

uint32_t CipherContextHeader::ExpectedSize(const CipherContextHeader& header) {
  // The first byte past the header is where the object's dispatch words lie; words that match no
  // factory give 0.
  const CipherFactory* factory = FindCipherFactoryOf(&header + 1);
  return factory != nullptr ? factory->objectSize + kContextOverhead : 0;
}

// ContextValidate (which has matched the object's dispatch words with a variant), then the
// object's own words that bound memory accesses.
CipherContextHeader* ValidateContext(CM_HANDLE handle) {
  CipherContextHeader* header = core::ContextValidate<CipherContextHeader>(handle);
  // A header that validates still needs an object that reports Usable; either failure becomes
  // nullptr, which every caller answers with CM_E_INVALID_ARGUMENT.
  if (header == nullptr || !header->inner->Usable()) return nullptr;
  return header;
}

// The same checks, yielding only the object for calls that never touch the header.
ICipher* Validate(CM_HANDLE handle) {
  CipherContextHeader* header = ValidateContext(handle);
  return header != nullptr ? header->inner : nullptr;
}

// The key container: big-endian words between two 8-byte magics.
//   0 magic, 8 header length 36, 12 version 2, 16 total length, 20 algorithm, 24 mode,
//   28 key bits, 32 key length, 36 key, then the trailer magic.
constexpr char kBlobMagic[8] = {'Q', 'X', 'C', 'M', 'S', 'M', 'C', 'H'};
constexpr char kBlobTrailer[8] = {'Q', 'X', 'C', 'M', 'S', 'M', 'C', 'F'};
constexpr uint32_t kBlobHeaderLength = 36;
constexpr uint32_t kBlobVersion = 2;
// 36 header bytes plus the 8-byte trailer, 44 bytes: a 16-byte key makes a 60-byte container, a
// 64-byte key a 108-byte one.
constexpr uint32_t kBlobOverhead = kBlobHeaderLength + sizeof(kBlobTrailer);

// key points into the caller's blob rather than into a copy, so it is valid only while that blob
// is.
struct CipherKeyBlob {
  uint32_t algorithm, mode, keyBits, keyLength;
  const uint8_t* key;
};

// The container checks; false for anything but a well-formed container.
bool ParseKeyBlob(const uint8_t* blob, uint32_t blobLength, CipherKeyBlob& parsed) {
  // The 44-byte minimum covers the magic, every header word read below and the trailer, before any
  // of them is touched.
  if (blobLength < kBlobOverhead || std::memcmp(blob, kBlobMagic, sizeof(kBlobMagic)) != 0) return false;
  if (core::LoadBigEndian32(blob + 8) != kBlobHeaderLength || core::LoadBigEndian32(blob + 12) != kBlobVersion) return false;
  // Both values are widened to 64 bits so keyLength + 44 cannot wrap: a stored length of
  // 0xFFFFFFE4 sums to 4294967312, which no 32-bit total can equal.
  const uint64_t total = core::LoadBigEndian32(blob + 16);
  const uint64_t keyLength = core::LoadBigEndian32(blob + 32);
  // total may not exceed the bytes given and must equal key length plus 44 exactly; bytes after
  // total are never read, so 61 bytes holding a 60-byte container still parse.
  if (blobLength < total || total < keyLength + kBlobHeaderLength || total != keyLength + kBlobOverhead) return false;
  // Only after those checks is the trailer at 36 + keyLength known to end at total, inside the
  // buffer.
  if (std::memcmp(blob + kBlobHeaderLength + keyLength, kBlobTrailer, sizeof(kBlobTrailer)) != 0) return false;
  // Algorithm, mode and key bits are passed on unchecked; whether they name a variant is decided
  // by FindCipherFactory when the container is imported.
  parsed = {core::LoadBigEndian32(blob + 20), core::LoadBigEndian32(blob + 24), core::LoadBigEndian32(blob + 28),
            static_cast<uint32_t>(keyLength), blob + kBlobHeaderLength};
  return true;
}

CM_RESULT Crypt(operation::Type direction, CM_HANDLE cipher, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  ICipher* object = Validate(cipher);
  if (object == nullptr || outLength == nullptr) return CM_E_INVALID_ARGUMENT;
  // *outLength is read as the capacity of out, and outLength is then handed to Process as where
  // the produced length goes.
  return object->Process(direction, {in, inLength}, {iv, ivLength}, {out, *outLength}, outLength);
}

}  // namespace

CM_RESULT CM_CALL CipherCreate(uint32_t algorithm, uint32_t mode, uint32_t keyBits, const uint8_t* key,
                               uint32_t keyLength, void* buffer, uint32_t* bufferSize, CM_HANDLE* cipher) {
  if (bufferSize == nullptr) return CM_E_INVALID_ARGUMENT;
  // Looked up before size negotiation, so an unknown variant returns without writing *bufferSize.
  const CipherFactory* factory = FindCipherFactory(algorithm, mode, keyBits);
  if (factory == nullptr) return CM_E_INVALID_ARGUMENT;
  const uint32_t required = factory->objectSize + kContextOverhead;
  // A null buffer or a short *bufferSize returns here. cipher is checked only afterwards, so a
  // size query may pass a null cipher.
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, required); size != CM_OK) return size;
  // Checked before ContextBegin, so this failure leaves the caller's buffer unwritten.
  if (cipher == nullptr) return CM_E_INVALID_ARGUMENT;

  auto* header = core::ContextBegin<CipherContextHeader>(buffer, required);
  ICipher* object = nullptr;
  // The object is built after the header in objectSize bytes and returned through object.
  if (const CM_RESULT r = factory->construct(core::ContextInner<uint8_t>(header), factory->objectSize, &object); r != CM_OK) {
    return r;
  }
  CM_RESULT result = CM_OK;
  // A null key with length 0 creates the context without a key; a null key with a nonzero length
  // is refused.
  if (key != nullptr) {
    result = object->SetKey({key, keyLength});
  } else if (keyLength != 0) {
    result = CM_E_INVALID_ARGUMENT;
  }
  if (result != CM_OK) {
    core::SecureZero(buffer, required);  // no key material left behind in a buffer that is no context
    return result;
  }
  // Sealing comes after every step that can fail, so no failure above leaves a buffer that
  // validates as a context.
  core::ContextSeal(header, required, object);
  *bufferSize = required;
  *cipher = buffer;
  return CM_OK;
}

CM_RESULT CM_CALL CipherDestroy(CM_HANDLE cipher) {
  CipherContextHeader* header = ValidateContext(cipher);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  core::ContextWipe(header);  // the object itself ends without code running
  return CM_OK;
}

CM_RESULT CM_CALL CipherClearKey(CM_HANDLE cipher) {
  ICipher* object = Validate(cipher);
  if (object == nullptr) return CM_E_INVALID_ARGUMENT;
  return object->ClearKey();
}

CM_RESULT CM_CALL CipherEncrypt(CM_HANDLE cipher, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                                uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  return Crypt(operation::Encrypt, cipher, in, inLength, iv, ivLength, out, outLength);
}

CM_RESULT CM_CALL CipherDecrypt(CM_HANDLE cipher, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                                uint32_t ivLength, uint8_t* out, uint32_t* outLength) {
  return Crypt(operation::Decrypt, cipher, in, inLength, iv, ivLength, out, outLength);
}

CM_RESULT CM_CALL CipherSetKey(CM_HANDLE cipher, const uint8_t* key, uint32_t keyLength) {
  ICipher* object = Validate(cipher);
  if (object == nullptr) return CM_E_INVALID_ARGUMENT;
  return object->SetKey({key, keyLength});
}

CM_RESULT CM_CALL CipherKeyBlobGetInfo(const uint8_t* blob, uint32_t blobLength, uint32_t* algorithm, uint32_t* mode,
                                       uint32_t* keyBits, uint32_t* keyLength) {
  // Refused when no output pointer is given at all, since parsing would then have nothing to
  // report.
  if (blob == nullptr || blobLength == 0 ||
      (algorithm == nullptr && mode == nullptr && keyBits == nullptr && keyLength == nullptr)) {
    return CM_E_INVALID_ARGUMENT;
  }
  CipherKeyBlob parsed;
  if (!ParseKeyBlob(blob, blobLength, parsed)) return CM_E_INVALID_ARGUMENT;
  if (algorithm != nullptr) *algorithm = parsed.algorithm;
  if (mode != nullptr) *mode = parsed.mode;
  if (keyBits != nullptr) *keyBits = parsed.keyBits;
  if (keyLength != nullptr) *keyLength = parsed.keyLength;
  return CM_OK;
}

CM_RESULT CM_CALL CipherImportKey(const uint8_t* blob, uint32_t blobLength, void* buffer, uint32_t* bufferSize,
                                  CM_HANDLE* cipher) {
  if (blob == nullptr || blobLength == 0 || bufferSize == nullptr) return CM_E_INVALID_ARGUMENT;
  CipherKeyBlob parsed;
  if (!ParseKeyBlob(blob, blobLength, parsed)) return CM_E_INVALID_ARGUMENT;
  // parsed.key points into blob, so blob must stay readable until this call returns.
  return CipherCreate(parsed.algorithm, parsed.mode, parsed.keyBits, parsed.key, parsed.keyLength, buffer, bufferSize,
                      cipher);
}

CM_RESULT CM_CALL CipherExportKey(CM_HANDLE cipher, uint8_t* blob, uint32_t* blobLength) {
  ICipher* object = Validate(cipher);
  if (object == nullptr || blobLength == nullptr) return CM_E_INVALID_ARGUMENT;
  const CipherTraits& traits = object->GetTraits();
  // Sized from the variant's key length, for example 32 + 44 = 76 for a 32-byte key.
  const uint32_t required = traits.keyLength + kBlobOverhead;
  if (const CM_RESULT size = core::NegotiateSize(blob, blobLength, required); size != CM_OK) return size;
  uint32_t keyLength = 0;
  // The key is fetched before any header byte is written, so a context without a key fails here
  // with *blobLength untouched.
  if (const CM_RESULT r = object->GetKey({blob + kBlobHeaderLength, traits.keyLength}, &keyLength); r != CM_OK) {
    return r;
  }
  // The trailer position and the stored key length follow the length GetKey reports.
  std::memcpy(blob + kBlobHeaderLength + keyLength, kBlobTrailer, sizeof(kBlobTrailer));
  std::memcpy(blob, kBlobMagic, sizeof(kBlobMagic));
  core::StoreBigEndian32(blob + 8, kBlobHeaderLength);
  core::StoreBigEndian32(blob + 12, kBlobVersion);
  core::StoreBigEndian32(blob + 16, required);
  core::StoreBigEndian32(blob + 20, traits.algorithm);
  core::StoreBigEndian32(blob + 24, traits.mode);
  core::StoreBigEndian32(blob + 28, traits.keyBits);
  core::StoreBigEndian32(blob + 32, keyLength);
  *blobLength = required;
  return CM_OK;
}

CM_RESULT CM_CALL CipherGetKey(CM_HANDLE cipher, uint8_t* key, uint32_t* keyLength) {
  ICipher* object = Validate(cipher);
  if (object == nullptr || keyLength == nullptr) return CM_E_INVALID_ARGUMENT;
  // *keyLength serves both as the capacity of key and as where the key's length is returned.
  return object->GetKey({key, *keyLength}, keyLength);
}

CM_RESULT CM_CALL CipherCompare(CM_HANDLE first, CM_HANDLE second) {
  const ICipher* a = Validate(first);
  if (a == nullptr) return CM_E_INVALID_ARGUMENT;
  const ICipher* b = Validate(second);
  if (b == nullptr) return CM_E_INVALID_ARGUMENT;
  // 0 means equal and 1 means different; both share the CM_RESULT return with the error codes.
  return a->IsEqual(*b) ? 0 : 1;
}

CM_RESULT CM_CALL CipherGenerateKey(uint32_t algorithm, uint32_t mode, uint32_t keyBits, CM_HANDLE drbg, uint8_t* key,
                                    uint32_t* keyLength) {
  if (keyLength == nullptr) return CM_E_INVALID_ARGUMENT;
  const CipherFactory* factory = FindCipherFactory(algorithm, mode, keyBits);
  if (factory == nullptr) return CM_E_INVALID_ARGUMENT;
  const uint32_t required = factory->traits.keyLength;
  // Size negotiation precedes the generator check, so a size query may pass a null drbg.
  if (const CM_RESULT size = core::NegotiateSize(key, keyLength, required); size != CM_OK) return size;
  if (drbg == nullptr) return CM_E_INVALID_ARGUMENT;
  // Every check and health test of the generator applies to this draw.
  if (const CM_RESULT r = random::RandomGenerate(drbg, nullptr, 0, required, key, nullptr); r != CM_OK) return r;
  // CheckGeneratedKey can refuse the draw, for example an XTS key with equal halves; this returns
  // before *keyLength is set.
  if (const CM_RESULT r = CheckGeneratedKey(factory->traits, {key, required}); r != CM_OK) return r;
  *keyLength = required;
  return CM_OK;
}

CM_RESULT CM_CALL CipherGetInfo(CM_HANDLE cipher, uint32_t selector, uint32_t* value) {
  const ICipher* object = Validate(cipher);
  if (object == nullptr || value == nullptr) return CM_E_INVALID_ARGUMENT;
  const CipherTraits& t = object->GetTraits();
  // Each selector copies one traits field; any other value is refused.
  switch (selector) {
    case CM_CIPHER_INFO_DATA_MIN_LENGTH: *value = t.dataMinLength; return CM_OK;
    case CM_CIPHER_INFO_DATA_GRANULARITY: *value = t.dataGranularity; return CM_OK;
    case CM_CIPHER_INFO_IV_MAX_LENGTH: *value = t.ivMaxLength; return CM_OK;
    case CM_CIPHER_INFO_ALGORITHM: *value = t.algorithm; return CM_OK;
    case CM_CIPHER_INFO_MODE: *value = t.mode; return CM_OK;
    case CM_CIPHER_INFO_KEY_BITS: *value = t.keyBits; return CM_OK;
    case CM_CIPHER_INFO_DATA_MAX_LENGTH: *value = t.dataMaxLength; return CM_OK;
    case CM_CIPHER_INFO_IV_MIN_LENGTH: *value = t.ivMinLength; return CM_OK;
    default: return CM_E_INVALID_ARGUMENT;
  }
}

}  // namespace cm::symmetric
