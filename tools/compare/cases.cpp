/*
 * Builds benchmark cases that time the module's services, reached through its export table,
 * against OpenSSL doing the same work. Each case factory takes a Session and returns a Pair: a
 * check string, empty when the module's first result agrees with OpenSSL's or passes an
 * OpenSSL-side test, and two closures, ferro and openssl, each repeating one operation. The
 * closures hold shared_ptr copies of their buffers and OpenSSL objects, so that state outlives the
 * factory. They hold the table, and any Session RSA keys, by reference, so the Session must
 * outlive its pairs. Session puts the module in operational mode and caches RSA keys per size;
 * Cases lists every case, and Median and PrintRatioTable summarise measured rates.
 */
#include "tools/compare/cases.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tests/common/module_objects.h"

namespace ferro_compare {
namespace {

using Bytes = std::vector<uint8_t>;
using ferro_test::Len;

// OpenSSL's objects, freed with their own functions.
template <typename T, void (*Free)(T*)>
std::shared_ptr<T> Own(T* p) {
  // The deleter calls the free function fixed by the template argument, so a capture-less lambda
  // suffices; copies share ownership, and the object is freed when the last copy, often one held
  // by a closure, goes away.
  return std::shared_ptr<T>(p, [](T* q) { Free(q); });
}

std::string Agree(bool ok, const Bytes& ours, const Bytes& openssl) {
  // A failed module call is reported first, so differing bytes are only reported when every module
  // call succeeded.
  if (!ok) return "a module call failed";
  return ours == openssl ? "" : "output differs from OpenSSL's";
}

std::string SizeLabel(size_t bytes) {
  // Whole multiples of 1024 print in KiB, anything else in bytes: 16384 gives "16KiB", 64 gives
  // "64B", 1536 gives "1536B", and 0 gives "0B" because the first test excludes it.
  return bytes != 0 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + "KiB" : std::to_string(bytes) + "B";
}

// A generator (operational: the session set the mode) from fixed inputs of the shortest lengths.
std::shared_ptr<ferro_test::Generator> MakeGenerator(const ExportTable& t, uint32_t type, uint32_t size) {
  // The entropy and nonce have the minimum lengths the module reports for this type and size.
  const GeneratorInputs inputs = ShortestInputs(t, type, size);
  return std::make_shared<ferro_test::Generator>(t, type, size, inputs.entropy, inputs.nonce);
}

// The generator key generation draws from, as ferrocli's commands use by default.
std::shared_ptr<ferro_test::Generator> KeyGenerator(const ExportTable& t) {
  return MakeGenerator(t, CM_DRBG_CTR_AES_DF, 256);
}

// --- digests, HMAC, PBKDF2 --------------------------------------------------------------------

struct DigestVariant {
  const char* label;
  int32_t family, bits;
  // The name passed to EVP_MD_fetch; each row must pair the module's family and bits with the
  // matching OpenSSL digest, since their outputs are compared.
  const char* evpName;
};

// Cases refers to kDigests[3] for its one-block SHA-256 case, so reordering this array changes
// which digest that case measures.
constexpr DigestVariant kDigests[] = {
    {"SHA3_256", CM_DIGEST_FAMILY_SHA3, 256, "SHA3-256"}, {"SHA3_512", CM_DIGEST_FAMILY_SHA3, 512, "SHA3-512"},
    {"SHA1", CM_DIGEST_FAMILY_SHA1, 160, "SHA1"},         {"SHA256", CM_DIGEST_FAMILY_SHA2, 256, "SHA256"},
    {"SHA512", CM_DIGEST_FAMILY_SHA2, 512, "SHA512"},
};

// One whole message per operation: reset, update, final; OpenSSL through a reused EVP context
// with a fetched digest.
Pair DigestPair(const ExportTable& t, const DigestVariant& v, size_t length) {
  auto object = std::make_shared<ferro_test::Digest>(t, v.family, v.bits);
  auto message = std::make_shared<Bytes>(length, 0x61);
  auto out = std::make_shared<Bytes>(static_cast<size_t>(v.bits / 8));
  // The first update and final on the fresh object give the bytes the check compares.
  const bool ok = object->ok() && CM_SUCCEEDED(t.DigestUpdate(object->handle(), message->data(), Len(*message))) &&
                  t.DigestFinal(object->handle(), out->data(), static_cast<int32_t>(out->size())) == CM_OK;
  auto md = Own<EVP_MD, EVP_MD_free>(EVP_MD_fetch(nullptr, v.evpName, nullptr));
  auto ctx = Own<EVP_MD_CTX, EVP_MD_CTX_free>(EVP_MD_CTX_new());
  auto expected = std::make_shared<Bytes>(EVP_MAX_MD_SIZE);
  unsigned expectedLength = 0;
  // The reference comes from one-shot EVP_Digest; EVP_MAX_MD_SIZE fits any digest, and the resize
  // trims to the real length, 32 for SHA256.
  EVP_Digest(message->data(), length, expected->data(), &expectedLength, md.get(), nullptr);
  expected->resize(expectedLength);
  Pair pair;
  pair.check = Agree(ok, *out, *expected);
  // Each run resets the same object, so creation is not timed; it overwrites out after the check
  // has been recorded.
  pair.ferro = [&t, object, message, out] {
    t.DigestReset(object->handle());
    t.DigestUpdate(object->handle(), message->data(), Len(*message));
    t.DigestFinal(object->handle(), out->data(), static_cast<int32_t>(out->size()));
  };
  // Reinitialising the reused context with the digest fetched above keeps the fetch out of the
  // timed work; the result lands in expected, whose check is already taken.
  pair.openssl = [md, ctx, message, expected] {
    unsigned n = 0;
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), message->data(), message->size());
    EVP_DigestFinal_ex(ctx.get(), expected->data(), &n);
  };
  return pair;
}

