// Declarations of the kernel routines the emulator provides (routines.inc), each with the type
// the ddk headers give the exported routine of that name.
#pragma once

#include "kernel/ddk.h"

namespace ferrokern::nt {

#define KERNEL(name) decltype(::name) name;
#define KERNEL_TYPED(name, ...) using name##_type = __VA_ARGS__; name##_type name;
#define HAL(name)
#define CRT(name)
#include "tools/ferrokern/routines.inc"
#undef KERNEL
#undef KERNEL_TYPED
#undef HAL
#undef CRT

}  // namespace ferrokern::nt
