// The kernel headers of Debian's mingw-w64: the one shim over them, for the driver's sources and
// for the kernel side of the emulated kernel (tools/ferrokern). They cannot share a translation
// unit with windows.h.
#pragma once

// intrin.h and wdm.h both define these two in C++; keep wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>  // ddk/ is an include directory of its own: ntddk.h includes wdm.h by its bare name
