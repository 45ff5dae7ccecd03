// EC parameter and key objects in caller buffers and their entry points: slots 416 to 488, in
// the user-mode libraries only.
//
// The objects carry no tags. A parameter object is two words, keyType and curve. A key object
// adds a word that refers to its library key in module memory, sealed to the object's own
// address (core::SealCompactReference): it is opened, and the key followed, only where the
// word was written and only if undamaged, so a copied, moved or damaged object is refused
// instead of steering the module to an address it never allocated.
#pragma once

#include "ferrolib.h"

namespace cm::ec {

CM_RESULT CM_CALL EcParamsCreate(uint32_t keyType, uint32_t curve, void* buffer, uint32_t* bufferSize,
                                 CM_HANDLE* params);
CM_RESULT CM_CALL EcKeyGenerate(CM_HANDLE params, CM_HANDLE drbg, void* buffer, uint32_t* bufferSize, CM_HANDLE* key);
CM_RESULT CM_CALL EcKeyGetInfo(CM_HANDLE key, uint32_t selector, uint32_t* value);
CM_RESULT CM_CALL EcKeyExport(CM_HANDLE key, uint32_t exportType, uint8_t* container, uint32_t* containerLength);
CM_RESULT CM_CALL EcKeyImport(const uint8_t* container, uint32_t containerLength, void* buffer, uint32_t* bufferSize,
                              CM_HANDLE* key);
CM_RESULT CM_CALL EcKeyGetPublicKey(CM_HANDLE key, uint8_t* point, uint32_t* pointLength);
CM_RESULT CM_CALL EcKeyGetPrivateKey(CM_HANDLE key, uint8_t* scalar, uint32_t* scalarLength);
CM_RESULT CM_CALL EcdhDerive(CM_HANDLE key, const uint8_t* peerPoint, uint32_t peerPointLength, uint8_t* secret,
                             uint32_t* secretLength);
CM_RESULT CM_CALL EcKeyDestroy(CM_HANDLE key);
CM_RESULT CM_CALL EcParamsDestroy(CM_HANDLE params);

}  // namespace cm::ec
