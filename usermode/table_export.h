// The libraries' table export: the table filled from the entry-point list on first use, with
// the table-level initialise and release under the library's initialisation lock.
#pragma once

#include "ferrolib.h"

extern "C" __declspec(dllexport) ExportTable* CM_CALL CryptoGetExportTable();
