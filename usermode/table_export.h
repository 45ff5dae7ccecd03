// The libraries' table export and its table-level initialise/release wrappers.
#pragma once

#include "ferrolib.h"

namespace cm::usermode {

CM_RESULT CM_CALL TableInitialize();
CM_RESULT CM_CALL TableDeinitialize();

}  // namespace cm::usermode

extern "C" __declspec(dllexport) ExportTable* CM_CALL CryptoGetExportTable();