// 32 bytes, of which the last 16 are zero.
const Bytes kMacKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0};

// HMAC-SHA-256 of 64 bytes: restart with the current key, update, final.
Pair HmacPair(const ExportTable& t) {
  auto object = std::make_shared<ferro_test::Mac>(t, CM_DIGEST_FAMILY_SHA2, 256, kMacKey);
  auto message = std::make_shared<Bytes>(64, 0x61);
  auto out = std::make_shared<Bytes>(32);
  const bool ok = object->ok() && t.MacUpdate(object->handle(), message->data(), 64) == CM_OK &&
                  t.MacFinal(object->handle(), out->data(), 32) == CM_OK;
  Bytes expected(32);
  unsigned expectedLength = 0;
  HMAC(EVP_sha256(), kMacKey.data(), static_cast<int>(kMacKey.size()), message->data(), 64, expected.data(),
       &expectedLength);
  // The EVP_MAC context gets its key and digest once here; the UTF-8 parameter constructor takes a
  // writable buffer, hence the char array.
  auto mac = Own<EVP_MAC, EVP_MAC_free>(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  auto ctx = Own<EVP_MAC_CTX, EVP_MAC_CTX_free>(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), kMacKey.data(), kMacKey.size(), params);
  Pair pair;
  pair.check = Agree(ok, *out, expected);
  pair.ferro = [&t, object, message, out] {
    t.MacInit(object->handle(), nullptr, 0);
    t.MacUpdate(object->handle(), message->data(), 64);
    t.MacFinal(object->handle(), out->data(), 32);
  };
  pair.openssl = [mac, ctx, message, out] {
    size_t n = 0;
    // A null key restarts the context with the key set above, as MacInit without a key does on the
    // module side; this closure writes into the module's out after the check.
    EVP_MAC_init(ctx.get(), nullptr, 0, nullptr);
    EVP_MAC_update(ctx.get(), message->data(), 64);
    EVP_MAC_final(ctx.get(), out->data(), &n, out->size());
  };
  return pair;
}

constexpr char kPassword[] = "correct horse battery staple";
// Only the first two bytes are given; aggregate initialisation zeroes the other fourteen, and all
// sixteen are passed.
constexpr uint8_t kSalt[16] = {0xA5, 0x5A};
constexpr int kIterations = 10000;

Pair Pbkdf2Pair(const ExportTable& t) {
  // Created with an empty key: PBKDF2 takes the password per call, and the object supplies the
  // hash.
  auto object = std::make_shared<ferro_test::Mac>(t, CM_DIGEST_FAMILY_SHA2, 256, Bytes());
  auto out = std::make_shared<Bytes>(32);
  const auto derive = [&t, object, out] {
    // sizeof - 1 drops the terminating zero, so 28 password bytes are used on both sides.
    return t.MacDerivePbkdf2(object->handle(), kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations,
                             out->data(), 32);
  };
  const bool ok = object->ok() && derive() == CM_OK;
  Bytes expected(32);
  PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), 32, expected.data());
  Pair pair;
  pair.check = Agree(ok, *out, expected);
  pair.ferro = [derive] { derive(); };
  pair.openssl = [out] {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), 32, out->data());
  };
  return pair;
}

// --- AES ---------------------------------------------------------------------------------------

struct CipherVariant {
  const char* label;
  // ivLength 0 marks ECB, which takes no IV; XTS rows give twice the AES key length, 32 for
  // XTS-128 and 64 for XTS-256, as XTS takes two keys.
  uint32_t mode, bits, keyLength, ivLength;
  const char* evpName;
  bool decrypt;
};

constexpr CipherVariant kCiphers[] = {
    {"ECB-128", CM_CIPHER_MODE_ECB, 128, 16, 0, "AES-128-ECB", false},
    {"ECB-128-decrypt", CM_CIPHER_MODE_ECB, 128, 16, 0, "AES-128-ECB", true},
    {"ECB-256", CM_CIPHER_MODE_ECB, 256, 32, 0, "AES-256-ECB", false},
    {"ECB-256-decrypt", CM_CIPHER_MODE_ECB, 256, 32, 0, "AES-256-ECB", true},
    {"CBC-128-encrypt", CM_CIPHER_MODE_CBC, 128, 16, 16, "AES-128-CBC", false},
    {"CBC-128-decrypt", CM_CIPHER_MODE_CBC, 128, 16, 16, "AES-128-CBC", true},
    {"CFB128-128", CM_CIPHER_MODE_CFB128, 128, 16, 16, "AES-128-CFB", false},
    {"CFB128-128-decrypt", CM_CIPHER_MODE_CFB128, 128, 16, 16, "AES-128-CFB", true},
    {"CFB8-128", CM_CIPHER_MODE_CFB8, 128, 16, 16, "AES-128-CFB8", false},
    {"XTS-128", CM_CIPHER_MODE_XTS, 128, 32, 16, "AES-128-XTS", false},
    {"XTS-256", CM_CIPHER_MODE_XTS, 256, 64, 16, "AES-256-XTS", false},
};

