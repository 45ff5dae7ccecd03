/*
 * Runs the generators whose mechanisms the DRBG_MECHANISM tables supply, keeping the variant table
 * and every step that does not depend on the mechanism. DrbgInit ties a state to a table variant
 * and its working memory; DrbgInstantiate, DrbgReseed and DrbgGenerate check status and lengths
 * and then call through the mechanism's function pointers. Before a mechanism call that changes
 * key material, status is set to kStatusError, so a failure part way leaves the state unusable
 * until it is instantiated again. DrbgOutput runs the continuous output test on the blocks a
 * mechanism produces. DrbgStateUsable checks a state read back from caller memory before any of
 * this trusts it.
 */
#include "random/drbg.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/bytes.h"
#include "core/module_state.h"
#include "digest/hmac.h"
#include "random/drbg_kat.h"

namespace cm::random {
namespace {

constexpr uint32_t kCap = kDrbgInputCap;

// Working memory padded so that an instance (header, state, memory, trailer) is a multiple
// of 8 bytes: the state behind an operational context's scratch area stays aligned.
constexpr uint32_t Padded(uint32_t bytes) { return bytes + 4; }
// One digest state record plus the variant's state area for Hash_DRBG; HMAC_DRBG needs one HMAC
// record plus three state areas.
constexpr uint32_t HashMemory(uint32_t stateArea) { return Padded(sizeof(digest::DigestStateRecord) + stateArea); }
constexpr uint32_t HmacMemory(uint32_t stateArea) { return Padded(sizeof(digest::HmacRecord) + 3 * stateArea); }

// Hash_DRBG seed lengths are 55 or 111 bytes and HMAC_DRBG has none. CTR_DRBG without the
// derivation function takes entropy of exactly seed length (32 or 48) and a nonce bound of 0, so
// DrbgInstantiate refuses any nonce. Its only working memory is the 4 bytes of padding.
constexpr DrbgVariant kVariants[] = {
    // type, size, mechanism, digest family, state area, key, strength, block, seed,
    // entropy min/max, nonce min/max, personalisation max, additional input max, memory
    {CM_DRBG_HASH_SHA1, 160, &kHashDrbg, CM_DIGEST_FAMILY_SHA1, 104, 0, 128, 20, 55, 16, kCap, 8, kCap, kCap, kCap, HashMemory(104)},
    {CM_DRBG_HASH_SHA2, 224, &kHashDrbg, CM_DIGEST_FAMILY_SHA2, 120, 0, 192, 28, 55, 24, kCap, 12, kCap, kCap, kCap, HashMemory(120)},
    {CM_DRBG_HASH_SHA2, 256, &kHashDrbg, CM_DIGEST_FAMILY_SHA2, 120, 0, 256, 32, 55, 32, kCap, 16, kCap, kCap, kCap, HashMemory(120)},
    {CM_DRBG_HASH_SHA2, 384, &kHashDrbg, CM_DIGEST_FAMILY_SHA2, 224, 0, 256, 48, 111, 32, kCap, 16, kCap, kCap, kCap, HashMemory(224)},
    {CM_DRBG_HASH_SHA2, 512, &kHashDrbg, CM_DIGEST_FAMILY_SHA2, 224, 0, 256, 64, 111, 32, kCap, 16, kCap, kCap, kCap, HashMemory(224)},
    {CM_DRBG_HMAC_SHA1, 160, &kHmacDrbg, CM_DIGEST_FAMILY_SHA1, 104, 0, 128, 20, 0, 16, kCap, 8, kCap, kCap, kCap, HmacMemory(104)},
    {CM_DRBG_HMAC_SHA2, 224, &kHmacDrbg, CM_DIGEST_FAMILY_SHA2, 120, 0, 192, 28, 0, 24, kCap, 12, kCap, kCap, kCap, HmacMemory(120)},
    {CM_DRBG_HMAC_SHA2, 256, &kHmacDrbg, CM_DIGEST_FAMILY_SHA2, 120, 0, 256, 32, 0, 32, kCap, 16, kCap, kCap, kCap, HmacMemory(120)},
    {CM_DRBG_HMAC_SHA2, 384, &kHmacDrbg, CM_DIGEST_FAMILY_SHA2, 224, 0, 256, 48, 0, 32, kCap, 16, kCap, kCap, kCap, HmacMemory(224)},
    {CM_DRBG_HMAC_SHA2, 512, &kHmacDrbg, CM_DIGEST_FAMILY_SHA2, 224, 0, 256, 64, 0, 32, kCap, 16, kCap, kCap, kCap, HmacMemory(224)},
    {CM_DRBG_CTR_AES, 128, &kCtrDrbg, 0, 0, 16, 128, 16, 32, 32, 32, 0, 0, 32, 32, Padded(0)},
    {CM_DRBG_CTR_AES, 256, &kCtrDrbg, 0, 0, 32, 256, 16, 48, 48, 48, 0, 0, 48, 48, Padded(0)},
    {CM_DRBG_CTR_AES_DF, 128, &kCtrDrbg, 0, 0, 16, 128, 16, 32, 16, kCap, 8, kCap, kCap, kCap, Padded(0)},
    {CM_DRBG_CTR_AES_DF, 256, &kCtrDrbg, 0, 0, 32, 256, 16, 48, 32, kCap, 16, kCap, kCap, kCap, Padded(0)},
};

// A context adds its 48-byte header and 4-byte trailer to an instance. Every test-form
// context must be a multiple of 8 bytes and fit the known-answer tests' workspace.
constexpr bool AllContextsFit() {
  for (const DrbgVariant& v : kVariants) {
    // A full context is the instance plus the 48-byte header and the 4-byte trailer. A table entry
    // that breaks 8-byte alignment or outgrows the known-answer workspace makes the static_assert
    // below fail at compile time.
    const uint32_t context = DrbgInstanceBytes(v) + 48 + 4;
    if (context % 8 != 0 || context > kDrbgKatWorkspaceSize) return false;
  }
  return true;
}
static_assert(AllContextsFit());

}  // namespace

// Returns the address of the table entry itself; DrbgStateUsable relies on comparing that address
// with the pointer stored in the state.
const DrbgVariant* FindDrbgVariant(uint32_t type, uint32_t size) {
  for (const DrbgVariant& variant : kVariants) {
    if (variant.type == type && variant.size == size) return &variant;
  }
  return nullptr;
}

const digest::DigestEntry* DrbgDigest(const DrbgState& state) {
  // The variant's size column doubles as the digest output size in bits passed to the digest
  // lookup.
  return digest::FindDigest(state.variant->digestFamily, static_cast<int32_t>(state.variant->size));
}

bool DrbgStateUsable(const DrbgState& state, uint32_t type, uint32_t size, bool testForm, const uint8_t* memory) {
  // Addresses are compared before anything is read through them.
  const DrbgVariant* variant = FindDrbgVariant(type, size);
  if (variant == nullptr || state.variant != variant || state.workingMemory != memory ||
      state.mechanism != variant->mechanism) {
    return false;
  }
  // The expected flags come from the form and type alone: the DF flag belongs exactly to
  // CTR_AES_DF.
  const uint32_t flags = (testForm ? CM_DRBG_FLAG_TEST : 0) | (type == CM_DRBG_CTR_AES_DF ? CM_DRBG_FLAG_USE_DF : 0);
  if (state.flags != flags || state.blockLength != variant->blockLength || state.seedLength != variant->seedLength ||
      state.entropyBlockLength != variant->blockLength || state.lastBlockValid > 1) {
    return false;
  }
  // The counters only ever run from 0 up to their intervals (the health counter stays at its
  // interval after a failed health test); outside that range a damaged state could put off
  // its health test or overflow a counter.
  if (state.status < kUninstantiated || state.status > kStatusError || state.healthCounter < 0 ||
      state.healthCounter > kDrbgHealthInterval || state.reseedCounter > kDrbgReseedInterval) {
    return false;
  }
  // The mechanism's own records are checked only after the words above have proved in range.
  return variant->mechanism->usable(state);
}

size_t DrbgOutput::BlocksLeft() const {
  const size_t block = state_.blockLength;
  // Rounds the undelivered bytes up to whole blocks. Example: block 16, length 40, nothing
  // delivered gives (40+15)/16 = 3.
  const size_t left = (length_ - delivered_ + block - 1) / block;
  // A fresh operational instance adds one block for the withheld reference, so the example above
  // asks for 4.
  return left + (!DrbgIsTestForm(state_) && state_.lastBlockValid == 0 ? 1 : 0);
}

bool DrbgOutput::Take(const uint8_t* blocks, size_t count) {
  const size_t blockLength = state_.blockLength;
  if (!DrbgIsTestForm(state_) && count != 0) {
    // The instance's first block ever becomes the reference and is not delivered; if it was the
    // only block passed, nothing more is done.
    if (state_.lastBlockValid == 0) {
      std::memcpy(state_.lastBlock, blocks, blockLength);
      state_.lastBlockValid = 1;
      blocks += blockLength;
      if (--count == 0) return true;
    }
    // Each block against its predecessor, in constant time: the reference block is never
    // delivered (the first one of an instance) or delivered only in part (the last one of a
    // request that ends inside a block), so an early-exit comparison would time secret bytes.
    const uint8_t* previous = state_.lastBlock;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* block = blocks + i * blockLength;
      if (core::ConstantTimeEqual(block, previous, blockLength)) {
        core::ModuleEnterErrorState();
        return false;
      }
      previous = block;
    }
    // The last compared block becomes the reference for the next Take or the next request.
    std::memcpy(state_.lastBlock, previous, blockLength);
  }
  // Caps the final block at the bytes still owed. Example: three 16-byte blocks against 40
  // requested deliver 40. The test form skips the comparison and copies straight away.
  const size_t n = std::min(count * blockLength, length_ - delivered_);
  std::memcpy(out_ + delivered_, blocks, n);
  delivered_ += n;
  return true;
}

