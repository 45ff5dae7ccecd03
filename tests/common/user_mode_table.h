// The user-mode table, filled as the libraries fill theirs, for the host programs that link the
// module's layers rather than load a library: the host tests, the fuzz targets and the
// benchmarks. Filling it initialises nothing; each program starts the module as it needs.
#pragma once

#include "ferrolib.h"
#include "table/entry_points.h"

namespace ferro_test {

inline const ExportTable& Table() {
  static const ExportTable table = [] {
    ExportTable t{};
    cm::table::FillExportTable(t, cm::table::kUserMode);
    return t;
  }();
  return table;
}

}  // namespace ferro_test
