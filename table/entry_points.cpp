/*
 * Fills a frameless export table, choosing at run time which deliverable's compile-time fill runs.
 */
#include "table/entry_points.h"

namespace cm::table {

#ifndef FERRO_KERNEL_BUILD
void FillExportTable(ExportTable& table, Deliverable deliverable) {
  if (deliverable == kKernel) {
    FillTable<kKernel>(table);
  } else {
    FillTable<kUserMode>(table);
  }
}
#endif

}  // namespace cm::table
