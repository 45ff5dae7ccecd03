// The internal digest layer: algorithm descriptors and the 48-byte digest state record that
// binds a descriptor to a state area in the caller's buffer, and the SHA-1 and SHA-2
// descriptors over OpenSSL's block-level records. Digest objects, HMAC, Hash_DRBG and RSA all
// run their hashing through it; the digest family adds its own SHA-3 (digest/digest_table.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::ossl {

using DigestInitFn = int (*)(void* state);
using DigestUpdateFn = int (*)(void* state, const void* data, size_t length);
using DigestFinalFn = int (*)(uint8_t* out, void* state);
using DigestAfterBlockFn = int (*)(uint8_t* out, const void* state, const uint8_t* message, size_t length);

// One constant record per algorithm. Operations return 1 on success, 0 on failure.
struct DigestAlgorithm {
  uint32_t identifier;  // OpenSSL's object number for SHA-1/SHA-2, the module's own for SHA-3
  uint32_t digestSize;
  uint32_t blockSize;   // what HMAC pads its key to (unused for SHA-3)
  uint32_t stateSize;   // bytes of the state area the operations work on
  DigestInitFn init;
  DigestUpdateFn update;
  DigestFinalFn final;  // leaves the state area zeroed
  // The digest of one block already absorbed into `state` (which it leaves as it is) followed
  // by `message`, short enough that the message and the padding fill one last block: a single
  // compression, the step HMAC's outer hash and PBKDF2's iterations repeat. Null where the
  // algorithm has none (SHA-3); 0 when the state has absorbed anything but one whole block.
  DigestAfterBlockFn afterBlock;
};

// SHA-1 and SHA-2 over OpenSSL's records (SHA_CTX, SHA256_CTX, SHA512_CTX). Each operation
// first checks the counters OpenSSL keeps in the record, which lie in caller memory.
extern const DigestAlgorithm kSha1, kSha224, kSha256, kSha384, kSha512;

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

}  // namespace cm::ossl

// Internal digest layer. Return 1 on success, 0 on failure. Init and final are inline: every
// digest, HMAC and DRBG step runs through them, and they are a few words of work each.
inline int CM_digestinit(cm::ossl::DigestStateRecord* record, const cm::ossl::DigestAlgorithm* algorithm) {
  if (record == nullptr || algorithm == nullptr || record->stateArea == nullptr) return 0;
  record->algorithm = algorithm;
  record->update = algorithm->update;
  return algorithm->init(record->stateArea);
}
// Finishes into `out` (digestSize bytes), reports the size through `length` when non-null;
// the algorithm's final step has zeroed the state area.
inline int CM_digestfinal(cm::ossl::DigestStateRecord* record, uint8_t* out, uint32_t* length) {
  const cm::ossl::DigestAlgorithm* algorithm = record->algorithm;
  const int ok = algorithm->final(out, record->stateArea);
  if (length != nullptr) *length = algorithm->digestSize;
  return ok;
}
// Copies the source's algorithm and state bytes; the destination keeps its own state area.
int CM_md_ctx_copy(cm::ossl::DigestStateRecord* destination, const cm::ossl::DigestStateRecord* source);
