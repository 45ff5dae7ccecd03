// The export table and the two management entry points that describe the module.
#pragma once

#include "ferrolib.h"

namespace cm::core {

CM_RESULT CM_CALL ModuleGetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, uint16_t* build);
CM_RESULT CM_CALL ModuleGetInfo(ModuleInfo* info);

// Writes the whole table in slot order: size, version, every entry point, reserved words.
// Slots 24 and 32 hold the core ModuleInitialize/ModuleDeinitialize; frames that count
// initialisation themselves replace them.
void FillExportTable(ExportTable& table);

}  // namespace cm::core