// One buffer per operation on the same key, the IV set again each time, as a client encrypting
// independent buffers does; OpenSSL through a reused EVP context.
Pair CipherPair(const ExportTable& t, const CipherVariant& v, size_t length) {
  Bytes key(v.keyLength);
  // Key byte i is i * 13 + 1 modulo 256: bytes 0, 1 and 16 are 1, 14 and 209, and byte 63 of a
  // 64-byte XTS key is 52.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);  // XTS halves differ
  auto iv = std::make_shared<Bytes>(16, 0x24);
  auto in = std::make_shared<Bytes>(length, 0x61);
  // Room for 32 bytes past the input; run sets produced to this full capacity on every call.
  auto out = std::make_shared<Bytes>(length + 32);
  auto object = std::make_shared<ferro_test::Cipher>(t, v.mode, v.bits, key);
  // The direction is chosen once from the table's function fields, so the timed closure does not
  // branch on it.
  const auto crypt = v.decrypt ? t.CipherDecrypt : t.CipherEncrypt;
  const uint32_t ivLength = v.ivLength;
  const auto run = [object, crypt, in, iv, out, ivLength] {
    uint32_t produced = Len(*out);
    return crypt(object->handle(), in->data(), Len(*in), iv->data(), ivLength, out->data(), &produced);
  };
  const bool ok = object->ok() && run() == CM_OK;
  // Copied out now because OpenSSL's first run below writes into the same out buffer.
  const Bytes ours(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(length));

  auto cipher = Own<EVP_CIPHER, EVP_CIPHER_free>(EVP_CIPHER_fetch(nullptr, v.evpName, nullptr));
  auto ctx = Own<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>(EVP_CIPHER_CTX_new());
  const int enc = v.decrypt ? 0 : 1;
  // Cipher, key and direction are set once; with padding off no final block is involved, so the
  // closure never calls EVP_CipherFinal.
  EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv->data(), enc, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  const auto openssl = [cipher, ctx, in, iv, out, ivLength, enc] {
    int produced = 0;
    // Null cipher and key keep those set above and restart only the IV, as the module takes the IV
    // on every call; ECB rows pass no IV.
    EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, ivLength != 0 ? iv->data() : nullptr, enc, nullptr);
    EVP_CipherUpdate(ctx.get(), out->data(), &produced, in->data(), static_cast<int>(in->size()));
    return produced;
  };
  const int produced = openssl();
  Pair pair;
  // OpenSSL's bytes are the first produced bytes of out, compared with the module's copy taken
  // before OpenSSL ran.
  pair.check = Agree(ok, ours, Bytes(out->begin(), out->begin() + produced));
  pair.ferro = [run] { run(); };
  pair.openssl = [openssl] { openssl(); };
  return pair;
}

// --- generators -------------------------------------------------------------------------------

constexpr size_t kRandomRequest = 4096;

// Instantiates OpenSSL's generator of the same mechanism and strength as the variant (seeded
// from OpenSSL's own source); false if it does not start.
bool InstantiateOpensslDrbg(EVP_RAND_CTX* ctx, const RandomVariant& v) {
  // name is zeroed and strncpy copies at most 31 bytes, so it stays terminated; the parameters
  // point into name, mac and useDf, which live until instantiation returns.
  char name[32] = {}, mac[] = "HMAC";
  std::strncpy(name, v.cipherOrDigest, sizeof(name) - 1);
  int useDf = v.useDf;
  std::vector<OSSL_PARAM> params;
  // CTR-DRBG needs a cipher and the derivation-function switch; the others need a digest, and
  // HMAC-DRBG also the MAC name.
  if (std::strcmp(v.evpName, "CTR-DRBG") == 0) {
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, name, 0));
    params.push_back(OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf));
  } else {
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, name, 0));
    if (std::strcmp(v.evpName, "HMAC-DRBG") == 0) {
      params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac, 0));
    }
  }
  params.push_back(OSSL_PARAM_construct_end());
  // Strength 256, prediction resistance off, no personalisation string; a null context gives false
  // before any use.
  return ctx != nullptr && EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, params.data()) == 1;
}

// One request per operation without additional input, beside EVP_RAND of the same mechanism
// and strength. The outputs differ (each side is seeded on its own): the check is that both
// generate.
Pair RandomPair(const ExportTable& t, const RandomVariant& v) {
  auto generator = MakeGenerator(t, v.type, v.size);
  // One 4096-byte buffer serves both closures, as their outputs are never compared.
  auto out = std::make_shared<Bytes>(kRandomRequest);
  const auto run = [&t, generator, out] {
    return t.RandomGenerate(generator->handle(), nullptr, 0, Len(*out), out->data(), nullptr);
  };
  const bool ok = generator->ok() && run() == CM_OK;
  auto rand = Own<EVP_RAND, EVP_RAND_free>(EVP_RAND_fetch(nullptr, v.evpName, nullptr));
  auto ctx = Own<EVP_RAND_CTX, EVP_RAND_CTX_free>(EVP_RAND_CTX_new(rand.get(), nullptr));
  const bool opensslOk = InstantiateOpensslDrbg(ctx.get(), v);
  Pair pair;
  pair.check = !ok ? "a module call failed" : !opensslOk ? "OpenSSL's generator did not start" : "";
  pair.ferro = [run] { run(); };
  // Each OpenSSL request asks for 4096 bytes at strength 256 without prediction resistance or
  // additional input.
  pair.openssl = [rand, ctx, out] { EVP_RAND_generate(ctx.get(), out->data(), out->size(), 256, 0, nullptr, 0); };
  return pair;
}

