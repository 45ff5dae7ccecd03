// speed: the module's services beside OpenSSL's EVP in this process, with the cases, inputs and
// ratio of ./ferro bench (module rate / OpenSSL rate, median of interleaved rounds). Before a
// case is timed its module call must succeed and give OpenSSL's output (or, where output is
// randomised, be accepted by OpenSSL); otherwise the case is reported as skipped.
#include <windows.h>

#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "cli.h"
#include "tools/compare/openssl_counterparts.h"

namespace ferrocli {
namespace {

// The two sides of a case, each one operation per call; `check` is empty when they agree.
struct Pair {
  std::function<void()> ferro, openssl;
  std::string check;
};

struct RsaPair;

// What the cases share for one run; RSA keys are made once per size.
struct Env {
  const Module& module;
  const ExportTable& t;
  std::map<int, std::shared_ptr<RsaPair>> rsa;
};

struct Case {
  std::string name, family;
  std::function<Pair(Env&)> make;
  bool onlyWhenNamed = false;  // slow cases (RSA key generation) run when asked for by name
};

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
std::shared_ptr<T> Own(T* p) {
  return std::shared_ptr<T>(p, Deleter<T, F>());
}

std::string SizeLabel(size_t bytes) {
  return bytes != 0 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + "KiB" : std::to_string(bytes) + "B";
}

std::string Agree(bool ok, const Bytes& ours, const Bytes& openssl) {
  if (!ok) return "a module call failed";
  return ours == openssl ? "" : "output differs from OpenSSL's";
}

// A module object in a shared buffer, destroyed with its table entry point.
struct ModuleObject {
  ModuleObject(const ExportTable& table, CM_RESULT (*destroy)(CM_HANDLE)) : t(table), destroyer(destroy) {}
  ~ModuleObject() {
    if (handle != nullptr) destroyer(handle);
  }
  const ExportTable& t;
  CM_RESULT (*destroyer)(CM_HANDLE);
  ObjectBuffer buffer;
  CM_HANDLE handle = nullptr;
};

// --- digests, HMAC, PBKDF2 --------------------------------------------------------------------

struct DigestCase {
  const char* label;
  int32_t family, bits;
  const char* evpName;
};

constexpr DigestCase kDigests[] = {
    {"SHA3_256", CM_DIGEST_FAMILY_SHA3, 256, "SHA3-256"}, {"SHA3_512", CM_DIGEST_FAMILY_SHA3, 512, "SHA3-512"},
    {"SHA1", CM_DIGEST_FAMILY_SHA1, 160, "SHA1"},         {"SHA256", CM_DIGEST_FAMILY_SHA2, 256, "SHA256"},
    {"SHA512", CM_DIGEST_FAMILY_SHA2, 512, "SHA512"},
};

Pair DigestPair(const ExportTable& t, const DigestCase& c, size_t length) {
  auto object = std::make_shared<ModuleObject>(t, t.DigestDestroy);
  uint32_t size = 0;
  t.DigestCreate(c.family, c.bits, nullptr, &size, nullptr);
  object->buffer.Resize(size);
  auto message = std::make_shared<Bytes>(length, 0x61);
  auto out = std::make_shared<Bytes>(static_cast<size_t>(c.bits / 8));
  const bool ok = t.DigestCreate(c.family, c.bits, object->buffer.data(), &size, &object->handle) == CM_OK &&
                  CM_SUCCEEDED(t.DigestUpdate(object->handle, message->data(), static_cast<uint32_t>(length))) &&
                  t.DigestFinal(object->handle, out->data(), static_cast<int32_t>(out->size())) == CM_OK;
  auto md = Own<EVP_MD, EVP_MD_free>(EVP_MD_fetch(nullptr, c.evpName, nullptr));
  auto ctx = Own<EVP_MD_CTX, EVP_MD_CTX_free>(EVP_MD_CTX_new());
  auto expected = std::make_shared<Bytes>(EVP_MAX_MD_SIZE);
  unsigned expectedLength = 0;
  EVP_Digest(message->data(), length, expected->data(), &expectedLength, md.get(), nullptr);
  expected->resize(expectedLength);
  Pair pair;
  pair.check = Agree(ok, *out, *expected);
  pair.ferro = [object, message, out, length] {
    const ExportTable& table = object->t;
    table.DigestReset(object->handle);
    table.DigestUpdate(object->handle, message->data(), static_cast<uint32_t>(length));
    table.DigestFinal(object->handle, out->data(), static_cast<int32_t>(out->size()));
  };
  pair.openssl = [md, ctx, message, expected, length] {
    unsigned n = 0;
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), message->data(), length);
    EVP_DigestFinal_ex(ctx.get(), expected->data(), &n);
  };
  return pair;
}

