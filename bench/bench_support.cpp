#include "bench/bench_support.h"

#include "table/entry_points.h"

namespace ferro_bench {
namespace {

ExportTable g_table{};

}  // namespace

bool StartModule() {
  cm::table::FillExportTable(g_table, cm::table::kUserMode);
  return g_table.ModuleInitialize() == CM_OK;
}

const ExportTable& Table() { return g_table; }

}  // namespace ferro_bench
