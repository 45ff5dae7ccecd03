// HMAC objects in caller buffers and PBKDF2 over them: slots 160 to 208.
#pragma once

#include "ferrolib.h"

namespace cm::digest {

// Keys the object with the password through MacInit before writing any output, then fills
// outLength bytes. Afterwards the object holds that key and is finished, so a caller needs MacInit
// before the next update.
CM_RESULT CM_CALL MacDerivePbkdf2(CM_HANDLE mac, const char* password, int32_t passwordLength, const void* salt,
                                  int32_t saltLength, int32_t iterations, uint8_t* out, int32_t outLength);
// A null buffer reports in bufferSize the size needed: three digest state areas plus 340 bytes.
CM_RESULT CM_CALL MacCreate(int32_t family, int32_t variant, int32_t bits, const void* key, int32_t keyLength,
                            void* buffer, uint32_t* bufferSize, CM_HANDLE* mac);
// A null key of length 0 restarts with the key the object already holds.
CM_RESULT CM_CALL MacInit(CM_HANDLE mac, const void* key, int32_t keyLength);
CM_RESULT CM_CALL MacDestroy(CM_HANDLE mac);
CM_RESULT CM_CALL MacUpdate(CM_HANDLE mac, const void* data, uint32_t length);
CM_RESULT CM_CALL MacFinal(CM_HANDLE mac, uint8_t* out, int32_t outLength);
CM_RESULT CM_CALL MacGetInfo(CM_HANDLE mac, int32_t kind, uint32_t* value);

}  // namespace cm::digest