const uint8_t kMacKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Pair HmacPair(const ExportTable& t) {
  auto object = std::make_shared<ModuleObject>(t, t.MacDestroy);
  uint32_t size = 0;
  t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, nullptr, &size, nullptr);
  object->buffer.Resize(size);
  auto message = std::make_shared<Bytes>(64, 0x61);
  auto out = std::make_shared<Bytes>(32);
  const bool ok = t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, kMacKey, sizeof(kMacKey), object->buffer.data(), &size,
                              &object->handle) == CM_OK &&
                  t.MacUpdate(object->handle, message->data(), 64) == CM_OK && t.MacFinal(object->handle, out->data(), 32) == CM_OK;
  Bytes expected(32);
  unsigned expectedLength = 0;
  HMAC(EVP_sha256(), kMacKey, sizeof(kMacKey), message->data(), 64, expected.data(), &expectedLength);
  auto mac = Own<EVP_MAC, EVP_MAC_free>(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  auto ctx = Own<EVP_MAC_CTX, EVP_MAC_CTX_free>(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), kMacKey, sizeof(kMacKey), params);
  Pair pair;
  pair.check = Agree(ok, *out, expected);
  pair.ferro = [object, message, out] {
    object->t.MacInit(object->handle, nullptr, 0);
    object->t.MacUpdate(object->handle, message->data(), 64);
    object->t.MacFinal(object->handle, out->data(), 32);
  };
  pair.openssl = [mac, ctx, message, out] {
    size_t n = 0;
    EVP_MAC_init(ctx.get(), nullptr, 0, nullptr);
    EVP_MAC_update(ctx.get(), message->data(), 64);
    EVP_MAC_final(ctx.get(), out->data(), &n, out->size());
  };
  return pair;
}

constexpr char kPassword[] = "correct horse battery staple";
constexpr uint8_t kSalt[16] = {0xA5, 0x5A};
constexpr int kIterations = 10000;

Pair Pbkdf2Pair(const ExportTable& t) {
  auto object = std::make_shared<ModuleObject>(t, t.MacDestroy);
  uint32_t size = 0;
  t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, nullptr, &size, nullptr);
  object->buffer.Resize(size);
  auto out = std::make_shared<Bytes>(32);
  const bool ok = t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, object->buffer.data(), &size, &object->handle) ==
                      CM_OK &&
                  t.MacDerivePbkdf2(object->handle, kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations,
                                    out->data(), 32) == CM_OK;
  Bytes expected(32);
  PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), 32, expected.data());
  Pair pair;
  pair.check = Agree(ok, *out, expected);
  pair.ferro = [object, out] {
    object->t.MacDerivePbkdf2(object->handle, kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations,
                              out->data(), 32);
  };
  pair.openssl = [out] {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), 32, out->data());
  };
  return pair;
}

// --- AES ---------------------------------------------------------------------------------------

using ferro_compare::CipherCase;
constexpr auto& kCiphers = ferro_compare::kCipherCases;