CM_RESULT DrbgInit(DrbgState& state, const DrbgVariant& variant, uint32_t flags, uint8_t* memory, size_t memorySize) {
  // Clears the whole state, so an earlier key or reference block can never survive into the new
  // setup.
  core::SecureZero(&state, sizeof(state));
  // The CTR value, the AES key length in bits; digest variants overwrite it below with the digest
  // identifier.
  state.primitive = static_cast<int32_t>(variant.keyLength * 8);
  state.flags = flags & (CM_DRBG_FLAG_USE_DF | CM_DRBG_FLAG_TEST);
  if (variant.type == CM_DRBG_CTR_AES_DF) state.flags |= CM_DRBG_FLAG_USE_DF;
  state.status = kUninstantiated;
  state.healthCounter = 0;
  state.healthInterval = kDrbgHealthInterval;
  state.strength = variant.strength;
  state.blockLength = variant.blockLength;
  state.maxRequest = kDrbgMaxRequest;
  state.minEntropy = variant.minEntropy;
  state.maxEntropy = variant.maxEntropy;
  state.minNonce = variant.minNonce;
  state.maxNonce = variant.maxNonce;
  state.maxPersonalization = variant.maxPersonalization;
  state.maxAdditionalInput = variant.maxAdditionalInput;
  state.reseedInterval = kDrbgReseedInterval;
  state.seedLength = variant.seedLength;
  state.mechanism = variant.mechanism;
  state.variant = &variant;
  // The limits are already filled in when bad memory is refused; status stays uninstantiated and
  // workingMemory stays null.
  if (memory == nullptr || memorySize < variant.workingMemorySize) return CM_E_INVALID_ARGUMENT;
  state.workingMemory = memory;
  if (variant.digestFamily != 0) {
    const digest::DigestEntry* entry = digest::FindDigest(variant.digestFamily, static_cast<int32_t>(variant.size));
    // The area the table reserves has to match the digest's own state size, or the working memory
    // would be laid out wrong.
    if (entry == nullptr || entry->expectedStateSize != variant.stateAreaSize || !digest::DigestStateSizeFits(*entry)) {
      return CM_E_UNEXPECTED;
    }
    state.primitive = static_cast<int32_t>(entry->algorithm->identifier);
  }
  if (!variant.mechanism->bind(state, memory)) return CM_E_FAILED;
  // The entropy block length is set only after bind succeeds, which a later DrbgStateUsable check
  // requires.
  state.entropyBlockLength = state.blockLength;
  return CM_OK;
}

