/*
 * ferrolib.h - the client contract of the Ferro cryptographic module.
 *
 * Reaching the module
 *   A user-mode client loads ferrolib.dll (or ferrolib2.dll), resolves its only export
 *   CryptoGetExportTable and calls every service through the returned ExportTable. Check
 *   Size >= CM_EXPORT_TABLE_SIZE and Version == CM_EXPORT_TABLE_VERSION first; a null slot
 *   means this build does not offer that service. The table is filled once, never changes
 *   while the module is loaded, and clients only read it.
 *
 * Result words
 *   Every entry point returns a CM_RESULT: zero or positive is success (CM_OK, or CM_S_FALSE
 *   for "nothing was done" and negative comparisons), negative is failure. No entry point
 *   raises an exception, logs, or writes anything but its documented outputs.
 *
 * Life cycle
 *   Call ModuleInitialize (slot at offset 24) before any service and ModuleDeinitialize
 *   (offset 32) once per successful ModuleInitialize. Both are counted per process, so
 *   independent clients in one process may each initialise and release. Before the first
 *   initialisation and after the last release every service answers CM_E_NOT_INITIALIZED.
 *   Once the module has entered its error state every service answers CM_E_MODULE_ERROR
 *   until the module is unloaded; only ModuleDeinitialize and the destroy entry points of
 *   digest, MAC, cipher, generator and EC objects keep working, so objects can be wiped.
 *
 * Memory and ownership
 *   The module keeps no objects of its own. Every object lives in a buffer the caller
 *   supplies: ask for the size by calling the create entry point with a null buffer (the
 *   answer is CM_E_BUFFER_TOO_SMALL with the needed size written back), allocate that many
 *   bytes, and call again. The handle returned is the buffer's address; the object is bound
 *   to that address and must neither be moved nor copied. Destroy wipes the buffer; the
 *   caller then frees it. Output entry points with a length pointer negotiate sizes the
 *   same way.
 *
 *   The EC parameter and key objects (8 and 16 bytes) carry no tags, but a key object holds
 *   its library key in module memory through a word sealed to the object's own address: at
 *   any other address the object is refused (CM_E_INVALID_ARGUMENT), so use and destroy it
 *   where it was generated or imported. A byte copy put back at that address shares the
 *   library key with the original: only one of the copies may be destroyed, and none used
 *   after that. EcKeyDestroy frees the library key; freeing the buffer without it leaks the
 *   key with its private scalar.
 *
 * Threads
 *   Objects carry no lock: use each object from one thread at a time. Different objects
 *   may be used concurrently. The table and the initialise/release slots are thread-safe.
 *
 * All records are little-endian; sizes and lengths are 32-bit. Usable from C and C++.
 */
#ifndef FERROLIB_H
#define FERROLIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define CM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define CM_ALIGNOF(type) alignof(type)
#else
#define CM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define CM_ALIGNOF(type) _Alignof(type)
#endif

/* The platform's standard calling convention for 64-bit code (the only one on Windows x64). */
#define CM_CALL

typedef int32_t CM_RESULT;
typedef void *CM_HANDLE;

#define CM_SUCCEEDED(r) ((CM_RESULT)(r) >= 0)
#define CM_FAILED(r) ((CM_RESULT)(r) < 0)

/* Result words. 0x800000nn: general conditions; 0xa1f000nn: the module's security functions. */
#define CM_OK                          ((CM_RESULT)0x00000000)
#define CM_S_FALSE                     ((CM_RESULT)0x00000001)
#define CM_E_UNEXPECTED                ((CM_RESULT)0x80000040u)
#define CM_E_OUT_OF_MEMORY             ((CM_RESULT)0x80000041u)
#define CM_E_NOT_SUPPORTED             ((CM_RESULT)0x80000042u)
#define CM_E_NOT_IMPLEMENTED           ((CM_RESULT)0x80000043u)
#define CM_E_BUFFER_TOO_SMALL          ((CM_RESULT)0x80000044u)
#define CM_E_ACCESS_DENIED             ((CM_RESULT)0x80000045u)
#define CM_E_INVALID_ARGUMENT          ((CM_RESULT)0x80000046u)
#define CM_E_MISMATCH                  ((CM_RESULT)0x8000004au)
#define CM_E_FAILED                    ((CM_RESULT)0x8000004bu)
#define CM_E_NOT_FOUND                 ((CM_RESULT)0x8000004cu)
#define CM_E_INVALID_SIGNATURE         ((CM_RESULT)0x8000005au)
#define CM_E_OVERFLOW                  ((CM_RESULT)0x80000062u)
#define CM_E_DATA_TOO_LONG             ((CM_RESULT)0x80000065u)
#define CM_E_INVALID_STATE             ((CM_RESULT)0x8000006au)
#define CM_E_NOT_INITIALIZED           ((CM_RESULT)0x8000006bu)
#define CM_E_RESOURCES_RESTRICTED      ((CM_RESULT)0x8000006cu)
#define CM_E_MODULE_ERROR              ((CM_RESULT)0xa1f00001u)
#define CM_E_ENTROPY_REPEATED          ((CM_RESULT)0xa1f00002u)
#define CM_E_REQUEST_TOO_LARGE         ((CM_RESULT)0xa1f00003u)
#define CM_E_ENTROPY_TOO_SHORT         ((CM_RESULT)0xa1f00004u)
#define CM_E_ENTROPY_TOO_LONG          ((CM_RESULT)0xa1f00005u)
#define CM_E_NONCE_TOO_SHORT           ((CM_RESULT)0xa1f00006u)
#define CM_E_NONCE_TOO_LONG            ((CM_RESULT)0xa1f00007u)
#define CM_E_PERSONALIZATION_TOO_LONG  ((CM_RESULT)0xa1f00008u)
#define CM_E_ADDITIONAL_INPUT_TOO_LONG ((CM_RESULT)0xa1f00009u)
#define CM_E_RESEED_REQUIRED           ((CM_RESULT)0xa1f0000au)

