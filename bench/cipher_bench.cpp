// AES modes against OpenSSL's EVP on the same key and data: EVP context reused, IV reset per
// call, as a client encrypting independent buffers would use either.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tools/compare/openssl_counterparts.h"

namespace {

using ferro_bench::Table;

using ferro_compare::CipherCase;
// The shared cipher cases; each entry gives the label, the module's mode and key bits, the key and
// IV lengths, the EVP name and whether it decrypts.
constexpr auto& kCases = ferro_compare::kCipherCases;

// Both sides build the key here, so they agree byte for byte: key[i] = i * 13 + 1 truncated to a
// byte, e.g. 1, 14, 27, 40 for the first four.
std::vector<uint8_t> Key(size_t length) {
  std::vector<uint8_t> key(length);
  for (size_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);  // XTS halves differ
  return key;
}

// One call through a fresh EVP context: what both sides must produce.
std::vector<uint8_t> OpensslOutput(const CipherCase& c, const std::vector<uint8_t>& in) {
  const std::vector<uint8_t> key = Key(c.keyLength), iv(16, 0x24);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evpName, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // When the case has no IV (ivLength 0) EVP gets a null IV; otherwise it gets the same 16 bytes
  // of 0x24 the module is given.
  EVP_CipherInit_ex2(ctx, cipher, key.data(), c.ivLength != 0 ? iv.data() : nullptr, c.decrypt ? 0 : 1, nullptr);
  // Padding is off and no EVP_CipherFinal_ex follows, so the reference is exactly what one Update
  // writes, as one module call gives; the sizes registered (16, 64, 16384) are whole AES blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(in.size() + 32);
  int outLength = 0;
  EVP_CipherUpdate(ctx, out.data(), &outLength, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(static_cast<size_t>(outLength));
  return out;
}

void Ferro(benchmark::State& state, CipherCase c, size_t length) {
  const ExportTable& t = Table();
  const std::vector<uint8_t> key = Key(c.keyLength), iv(16, 0x24);
  uint32_t size = 0;
  // Null key and buffer: the call only writes the object size the buffer needs into size.
  t.CipherCreate(CM_CIPHER_ALG_AES, c.mode, c.bits, nullptr, 0, nullptr, &size, nullptr);
  std::vector<uint8_t> buffer(size), in(length, 0x61), out(length);
  CM_HANDLE h = nullptr;
  // Encrypt and decrypt share a signature, so the timed loop calls either one through crypt.
  const auto crypt = c.decrypt ? t.CipherDecrypt : t.CipherEncrypt;
  uint32_t checkedLength = static_cast<uint32_t>(length);
  const bool ok = t.CipherCreate(CM_CIPHER_ALG_AES, c.mode, c.bits, key.data(), c.keyLength, buffer.data(), &size,
                                 &h) == CM_OK &&
                  crypt(h, in.data(), static_cast<uint32_t>(length), iv.data(), c.ivLength, out.data(),
                        &checkedLength) == CM_OK;
  if (!ferro_bench::SameAsOpenssl(state, ok, out, OpensslOutput(c, in))) return;
  for (auto _ : state) {
    uint32_t outLength = static_cast<uint32_t>(length);
    // The same IV every time, so each iteration processes an independent buffer rather than
    // continuing a chain.
    crypt(h, in.data(), static_cast<uint32_t>(length), iv.data(), c.ivLength, out.data(), &outLength);
    benchmark::DoNotOptimize(out.data());
  }
  t.CipherDestroy(h);
  // Throughput in bytes, e.g. 10000 iterations of the 16 KiB case report 163,840,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void Openssl(benchmark::State& state, CipherCase c, size_t length) {
  const std::vector<uint8_t> key = Key(c.keyLength), iv(16, 0x24);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evpName, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const int enc = c.decrypt ? 0 : 1;
  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), enc, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> in(length, 0x61), out(length + 32);
  for (auto _ : state) {
    int outLength = 0;
    // Null cipher and key keep the fetched cipher and the key already set in ctx, so the timed
    // part is the IV reset and one Update.
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, c.ivLength != 0 ? iv.data() : nullptr, enc, nullptr);
    EVP_CipherUpdate(ctx, out.data(), &outLength, in.data(), static_cast<int>(length));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// CFB-8 spends one block call per byte; its small sizes say nothing new.
const bool kRegistered = [] {
  for (const CipherCase& c : kCases) {
    for (size_t length : {size_t{16384}, size_t{64}, size_t{16}}) {
      if (c.mode == CM_CIPHER_MODE_CFB8 && length != 16384) continue;
      // 16384 is labelled 16KiB and the others by byte count, e.g. AES label plus _64B.
      const std::string label = std::string(c.label) + "_" + (length == 16384 ? "16KiB" : std::to_string(length) + "B");
      benchmark::RegisterBenchmark((label + "/ferro").c_str(), Ferro, c, length);
      benchmark::RegisterBenchmark((label + "/openssl").c_str(), Openssl, c, length);
    }
  }
  return true;
}();

}  // namespace
