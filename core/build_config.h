// Differences between the deliverables, fixed at compile time.
#pragma once

#include <cstdint>

#include "ferrolib.h"

namespace cm::core {

#ifdef FERRO_KERNEL_BUILD
inline constexpr bool kKernelBuild = true;
#else
inline constexpr bool kKernelBuild = false;
#endif

inline constexpr uint16_t kVersionBuild = kKernelBuild ? CM_VERSION_BUILD_KERNEL : CM_VERSION_BUILD_USERMODE;

}  // namespace cm::core
