// Digests, HMAC and PBKDF2 against OpenSSL's EVP on the same inputs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>

#include <vector>

#include "bench/bench_support.h"

namespace {

using ferro_bench::Table;

// One digest case: family and bits select the module's algorithm, evpName the one EVP_MD_fetch
// finds for the reference and the OpenSSL side.
struct DigestCase {
  int32_t family, bits;
  const char* evpName;
};

constexpr DigestCase kSha1{CM_DIGEST_FAMILY_SHA1, 160, "SHA1"}, kSha256{CM_DIGEST_FAMILY_SHA2, 256, "SHA256"},
    kSha512{CM_DIGEST_FAMILY_SHA2, 512, "SHA512"}, kSha3_256{CM_DIGEST_FAMILY_SHA3, 256, "SHA3-256"},
    kSha3_512{CM_DIGEST_FAMILY_SHA3, 512, "SHA3-512"};

// One-shot reference: out starts at EVP_MAX_MD_SIZE and is cut to the length EVP_Digest reports,
// e.g. 32 bytes for SHA256, so it can equal the module's output.
std::vector<uint8_t> OpensslDigestOf(const DigestCase& c, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned outLength = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
  EVP_Digest(message.data(), message.size(), out.data(), &outLength, md, nullptr);
  EVP_MD_free(md);
  out.resize(outLength);
  return out;
}

// One whole message per iteration: reset, update, final through the table.
void FerroDigest(benchmark::State& state, DigestCase c, size_t length) {
  const ExportTable& t = Table();
  uint32_t size = 0;
  // Null buffer and handle: only the size of the digest object is written.
  t.DigestCreate(c.family, c.bits, nullptr, &size, nullptr);
  // The module's output is bits / 8 bytes, e.g. 512 / 8 = 64 for SHA-512, the same length
  // OpenSSL's trimmed output has.
  std::vector<uint8_t> buffer(size), message(length, 0x61), out(static_cast<size_t>(c.bits / 8));
  CM_HANDLE h = nullptr;
  const bool ok = t.DigestCreate(c.family, c.bits, buffer.data(), &size, &h) == CM_OK &&
                  t.DigestUpdate(h, message.data(), static_cast<uint32_t>(length)) == CM_OK &&
                  t.DigestFinal(h, out.data(), static_cast<int32_t>(out.size())) == CM_OK;
  if (!ferro_bench::SameAsOpenssl(state, ok, out, OpensslDigestOf(c, message))) return;
  for (auto _ : state) {
    // Reset first so every iteration digests the whole message from the start; the checked run
    // above left h after a final.
    t.DigestReset(h);
    t.DigestUpdate(h, message.data(), static_cast<uint32_t>(length));
    t.DigestFinal(h, out.data(), static_cast<int32_t>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  t.DigestDestroy(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// The same through a reused EVP context with a fetched digest.
void OpensslDigest(benchmark::State& state, DigestCase c, size_t length) {
  // Fetched once; EVP_DigestInit_ex on the reused context restarts it each iteration.
  EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> message(length, 0x61), out(EVP_MAX_MD_SIZE);
  unsigned outLength = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, message.data(), length);
    EVP_DigestFinal_ex(ctx, out.data(), &outLength);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// Registers the two sides of one case, renamed to label/ferro and label/openssl so the driver can
// pair them by the part before the slash.
#define FERRO_DIGEST_PAIR(label, c, length)                                      \
  BENCHMARK_CAPTURE(FerroDigest, label, c, length)->Name(#label "/ferro");       \
  BENCHMARK_CAPTURE(OpensslDigest, label, c, length)->Name(#label "/openssl")

FERRO_DIGEST_PAIR(SHA3_256_16KiB, kSha3_256, 16384);
FERRO_DIGEST_PAIR(SHA3_512_16KiB, kSha3_512, 16384);
FERRO_DIGEST_PAIR(SHA1_16KiB, kSha1, 16384);
FERRO_DIGEST_PAIR(SHA256_16KiB, kSha256, 16384);
FERRO_DIGEST_PAIR(SHA512_16KiB, kSha512, 16384);
FERRO_DIGEST_PAIR(SHA256_64B, kSha256, 64);

// Sixteen bytes are listed and the other sixteen are zero by aggregate initialisation; all 32
// bytes are the key on both sides.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// HMAC-SHA-256 of 64 bytes: restart with the current key, update, final.
void FerroHmac(benchmark::State& state) {
  const ExportTable& t = Table();
  uint32_t size = 0;
  // Size query only: no key, buffer or handle.
  t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, nullptr, &size, nullptr);
  std::vector<uint8_t> buffer(size), message(64, 0x61), out(32), expected(32);
  CM_HANDLE h = nullptr;
  const bool ok = t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, kKey, sizeof(kKey), buffer.data(), &size, &h) == CM_OK &&
                  t.MacUpdate(h, message.data(), 64) == CM_OK && t.MacFinal(h, out.data(), 32) == CM_OK;
  unsigned expectedLength = 0;
  // One-shot HMAC from OpenSSL over the same key and message is the reference.
  HMAC(EVP_sha256(), kKey, sizeof(kKey), message.data(), 64, expected.data(), &expectedLength);
  if (!ferro_bench::SameAsOpenssl(state, ok, out, expected)) return;
  for (auto _ : state) {
    // Each iteration pays for the restart as well as update and final, as the OpenSSL side pays
    // for EVP_MAC_init.
    t.MacInit(h, nullptr, 0);
    t.MacUpdate(h, message.data(), 64);
    t.MacFinal(h, out.data(), 32);
    benchmark::DoNotOptimize(out.data());
  }
  t.MacDestroy(h);
}

void OpensslHmac(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  // A utf8 string parameter built with size 0 takes its length from the string; it selects SHA-256
  // at the first init only.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, kKey, sizeof(kKey), params);
  std::vector<uint8_t> message(64, 0x61), out(32);
  size_t outLength = 0;
  for (auto _ : state) {
    // Null key and params reuse the key and digest set above, so the restart is timed together
    // with the update and final.
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, message.data(), 64);
    EVP_MAC_final(ctx, out.data(), &outLength, out.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

BENCHMARK(FerroHmac)->Name("HMAC-SHA-256_64B/ferro");
BENCHMARK(OpensslHmac)->Name("HMAC-SHA-256_64B/openssl");

// The password is passed without its terminator: sizeof - 1 = 28 bytes.
constexpr char kPassword[] = "correct horse battery staple";
// Sixteen salt bytes: the first two listed, the other fourteen zero.
constexpr uint8_t kSalt[16] = {0xA5, 0x5A};
constexpr int kIterations = 10000;

void FerroPbkdf2(benchmark::State& state) {
  const ExportTable& t = Table();
  uint32_t size = 0;
  // The handle is made without a key; the password reaches the derivation as its argument on each
  // call.
  t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, nullptr, &size, nullptr);
  std::vector<uint8_t> buffer(size), out(32), expected(32);
  CM_HANDLE h = nullptr;
  const bool ok = t.MacCreate(CM_DIGEST_FAMILY_SHA2, 0, 256, nullptr, 0, buffer.data(), &size, &h) == CM_OK &&
                  t.MacDerivePbkdf2(h, kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, out.data(),
                                    32) == CM_OK;
  // OpenSSL's PBKDF2 with the same password, salt, count and SHA-256 gives the 32 expected bytes.
  PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), 32,
                    expected.data());
  if (!ferro_bench::SameAsOpenssl(state, ok, out, expected)) return;
  for (auto _ : state) {
    // Each timed call is a whole derivation of 10000 iterations, so the figure is in milliseconds
    // per key.
    t.MacDerivePbkdf2(h, kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, out.data(), 32);
    benchmark::DoNotOptimize(out.data());
  }
  t.MacDestroy(h);
}

void OpensslPbkdf2(benchmark::State& state) {
  std::vector<uint8_t> out(32);
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), 32, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(FerroPbkdf2)->Name("PBKDF2-SHA-256_10000it/ferro")->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslPbkdf2)->Name("PBKDF2-SHA-256_10000it/openssl")->Unit(benchmark::kMillisecond);

}  // namespace