/* Module attributes (ModuleSetAttribute / ModuleGetAttribute). */
#define CM_ATTR_ALLOCATION_MODE 1
#define CM_ATTR_OPERATING_MODE  2
#define CM_ATTR_MODULE_TYPE     3 /* read-only, always CM_MODULE_TYPE */

#define CM_ALLOC_RESTRICTED 0 /* RSA services refused */
#define CM_ALLOC_PAGEABLE   1
#define CM_ALLOC_NONPAGED   2 /* kernel build only */

#define CM_MODE_TEST        1 /* new generators are created in test form */
#define CM_MODE_RESERVED    2 /* never entered: setting it is refused with CM_E_ACCESS_DENIED */
#define CM_MODE_OPERATIONAL 3 /* new generators run health and continuous tests */

#define CM_MODULE_TYPE 2

/* Version of the user-mode libraries (the kernel build reports build 840). */
#define CM_VERSION_MAJOR 30
#define CM_VERSION_MINOR 1231
#define CM_VERSION_PATCH 0
#define CM_VERSION_BUILD_USERMODE 1800
#define CM_VERSION_BUILD_KERNEL   840

/* Digests. */
#define CM_DIGEST_FAMILY_SHA1 2
#define CM_DIGEST_FAMILY_SHA2 3
#define CM_DIGEST_FAMILY_SHA3 4
#define CM_DIGEST_INFO_BITS   2
#define CM_DIGEST_INFO_FAMILY 3

/* MACs. */
#define CM_MAC_INFO_FAMILY  1
#define CM_MAC_INFO_VARIANT 2
#define CM_MAC_INFO_BITS    3

/* Ciphers. */
#define CM_CIPHER_ALG_AES      2
#define CM_CIPHER_MODE_ECB     1
#define CM_CIPHER_MODE_CBC     2
#define CM_CIPHER_MODE_CFB128  3
#define CM_CIPHER_MODE_XTS     6
#define CM_CIPHER_MODE_CFB8    18
#define CM_CIPHER_INFO_DATA_MIN_LENGTH  1
#define CM_CIPHER_INFO_DATA_GRANULARITY 2
#define CM_CIPHER_INFO_IV_MAX_LENGTH    3
#define CM_CIPHER_INFO_ALGORITHM        5
#define CM_CIPHER_INFO_MODE             6
#define CM_CIPHER_INFO_KEY_BITS         7
#define CM_CIPHER_INFO_DATA_MAX_LENGTH  8
#define CM_CIPHER_INFO_IV_MIN_LENGTH    9
/* An XTS key whose two halves (data key and tweak key) are equal is refused with
   CM_E_INVALID_ARGUMENT by CipherCreate, CipherSetKey (which leaves the context keyless) and
   CipherImportKey. CipherGenerateKey never hands such a key out: should an XTS draw have equal
   halves (one draw in 2^128 or fewer), it zeroes the key output and answers CM_E_FAILED, and
   the next call draws a new key. */

/* Random bit generators. */
#define CM_DRBG_HASH_SHA1  1
#define CM_DRBG_HASH_SHA2  2
#define CM_DRBG_HMAC_SHA1  3
#define CM_DRBG_HMAC_SHA2  4
#define CM_DRBG_CTR_AES    5
#define CM_DRBG_CTR_AES_DF 6
#define CM_DRBG_FLAG_USE_DF 0x1u
#define CM_DRBG_FLAG_TEST   0x2u
#define CM_DRBG_INFO_STRENGTH              3
#define CM_DRBG_INFO_RESEED_INTERVAL       4
#define CM_DRBG_INFO_RESEED_COUNTER        5
#define CM_DRBG_INFO_MIN_ENTROPY           6
#define CM_DRBG_INFO_MAX_ENTROPY           7
#define CM_DRBG_INFO_MIN_NONCE             8
#define CM_DRBG_INFO_MAX_NONCE             9
#define CM_DRBG_INFO_MAX_PERSONALIZATION   10
#define CM_DRBG_INFO_MAX_ADDITIONAL_INPUT  11
#define CM_DRBG_INFO_BLOCK_LENGTH          12

