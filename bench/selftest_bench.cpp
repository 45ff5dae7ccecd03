// The power-up known-answer tests, family by family, as every load runs them (the integrity
// test, which depends on the image, is left out). The module is initialised with RSA allowed,
// as the power-up sequence has it while the tests run; there is no OpenSSL side to compare.
#include <benchmark/benchmark.h>

#include "selftest/kat_runners.h"
#include "tests/common/user_mode_table.h"

namespace {

using cm::selftest::kKnownAnswerTests;

void KnownAnswers(benchmark::State& state, CM_RESULT (*run)(const ExportTable&)) {
  const ExportTable& table = ferro_test::Table();
  if (run(table) != CM_OK) {
    state.SkipWithError("a known-answer test failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run(table));
}

CM_RESULT AllFamilies(const ExportTable& table) {
  for (const auto& test : kKnownAnswerTests) {
    if (const CM_RESULT r = test.run(table); r != CM_OK) return r;
  }
  return CM_OK;
}

BENCHMARK_CAPTURE(KnownAnswers, PowerUp_ciphers, cm::selftest::RunCipherKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_digests, cm::selftest::RunDigestKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_hmac, cm::selftest::RunHmacKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_pbkdf2, cm::selftest::RunPbkdf2Kat)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_generators, cm::selftest::RunGeneratorKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_rsa, cm::selftest::RunRsaKats)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(KnownAnswers, PowerUp_all_families, AllFamilies)->Unit(benchmark::kMicrosecond);

}  // namespace
