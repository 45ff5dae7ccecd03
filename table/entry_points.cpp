#include "table/entry_points.h"

namespace cm::table {

void FillExportTable(ExportTable& table, Deliverable deliverable) { FillTable(table, deliverable); }

}  // namespace cm::table
