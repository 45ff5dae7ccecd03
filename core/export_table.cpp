/*
 * Fills the module's export table, the record of entry points a client calls, and supplies the two
 * entry points that describe the module. FillExportTable writes the header words, then points each
 * slot at the core, cipher, MAC, digest and random implementations. The RSA slots, and the EC
 * slots outside a kernel build, get NotImplemented entries: each runs the service guard of its
 * kind and then answers CM_E_NOT_IMPLEMENTED. A kernel build leaves the EC slots null instead.
 * ModuleGetInfo reads its version through ModuleGetVersion, and neither of the two runs a guard.
 */
#include "core/export_table.h"

#include <cstring>

#include "core/build_config.h"
#include "core/module_state.h"
#include "digest/digest_object.h"
#include "digest/mac_object.h"
#include "random/random_object.h"
#include "symmetric/cipher_entry.h"

namespace cm::core {
namespace {

constexpr char kModuleName[] = "FIPS";

// Entry point for a service this build does not implement yet: it still runs the guard
// first, so callers see the same not-initialised and error-state answers as everywhere.
template <GuardKind Kind, typename Fn>
struct NotImplemented;

template <GuardKind Kind, typename... Args>
struct NotImplemented<Kind, CM_RESULT (*)(Args...)> {
  // Args are deduced from the table's pointer type, so each slot gets an entry with exactly its
  // own signature, and the arguments are never read. For example, before ModuleInitialize a
  // Service entry answers CM_E_NOT_INITIALIZED. Once the module is initialised but in error state,
  // a Service entry answers CM_E_MODULE_ERROR, while a Destroy entry skips that check and answers
  // CM_E_NOT_IMPLEMENTED.
  static CM_RESULT CM_CALL Entry(Args...) {
    const CM_RESULT guard = ServiceGuard(Kind);
    return guard != CM_OK ? guard : CM_E_NOT_IMPLEMENTED;
  }
};

// These variable templates name the entry for a given PFN type. A type that is not a pointer to a
// function returning CM_RESULT matches only the undefined primary template and fails to compile.
template <typename Fn>
constexpr Fn kPending = NotImplemented<GuardKind::Service, Fn>::Entry;
template <typename Fn>
constexpr Fn kPendingDestroy = NotImplemented<GuardKind::Destroy, Fn>::Entry;
template <typename Fn>
constexpr Fn kPendingRsa = NotImplemented<GuardKind::Rsa, Fn>::Entry;

}  // namespace

CM_RESULT CM_CALL ModuleGetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, uint16_t* build) {
  if (major != nullptr) *major = CM_VERSION_MAJOR;
  if (minor != nullptr) *minor = CM_VERSION_MINOR;
  if (patch != nullptr) *patch = CM_VERSION_PATCH;
  if (build != nullptr) *build = kVersionBuild;
  return CM_OK;
}

CM_RESULT CM_CALL ModuleGetInfo(ModuleInfo* info) {
  // A null pointer is rejected before Size is read. Size is the caller's statement of how many
  // bytes it provides.
  if (info == nullptr) return CM_E_INVALID_ARGUMENT;
  const uint32_t size = info->Size;
  if (size < sizeof(ModuleInfo)) return CM_E_BUFFER_TOO_SMALL;
  // Clears the whole caller-declared size, so any bytes beyond ModuleInfo in a larger caller
  // structure also read as zero. Size is written back afterwards because the clear erased it.
  std::memset(info, 0, size);
  info->Size = size;
  info->ModuleType = CM_MODULE_TYPE;
  info->Name = kModuleName;
  uint16_t major, minor, patch, build;
  // With every pointer non-null, this call fills all four values. It always returns CM_OK, so its
  // result is not checked.
  ModuleGetVersion(&major, &minor, &patch, &build);
  info->Major = major;
  info->Minor = minor;
  info->Patch = patch;
  info->Build = build;
  return CM_OK;
}

