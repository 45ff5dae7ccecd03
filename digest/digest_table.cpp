/*
 * Holds the nine offered digests in the order FindDigest indexes them, and checks each
 * descriptor's own state size against the size its context layout reserves.
 */
#include "digest/digest_table.h"

#include "digest/sha3.h"

namespace cm::digest {

using ossl::kSha1;
using ossl::kSha224;
using ossl::kSha256;
using ossl::kSha384;
using ossl::kSha512;

// Order matters: FindDigest returns index 0 for SHA-1, 1 + k for SHA-2 and 5 + k for SHA-3, where
// k is 0 to 3 for 224 to 512 bits.
const DigestEntry kDigestTable[9] = {
    {CM_DIGEST_FAMILY_SHA1, 160, 104, &kSha1},     {CM_DIGEST_FAMILY_SHA2, 224, 120, &kSha224},
    {CM_DIGEST_FAMILY_SHA2, 256, 120, &kSha256},   {CM_DIGEST_FAMILY_SHA2, 384, 224, &kSha384},
    {CM_DIGEST_FAMILY_SHA2, 512, 224, &kSha512},   {CM_DIGEST_FAMILY_SHA3, 224, 232, &kSha3_224},
    {CM_DIGEST_FAMILY_SHA3, 256, 232, &kSha3_256}, {CM_DIGEST_FAMILY_SHA3, 384, 232, &kSha3_384},
    {CM_DIGEST_FAMILY_SHA3, 512, 232, &kSha3_512},
};

bool DigestStateSizeFits(const DigestEntry& entry) {
  const uint32_t size = entry.algorithm->stateSize;
  // Example: a reserved size of 120 accepts a state size from 104 to 120, and refuses 103 or 121.
  return size <= entry.expectedStateSize && size + 16 >= entry.expectedStateSize;
}

}  // namespace cm::digest
