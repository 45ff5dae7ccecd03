// Digest objects in caller buffers: slots 216 to 256.
#pragma once

#include "digest/digest_table.h"
#include "ferrolib.h"

namespace cm::digest {

CM_RESULT CM_CALL DigestCreate(int32_t family, int32_t bits, void* buffer, uint32_t* bufferSize, CM_HANDLE* digest);
CM_RESULT CM_CALL DigestReset(CM_HANDLE digest);
CM_RESULT CM_CALL DigestDestroy(CM_HANDLE digest);
CM_RESULT CM_CALL DigestUpdate(CM_HANDLE digest, const void* data, uint32_t length);
CM_RESULT CM_CALL DigestFinal(CM_HANDLE digest, uint8_t* out, int32_t outLength);
CM_RESULT CM_CALL DigestGetInfo(CM_HANDLE digest, int32_t kind, int32_t* value);

// The algorithm of a valid digest handle, or null. Runs the handle validation only: the
// caller's entry point has already run the service guard.
const DigestAlgorithm* DigestGetAlgorithm(CM_HANDLE digest);

}  // namespace cm::digest
