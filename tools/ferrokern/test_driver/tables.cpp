// Export tables with canned answers, handed out under the service name fktest_tables, so that
// ferrokern.exe's table run is proved before the real module exists. They know one digest
// (SHA-256 of "abc") and one encryption (FIPS-197's AES-128 example) by heart and answer
// anything else with a failure; the status table differs from the direct one in its codes only.
#include "kernel/ddk.h"

#include "ferrolib.h"
#include "tools/ferrokern/table_requests.h"

namespace {

using ferrokern::tables::kAbcDigest;
using ferrokern::tables::kAesCiphertext;
using ferrokern::tables::kAesKey;
using ferrokern::tables::kAesPlaintext;

constexpr ULONG kObjectSize = 64;

// The object in the caller's buffer: whether it saw exactly what it knows the answer to.
struct CannedObject {
  ULONG known;
};

template <bool kStatusCodes>
struct Canned {
  static CM_RESULT Result(CM_RESULT word, NTSTATUS status) { return kStatusCodes ? status : word; }
  static CM_RESULT TooSmall() { return Result(CM_E_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL); }
  static CM_RESULT Invalid() { return Result(CM_E_INVALID_ARGUMENT, STATUS_INVALID_PARAMETER); }

  static CM_RESULT Initialize() { return CM_OK; }

  static CM_RESULT DigestCreate(int32_t family, int32_t bits, void* buffer, uint32_t* size, CM_HANDLE* digest) {
    if (family != CM_DIGEST_FAMILY_SHA2 || bits != 256 || size == nullptr) return Invalid();
    if (buffer == nullptr || *size < kObjectSize) {
      *size = kObjectSize;
      return TooSmall();
    }
    static_cast<CannedObject*>(buffer)->known = 0;
    *digest = buffer;
    return CM_OK;
  }
  static CM_RESULT DigestUpdate(CM_HANDLE digest, const void* data, uint32_t length) {
    static_cast<CannedObject*>(digest)->known = length == 3 && RtlCompareMemory(data, "abc", 3) == 3;
    return CM_OK;
  }
  static CM_RESULT DigestFinal(CM_HANDLE digest, uint8_t* out, int32_t length) {
    if (!static_cast<CannedObject*>(digest)->known || length != 32) return Invalid();
    RtlCopyMemory(out, kAbcDigest, sizeof(kAbcDigest));
    return CM_OK;
  }
  static CM_RESULT Destroy(CM_HANDLE object) {
    RtlZeroMemory(object, kObjectSize);
    return CM_OK;
  }

  static CM_RESULT CipherCreate(uint32_t algorithm, uint32_t mode, uint32_t keyBits, const uint8_t* key,
                                uint32_t keyLength, void* buffer, uint32_t* size, CM_HANDLE* cipher) {
    if (algorithm != CM_CIPHER_ALG_AES || mode != CM_CIPHER_MODE_ECB || keyBits != 128 || size == nullptr) {
      return Invalid();
    }
    if (buffer == nullptr || *size < kObjectSize) {
      *size = kObjectSize;
      return TooSmall();
    }
    static_cast<CannedObject*>(buffer)->known = keyLength == 16 && RtlCompareMemory(key, kAesKey, 16) == 16;
    *cipher = buffer;
    return CM_OK;
  }
  static CM_RESULT CipherEncrypt(CM_HANDLE cipher, const uint8_t* in, uint32_t inLength, const uint8_t*, uint32_t,
                                 uint8_t* out, uint32_t* outLength) {
    if (!static_cast<CannedObject*>(cipher)->known || inLength != 16 || *outLength < 16 ||
        RtlCompareMemory(in, kAesPlaintext, 16) != 16) {
      return Invalid();
    }
    RtlCopyMemory(out, kAesCiphertext, 16);
    *outLength = 16;
    return CM_OK;
  }

  static ExportTable Table() {
    ExportTable table = {};
    table.Size = CM_EXPORT_TABLE_SIZE;
    table.Version = CM_EXPORT_TABLE_VERSION;
    table.ModuleInitialize = &Initialize;
    table.ModuleDeinitialize = &Initialize;
    table.DigestCreate = &DigestCreate;
    table.DigestUpdate = &DigestUpdate;
    table.DigestFinal = &DigestFinal;
    table.DigestDestroy = &Destroy;
    table.CipherCreate = &CipherCreate;
    table.CipherEncrypt = &CipherEncrypt;
    table.CipherDestroy = &Destroy;
    return table;
  }
};

ExportTable g_statusTable;
ExportTable g_directTable;

}  // namespace

void FktFillTables() {
  g_statusTable = Canned<true>::Table();
  g_directTable = Canned<false>::Table();
}

const ExportTable* FktTable(ULONG code) {
  if (code == ferrokern::tables::kGetStatusTable) return &g_statusTable;
  if (code == ferrokern::tables::kGetDirectTable) return &g_directTable;
  return nullptr;
}
