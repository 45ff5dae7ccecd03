// The two management entry points that describe the module; they run no guard.
#pragma once

#include "ferrolib.h"

namespace cm::core {

CM_RESULT CM_CALL ModuleGetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, uint16_t* build);
CM_RESULT CM_CALL ModuleGetInfo(ModuleInfo* info);

}  // namespace cm::core
