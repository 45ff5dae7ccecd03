// Cipher contexts in caller buffers: slots 56 to 152.
#pragma once

#include "ferrolib.h"

namespace cm::symmetric {

// Size negotiation: a null buffer or a short *bufferSize gets CM_E_BUFFER_TOO_SMALL with the
// required size written back. On success *cipher equals buffer and *bufferSize holds the bytes
// used.
CM_RESULT CM_CALL CipherCreate(uint32_t algorithm, uint32_t mode, uint32_t keyBits, const uint8_t* key,
                               uint32_t keyLength, void* buffer, uint32_t* bufferSize, CM_HANDLE* cipher);
// Wipes the context's bytes, after which the handle no longer validates.
CM_RESULT CM_CALL CipherDestroy(CM_HANDLE cipher);
CM_RESULT CM_CALL CipherClearKey(CM_HANDLE cipher);
// *outLength gives out's capacity on entry and receives the produced length.
CM_RESULT CM_CALL CipherEncrypt(CM_HANDLE cipher, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                                uint32_t ivLength, uint8_t* out, uint32_t* outLength);
CM_RESULT CM_CALL CipherDecrypt(CM_HANDLE cipher, const uint8_t* in, uint32_t inLength, const uint8_t* iv,
                                uint32_t ivLength, uint8_t* out, uint32_t* outLength);
CM_RESULT CM_CALL CipherSetKey(CM_HANDLE cipher, const uint8_t* key, uint32_t keyLength);
CM_RESULT CM_CALL CipherKeyBlobGetInfo(const uint8_t* blob, uint32_t blobLength, uint32_t* algorithm, uint32_t* mode,
                                       uint32_t* keyBits, uint32_t* keyLength);
CM_RESULT CM_CALL CipherImportKey(const uint8_t* blob, uint32_t blobLength, void* buffer, uint32_t* bufferSize,
                                  CM_HANDLE* cipher);
// Writes magic, big-endian header words, key and trailer; *blobLength negotiates the size the same
// way.
CM_RESULT CM_CALL CipherExportKey(CM_HANDLE cipher, uint8_t* blob, uint32_t* blobLength);
CM_RESULT CM_CALL CipherGetKey(CM_HANDLE cipher, uint8_t* key, uint32_t* keyLength);
// Returns 0 for equal contexts, 1 for different ones, or an error code.
CM_RESULT CM_CALL CipherCompare(CM_HANDLE first, CM_HANDLE second);
CM_RESULT CM_CALL CipherGenerateKey(uint32_t algorithm, uint32_t mode, uint32_t keyBits, CM_HANDLE drbg, uint8_t* key,
                                    uint32_t* keyLength);
CM_RESULT CM_CALL CipherGetInfo(CM_HANDLE cipher, uint32_t selector, uint32_t* value);

}  // namespace cm::symmetric
