#include "digest/mac_object.h"

#include <algorithm>
#include <cstring>

#include "core/context_buffer.h"
#include "core/module_state.h"
#include "digest/absorb_state.h"
#include "digest/hmac.h"

namespace cm::digest {
namespace {

using core::FourCc;

struct MacContextHeader {
  static constexpr uint32_t kHeaderTag = FourCc("HCAM");
  static constexpr uint32_t kTrailerTag = FourCc("FCAM");
  static constexpr uint32_t kStates = kAbsorbStates;
  static uint32_t ExpectedSize(const MacContextHeader& header);

  uint32_t headerTag;
  uint32_t headerLength;
  int32_t family;
  int32_t variant;
  uint32_t reserved;
  int32_t bits;
  uint32_t totalSize;
  uint32_t state;
  HmacRecord* inner;
  uint32_t* trailer;
};
static_assert(sizeof(MacContextHeader) == 48);

constexpr uint32_t kContextOverhead = sizeof(MacContextHeader) + sizeof(HmacRecord) + sizeof(uint32_t);
static_assert(kContextOverhead == 340);

// HMAC runs over SHA-1 and SHA-2 only, variant 0.
inline const DigestEntry* FindMac(int32_t family, int32_t variant, int32_t bits) {
  if (variant != 0 || (family != CM_DIGEST_FAMILY_SHA1 && family != CM_DIGEST_FAMILY_SHA2)) return nullptr;
  return FindDigest(family, bits);
}

uint32_t MacContextHeader::ExpectedSize(const MacContextHeader& header) {
  const DigestEntry* entry = FindMac(header.family, header.variant, header.bits);
  return entry != nullptr ? 3 * entry->expectedStateSize + kContextOverhead : 0;
}

uint8_t* StateAreasOf(HmacRecord* record) { return reinterpret_cast<uint8_t*>(record + 1); }

// ContextValidate (whose size check already names an HMAC the module offers) plus the HMAC
// record bound to that digest and to its own three state areas.
MacContextHeader* Validate(CM_HANDLE handle) {
  MacContextHeader* header = core::ContextValidate<MacContextHeader>(handle);
  if (header == nullptr) return nullptr;
  const DigestEntry* entry = FindMac(header->family, header->variant, header->bits);
  if (!HmacUsable(*header->inner, entry->algorithm, StateAreasOf(header->inner), entry->expectedStateSize)) {
    return nullptr;
  }
  return header;
}

}  // namespace

CM_RESULT CM_CALL MacCreate(int32_t family, int32_t variant, int32_t bits, const void* key, int32_t keyLength,
                            void* buffer, uint32_t* bufferSize, CM_HANDLE* mac) {
  const DigestEntry* entry = FindMac(family, variant, bits);
  if (entry == nullptr || bufferSize == nullptr) return CM_E_INVALID_ARGUMENT;
  const uint32_t stateAreaSize = entry->expectedStateSize;
  const uint32_t required = 3 * stateAreaSize + kContextOverhead;
  if (const CM_RESULT size = core::NegotiateSize(buffer, bufferSize, required); size != CM_OK) return size;
  if (mac == nullptr || (key == nullptr && keyLength != 0) || keyLength < 0) return CM_E_INVALID_ARGUMENT;
  auto* header = core::ContextBegin<MacContextHeader>(buffer, required);

  auto* record = core::ContextInner<HmacRecord>(header);
  HmacBind(*record, entry->algorithm, StateAreasOf(record), stateAreaSize);
  if (!HmacInstallKey(*record, static_cast<const uint8_t*>(key), static_cast<uint32_t>(keyLength))) return CM_E_FAILED;

  header->family = family;
  header->variant = variant;
  header->bits = bits;
  header->state = kFresh;
  core::ContextSeal(header, required, record);
  *bufferSize = required;
  *mac = buffer;
  return CM_OK;
}

CM_RESULT CM_CALL MacInit(CM_HANDLE mac, const void* key, int32_t keyLength) {
  MacContextHeader* header = Validate(mac);
  if (header == nullptr || (key == nullptr && keyLength != 0) || keyLength < 0) return CM_E_INVALID_ARGUMENT;
  const bool ok = HmacKeySetup(*header->inner, static_cast<const uint8_t*>(key), static_cast<uint32_t>(keyLength));
  header->state = kFresh;
  return ok ? CM_OK : CM_E_FAILED;
}

CM_RESULT CM_CALL MacDestroy(CM_HANDLE mac) {
  MacContextHeader* header = Validate(mac);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  HmacRelease(*header->inner);
  core::ContextWipe(header);
  return CM_OK;
}

CM_RESULT CM_CALL MacUpdate(CM_HANDLE mac, const void* data, uint32_t length) {
  MacContextHeader* header = Validate(mac);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  return AbsorbUpdate(*header, data, length, [&] { return HmacUpdate(*header->inner, data, length); });
}

CM_RESULT CM_CALL MacFinal(CM_HANDLE mac, uint8_t* out, int32_t outLength) {
  MacContextHeader* header = Validate(mac);
  if (header == nullptr || out == nullptr) return CM_E_INVALID_ARGUMENT;
  if (int64_t{outLength} * 8 != header->bits) return CM_E_INVALID_ARGUMENT;
  if (!AcceptsInput(header->state)) return CM_E_INVALID_STATE;
  if (!HmacFinal(*header->inner, out)) return CM_E_FAILED;
  header->state = kFinished;
  return CM_OK;
}

CM_RESULT CM_CALL MacGetInfo(CM_HANDLE mac, int32_t kind, uint32_t* value) {
  const MacContextHeader* header = Validate(mac);
  if (header == nullptr || value == nullptr) return CM_E_INVALID_ARGUMENT;
  switch (kind) {
    case CM_MAC_INFO_FAMILY: *value = static_cast<uint32_t>(header->family); return CM_OK;
    case CM_MAC_INFO_VARIANT: *value = static_cast<uint32_t>(header->variant); return CM_OK;
    case CM_MAC_INFO_BITS: *value = static_cast<uint32_t>(header->bits); return CM_OK;
    default: return CM_E_INVALID_ARGUMENT;
  }
}

// PBKDF2 (SP 800-132) with HMAC keyed by the password as PRF. The object is keyed with the
// password once, before any output is written, and every later PRF call runs from the key it
// holds, which gives the same states as re-keying: output that overlaps the password cannot
// change the key half-way. The first call of each output block goes through the MAC entry
// points; the iterations after it, each an HMAC of the previous digest, run from the object's
// inner and outer states (two compressions each). Every PRF call first sees the module's state,
// as a client's calls would (a long derivation still running when another thread's generator
// fails its health test stops there), and the object as each entry point would validate it.
CM_RESULT CM_CALL MacDerivePbkdf2(CM_HANDLE mac, const char* password, int32_t passwordLength, const void* salt,
                                  int32_t saltLength, int32_t iterations, uint8_t* out, int32_t outLength) {
  if (mac == nullptr || out == nullptr || (password == nullptr && passwordLength != 0) ||
      (salt == nullptr && saltLength != 0) || iterations == 0 || outLength == 0) {
    return CM_E_INVALID_ARGUMENT;
  }
  uint32_t family = 0, bits = 0;
  if (const CM_RESULT r = MacGetInfo(mac, CM_MAC_INFO_FAMILY, &family); r != CM_OK) return r;
  if (family != CM_DIGEST_FAMILY_SHA1 && family != CM_DIGEST_FAMILY_SHA2) return CM_E_INVALID_ARGUMENT;
  if (const CM_RESULT r = MacGetInfo(mac, CM_MAC_INFO_BITS, &bits); r != CM_OK) return r;
  const int32_t hLength = static_cast<int32_t>(bits / 8);
  if (passwordLength < 0 || saltLength < 0 || iterations < 0 || outLength < 0) return CM_E_INVALID_ARGUMENT;

  // The empty password stands for an absent one: the PRF key is never the object's old key.
  static constexpr char kEmpty[1] = {};
  bool ok = MacInit(mac, password != nullptr ? password : kEmpty, passwordLength) == CM_OK;
  const auto guard = [] { return core::ServiceGuard(core::GuardKind::Service) == CM_OK; };
  uint8_t u[64];
  for (uint32_t block = 1; ok && outLength > 0; ++block) {
    const int32_t n = std::min(hLength, outLength);
    uint8_t counter[4];
    core::StoreBigEndian32(counter, block);
    ok = guard() && MacInit(mac, nullptr, 0) == CM_OK &&
         (saltLength == 0 || MacUpdate(mac, salt, static_cast<uint32_t>(saltLength)) == CM_OK) &&
         MacUpdate(mac, counter, sizeof(counter)) == CM_OK && MacFinal(mac, u, hLength) == CM_OK;
    if (ok) std::copy(u, u + n, out);
    for (int32_t j = 2; ok && j <= iterations; ++j) {
      const MacContextHeader* header = guard() ? Validate(mac) : nullptr;
      ok = header != nullptr && static_cast<uint32_t>(header->bits) == bits && HmacOfDigest(*header->inner, u, u);
      if (ok) core::XorInto(out, u, static_cast<size_t>(n));
    }
    out += n;
    outLength -= n;
  }
  core::SecureZero(u, sizeof(u));
  return ok ? CM_OK : CM_E_FAILED;
}

}  // namespace cm::digest