/* RSA. Padding 0 selects the key's default padding where an operation allows it. */
#define CM_RSA_PAD_NONE  1
#define CM_RSA_PAD_PKCS1 2
#define CM_RSA_PAD_OAEP  4 /* SHA-1, MGF1-SHA-1, empty label */
#define CM_RSA_PAD_X931  5
#define CM_RSA_PAD_PSS   6
#define CM_RSA_EXPORT_PUBLIC  1
#define CM_RSA_EXPORT_PRIVATE 2
#define CM_RSA_EXPORT_PAIR    3
#define CM_RSA_EXPORT_CRT     4
#define CM_RSA_INFO_MAX_INPUT       1
#define CM_RSA_INFO_MODULUS_BITS    2
#define CM_RSA_INFO_DEFAULT_PADDING 4
#define CM_RSA_KEY_TYPE 1 /* the only key type */
#define CM_RSA_KEY_OBJECT_SIZE 204u /* a key object's buffer (RsaKeyImport) */
/* Key components, in the order of RsaKeyComponents and of the key blob. */
#define CM_RSA_COMPONENT_E    0
#define CM_RSA_COMPONENT_D    1
#define CM_RSA_COMPONENT_N    2
#define CM_RSA_COMPONENT_P    3
#define CM_RSA_COMPONENT_Q    4
#define CM_RSA_COMPONENT_DP   5
#define CM_RSA_COMPONENT_DQ   6
#define CM_RSA_COMPONENT_QINV 7
#define CM_RSA_COMPONENT_COUNT 8
/* RsaKeyGenerate: the modulus sizes it accepts, and its public exponent (odd, at least 3). */
#define CM_RSA_GENERATE_MIN_BITS 512u
#define CM_RSA_GENERATE_MAX_BITS 16384u

/* Elliptic curves (user-mode libraries only). Export type 4 is accepted as CM_EC_EXPORT_PAIR.
 * Points are read in SEC 1 form (compressed, uncompressed, hybrid; a single zero byte is the
 * point at infinity) and always written compressed, L + 1 bytes, L = 24, 28 or 48 by curve.
 * Private scalars are unsigned big-endian, written at their minimal length, read at any (and
 * not reduced or checked against the group order).
 * ECDH writes the shared point's x-coordinate in exactly L bytes, without a key derivation
 * function. Import refuses a public point at infinity and a private scalar of zero (neither is
 * a key; a zero scalar would export as an absent part). Key generation that fails answers as
 * RSA generation does: CM_E_MODULE_ERROR when a health test of the generator failed,
 * CM_E_RESEED_REQUIRED when the generator has reached its reseed interval, CM_E_UNEXPECTED
 * when its counters cannot be read (no generator), else CM_E_FAILED. */
#define CM_EC_CURVE_SECP192K1 1
#define CM_EC_CURVE_SECP224K1 2
#define CM_EC_CURVE_SECP384R1 3
#define CM_EC_EXPORT_PUBLIC  1
#define CM_EC_EXPORT_PRIVATE 2
#define CM_EC_EXPORT_PAIR    3
#define CM_EC_KEY_TYPE        1  /* the only key type of the records below */
#define CM_EC_INFO_FIELD_BITS 1  /* EcKeyGetInfo: the curve's field size, 192, 224 or 384 */
#define CM_EC_PARAMS_SIZE     8u
#define CM_EC_KEY_SIZE        16u
#define CM_EC_CONTAINER_HEADER_SIZE 36u
#define CM_EC_CONTAINER_VERSION     1u
#define CM_EC_CONTAINER_OVERHEAD    64u /* EcKeyContainerHeader and the footer magic */

#pragma pack(push, 1)
/* Module information record. Set Size to the size of your record (at least 22) before the call. */
typedef struct ModuleInfo {
  uint32_t Size;
  uint16_t Major;
  uint16_t Minor;
  uint16_t Patch;
  uint16_t Build;
  uint16_t ModuleType;
  const char *Name; /* "FIPS", constant data of the module */
} ModuleInfo;

#pragma pack(pop)

#pragma pack(push, 4)
/* A byte range; for an output, Length is the capacity. Packed on 4-byte boundaries. */
typedef struct ByteBlob {
  uint8_t *Data;
  uint32_t Length;
} ByteBlob;
#pragma pack(pop)

