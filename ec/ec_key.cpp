#include "ec/ec_key.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "core/bytes.h"
#include "core/context_buffer.h"
#include "core/module_state.h"
#include "ec/ec_scalar_mul.h"
#include "ossl/cm_ossl_ec_ex.h"
#include "ossl/cm_ossl_ec_curves.h"
#include "random/random_object.h"

namespace cm::ec {
namespace {

// The curves and library keys of ossl/cm_ossl_ec_ex.h.
using ossl::DecodePeerPoint;
using ossl::DrawPrivateScalar;
using ossl::EcCurve;
using ossl::FindEcCurve;
using ossl::FreeLibraryKey;
using ossl::kEcMaxLength;
using ossl::LibraryKey;
using ossl::LibraryKeyIsOn;
using ossl::LoadPrivateScalar;
using ossl::LoadPublicPoint;
using ossl::NewLibraryKey;
using ossl::PrivateScalarLength;
using ossl::PrivateScalarWords;
using ossl::PublicPointLength;
using ossl::StorePublicPoint;
using ossl::WritePrivateScalar;
using ossl::WritePublicPoint;


// The objects' words go through memcpy: nothing asks the caller to align the buffers.
EcParamsObject ReadParams(const void* handle) {
  EcParamsObject params;
  std::memcpy(&params, handle, sizeof(params));
  return params;
}

EcKeyObject ReadKeyObject(const void* handle) {
  EcKeyObject object;
  std::memcpy(&object, handle, sizeof(object));
  return object;
}

void WriteKeyObject(void* handle, const EcKeyObject& object) { std::memcpy(handle, &object, sizeof(object)); }

// A key object whose words have passed validation.
struct KeyObject {
  const EcCurve* curve;
  LibraryKey* key;  // null when the object holds no key
};

// Validation of a key object: a handle, keyType 1 and a curve of the table; then its reference
// word, which is zero or opens at this very address to a library key on that curve. Nothing is
// followed before the word has opened.
bool OpenKeyObject(CM_HANDLE handle, KeyObject& object) {
  if (handle == nullptr) return false;
  const EcKeyObject words = ReadKeyObject(handle);
  object.curve = words.KeyType == CM_EC_KEY_TYPE ? FindEcCurve(words.Curve) : nullptr;
  object.key = nullptr;
  if (object.curve == nullptr) return false;
  if (words.Key == 0) return true;
  object.key = static_cast<LibraryKey*>(core::OpenCompactReference(words.Key, handle));
  // A curve word turned into another curve of the table would size coordinates and secrets
  // for the wrong curve: the key's own group decides.
  return object.key != nullptr && LibraryKeyIsOn(*object.key, *object.curve);
}

// A new library key for the curve, or null (CM_E_OUT_OF_MEMORY) when memory runs out or comes
// back where a key object cannot refer to it.
LibraryKey* NewSealableKey(const EcCurve& curve) {
  LibraryKey* key = NewLibraryKey(curve);
  if (key != nullptr && !core::CompactReferenceFits(key)) {
    FreeLibraryKey(key);
    return nullptr;
  }
  return key;
}

// The size queries of EcKeyGetPublicKey and EcKeyGetPrivateKey, which EcKeyExport shares.
CM_RESULT PublicLength(const KeyObject& object, uint32_t* needed) {
  if (object.key == nullptr) return CM_E_INVALID_ARGUMENT;
  uint64_t length = 0;
  if (const CM_RESULT r = PublicPointLength(*object.key, &length); r != CM_OK) return r;
  if (length > UINT32_MAX) return CM_E_OVERFLOW;
  *needed = static_cast<uint32_t>(length);
  return CM_OK;
}

CM_RESULT PrivateLength(const KeyObject& object, uint32_t* needed) {
  if (object.key == nullptr) return CM_E_INVALID_ARGUMENT;
  return PrivateScalarLength(*object.key, needed);
}

// The parts' writers; `out` holds the length the size query gave.
CM_RESULT WritePublic(const KeyObject& object, uint8_t* out, uint32_t needed) {
  return WritePublicPoint(*object.key, out, needed) == needed ? CM_OK : CM_E_OVERFLOW;
}

CM_RESULT WritePrivate(const KeyObject& object, uint8_t* out, uint32_t needed) {
  return WritePrivateScalar(*object.key, out) == needed ? CM_OK : CM_E_UNEXPECTED;
}

// Key-pair generation: d drawn by the library's range draw, Q = d * G by the module's own
// multiplication, both stored in the key. No test is run on the pair.
bool GenerateKeyPair(LibraryKey& key, const EcCurve& curve, ossl::RandomSource& draw) {
  uint8_t x[kEcMaxLength], y[kEcMaxLength];  // public
  return DrawPrivateScalar(key, draw) && MultiplyBase(curve.id, PrivateScalarWords(key), x, y) &&
         StorePublicPoint(key, x, y, curve.length);
}

// ECDH without key derivation: the x-coordinate of d * peer, L big-endian bytes, written to
// `secret` only on success. No cofactor multiplication: every curve has cofactor 1. A peer that
// is no point of the curve, a key without a private scalar and a product at infinity (d a
// multiple of n) are CM_E_INVALID_ARGUMENT.
CM_RESULT DeriveSharedSecret(const KeyObject& object, core::ByteSpan peer, uint8_t* secret) {
  uint8_t px[kEcMaxLength], py[kEcMaxLength];  // public
  if (const CM_RESULT r = DecodePeerPoint(*object.key, peer, px, py, object.curve->length); r != CM_OK) return r;
  const std::span<const uint64_t> d = PrivateScalarWords(*object.key);
  if (d.data() == nullptr) return CM_E_INVALID_ARGUMENT;
  return MultiplyPoint(object.curve->id, d, px, py, secret) ? CM_OK : CM_E_INVALID_ARGUMENT;
}

// The container: EcKeyContainerHeader, the payload, the footer magic.
constexpr uint8_t kHeaderMagic[8] = {'Q', 'X', 'C', 'M', 'A', 'S', 'C', 'H'};
constexpr uint8_t kFooterMagic[8] = {'Q', 'X', 'C', 'M', 'A', 'S', 'C', 'F'};
constexpr uint8_t kTag[4] = {'K', 'C', 'E', 0};
constexpr size_t kPayloadAt = sizeof(EcKeyContainerHeader);
using Header = EcKeyContainerHeader;

uint32_t Word(const uint8_t* container, size_t offset) { return core::LoadLittleEndian32(container + offset); }

struct ContainerParts {
  const EcCurve* curve;
  core::ByteSpan publicPoint;    // empty when absent
  core::ByteSpan privateScalar;  // empty when absent
  uint32_t payloadLength;
};

// The import's checks of the container's words (at least CM_EC_CONTAINER_OVERHEAD bytes), made
// before anything is allocated. Version, FieldBits and Reserved2 are not looked at.
bool ParseContainer(const uint8_t* container, uint32_t length, ContainerParts& parts) {
  const uint64_t payloadLength = Word(container, offsetof(Header, PayloadLength));
  if (std::memcmp(container, kHeaderMagic, sizeof(kHeaderMagic)) != 0 ||
      std::memcmp(container + length - sizeof(kFooterMagic), kFooterMagic, sizeof(kFooterMagic)) != 0 ||
      std::memcmp(container + offsetof(Header, Tag), kTag, sizeof(kTag)) != 0 ||
      Word(container, offsetof(Header, KeyType)) != CM_EC_KEY_TYPE || Word(container, offsetof(Header, Reserved)) != 0 ||
      Word(container, offsetof(Header, HeaderSize)) != CM_EC_CONTAINER_HEADER_SIZE ||
      payloadLength + CM_EC_CONTAINER_OVERHEAD != length || Word(container, offsetof(Header, TotalLength)) != length) {
    return false;
  }
  parts.curve = FindEcCurve(Word(container, offsetof(Header, Curve)));
  if (parts.curve == nullptr) return false;
  const uint64_t publicLength = Word(container, offsetof(Header, PublicLength));
  const uint64_t privateLength = Word(container, offsetof(Header, PrivateLength));
  // The scalar follows the point, or starts the payload when there is no point.
  if ((publicLength == 0 && privateLength == 0) || publicLength + privateLength > payloadLength) return false;
  parts.publicPoint = {container + kPayloadAt, publicLength};
  parts.privateScalar = {container + kPayloadAt + publicLength, privateLength};
  parts.payloadLength = static_cast<uint32_t>(payloadLength);
  return true;
}

}  // namespace

CM_RESULT CM_CALL EcParamsCreate(uint32_t keyType, uint32_t curve, void* buffer, uint32_t* bufferSize,
                                 CM_HANDLE* params) {
  if (bufferSize == nullptr || keyType != CM_EC_KEY_TYPE || FindEcCurve(curve) == nullptr) return CM_E_INVALID_ARGUMENT;
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, CM_EC_PARAMS_SIZE); size != CM_OK) return size;
  if (params == nullptr) return CM_E_INVALID_ARGUMENT;
  const EcParamsObject object{keyType, curve};
  std::memcpy(buffer, &object, sizeof(object));
  *bufferSize = CM_EC_PARAMS_SIZE;
  *params = buffer;
  return CM_OK;
}

