// RSA on the same keys as OpenSSL's EVP: signing (PKCS #1 v1.5 and PSS, CRT keys) and OAEP
// decryption, verification and OAEP encryption, and 2048-bit key generation (median of 16
// keys). The module runs its private operations without blinding, OpenSSL with.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tools/compare/openssl_counterparts.h"

namespace {

using ferro_bench::Table;
using Bytes = std::vector<uint8_t>;

// A non-owning view of the vector: it stays valid only while b is neither resized nor destroyed.
ByteBlob Blob(Bytes& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

// An OpenSSL key and the same key as a module key object.
struct KeyPair {
  EVP_PKEY* pkey = nullptr;
  alignas(8) uint8_t object[CM_RSA_KEY_OBJECT_SIZE] = {};
  CM_HANDLE key = nullptr;
};

// One key pair per size, generated by OpenSSL on first use and kept for the process, so both sides
// of every case on that size use the same key; heap-held pairs keep returned references valid as
// sizes are added.
KeyPair& Keys(int bits) {
  static std::map<int, std::unique_ptr<KeyPair>> keys;
  auto& slot = keys[bits];
  if (slot) return *slot;
  slot = std::make_unique<KeyPair>();
  slot->pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  // The OpenSSL key is turned into the module's blob format through the table's own blob builder.
  const Bytes blob = ferro_compare::RsaBlobOf(slot->pkey, Table().RsaKeyBlobBuild);
  const uint32_t length = static_cast<uint32_t>(blob.size());
  uint32_t size = CM_RSA_KEY_OBJECT_SIZE;
  // The key is imported into the pair's own object array, so the handle and the EVP_PKEY come from
  // the same key.
  Table().RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), length, slot->object, &size, &slot->key);
  return *slot;
}

// A SHA-256 digest object of the module, sized by a first create call with no buffer, then made in
// buffer_ and destroyed with the object; the signature calls take its handle.
class DigestObject {
 public:
  DigestObject() {
    uint32_t size = 0;
    Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
    buffer_.resize(size);
    Table().DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer_.data(), &size, &handle_);
  }
  ~DigestObject() { Table().DigestDestroy(handle_); }
  CM_HANDLE handle() const { return handle_; }

 private:
  Bytes buffer_;
  CM_HANDLE handle_ = nullptr;
};

// For PSS a 32-byte salt length matches the 32-byte salt the module is given; any other padding
// keeps OpenSSL's default, PKCS #1 v1.5.
EVP_PKEY_CTX* SignatureContext(EVP_PKEY* pkey, bool sign, uint32_t padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  (sign ? EVP_PKEY_sign_init : EVP_PKEY_verify_init)(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  if (padding == CM_RSA_PAD_PSS) {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32);
  }
  return ctx;
}

