// RSA key generation's numbers: the module's own prime search (cm_ossl_bn_ex) over the caller's
// generator, the private numbers, and the key written as a full private blob.
#pragma once

#include <cstdint>

#include "ferrolib.h"
#include "ossl/cm_ossl_bn_ex.h"

namespace cm::ossl {

// Draws p and q of a key of `modulusBits` bits over e = `publicExponent` (odd, at least 3),
// computes the private numbers in constant time and writes the key as a CM_RSA_EXPORT_CRT blob
// into `blob`, which holds at least ((modulusBits - 1) & ~7) + 64 bytes; its length goes to
// `blobLength`. CM_E_OUT_OF_MEMORY when the numbers cannot be allocated; CM_E_FAILED when a
// draw or a library step failed or q came out equal to p three times in a row.
CM_RESULT GenerateRsaKeyBlob(uint32_t modulusBits, uint32_t publicExponent, RandomSource& draw, uint8_t* blob,
                             uint32_t* blobLength);

}  // namespace cm::ossl