CM_RESULT CM_CALL EcParamsDestroy(CM_HANDLE params) {
  if (params == nullptr) return CM_E_INVALID_ARGUMENT;
  core::SecureZero(params, CM_EC_PARAMS_SIZE);
  return CM_OK;
}

CM_RESULT CM_CALL EcKeyGenerate(CM_HANDLE params, CM_HANDLE drbg, void* buffer, uint32_t* bufferSize, CM_HANDLE* key) {
  if (bufferSize == nullptr || params == nullptr) return CM_E_INVALID_ARGUMENT;
  const EcParamsObject p = ReadParams(params);
  const EcCurve* curve = p.KeyType == CM_EC_KEY_TYPE ? FindEcCurve(p.Curve) : nullptr;
  if (curve == nullptr) return CM_E_INVALID_ARGUMENT;
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, CM_EC_KEY_SIZE); size != CM_OK) return size;
  if (key == nullptr || drbg == nullptr) return CM_E_INVALID_ARGUMENT;

  WriteKeyObject(buffer, {CM_EC_KEY_TYPE, curve->id, 0});
  LibraryKey* library = NewSealableKey(*curve);
  if (library == nullptr) return CM_E_OUT_OF_MEMORY;
  random::RandomDraw draw(drbg);
  const bool generated = GenerateKeyPair(*library, *curve, draw);
  if (!generated) {
    FreeLibraryKey(library);
    return draw.Failure();
  }
  WriteKeyObject(buffer, {CM_EC_KEY_TYPE, curve->id, core::SealCompactReference(library, buffer)});
  *bufferSize = CM_EC_KEY_SIZE;
  *key = buffer;
  return CM_OK;
}