// A fresh verify context per call; true only when EVP_PKEY_verify returns 1.
bool OpensslVerifies(EVP_PKEY* pkey, uint32_t padding, const Bytes& sig, const Bytes& hash) {
  EVP_PKEY_CTX* ctx = SignatureContext(pkey, false, padding);
  const bool ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void FerroSign(benchmark::State& state, int bits, uint32_t padding) {
  KeyPair& keys = Keys(bits);
  DigestObject digest;
  // Hash of 32 bytes of 0x5a, salt of 32 bytes of 0x33, and a signature of bits / 8 bytes, e.g.
  // 256 for 2048.
  Bytes hashValue(32, 0x5a), salt(32, 0x33), sig(static_cast<size_t>(bits / 8));
  const ByteBlob hash = Blob(hashValue), saltBlob = Blob(salt), signature = Blob(sig);
  // Only PSS takes the salt; PKCS #1 v1.5 gets a null salt.
  const ByteBlob* s = padding == CM_RSA_PAD_PSS ? &saltBlob : nullptr;
  const bool ok = Table().RsaSign(keys.key, padding, s, digest.handle(), nullptr, &hash, &signature, nullptr) == CM_OK;
  // PKCS #1 v1.5 is deterministic: OpenSSL must give the same bytes; PSS must verify there.
  Bytes expected = sig;
  if (padding == CM_RSA_PAD_PKCS1) {
    EVP_PKEY_CTX* ctx = SignatureContext(keys.pkey, true, padding);
    size_t length = expected.size();
    EVP_PKEY_sign(ctx, expected.data(), &length, hashValue.data(), hashValue.size());
    EVP_PKEY_CTX_free(ctx);
  } else if (!OpensslVerifies(keys.pkey, padding, sig, hashValue)) {
    // An empty expected cannot equal the bits / 8 byte signature, so a PSS signature OpenSSL
    // rejects makes the case skip.
    expected.clear();
  }
  if (!ferro_bench::SameAsOpenssl(state, ok, sig, expected)) return;
  for (auto _ : state) {
    // Same salt and hash each time, so the module repeats the checked signature.
    Table().RsaSign(keys.key, padding, s, digest.handle(), nullptr, &hash, &signature, nullptr);
    benchmark::DoNotOptimize(sig.data());
  }
}

void OpensslSign(benchmark::State& state, int bits, uint32_t padding) {
  KeyPair& keys = Keys(bits);
  // The context is set up once; each iteration only signs.
  EVP_PKEY_CTX* ctx = SignatureContext(keys.pkey, true, padding);
  Bytes hash(32, 0x5a), sig(static_cast<size_t>(bits / 8));
  for (auto _ : state) {
    size_t length = sig.size();
    EVP_PKEY_sign(ctx, sig.data(), &length, hash.data(), hash.size());
    benchmark::DoNotOptimize(sig.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

void FerroVerify(benchmark::State& state, int bits) {
  KeyPair& keys = Keys(bits);
  DigestObject digest;
  Bytes hashValue(32, 0x5a), sig(static_cast<size_t>(bits / 8));
  EVP_PKEY_CTX* ctx = SignatureContext(keys.pkey, true, CM_RSA_PAD_PKCS1);
  size_t length = sig.size();
  // The signature is made by OpenSSL, PKCS #1 v1.5 over the same hash, so the module verifies a
  // signature it did not produce.
  EVP_PKEY_sign(ctx, sig.data(), &length, hashValue.data(), hashValue.size());
  EVP_PKEY_CTX_free(ctx);
  const ByteBlob hash = Blob(hashValue), signature = Blob(sig);
  const bool ok =
      Table().RsaVerify(keys.key, CM_RSA_PAD_PKCS1, 0, digest.handle(), nullptr, &hash, &signature) == CM_OK;
  // With two empty vectors only ok is checked: the module must have accepted OpenSSL's signature.
  if (!ferro_bench::SameAsOpenssl(state, ok, {}, {})) return;
  for (auto _ : state) {
    // The status is kept live so the call is not optimised away.
    benchmark::DoNotOptimize(Table().RsaVerify(keys.key, CM_RSA_PAD_PKCS1, 0, digest.handle(), nullptr, &hash,
                                               &signature));
  }
}

void OpensslVerify(benchmark::State& state, int bits) {
  KeyPair& keys = Keys(bits);
  Bytes hash(32, 0x5a), sig(static_cast<size_t>(bits / 8));
  EVP_PKEY_CTX* ctx = SignatureContext(keys.pkey, true, CM_RSA_PAD_PKCS1);
  size_t length = sig.size();
  EVP_PKEY_sign(ctx, sig.data(), &length, hash.data(), hash.size());
  // The signing context is re-initialised for verification and given the digest again.
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  for (auto _ : state) benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()));
  EVP_PKEY_CTX_free(ctx);
}

// OAEP with OpenSSL's default digest and label, for both directions.
EVP_PKEY_CTX* OaepContext(EVP_PKEY* pkey, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  (encrypt ? EVP_PKEY_encrypt_init : EVP_PKEY_decrypt_init)(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  return ctx;
}

void FerroOaepDecrypt(benchmark::State& state, int bits) {
  KeyPair& keys = Keys(bits);
  // k is the modulus length in bytes, e.g. 3072 / 8 = 384, and is the ciphertext length.
  const size_t k = static_cast<size_t>(bits / 8);
  Bytes message(32, 0x61), cipher(k), plain(k);
  EVP_PKEY_CTX* ctx = OaepContext(keys.pkey, true);
  size_t length = cipher.size();
  // OpenSSL encrypts the 32-byte message once; the module then decrypts that ciphertext, checked
  // and timed.
  EVP_PKEY_encrypt(ctx, cipher.data(), &length, message.data(), message.size());
  EVP_PKEY_CTX_free(ctx);
  // Passed as the capacity of plain; on return the module's plaintext length is read from it.
  uint32_t plainLength = static_cast<uint32_t>(k);
  const bool ok = Table().RsaDecrypt(keys.key, CM_RSA_PAD_OAEP, cipher.data(), static_cast<uint32_t>(k), plain.data(),
                                     &plainLength) == CM_OK;
  // Only the first plainLength bytes are compared with the original 32-byte message.
  if (!ferro_bench::SameAsOpenssl(state, ok, Bytes(plain.begin(), plain.begin() + plainLength), message)) return;
  for (auto _ : state) {
    // Reset to the capacity before each call, as the previous call may have shortened it.
    plainLength = static_cast<uint32_t>(k);
    Table().RsaDecrypt(keys.key, CM_RSA_PAD_OAEP, cipher.data(), static_cast<uint32_t>(k), plain.data(), &plainLength);
    benchmark::DoNotOptimize(plain.data());
  }
}

void OpensslOaepDecrypt(benchmark::State& state, int bits) {
  KeyPair& keys = Keys(bits);
  const size_t k = static_cast<size_t>(bits / 8);
  Bytes message(32, 0x61), cipher(k), plain(k);
  EVP_PKEY_CTX* encrypt = OaepContext(keys.pkey, true);
  size_t length = cipher.size();
  EVP_PKEY_encrypt(encrypt, cipher.data(), &length, message.data(), message.size());
  EVP_PKEY_CTX_free(encrypt);
  EVP_PKEY_CTX* ctx = OaepContext(keys.pkey, false);
  for (auto _ : state) {
    size_t plainLength = plain.size();
    EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, cipher.data(), cipher.size());
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

void FerroOaepEncrypt(benchmark::State& state, int bits) {
  KeyPair& keys = Keys(bits);
  const size_t k = static_cast<size_t>(bits / 8);
  // The module takes the OAEP seed from the caller: 20 bytes of 0x29, the same every call.
  Bytes message(32, 0x61), seed(20, 0x29), cipher(k), plain(k);
  uint32_t cipherLength = static_cast<uint32_t>(k), seedLength = 20;
  const bool ok = Table().RsaEncrypt(keys.key, CM_RSA_PAD_OAEP, message.data(), 32, seed.data(), &seedLength,
                                     cipher.data(), &cipherLength) == CM_OK;
  EVP_PKEY_CTX* ctx = OaepContext(keys.pkey, false);
  size_t plainLength = plain.size();
  // The check is a round trip: OpenSSL decrypts the module's ciphertext and must recover the
  // message.
  EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, cipher.data(), cipher.size());
  EVP_PKEY_CTX_free(ctx);
  if (!ferro_bench::SameAsOpenssl(state, ok, Bytes(plain.begin(), plain.begin() + plainLength), message)) return;
  for (auto _ : state) {
    cipherLength = static_cast<uint32_t>(k);
    Table().RsaEncrypt(keys.key, CM_RSA_PAD_OAEP, message.data(), 32, seed.data(), &seedLength, cipher.data(),
                       &cipherLength);
    benchmark::DoNotOptimize(cipher.data());
  }
}

void OpensslOaepEncrypt(benchmark::State& state, int bits) {
  KeyPair& keys = Keys(bits);
  Bytes message(32, 0x61), cipher(static_cast<size_t>(bits / 8));
  // OpenSSL draws its own OAEP seed on every encryption.
  EVP_PKEY_CTX* ctx = OaepContext(keys.pkey, true);
  for (auto _ : state) {
    size_t length = cipher.size();
    EVP_PKEY_encrypt(ctx, cipher.data(), &length, message.data(), message.size());
    benchmark::DoNotOptimize(cipher.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

// Key generation draws from an operational CTR_DRBG, reseeded when it asks.
void FerroKeygen(benchmark::State& state) {
  const Bytes entropy(64, 0), nonce(16, 0x21);
  Bytes seed(64);
  // Seed bytes are i * 11 + 1, e.g. 1, 12, 23; only the first 48 go to the generator as entropy
  // input, with the 16-byte nonce.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 11 + 1);
  uint32_t size = 0;
  // Size query: no buffer or handle yet.
  Table().RandomCreate(CM_DRBG_CTR_AES_DF, 256, seed.data(), 48, nonce.data(), 16, nullptr, 0, nullptr, &size, nullptr);
  // 2104 bytes is the capacity given for one 2048-bit key blob; length carries it into each call
  // and is reset before every generation.
  Bytes buffer(size), blob(2104);
  CM_HANDLE drbg = nullptr;
  const bool ok = Table().RandomCreate(CM_DRBG_CTR_AES_DF, 256, seed.data(), 48, nonce.data(), 16, nullptr, 0,
                                       buffer.data(), &size, &drbg) == CM_OK;
  uint32_t length = 2104;
  // The first generation must succeed; with empty vectors nothing else is compared, since the key
  // is new each time.
  if (!ferro_bench::SameAsOpenssl(state, ok && Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, drbg, blob.data(),
                                                                      &length) == CM_OK,
                                  {}, {})) {
    return;
  }
  for (auto _ : state) {
    length = 2104;
    Table().RsaKeyGenerate(CM_RSA_KEY_TYPE, 2048, 65537, drbg, blob.data(), &length);
  }
  Table().RandomDestroy(drbg);
}

void OpensslKeygen(benchmark::State& state) {
  // OpenSSL draws from its own random source; the key is freed in the same iteration.
  for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(2048));
}

const bool kRegistered = [] {
  for (int bits : {2048, 3072}) {
    const std::string b = std::to_string(bits);
    // Each padding is registered under its name, e.g. RSA-2048_sign_PSS/ferro and
    // RSA-2048_sign_PSS/openssl.
    for (const auto& [name, padding] : {std::pair{"PKCS1", uint32_t{CM_RSA_PAD_PKCS1}}, {"PSS", CM_RSA_PAD_PSS}}) {
      const std::string label = "RSA-" + b + "_sign_" + name;
      benchmark::RegisterBenchmark((label + "/ferro").c_str(), FerroSign, bits, padding)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((label + "/openssl").c_str(), OpensslSign, bits, padding)
          ->Unit(benchmark::kMicrosecond);
    }
    const std::string prefix = "RSA-" + b;
    benchmark::RegisterBenchmark((prefix + "_OAEP_decrypt/ferro").c_str(), FerroOaepDecrypt, bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "_OAEP_decrypt/openssl").c_str(), OpensslOaepDecrypt, bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "_verify_PKCS1/ferro").c_str(), FerroVerify, bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "_verify_PKCS1/openssl").c_str(), OpensslVerify, bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "_OAEP_encrypt/ferro").c_str(), FerroOaepEncrypt, bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "_OAEP_encrypt/openssl").c_str(), OpensslOaepEncrypt, bits)
        ->Unit(benchmark::kMicrosecond);
  }
  // Generation time varies with where the primes fall: the median of 16 single generations.
  for (auto* b : {benchmark::RegisterBenchmark("RSA-2048_keygen/ferro", FerroKeygen),
                  benchmark::RegisterBenchmark("RSA-2048_keygen/openssl", OpensslKeygen)}) {
    // One generation per repetition and sixteen repetitions; with aggregates only, the median row
    // is what the driver takes as each side's rate.
    b->Iterations(1)->Repetitions(16)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
