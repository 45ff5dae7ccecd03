/*
 * Converts RSA and EC key numbers to and from PEM and DER through OpenSSL 3's decoder, encoder and
 * fromdata interfaces. Reading runs Decode, then per-parameter getters fill RsaNumbers or
 * EcNumbers. Writing pushes the numbers into a parameter builder, FromData makes an EVP_PKEY from
 * them, and Encode picks the output structure. OpenSSL objects are held by the unique_ptr aliases
 * below, so leaving through Fail still frees them.
 */
#include "key_codec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ferrocli::codec {
namespace {

// Turns an OpenSSL free function into a deleter type. Bignum uses BN_clear_free so key numbers are
// wiped when they are released.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// OpenSSL's reason for the last failure, for the one-line message.
std::string OpensslReason() {
  // Clearing the queue keeps an old error from being appended to a later message. With no error
  // queued, the suffix is empty.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (error == 0) return "";
  char text[256];
  ERR_error_string_n(error, text, sizeof(text));
  return std::string(": ") + text;
}

constexpr const char* kRsaNames[CM_RSA_COMPONENT_COUNT] = {
    OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_N,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The decoder is limited to one input form and one key type, so an EC key offered as RSA fails
// here. A run that yields no key also fails.
Pkey Decode(const Bytes& data, bool pem, const char* type) {
  EVP_PKEY* pkey = nullptr;
  DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, pem ? "PEM" : "DER", nullptr, type, 0, nullptr, nullptr));
  const unsigned char* cursor = data.data();
  size_t length = data.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &cursor, &length) != 1 || pkey == nullptr) {
    Fail(std::string("not an ") + type + " key in " + (pem ? "PEM" : "DER") + OpensslReason());
  }
  return Pkey(pkey);
}

// Returns empty, with the error cleared, when the key lacks the parameter, as a public key lacks
// d. The output has no leading zero bytes: e = 65537 gives 01 00 01.
Bytes BignumBytes(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &number) != 1) {
    ERR_clear_error();
    return {};
  }
  Bignum owned(number);
  Bytes out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  return out;
}

Bignum ToBignum(const Bytes& bytes) {
  Bignum number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number) Fail("out of memory", CM_E_OUT_OF_MEMORY);
  return number;
}

Pkey FromData(const char* type, OSSL_PARAM_BLD* builder, int selection) {
  Params params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) {
    Fail(std::string("OpenSSL does not take this ") + type + " key" + OpensslReason());
  }
  return Pkey(pkey);
}

// Spki always writes the public key as SubjectPublicKeyInfo. Pkcs8 writes PrivateKeyInfo for a
// private key and SubjectPublicKeyInfo otherwise. TypeSpecific writes PKCS #1 or SEC 1, with the
// selection isPrivate gives.
Bytes Encode(const EVP_PKEY* pkey, bool isPrivate, bool pem, Structure structure) {
  const int selection = isPrivate && structure != Structure::Spki ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  const char* name = structure == Structure::Pkcs8 ? (isPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo")
                     : structure == Structure::Spki ? "SubjectPublicKeyInfo"
                                                    : "type-specific";
  EncoderCtx ctx(OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, pem ? "PEM" : "DER", name, nullptr));
  unsigned char* data = nullptr;
  size_t length = 0;
  // Zero encoders means nothing matches this key, form and structure.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    Fail(std::string("OpenSSL cannot encode this key as ") + name + OpensslReason(), CM_E_NOT_SUPPORTED);
  }
  Bytes out(data, data + length);
  // The copy is taken before the buffer, which may hold private bytes, is wiped and freed.
  OPENSSL_clear_free(data, length);
  return out;
}

}  // namespace

// Only the first 4096 bytes are searched for the 11-character boundary. Text may precede the
// armor, but a long binary file is not scanned whole.
bool IsPem(const Bytes& data) {
  static constexpr char kBegin[] = "-----BEGIN ";
  const auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 4096));
  return std::search(data.begin(), end, kBegin, kBegin + sizeof(kBegin) - 1) != end;
}

RsaNumbers DecodeRsa(const Bytes& data, bool pem) {
  const Pkey pkey = Decode(data, pem, "RSA");
  RsaNumbers out;
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) out.component[i] = BignumBytes(pkey.get(), kRsaNames[i]);
  if (out.component[CM_RSA_COMPONENT_N].empty()) Fail("the RSA key has no modulus");
  return out;
}

Bytes EncodeRsa(const RsaNumbers& key, bool pem, Structure structure) {
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  std::vector<Bignum> numbers;
  // Spki forces a public key even from private numbers, and then only n and e are pushed.
  const bool isPrivate = key.isPrivate() && structure != Structure::Spki;
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    if (key.component[i].empty() || (!isPrivate && i != CM_RSA_COMPONENT_N && i != CM_RSA_COMPONENT_E)) continue;
    numbers.push_back(ToBignum(key.component[i]));
    // The builder keeps the BIGNUM pointer, not its value, so numbers must hold each one until
    // FromData has built the parameters.
    OSSL_PARAM_BLD_push_BN(builder.get(), kRsaNames[i], numbers.back().get());
  }
  const Pkey pkey = FromData("RSA", builder.get(), isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  return Encode(pkey.get(), isPrivate, pem, structure);
}

EcNumbers DecodeEc(const Bytes& data, bool pem) {
  const Pkey pkey = Decode(data, pem, "EC");
  EcNumbers out;
  char curve[64] = {};
  // Explicit curve parameters carry no group name, so such keys fail here.
  if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), nullptr) != 1) {
    Fail("the EC key names no curve (explicit parameters are not read)" + OpensslReason(), CM_E_NOT_SUPPORTED);
  }
  out.curve = curve;
  size_t length = 0;
  // The first call sizes the point and the second fills it. Without a public point the vector
  // stays empty, and the error is cleared below.
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) == 1) {
    out.point.resize(length);
    EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, out.point.data(), length, &length);
  }
  ERR_clear_error();
  out.scalar = BignumBytes(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  return out;
}

// The conversion format set here decides whether the written point is compressed. The scalar is
// pushed only for a private encoding, and it is kept alive until FromData.
Bytes EncodeEc(const EcNumbers& key, bool pem, Structure structure, bool compressed) {
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, key.curve.c_str(), 0);
  OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                  compressed ? "compressed" : "uncompressed", 0);
  if (!key.point.empty()) OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(), key.point.size());
  const bool isPrivate = !key.scalar.empty() && structure != Structure::Spki;
  Bignum scalar;
  if (isPrivate) {
    scalar = ToBignum(key.scalar);
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
  }
  const Pkey pkey = FromData("EC", builder.get(), isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  return Encode(pkey.get(), isPrivate, pem, structure);
}

// Re-encodes a point in the wanted form. It makes a public key from the point with that conversion
// format, then reads the encoded public key back, sized by a first query. A zero size counts as a
// failure.
Bytes ConvertPoint(const std::string& curve, const Bytes& point, bool compressed) {
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
  OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                  compressed ? "compressed" : "uncompressed", 0);
  OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  const Pkey pkey = FromData("EC", builder.get(), EVP_PKEY_PUBLIC_KEY);
  size_t length = 0;
  EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
  Bytes out(length);
  if (length == 0 ||
      EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), length, &length) != 1) {
    Fail("cannot encode the point" + OpensslReason());
  }
  out.resize(length);
  return out;
}

}  // namespace ferrocli::codec
