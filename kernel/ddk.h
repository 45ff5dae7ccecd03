// The kernel headers of Debian's mingw-w64, as the driver's sources include them.
#pragma once

// intrin.h and wdm.h both define these two in C++; keep wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>  // ddk/ is an include directory of its own: ntddk.h includes wdm.h by its bare name
