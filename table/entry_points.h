// The one list of the module's 61 entry points: the table slot each fills, the guard it runs
// first, and which deliverables offer it. This is the only place that knows every family.
// The user-mode table is filled from it, and so are the driver's two tables: the direct one
// and the one whose entry points return Windows status codes, each a one-line wrapper
// generated over the function it wraps.
#pragma once

#include <cstddef>
#include <cstdint>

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

// What an entry point checks before anything else: nothing (version, information and the
// initialise/release pair), or one of the service guards.
enum class Guard { None, Service, Destroy, Rsa };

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

template <EntryName Name, auto Slot, auto Function, Guard G, uint32_t OfferedBy = kEveryBuild>
struct EntryPoint {
  static constexpr const char* name = Name.text;
  static constexpr auto slot = Slot;  // the member of ExportTable it fills
  static constexpr auto function = Function;
  static constexpr Guard guard = G;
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
using G = Guard;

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

// An entry point as the table holds it: the function itself.
template <auto Function>
struct Direct {
  static constexpr auto entry = Function;
};

// Writes the whole table in slot order for `deliverable`: size, version, every entry point it
// offers (through Adapt<function>::entry), null for the others, and the reserved words. The
// choice is made at compile time, so an image refers to no service it does not offer.
template <Deliverable D, template <auto> class Adapt = Direct>
void FillTable(ExportTable& table) {
  table.Size = CM_EXPORT_TABLE_SIZE;
  table.Version = CM_EXPORT_TABLE_VERSION;
  table.Reserved = 0;
  EntryPoints::ForEach([&](auto entry) {
    using Entry = decltype(entry);
    if constexpr ((Entry::offeredBy & D) != 0) {
      table.*Entry::slot = Adapt<Entry::function>::entry;
    } else {
      table.*Entry::slot = nullptr;
    }
  });
  table.Reserved2 = 0;
}

#ifndef FERRO_KERNEL_BUILD
// The table whose slots hold the entry points themselves. (The driver fills its two tables
// itself, without the curve services.)
void FillExportTable(ExportTable& table, Deliverable deliverable);
#endif

}  // namespace cm::table