size_t DrbgCallerMinEntropy(const DrbgState& state) {
  // Example: Hash_DRBG SHA-256 needs 32 bytes in the test form and 32 + 32 = 64 in the operational
  // form.
  return state.variant->minEntropy + (DrbgIsTestForm(state) ? 0 : state.variant->blockLength);
}

size_t DrbgCallerMaxEntropy(const DrbgState& state) {
  // Without the cap, kCap plus a block would exceed the common input limit.
  return std::min<size_t>(state.variant->maxEntropy + (DrbgIsTestForm(state) ? 0 : state.variant->blockLength),
                          kDrbgInputCap);
}

CM_RESULT DrbgPrepareEntropy(const DrbgState& state, const uint8_t* input, size_t length, DrbgInput& entropy) {
  if (length < DrbgCallerMinEntropy(state)) return CM_E_ENTROPY_TOO_SHORT;
  if (length > DrbgCallerMaxEntropy(state)) return CM_E_ENTROPY_TOO_LONG;
  // Every variant has a nonzero minimum, so a null pointer with length 0 is already refused as too
  // short above.
  if (input == nullptr) return CM_E_INVALID_ARGUMENT;  // every variant needs some entropy
  if (DrbgIsTestForm(state)) {
    entropy = {input, length};
    return CM_OK;
  }
  // A source stuck on one value shows as equal neighbouring blocks. The partial tail is
  // held against the same number of leading bytes of the last whole block.
  const size_t block = state.variant->blockLength;
  const size_t whole = length / block;
  for (size_t i = 1; i < whole; ++i) {
    if (core::ConstantTimeEqual(input + (i - 1) * block, input + i * block, block)) return CM_E_ENTROPY_REPEATED;
  }
  const size_t tail = length % block;
  // Example: block 32, length 72. Blocks 0 and 1 are compared, then the 8 tail bytes at 64 against
  // the first 8 bytes of block 1.
  if (tail != 0 && core::ConstantTimeEqual(input + (whole - 1) * block, input + whole * block, tail)) return CM_E_ENTROPY_REPEATED;
  // The leading block serves only as the reference for the comparison; the mechanism gets bytes 32
  // to 71 (40 bytes) in the example.
  entropy = {input + block, length - block};
  return CM_OK;
}

