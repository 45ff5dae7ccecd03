// Operational generators drawing 4 KiB per call without additional input, against OpenSSL's
// EVP_RAND of the same mechanism and strength; and the cost of creating an operational
// generator, which runs the health test.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tools/compare/openssl_counterparts.h"

namespace {

using ferro_bench::Table;

using ferro_compare::RandomCase;
constexpr auto& kCases = ferro_compare::kRandomCases;

constexpr size_t kRequest = 4096;

// An operational generator with entropy and nonce of the smallest accepted lengths.
class Generator {
 public:
  explicit Generator(const RandomCase& c) {
    const ExportTable& t = Table();
    t.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_OPERATIONAL);
    DrbgParameters parameters{};
    t.RandomGetParameters(c.type, c.size, &parameters);
    entropy_.resize(parameters.MinEntropyLength);
    for (size_t i = 0; i < entropy_.size(); ++i) entropy_[i] = static_cast<uint8_t>(i * 7 + 3);
    nonce_.assign(parameters.MinNonceLength, 0x5a);
    uint32_t size = 0;
    Create(c, nullptr, &size);
    buffer_.resize(size);
    ok_ = Create(c, buffer_.data(), &size) == CM_OK;
  }
  ~Generator() {
    if (ok_) Table().RandomDestroy(handle_);
  }
  CM_RESULT Create(const RandomCase& c, void* buffer, uint32_t* size) {
    return Table().RandomCreate(c.type, c.size, entropy_.data(), static_cast<uint32_t>(entropy_.size()),
                                nonce_.empty() ? nullptr : nonce_.data(), static_cast<uint32_t>(nonce_.size()), nullptr, 0,
                                buffer, size, &handle_);
  }
  bool ok() const { return ok_; }
  CM_HANDLE handle() const { return handle_; }
  std::vector<uint8_t>& buffer() { return buffer_; }

 private:
  std::vector<uint8_t> entropy_, nonce_, buffer_;
  CM_HANDLE handle_ = nullptr;
  bool ok_ = false;
};

void FerroGenerate(benchmark::State& state, RandomCase c) {
  Generator generator(c);
  if (!generator.ok()) state.SkipWithError("create failed");
  std::vector<uint8_t> out(kRequest);
  for (auto _ : state) {
    if (Table().RandomGenerate(generator.handle(), nullptr, 0, kRequest, out.data(), nullptr) != CM_OK) {
      state.SkipWithError("generate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest));
}

void OpensslGenerate(benchmark::State& state, RandomCase c) {
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, c.evpName, nullptr);
  EVP_RAND_CTX* ctx = EVP_RAND_CTX_new(rand, nullptr);
  if (!ferro_compare::InstantiateOpensslDrbg(ctx, c)) state.SkipWithError("instantiate failed");
  std::vector<uint8_t> out(kRequest);
  for (auto _ : state) {
    EVP_RAND_generate(ctx, out.data(), kRequest, 256, 0, nullptr, 0);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_RAND_CTX_free(ctx);
  EVP_RAND_free(rand);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest));
}

// Creating an operational generator: health test, then instantiation.
void FerroCreate(benchmark::State& state, RandomCase c) {
  Generator generator(c);
  if (!generator.ok()) state.SkipWithError("create failed");
  for (auto _ : state) {
    Table().RandomDestroy(generator.handle());
    uint32_t size = static_cast<uint32_t>(generator.buffer().size());
    if (generator.Create(c, generator.buffer().data(), &size) != CM_OK) {
      state.SkipWithError("create failed");
      break;
    }
  }
}

const bool kRegistered = [] {
  for (const RandomCase& c : kCases) {
    const std::string label = std::string(c.label) + "_4KiB";
    benchmark::RegisterBenchmark((label + "/ferro").c_str(), FerroGenerate, c);
    benchmark::RegisterBenchmark((label + "/openssl").c_str(), OpensslGenerate, c);
  }
  for (const RandomCase& c : kCases) {
    benchmark::RegisterBenchmark((std::string("RandomCreate-operational/") + c.label).c_str(), FerroCreate, c)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
