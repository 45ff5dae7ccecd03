// RSA entry points: slots 312 to 408.
#pragma once

#include "ferrolib.h"

namespace cm::rsa {

CM_RESULT CM_CALL RsaKeyGenerate(uint32_t keyType, uint32_t modulusBits, uint32_t publicExponent, CM_HANDLE drbg,
                                 uint8_t* blob, uint32_t* blobLength);
// Builds a key object in the caller's buffer from a key blob. With a null buffer or a *bufferSize
// below the object size, it fails with CM_E_BUFFER_TOO_SMALL and reports the needed size through
// bufferSize.
CM_RESULT CM_CALL RsaKeyImport(uint32_t keyType, uint32_t defaultPadding, const uint8_t* blob, uint32_t blobLength,
                               void* buffer, uint32_t* bufferSize, CM_HANDLE* key);
CM_RESULT CM_CALL RsaKeyDestroy(CM_HANDLE key);
// A call with a null blob reports the minimal blob length through blobLength. A second call with a
// buffer of that length writes the blob.
CM_RESULT CM_CALL RsaKeyExport(CM_HANDLE key, uint32_t exportType, uint8_t* blob, uint32_t* blobLength);
CM_RESULT CM_CALL RsaEncrypt(CM_HANDLE key, uint32_t padding, const uint8_t* in, uint32_t inLength,
                             const uint8_t* paddingRandom, uint32_t* paddingRandomLength, uint8_t* out,
                             uint32_t* outLength);
CM_RESULT CM_CALL RsaDecrypt(CM_HANDLE key, uint32_t padding, const uint8_t* in, uint32_t inLength, uint8_t* out,
                             uint32_t* outLength);
// Writes the same blob as RsaKeyExport, framed by a 36-byte big-endian header and an 8-byte
// footer.
CM_RESULT CM_CALL RsaKeyExportContainer(CM_HANDLE key, uint32_t exportType, uint8_t* container,
                                        uint32_t* containerLength);
CM_RESULT CM_CALL RsaKeyImportContainer(const uint8_t* container, uint32_t containerLength, void* buffer,
                                        uint32_t* bufferSize, CM_HANDLE* key);
// Answers one selector about the key; the padding only matters for the maximum-input selector.
CM_RESULT CM_CALL RsaKeyGetInfo(CM_HANDLE key, uint32_t padding, uint32_t selector, int32_t* value);
CM_RESULT CM_CALL RsaSign(CM_HANDLE key, uint32_t padding, const ByteBlob* salt, CM_HANDLE digest,
                          CM_HANDLE mgfDigest, const ByteBlob* hash, const ByteBlob* signature,
                          uint32_t* signatureLength);
CM_RESULT CM_CALL RsaVerify(CM_HANDLE key, uint32_t padding, int32_t saltLength, CM_HANDLE digest,
                            CM_HANDLE mgfDigest, const ByteBlob* hash, const ByteBlob* signature);
// Converts between a components record and a blob without any key object. Parsing points the
// components into the blob and copies nothing.
CM_RESULT CM_CALL RsaKeyBlobBuild(const RsaKeyComponents* components, const ByteBlob* blob, uint32_t* blobLength);
CM_RESULT CM_CALL RsaKeyBlobParse(const ByteBlob* blob, RsaKeyComponents* components);

}  // namespace cm::rsa
