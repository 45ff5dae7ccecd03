// Kernel routines: events, the interrupt level, time, bug checks.
#include "tools/ferrokern/kernel_state.h"

#include <cstdlib>

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/nt.h"

namespace ferrokern::nt {

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type = static_cast<UCHAR>(type);
  event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  event->Header.SignalState = state;
  event->Header.WaitListHead.Flink = event->Header.WaitListHead.Blink = &event->Header.WaitListHead;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) { return InterlockedExchange(&event->Header.SignalState, 1); }

LONG KeResetEvent(PRKEVENT event) { return InterlockedExchange(&event->Header.SignalState, 0); }

VOID KeClearEvent(PRKEVENT event) { event->Header.SignalState = 0; }

LONG KeReadStateEvent(PRKEVENT event) { return event->Header.SignalState; }

KIRQL KeGetCurrentIrql() { return host::Irql(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  // The interrupt time is the counter: 10 MHz, as on systems with an invariant TSC.
  if (frequency != nullptr) frequency->QuadPart = 10000000;
  LARGE_INTEGER counter;
  counter.QuadPart = static_cast<LONGLONG>(host::InterruptTime());
  return counter;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  // Relative intervals are negative, in 100 ns units; an absolute one waits until that time.
  const int64_t value = interval->QuadPart;
  const uint64_t units = value < 0 ? static_cast<uint64_t>(-value)
                                   : (static_cast<uint64_t>(value) > host::SystemTime() ? value - host::SystemTime() : 0);
  host::Sleep(static_cast<uint32_t>(units / 10000));
  return STATUS_SUCCESS;
}

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(host::ProcessId())); }
HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(host::ThreadId())); }

// A bug check stops the system: the call into the driver is abandoned and no driver code runs
// after it. Outside such a call there is nothing to come back to: the process ends.
VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  State().StopSystem(code, {p1, p2, p3, p4}, "KeBugCheckEx");
  if (host::InsideKernelCall()) host::AbandonKernelCall();
  std::_Exit(3);
}

}  // namespace ferrokern::nt
