// SHA3-224/256/384/512 descriptors over the module's own Keccak sponge.
#pragma once

#include "digest/digest_table.h"

namespace cm::digest {

// The module's own identifiers for SHA-3, beside OpenSSL's object numbers for SHA-1 and SHA-2.
inline constexpr uint32_t kSha3_224Identifier = 801;
inline constexpr uint32_t kSha3_256Identifier = 802;
inline constexpr uint32_t kSha3_384Identifier = 803;
inline constexpr uint32_t kSha3_512Identifier = 804;

extern const DigestAlgorithm kSha3_224;
extern const DigestAlgorithm kSha3_256;
extern const DigestAlgorithm kSha3_384;
extern const DigestAlgorithm kSha3_512;

}  // namespace cm::digest
