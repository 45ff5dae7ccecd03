// CipherImportKey over any bytes, with the size negotiation a client runs: a query, then a
// buffer of exactly the size answered. An imported context must be the one CipherCreate
// builds from the container's words and key, and exporting it again must give back the
// container byte for byte. Its answer agrees with CipherKeyBlobGetInfo's on the same bytes,
// and XTS keys whose halves are equal never get in.
#include <cstring>

#include "core/bytes.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

struct Context {
  Bytes buffer;
  CM_HANDLE handle = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  const Bytes blob(data, data + size);

  uint32_t words[4] = {};
  const CM_RESULT parsed = t.CipherKeyBlobGetInfo(Ptr(blob), Len(blob), &words[0], &words[1], &words[2], &words[3]);
  Check(parsed, "CipherKeyBlobGetInfo");
  const uint32_t algorithm = words[0], mode = words[1], keyBits = words[2], keyLength = words[3];

  // What CipherCreate asks for this container's variant, if it names one.
  uint32_t createSize = 0;
  const CM_RESULT variant = t.CipherCreate(algorithm, mode, keyBits, nullptr, 0, nullptr, &createSize, nullptr);
  Check(variant, "CipherCreate");
  const bool known = parsed == CM_OK && variant == CM_E_BUFFER_TOO_SMALL;

  uint32_t importSize = 0;
  const CM_RESULT query = t.CipherImportKey(Ptr(blob), Len(blob), nullptr, &importSize, nullptr);
  Check(query, "CipherImportKey");
  if (query != CM_E_BUFFER_TOO_SMALL) {
    if (known) Fail("the size query refused a container of a known variant: 0x%08x", static_cast<uint32_t>(query));
    return 0;
  }
  if (!known || importSize != createSize) Fail("the size query answered %u for an unknown variant", importSize);

  Context imported{Bytes(importSize)};
  uint32_t bufferSize = importSize;
  const CM_RESULT result = t.CipherImportKey(Ptr(blob), Len(blob), imported.buffer.data(), &bufferSize, &imported.handle);
  Check(result, "CipherImportKey");

  const uint8_t* key = blob.data() + 36;
  Context created{Bytes(createSize)};
  uint32_t size2 = createSize;
  const CM_RESULT direct = t.CipherCreate(algorithm, mode, keyBits, key, keyLength, created.buffer.data(), &size2,
                                          &created.handle);
  Check(direct, "CipherCreate");
  if (direct != result) {
    Fail("import answered 0x%08x, create with the same words 0x%08x", static_cast<uint32_t>(result),
         static_cast<uint32_t>(direct));
  }
  if (result != CM_OK) return 0;

  if (imported.handle != imported.buffer.data()) Fail("the handle is not the buffer");
  if (mode == CM_CIPHER_MODE_XTS && std::memcmp(key, key + keyLength / 2, keyLength / 2) == 0) {
    Fail("an XTS key with equal halves was imported");
  }
  Check(t.CipherCompare(imported.handle, created.handle), "CipherCompare");
  if (t.CipherCompare(imported.handle, created.handle) != 0) Fail("import and create built different contexts");

  // Export gives the container back, up to its stated length.
  uint32_t exportLength = 0;
  Check(t.CipherExportKey(imported.handle, nullptr, &exportLength), "CipherExportKey");
  Bytes exported(exportLength);
  Check(t.CipherExportKey(imported.handle, exported.data(), &exportLength), "CipherExportKey");
  if (exportLength != keyLength + 44) Fail("export needs %u bytes, the container had %u", exportLength, keyLength + 44);
  ExpectEqual(exported.data(), blob.data(), exportLength, "exported container");

  Check(t.CipherDestroy(imported.handle), "CipherDestroy");
  Check(t.CipherDestroy(created.handle), "CipherDestroy");
  return 0;
}
