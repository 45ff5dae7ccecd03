// RSA key objects in caller buffers: the 204-byte object, its validation, and the module
// memory it refers to.
//
//   0 "HCCA", 4 header size 40, 8 key type 1, 12 modulus bits, 16 default padding,
//   20 object size 204, 24 record address (object + 40), 32 footer address (object + 200),
//   40 the 160-byte key record, 200 "FCCA".
//
// The record holds the address of the key's material in module memory with a seal binding
// that address to the record's own: validation compares both before the address is followed,
// so a damaged, moved or copied object is refused rather than followed.
#pragma once

#include <cstdint>

#include "core/context_buffer.h"
#include "ossl/cm_ossl_rsa_lib.h"

namespace cm::rsa {

// The key formats and library keys of ossl/cm_ossl_rsa_lib.h, as the family names them.
using ossl::BlobLayout;
using ossl::CM_rsa_new;
using ossl::LoadLibraryKey;
using ossl::BlobSize;
using ossl::BlobSizeOf;
using ossl::ExportSelection;
using ossl::kBlobFixedHeader;
using ossl::kBlobFormat;
using ossl::kBlobHeaderSize;
using ossl::kBlobMinRemaining;
using ossl::kBlobTag;
using ossl::kBlobVersion;
using ossl::kComponentCount;
using ossl::ReadBlob;
using ossl::ReadBlobLayout;
using ossl::RsaNumbers;
using ossl::WriteBlob;
using ossl::WriteBlobLayout;

// The 32-bit length of a blob of `blobSize` bytes with `overhead` bytes around it (a
// container's 44, or none), or 0 when it does not fit one.
constexpr uint32_t ExportLength(uint64_t blobSize, uint32_t overhead) {
  const uint64_t total = blobSize + overhead;
  return total <= UINT32_MAX ? static_cast<uint32_t>(total) : 0;
}

// The numbers of one key and the library key built from them, in module memory.
struct RsaKeyMaterial {
  const void* owner;  // the record that refers to it
  ossl::LibraryRsa* rsa;
  RsaNumbers numbers;  // as imported, for export and for what each operation needs
};

struct RsaKeyRecord {
  RsaKeyMaterial* material;
  uint64_t seal;
  uint8_t reserved[144];
};
static_assert(sizeof(RsaKeyRecord) == 160);

struct RsaKeyHeader {
  static constexpr uint32_t kHeaderTag = core::FourCc("HCCA");
  static constexpr uint32_t kTrailerTag = core::FourCc("FCCA");
  static constexpr uint32_t kStates = core::StateSet(CM_RSA_KEY_TYPE);  // the key type word
  static uint32_t ExpectedSize(const RsaKeyHeader&) { return CM_RSA_KEY_OBJECT_SIZE; }

  uint32_t headerTag;
  uint32_t headerLength;
  uint32_t state;  // key type
  uint32_t modulusBits;
  uint32_t defaultPadding;
  uint32_t totalSize;
  RsaKeyRecord* inner;
  uint32_t* trailer;
};
static_assert(sizeof(RsaKeyHeader) == 40);
static_assert(sizeof(RsaKeyHeader) + sizeof(RsaKeyRecord) + sizeof(uint32_t) == CM_RSA_KEY_OBJECT_SIZE);

// Bytes a padding adds to a message, which bound the longest input.
inline uint32_t PaddingOverhead(uint32_t padding) {
  switch (padding) {
    case CM_RSA_PAD_PKCS1: return 11;
    case CM_RSA_PAD_OAEP: return 42;
    case CM_RSA_PAD_X931: return 5;
    default: return 0;
  }
}

// The header of a valid key object, or null.
RsaKeyHeader* ValidateKey(CM_HANDLE key);

inline RsaKeyMaterial& MaterialOf(const RsaKeyHeader& header) { return *header.inner->material; }

}  // namespace cm::rsa