Pair CipherPair(const ExportTable& t, const CipherCase& c, size_t length) {
  auto key = std::make_shared<Bytes>(c.keyLength);
  for (size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<uint8_t>(i * 13 + 1);  // XTS halves differ
  auto iv = std::make_shared<Bytes>(16, 0x24);
  auto in = std::make_shared<Bytes>(length, 0x61);
  auto out = std::make_shared<Bytes>(length + 32);
  auto object = std::make_shared<ModuleObject>(t, t.CipherDestroy);
  uint32_t size = 0;
  t.CipherCreate(CM_CIPHER_ALG_AES, c.mode, c.bits, nullptr, 0, nullptr, &size, nullptr);
  object->buffer.Resize(size);
  const auto crypt = c.decrypt ? t.CipherDecrypt : t.CipherEncrypt;
  uint32_t outLength = static_cast<uint32_t>(out->size());
  const bool ok = t.CipherCreate(CM_CIPHER_ALG_AES, c.mode, c.bits, key->data(), c.keyLength, object->buffer.data(), &size,
                                 &object->handle) == CM_OK &&
                  crypt(object->handle, in->data(), static_cast<uint32_t>(length), iv->data(), c.ivLength, out->data(),
                        &outLength) == CM_OK;
  const Bytes ours(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(length));

  auto cipher = Own<EVP_CIPHER, EVP_CIPHER_free>(EVP_CIPHER_fetch(nullptr, c.evpName, nullptr));
  auto ctx = Own<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>(EVP_CIPHER_CTX_new());
  const int enc = c.decrypt ? 0 : 1;
  EVP_CipherInit_ex2(ctx.get(), cipher.get(), key->data(), iv->data(), enc, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, c.ivLength != 0 ? iv->data() : nullptr, enc, nullptr);
  EVP_CipherUpdate(ctx.get(), out->data(), &n, in->data(), static_cast<int>(length));
  const Bytes expected(out->begin(), out->begin() + n);

  Pair pair;
  pair.check = Agree(ok, ours, expected);
  const uint32_t ivLength = c.ivLength;
  pair.ferro = [object, crypt, in, iv, out, length, ivLength] {
    uint32_t produced = static_cast<uint32_t>(out->size());
    crypt(object->handle, in->data(), static_cast<uint32_t>(length), iv->data(), ivLength, out->data(), &produced);
  };
  pair.openssl = [cipher, ctx, in, iv, out, length, ivLength, enc] {
    int produced = 0;
    EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, ivLength != 0 ? iv->data() : nullptr, enc, nullptr);
    EVP_CipherUpdate(ctx.get(), out->data(), &produced, in->data(), static_cast<int>(length));
  };
  return pair;
}

// --- generators -------------------------------------------------------------------------------

using ferro_compare::RandomCase;
constexpr auto& kRandoms = ferro_compare::kRandomCases;

// Operational generators drawing one request per call without additional input, beside
// EVP_RAND of the same mechanism and strength (outputs differ: each is seeded on its own).
Pair RandomPair(const Module& module, const RandomCase& c, size_t request) {
  const DrbgKind kind{c.label, c.type, c.size};
  auto generator = std::make_shared<Generator>(module, kind);
  auto out = std::make_shared<Bytes>(request);
  const ExportTable& t = module.t();
  const bool ok = request <= 65536 && t.RandomGenerate(generator->handle(), nullptr, 0, static_cast<uint32_t>(request),
                                                       out->data(), nullptr) == CM_OK;
  auto rand = Own<EVP_RAND, EVP_RAND_free>(EVP_RAND_fetch(nullptr, c.evpName, nullptr));
  auto ctx = Own<EVP_RAND_CTX, EVP_RAND_CTX_free>(EVP_RAND_CTX_new(rand.get(), nullptr));
  const bool opensslOk = ferro_compare::InstantiateOpensslDrbg(ctx.get(), c);
  Pair pair;
  pair.check = !ok ? "a module call failed" : !opensslOk ? "OpenSSL's generator did not start" : "";
  pair.ferro = [generator, out, request, &t] {
    t.RandomGenerate(generator->handle(), nullptr, 0, static_cast<uint32_t>(request), out->data(), nullptr);
  };
  pair.openssl = [rand, ctx, out, request] { EVP_RAND_generate(ctx.get(), out->data(), request, 256, 0, nullptr, 0); };
  return pair;
}

// --- RSA ----------------------------------------------------------------------------------------

