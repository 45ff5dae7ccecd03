// Shared pieces of the benchmarks: the module's table, filled and initialised once.
#pragma once

#include "ferrolib.h"

namespace ferro_bench {

bool StartModule();
const ExportTable& Table();

}  // namespace ferro_bench
