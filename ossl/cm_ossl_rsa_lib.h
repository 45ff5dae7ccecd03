// RSA keys over OpenSSL: the eight numbers of a key, the library key the operations run on,
// and the key blob that carries the numbers in and out of the module. Numbers live in module
// memory (OpenSSL allocates through the module's memory seam).
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "ferrolib.h"

struct bignum_st;  // OpenSSL's Number
struct rsa_st;     // OpenSSL's RSA

namespace cm::ossl {

// OpenSSL's numbers and keys, opaque to the module outside this folder.
using Number = ::bignum_st;
using LibraryRsa = ::rsa_st;


inline constexpr size_t kComponentCount = CM_RSA_COMPONENT_COUNT;
inline constexpr uint32_t kBlobHeaderSize = 56;  // fixed words and the eight lengths

// Owned numbers in component order (e, d, n, p, q, dP, dQ, qInv); null = absent.
struct RsaNumbers {
  Number* component[kComponentCount] = {};

  const Number* e() const { return component[CM_RSA_COMPONENT_E]; }
  const Number* d() const { return component[CM_RSA_COMPONENT_D]; }
  const Number* n() const { return component[CM_RSA_COMPONENT_N]; }
  // p, q, dP, dQ and qInv all present.
  bool HasCrt() const;
  // Clears every number before freeing it.
  void Release();
};

// A library key set up as the module runs it: the default implementation without blinding
// (0x400 cleared, no-blinding set; its initialisation caches the Montgomery contexts), or null
// when the library refuses.
LibraryRsa* CM_rsa_new();

// Hands dup'ed numbers to `rsa`: n, e and d, and p, q with the CRT numbers when all five are
// present. The CRT path needs e (its result is checked against it) and d (what it answers when
// that check fails): a key with the CRT numbers but without e or d has the missing one derived
// from the other, or both from dP and dQ; a key whose CRT numbers are no key of n (p q not n, a
// modulus past 16384 bits, no inverse) goes without them. False when the library refuses.
bool LoadLibraryKey(LibraryRsa* rsa, const RsaNumbers& numbers);

// Frees a library key (null is nothing), cleansing its numbers.
void FreeLibraryRsa(LibraryRsa* rsa);

// Bytes and bits of n (0 without n).
uint32_t ModulusBytes(const RsaNumbers& numbers);
uint32_t ModulusBits(const RsaNumbers& numbers);

// The raw private operation with the library's check of a decryption padding (CM_RSA_PAD_NONE,
// CM_RSA_PAD_PKCS1 without implicit rejection, CM_RSA_PAD_OAEP): the message's length in `out`
// (k bytes), or -1 when the padding is no decryption padding or the operation fails.
int PrivateDecrypt(LibraryRsa* rsa, uint32_t padding, core::ByteSpan in, uint8_t* out);

// Which components an export type selects (bit i: component i), or 0 for an unknown type.
uint32_t ExportSelection(uint32_t exportType);

// Bytes of a blob holding the selected components of these lengths, and of one holding the
// selected components the numbers have, at minimal length. In 64 bits: eight 32-bit lengths and
// the header can pass 2^32.
uint64_t BlobSizeOf(const uint32_t (&lengths)[kComponentCount], uint32_t selection);
uint64_t BlobSize(const RsaNumbers& numbers, uint32_t selection);

// Writes that blob (BlobSize bytes, which the caller has seen fit in 32 bits) into `out`; modulusBits is the larger of `modulusBits`
// and the bit length of n.
void WriteBlob(const RsaNumbers& numbers, uint32_t selection, uint32_t modulusBits, uint8_t* out);

// Reads a blob into `numbers` (all absent on entry); on failure every number read is
// released. CM_E_INVALID_ARGUMENT, CM_E_NOT_SUPPORTED, CM_E_OUT_OF_MEMORY or CM_E_UNEXPECTED.
CM_RESULT ReadBlob(core::ByteSpan blob, RsaNumbers& numbers, uint32_t& modulusBits);

// The blob's header as it stands, with the component layout from offset 56.
struct BlobLayout {
  uint32_t headerSize, format, version, remainingLength, tag, modulusBits;
  uint32_t length[kComponentCount];
};
inline constexpr uint32_t kBlobFormat = 256, kBlobVersion = 1, kBlobFixedHeader = 16;
inline constexpr uint32_t kBlobTag = 0x5253414b;  // "KASR" as a little-endian word
inline constexpr uint32_t kBlobMinRemaining = 40;

// Reads the 56 header bytes (the caller has checked there are that many).
BlobLayout ReadBlobLayout(const uint8_t* blob);
void WriteBlobLayout(const BlobLayout& layout, uint8_t* blob);

}  // namespace cm::ossl