// An OpenSSL key and the same key as a module key object.
struct RsaPair {
  std::shared_ptr<EVP_PKEY> pkey;
  std::shared_ptr<ModuleObject> key;
  std::shared_ptr<ModuleObject> digest;  // names SHA-256 for signatures
};

RsaPair& RsaKeys(Env& env, int bits) {
  const ExportTable& t = env.t;
  auto& slot = env.rsa[bits];
  if (slot) return *slot;
  slot = std::make_shared<RsaPair>();
  RsaPair& pair = *slot;
  pair.pkey = Own<EVP_PKEY, EVP_PKEY_free>(EVP_RSA_gen(static_cast<unsigned>(bits)));
  const Bytes blob = ferro_compare::RsaBlobOf(pair.pkey.get(), t.RsaKeyBlobBuild);
  const uint32_t length = static_cast<uint32_t>(blob.size());
  pair.key = std::make_shared<ModuleObject>(t, t.RsaKeyDestroy);
  pair.key->buffer.Resize(CM_RSA_KEY_OBJECT_SIZE);
  uint32_t size = CM_RSA_KEY_OBJECT_SIZE;
  t.RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), length, pair.key->buffer.data(), &size, &pair.key->handle);
  pair.digest = std::make_shared<ModuleObject>(t, t.DigestDestroy);
  t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  pair.digest->buffer.Resize(size);
  t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, pair.digest->buffer.data(), &size, &pair.digest->handle);
  return pair;
}

std::shared_ptr<EVP_PKEY_CTX> RsaContext(EVP_PKEY* pkey, const char* operation, uint32_t padding) {
  auto ctx = Own<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new(pkey, nullptr));
  const std::string op = operation;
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

Pair RsaSignPair(Env& env, int bits, uint32_t padding) {
  const ExportTable& t = env.t;
  RsaPair& keys = RsaKeys(env, bits);
  const size_t k = static_cast<size_t>(bits / 8);
  auto hash = std::make_shared<Bytes>(32, 0x5a);
  auto salt = std::make_shared<Bytes>(32, 0x33);
  auto sig = std::make_shared<Bytes>(k);
  const auto sign = [&t, keys, hash, salt, sig, padding] {
    const ByteBlob hashBlob{hash->data(), 32}, saltBlob{salt->data(), 32}, sigBlob{sig->data(), static_cast<uint32_t>(sig->size())};
    return t.RsaSign(keys.key->handle, padding, padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr, keys.digest->handle,
                     nullptr, &hashBlob, &sigBlob, nullptr);
  };
  const bool ok = sign() == CM_OK;
  auto ctx = RsaContext(keys.pkey.get(), "sign", padding);
  Pair pair;
  // PKCS #1 v1.5 is deterministic: OpenSSL must give the same bytes; PSS must verify there.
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
  pair.openssl = [keys, ctx, hash, sig] {
    size_t length = sig->size();
    EVP_PKEY_sign(ctx.get(), sig->data(), &length, hash->data(), 32);
  };
  return pair;
}

Pair RsaVerifyPair(Env& env, int bits) {
  const ExportTable& t = env.t;
  RsaPair& keys = RsaKeys(env, bits);
  auto hash = std::make_shared<Bytes>(32, 0x5a);
  auto sig = std::make_shared<Bytes>(static_cast<size_t>(bits / 8));
  size_t length = sig->size();
  EVP_PKEY_sign(RsaContext(keys.pkey.get(), "sign", CM_RSA_PAD_PKCS1).get(), sig->data(), &length, hash->data(), 32);
  const auto verify = [&t, keys, hash, sig] {
    const ByteBlob hashBlob{hash->data(), 32}, sigBlob{sig->data(), static_cast<uint32_t>(sig->size())};
    return t.RsaVerify(keys.key->handle, CM_RSA_PAD_PKCS1, 0, keys.digest->handle, nullptr, &hashBlob, &sigBlob);
  };
  auto ctx = RsaContext(keys.pkey.get(), "verify", CM_RSA_PAD_PKCS1);
  Pair pair;
  pair.check = verify() == CM_OK ? "" : "a module call failed";
  pair.ferro = [verify] { verify(); };
  pair.openssl = [keys, ctx, hash, sig] { EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), hash->data(), 32); };
  return pair;
}

