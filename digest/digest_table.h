// The digests the module offers, by (family, bits): SHA-1 and SHA-2 over OpenSSL's records and
// the module's own SHA-3, each with the state size the context layouts reserve for it. The
// digest layer's types come from ossl/ and are named here for the digest family and its users.
#pragma once

#include <cstdint>

#include "ferrolib.h"
#include "ossl/cm_ossl_utl_md.h"

namespace cm::digest {

using ossl::DigestAlgorithm;
using ossl::DigestParts;
using ossl::DigestRecordBind;
using ossl::DigestRecordRelease;
using ossl::DigestRecordUsable;
using ossl::DigestStateRecord;
using ossl::DigestUpdateFn;
using ossl::kMaxStateAreaSize;
using ossl::kStateAreaNotOwned;

// An algorithm the module offers, with the state size its context layouts reserve for it.
struct DigestEntry {
  int32_t family;
  int32_t bits;
  uint32_t expectedStateSize;
  const DigestAlgorithm* algorithm;
};

// Every algorithm the module offers: SHA-1; SHA-224, -256, -384, -512; SHA3-224 to SHA3-512.
extern const DigestEntry kDigestTable[9];

// The entry selected by (family, bits), or null. Inline: it runs on every call that
// validates a handle.
inline const DigestEntry* FindDigest(int32_t family, int32_t bits) {
  int size;  // index among the 224, 256, 384, 512-bit members of SHA-2 and SHA-3
  switch (bits) {
    case 160: return family == CM_DIGEST_FAMILY_SHA1 ? &kDigestTable[0] : nullptr;
    case 224: size = 0; break;
    case 256: size = 1; break;
    case 384: size = 2; break;
    case 512: size = 3; break;
    default: return nullptr;
  }
  switch (family) {
    case CM_DIGEST_FAMILY_SHA2: return &kDigestTable[1 + size];
    case CM_DIGEST_FAMILY_SHA3: return &kDigestTable[5 + size];
    default: return nullptr;
  }
}

// True when the descriptor's own state size fits the size reserved for it (at most 16 bytes
// less, never more).
bool DigestStateSizeFits(const DigestEntry& entry);

}  // namespace cm::digest
