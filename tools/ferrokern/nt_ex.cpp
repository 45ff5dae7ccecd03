// Executive routines: pool memory and fast mutexes.
#include "tools/ferrokern/kernel_state.h"

#include "tools/ferrokern/host.h"
#include "tools/ferrokern/nt.h"

namespace ferrokern {
namespace {

constexpr uint32_t kZeroAllocation = 0x400;  // POOL_ZERO_ALLOCATION, newer than these headers
constexpr uint32_t kUntagged = 0x656E6F4E;   // 'None', the tag ExAllocatePool gives
constexpr uint8_t kFreshPool = 0xA5;         // what an unzeroed block holds

// Blocks belong to the driver whose code asked for them (the return address lies in its image).
void* Allocate(uint32_t type, size_t size, uint32_t tag, const void* caller) {
  KernelState& state = State();
  const std::string what = std::to_string(size) + " bytes, tag " + TagText(tag) + ", " + PoolTypeText(type);
  // Only the Windows 7 setting refuses no-execute pool. The request returns null before the IRQL
  // check, so the pool never records it.
  if (state.options.version == WindowsVersion::Windows7 && (type & NonPagedPoolNx)) {
    state.Note(ReportKind::PoolTypeRefused, "Windows 7 has no no-execute pool: allocation of " + what + " refused");
    return nullptr;
  }
  const uint8_t irql = host::Irql();
  // IRQL misuse is noted, but the allocation still goes ahead. Example: PagedPool at
  // DISPATCH_LEVEL (2) is above APC_LEVEL (1), so it is noted and then served.
  if (irql > DISPATCH_LEVEL || ((type & PagedPool) && irql > APC_LEVEL)) {
    state.Note(ReportKind::IrqlMisuse, "allocation of " + what + " at IRQL " + std::to_string(irql));
  }
  if (size > (size_t{1} << 32)) return nullptr;
  // Zeroing happens only when the caller asks for it and the configured kernel reports pool
  // zeroing. Otherwise even a block that asked for zeroing gets kFreshPool bytes.
  const bool zero = (type & kZeroAllocation) && state.Zeroing() == PoolZeroing::Reported;
  return state.pool.Allocate(size, tag, type, state.OwnerOf(caller), zero ? 0 : kFreshPool);
}

void Free(void* address, std::optional<uint32_t> tag) {
  KernelState& state = State();
  Pool::Block block;
  bool overrun = false;
  // Only the Freed outcome releases memory. On WrongTag or Unknown the pool is unchanged, so the
  // block stays live and counted against its owner.
  switch (state.pool.Free(address, tag, block, overrun)) {
    case Pool::FreeOutcome::Freed:
      if (overrun) state.Note(ReportKind::PoolOverrun, "pool block " + BlockText(block.info) + " was overrun", block.info);
      break;
    case Pool::FreeOutcome::WrongTag:
      state.Note(ReportKind::WrongTagFree,
                 "free of pool block " + BlockText(block.info) + " with tag " + TagText(*tag) + ": refused", block.info);
      break;
    case Pool::FreeOutcome::Unknown:
      state.Note(ReportKind::UnknownFree,
                 "free of " + Hex(reinterpret_cast<uintptr_t>(address)) + ", which is no pool block: refused");
      break;
  }
}

// The KTHREAD pointer a fast mutex records as its owner: any address unique to the thread.
PKTHREAD CurrentThread() {
  // Each thread has its own marker, so its address tells threads apart without any kernel thread
  // object.
  thread_local char marker;
  return reinterpret_cast<PKTHREAD>(&marker);
}

}  // namespace

namespace nt {

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) {
  // The return address is passed through host::RoutineCaller so that Allocate can find the driver
  // that owns the calling code.
  return Allocate(type, size, kUntagged, host::RoutineCaller(__builtin_return_address(0)));
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
  return Allocate(type, size, tag, host::RoutineCaller(__builtin_return_address(0)));
}

// Without a tag, a live block is freed whatever its tag; ExFreePoolWithTag refuses a block whose
// tag differs.
VOID ExFreePool(PVOID block) { Free(block, std::nullopt); }

VOID ExFreePoolWithTag(PVOID block, ULONG tag) { Free(block, tag); }

// Count's lock bit set means free (FM_LOCK_BIT, as ExInitializeFastMutex leaves it).
VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX mutex) {
  KernelState& state = State();
  uint8_t& irql = host::Irql();
  if (irql > APC_LEVEL) state.Note(ReportKind::IrqlMisuse, "ExAcquireFastMutex at IRQL " + std::to_string(irql));
  // A second acquisition by the owner is noted and returns at once, leaving the mutex and the IRQL
  // as they were.
  if (mutex->Owner == CurrentThread()) {
    state.Note(ReportKind::MutexMisuse, "fast mutex " + Hex(reinterpret_cast<uintptr_t>(mutex)) +
                                            " acquired again by the thread holding it (a deadlock on Windows)");
    return;
  }
  // Spins until it sees the lock bit set and clears it atomically. The compare-exchange fails if
  // another thread changed Count in between, and the loop then reads it again.
  for (;;) {
    const LONG count = mutex->Count;
    if ((count & FM_LOCK_BIT) && InterlockedCompareExchange(&mutex->Count, count & ~FM_LOCK_BIT, count) == count) break;
    host::YieldProcessor();
  }
  mutex->Owner = CurrentThread();
  mutex->OldIrql = irql;
  irql = APC_LEVEL;
}

// Makes a single attempt with no IRQL or recursion check: a clear lock bit or a lost race returns
// FALSE at once.
BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
  const LONG count = mutex->Count;
  if (!(count & FM_LOCK_BIT) || InterlockedCompareExchange(&mutex->Count, count & ~FM_LOCK_BIT, count) != count) {
    return FALSE;
  }
  uint8_t& irql = host::Irql();
  mutex->Owner = CurrentThread();
  mutex->OldIrql = irql;
  irql = APC_LEVEL;
  return TRUE;
}

VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX mutex) {
  if (mutex->Owner != CurrentThread()) {
    State().Note(ReportKind::MutexMisuse, "fast mutex " + Hex(reinterpret_cast<uintptr_t>(mutex)) +
                                              " released by a thread that does not hold it");
    return;
  }
  // OldIrql is read and Owner cleared before the lock bit is set, because once the bit is set
  // another thread may acquire the mutex and write both fields.
  const auto irql = static_cast<uint8_t>(mutex->OldIrql);
  mutex->Owner = nullptr;
  InterlockedOr(&mutex->Count, FM_LOCK_BIT);
  host::Irql() = irql;
}

}  // namespace nt
}  // namespace ferrokern