Pair RsaOaepPair(Env& env, int bits, bool encrypt) {
  const ExportTable& t = env.t;
  RsaPair& keys = RsaKeys(env, bits);
  const size_t k = static_cast<size_t>(bits / 8);
  auto message = std::make_shared<Bytes>(32, 0x61);
  auto seed = std::make_shared<Bytes>(20, 0x29);
  auto cipher = std::make_shared<Bytes>(k);
  auto plain = std::make_shared<Bytes>(k);
  auto encryptCtx = RsaContext(keys.pkey.get(), "encrypt", 0);
  auto decryptCtx = RsaContext(keys.pkey.get(), "decrypt", 0);
  Pair pair;
  if (encrypt) {
    const auto run = [&t, keys, message, seed, cipher] {
      uint32_t cipherLength = static_cast<uint32_t>(cipher->size()), seedLength = 20;
      return t.RsaEncrypt(keys.key->handle, CM_RSA_PAD_OAEP, message->data(), 32, seed->data(), &seedLength, cipher->data(),
                          &cipherLength);
    };
    const bool ok = run() == CM_OK;
    size_t plainLength = k;
    EVP_PKEY_decrypt(decryptCtx.get(), plain->data(), &plainLength, cipher->data(), k);
    pair.check = Agree(ok, Bytes(plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(plainLength)), *message);
    pair.ferro = [run] { run(); };
    pair.openssl = [keys, encryptCtx, message, cipher] {
      size_t length = cipher->size();
      EVP_PKEY_encrypt(encryptCtx.get(), cipher->data(), &length, message->data(), 32);
    };
  } else {
    size_t length = k;
    EVP_PKEY_encrypt(encryptCtx.get(), cipher->data(), &length, message->data(), 32);
    const auto run = [&t, keys, cipher, plain] {
      uint32_t plainLength = static_cast<uint32_t>(plain->size());
      const CM_RESULT r = t.RsaDecrypt(keys.key->handle, CM_RSA_PAD_OAEP, cipher->data(), static_cast<uint32_t>(cipher->size()),
                                       plain->data(), &plainLength);
      return r == CM_OK ? plainLength : 0u;
    };
    const uint32_t plainLength = run();
    pair.check = Agree(plainLength != 0, Bytes(plain->begin(), plain->begin() + plainLength), *message);
    pair.ferro = [run] { run(); };
    pair.openssl = [keys, decryptCtx, cipher, plain] {
      size_t n = plain->size();
      EVP_PKEY_decrypt(decryptCtx.get(), plain->data(), &n, cipher->data(), cipher->size());
    };
  }
  return pair;
}

Pair RsaKeygenPair(const Module& module) {
  auto generator = std::make_shared<Generator>(module, FindDrbg(kDefaultDrbg));
  auto blob = std::make_shared<Bytes>(2104);
  const ExportTable& t = module.t();
  const auto run = [&t, generator, blob] {
    uint32_t length = static_cast<uint32_t>(blob->size());
    return t.RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, generator->handle(), blob->data(), &length);
  };
  Pair pair;
  pair.check = run() == CM_OK ? "" : "a module call failed";
  pair.ferro = [run] { run(); };
  pair.openssl = [] { EVP_PKEY_free(EVP_RSA_gen(2048)); };
  return pair;
}

// --- EC -------------------------------------------------------------------------------------------

struct CurveCase {
  const char* label;
  uint32_t curve;
  int nid;
  size_t length;
};

constexpr CurveCase kCurves[] = {
    {"secp384r1", CM_EC_CURVE_SECP384R1, NID_secp384r1, 48},
    {"secp224k1", CM_EC_CURVE_SECP224K1, NID_secp224k1, 28},
    {"secp192k1", CM_EC_CURVE_SECP192K1, NID_secp192k1, 24},
};