CM_RESULT CM_CALL EcKeyGetInfo(CM_HANDLE key, uint32_t selector, uint32_t* value) {
  KeyObject object;
  if (!OpenKeyObject(key, object) || value == nullptr || selector != CM_EC_INFO_FIELD_BITS) return CM_E_INVALID_ARGUMENT;
  *value = object.curve->fieldBits;
  return CM_OK;
}

CM_RESULT CM_CALL EcKeyGetPublicKey(CM_HANDLE key, uint8_t* point, uint32_t* pointLength) {
  KeyObject object;
  if (!OpenKeyObject(key, object) || pointLength == nullptr) return CM_E_INVALID_ARGUMENT;
  uint32_t needed = 0;
  if (const CM_RESULT r = PublicLength(object, &needed); r != CM_OK) return r;
  CM_RESULT result = CM_E_BUFFER_TOO_SMALL;
  if (point != nullptr && *pointLength >= needed) {
    result = WritePublic(object, point, needed);
    if (result != CM_OK) return result;
  }
  *pointLength = needed;
  return result;
}

CM_RESULT CM_CALL EcKeyGetPrivateKey(CM_HANDLE key, uint8_t* scalar, uint32_t* scalarLength) {
  KeyObject object;
  if (!OpenKeyObject(key, object) || scalarLength == nullptr) return CM_E_INVALID_ARGUMENT;
  uint32_t needed = 0;
  if (const CM_RESULT r = PrivateLength(object, &needed); r != CM_OK) return r;
  CM_RESULT result = CM_E_BUFFER_TOO_SMALL;
  if (scalar != nullptr && *scalarLength >= needed) {
    result = WritePrivate(object, scalar, needed);
    if (result != CM_OK) return result;
  }
  *scalarLength = needed;
  return result;
}