// --- RSA ----------------------------------------------------------------------------------------

// The numbers of an OpenSSL RSA key in the module's component order, as RsaKeyBlobBuild takes
// them; a number the key lacks stays empty. `components` points into `numbers`.
struct RsaNumbers {
  // One slot per component, empty by default; the pointers in components refer into these vectors,
  // so they must not be resized once set.
  std::vector<Bytes> numbers = std::vector<Bytes>(CM_RSA_COMPONENT_COUNT);
  RsaKeyComponents components{};
};

// Indexed with the same i as the module's components, so the order must match the module's
// component indices.
constexpr const char* kRsaParamNames[CM_RSA_COMPONENT_COUNT] = {
    OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_N,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The module blob of an OpenSSL RSA key; empty if the module refuses the numbers.
Bytes RsaBlobOf(const ExportTable& t, const EVP_PKEY* pkey) {
  RsaNumbers key;
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    BIGNUM* number = nullptr;
    Bytes& bytes = key.numbers[i];
    // A component OpenSSL cannot give leaves bytes empty and becomes a null, zero-length entry.
    if (EVP_PKEY_get_bn_param(pkey, kRsaParamNames[i], &number) == 1) {
      bytes.resize(static_cast<size_t>(BN_num_bytes(number)));
      BN_bn2bin(number, bytes.data());
      if (i == CM_RSA_COMPONENT_N) key.components.ModulusBits = static_cast<uint32_t>(BN_num_bits(number));
    }
    BN_clear_free(number);
    key.components.Component[i] = {bytes.empty() ? nullptr : bytes.data(), Len(bytes)};
  }
  uint32_t length = 0;
  const ByteBlob none{};
  // Sizing call: with an empty output the module must answer CM_E_BUFFER_TOO_SMALL and set length;
  // any other answer, even success, yields an empty blob.
  if (t.RsaKeyBlobBuild(&key.components, &none, &length) != CM_E_BUFFER_TOO_SMALL) return {};
  Bytes blob(length);
  const ByteBlob out{blob.data(), length};
  if (t.RsaKeyBlobBuild(&key.components, &out, &length) != CM_OK) return {};
  return blob;
}

// Whether OpenSSL takes the module blob's numbers for a consistent key pair.
bool OpensslAcceptsRsaBlob(const ExportTable& t, Bytes& blob) {
  RsaKeyComponents components{};
  const ByteBlob in{blob.data(), Len(blob)};
  if (t.RsaKeyBlobParse(&in, &components) != CM_OK) return false;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<std::shared_ptr<BIGNUM>> numbers;
  // The BIGNUMs stay owned in numbers until the function returns, past OSSL_PARAM_BLD_to_param,
  // which reads them.
  for (int i = 0; i < CM_RSA_COMPONENT_COUNT; ++i) {
    const ByteBlob& c = components.Component[i];
    numbers.push_back(Own<BIGNUM, BN_clear_free>(BN_bin2bn(c.Data, static_cast<int>(c.Length), nullptr)));
    OSSL_PARAM_BLD_push_BN(build, kRsaParamNames[i], numbers.back().get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  auto ctx = Own<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The numbers must import as a key pair and then pass OpenSSL's pairwise check, so a blob whose
  // public and private halves disagree is refused.
  bool accepted = EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  if (accepted) {
    auto check = Own<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    accepted = EVP_PKEY_pairwise_check(check.get()) == 1;
  }
  EVP_PKEY_free(pkey);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return accepted;
}

// Any operation other than sign, verify and encrypt sets up decryption; encryption and decryption
// always use OAEP, and padding is read only for signing and verifying.
std::shared_ptr<EVP_PKEY_CTX> RsaContext(EVP_PKEY* pkey, const char* operation, uint32_t padding) {
  auto ctx = Own<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new(pkey, nullptr));
  const std::string op = operation;
  // Signatures use SHA-256; PSS fixes a 32-byte salt, the length RsaSignPair gives the module, and
  // otherwise OpenSSL's default PKCS #1 v1.5 padding applies.
  if (op == "sign" || op == "verify") {
    (op == "sign" ? EVP_PKEY_sign_init : EVP_PKEY_verify_init)(ctx.get());
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    if (padding == CM_RSA_PAD_PSS) {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32);
    }
  } else {
    (op == "encrypt" ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init)(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  }
  return ctx;
}

}  // namespace

// An OpenSSL key and the same key as a module key object; a digest object naming SHA-256 for
// the signatures.
struct Session::RsaKeys {
  // Members initialise in declaration order, so pkey exists before key and crtOnly read it; moving
  // pkey below them would break that. crtOnly converts a second blob of the same key to the listed
  // components.
  RsaKeys(const ExportTable& t, int bits)
      : pkey(Own<EVP_PKEY, EVP_PKEY_free>(EVP_RSA_gen(static_cast<unsigned>(bits)))),
        key(t, RsaBlobOf(t, pkey.get())),
        crtOnly(t, ferro_test::RsaBlobOf(t, RsaBlobOf(t, pkey.get()),
                                         {CM_RSA_COMPONENT_N, CM_RSA_COMPONENT_P, CM_RSA_COMPONENT_Q,
                                          CM_RSA_COMPONENT_DP, CM_RSA_COMPONENT_DQ, CM_RSA_COMPONENT_QINV})),
        sha256(t, CM_DIGEST_FAMILY_SHA2, 256) {}
  std::shared_ptr<EVP_PKEY> pkey;
  ferro_test::RsaKey key;
  ferro_test::RsaKey crtOnly;  // the same key as n and the CRT numbers alone: no e, no d
  ferro_test::Digest sha256;
};