void FillExportTable(ExportTable& t) {
  t.Size = CM_EXPORT_TABLE_SIZE;
  t.Version = CM_EXPORT_TABLE_VERSION;
  t.Reserved = 0;

  t.ModuleGetVersion = ModuleGetVersion;
  t.ModuleGetInfo = ModuleGetInfo;
  t.ModuleInitialize = ModuleInitialize;
  t.ModuleDeinitialize = ModuleDeinitialize;
  t.ModuleSetAttribute = ModuleSetAttribute;
  t.ModuleGetAttribute = ModuleGetAttribute;

  t.CipherCreate = symmetric::CipherCreate;
  t.CipherDestroy = symmetric::CipherDestroy;
  t.CipherClearKey = symmetric::CipherClearKey;
  t.CipherEncrypt = symmetric::CipherEncrypt;
  t.CipherDecrypt = symmetric::CipherDecrypt;
  t.CipherSetKey = symmetric::CipherSetKey;
  t.CipherKeyBlobGetInfo = symmetric::CipherKeyBlobGetInfo;
  t.CipherImportKey = symmetric::CipherImportKey;
  t.CipherExportKey = symmetric::CipherExportKey;
  t.CipherGetKey = symmetric::CipherGetKey;
  t.CipherCompare = symmetric::CipherCompare;
  t.CipherGenerateKey = symmetric::CipherGenerateKey;
  t.CipherGetInfo = symmetric::CipherGetInfo;

  t.MacDerivePbkdf2 = digest::MacDerivePbkdf2;
  t.MacCreate = digest::MacCreate;
  t.MacInit = digest::MacInit;
  t.MacDestroy = digest::MacDestroy;
  t.MacUpdate = digest::MacUpdate;
  t.MacFinal = digest::MacFinal;
  t.MacGetInfo = digest::MacGetInfo;

  t.DigestCreate = digest::DigestCreate;
  t.DigestReset = digest::DigestReset;
  t.DigestDestroy = digest::DigestDestroy;
  t.DigestUpdate = digest::DigestUpdate;
  t.DigestFinal = digest::DigestFinal;
  t.DigestGetInfo = digest::DigestGetInfo;

  t.RandomCreate = random::RandomCreate;
  t.RandomGetParameters = random::RandomGetParameters;
  t.RandomReseed = random::RandomReseed;
  t.RandomDestroy = random::RandomDestroy;
  t.RandomGenerate = random::RandomGenerate;
  t.RandomGetInfo = random::RandomGetInfo;

  // RSA key blobs are plain data transforms and run in any allocation mode; the destroy of
  // an RSA key keeps the full guard.
  t.RsaKeyGenerate = kPendingRsa<PFN_RsaKeyGenerate>;
  t.RsaKeyImport = kPendingRsa<PFN_RsaKeyImport>;
  t.RsaKeyDestroy = kPendingRsa<PFN_RsaKeyDestroy>;
  t.RsaKeyExport = kPendingRsa<PFN_RsaKeyExport>;
  t.RsaEncrypt = kPendingRsa<PFN_RsaEncrypt>;
  t.RsaDecrypt = kPendingRsa<PFN_RsaDecrypt>;
  t.RsaKeyExportContainer = kPendingRsa<PFN_RsaKeyExportContainer>;
  t.RsaKeyImportContainer = kPendingRsa<PFN_RsaKeyImportContainer>;
  t.RsaKeyGetInfo = kPendingRsa<PFN_RsaKeyGetInfo>;
  t.RsaSign = kPendingRsa<PFN_RsaSign>;
  t.RsaVerify = kPendingRsa<PFN_RsaVerify>;
  t.RsaKeyBlobBuild = kPending<PFN_RsaKeyBlobBuild>;
  t.RsaKeyBlobParse = kPending<PFN_RsaKeyBlobParse>;

  // In a kernel build the EC slots are null rather than pending entries. A caller there finds no
  // EC entry point at all instead of a guarded CM_E_NOT_IMPLEMENTED.
  if constexpr (kKernelBuild) {
    t.EcParamsCreate = nullptr;
    t.EcKeyGenerate = nullptr;
    t.EcKeyGetInfo = nullptr;
    t.EcKeyExport = nullptr;
    t.EcKeyImport = nullptr;
    t.EcKeyGetPublicKey = nullptr;
    t.EcKeyGetPrivateKey = nullptr;
    t.EcdhDerive = nullptr;
    t.EcKeyDestroy = nullptr;
    t.EcParamsDestroy = nullptr;
  } else {
    t.EcParamsCreate = kPending<PFN_EcParamsCreate>;
    t.EcKeyGenerate = kPending<PFN_EcKeyGenerate>;
    t.EcKeyGetInfo = kPending<PFN_EcKeyGetInfo>;
    t.EcKeyExport = kPending<PFN_EcKeyExport>;
    t.EcKeyImport = kPending<PFN_EcKeyImport>;
    t.EcKeyGetPublicKey = kPending<PFN_EcKeyGetPublicKey>;
    t.EcKeyGetPrivateKey = kPending<PFN_EcKeyGetPrivateKey>;
    t.EcdhDerive = kPending<PFN_EcdhDerive>;
    t.EcKeyDestroy = kPendingDestroy<PFN_EcKeyDestroy>;
    t.EcParamsDestroy = kPendingDestroy<PFN_EcParamsDestroy>;
  }
  t.Reserved2 = 0;
}

}  // namespace cm::core