CM_RESULT CM_CALL EcKeyExport(CM_HANDLE key, uint32_t exportType, uint8_t* container, uint32_t* containerLength) {
  KeyObject object;
  if (!OpenKeyObject(key, object) || containerLength == nullptr) return CM_E_INVALID_ARGUMENT;
  const bool withPublic = exportType == CM_EC_EXPORT_PUBLIC || exportType == CM_EC_EXPORT_PAIR || exportType == 4;
  const bool withPrivate = exportType == CM_EC_EXPORT_PRIVATE || exportType == CM_EC_EXPORT_PAIR || exportType == 4;
  if (!withPublic && !withPrivate) return CM_E_INVALID_ARGUMENT;
  uint32_t publicLength = 0, privateLength = 0;
  if (withPublic) {
    if (const CM_RESULT r = PublicLength(object, &publicLength); r != CM_OK) return r;
  }
  if (withPrivate) {
    if (const CM_RESULT r = PrivateLength(object, &privateLength); r != CM_OK) return r;
  }
  const uint64_t payloadLength = uint64_t{publicLength} + privateLength;
  if (payloadLength + CM_EC_CONTAINER_OVERHEAD > UINT32_MAX) return CM_E_OVERFLOW;
  const auto total = static_cast<uint32_t>(payloadLength + CM_EC_CONTAINER_OVERHEAD);
  if (const CM_RESULT size = core::NegotiateSize(container, containerLength, total); size != CM_OK) return size;

  std::memcpy(container + kPayloadAt + payloadLength, kFooterMagic, sizeof(kFooterMagic));
  std::memset(container, 0, kPayloadAt);
  std::memcpy(container, kHeaderMagic, sizeof(kHeaderMagic));
  core::StoreLittleEndian32(container + offsetof(Header, HeaderSize), CM_EC_CONTAINER_HEADER_SIZE);
  core::StoreLittleEndian32(container + offsetof(Header, Version), CM_EC_CONTAINER_VERSION);
  core::StoreLittleEndian32(container + offsetof(Header, TotalLength), total);
  core::StoreLittleEndian32(container + offsetof(Header, KeyType), CM_EC_KEY_TYPE);
  core::StoreLittleEndian32(container + offsetof(Header, FieldBits), object.curve->fieldBits);
  core::StoreLittleEndian32(container + offsetof(Header, PayloadLength), static_cast<uint32_t>(payloadLength));
  std::memcpy(container + offsetof(Header, Tag), kTag, sizeof(kTag));
  core::StoreLittleEndian32(container + offsetof(Header, Curve), object.curve->id);
  core::StoreLittleEndian32(container + offsetof(Header, PublicLength), publicLength);
  core::StoreLittleEndian32(container + offsetof(Header, PrivateLength), privateLength);
  CM_RESULT result = withPublic ? WritePublic(object, container + kPayloadAt, publicLength) : CM_OK;
  if (result == CM_OK && withPrivate) result = WritePrivate(object, container + kPayloadAt + publicLength, privateLength);
  if (result != CM_OK) {
    core::SecureZero(container, total);  // no half-written container, and no part of a scalar
    return result;
  }
  *containerLength = total;
  return CM_OK;
}