Session::Session(const ExportTable& table) : t(table) {
  t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL);
}

Session::~Session() = default;

const Session::RsaKeys& Session::Rsa(int bits) {
  // operator[] inserts an empty entry for a new size, so the first request generates the keys and
  // later ones return the cached object, which lives as long as the Session.
  std::unique_ptr<RsaKeys>& keys = rsa_[bits];
  if (keys == nullptr) keys = std::make_unique<RsaKeys>(t, bits);
  return *keys;
}

namespace {

// The length of the key's modulus in bytes.
size_t RsaBytes(const Session::RsaKeys& keys) { return static_cast<size_t>(EVP_PKEY_get_size(keys.pkey.get())); }

// Signing with CRT keys, the module without blinding and OpenSSL with it. PKCS #1 v1.5 is
// deterministic: OpenSSL must give the same bytes; a PSS signature must verify there.
Pair RsaSignPair(const ExportTable& t, const Session::RsaKeys& keys, uint32_t padding) {
  const size_t k = RsaBytes(keys);
  auto hash = std::make_shared<Bytes>(32, 0x5a);
  // The module gets the PSS salt explicitly; OpenSSL draws its own, so PSS is checked by verifying
  // rather than by comparing bytes.
  auto salt = std::make_shared<Bytes>(32, 0x33);
  auto sig = std::make_shared<Bytes>(k);
  const auto sign = [&t, &keys, hash, salt, sig, padding] {
    const ByteBlob hashBlob{hash->data(), 32}, saltBlob{salt->data(), 32}, sigBlob{sig->data(), Len(*sig)};
    return t.RsaSign(keys.key.handle(), padding, padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr, keys.sha256.handle(),
                     nullptr, &hashBlob, &sigBlob, nullptr);
  };
  const bool ok = keys.key.ok() && sign() == CM_OK;
  auto ctx = RsaContext(keys.pkey.get(), "sign", padding);
  Pair pair;
  if (padding == CM_RSA_PAD_PKCS1) {
    Bytes expected(k);
    size_t length = k;
    EVP_PKEY_sign(ctx.get(), expected.data(), &length, hash->data(), 32);
    pair.check = Agree(ok, *sig, expected);
  } else {
    auto verify = RsaContext(keys.pkey.get(), "verify", padding);
    pair.check = !ok ? "a module call failed"
                 : EVP_PKEY_verify(verify.get(), sig->data(), k, hash->data(), 32) == 1 ? ""
                                                                                        : "OpenSSL refuses the signature";
  }
  pair.ferro = [sign] { sign(); };
  // Writes into sig over the module's signature, after the check has been taken.
  pair.openssl = [ctx, hash, sig] {
    size_t length = sig->size();
    EVP_PKEY_sign(ctx.get(), sig->data(), &length, hash->data(), 32);
  };
  return pair;
}

// PKCS #1 v1.5 verification of OpenSSL's signature.
Pair RsaVerifyPair(const ExportTable& t, const Session::RsaKeys& keys) {
  auto hash = std::make_shared<Bytes>(32, 0x5a);
  auto sig = std::make_shared<Bytes>(RsaBytes(keys));
  size_t length = sig->size();
  // Signed once by OpenSSL; the temporary context is freed at the end of this statement, and every
  // run verifies this same signature.
  EVP_PKEY_sign(RsaContext(keys.pkey.get(), "sign", CM_RSA_PAD_PKCS1).get(), sig->data(), &length, hash->data(), 32);
  const auto verify = [&t, &keys, hash, sig] {
    const ByteBlob hashBlob{hash->data(), 32}, sigBlob{sig->data(), Len(*sig)};
    return t.RsaVerify(keys.key.handle(), CM_RSA_PAD_PKCS1, 0, keys.sha256.handle(), nullptr, &hashBlob, &sigBlob);
  };
  auto ctx = RsaContext(keys.pkey.get(), "verify", CM_RSA_PAD_PKCS1);
  Pair pair;
  pair.check = keys.key.ok() && verify() == CM_OK ? "" : "a module call failed";
  pair.ferro = [verify] { verify(); };
  pair.openssl = [ctx, hash, sig] { EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), hash->data(), 32); };
  return pair;
}