CM_STATIC_ASSERT(sizeof(ModuleInfo) == 22, "ModuleInfo is 22 bytes");
CM_STATIC_ASSERT(offsetof(ModuleInfo, ModuleType) == 12, "ModuleInfo.ModuleType at 12");
CM_STATIC_ASSERT(offsetof(ModuleInfo, Name) == 14, "ModuleInfo.Name at 14");
CM_STATIC_ASSERT(sizeof(ByteBlob) == 12, "ByteBlob is 12 bytes");
CM_STATIC_ASSERT(CM_ALIGNOF(ByteBlob) == 4, "ByteBlob sits on 4-byte boundaries");

/* Input limits of a generator variant (RandomGetParameters). The entropy figures are what a
   caller passes: for a generator created in normal operation they include one extra leading
   block, which the module uses for its entropy continuous test and does not feed to the
   mechanism.
   Supply that entropy in whole blocks (a multiple of BlockLength bytes). The continuous test
   compares every block with its predecessor and a trailing partial block of t bytes with the
   first t bytes of the last whole block, so a good source fails a partial tail by chance with
   probability 2^-(8*t): one call in 256 for a one-byte tail is refused with
   CM_E_ENTROPY_REPEATED. Whole blocks leave only the chance of two equal full blocks.
   CM_DRBG_CTR_AES_DF records the total length of the inputs it derives a seed from in a 32-bit
   field: an instantiation whose entropy, nonce and personalization together exceed
   0xffffffff bytes is refused with CM_E_FAILED. */
typedef struct DrbgParameters {
  uint32_t MinEntropyLength;
  uint32_t MaxEntropyLength;
  uint32_t MinNonceLength;
  uint32_t MaxNonceLength;
  uint32_t MaxPersonalizationLength;
  uint32_t MaxAdditionalInputLength;
  uint32_t BlockLength;
} DrbgParameters;

CM_STATIC_ASSERT(sizeof(DrbgParameters) == 28, "DrbgParameters is seven 32-bit words");
CM_STATIC_ASSERT(offsetof(DrbgParameters, MinNonceLength) == 8, "DrbgParameters.MinNonceLength at 8");
CM_STATIC_ASSERT(offsetof(DrbgParameters, BlockLength) == 24, "DrbgParameters.BlockLength at 24");

/*
 * RSA keys travel as an RsaKeyBlob (little-endian header words: 16, 256, 1, remaining length,
 * "KASR", modulus bits, eight component lengths; then the present components big-endian,
 * in component order) or as an RsaKeyContainer (the blob between "QXCMASCH" and "QXCMASCF",
 * with big-endian header words). A key object lives in a 204-byte caller buffer; its numbers
 * live in module memory until RsaKeyDestroy, which needs the allocation mode that created
 * them and refuses in the error state. The object is bound to its address: never move or
 * copy it. Use one key object from one thread at a time: its first operations cache
 * Montgomery contexts in it.
 * Private operations run on p, q, dP, dQ and qInv whenever the key has all five, with or
 * without e and d: every CRT result is checked against e, and y^d mod n answers when the check
 * fails. A key lacking one of e and d has it derived once at import as the other's inverse mod
 * lcm(p - 1, q - 1), so that damaged CRT numbers fail the check instead of answering a value
 * that gives n's factors away; a key with neither has d from dP and dQ (combined) and e its
 * inverse, and nothing to check its CRT numbers against. CRT numbers whose p q is not n, or of a
 * modulus past 16384 bits, are not used by such a key. The derived numbers never leave the
 * object: exports carry the key's own. Signing still needs the key's own d; decryption needs d
 * or all five CRT numbers.
 */
#pragma pack(push, 4)
/* The numbers of a key, as RsaKeyBlobBuild takes them and RsaKeyBlobParse returns them
   (pointing into the parsed blob); a component of length 0 is absent. */
typedef struct RsaKeyComponents {
  uint32_t ModulusBits;
  ByteBlob Component[CM_RSA_COMPONENT_COUNT];
} RsaKeyComponents;
#pragma pack(pop)

CM_STATIC_ASSERT(sizeof(RsaKeyComponents) == 100, "RsaKeyComponents is 100 bytes");
CM_STATIC_ASSERT(offsetof(RsaKeyComponents, Component) == 4, "RsaKeyComponents.Component at 4");

/* EC parameter object (EcParamsCreate). */
typedef struct EcParamsObject {
  uint32_t KeyType; /* CM_EC_KEY_TYPE */
  uint32_t Curve;   /* CM_EC_CURVE_* */
} EcParamsObject;

/* EC key object (EcKeyGenerate, EcKeyImport). Key is the module's sealed reference to the
   library key, zero when the object holds none; see "Memory and ownership" above. */
typedef struct EcKeyObject {
  uint32_t KeyType;
  uint32_t Curve;
  uint64_t Key;
} EcKeyObject;