CM_RESULT DrbgInstantiate(DrbgState& state, const uint8_t* entropy, size_t entropyLength, const uint8_t* nonce,
                          size_t nonceLength, const uint8_t* personalization, size_t personalizationLength) {
  if (state.status != kUninstantiated) return CM_E_INVALID_STATE;
  const DrbgVariant& variant = *state.variant;
  if (personalizationLength > variant.maxPersonalization) return CM_E_PERSONALIZATION_TOO_LONG;
  // A maximum nonce of 0 marks a variant that takes no nonce.
  if (variant.maxNonce != 0) {
    if (nonceLength < variant.minNonce) return CM_E_NONCE_TOO_SHORT;
    if (nonceLength > variant.maxNonce) return CM_E_NONCE_TOO_LONG;
  } else if (nonceLength != 0) {
    return CM_E_NONCE_TOO_LONG;
  }
  DrbgInput seed{};
  if (const CM_RESULT r = DrbgPrepareEntropy(state, entropy, entropyLength, seed); r != CM_OK) return r;
  // If the mechanism fails, the state stays in kStatusError, and DrbgGenerate then answers
  // CM_E_INVALID_STATE.
  state.status = kStatusError;
  if (!state.mechanism->instantiate(state, seed, {nonce, nonceLength}, {personalization, personalizationLength})) {
    return CM_E_FAILED;
  }
  state.status = kReady;
  state.reseedCounter = 1;
  return CM_OK;
}