// OAEP encryption (OpenSSL must decrypt the module's ciphertext to the message) or decryption
// (of OpenSSL's ciphertext, to the message) of 32 bytes; with the key's CRT numbers alone.
Pair RsaOaepPair(const ExportTable& t, const Session::RsaKeys& keys, bool encrypt, bool crtOnly = false) {
  // crtOnly selects the key holding n and the CRT numbers alone, so decryption runs without d.
  const ferro_test::RsaKey& key = crtOnly ? keys.crtOnly : keys.key;
  const size_t k = RsaBytes(keys);
  auto message = std::make_shared<Bytes>(32, 0x61);
  auto seed = std::make_shared<Bytes>(20, 0x29);
  auto cipher = std::make_shared<Bytes>(k);
  auto plain = std::make_shared<Bytes>(k);
  auto encryptCtx = RsaContext(keys.pkey.get(), "encrypt", 0);
  auto decryptCtx = RsaContext(keys.pkey.get(), "decrypt", 0);
  Pair pair;
  if (encrypt) {
    const auto run = [&t, &key, message, seed, cipher] {
      // Both lengths are reset on each run because the call may update them.
      uint32_t cipherLength = Len(*cipher), seedLength = Len(*seed);
      return t.RsaEncrypt(key.handle(), CM_RSA_PAD_OAEP, message->data(), 32, seed->data(), &seedLength,
                          cipher->data(), &cipherLength);
    };
    const bool ok = key.ok() && run() == CM_OK;
    size_t plainLength = k;
    // plainLength starts at k and becomes the recovered length; only those bytes are compared with
    // the 32-byte message.
    EVP_PKEY_decrypt(decryptCtx.get(), plain->data(), &plainLength, cipher->data(), k);
    pair.check = Agree(ok, Bytes(plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(plainLength)), *message);
    pair.ferro = [run] { run(); };
    pair.openssl = [encryptCtx, message, cipher] {
      size_t length = cipher->size();
      EVP_PKEY_encrypt(encryptCtx.get(), cipher->data(), &length, message->data(), 32);
    };
  } else {
    size_t length = k;
    EVP_PKEY_encrypt(encryptCtx.get(), cipher->data(), &length, message->data(), 32);
    const auto run = [&t, &key, cipher, plain] {
      uint32_t plainLength = Len(*plain);
      const CM_RESULT r =
          t.RsaDecrypt(key.handle(), CM_RSA_PAD_OAEP, cipher->data(), Len(*cipher), plain->data(), &plainLength);
      // A failure yields 0, which the check treats as a module failure; a correct decryption of
      // this message is 32 bytes, never 0.
      return r == CM_OK ? plainLength : 0u;
    };
    const uint32_t plainLength = key.ok() ? run() : 0;
    pair.check = Agree(plainLength != 0, Bytes(plain->begin(), plain->begin() + plainLength), *message);
    pair.ferro = [run] { run(); };
    pair.openssl = [decryptCtx, cipher, plain] {
      size_t n = plain->size();
      EVP_PKEY_decrypt(decryptCtx.get(), plain->data(), &n, cipher->data(), cipher->size());
    };
  }
  return pair;
}

// A 2048-bit key pair with e = 65537; the module's key must be one OpenSSL accepts.
Pair RsaKeygenPair(const ExportTable& t) {
  auto generator = KeyGenerator(t);
  auto blob = std::make_shared<Bytes>(2104);
  const auto run = [&t, generator, blob](uint32_t* length) {
    *length = Len(*blob);
    return t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, generator->handle(), blob->data(), length);
  };
  uint32_t length = 0;
  const bool ok = generator->ok() && run(&length) == CM_OK;
  // Empty on failure; otherwise the blob must import in OpenSSL and pass its pairwise check.
  Bytes generated(blob->begin(), blob->begin() + (ok ? length : 0));
  Pair pair;
  pair.check = !ok ? "a module call failed" : OpensslAcceptsRsaBlob(t, generated) ? "" : "OpenSSL refuses the generated key";
  pair.ferro = [run] {
    uint32_t n = 0;
    run(&n);
  };
  pair.openssl = [] { EVP_PKEY_free(EVP_RSA_gen(2048)); };
  return pair;
}

// --- EC -------------------------------------------------------------------------------------------

struct CurveVariant {
  const char* label;
  uint32_t curve;
  int nid;
  size_t length;  // L: a coordinate's bytes
};

// Each row pairs the module's curve with OpenSSL's NID; length is 48, 28 and 24 bytes for these
// 384-, 224- and 192-bit curves.
constexpr CurveVariant kCurves[] = {
    {"secp384r1", CM_EC_CURVE_SECP384R1, NID_secp384r1, 48},
    {"secp224k1", CM_EC_CURVE_SECP224K1, NID_secp224k1, 28},
    {"secp192k1", CM_EC_CURVE_SECP192K1, NID_secp192k1, 24},
};

// A generated key object of the module, and its private scalar.
struct EcModuleKey {
  EcModuleKey(const ExportTable& table, const CurveVariant& v)
      : t(table), generator(KeyGenerator(t)), params(t, v.curve), key(t, params.handle(), generator->handle()) {
    uint32_t length = 0;
    // Asked without a buffer, the module must answer CM_E_BUFFER_TOO_SMALL; ok stays false on any
    // other answer or earlier failure, and && skips the second call then.
    ok = generator->ok() && key.ok() && t.EcKeyGetPrivateKey(key.handle(), nullptr, &length) == CM_E_BUFFER_TOO_SMALL;
    scalar.resize(length);
    ok = ok && t.EcKeyGetPrivateKey(key.handle(), scalar.data(), &length) == CM_OK;
  }
  const ExportTable& t;
  std::shared_ptr<ferro_test::Generator> generator;
  ferro_test::EcParams params;
  ferro_test::EcKey key;
  Bytes scalar;
  bool ok = false;
};

