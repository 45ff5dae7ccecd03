/*
 * Keeps HMAC state as three digest state records bound to consecutive caller-owned areas, plus the
 * stored key. A message runs HmacBind once, then HmacKeySetup or HmacInstallKey, then HmacUpdate
 * calls into the working record, then HmacFinal. Installing a key stores it, absorbs key XOR ipad
 * into inner and key XOR opad into outer, and copies inner into working. Finishing hands the inner
 * digest to the descriptor's afterBlock over the outer state, which only a new key changes.
 */
#include "digest/hmac.h"

#include <cstring>

#include "core/bytes.h"

namespace cm::digest {
namespace {

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

// Initialises `record` and absorbs one block of the stored key XOR pad.
bool AbsorbPaddedKey(HmacRecord& hmac, DigestStateRecord& record, uint8_t pad) {
  // The stored key is zero-padded to the block size, so XOR-ing all blockSize bytes covers key and
  // padding alike. The block array fits the largest block size, 128.
  const uint32_t blockSize = hmac.algorithm->blockSize;
  uint8_t block[kHmacMaxKey];
  for (uint32_t i = 0; i < blockSize; ++i) block[i] = hmac.key[i] ^ pad;
  const bool ok = CM_digestinit(&record, hmac.algorithm) == 1 && record.update(record.stateArea, block, blockSize) == 1;
  core::SecureZero(block, sizeof(block));
  return ok;
}

// Whether `key` is exactly the stored key. Constant time in the key bytes, so the caller cannot
// learn the stored key from how long a re-key takes.
bool IsStoredKey(const HmacRecord& hmac, const uint8_t* key, uint32_t keyLength) {
  // A key longer than the block is stored as its digest, so it never matches here and is always
  // re-installed.
  if (keyLength > hmac.algorithm->blockSize || keyLength != hmac.keyLength) return false;
  return core::ConstantTimeEqual(key, hmac.key, keyLength);
}

bool StoreKey(HmacRecord& hmac, const uint8_t* key, uint32_t keyLength) {
  const DigestAlgorithm* algorithm = hmac.algorithm;
  core::SecureZero(hmac.key, sizeof(hmac.key));
  if (keyLength > algorithm->blockSize) {
    // Working is free to use as scratch here, because HmacInstallKey later overwrites it with a
    // copy of inner.
    DigestStateRecord& scratch = hmac.working;
    if (CM_digestinit(&scratch, algorithm) != 1 || scratch.update(scratch.stateArea, key, keyLength) != 1 ||
        CM_digestfinal(&scratch, hmac.key, &hmac.keyLength) != 1) {
      return false;
    }
  } else {
    // Skipping memcpy for length 0 lets a null empty key through, and the stored key stays all
    // zeros.
    if (keyLength != 0) std::memcpy(hmac.key, key, keyLength);
    hmac.keyLength = keyLength;
  }
  return true;
}

}  // namespace

// Inner starts at stateAreas, outer one stateAreaSize later, and working two later.
void HmacBind(HmacRecord& record, const DigestAlgorithm* algorithm, uint8_t* stateAreas, uint32_t stateAreaSize) {
  record.algorithm = algorithm;
  DigestRecordBind(record.inner, algorithm, stateAreas);
  DigestRecordBind(record.outer, algorithm, stateAreas + stateAreaSize);
  DigestRecordBind(record.working, algorithm, stateAreas + 2 * stateAreaSize);
}

bool HmacUsable(const HmacRecord& record, const DigestAlgorithm* algorithm, const uint8_t* stateAreas,
                uint32_t stateAreaSize) {
  // A keyLength above kHmacMaxKey can only come from a damaged record.
  return record.algorithm == algorithm && DigestRecordUsable(record.inner, algorithm, stateAreas) &&
         DigestRecordUsable(record.outer, algorithm, stateAreas + stateAreaSize) &&
         DigestRecordUsable(record.working, algorithm, stateAreas + 2 * stateAreaSize) &&
         record.keyLength <= kHmacMaxKey;
}

bool HmacInstallKey(HmacRecord& hmac, const uint8_t* key, uint32_t keyLength) {
  // StoreKey must run before the pads are absorbed, and working is copied from inner last because
  // StoreKey may have used it as scratch.
  return StoreKey(hmac, key, keyLength) && AbsorbPaddedKey(hmac, hmac.inner, kInnerPad) &&
         AbsorbPaddedKey(hmac, hmac.outer, kOuterPad) && CM_md_ctx_copy(&hmac.working, &hmac.inner) == 1;
}

bool HmacKeySetup(HmacRecord& hmac, const uint8_t* key, uint32_t keyLength) {
  // The inner and outer states depend on the stored key alone, so restarting with that same
  // key only needs a fresh working state.
  if (key == nullptr || IsStoredKey(hmac, key, keyLength)) return CM_md_ctx_copy(&hmac.working, &hmac.inner) == 1;
  return HmacInstallKey(hmac, key, keyLength);
}

bool HmacUpdate(HmacRecord& hmac, const void* data, size_t length) {
  return hmac.working.update(hmac.working.stateArea, data, length) == 1;
}

// The outer hash over the inner digest: one compression from the stored outer state.
bool OuterHash(const HmacRecord& hmac, const uint8_t* innerDigest, uint8_t* out) {
  const DigestAlgorithm* algorithm = hmac.algorithm;
  // A descriptor without afterBlock cannot finish from a stored state, so the call fails.
  return algorithm->afterBlock != nullptr &&
         algorithm->afterBlock(out, hmac.outer.stateArea, innerDigest, algorithm->digestSize) == 1;
}

bool HmacFinal(HmacRecord& hmac, uint8_t* out) {
  // 64 bytes holds the largest digest, SHA-512's.
  uint8_t innerDigest[64];
  const bool ok = CM_digestfinal(&hmac.working, innerDigest, nullptr) == 1 && OuterHash(hmac, innerDigest, out);
  core::SecureZero(innerDigest, sizeof(innerDigest));
  return ok;
}

bool HmacOfDigest(const HmacRecord& hmac, const uint8_t* message, uint8_t* out) {
  const DigestAlgorithm* algorithm = hmac.algorithm;
  uint8_t innerDigest[64];
  // The inner hash is finished from the stored inner state without changing it, so PBKDF2 can
  // iterate on the same record.
  const bool ok = algorithm->afterBlock != nullptr &&
                  algorithm->afterBlock(innerDigest, hmac.inner.stateArea, message, algorithm->digestSize) == 1 &&
                  OuterHash(hmac, innerDigest, out);
  core::SecureZero(innerDigest, sizeof(innerDigest));
  return ok;
}

void HmacRelease(HmacRecord& hmac) {
  DigestRecordRelease(hmac.working);
  DigestRecordRelease(hmac.inner);
  DigestRecordRelease(hmac.outer);
  // Zeroing the whole record clears the stored key and the descriptor pointer, so HmacUsable fails
  // until the record is bound again.
  core::SecureZero(&hmac, sizeof(hmac));
}

}  // namespace cm::digest
