// Shared pieces of the benchmarks: the module's table, filled and initialised once.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ferrolib.h"

namespace ferro_bench {

bool StartModule();
const ExportTable& Table();

// Before a case is timed: its calls succeeded (`ok`) and gave OpenSSL's output. Otherwise the
// case is skipped with the reason, so no figure is reported for a wrong answer.
bool SameAsOpenssl(benchmark::State& state, bool ok, const std::vector<uint8_t>& ours,
                   const std::vector<uint8_t>& openssl);

}  // namespace ferro_bench