/* EC key container (EcKeyExport, EcKeyImport): this header, the payload (the public point if
   present, then the private scalar if present) and the footer magic "QXCMASCF". Every word is
   little-endian, whatever the RSA container does. Import checks the magics, the tag, HeaderSize,
   KeyType, Reserved, both lengths against the container's, Curve and that the parts lie
   within the payload (with both parts present they must fill it: CM_E_UNEXPECTED otherwise);
   Version, FieldBits and Reserved2 are written but not checked. */
typedef struct EcKeyContainerHeader {
  uint8_t Magic[8];       /* "QXCMASCH" */
  uint32_t HeaderSize;    /* CM_EC_CONTAINER_HEADER_SIZE */
  uint32_t Version;       /* CM_EC_CONTAINER_VERSION */
  uint32_t TotalLength;   /* PayloadLength + CM_EC_CONTAINER_OVERHEAD */
  uint32_t KeyType;       /* CM_EC_KEY_TYPE */
  uint32_t FieldBits;     /* 192, 224 or 384 */
  uint32_t Reserved;      /* 0 */
  uint32_t PayloadLength;
  uint8_t Tag[4];         /* "KCE" and a zero byte */
  uint32_t Curve;         /* CM_EC_CURVE_* */
  uint32_t PublicLength;  /* 0 when absent */
  uint32_t Reserved2;     /* 0 */
  uint32_t PrivateLength; /* 0 when absent */
} EcKeyContainerHeader;

CM_STATIC_ASSERT(sizeof(EcParamsObject) == CM_EC_PARAMS_SIZE, "EcParamsObject is 8 bytes");
CM_STATIC_ASSERT(sizeof(EcKeyObject) == CM_EC_KEY_SIZE, "EcKeyObject is 16 bytes");
CM_STATIC_ASSERT(offsetof(EcKeyObject, Key) == 8, "EcKeyObject.Key at 8");
CM_STATIC_ASSERT(sizeof(EcKeyContainerHeader) == 56, "EcKeyContainerHeader is 56 bytes");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, HeaderSize) == 8, "EcKeyContainerHeader.HeaderSize at 8");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, TotalLength) == 16, "EcKeyContainerHeader.TotalLength at 16");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, Reserved) == 28, "EcKeyContainerHeader.Reserved at 28");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, PayloadLength) == 32, "EcKeyContainerHeader.PayloadLength at 32");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, Tag) == 36, "EcKeyContainerHeader.Tag at 36");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, PublicLength) == 44, "EcKeyContainerHeader.PublicLength at 44");
CM_STATIC_ASSERT(offsetof(EcKeyContainerHeader, PrivateLength) == 52, "EcKeyContainerHeader.PrivateLength at 52");
CM_STATIC_ASSERT(sizeof(EcKeyContainerHeader) + 8 == CM_EC_CONTAINER_OVERHEAD, "header and footer magic");


/* Entry-point types, in slot order. */
typedef CM_RESULT(CM_CALL *PFN_ModuleGetVersion)(uint16_t *major, uint16_t *minor, uint16_t *patch, uint16_t *build);
typedef CM_RESULT(CM_CALL *PFN_ModuleGetInfo)(ModuleInfo *info);
typedef CM_RESULT(CM_CALL *PFN_ModuleInitialize)(void);
typedef CM_RESULT(CM_CALL *PFN_ModuleDeinitialize)(void);
typedef CM_RESULT(CM_CALL *PFN_ModuleSetAttribute)(int32_t attribute, int32_t value);
typedef CM_RESULT(CM_CALL *PFN_ModuleGetAttribute)(int32_t attribute, int32_t *value);
typedef CM_RESULT(CM_CALL *PFN_CipherCreate)(uint32_t algorithm, uint32_t mode, uint32_t keyBits, const uint8_t *key,
                                              uint32_t keyLength, void *buffer, uint32_t *bufferSize, CM_HANDLE *cipher);
typedef CM_RESULT(CM_CALL *PFN_CipherDestroy)(CM_HANDLE cipher);
typedef CM_RESULT(CM_CALL *PFN_CipherClearKey)(CM_HANDLE cipher);
typedef CM_RESULT(CM_CALL *PFN_CipherEncrypt)(CM_HANDLE cipher, const uint8_t *in, uint32_t inLength, const uint8_t *iv,
                                               uint32_t ivLength, uint8_t *out, uint32_t *outLength);
typedef CM_RESULT(CM_CALL *PFN_CipherDecrypt)(CM_HANDLE cipher, const uint8_t *in, uint32_t inLength, const uint8_t *iv,
                                               uint32_t ivLength, uint8_t *out, uint32_t *outLength);
typedef CM_RESULT(CM_CALL *PFN_CipherSetKey)(CM_HANDLE cipher, const uint8_t *key, uint32_t keyLength);
typedef CM_RESULT(CM_CALL *PFN_CipherKeyBlobGetInfo)(const uint8_t *blob, uint32_t blobLength, uint32_t *algorithm,
                                                      uint32_t *mode, uint32_t *keyBits, uint32_t *keyLength);
