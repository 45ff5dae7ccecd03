// Keys in the standard encodings, through OpenSSL's encoders and decoders: the numbers of an
// RSA key or the curve, point and scalar of an EC key, to and from PEM and DER (PKCS #1, SEC 1,
// PKCS #8 and SubjectPublicKeyInfo). The module never sees these encodings; ferrocli moves the
// numbers between them and the module's blobs and containers.
#pragma once

#include <string>

#include "cli.h"

namespace ferrocli::codec {

// Components in the module's order (e, d, n, p, q, dP, dQ, qInv), unsigned big-endian; empty
// when absent.
struct RsaNumbers {
  Bytes component[CM_RSA_COMPONENT_COUNT];
  bool isPrivate() const { return !component[CM_RSA_COMPONENT_D].empty(); }
};

struct EcNumbers {
  std::string curve;  // OpenSSL's short name: secp384r1, secp224k1, secp192k1
  Bytes point;        // SEC 1 encoding, any form; empty when absent
  Bytes scalar;       // unsigned big-endian; empty when absent
};

// The encodings ferrocli writes. Pkcs8 and Spki are what OpenSSL 3 writes by default,
// TypeSpecific the traditional PKCS #1 and SEC 1 structures.
enum class Structure { Pkcs8, TypeSpecific, Spki };

bool IsPem(const Bytes& data);
RsaNumbers DecodeRsa(const Bytes& data, bool pem);  // private or public key; Failure if neither
EcNumbers DecodeEc(const Bytes& data, bool pem);
Bytes EncodeRsa(const RsaNumbers& key, bool pem, Structure structure);
Bytes EncodeEc(const EcNumbers& key, bool pem, Structure structure, bool compressed);
Bytes ConvertPoint(const std::string& curve, const Bytes& point, bool compressed);

}  // namespace ferrocli::codec