// A generated key object of the module and its private scalar.
struct EcModuleKey {
  EcModuleKey(const Module& module, const CurveCase& c) : t(module.t()), generator(module, FindDrbg(kDefaultDrbg)) {
    uint32_t size = sizeof(params);
    ok = t.EcParamsCreate(CM_EC_KEY_TYPE, c.curve, params, &size, &paramsHandle) == CM_OK;
    size = sizeof(object);
    ok = ok && t.EcKeyGenerate(paramsHandle, generator.handle(), object, &size, &handle) == CM_OK;
    uint32_t length = 0;
    if (ok) t.EcKeyGetPrivateKey(handle, nullptr, &length);
    scalar.resize(length);
    ok = ok && t.EcKeyGetPrivateKey(handle, scalar.data(), &length) == CM_OK;
  }
  ~EcModuleKey() {
    if (handle != nullptr) t.EcKeyDestroy(handle);
    if (paramsHandle != nullptr) t.EcParamsDestroy(paramsHandle);
  }
  const ExportTable& t;
  Generator generator;
  alignas(8) uint8_t params[CM_EC_PARAMS_SIZE] = {};
  alignas(8) uint8_t object[CM_EC_KEY_SIZE] = {};
  CM_HANDLE paramsHandle = nullptr, handle = nullptr;
  Bytes scalar;
  bool ok = false;
};

using ferro_compare::OpensslEcdh;

Pair EcdhPair(const Module& module, const CurveCase& c) {
  auto key = std::make_shared<EcModuleKey>(module, c);
  auto group = Own<EC_GROUP, EC_GROUP_free>(EC_GROUP_new_by_curve_name(c.nid));
  // The peer: a point of the curve in uncompressed form, as received on the wire.
  auto peer = std::make_shared<Bytes>(1 + 2 * c.length);
  {
    EC_POINT* point = EC_POINT_new(group.get());
    BIGNUM* k = BN_new();
    BN_set_word(k, 0x1234567);
    EC_POINT_mul(group.get(), point, k, nullptr, nullptr, nullptr);
    EC_POINT_point2oct(group.get(), point, POINT_CONVERSION_UNCOMPRESSED, peer->data(), peer->size(), nullptr);
    BN_free(k);
    EC_POINT_free(point);
  }
  auto secret = std::make_shared<Bytes>(c.length);
  const ExportTable& t = module.t();
  const auto derive = [&t, key, peer, secret] {
    uint32_t length = static_cast<uint32_t>(secret->size());
    return t.EcdhDerive(key->handle, peer->data(), static_cast<uint32_t>(peer->size()), secret->data(), &length);
  };
  const bool ok = key->ok && derive() == CM_OK;
  auto d = Own<BIGNUM, BN_clear_free>(BN_bin2bn(key->scalar.data(), static_cast<int>(key->scalar.size()), nullptr));
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  auto ctx = Own<BN_CTX, BN_CTX_free>(BN_CTX_new());
  Bytes expected(c.length);
  OpensslEcdh(group.get(), d.get(), *peer, expected, ctx.get());
  Pair pair;
  pair.check = Agree(ok, *secret, expected);
  pair.ferro = [derive] { derive(); };
  pair.openssl = [group, d, peer, secret, ctx] { OpensslEcdh(group.get(), d.get(), *peer, *secret, ctx.get()); };
  return pair;
}

Pair EcKeygenPair(const Module& module, const CurveCase& c) {
  auto key = std::make_shared<EcModuleKey>(module, c);
  const ExportTable& t = module.t();
  auto object = std::make_shared<std::array<uint64_t, 2>>();
  const auto generate = [&t, key, object] {
    uint32_t size = sizeof(*object);
    CM_HANDLE handle = nullptr;
    if (t.EcKeyGenerate(key->paramsHandle, key->generator.handle(), object->data(), &size, &handle) == CM_OK) {
      t.EcKeyDestroy(handle);
    }
  };
  auto ctx = Own<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_group_name(ctx.get(), OBJ_nid2sn(c.nid));
  Pair pair;
  pair.check = key->ok ? "" : "a module call failed";
  pair.ferro = generate;
  pair.openssl = [ctx] {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen(ctx.get(), &pkey);
    EVP_PKEY_free(pkey);
  };
  return pair;
}

