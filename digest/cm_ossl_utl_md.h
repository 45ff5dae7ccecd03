// The internal digest layer: algorithm descriptors and the 48-byte digest state record that
// binds a descriptor to a state area in the caller's buffer. Digest objects, HMAC, Hash_DRBG
// and RSA all run their hashing through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::digest {

using DigestInitFn = int (*)(void* state);
using DigestUpdateFn = int (*)(void* state, const void* data, size_t length);
using DigestFinalFn = int (*)(uint8_t* out, void* state);

// One constant record per algorithm. Operations return 1 on success, 0 on failure.
struct DigestAlgorithm {
  uint32_t identifier;  // OpenSSL's object number for SHA-1/SHA-2, the module's own for SHA-3
  uint32_t digestSize;
  uint32_t blockSize;   // what HMAC pads its key to (unused for SHA-3)
  uint32_t stateSize;   // bytes of the state area the operations work on
  DigestInitFn init;
  DigestUpdateFn update;
  DigestFinalFn final;
};

// An algorithm the module offers, with the state size its context layouts reserve for it.
struct DigestEntry {
  int32_t family;
  int32_t bits;
  uint32_t expectedStateSize;
  const DigestAlgorithm* algorithm;
};

// Every algorithm the module offers: SHA-1; SHA-224, -256, -384, -512; SHA3-224 to SHA3-512.
extern const DigestEntry kDigestTable[9];

// The entry selected by (family, bits), or null. Inline: it runs on every call that
// validates a handle.
inline const DigestEntry* FindDigest(int32_t family, int32_t bits) {
  int size;  // index among the 224, 256, 384, 512-bit members of SHA-2 and SHA-3
  switch (bits) {
    case 160: return family == CM_DIGEST_FAMILY_SHA1 ? &kDigestTable[0] : nullptr;
    case 224: size = 0; break;
    case 256: size = 1; break;
    case 384: size = 2; break;
    case 512: size = 3; break;
    default: return nullptr;
  }
  switch (family) {
    case CM_DIGEST_FAMILY_SHA2: return &kDigestTable[1 + size];
    case CM_DIGEST_FAMILY_SHA3: return &kDigestTable[5 + size];
    default: return nullptr;
  }
}

// True when the descriptor's own state size fits the size reserved for it (at most 16 bytes
// less, never more).
bool DigestStateSizeFits(const DigestEntry& entry);

inline constexpr uint32_t kStateAreaNotOwned = 0x4;  // the state area is caller memory: never freed

struct DigestStateRecord {
  const DigestAlgorithm* algorithm;
  void* reserved1;
  uint32_t flags;
  void* stateArea;
  void* reserved2;
  DigestUpdateFn update;
};
static_assert(sizeof(DigestStateRecord) == 48);

// Binds `record` to `algorithm` and the state area that follows it in memory.
void DigestRecordBind(DigestStateRecord& record, const DigestAlgorithm* algorithm, void* stateArea);

// True when the record names `algorithm`, its update operation and `stateArea`.
inline bool DigestRecordUsable(const DigestStateRecord& record, const DigestAlgorithm* algorithm, const void* stateArea) {
  return record.algorithm == algorithm && record.update == algorithm->update && record.stateArea == stateArea;
}

// Zeroes the state area and the record.
void DigestRecordRelease(DigestStateRecord& record);

// The largest state area any algorithm uses.
inline constexpr uint32_t kMaxStateAreaSize = 232;

// One digest over the concatenation of `parts` into `out` (digestSize bytes), in a state area
// of its own that is wiped afterwards. False when a digest step fails.
bool DigestParts(const DigestAlgorithm* algorithm, std::initializer_list<core::ByteSpan> parts, uint8_t* out);

}  // namespace cm::digest

// Internal digest layer. Return 1 on success, 0 on failure.
int CM_digestinit(cm::digest::DigestStateRecord* record, const cm::digest::DigestAlgorithm* algorithm);
// Finishes into `out` (digestSize bytes), reports the size through `length` when non-null,
// and zeroes the state area.
int CM_digestfinal(cm::digest::DigestStateRecord* record, uint8_t* out, uint32_t* length);
// Copies the source's algorithm and state bytes; the destination keeps its own state area.
int CM_md_ctx_copy(cm::digest::DigestStateRecord* destination, const cm::digest::DigestStateRecord* source);
