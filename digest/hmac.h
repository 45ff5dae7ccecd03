// The HMAC construction over the module's digest state records, so that every byte of HMAC
// state lies in the caller's buffer.
#pragma once

#include <cstdint>

#include "digest/digest_table.h"

namespace cm::digest {

inline constexpr uint32_t kHmacMaxKey = 128;  // the largest block size (SHA-384, SHA-512)

struct HmacRecord {
  const DigestAlgorithm* algorithm;
  DigestStateRecord working;
  DigestStateRecord inner;  // state after absorbing key ^ ipad
  DigestStateRecord outer;  // state after absorbing key ^ opad
  uint32_t keyLength;
  uint8_t key[kHmacMaxKey];  // zero-padded; a key longer than the block size is kept as its digest
  uint8_t reserved[4];
};
static_assert(sizeof(HmacRecord) == 288);

// Binds the record to `algorithm` and its three state areas, each `stateAreaSize` bytes,
// laid out inner, outer, working from `stateAreas`.
void HmacBind(HmacRecord& record, const DigestAlgorithm* algorithm, uint8_t* stateAreas, uint32_t stateAreaSize);

// True when the record is bound as HmacBind left it.
bool HmacUsable(const HmacRecord& record, const DigestAlgorithm* algorithm, const uint8_t* stateAreas,
                uint32_t stateAreaSize);

// Starts a message. With a key, installs it first; without one (null), restarts with the key
// already stored. Returns false when a digest step fails.
bool HmacKeySetup(HmacRecord& record, const uint8_t* key, uint32_t keyLength);
// Installs `key` (null with length 0: the empty key) and starts a message, always computing
// the inner and outer states; a newly bound record has none yet.
bool HmacInstallKey(HmacRecord& record, const uint8_t* key, uint32_t keyLength);
bool HmacUpdate(HmacRecord& record, const void* data, size_t length);
// Writes digestSize bytes.
bool HmacFinal(HmacRecord& record, uint8_t* out);
// The HMAC of a message of exactly digestSize bytes (`message` may be `out`) from the inner and
// outer states alone, which it leaves as they are: two compressions, PBKDF2's iteration.
bool HmacOfDigest(const HmacRecord& record, const uint8_t* message, uint8_t* out);
void HmacRelease(HmacRecord& record);

}  // namespace cm::digest
