// The EC family's use of OpenSSL: library keys on the curves' own groups, the point and scalar
// encodings, decoding a peer's point, and the scalar draw of the module's own key-pair
// generation. The scalar multiplications are the family's own constant-time code
// (ec/ec_scalar_mul.h): this unit hands them the scalar's words and takes back public
// coordinates. The only unit of the family that touches the library; its callers see the
// library key as an opaque type.
#pragma once

#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "ossl/cm_ossl_bn_ex.h"
#include "ossl/cm_ossl_ec_curves.h"
#include "ferrolib.h"

struct ec_key_st;  // OpenSSL's EC_KEY

namespace cm::ossl {

using LibraryKey = ::ec_key_st;

// A key with a group of its own for the curve and the compressed conversion form, holding no
// scalar and no point yet; null when memory runs out.
LibraryKey* NewLibraryKey(const EcCurve& curve);

// Frees the key: the private scalar is cleared and the key structure cleansed first.
void FreeLibraryKey(LibraryKey* key);

// Whether the key's group is the curve's.
bool LibraryKeyIsOn(const LibraryKey& key, const EcCurve& curve);

// d uniform in [1, n) drawn through `source` with bn_rand_range (mode 0; a draw of 0 is drawn
// again), stored in the key. False on any failure, the draws' included.
bool DrawPrivateScalar(LibraryKey& key, RandomSource& draw);

// The private scalar's words as the key stores them (least significant first; as many as its
// length needs, which is no secret: the import shows it); empty without a scalar. Valid while
// the key is.
std::span<const uint64_t> PrivateScalarWords(const LibraryKey& key);

// Stores the point with these affine coordinates (L big-endian bytes each) as the key's public
// point; false when it is not a point of the curve or cannot be stored.
bool StorePublicPoint(LibraryKey& key, const uint8_t* x, const uint8_t* y, uint32_t length);

// The public point's encoding in the key's conversion form: its length (CM_E_FAILED without a
// point), and the encoding itself into `out` (the bytes written, 0 on failure).
CM_RESULT PublicPointLength(const LibraryKey& key, uint64_t* length);
uint64_t WritePublicPoint(const LibraryKey& key, uint8_t* out, uint64_t capacity);

// The private scalar, big-endian at its minimal length: the length (CM_E_FAILED without a
// scalar), and the scalar itself into `out` (the bytes written).
CM_RESULT PrivateScalarLength(const LibraryKey& key, uint32_t* length);
uint32_t WritePrivateScalar(const LibraryKey& key, uint8_t* out);

// Decodes `encoded` as a point of the key's curve and stores it: CM_E_INVALID_ARGUMENT when it
// is no such point (or the point at infinity), CM_E_OUT_OF_MEMORY, CM_E_FAILED when it cannot
// be stored.
CM_RESULT LoadPublicPoint(LibraryKey& key, core::ByteSpan encoded);

// Stores the scalar read from `scalar` (any length, not reduced): CM_E_INVALID_ARGUMENT when
// it is zero or cannot be stored.
CM_RESULT LoadPrivateScalar(LibraryKey& key, core::ByteSpan scalar);

// A peer's point for ECDH: decoded as a point of the key's curve (every form of the point
// encoding, checked as LoadPublicPoint checks it) and its affine coordinates written as L
// big-endian bytes each. CM_E_OUT_OF_MEMORY when the scratch space cannot be allocated;
// CM_E_INVALID_ARGUMENT when it is no such point, or the point at infinity.
CM_RESULT DecodePeerPoint(const LibraryKey& key, core::ByteSpan encoded, uint8_t* x, uint8_t* y, uint32_t length);

}  // namespace cm::ossl
