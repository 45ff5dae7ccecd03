// Every slot of the export table as a callable with all-zero arguments (null pointers, zero
// lengths and selectors), tagged with the guard it must run first. Tests use it to prove
// the guard on every service slot without restating each signature.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ferrolib.h"

namespace ferro_test {

enum class SlotKind {
  Service,  // full guard: not initialised, then error state
  Destroy,  // not-initialised check only, so objects can be wiped in the error state
  Rsa,      // full guard, then the allocation mode
};

struct ServiceSlot {
  std::string name;
  SlotKind kind;
  bool present;
  std::function<CM_RESULT()> callWithZeros;
};

template <typename... Args>
ServiceSlot MakeSlot(const char* name, SlotKind kind, CM_RESULT (*fn)(Args...)) {
  return {name, kind, fn != nullptr, [fn] { return fn(Args{}...); }};
}

// Every slot that runs the service guard: all but ModuleGetVersion, ModuleGetInfo,
// ModuleInitialize and ModuleDeinitialize.
inline std::vector<ServiceSlot> ServiceSlots(const ExportTable& t) {
  using K = SlotKind;
#define FERRO_SLOT(name, kind) MakeSlot(#name, kind, t.name)
  return {
      FERRO_SLOT(ModuleSetAttribute, K::Service),  FERRO_SLOT(ModuleGetAttribute, K::Service),
      FERRO_SLOT(CipherCreate, K::Service),        FERRO_SLOT(CipherDestroy, K::Destroy),
      FERRO_SLOT(CipherClearKey, K::Service),      FERRO_SLOT(CipherEncrypt, K::Service),
      FERRO_SLOT(CipherDecrypt, K::Service),       FERRO_SLOT(CipherSetKey, K::Service),
      FERRO_SLOT(CipherKeyBlobGetInfo, K::Service), FERRO_SLOT(CipherImportKey, K::Service),
      FERRO_SLOT(CipherExportKey, K::Service),     FERRO_SLOT(CipherGetKey, K::Service),
      FERRO_SLOT(CipherCompare, K::Service),       FERRO_SLOT(CipherGenerateKey, K::Service),
      FERRO_SLOT(CipherGetInfo, K::Service),       FERRO_SLOT(MacDerivePbkdf2, K::Service),
      FERRO_SLOT(MacCreate, K::Service),           FERRO_SLOT(MacInit, K::Service),
      FERRO_SLOT(MacDestroy, K::Destroy),          FERRO_SLOT(MacUpdate, K::Service),
      FERRO_SLOT(MacFinal, K::Service),            FERRO_SLOT(MacGetInfo, K::Service),
      FERRO_SLOT(DigestCreate, K::Service),        FERRO_SLOT(DigestReset, K::Service),
      FERRO_SLOT(DigestDestroy, K::Destroy),       FERRO_SLOT(DigestUpdate, K::Service),
      FERRO_SLOT(DigestFinal, K::Service),         FERRO_SLOT(DigestGetInfo, K::Service),
      FERRO_SLOT(RandomCreate, K::Service),        FERRO_SLOT(RandomGetParameters, K::Service),
      FERRO_SLOT(RandomReseed, K::Service),        FERRO_SLOT(RandomDestroy, K::Destroy),
      FERRO_SLOT(RandomGenerate, K::Service),      FERRO_SLOT(RandomGetInfo, K::Service),
      FERRO_SLOT(RsaKeyGenerate, K::Rsa),          FERRO_SLOT(RsaKeyImport, K::Rsa),
      FERRO_SLOT(RsaKeyDestroy, K::Rsa),           FERRO_SLOT(RsaKeyExport, K::Rsa),
      FERRO_SLOT(RsaEncrypt, K::Rsa),              FERRO_SLOT(RsaDecrypt, K::Rsa),
      FERRO_SLOT(RsaKeyExportContainer, K::Rsa),   FERRO_SLOT(RsaKeyImportContainer, K::Rsa),
      FERRO_SLOT(RsaKeyGetInfo, K::Rsa),           FERRO_SLOT(RsaSign, K::Rsa),
      FERRO_SLOT(RsaVerify, K::Rsa),               FERRO_SLOT(RsaKeyBlobBuild, K::Service),
      FERRO_SLOT(RsaKeyBlobParse, K::Service),     FERRO_SLOT(EcParamsCreate, K::Service),
      FERRO_SLOT(EcKeyGenerate, K::Service),       FERRO_SLOT(EcKeyGetInfo, K::Service),
      FERRO_SLOT(EcKeyExport, K::Service),         FERRO_SLOT(EcKeyImport, K::Service),
      FERRO_SLOT(EcKeyGetPublicKey, K::Service),   FERRO_SLOT(EcKeyGetPrivateKey, K::Service),
      FERRO_SLOT(EcdhDerive, K::Service),          FERRO_SLOT(EcKeyDestroy, K::Destroy),
      FERRO_SLOT(EcParamsDestroy, K::Destroy),
  };
#undef FERRO_SLOT
}

// The 61 slot addresses as raw words, in table order.
inline std::vector<const void*> SlotAddresses(const ExportTable& t) {
  std::vector<const void*> slots(CM_EXPORT_TABLE_SLOTS);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&t);
  for (unsigned i = 0; i < CM_EXPORT_TABLE_SLOTS; ++i) {
    std::memcpy(&slots[i], bytes + 8 + 8 * i, sizeof(void*));
  }
  return slots;
}

}  // namespace ferro_test
