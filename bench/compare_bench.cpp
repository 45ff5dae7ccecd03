// Every side-by-side case of tools/compare/cases.h, registered as "<case>/ferro" (the module
// through its table) and "<case>/openssl" (OpenSSL's EVP interfaces) in this process. A case is
// made ready once, when either side first runs; a case whose check fails is not timed.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "tests/common/user_mode_table.h"
#include "tools/compare/cases.h"

namespace {

using ferro_compare::Case;
using ferro_compare::Pair;

const Pair& Ready(const Case& c) {
  static ferro_compare::Session session(ferro_test::Table());
  static std::map<std::string, Pair> pairs;
  auto made = pairs.find(c.name);
  if (made == pairs.end()) made = pairs.emplace(c.name, c.make(session)).first;
  return made->second;
}

void Run(benchmark::State& state, const Case* c, bool ferro) {
  const Pair& pair = Ready(*c);
  if (!pair.check.empty()) return state.SkipWithError(pair.check.c_str());
  const std::function<void()>& operation = ferro ? pair.ferro : pair.openssl;
  for (auto _ : state) operation();
  if (c->bytes != 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->bytes));
}

benchmark::TimeUnit UnitOf(const Case& c) {
  if (c.slow || c.family == "pbkdf2") return benchmark::kMillisecond;
  if (c.family == "rsa" || c.family == "ec") return benchmark::kMicrosecond;
  return benchmark::kNanosecond;
}

const bool kRegistered = [] {
  static const std::vector<Case> cases = ferro_compare::Cases();
  for (const Case& c : cases) {
    for (const bool ferro : {true, false}) {
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark((c.name + (ferro ? "/ferro" : "/openssl")).c_str(), Run, &c, ferro);
      b->Unit(UnitOf(c));
      // Generation time varies with where the primes fall: the median of 16 single generations.
      if (c.slow) b->Iterations(1)->Repetitions(16)->ReportAggregatesOnly(true);
    }
  }
  return true;
}();

}  // namespace