CM_RESULT CM_CALL EcKeyImport(const uint8_t* container, uint32_t containerLength, void* buffer, uint32_t* bufferSize,
                              CM_HANDLE* key) {
  if (container == nullptr || bufferSize == nullptr || containerLength < CM_EC_CONTAINER_OVERHEAD) {
    return CM_E_INVALID_ARGUMENT;
  }
  ContainerParts parts;
  if (!ParseContainer(container, containerLength, parts)) return CM_E_INVALID_ARGUMENT;
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, CM_EC_KEY_SIZE); size != CM_OK) return size;
  if (key == nullptr) return CM_E_INVALID_ARGUMENT;

  LibraryKey* library = NewSealableKey(*parts.curve);
  if (library == nullptr) return CM_E_OUT_OF_MEMORY;
  CM_RESULT result = CM_OK;
  if (!parts.publicPoint.empty()) result = LoadPublicPoint(*library, parts.publicPoint);
  if (result == CM_OK && !parts.privateScalar.empty()) result = LoadPrivateScalar(*library, parts.privateScalar);
  if (result == CM_OK && !parts.publicPoint.empty() && !parts.privateScalar.empty() &&
      parts.publicPoint.size() + parts.privateScalar.size() != parts.payloadLength) {
    result = CM_E_UNEXPECTED;
  }
  // The object's words are written last, the container having been read in full: a failed
  // import leaves them with no reference, and nothing allocated.
  EcKeyObject object{CM_EC_KEY_TYPE, parts.curve->id, 0};
  if (result == CM_OK) {
    object.Key = core::SealCompactReference(library, buffer);
  } else {
    FreeLibraryKey(library);
  }
  WriteKeyObject(buffer, object);
  if (result == CM_OK) *key = buffer;
  return result;
}

CM_RESULT CM_CALL EcdhDerive(CM_HANDLE key, const uint8_t* peerPoint, uint32_t peerPointLength, uint8_t* secret,
                             uint32_t* secretLength) {
  KeyObject object;
  if (!OpenKeyObject(key, object) || secretLength == nullptr) return CM_E_INVALID_ARGUMENT;
  if (const CM_RESULT size = core::NegotiateSize(secret, secretLength, object.curve->length); size != CM_OK) {
    return size;
  }
  if (peerPointLength == 0 || peerPoint == nullptr || object.key == nullptr || *secretLength > INT_MAX) {
    return CM_E_INVALID_ARGUMENT;
  }
  return DeriveSharedSecret(object, {peerPoint, peerPointLength}, secret);
}

CM_RESULT CM_CALL EcKeyDestroy(CM_HANDLE key) {
  if (key == nullptr) return CM_E_INVALID_ARGUMENT;
  // keyType and curve are not checked, so an object can be wiped whatever became of them; the
  // reference is freed only if it opens here. A word that does not (a copy made elsewhere, a
  // damaged word) refers to nothing this call may free, and the object is left as it is.
  const uint64_t reference = ReadKeyObject(key).Key;
  if (reference != 0) {
    auto* library = static_cast<LibraryKey*>(core::OpenCompactReference(reference, key));
    if (library == nullptr) return CM_E_INVALID_ARGUMENT;
    FreeLibraryKey(library);
  }
  core::SecureZero(key, CM_EC_KEY_SIZE);
  return CM_OK;
}

}  // namespace cm::ec
