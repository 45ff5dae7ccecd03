// The one list of the module's 61 entry points: the table slot each fills, the guard it runs
// first, and which deliverables offer it. This is the only place that knows every family.
// The user-mode table is filled from it, and so are the driver's two tables: the direct one
// and the one whose entry points return Windows status codes, each a one-line wrapper
// generated over the function it wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/module_info.h"
#include "core/module_state.h"
#include "digest/digest_object.h"
#include "digest/mac_object.h"
#include "ec/ec_key.h"
#include "ferrolib.h"
#include "random/random_object.h"
#include "rsa/rsa_entry.h"
#include "symmetric/cipher_entry.h"

namespace cm::table {

// The deliverables, as bits of an entry's `offeredBy`.
enum Deliverable : uint32_t { kUserMode = 1u << 0, kKernel = 1u << 1 };
inline constexpr uint32_t kEveryBuild = kUserMode | kKernel;

// A name as a template argument, for messages about an entry.
template <size_t N>
struct EntryName {
  char text[N];
  constexpr EntryName(const char (&name)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

template <EntryName Name, auto Slot, auto Function, core::GuardKind G, uint32_t OfferedBy = kEveryBuild>
struct EntryPoint {
  static constexpr const char* name = Name.text;
  static constexpr auto slot = Slot;  // the member of ExportTable it fills
  static constexpr auto function = Function;
  static constexpr core::GuardKind guard = G;
  static constexpr uint32_t offeredBy = OfferedBy;
};

template <typename... Entries>
struct EntryPointList {
  static constexpr size_t size = sizeof...(Entries);
  template <typename Visitor>
  static constexpr void ForEach(Visitor&& visit) {
    (visit(Entries{}), ...);
  }
};

using T = ExportTable;
using G = core::GuardKind;

// RSA key blobs are plain data transforms and run in any allocation mode; the destroy of an
// RSA key keeps the full guard. The EC services exist in the user-mode libraries only.
using EntryPoints = EntryPointList<
    EntryPoint<"ModuleGetVersion", &T::ModuleGetVersion, &core::ModuleGetVersion, G::None>,
    EntryPoint<"ModuleGetInfo", &T::ModuleGetInfo, &core::ModuleGetInfo, G::None>,
    EntryPoint<"ModuleInitialize", &T::ModuleInitialize, &core::ModuleInitialize, G::None>,
    EntryPoint<"ModuleDeinitialize", &T::ModuleDeinitialize, &core::ModuleDeinitialize, G::None>,
    EntryPoint<"ModuleSetAttribute", &T::ModuleSetAttribute, &core::ModuleSetAttribute, G::Service>,
    EntryPoint<"ModuleGetAttribute", &T::ModuleGetAttribute, &core::ModuleGetAttribute, G::Service>,

    EntryPoint<"CipherCreate", &T::CipherCreate, &symmetric::CipherCreate, G::Service>,
    EntryPoint<"CipherDestroy", &T::CipherDestroy, &symmetric::CipherDestroy, G::Destroy>,
    EntryPoint<"CipherClearKey", &T::CipherClearKey, &symmetric::CipherClearKey, G::Service>,
    EntryPoint<"CipherEncrypt", &T::CipherEncrypt, &symmetric::CipherEncrypt, G::Service>,
    EntryPoint<"CipherDecrypt", &T::CipherDecrypt, &symmetric::CipherDecrypt, G::Service>,
    EntryPoint<"CipherSetKey", &T::CipherSetKey, &symmetric::CipherSetKey, G::Service>,
    EntryPoint<"CipherKeyBlobGetInfo", &T::CipherKeyBlobGetInfo, &symmetric::CipherKeyBlobGetInfo, G::Service>,
    EntryPoint<"CipherImportKey", &T::CipherImportKey, &symmetric::CipherImportKey, G::Service>,
    EntryPoint<"CipherExportKey", &T::CipherExportKey, &symmetric::CipherExportKey, G::Service>,
    EntryPoint<"CipherGetKey", &T::CipherGetKey, &symmetric::CipherGetKey, G::Service>,
    EntryPoint<"CipherCompare", &T::CipherCompare, &symmetric::CipherCompare, G::Service>,
    EntryPoint<"CipherGenerateKey", &T::CipherGenerateKey, &symmetric::CipherGenerateKey, G::Service>,
    EntryPoint<"CipherGetInfo", &T::CipherGetInfo, &symmetric::CipherGetInfo, G::Service>,

    EntryPoint<"MacDerivePbkdf2", &T::MacDerivePbkdf2, &digest::MacDerivePbkdf2, G::Service>,
    EntryPoint<"MacCreate", &T::MacCreate, &digest::MacCreate, G::Service>,
    EntryPoint<"MacInit", &T::MacInit, &digest::MacInit, G::Service>,
    EntryPoint<"MacDestroy", &T::MacDestroy, &digest::MacDestroy, G::Destroy>,
    EntryPoint<"MacUpdate", &T::MacUpdate, &digest::MacUpdate, G::Service>,
    EntryPoint<"MacFinal", &T::MacFinal, &digest::MacFinal, G::Service>,
    EntryPoint<"MacGetInfo", &T::MacGetInfo, &digest::MacGetInfo, G::Service>,

    EntryPoint<"DigestCreate", &T::DigestCreate, &digest::DigestCreate, G::Service>,
    EntryPoint<"DigestReset", &T::DigestReset, &digest::DigestReset, G::Service>,
    EntryPoint<"DigestDestroy", &T::DigestDestroy, &digest::DigestDestroy, G::Destroy>,
    EntryPoint<"DigestUpdate", &T::DigestUpdate, &digest::DigestUpdate, G::Service>,
    EntryPoint<"DigestFinal", &T::DigestFinal, &digest::DigestFinal, G::Service>,
    EntryPoint<"DigestGetInfo", &T::DigestGetInfo, &digest::DigestGetInfo, G::Service>,

    EntryPoint<"RandomCreate", &T::RandomCreate, &random::RandomCreate, G::Service>,
    EntryPoint<"RandomGetParameters", &T::RandomGetParameters, &random::RandomGetParameters, G::Service>,
    EntryPoint<"RandomReseed", &T::RandomReseed, &random::RandomReseed, G::Service>,
    EntryPoint<"RandomDestroy", &T::RandomDestroy, &random::RandomDestroy, G::Destroy>,
    EntryPoint<"RandomGenerate", &T::RandomGenerate, &random::RandomGenerate, G::Service>,
    EntryPoint<"RandomGetInfo", &T::RandomGetInfo, &random::RandomGetInfo, G::Service>,

    EntryPoint<"RsaKeyGenerate", &T::RsaKeyGenerate, &rsa::RsaKeyGenerate, G::Rsa>,
    EntryPoint<"RsaKeyImport", &T::RsaKeyImport, &rsa::RsaKeyImport, G::Rsa>,
    EntryPoint<"RsaKeyDestroy", &T::RsaKeyDestroy, &rsa::RsaKeyDestroy, G::Rsa>,
    EntryPoint<"RsaKeyExport", &T::RsaKeyExport, &rsa::RsaKeyExport, G::Rsa>,
    EntryPoint<"RsaEncrypt", &T::RsaEncrypt, &rsa::RsaEncrypt, G::Rsa>,
    EntryPoint<"RsaDecrypt", &T::RsaDecrypt, &rsa::RsaDecrypt, G::Rsa>,
    EntryPoint<"RsaKeyExportContainer", &T::RsaKeyExportContainer, &rsa::RsaKeyExportContainer, G::Rsa>,
    EntryPoint<"RsaKeyImportContainer", &T::RsaKeyImportContainer, &rsa::RsaKeyImportContainer, G::Rsa>,
    EntryPoint<"RsaKeyGetInfo", &T::RsaKeyGetInfo, &rsa::RsaKeyGetInfo, G::Rsa>,
    EntryPoint<"RsaSign", &T::RsaSign, &rsa::RsaSign, G::Rsa>,
    EntryPoint<"RsaVerify", &T::RsaVerify, &rsa::RsaVerify, G::Rsa>,
    EntryPoint<"RsaKeyBlobBuild", &T::RsaKeyBlobBuild, &rsa::RsaKeyBlobBuild, G::Service>,
    EntryPoint<"RsaKeyBlobParse", &T::RsaKeyBlobParse, &rsa::RsaKeyBlobParse, G::Service>,

    EntryPoint<"EcParamsCreate", &T::EcParamsCreate, &ec::EcParamsCreate, G::Service, kUserMode>,
    EntryPoint<"EcKeyGenerate", &T::EcKeyGenerate, &ec::EcKeyGenerate, G::Service, kUserMode>,
    EntryPoint<"EcKeyGetInfo", &T::EcKeyGetInfo, &ec::EcKeyGetInfo, G::Service, kUserMode>,
    EntryPoint<"EcKeyExport", &T::EcKeyExport, &ec::EcKeyExport, G::Service, kUserMode>,
    EntryPoint<"EcKeyImport", &T::EcKeyImport, &ec::EcKeyImport, G::Service, kUserMode>,
    EntryPoint<"EcKeyGetPublicKey", &T::EcKeyGetPublicKey, &ec::EcKeyGetPublicKey, G::Service, kUserMode>,
    EntryPoint<"EcKeyGetPrivateKey", &T::EcKeyGetPrivateKey, &ec::EcKeyGetPrivateKey, G::Service, kUserMode>,
    EntryPoint<"EcdhDerive", &T::EcdhDerive, &ec::EcdhDerive, G::Service, kUserMode>,
    EntryPoint<"EcKeyDestroy", &T::EcKeyDestroy, &ec::EcKeyDestroy, G::Destroy, kUserMode>,
    EntryPoint<"EcParamsDestroy", &T::EcParamsDestroy, &ec::EcParamsDestroy, G::Destroy, kUserMode>>;

static_assert(EntryPoints::size == CM_EXPORT_TABLE_SLOTS);

// An entry point behind the guard the list gives it: the guard runs before the function looks
// at a single argument, so no entry point can forget it or run it late.
template <core::GuardKind Kind, auto Function>
struct Guarded;

template <core::GuardKind Kind, typename... Args, CM_RESULT(CM_CALL* Function)(Args...)>
struct Guarded<Kind, Function> {
  static CM_RESULT CM_CALL Entry(Args... args) {
    if (const CM_RESULT guard = core::ServiceGuard(Kind); guard != CM_OK) return guard;
    return Function(args...);
  }
  static constexpr auto entry = Kind == core::GuardKind::None ? Function : Entry;
};

// An entry point as a table holds it: the guarded function itself.
template <auto Function>
struct Direct {
  static constexpr auto entry = Function;
};

// The table-level initialise and release of slots 24 and 32: a count of their own, so that
// several clients of one process (or of one driver) pair their calls independently and only the
// first initialisation and the last release reach the module. `Lock` is the frame's lock, a
// type with static Acquire() and Release(); the count is one per lock type, shared by every
// table filled with it.
template <typename Lock>
class CountedInitialization {
 public:
  static CM_RESULT CM_CALL Initialize() {
    const Held held;
    CM_RESULT result = CM_OK;
    if (count_ == 0) {
      result = core::ModuleInitialize();
      if (result < 0) return result;
    }
    ++count_;
    return result;
  }

  static CM_RESULT CM_CALL Deinitialize() {
    const Held held;
    if (count_ == 0) return CM_E_NOT_INITIALIZED;
    if (--count_ != 0) return CM_OK;
    const CM_RESULT result = core::ModuleDeinitialize();
    return result < 0 ? result : CM_OK;
  }

 private:
  struct Held {
    Held() { Lock::Acquire(); }
    ~Held() { Lock::Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
  };
  static inline int32_t count_ = 0;  // guarded by Lock
};

// No frame lock: slots 24 and 32 hold the module's own initialise and release (programs that
// use the module without a frame: unit tests, benchmarks, host tools).
struct NoFrame;

// Writes the whole table in slot order for `deliverable`: size, version, every entry point it
// offers behind its guard (through Adapt<entry>::entry), null for the others, and the reserved
// words; with a frame lock, the counted initialise and release in slots 24 and 32. The choice
// is made at compile time, so an image refers to no service it does not offer.
template <Deliverable D, typename FrameLock = NoFrame, template <auto> class Adapt = Direct>
void FillTable(ExportTable& table) {
  table.Size = CM_EXPORT_TABLE_SIZE;
  table.Version = CM_EXPORT_TABLE_VERSION;
  table.Reserved = 0;
  EntryPoints::ForEach([&](auto entry) {
    using Entry = decltype(entry);
    if constexpr ((Entry::offeredBy & D) != 0) {
      table.*Entry::slot = Adapt<Guarded<Entry::guard, Entry::function>::entry>::entry;
    } else {
      table.*Entry::slot = nullptr;
    }
  });
  if constexpr (!std::is_same_v<FrameLock, NoFrame>) {
    table.ModuleInitialize = Adapt<&CountedInitialization<FrameLock>::Initialize>::entry;
    table.ModuleDeinitialize = Adapt<&CountedInitialization<FrameLock>::Deinitialize>::entry;
  }
  table.Reserved2 = 0;
}

#ifndef FERRO_KERNEL_BUILD
// The table of a program without a frame (slots 24 and 32 the module's own functions). (The
// frames fill theirs with FillTable and their lock.)
void FillExportTable(ExportTable& table, Deliverable deliverable);
#endif

}  // namespace cm::table
