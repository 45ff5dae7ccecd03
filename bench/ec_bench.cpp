// ECDH from an encoded peer point and key-pair generation on the module's three curves. The
// OpenSSL side of ECDH does the library work the module does, with the same private scalar:
// decode the peer point, multiply it by d, write x padded to L (with one scratch context kept
// across iterations, which the module may not do). Key generation is measured against
// EVP_PKEY_keygen with a context set up once.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <vector>

#include "bench/bench_support.h"
#include "tools/compare/openssl_counterparts.h"

namespace {

using ferro_bench::Table;
using Bytes = std::vector<uint8_t>;

struct CurveCase {
  uint32_t curve;
  int nid;
  size_t length;  // L
};

constexpr CurveCase kSecp192k1{CM_EC_CURVE_SECP192K1, NID_secp192k1, 24},
    kSecp224k1{CM_EC_CURVE_SECP224K1, NID_secp224k1, 28}, kSecp384r1{CM_EC_CURVE_SECP384R1, NID_secp384r1, 48};

// An operational generator for the draws of key generation.
class Generator {
 public:
  Generator() {
    const ExportTable& t = Table();
    t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL);
    Bytes entropy(64);
    for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t size = 0;
    t.RandomCreate(CM_DRBG_CTR_AES, 256, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &size, nullptr);
    buffer_.resize(size / 8 + 1);
    ok_ = t.RandomCreate(CM_DRBG_CTR_AES, 256, entropy.data(), 64, nullptr, 0, nullptr, 0, buffer_.data(), &size,
                         &handle_) == CM_OK;
  }
  ~Generator() {
    if (ok_) Table().RandomDestroy(handle_);
  }
  CM_HANDLE handle() const { return handle_; }
  bool ok() const { return ok_; }

 private:
  std::vector<uint64_t> buffer_;
  CM_HANDLE handle_ = nullptr;
  bool ok_ = false;
};

// A key object of the module, generated; also its parts.
struct ModuleKey {
  ModuleKey(const CurveCase& c, CM_HANDLE drbg) {
    const ExportTable& t = Table();
    uint32_t size = sizeof(params);
    ok = t.EcParamsCreate(CM_EC_KEY_TYPE, c.curve, params, &size, &paramsHandle) == CM_OK;
    size = sizeof(object);
    ok = ok && t.EcKeyGenerate(paramsHandle, drbg, object, &size, &handle) == CM_OK;
    uint32_t length = 0;
    t.EcKeyGetPrivateKey(handle, nullptr, &length);
    scalar.resize(length);
    ok = ok && t.EcKeyGetPrivateKey(handle, scalar.data(), &length) == CM_OK;
  }
  ~ModuleKey() {
    if (handle != nullptr) Table().EcKeyDestroy(handle);
  }
  alignas(8) uint8_t params[8] = {};
  alignas(16) uint8_t object[16] = {};
  CM_HANDLE paramsHandle = nullptr, handle = nullptr;
  Bytes scalar;
  bool ok = false;
};

using ferro_compare::OpensslEcdh;

// The peer: a point of the curve in uncompressed form, as received on the wire.
Bytes PeerPoint(const CurveCase& c) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* k = BN_new();
  BN_set_word(k, 0x1234567);
  EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr);
  Bytes out(1 + 2 * c.length);
  EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return out;
}

void FerroEcdh(benchmark::State& state, CurveCase c) {
  const ExportTable& t = Table();
  Generator generator;
  ModuleKey key(c, generator.handle());
  const Bytes peer = PeerPoint(c);
  Bytes secret(c.length), expected(c.length);
  uint32_t length = static_cast<uint32_t>(c.length);
  const bool ok = generator.ok() && key.ok &&
                  t.EcdhDerive(key.handle, peer.data(), static_cast<uint32_t>(peer.size()), secret.data(), &length) == CM_OK;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
  BIGNUM* d = BN_bin2bn(key.scalar.data(), static_cast<int>(key.scalar.size()), nullptr);
  BN_CTX* ctx = BN_CTX_new();
  OpensslEcdh(group, d, peer, expected, ctx);
  BN_CTX_free(ctx);
  BN_clear_free(d);
  EC_GROUP_free(group);
  if (!ferro_bench::SameAsOpenssl(state, ok, secret, expected)) return;
  for (auto _ : state) {
    t.EcdhDerive(key.handle, peer.data(), static_cast<uint32_t>(peer.size()), secret.data(), &length);
    benchmark::DoNotOptimize(secret.data());
  }
}