// ECDH as OpenSSL does the module's work: d * P for an encoded point, x padded to the length of
// `secret`; `ctx` is a scratch context kept across calls, which the module may not do.
bool OpensslEcdh(const EC_GROUP* group, const BIGNUM* d, const Bytes& peer, Bytes& secret, BN_CTX* ctx) {
  EC_POINT* point = EC_POINT_new(group);
  EC_POINT* product = EC_POINT_new(group);
  // x is borrowed from ctx between BN_CTX_start and BN_CTX_end, so the kept context is reused
  // without growing.
  BN_CTX_start(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  // Decode the peer, multiply by d, take x and write it big-endian, left-padded to secret's size;
  // any failed step leaves ok false, and both points are freed either way.
  const bool ok = x != nullptr && EC_POINT_oct2point(group, point, peer.data(), peer.size(), ctx) == 1 &&
                  EC_POINT_mul(group, product, nullptr, point, d, ctx) == 1 &&
                  EC_POINT_get_affine_coordinates(group, product, x, nullptr, ctx) == 1 &&
                  BN_bn2binpad(x, secret.data(), static_cast<int>(secret.size())) == static_cast<int>(secret.size());
  BN_CTX_end(ctx);
  EC_POINT_clear_free(product);
  EC_POINT_free(point);
  return ok;
}

// ECDH from an encoded peer point, with the same private scalar on both sides (OpenSSL's
// flagged constant-time, as EC_KEY holds it).
Pair EcdhPair(const ExportTable& t, const CurveVariant& v) {
  auto key = std::make_shared<EcModuleKey>(t, v);
  auto group = Own<EC_GROUP, EC_GROUP_free>(EC_GROUP_new_by_curve_name(v.nid));
  // The peer: a point of the curve in uncompressed form, as received on the wire.
  auto peer = std::make_shared<Bytes>(1 + 2 * v.length);
  {
    auto point = Own<EC_POINT, EC_POINT_free>(EC_POINT_new(group.get()));
    auto k = Own<BIGNUM, BN_free>(BN_new());
    BN_set_word(k.get(), 0x1234567);
    EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
    // For secp384r1 the uncompressed encoding is 1 + 2 * 48 = 97 bytes.
    EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, peer->data(), peer->size(), nullptr);
  }
  auto secret = std::make_shared<Bytes>(v.length);
  const auto derive = [&t, key, peer, secret] {
    uint32_t length = Len(*secret);
    return t.EcdhDerive(key->key.handle(), peer->data(), Len(*peer), secret->data(), &length);
  };
  const bool ok = key->ok && derive() == CM_OK;
  // OpenSSL uses the scalar read from the module's key, so both sides multiply the same peer by
  // the same d.
  auto d = Own<BIGNUM, BN_clear_free>(BN_bin2bn(key->scalar.data(), static_cast<int>(key->scalar.size()), nullptr));
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  auto ctx = Own<BN_CTX, BN_CTX_free>(BN_CTX_new());
  Bytes expected(v.length);
  OpensslEcdh(group.get(), d.get(), *peer, expected, ctx.get());
  Pair pair;
  pair.check = Agree(ok, *secret, expected);
  pair.ferro = [derive] { derive(); };
  // OpenSSL's runs write into secret after the check; group, d and ctx are reused across runs.
  pair.openssl = [group, d, peer, secret, ctx] { OpensslEcdh(group.get(), d.get(), *peer, *secret, ctx.get()); };
  return pair;
}

// One key pair per operation, its object destroyed again; OpenSSL's EVP_PKEY_keygen with a
// context set up once. The module's public point must be OpenSSL's d * G.
Pair EcKeygenPair(const ExportTable& t, const CurveVariant& v) {
  auto key = std::make_shared<EcModuleKey>(t, v);
  // Compressed encoding is a prefix byte and x, 1 + L bytes, 49 for secp384r1.
  Bytes ours(1 + v.length), expected(1 + v.length);
  uint32_t length = Len(ours);
  const bool ok = key->ok && t.EcKeyGetPublicKey(key->key.handle(), ours.data(), &length) == CM_OK;
  {
    auto group = Own<EC_GROUP, EC_GROUP_free>(EC_GROUP_new_by_curve_name(v.nid));
    auto q = Own<EC_POINT, EC_POINT_free>(EC_POINT_new(group.get()));
    auto d = Own<BIGNUM, BN_clear_free>(BN_bin2bn(key->scalar.data(), static_cast<int>(key->scalar.size()), nullptr));
    EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr);
    // Recomputed from the module's own scalar, so the check ties its public point to its private
    // key.
    EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_COMPRESSED, expected.data(), expected.size(), nullptr);
  }
  auto ctx = Own<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_group_name(ctx.get(), OBJ_nid2sn(v.nid));
  Pair pair;
  pair.check = Agree(ok, ours, expected);
  pair.ferro = [&t, key] {
    // Each run generates a new key from the same parameters and generator, destroyed when the
    // closure returns.
    ferro_test::EcKey generated(t, key->params.handle(), key->generator->handle());
  };
  pair.openssl = [ctx] {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen(ctx.get(), &pkey);
    EVP_PKEY_free(pkey);
  };
  return pair;
}

}  // namespace

void PrintRatioTable(const std::vector<Rates>& rows) {
  std::printf("%-44s %14s %14s %8s\n", "case", "ferro ops/s", "openssl ops/s", "ratio");
  for (const Rates& row : rows) {
    // ratio is ferro / openssl: 200000 against 100000 ops/s prints 2.00x, above 1 meaning the
    // module is faster.
    std::printf("%-44s %14.0f %14.0f %7.2fx\n", row.name.c_str(), row.ferro, row.openssl, row.ferro / row.openssl);
  }
}