CM_RESULT DrbgReseed(DrbgState& state, const uint8_t* entropy, size_t entropyLength, const uint8_t* additional,
                     size_t additionalLength) {
  if ((additional == nullptr && additionalLength != 0) || (entropy == nullptr && entropyLength != 0) ||
      (state.status != kReady && state.status != kReseedRequired)) {
    return CM_E_INVALID_ARGUMENT;
  }
  if (additionalLength > state.variant->maxAdditionalInput) return CM_E_ADDITIONAL_INPUT_TOO_LONG;
  DrbgInput seed{};
  if (const CM_RESULT r = DrbgPrepareEntropy(state, entropy, entropyLength, seed); r != CM_OK) return r;
  state.status = kStatusError;
  if (!state.mechanism->reseed(state, seed, {additional, additionalLength})) return CM_E_FAILED;
  state.status = kReady;
  state.reseedCounter = 1;
  return CM_OK;
}

CM_RESULT DrbgGenerate(DrbgState& state, int32_t requestedStrength, const uint8_t* additional, size_t additionalLength,
                       size_t outLength, uint8_t* out, uint32_t* remaining) {
  if (additional == nullptr && additionalLength != 0) return CM_E_INVALID_ARGUMENT;
  // Status is tested before the lengths, so an exhausted instance reports CM_E_RESEED_REQUIRED
  // whatever the request.
  if (state.status == kReseedRequired) return CM_E_RESEED_REQUIRED;
  if (state.status != kReady) return CM_E_INVALID_STATE;
  if (outLength > kDrbgMaxRequest) return CM_E_REQUEST_TOO_LARGE;
  if (additionalLength > state.variant->maxAdditionalInput) return CM_E_ADDITIONAL_INPUT_TOO_LONG;
  if (requestedStrength > state.variant->strength) return CM_E_INVALID_ARGUMENT;

  DrbgOutput output(state, out, outLength);
  if (!state.mechanism->generate(state, {additional, additionalLength}, output)) {
    state.status = kStatusError;
    // CM_E_MODULE_ERROR when Take found a repeated block and put the module into its error state.
    return core::ModuleIsInErrorState() ? CM_E_MODULE_ERROR : CM_E_FAILED;
  }
  uint32_t left = 0;
  // Instantiate and reseed leave the counter at 1. Each successful generate adds one, so after
  // 2^24 − 1 requests it equals the interval, left is 0, and the next generate needs a reseed.
  if (state.reseedCounter < kDrbgReseedInterval) {
    ++state.reseedCounter;
    left = kDrbgReseedInterval - state.reseedCounter;
  }
  if (left == 0) state.status = kReseedRequired;
  // A caller can pass null for remaining when it doesn't need the count.
  if (remaining != nullptr) *remaining = left;
  return CM_OK;
}

void DrbgUninstantiate(DrbgState& state) {
  // Skips the mechanism hook when no mechanism is set.
  if (state.mechanism != nullptr) state.mechanism->uninstantiate(state);
  core::SecureZero(&state.mech, sizeof(state.mech));
  core::SecureZero(state.lastBlock, sizeof(state.lastBlock));
  // Clearing the flag means the next instantiation withholds a fresh reference block. The variant,
  // limits and working memory stay bound, so the state can be instantiated again without DrbgInit.
  state.lastBlockValid = 0;
  state.status = kUninstantiated;
}

}  // namespace cm::random
