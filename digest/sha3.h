// SHA3-224/256/384/512 descriptors over the module's own Keccak sponge.
#pragma once

#include "digest/cm_ossl_utl_md.h"

namespace cm::digest {

extern const DigestAlgorithm kSha3_224;
extern const DigestAlgorithm kSha3_256;
extern const DigestAlgorithm kSha3_384;
extern const DigestAlgorithm kSha3_512;

}  // namespace cm::digest
