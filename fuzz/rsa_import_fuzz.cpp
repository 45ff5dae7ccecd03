// The RSA key blob and key container over any bytes. The last input byte chooses the shape
// (bit 0: container) and the default padding; the rest is the blob or the container.
//
// RsaKeyBlobParse must point only into the bytes it was given, and RsaKeyBlobBuild over what
// it found must give the blob back. Import runs the size negotiation a client runs; a refusal
// leaves the buffer as it was or all zero and writes no handle. An imported key exports
// exactly the numbers the blob holds (each at its minimal length), answers its information
// queries, runs a public and a private operation when it is small, and is destroyed, so that
// nothing it allocated outlives the input.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "core/bytes.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

constexpr uint8_t kUntouched = 0xa5;
constexpr uint32_t kContainerHeader = 36;
constexpr uint32_t kBlobHeader = 56;
constexpr uint32_t kLargestOperated = 1024;  // bits: larger keys only import, export and answer

Bytes StripLeadingZeros(const uint8_t* data, uint32_t length) {
  while (length != 0 && *data == 0) ++data, --length;
  return Bytes(data, data + length);
}

// The blob's components as RsaKeyBlobParse finds them; empty when it refuses. Rebuilding the
// blob from them must give back its bytes (with the length word the builder writes).
bool ParseAndRebuild(const ExportTable& t, const Bytes& blob, RsaKeyComponents& components) {
  const ByteBlob in{const_cast<uint8_t*>(Ptr(blob)), Len(blob)};
  const CM_RESULT parsed = t.RsaKeyBlobParse(&in, &components);
  Check(parsed, "RsaKeyBlobParse");
  if (parsed != CM_OK) return false;
  uint64_t total = kBlobHeader;
  for (const ByteBlob& c : components.Component) {
    if (c.Length == 0) continue;
    if (c.Data < blob.data() || c.Length > blob.size() || c.Data - blob.data() > static_cast<ptrdiff_t>(blob.size() - c.Length)) {
      Fail("a parsed component points outside the blob");
    }
    total += c.Length;
  }
  uint32_t needed = 0;
  const ByteBlob none{nullptr, 0};
  if (t.RsaKeyBlobBuild(&components, &none, &needed) != CM_E_BUFFER_TOO_SMALL || needed != total) {
    Fail("the build size query disagrees with the parsed lengths");
  }
  Bytes rebuilt(total);
  const ByteBlob out{rebuilt.data(), Len(rebuilt)};
  Check(t.RsaKeyBlobBuild(&components, &out, nullptr), "RsaKeyBlobBuild");
  Bytes expected(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(total));
  cm::core::StoreLittleEndian32(expected.data() + 12, static_cast<uint32_t>(total - 16));
  ExpectEqual(rebuilt, expected, "rebuilt blob");
  return true;
}

