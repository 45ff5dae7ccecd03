#include "bench/bench_support.h"

#include "core/export_table.h"
#include "core/module_state.h"

namespace ferro_bench {
namespace {

ExportTable g_table{};

}  // namespace

bool StartModule() {
  cm::core::FillExportTable(g_table);
  return g_table.ModuleInitialize() == CM_OK;
}

const ExportTable& Table() { return g_table; }

}  // namespace ferro_bench