typedef CM_RESULT(CM_CALL *PFN_CipherImportKey)(const uint8_t *blob, uint32_t blobLength, void *buffer,
                                                 uint32_t *bufferSize, CM_HANDLE *cipher);
typedef CM_RESULT(CM_CALL *PFN_CipherExportKey)(CM_HANDLE cipher, uint8_t *blob, uint32_t *blobLength);
typedef CM_RESULT(CM_CALL *PFN_CipherGetKey)(CM_HANDLE cipher, uint8_t *key, uint32_t *keyLength);
typedef CM_RESULT(CM_CALL *PFN_CipherCompare)(CM_HANDLE a, CM_HANDLE b);
typedef CM_RESULT(CM_CALL *PFN_CipherGenerateKey)(uint32_t algorithm, uint32_t mode, uint32_t keyBits, CM_HANDLE drbg,
                                                   uint8_t *key, uint32_t *keyLength);
typedef CM_RESULT(CM_CALL *PFN_CipherGetInfo)(CM_HANDLE cipher, uint32_t selector, uint32_t *value);
typedef CM_RESULT(CM_CALL *PFN_MacDerivePbkdf2)(CM_HANDLE mac, const char *password, int32_t passwordLength,
                                                 const void *salt, int32_t saltLength, int32_t iterations, uint8_t *out,
                                                 int32_t outLength);
typedef CM_RESULT(CM_CALL *PFN_MacCreate)(int32_t family, int32_t variant, int32_t bits, const void *key,
                                           int32_t keyLength, void *buffer, uint32_t *bufferSize, CM_HANDLE *mac);
typedef CM_RESULT(CM_CALL *PFN_MacInit)(CM_HANDLE mac, const void *key, int32_t keyLength);
typedef CM_RESULT(CM_CALL *PFN_MacDestroy)(CM_HANDLE mac);
typedef CM_RESULT(CM_CALL *PFN_MacUpdate)(CM_HANDLE mac, const void *data, uint32_t length);
typedef CM_RESULT(CM_CALL *PFN_MacFinal)(CM_HANDLE mac, uint8_t *out, int32_t outLength);
typedef CM_RESULT(CM_CALL *PFN_MacGetInfo)(CM_HANDLE mac, int32_t kind, uint32_t *value);
typedef CM_RESULT(CM_CALL *PFN_DigestCreate)(int32_t family, int32_t bits, void *buffer, uint32_t *bufferSize,
                                              CM_HANDLE *digest);
typedef CM_RESULT(CM_CALL *PFN_DigestReset)(CM_HANDLE digest);
typedef CM_RESULT(CM_CALL *PFN_DigestDestroy)(CM_HANDLE digest);
typedef CM_RESULT(CM_CALL *PFN_DigestUpdate)(CM_HANDLE digest, const void *data, uint32_t length);
typedef CM_RESULT(CM_CALL *PFN_DigestFinal)(CM_HANDLE digest, uint8_t *out, int32_t outLength);
typedef CM_RESULT(CM_CALL *PFN_DigestGetInfo)(CM_HANDLE digest, int32_t kind, int32_t *value);
typedef CM_RESULT(CM_CALL *PFN_RandomCreate)(uint32_t type, uint32_t size, const uint8_t *entropy,
                                              uint32_t entropyLength, const uint8_t *nonce, uint32_t nonceLength,
                                              const uint8_t *pers, uint32_t persLength, void *buffer,
                                              uint32_t *bufferSize, CM_HANDLE *drbg);
typedef CM_RESULT(CM_CALL *PFN_RandomGetParameters)(uint32_t type, uint32_t size, DrbgParameters *out);
typedef CM_RESULT(CM_CALL *PFN_RandomReseed)(CM_HANDLE drbg, const uint8_t *entropy, uint32_t entropyLength,
                                              const uint8_t *adin, uint32_t adinLength);
typedef CM_RESULT(CM_CALL *PFN_RandomDestroy)(CM_HANDLE drbg);
typedef CM_RESULT(CM_CALL *PFN_RandomGenerate)(CM_HANDLE drbg, const uint8_t *adin, uint32_t adinLength,
                                                uint32_t outLength, uint8_t *out, uint32_t *remaining);
typedef CM_RESULT(CM_CALL *PFN_RandomGetInfo)(CM_HANDLE drbg, uint32_t selector, uint32_t *value);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyGenerate)(uint32_t keyType, uint32_t modulusBits, uint32_t publicExponent,
                                                CM_HANDLE drbg, uint8_t *blob, uint32_t *blobLength);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyImport)(uint32_t keyType, uint32_t defaultPadding, const uint8_t *blob,
                                              uint32_t blobLength, void *buffer, uint32_t *bufferSize, CM_HANDLE *key);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyDestroy)(CM_HANDLE key);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyExport)(CM_HANDLE key, uint32_t exportType, uint8_t *blob, uint32_t *blobLength);