// Taken by value so sorting leaves the caller's rates alone; empty gives 0, {3, 1, 2} gives 2, and
// {4, 1, 3, 2} averages the middle pair to 2.5.
double Median(std::vector<double> rates) {
  if (rates.empty()) return 0;
  std::sort(rates.begin(), rates.end());
  const size_t mid = rates.size() / 2;
  return rates.size() % 2 != 0 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2;
}

GeneratorInputs ShortestInputs(const ExportTable& t, uint32_t type, uint32_t size) {
  DrbgParameters parameters{};
  t.RandomGetParameters(type, size, &parameters);
  GeneratorInputs inputs{Bytes(parameters.MinEntropyLength), Bytes(parameters.MinNonceLength, 0x5a)};
  // Entropy byte i is i * 7 + 3 modulo 256 (3, 10, 17, ...), and every nonce byte is 0x5a, so runs
  // see identical inputs.
  for (size_t i = 0; i < inputs.entropy.size(); ++i) inputs.entropy[i] = static_cast<uint8_t>(i * 7 + 3);
  return inputs;
}

std::vector<Case> Cases(const std::vector<size_t>& sizes) {
  std::vector<Case> cases;
  // Given sizes replace both default lists and drop the extra SHA-256 case and the CFB-8 trimming;
  // the lambdas hold references to rows of namespace-scope arrays, which live for the whole
  // program.
  const bool sized = !sizes.empty();
  for (const DigestVariant& v : kDigests) {
    for (size_t length : sized ? sizes : std::vector<size_t>{16384}) {
      cases.push_back({std::string(v.label) + "_" + SizeLabel(length), "sha", length, false,
                       [&v, length](Session& s) { return DigestPair(s.t, v, length); }});
    }
  }
  // SHA-256 of one block, where the primitive itself dominates.
  if (!sized) cases.push_back({"SHA256_64B", "sha", 64, false, [](Session& s) { return DigestPair(s.t, kDigests[3], 64); }});
  cases.push_back({"HMAC-SHA-256_64B", "hmac", 64, false, [](Session& s) { return HmacPair(s.t); }});
  // Cases without a message size, PBKDF2, RSA and EC, carry length 0.
  cases.push_back({"PBKDF2-SHA-256_10000it", "pbkdf2", 0, false, [](Session& s) { return Pbkdf2Pair(s.t); }});
  for (const CipherVariant& v : kCiphers) {
    for (size_t length : sized ? sizes : std::vector<size_t>{16384, 64, 16}) {
      // CFB-8 spends one block call per byte; its small sizes say nothing new.
      if (!sized && v.mode == CM_CIPHER_MODE_CFB8 && length != 16384) continue;
      cases.push_back({std::string(v.label) + "_" + SizeLabel(length), "aes", length, false,
                       [&v, length](Session& s) { return CipherPair(s.t, v, length); }});
    }
  }
  for (const RandomVariant& v : kRandomVariants) {
    // Labelled with kRandomRequest, so each generator case reads as 4KiB.
    cases.push_back({std::string(v.label) + "_" + SizeLabel(kRandomRequest), "drbg", kRandomRequest, false,
                     [&v](Session& s) { return RandomPair(s.t, v); }});
  }
  for (int bits : {2048, 3072}) {
    const std::string b = "RSA-" + std::to_string(bits);
    // Called only within this iteration, while b, captured by reference, still lives; names come
    // out as e.g. "RSA-2048_sign_PKCS1".
    const auto rsa = [&cases, &b](const char* operation, std::function<Pair(Session&)> make) {
      cases.push_back({b + "_" + operation, "rsa", 0, false, std::move(make)});
    };
    // bits is captured by value; all cases of one size share the keys the Session generates on
    // first use.
    rsa("sign_PKCS1", [bits](Session& s) { return RsaSignPair(s.t, s.Rsa(bits), CM_RSA_PAD_PKCS1); });
    rsa("sign_PSS", [bits](Session& s) { return RsaSignPair(s.t, s.Rsa(bits), CM_RSA_PAD_PSS); });
    rsa("OAEP_decrypt", [bits](Session& s) { return RsaOaepPair(s.t, s.Rsa(bits), false); });
    rsa("OAEP_decrypt_CRT_only", [bits](Session& s) { return RsaOaepPair(s.t, s.Rsa(bits), false, true); });
    rsa("verify_PKCS1", [bits](Session& s) { return RsaVerifyPair(s.t, s.Rsa(bits)); });
    rsa("OAEP_encrypt", [bits](Session& s) { return RsaOaepPair(s.t, s.Rsa(bits), true); });
  }
  // The only case whose fourth field is true.
  cases.push_back({"RSA-2048_keygen", "rsa", 0, true, [](Session& s) { return RsaKeygenPair(s.t); }});
  for (const CurveVariant& v : kCurves) {
    cases.push_back({std::string("ECDH_") + v.label, "ec", 0, false, [&v](Session& s) { return EcdhPair(s.t, v); }});
  }
  for (const CurveVariant& v : kCurves) {
    cases.push_back({std::string("EC_keygen_") + v.label, "ec", 0, false, [&v](Session& s) { return EcKeygenPair(s.t, v); }});
  }
  return cases;
}

}  // namespace ferro_compare
