#include "fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/module_state.h"
#include "table/entry_points.h"
#include "ossl/cm_ossl_cpu.h"

namespace ferro_fuzz {
namespace {

constexpr CM_RESULT kResultWords[] = {
    CM_OK,
    CM_S_FALSE,
    CM_E_UNEXPECTED,
    CM_E_OUT_OF_MEMORY,
    CM_E_NOT_SUPPORTED,
    CM_E_NOT_IMPLEMENTED,
    CM_E_BUFFER_TOO_SMALL,
    CM_E_ACCESS_DENIED,
    CM_E_INVALID_ARGUMENT,
    CM_E_MISMATCH,
    CM_E_FAILED,
    CM_E_NOT_FOUND,
    CM_E_INVALID_SIGNATURE,
    CM_E_OVERFLOW,
    CM_E_DATA_TOO_LONG,
    CM_E_INVALID_STATE,
    CM_E_NOT_INITIALIZED,
    CM_E_RESOURCES_RESTRICTED,
    CM_E_MODULE_ERROR,
    CM_E_ENTROPY_REPEATED,
    CM_E_REQUEST_TOO_LARGE,
    CM_E_ENTROPY_TOO_SHORT,
    CM_E_ENTROPY_TOO_LONG,
    CM_E_NONCE_TOO_SHORT,
    CM_E_NONCE_TOO_LONG,
    CM_E_PERSONALIZATION_TOO_LONG,
    CM_E_ADDITIONAL_INPUT_TOO_LONG,
    CM_E_RESEED_REQUIRED,
};

}  // namespace

const ExportTable& Table() {
  static const ExportTable table = [] {
    ExportTable t{};
    cm::table::FillExportTable(t, cm::table::kUserMode);
    // As the libraries' start-up does, before any client can call.
    cm::ossl::ModuleDetectProcessor();
    if (t.ModuleInitialize() != CM_OK) Fail("the module does not initialise");
    return t;
  }();
  return table;
}

void AllowRsa() {
  static const bool allowed = Table().ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE) == CM_OK;
  if (!allowed) Fail("the RSA allocation mode cannot be set");
}

namespace {

// The generator the fixed keys draw from, created on first use and kept.
CM_HANDLE KeyGenerator() {
  static Bytes buffer;
  static const CM_HANDLE handle = [] {
    const ExportTable& t = Table();
    const Bytes entropy = Pattern(32, 13), nonce = Pattern(16, 14);
    uint32_t size = 0;
    t.RandomCreate(CM_DRBG_HASH_SHA2, 256, entropy.data(), 32, nonce.data(), 16, nullptr, 0, nullptr, &size, nullptr);
    buffer.resize(size);
    CM_HANDLE h = nullptr;
    if (t.RandomCreate(CM_DRBG_HASH_SHA2, 256, entropy.data(), 32, nonce.data(), 16, nullptr, 0, buffer.data(), &size,
                       &h) != CM_OK) {
      Fail("the key generator cannot be created");
    }
    return h;
  }();
  return handle;
}

}  // namespace

const Bytes& EcPairContainer(uint32_t curve) {
  static std::map<uint32_t, Bytes> containers;
  Bytes& container = containers[curve];
  if (!container.empty()) return container;
  const ExportTable& t = Table();
  uint8_t params[CM_EC_PARAMS_SIZE], key[CM_EC_KEY_SIZE];
  CM_HANDLE paramsHandle = nullptr, keyHandle = nullptr;
  uint32_t size = sizeof(params), keySize = sizeof(key), length = 0;
  if (t.EcParamsCreate(CM_EC_KEY_TYPE, curve, params, &size, &paramsHandle) != CM_OK ||
      t.EcKeyGenerate(paramsHandle, KeyGenerator(), key, &keySize, &keyHandle) != CM_OK ||
      t.EcKeyExport(keyHandle, CM_EC_EXPORT_PAIR, nullptr, &length) != CM_E_BUFFER_TOO_SMALL) {
    Fail("no key pair on curve %u", curve);
  }
  container.resize(length);
  if (t.EcKeyExport(keyHandle, CM_EC_EXPORT_PAIR, container.data(), &length) != CM_OK ||
      t.EcKeyDestroy(keyHandle) != CM_OK) {
    Fail("the key pair on curve %u cannot be exported", curve);
  }
  return container;
}

const Bytes& RsaKeyPairBlob(uint32_t bits) {
  static std::map<uint32_t, Bytes> blobs;
  Bytes& blob = blobs[bits];
  if (!blob.empty()) return blob;
  AllowRsa();
  uint32_t length = 0;
  if (Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, KeyGenerator(), nullptr, &length) != CM_E_BUFFER_TOO_SMALL) {
    Fail("no size for a %u-bit RSA key", bits);
  }
  blob.resize(length);
  if (Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, bits, 65537, KeyGenerator(), blob.data(), &length) != CM_OK) {
    Fail("no %u-bit RSA key", bits);
  }
  blob.resize(length);
  return blob;
}

void Fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("\nferro fuzz finding: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::abort();
}

void Check(CM_RESULT result, const char* call) {
  bool known = false;
  for (const CM_RESULT word : kResultWords) known = known || word == result;
  if (!known) Fail("%s answered 0x%08x, which is no result word", call, static_cast<uint32_t>(result));
  if (cm::core::ModuleIsInErrorState()) Fail("%s took the module into its error state", call);
}

void ExpectEqual(const uint8_t* ours, const uint8_t* reference, size_t length, const char* what) {
  for (size_t i = 0; i < length; ++i) {
    if (ours[i] != reference[i]) Fail("%s: byte %zu of %zu differs from OpenSSL", what, i, length);
  }
}

std::vector<size_t> Split(FuzzedDataProvider& in, size_t length, size_t maxParts, size_t granularity) {
  std::vector<size_t> parts;
  size_t left = length;
  while (left != 0 && parts.size() + 1 < maxParts && in.ConsumeBool()) {
    size_t part = in.ConsumeIntegralInRange<size_t>(0, left);
    part -= part % granularity;
    parts.push_back(part);
    left -= part;
  }
  parts.push_back(left);
  return parts;
}

}  // namespace ferro_fuzz
