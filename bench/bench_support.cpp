#include "bench/bench_support.h"

#include "table/entry_points.h"

namespace ferro_bench {
namespace {

ExportTable g_table{};

}  // namespace

bool StartModule() {
  cm::table::FillExportTable(g_table, cm::table::kUserMode);
  // RSA needs an allocation mode other than the restricted one the module starts in.
  return g_table.ModuleInitialize() == CM_OK &&
         g_table.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE) == CM_OK;
}

const ExportTable& Table() { return g_table; }

bool SameAsOpenssl(benchmark::State& state, bool ok, const std::vector<uint8_t>& ours,
                   const std::vector<uint8_t>& openssl) {
  if (!ok) {
    state.SkipWithError("a module call failed");
    return false;
  }
  if (ours != openssl) {
    state.SkipWithError("output differs from OpenSSL's");
    return false;
  }
  return true;
}

}  // namespace ferro_bench
