/*
 * Builds and drives the module's random bit generators inside caller-supplied buffers, each
 * holding a header, the generator state with its working memory, and a trailer word. RandomCreate
 * and RandomCreateTestInstance check pointers, then BuildContext sizes the buffer, runs a health
 * test in the operational form, instantiates the state and seals the header; the handle returned
 * is the buffer itself. Every later call first passes the handle through Validate. Operational
 * generators rerun the health test before each reseed and every kDrbgHealthInterval generates,
 * sharing healthCounter in the state; any health failure puts the whole module in its error state.
 */
#include "random/random_object.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/context_buffer.h"
#include "core/module_state.h"
#include "random/drbg_kat.h"

namespace cm::random {
namespace {

using core::FourCc;

// The generator header: tags, header size, type, size, total size, scratch size, then the
// addresses of the scratch area (null in the test form), the state and the trailer.
struct RandomContextHeader {
  static constexpr uint32_t kHeaderTag = FourCc("HCNR");
  static constexpr uint32_t kTrailerTag = FourCc("FCNR");
  // One instance size for the test form, two for the operational form (scratch area first).
  static uint32_t ExpectedSize(const RandomContextHeader& header);

  uint32_t headerTag;
  uint32_t headerLength;
  uint32_t type;
  uint32_t size;
  uint32_t totalSize;
  // Zero in the test form; in the operational form it must equal one instance size, which
  // ExpectedSize requires.
  uint32_t scratchSize;
  uint8_t* scratch;
  DrbgState* inner;
  uint32_t* trailer;