// --- the run ----------------------------------------------------------------------------------------

std::vector<Case> AllCases(const std::vector<size_t>& sizes) {
  std::vector<Case> cases;
  const bool sized = !sizes.empty();
  // The digest sizes of ./ferro bench unless -bytes chooses others.
  for (const DigestCase& c : kDigests) {
    for (size_t length : sized ? sizes : std::vector<size_t>{16384}) {
      cases.push_back({std::string(c.label) + "_" + SizeLabel(length), "sha",
                       [&c, length](Env& env) { return DigestPair(env.t, c, length); }});
    }
  }
  if (!sized) cases.push_back({"SHA256_64B", "sha", [](Env& env) { return DigestPair(env.t, kDigests[3], 64); }});
  cases.push_back({"HMAC-SHA-256_64B", "hmac", [](Env& env) { return HmacPair(env.t); }});
  cases.push_back({"PBKDF2-SHA-256_10000it", "pbkdf2", [](Env& env) { return Pbkdf2Pair(env.t); }});
  for (const CipherCase& c : kCiphers) {
    for (size_t length : sized ? sizes : std::vector<size_t>{16384, 64, 16}) {
      // CFB-8 spends one block call per byte; its small sizes say nothing new.
      if (!sized && c.mode == CM_CIPHER_MODE_CFB8 && length != 16384) continue;
      cases.push_back({std::string(c.label) + "_" + SizeLabel(length), "aes",
                       [&c, length](Env& env) { return CipherPair(env.t, c, length); }});
    }
  }
  for (const RandomCase& c : kRandoms) {
    cases.push_back({std::string(c.label) + "_4KiB", "drbg",
                     [&c](Env& env) { return RandomPair(env.module, c, 4096); }});
  }
  for (int bits : {2048, 3072}) {
    const std::string b = "RSA-" + std::to_string(bits);
    cases.push_back({b + "_sign_PKCS1", "rsa", [bits](Env& env) { return RsaSignPair(env, bits, CM_RSA_PAD_PKCS1); }});
    cases.push_back({b + "_sign_PSS", "rsa", [bits](Env& env) { return RsaSignPair(env, bits, CM_RSA_PAD_PSS); }});
    cases.push_back({b + "_OAEP_decrypt", "rsa", [bits](Env& env) { return RsaOaepPair(env, bits, false); }});
    cases.push_back({b + "_verify_PKCS1", "rsa", [bits](Env& env) { return RsaVerifyPair(env, bits); }});
    cases.push_back({b + "_OAEP_encrypt", "rsa", [bits](Env& env) { return RsaOaepPair(env, bits, true); }});
  }
  cases.push_back({"RSA-2048_keygen", "rsa", [](Env& env) { return RsaKeygenPair(env.module); }, true});
  for (const CurveCase& c : kCurves) {
    cases.push_back({std::string("ECDH_") + c.label, "ec", [&c](Env& env) { return EcdhPair(env.module, c); }});
  }
  for (const CurveCase& c : kCurves) {
    cases.push_back({std::string("EC_keygen_") + c.label, "ec",
                     [&c](Env& env) { return EcKeygenPair(env.module, c); }});
  }
  return cases;
}

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / frequency;
}

// Operations per second over about `seconds`, in batches that grow until a batch is long
// enough for the clock.
double Rate(const std::function<void()>& operation, double seconds) {
  uint64_t count = 0, batch = 1;
  const double start = Now();
  double elapsed = 0;
  do {
    for (uint64_t i = 0; i < batch; ++i) operation();
    count += batch;
    elapsed = Now() - start;
    if (elapsed < seconds / 16) batch *= 2;
  } while (elapsed < seconds);
  return static_cast<double>(count) / elapsed;
}

double Median(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  const size_t mid = rates.size() / 2;
  return rates.size() % 2 != 0 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2;
}