typedef CM_RESULT(CM_CALL *PFN_RsaEncrypt)(CM_HANDLE key, uint32_t padding, const uint8_t *in, uint32_t inLength,
                                            const uint8_t *paddingRandom, uint32_t *paddingRandomLength, uint8_t *out,
                                            uint32_t *outLength);
typedef CM_RESULT(CM_CALL *PFN_RsaDecrypt)(CM_HANDLE key, uint32_t padding, const uint8_t *in, uint32_t inLength,
                                            uint8_t *out, uint32_t *outLength);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyExportContainer)(CM_HANDLE key, uint32_t exportType, uint8_t *container,
                                                       uint32_t *containerLength);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyImportContainer)(const uint8_t *container, uint32_t containerLength, void *buffer,
                                                       uint32_t *bufferSize, CM_HANDLE *key);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyGetInfo)(CM_HANDLE key, uint32_t padding, uint32_t selector, int32_t *value);
typedef CM_RESULT(CM_CALL *PFN_RsaSign)(CM_HANDLE key, uint32_t padding, const ByteBlob *salt, CM_HANDLE digest,
                                         CM_HANDLE mgfDigest, const ByteBlob *hash, const ByteBlob *signature,
                                         uint32_t *signatureLength);
typedef CM_RESULT(CM_CALL *PFN_RsaVerify)(CM_HANDLE key, uint32_t padding, int32_t saltLength, CM_HANDLE digest,
                                           CM_HANDLE mgfDigest, const ByteBlob *hash, const ByteBlob *signature);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyBlobBuild)(const RsaKeyComponents *components, const ByteBlob *blob,
                                                 uint32_t *blobLength);
typedef CM_RESULT(CM_CALL *PFN_RsaKeyBlobParse)(const ByteBlob *blob, RsaKeyComponents *components);
typedef CM_RESULT(CM_CALL *PFN_EcParamsCreate)(uint32_t keyType, uint32_t curve, void *buffer, uint32_t *bufferSize,
                                                CM_HANDLE *params);
typedef CM_RESULT(CM_CALL *PFN_EcKeyGenerate)(CM_HANDLE params, CM_HANDLE drbg, void *buffer, uint32_t *bufferSize,
                                               CM_HANDLE *key);
typedef CM_RESULT(CM_CALL *PFN_EcKeyGetInfo)(CM_HANDLE key, uint32_t selector, uint32_t *value);
typedef CM_RESULT(CM_CALL *PFN_EcKeyExport)(CM_HANDLE key, uint32_t exportType, uint8_t *container,
                                             uint32_t *containerLength);
typedef CM_RESULT(CM_CALL *PFN_EcKeyImport)(const uint8_t *container, uint32_t containerLength, void *buffer,
                                             uint32_t *bufferSize, CM_HANDLE *key);
typedef CM_RESULT(CM_CALL *PFN_EcKeyGetPublicKey)(CM_HANDLE key, uint8_t *point, uint32_t *pointLength);
typedef CM_RESULT(CM_CALL *PFN_EcKeyGetPrivateKey)(CM_HANDLE key, uint8_t *scalar, uint32_t *scalarLength);
typedef CM_RESULT(CM_CALL *PFN_EcdhDerive)(CM_HANDLE key, const uint8_t *peerPoint, uint32_t peerPointLength,
                                            uint8_t *secret, uint32_t *secretLength);
typedef CM_RESULT(CM_CALL *PFN_EcKeyDestroy)(CM_HANDLE key);
typedef CM_RESULT(CM_CALL *PFN_EcParamsDestroy)(CM_HANDLE params);

#define CM_EXPORT_TABLE_SIZE    504u
#define CM_EXPORT_TABLE_VERSION 2u
#define CM_EXPORT_TABLE_SLOTS   61u

