// The power-up known-answer tests, family by family, as every load runs them (the integrity
// test, which depends on the image, is left out). The module is initialised with RSA allowed,
// as the power-up sequence has it while the tests run; there is no OpenSSL side to compare.
#include <benchmark/benchmark.h>

#include "random/drbg_kat.h"
#include "selftest/kat_runners.h"

namespace {

void KnownAnswers(benchmark::State& state, CM_RESULT (*run)()) {
  if (run() != CM_OK) {
    state.SkipWithError("a known-answer test failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run());
}

CM_RESULT AllFamilies() {
  for (const auto run : {cm::selftest::RunCipherKats, cm::selftest::RunDigestKats, cm::selftest::RunHmacKats,
                         cm::selftest::RunPbkdf2Kat, cm::random::RunDrbgKats, cm::selftest::RunRsaKats}) {
    if (const CM_RESULT r = run(); r != CM_OK) return r;
  }
  return CM_OK;
}

BENCHMARK_CAPTURE(KnownAnswers, PowerUp_ciphers, cm::selftest::RunCipherKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_digests, cm::selftest::RunDigestKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_hmac, cm::selftest::RunHmacKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_pbkdf2, cm::selftest::RunPbkdf2Kat)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_generators, cm::random::RunDrbgKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_rsa, cm::selftest::RunRsaKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_all_families, AllFamilies)->Unit(benchmark::kMicrosecond);

}  // namespace
