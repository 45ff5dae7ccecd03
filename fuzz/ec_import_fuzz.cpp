// The EC key container and encoded peer points over any bytes, on the three curves. The last
// input byte chooses: bit 0 clear, the rest is a container for EcKeyImport; set, the rest is
// a peer point for EcdhDerive with a fixed key of curve 1 + (byte >> 1) % 3.
//
// A refused import leaves no key reference in the buffer and no handle; an imported key
// answers every query, exports a container that imports again to a key exporting the same
// bytes, and is destroyed. A refused derivation writes nothing to the secret; an accepted
// point gives the same secret as the compressed form of the same point.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/bytes.h"
#include "fuzz/fuzz_support.h"
#include "tests/common/leak_check.h"

namespace {

using namespace ferro_fuzz;

constexpr uint8_t kUntouched = 0xa5;
constexpr uint32_t kCurves[] = {CM_EC_CURVE_SECP192K1, CM_EC_CURVE_SECP224K1, CM_EC_CURVE_SECP384R1};

// A container holding `point` and `scalar` (either may be empty) for `curve`.
Bytes Container(uint32_t curve, const Bytes& point, const Bytes& scalar) {
  const uint32_t payload = Len(point) + Len(scalar);
  Bytes c(payload + CM_EC_CONTAINER_OVERHEAD);
  const uint32_t words[] = {CM_EC_CONTAINER_HEADER_SIZE, CM_EC_CONTAINER_VERSION, Len(c), CM_EC_KEY_TYPE, 0, 0, payload};
  std::memcpy(c.data(), "QXCMASCH", 8);
  for (size_t i = 0; i < std::size(words); ++i) cm::core::StoreLittleEndian32(&c[8 + 4 * i], words[i]);
  std::memcpy(&c[36], "KCE", 4);
  cm::core::StoreLittleEndian32(&c[40], curve);
  cm::core::StoreLittleEndian32(&c[44], Len(point));
  cm::core::StoreLittleEndian32(&c[52], Len(scalar));
  std::copy(point.begin(), point.end(), c.begin() + 56);
  std::copy(scalar.begin(), scalar.end(), c.begin() + 56 + point.size());
  std::memcpy(&c[c.size() - 8], "QXCMASCF", 8);
  return c;
}

// A key object in a block of its own: the block outlives the handle's use.
struct Key {
  Bytes buffer = Bytes(CM_EC_KEY_SIZE, kUntouched);
  CM_HANDLE handle = nullptr;
};

CM_RESULT Import(const Bytes& container, Key& key) {
  uint32_t size = CM_EC_KEY_SIZE;
  return Table().EcKeyImport(Ptr(container), Len(container), key.buffer.data(), &size, &key.handle);
}

// A part through the size query and an exactly sized output; empty when the key lacks it.
template <typename Getter>
Bytes Part(Getter get, CM_HANDLE key, const char* name) {
  uint32_t length = 0;
  const CM_RESULT query = get(key, nullptr, &length);
  Check(query, name);
  if (query != CM_E_BUFFER_TOO_SMALL) return {};
  Bytes part(length);
  Check(get(key, part.data(), &length), name);
  if (length != part.size()) Fail("%s wrote %u bytes of %zu", name, length, part.size());
  return part;
}

Bytes Export(CM_HANDLE key, uint32_t type) {
  uint32_t length = 0;
  const CM_RESULT query = Table().EcKeyExport(key, type, nullptr, &length);
  Check(query, "EcKeyExport");
  if (query != CM_E_BUFFER_TOO_SMALL) return {};
  Bytes container(length);
  const CM_RESULT result = Table().EcKeyExport(key, type, container.data(), &length);
  Check(result, "EcKeyExport");
  if (result != CM_OK) return {};
  return container;
}

// The secret with `point`, in an exactly sized output; empty on a refusal, which must leave
// the output untouched.
Bytes Derive(CM_HANDLE key, const Bytes& point) {
  uint32_t length = 0;
  if (Table().EcdhDerive(key, Ptr(point), Len(point), nullptr, &length) != CM_E_BUFFER_TOO_SMALL) {
    Fail("the EcdhDerive size query was refused");
  }
  Bytes secret(length, kUntouched);
  const CM_RESULT result = Table().EcdhDerive(key, Ptr(point), Len(point), secret.data(), &length);
  Check(result, "EcdhDerive");
  if (result == CM_OK) return secret;
  if (std::any_of(secret.begin(), secret.end(), [](uint8_t b) { return b != kUntouched; })) {
    Fail("a refused derivation wrote to the secret");
  }
  return {};
}

// The fixed key pair of each curve (fuzz_support.h) and its public point.
struct FixedKey {
  Key key;
  Bytes point;
};

FixedKey& Fixed(size_t index) {
  static FixedKey keys[std::size(kCurves)];
  FixedKey& fixed = keys[index];
  if (fixed.key.handle == nullptr) {
    // Kept for the whole process: its reference word is sealed, which the leak check cannot see through.
    ferro_test::LeakCheckPaused pause;
    if (Import(EcPairContainer(kCurves[index]), fixed.key) != CM_OK) Fail("the fixed key does not import");
    fixed.point = Part(Table().EcKeyGetPublicKey, fixed.key.handle, "EcKeyGetPublicKey");
  }
  return fixed;
}

void ImportContainer(const Bytes& container) {
  const ExportTable& t = Table();
  uint32_t size = 0;
  CM_HANDLE handle = nullptr;
  const CM_RESULT query = t.EcKeyImport(Ptr(container), Len(container), nullptr, &size, &handle);
  Check(query, "EcKeyImport size query");
  if (query != CM_E_BUFFER_TOO_SMALL) return;
  if (size != CM_EC_KEY_SIZE) Fail("the size query answered %u", size);

  Key key;
  const CM_RESULT result = Import(container, key);
  Check(result, "EcKeyImport");
  if (result != CM_OK) {
    uint64_t reference;
    std::memcpy(&reference, &key.buffer[8], 8);
    if (reference != 0 && reference != 0xa5a5a5a5a5a5a5a5) Fail("a refused import left a key reference");
    if (key.handle != nullptr) Fail("a refused import wrote a handle");
    return;
  }
  if (key.handle != key.buffer.data()) Fail("the handle is not the buffer");

  uint32_t bits = 0;
  Check(t.EcKeyGetInfo(key.handle, CM_EC_INFO_FIELD_BITS, &bits), "EcKeyGetInfo");
  const Bytes point = Part(t.EcKeyGetPublicKey, key.handle, "EcKeyGetPublicKey");
  const Bytes scalar = Part(t.EcKeyGetPrivateKey, key.handle, "EcKeyGetPrivateKey");
  for (uint32_t type = 0; type <= 5; ++type) Export(key.handle, type);
  const uint32_t curve = cm::core::LoadLittleEndian32(&container[40]);
  Derive(key.handle, Fixed(curve - 1).point);

  // What the key exports imports again, and exports the same bytes.
  const uint32_t type = point.empty() ? CM_EC_EXPORT_PRIVATE : scalar.empty() ? CM_EC_EXPORT_PUBLIC : CM_EC_EXPORT_PAIR;
  const Bytes exported = Export(key.handle, type);
  if (!exported.empty()) {
    Key again;
    const CM_RESULT reimported = Import(exported, again);
    Check(reimported, "EcKeyImport of an export");
    if (reimported != CM_OK) Fail("an exported key does not import: 0x%08x", static_cast<uint32_t>(reimported));
    ExpectEqual(Export(again.handle, type), exported, "container exported again");
    Check(t.EcKeyDestroy(again.handle), "EcKeyDestroy");
  }
  Check(t.EcKeyDestroy(key.handle), "EcKeyDestroy");
}

void DerivePeer(size_t curveIndex, const Bytes& point) {
  const Bytes secret = Derive(Fixed(curveIndex).key.handle, point);
  if (secret.empty()) return;
  // The point as a key of its own gives its compressed form, which must agree.
  Key peer;
  if (Import(Container(kCurves[curveIndex], point, {}), peer) != CM_OK) Fail("a point the derivation took does not import");
  const Bytes compressed = Part(Table().EcKeyGetPublicKey, peer.handle, "EcKeyGetPublicKey");
  ExpectEqual(Derive(Fixed(curveIndex).key.handle, compressed), secret, "secret from the compressed point");
  Check(Table().EcKeyDestroy(peer.handle), "EcKeyDestroy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  const Bytes rest = in.ConsumeRemainingBytes<uint8_t>();
  if ((choice & 1) == 0) {
    ImportContainer(rest);
  } else {
    DerivePeer((choice >> 1) % std::size(kCurves), rest);
  }
  return 0;
}