// The same private scalar as the module's key, in a key OpenSSL holds as EC_KEY does: flagged
// constant-time.
void OpensslEcdhBench(benchmark::State& state, CurveCase c) {
  Generator generator;
  ModuleKey key(c, generator.handle());
  const Bytes peer = PeerPoint(c);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
  BIGNUM* d = BN_bin2bn(key.scalar.data(), static_cast<int>(key.scalar.size()), nullptr);
  BN_set_flags(d, BN_FLG_CONSTTIME);
  BN_CTX* ctx = BN_CTX_new();
  Bytes secret(c.length);
  for (auto _ : state) {
    OpensslEcdh(group, d, peer, secret, ctx);
    benchmark::DoNotOptimize(secret.data());
  }
  BN_CTX_free(ctx);
  BN_clear_free(d);
  EC_GROUP_free(group);
}

// One key pair per iteration, its object destroyed again.
void FerroKeyGeneration(benchmark::State& state, CurveCase c) {
  const ExportTable& t = Table();
  Generator generator;
  ModuleKey first(c, generator.handle());
  // Checked once: the public point is OpenSSL's d * G.
  Bytes ours(1 + c.length), expected(1 + c.length);
  uint32_t length = static_cast<uint32_t>(ours.size());
  const bool ok = generator.ok() && first.ok && t.EcKeyGetPublicKey(first.handle, ours.data(), &length) == CM_OK;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
  EC_POINT* q = EC_POINT_new(group);
  BIGNUM* d = BN_bin2bn(first.scalar.data(), static_cast<int>(first.scalar.size()), nullptr);
  EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(group, q, POINT_CONVERSION_COMPRESSED, expected.data(), expected.size(), nullptr);
  BN_clear_free(d);
  EC_POINT_free(q);
  EC_GROUP_free(group);
  if (!ferro_bench::SameAsOpenssl(state, ok, ours, expected)) return;
  alignas(16) uint8_t object[16];
  for (auto _ : state) {
    uint32_t size = sizeof(object);
    CM_HANDLE key = nullptr;
    t.EcKeyGenerate(first.paramsHandle, generator.handle(), object, &size, &key);
    t.EcKeyDestroy(key);
  }
}

void OpensslKeyGeneration(benchmark::State& state, CurveCase c) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_group_name(ctx, OBJ_nid2sn(c.nid));
  for (auto _ : state) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_free(key);
  }
  EVP_PKEY_CTX_free(ctx);
}

#define FERRO_EC_PAIR(label, ferro, openssl, c)                                                        \
  BENCHMARK_CAPTURE(ferro, label, c)->Name(#label "/ferro")->Unit(benchmark::kMicrosecond);            \
  BENCHMARK_CAPTURE(openssl, label, c)->Name(#label "/openssl")->Unit(benchmark::kMicrosecond)

FERRO_EC_PAIR(ECDH_secp384r1, FerroEcdh, OpensslEcdhBench, kSecp384r1);
FERRO_EC_PAIR(ECDH_secp224k1, FerroEcdh, OpensslEcdhBench, kSecp224k1);
FERRO_EC_PAIR(ECDH_secp192k1, FerroEcdh, OpensslEcdhBench, kSecp192k1);
FERRO_EC_PAIR(EC_keygen_secp384r1, FerroKeyGeneration, OpensslKeyGeneration, kSecp384r1);
FERRO_EC_PAIR(EC_keygen_secp224k1, FerroKeyGeneration, OpensslKeyGeneration, kSecp224k1);
FERRO_EC_PAIR(EC_keygen_secp192k1, FerroKeyGeneration, OpensslKeyGeneration, kSecp192k1);

}  // namespace