  // An operational context keeps its scratch area between the header and the state.
  static size_t InnerOffset(const RandomContextHeader& header) { return sizeof(RandomContextHeader) + header.scratchSize; }
};
// Six 32-bit fields plus three pointers make 24 + 24 bytes, so this holds only where pointers take
// 8 bytes.
static_assert(sizeof(RandomContextHeader) == 48);

// Each instance costs the header plus the trailer word on top of the generator's own bytes.
constexpr uint32_t kInstanceOverhead = sizeof(RandomContextHeader) + sizeof(uint32_t);

// The variant's working memory starts right after the DrbgState struct, inside the same buffer.
uint8_t* WorkingMemoryOf(DrbgState* state) { return reinterpret_cast<uint8_t*>(state + 1); }

// Any mismatch yields 0. Example: with an instance size of 600, scratchSize 0 gives 600,
// scratchSize 600 gives 1200, and scratchSize 300 gives 0.
uint32_t RandomContextHeader::ExpectedSize(const RandomContextHeader& header) {
  const DrbgVariant* variant = FindDrbgVariant(header.type, header.size);
  if (variant == nullptr) return 0;
  const uint32_t instance = RandomInstanceSize(*variant);
  if (header.scratchSize == 0) return instance;
  return header.scratchSize == instance ? 2 * instance : 0;
}

// ContextValidate plus the generator family's own checks: the scratch area lies where the
// form puts it, and the state is one the module built here for the header's (type, size) and
// form. A damaged state is refused here, before it can reach a health test or a continuous
// test, whose failure would stop the whole module.
RandomContextHeader* Validate(CM_HANDLE handle) {
  RandomContextHeader* header = core::ContextValidate<RandomContextHeader>(handle);
  if (header == nullptr) return nullptr;
  // The form is read from scratchSize and DrbgStateUsable gets the matching test flag, so a header
  // claiming one form over a state built for the other is refused.
  const bool operational = header->scratchSize != 0;
  // An operational scratch area starts right after the header.
  const uint8_t* expectedScratch = operational ? reinterpret_cast<const uint8_t*>(header + 1) : nullptr;
  if (header->scratch != expectedScratch ||
      !DrbgStateUsable(*header->inner, header->type, header->size, !operational, WorkingMemoryOf(header->inner))) {
    return nullptr;
  }
  return header;
}

// The health test of an operational generator, in its scratch area. Any failure takes the
// whole module into the error state.
CM_RESULT HealthTest(uint32_t type, uint32_t size, uint8_t* scratch, uint32_t scratchSize) {
  // The test gets only the scratch area, never the generator's own state.
  if (DrbgHealthTest(type, size, {scratch, scratchSize}) == CM_OK) return CM_OK;
  core::ModuleEnterErrorState();
  return CM_E_MODULE_ERROR;
}

// RandomCreate after the guard and the pointer checks.
CM_RESULT BuildContext(uint32_t type, uint32_t size, bool operational, const uint8_t* entropy,
                       uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength, const uint8_t* pers,
                       uint32_t persLength, void* buffer, uint32_t* bufferSize, CM_HANDLE* drbg) {
  const DrbgVariant* variant = FindDrbgVariant(type, size);
  // An unknown (type, size) pair is refused before any buffer check.
  if (variant == nullptr) return CM_E_NOT_IMPLEMENTED;
  const uint32_t instanceSize = RandomInstanceSize(*variant);
  // Operational layout is header, scratch of one instance size, then state, working memory and
  // trailer, exactly two instance sizes; a 600-byte instance needs 1200.
  const uint32_t required = operational ? 2 * instanceSize : instanceSize;
  if (const CM_RESULT r = core::NegotiateSize(buffer, bufferSize, required); r != CM_OK) return r;
  // Checked only once NegotiateSize has accepted the buffer.
  if (drbg == nullptr) return CM_E_INVALID_ARGUMENT;

  auto* header = core::ContextBegin<RandomContextHeader>(buffer, required);
  uint8_t* scratch = operational ? core::ContextInner<uint8_t>(header) : nullptr;
  if (operational) {
    // The health test runs before instantiation, so a failing operational generator is never built
    // and the module enters its error state.
    if (const CM_RESULT r = HealthTest(type, size, scratch, instanceSize); r != CM_OK) return r;
  }
  // In the operational form the state sits past the whole scratch area; in the test form right
  // after the header.
  auto* state = core::ContextInner<DrbgState>(header, sizeof(RandomContextHeader) + (operational ? instanceSize : 0));
  // Only the test form carries CM_DRBG_FLAG_TEST, which later decides whether health tests run.
  CM_RESULT r = DrbgInit(*state, *variant, operational ? 0 : CM_DRBG_FLAG_TEST, WorkingMemoryOf(state),
                         variant->workingMemorySize);
  if (r == CM_OK) r = DrbgInstantiate(*state, entropy, entropyLength, nonce, nonceLength, pers, persLength);
  if (r != CM_OK) {
    // Whatever the mechanism derived before failing does not stay behind.
    core::SecureZero(buffer, required);
    return r;
  }
  // The header is filled in and sealed only after a successful instantiation.
  header->type = type;
  header->size = size;
  header->scratchSize = operational ? instanceSize : 0;
  header->scratch = scratch;  // null in the test form
  core::ContextSeal(header, required, state);
  *bufferSize = required;
  *drbg = buffer;
  return CM_OK;
}

// A null pointer is accepted with zero length, so absent inputs can be passed as (nullptr, 0).
bool PointerMissing(const void* data, uint32_t length) { return data == nullptr && length != 0; }

}  // namespace

uint32_t RandomInstanceSize(const DrbgVariant& variant) { return DrbgInstanceBytes(variant) + kInstanceOverhead; }

// Always builds the test form, whatever the module's operating mode, so no health test runs.
CM_RESULT RandomCreateTestInstance(uint32_t type, uint32_t size, const uint8_t* entropy, uint32_t entropyLength,
                                   const uint8_t* nonce, uint32_t nonceLength, const uint8_t* pers,
                                   uint32_t persLength, void* buffer, uint32_t* bufferSize, CM_HANDLE* drbg) {
  if (bufferSize == nullptr || PointerMissing(entropy, entropyLength) || PointerMissing(nonce, nonceLength) ||
      PointerMissing(pers, persLength)) {
    return CM_E_INVALID_ARGUMENT;
  }
  return BuildContext(type, size, false, entropy, entropyLength, nonce, nonceLength, pers, persLength, buffer,
                      bufferSize, drbg);
}

CM_RESULT CM_CALL RandomCreate(uint32_t type, uint32_t size, const uint8_t* entropy, uint32_t entropyLength,
                               const uint8_t* nonce, uint32_t nonceLength, const uint8_t* pers, uint32_t persLength,
                               void* buffer, uint32_t* bufferSize, CM_HANDLE* drbg) {
  if (bufferSize == nullptr || PointerMissing(entropy, entropyLength) || PointerMissing(nonce, nonceLength) ||
      PointerMissing(pers, persLength)) {
    return CM_E_INVALID_ARGUMENT;
  }
  // Every mode but CM_MODE_TEST builds the operational form.
  const bool operational = core::ModuleGetOperatingMode() != CM_MODE_TEST;
  return BuildContext(type, size, operational, entropy, entropyLength, nonce, nonceLength, pers, persLength, buffer,
                      bufferSize, drbg);
}

CM_RESULT CM_CALL RandomGetParameters(uint32_t type, uint32_t size, DrbgParameters* out) {
  if (out == nullptr) return CM_E_INVALID_ARGUMENT;
  const bool operational = core::ModuleGetOperatingMode() != CM_MODE_TEST;
  const DrbgVariant* variant = FindDrbgVariant(type, size);
  if (variant == nullptr) return CM_E_NOT_IMPLEMENTED;
  // In operational mode both entropy bounds grow by one block length and the maximum is then
  // capped at kDrbgInputCap; minEntropy 32 with blockLength 16 gives a minimum of 48.
  const uint32_t leading = operational ? variant->blockLength : 0;
  out->MinEntropyLength = variant->minEntropy + leading;
  out->MaxEntropyLength = std::min(variant->maxEntropy + leading, kDrbgInputCap);
  out->MinNonceLength = variant->minNonce;
  out->MaxNonceLength = variant->maxNonce;
  out->MaxPersonalizationLength = variant->maxPersonalization;
  out->MaxAdditionalInputLength = variant->maxAdditionalInput;
  out->BlockLength = variant->blockLength;
  return CM_OK;
}

CM_RESULT CM_CALL RandomReseed(CM_HANDLE drbg, const uint8_t* entropy, uint32_t entropyLength, const uint8_t* adin,
                               uint32_t adinLength) {
  RandomContextHeader* header = Validate(drbg);
  if (header == nullptr || PointerMissing(entropy, entropyLength) || PointerMissing(adin, adinLength)) {
    return CM_E_INVALID_ARGUMENT;
  }
  DrbgState& state = *header->inner;
  // Operational generators run the health test before every reseed and restart the generate count,
  // so the next periodic test comes a full interval later.
  if (!DrbgIsTestForm(state)) {
    if (const CM_RESULT r = HealthTest(header->type, header->size, header->scratch, header->scratchSize); r != CM_OK) {
      return r;
    }
    state.healthCounter = 0;
  }
  return DrbgReseed(state, entropy, entropyLength, adin, adinLength);
}

CM_RESULT CM_CALL RandomDestroy(CM_HANDLE drbg) {
  RandomContextHeader* header = Validate(drbg);
  if (header == nullptr) return CM_E_INVALID_ARGUMENT;
  // The state is uninstantiated before the whole context is wiped.
  DrbgUninstantiate(*header->inner);
  core::ContextWipe(header);
  return CM_OK;
}

CM_RESULT CM_CALL RandomGenerate(CM_HANDLE drbg, const uint8_t* adin, uint32_t adinLength, uint32_t outLength,
                                 uint8_t* out, uint32_t* remaining) {
  RandomContextHeader* header = Validate(drbg);
  // A zero-length request is refused rather than treated as a no-op.
  if (header == nullptr || outLength == 0 || out == nullptr) return CM_E_INVALID_ARGUMENT;
  DrbgState& state = *header->inner;
  // The counter advances on each operational generate; the one that brings it to
  // kDrbgHealthInterval runs the health test first and resets it, while a failing test leaves the
  // counter unreset.
  if (!DrbgIsTestForm(state) && ++state.healthCounter >= kDrbgHealthInterval) {
    if (const CM_RESULT r = HealthTest(header->type, header->size, header->scratch, header->scratchSize); r != CM_OK) {
      return r;
    }
    state.healthCounter = 0;
  }
  uint32_t left = 0;
  // Prediction resistance is never requested here (flag 0); remaining is written only on success
  // and only when non-null.
  if (const CM_RESULT r = DrbgGenerate(state, 0, adin, adinLength, outLength, out, &left); r != CM_OK) return r;
  if (remaining != nullptr) *remaining = left;
  return CM_OK;
}

CM_RESULT CM_CALL RandomGetInfo(CM_HANDLE drbg, uint32_t selector, uint32_t* value) {
  const RandomContextHeader* header = Validate(drbg);
  if (header == nullptr || value == nullptr) return CM_E_INVALID_ARGUMENT;
  const DrbgVariant& variant = *header->inner->variant;
  switch (selector) {
    case CM_DRBG_INFO_STRENGTH: *value = static_cast<uint32_t>(variant.strength); return CM_OK;
    case CM_DRBG_INFO_RESEED_INTERVAL: *value = kDrbgReseedInterval; return CM_OK;
    case CM_DRBG_INFO_RESEED_COUNTER: *value = header->inner->reseedCounter; return CM_OK;
    // These report the variant's own entropy bounds, without the block length RandomGetParameters
    // adds in operational mode.
    case CM_DRBG_INFO_MIN_ENTROPY: *value = variant.minEntropy; return CM_OK;
    case CM_DRBG_INFO_MAX_ENTROPY: *value = variant.maxEntropy; return CM_OK;
    case CM_DRBG_INFO_MIN_NONCE: *value = variant.minNonce; return CM_OK;
    case CM_DRBG_INFO_MAX_NONCE: *value = variant.maxNonce; return CM_OK;
    case CM_DRBG_INFO_MAX_PERSONALIZATION: *value = variant.maxPersonalization; return CM_OK;
    case CM_DRBG_INFO_MAX_ADDITIONAL_INPUT: *value = variant.maxAdditionalInput; return CM_OK;
    case CM_DRBG_INFO_BLOCK_LENGTH: *value = variant.blockLength; return CM_OK;
    default: return CM_E_INVALID_ARGUMENT;
  }
}

bool RandomDraw::Bytes(core::MutableByteSpan out) {
  // The service guard runs first; a refusal or any generate error comes back only as false, and
  // Failure tells the causes apart.
  if (core::ServiceGuard(core::GuardKind::Service) != CM_OK) return false;
  return RandomGenerate(drbg_, nullptr, 0, core::Length32(out), out.data(), nullptr) == CM_OK;
}

CM_RESULT RandomDraw::Failure() const {
  if (core::ModuleIsInErrorState()) return CM_E_MODULE_ERROR;
  // Validate runs only while the module is initialized; otherwise, or on a bad handle, the cause
  // is reported as unexpected.
  const RandomContextHeader* header = core::ModuleIsInitialized() ? Validate(drbg_) : nullptr;
  if (header == nullptr) return CM_E_UNEXPECTED;
  // A reseed counter that has reached kDrbgReseedInterval means the draw failed for want of a
  // reseed; below it the failure is generic.
  return header->inner->reseedCounter < kDrbgReseedInterval ? CM_E_FAILED : CM_E_RESEED_REQUIRED;
}

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Gives the generator state behind a handle that passes Validate, otherwise null.
DrbgState* StateOf(CM_HANDLE drbg) {
  RandomContextHeader* header = Validate(drbg);
  return header != nullptr ? header->inner : nullptr;
}
}  // namespace testing
#endif

}  // namespace cm::random
