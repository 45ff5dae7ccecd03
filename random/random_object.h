// Generator contexts in caller buffers: slots 264 to 304.
//
// A context is the 48-byte "HCNR" header, for an operational generator a scratch area of one
// instance size in which the health test builds its own test instance, the DrbgState with its
// digest working memory, and the "FCNR" trailer. A test-form context is one instance size, an
// operational one two.
#pragma once

#include "ferrolib.h"
#include "core/bytes.h"
#include "ossl/cm_ossl_bn_ex.h"
#include "random/drbg.h"

namespace cm::random {

CM_RESULT CM_CALL RandomCreate(uint32_t type, uint32_t size, const uint8_t* entropy, uint32_t entropyLength,
                               const uint8_t* nonce, uint32_t nonceLength, const uint8_t* pers, uint32_t persLength,
                               void* buffer, uint32_t* bufferSize, CM_HANDLE* drbg);
CM_RESULT CM_CALL RandomGetParameters(uint32_t type, uint32_t size, DrbgParameters* out);
CM_RESULT CM_CALL RandomReseed(CM_HANDLE drbg, const uint8_t* entropy, uint32_t entropyLength, const uint8_t* adin,
                               uint32_t adinLength);
CM_RESULT CM_CALL RandomDestroy(CM_HANDLE drbg);
CM_RESULT CM_CALL RandomGenerate(CM_HANDLE drbg, const uint8_t* adin, uint32_t adinLength, uint32_t outLength,
                                 uint8_t* out, uint32_t* remaining);
CM_RESULT CM_CALL RandomGetInfo(CM_HANDLE drbg, uint32_t selector, uint32_t* value);

// The draws of one key generation from the caller's generator `drbg`, for the big-number
// routines; lives on the generating call's stack. Each draw first sees the module's state, as a
// client's RandomGenerate through the table would (a generation still running when another
// thread's generator fails its health test stops at its next draw), then runs every check and
// test of the generator.
class RandomDraw final : public ossl::RandomSource {
 public:
  explicit RandomDraw(CM_HANDLE drbg) : drbg_(drbg) {}

  bool Bytes(core::MutableByteSpan out) override;

  // The word a key generation that failed reports, read from the module and the generator
  // itself: CM_E_MODULE_ERROR once the module is in its error state (a health test failed);
  // CM_E_UNEXPECTED when the generator's counters cannot be read (no generator, or the module
  // no longer initialised); CM_E_RESEED_REQUIRED once its reseed counter has reached the
  // interval; CM_E_FAILED below it (a library step failed, or the generator refused otherwise).
  CM_RESULT Failure() const;

 private:
  CM_HANDLE drbg_;
};

// Bytes of a test-form context of the variant: header, state, working memory, trailer.
uint32_t RandomInstanceSize(const DrbgVariant& variant);

// Builds a test-form generator context in `buffer` whatever the operating mode, without the
// service guard; otherwise as RandomCreate. The generator known-answer tests run on these.
CM_RESULT RandomCreateTestInstance(uint32_t type, uint32_t size, const uint8_t* entropy, uint32_t entropyLength,
                                   const uint8_t* nonce, uint32_t nonceLength, const uint8_t* pers,
                                   uint32_t persLength, void* buffer, uint32_t* bufferSize, CM_HANDLE* drbg);

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Unit tests only: the state of a valid context (null otherwise), to move its reseed or
// health counter to a boundary or plant a reference block.
DrbgState* StateOf(CM_HANDLE drbg);
}  // namespace testing
#endif

}  // namespace cm::random
