// The driver-wide state: one instance in the driver image, zero until DriverEntry has passed
// the power-up tests (nothing may be written before the image rebuild).
#pragma once

#include "kernel/ddk.h"

namespace cm::kernel {

struct DriverState {
  PDRIVER_OBJECT driverObject;  // set once entry got past the tests and the registry checks
  PDEVICE_OBJECT device;
  FAST_MUTEX tableMutex;        // the table-level initialise and release
  FAST_MUTEX openMutex;         // the open count's transitions with the unload routine
  volatile LONG openCount;
  PDRIVER_UNLOAD savedUnload;   // the unload routine while a handle is open
  ULONG nonPagedPool;           // NonPagedPoolNx on Windows 8 and later, NonPagedPool before
  bool poolZeroing;             // the system zeroes pool asked for with the zeroing flag
};

DriverState& Driver();

// NonPagedPoolNx (0x200) on Windows 8 and later, NonPagedPool (0) before; RtlGetVersion's
// failure counts as version 5.0.
ULONG NonPagedPoolForThisSystem();

// A fast mutex as KeInitializeEvent and the fast-mutex fields set it up: count 1, no owner,
// no contention, a synchronisation event not signalled.
void InitializeFastMutex(FAST_MUTEX& mutex);

}  // namespace cm::kernel