bool Selected(const Case& c, const std::vector<std::string>& filters) {
  if (filters.empty()) return !c.onlyWhenNamed;
  const std::string name = Lower(c.name);
  for (const std::string& f : filters) {
    const std::string filter = Lower(f);
    if (filter == c.family && !c.onlyWhenNamed) return true;
    if (name.find(filter) != std::string::npos && (!c.onlyWhenNamed || filter.find("keygen") != std::string::npos)) return true;
  }
  return false;
}

int Speed(Context& context) {
  const Args& args = context.args;
  double seconds = 0;
  try {
    seconds = std::stod(args.Get("seconds", "0.6"));
  } catch (const std::exception&) {
  }
  const uint32_t rounds = std::max<uint32_t>(1, ParseCount(args.Get("rounds", "3"), "-rounds", 1000));
  if (!(seconds > 0 && seconds < 3600)) Fail("-seconds: a time in seconds, e.g. 0.5");
  std::vector<size_t> sizes;
  if (const auto list = args.Get("bytes")) {
    size_t start = 0;
    while (start <= list->size()) {
      const size_t comma = std::min(list->find(',', start), list->size());
      sizes.push_back(ParseCount(list->substr(start, comma - start), "-bytes", 1u << 24));
      start = comma + 1;
    }
  }
  const std::vector<Case> all = AllCases(sizes);
  if (args.Has("list")) {
    for (const Case& c : all) std::printf("%-32s %s%s\n", c.name.c_str(), c.family.c_str(), c.onlyWhenNamed ? " (by name only)" : "");
    return 0;
  }
  std::vector<const Case*> chosen;
  for (const Case& c : all) {
    if (Selected(c, args.operands())) chosen.push_back(&c);
  }
  if (chosen.empty()) Fail("no case matches; ferrocli speed -list shows them", CM_E_NOT_FOUND);
  Env env{context.module(), context.t(), {}};

  struct Row {
    std::string name;
    double ferro, openssl;
  };
  std::vector<Row> rows;
  for (const Case* c : chosen) {
    const Pair pair = c->make(env);
    if (!pair.check.empty()) {
      std::fprintf(stderr, "%-32s skipped: %s\n", c->name.c_str(), pair.check.c_str());
      continue;
    }
    // Both sides take turns over the same stretch of time; shared machines drift.
    std::vector<double> ferro, openssl;
    for (uint32_t round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        ferro.push_back(Rate(pair.ferro, seconds / rounds));
        openssl.push_back(Rate(pair.openssl, seconds / rounds));
      } else {
        openssl.push_back(Rate(pair.openssl, seconds / rounds));
        ferro.push_back(Rate(pair.ferro, seconds / rounds));
      }
    }
    const Row row{c->name, Median(ferro), Median(openssl)};
    std::fprintf(stderr, "%-32s ferro %12.0f ops/s   openssl %12.0f ops/s   %6.2fx\n", row.name.c_str(), row.ferro,
                 row.openssl, row.ferro / row.openssl);
    rows.push_back(row);
  }
  std::printf("%-44s %14s %14s %8s\n", "case", "ferro ops/s", "openssl ops/s", "ratio");
  for (const Row& row : rows) {
    std::printf("%-44s %14.0f %14.0f %7.2fx\n", row.name.c_str(), row.ferro, row.openssl, row.ferro / row.openssl);
  }
  return rows.size() == chosen.size() ? 0 : 1;
}

}  // namespace

std::vector<Command> SpeedCommands() {
  return {{"speed",
           "[case...]",
           "the module beside OpenSSL in this process: a progress line per case, then rates and ratios (ferro/openssl) "
           "as ./ferro bench prints them. A case is chosen by family (sha, hmac, pbkdf2, aes, drbg, rsa, ec) or by part "
           "of its name; RSA key generation only by name (keygen)",
           {{"seconds", "s", "time per case and side (default 0.6), split over the rounds"},
            {"rounds", "n", "interleaved rounds per case; the rate is their median (default 3)"},
            {"bytes", "n,...", "message sizes for the digest and AES cases (default: those of ./ferro bench)"},
            {"list", nullptr, "list the cases"}},
           Speed}};
}

}  // namespace ferrocli
