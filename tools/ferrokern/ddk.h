// The kernel headers Debian's mingw-w64 ships, for the kernel side of the emulator. They cannot
// share a translation unit with windows.h; the kernel reaches the process through host.h.
#pragma once

// intrin.h and wdm.h both define these in C++; keep wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>  // includes wdm.h by its bare name: the ddk directory is a system include