// What a client does with a key it has: exports, queries, a public and a private operation.
void UseKey(const ExportTable& t, CM_HANDLE key, const RsaKeyComponents* parsed) {
  for (uint32_t type = CM_RSA_EXPORT_PUBLIC; type <= CM_RSA_EXPORT_CRT; ++type) {
    uint32_t length = 0;
    Check(t.RsaKeyExport(key, type, nullptr, &length), "RsaKeyExport");
    Bytes blob(length);
    const CM_RESULT exported = t.RsaKeyExport(key, type, blob.data(), &length);
    Check(exported, "RsaKeyExport");
    uint32_t containerLength = 0;
    Check(t.RsaKeyExportContainer(key, type, nullptr, &containerLength), "RsaKeyExportContainer");
    Bytes container(containerLength);
    Check(t.RsaKeyExportContainer(key, type, container.data(), &containerLength), "RsaKeyExportContainer");
    if (exported != CM_OK || type != CM_RSA_EXPORT_CRT || parsed == nullptr) continue;
    // Every number as the blob held it, without its leading zeros.
    RsaKeyComponents written{};
    const ByteBlob in{blob.data(), length};
    if (t.RsaKeyBlobParse(&in, &written) != CM_OK) Fail("an exported blob does not parse");
    for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
      const ByteBlob& a = parsed->Component[i];
      const ByteBlob& b = written.Component[i];
      const Bytes ours = StripLeadingZeros(b.Data, b.Length);
      if (ours.size() != b.Length) Fail("component %d exported with a leading zero", i);
      ExpectEqual(ours, StripLeadingZeros(a.Data, a.Length), "exported component");
    }
  }
  int32_t value = 0;
  for (uint32_t selector = 0; selector <= 5; ++selector) {
    for (uint32_t padding = 0; padding <= 7; ++padding) Check(t.RsaKeyGetInfo(key, padding, selector, &value), "RsaKeyGetInfo");
  }
  if (t.RsaKeyGetInfo(key, 0, CM_RSA_INFO_MODULUS_BITS, &value) != CM_OK || value > static_cast<int32_t>(kLargestOperated)) {
    return;
  }
  const uint32_t k = (static_cast<uint32_t>(value) + 7) / 8;
  Bytes message = Pattern(k, 1);
  if (!message.empty()) message[0] = 0;
  Bytes cipher(k), plain(k);
  uint32_t cipherLength = k, seedLength = 0, plainLength = k;
  Check(t.RsaEncrypt(key, CM_RSA_PAD_NONE, Ptr(message), Len(message), nullptr, &seedLength, cipher.data(), &cipherLength),
        "RsaEncrypt");
  Check(t.RsaDecrypt(key, CM_RSA_PAD_NONE, Ptr(message), Len(message), plain.data(), &plainLength), "RsaDecrypt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AllowRsa();
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  const bool asContainer = (choice & 1) != 0;
  const uint32_t padding = choice >> 1 & 7;
  const Bytes input = in.ConsumeRemainingBytes<uint8_t>();

  // The blob the import reads: the whole input, or what the container's words say it holds.
  Bytes blob = input;
  if (asContainer) {
    blob.clear();
    if (input.size() >= kContainerHeader + 8) {
      const uint32_t length = cm::core::LoadBigEndian32(&input[32]);
      if (length <= input.size() - kContainerHeader) blob.assign(input.begin() + kContainerHeader, input.begin() + kContainerHeader + length);
    }
  }
  RsaKeyComponents components{};
  const bool parsed = !blob.empty() && ParseAndRebuild(t, blob, components);

  // The size query, then an exactly sized buffer.
  const auto bufferSize = std::make_unique<uint32_t>(0);
  const auto handle = std::make_unique<CM_HANDLE>(nullptr);
  auto import = [&](void* buffer) {
    return asContainer ? t.RsaKeyImportContainer(Ptr(input), Len(input), buffer, bufferSize.get(), handle.get())
                       : t.RsaKeyImport(CM_RSA_KEY_TYPE, padding, Ptr(input), Len(input), buffer, bufferSize.get(),
                                        handle.get());
  };
  const CM_RESULT query = import(nullptr);
  Check(query, "RSA key import size query");
  if (query != CM_E_BUFFER_TOO_SMALL) {
    if (*handle != nullptr) Fail("a refused size query wrote a handle");
    return 0;
  }
  if (*bufferSize != CM_RSA_KEY_OBJECT_SIZE) Fail("the size query answered %u", *bufferSize);
  Bytes object(CM_RSA_KEY_OBJECT_SIZE, kUntouched);
  const CM_RESULT result = import(object.data());
  Check(result, "RSA key import");
  if (result != CM_OK) {
    const bool untouched = std::all_of(object.begin(), object.end(), [](uint8_t b) { return b == kUntouched; });
    const bool zero = std::all_of(object.begin(), object.end(), [](uint8_t b) { return b == 0; });
    if (!untouched && !zero) Fail("a refused import left a partial key object");
    if (*handle != nullptr) Fail("a refused import wrote a handle");
    return 0;
  }
  if (*handle != object.data() || *bufferSize != CM_RSA_KEY_OBJECT_SIZE) Fail("an import answered a wrong handle or size");
  // Parse looks at the blob's remaining-length word where import does not: it may refuse a
  // blob that imports, but then only for that word.
  const uint32_t remaining = cm::core::LoadLittleEndian32(&blob[12]);
  if (!parsed && uint64_t{remaining} + 16 <= blob.size()) Fail("an imported blob does not parse");
  UseKey(t, *handle, parsed ? &components : nullptr);
  Check(t.RsaKeyDestroy(*handle), "RsaKeyDestroy");
  if (t.RsaKeyDestroy(*handle) != CM_E_INVALID_ARGUMENT) Fail("a destroyed key was destroyed again");
  return 0;
}