/* The export table: size, version, 61 entry points in this order, a reserved word. */
typedef struct ExportTable {
  uint32_t Size;
  uint16_t Version;
  uint16_t Reserved;
  PFN_ModuleGetVersion ModuleGetVersion;
  PFN_ModuleGetInfo ModuleGetInfo;
  PFN_ModuleInitialize ModuleInitialize;
  PFN_ModuleDeinitialize ModuleDeinitialize;
  PFN_ModuleSetAttribute ModuleSetAttribute;
  PFN_ModuleGetAttribute ModuleGetAttribute;
  PFN_CipherCreate CipherCreate;
  PFN_CipherDestroy CipherDestroy;
  PFN_CipherClearKey CipherClearKey;
  PFN_CipherEncrypt CipherEncrypt;
  PFN_CipherDecrypt CipherDecrypt;
  PFN_CipherSetKey CipherSetKey;
  PFN_CipherKeyBlobGetInfo CipherKeyBlobGetInfo;
  PFN_CipherImportKey CipherImportKey;
  PFN_CipherExportKey CipherExportKey;
  PFN_CipherGetKey CipherGetKey;
  PFN_CipherCompare CipherCompare;
  PFN_CipherGenerateKey CipherGenerateKey;
  PFN_CipherGetInfo CipherGetInfo;
  PFN_MacDerivePbkdf2 MacDerivePbkdf2;
  PFN_MacCreate MacCreate;
  PFN_MacInit MacInit;
  PFN_MacDestroy MacDestroy;
  PFN_MacUpdate MacUpdate;
  PFN_MacFinal MacFinal;
  PFN_MacGetInfo MacGetInfo;
  PFN_DigestCreate DigestCreate;
  PFN_DigestReset DigestReset;
  PFN_DigestDestroy DigestDestroy;
  PFN_DigestUpdate DigestUpdate;
  PFN_DigestFinal DigestFinal;
  PFN_DigestGetInfo DigestGetInfo;
  PFN_RandomCreate RandomCreate;
  PFN_RandomGetParameters RandomGetParameters;
  PFN_RandomReseed RandomReseed;
  PFN_RandomDestroy RandomDestroy;
  PFN_RandomGenerate RandomGenerate;
  PFN_RandomGetInfo RandomGetInfo;
  PFN_RsaKeyGenerate RsaKeyGenerate;
  PFN_RsaKeyImport RsaKeyImport;
  PFN_RsaKeyDestroy RsaKeyDestroy;
  PFN_RsaKeyExport RsaKeyExport;
  PFN_RsaEncrypt RsaEncrypt;
  PFN_RsaDecrypt RsaDecrypt;
  PFN_RsaKeyExportContainer RsaKeyExportContainer;
  PFN_RsaKeyImportContainer RsaKeyImportContainer;
  PFN_RsaKeyGetInfo RsaKeyGetInfo;
  PFN_RsaSign RsaSign;
  PFN_RsaVerify RsaVerify;
  PFN_RsaKeyBlobBuild RsaKeyBlobBuild;
  PFN_RsaKeyBlobParse RsaKeyBlobParse;
  PFN_EcParamsCreate EcParamsCreate;
  PFN_EcKeyGenerate EcKeyGenerate;
  PFN_EcKeyGetInfo EcKeyGetInfo;
  PFN_EcKeyExport EcKeyExport;
  PFN_EcKeyImport EcKeyImport;
  PFN_EcKeyGetPublicKey EcKeyGetPublicKey;
  PFN_EcKeyGetPrivateKey EcKeyGetPrivateKey;
  PFN_EcdhDerive EcdhDerive;
  PFN_EcKeyDestroy EcKeyDestroy;
  PFN_EcParamsDestroy EcParamsDestroy;
  uint64_t Reserved2;
} ExportTable;

CM_STATIC_ASSERT(sizeof(void *) == 8, "the module is 64-bit only");
CM_STATIC_ASSERT(sizeof(ExportTable) == CM_EXPORT_TABLE_SIZE, "ExportTable is 504 bytes");
CM_STATIC_ASSERT(offsetof(ExportTable, Version) == 4, "ExportTable.Version at 4");
CM_STATIC_ASSERT(offsetof(ExportTable, ModuleGetVersion) == 8, "first slot at 8");
CM_STATIC_ASSERT(offsetof(ExportTable, ModuleInitialize) == 24, "ModuleInitialize at 24");
CM_STATIC_ASSERT(offsetof(ExportTable, ModuleDeinitialize) == 32, "ModuleDeinitialize at 32");
CM_STATIC_ASSERT(offsetof(ExportTable, CipherCreate) == 56, "cipher slots from 56");
CM_STATIC_ASSERT(offsetof(ExportTable, MacDerivePbkdf2) == 160, "MAC slots from 160");
CM_STATIC_ASSERT(offsetof(ExportTable, DigestCreate) == 216, "digest slots from 216");
CM_STATIC_ASSERT(offsetof(ExportTable, RandomCreate) == 264, "generator slots from 264");
CM_STATIC_ASSERT(offsetof(ExportTable, RsaKeyGenerate) == 312, "RSA slots from 312");
CM_STATIC_ASSERT(offsetof(ExportTable, RsaKeyBlobParse) == 408, "last RSA slot at 408");
CM_STATIC_ASSERT(offsetof(ExportTable, EcParamsCreate) == 416, "EC slots from 416");
CM_STATIC_ASSERT(offsetof(ExportTable, EcParamsDestroy) == 488, "last slot at 488");
CM_STATIC_ASSERT(offsetof(ExportTable, Reserved2) == 496, "reserved word at 496");

/* The libraries' only export. */
typedef const ExportTable *(CM_CALL *PFN_CryptoGetExportTable)(void);
#define CM_EXPORT_TABLE_EXPORT_NAME "CryptoGetExportTable"

#ifdef __cplusplus
}
#endif

#endif /* FERROLIB_H */
