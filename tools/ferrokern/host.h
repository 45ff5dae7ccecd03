// What the emulated kernel takes from the process it runs in (implemented over the Win32 API in
// host.cpp). Plain types only: the kernel side includes the ddk headers, which cannot share a
// translation unit with windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ferrokern::host {

uint64_t SystemTime();     // 100 ns units since 1601-01-01 UTC
uint64_t InterruptTime();  // 100 ns units since the machine started
uint64_t TickCount();      // milliseconds since the machine started
uint32_t ProcessorCount();
void YieldProcessor();
void Sleep(uint32_t milliseconds);
uint32_t ProcessId();
uint32_t ThreadId();
// Calendar fields of a system time: year, month, day, hour, minute, second, milliseconds,
// weekday (TIME_FIELDS order); false for a time or fields out of range.
bool TimeToFields(uint64_t time, uint16_t fields[8]);
bool FieldsToTime(const uint16_t fields[8], uint64_t& time);
// The process's own unwinder, for drivers whose exception handlers walk their frames.
void* VirtualUnwind(uint32_t handlerType, uint64_t imageBase, uint64_t controlPc, void* functionEntry, void* context,
                    void** handlerData, uint64_t* establisherFrame, void* contextPointers);

bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& bytes);

enum class Protection { NoAccess, ReadOnly, ReadWrite, ExecuteRead, ExecuteReadWrite };
// Committed read-write memory at address (0: anywhere; highest free range when topDown), or null.
void* Allocate(uint64_t address, size_t size, bool topDown);
void Free(void* address);
bool Protect(void* address, size_t size, Protection protection);
bool Decommit(void* address, size_t size);
bool AddFunctionTable(void* table, uint32_t count, uint64_t base);
void DeleteFunctionTable(void* table);

// The vectored exception handler that serves kernel-only reads. The kernel fills the shared
// user data page on every read it serves, and hears of every other fault in driver code.
using FillSharedPage = void (*)(uint8_t* page);
using FaultObserver = void (*)(uint32_t code, uint64_t instruction, uint64_t address);
void InstallProcessor(FillSharedPage fill, FaultObserver observer);
uint8_t& Irql();  // this thread's interrupt level, as CR8 reads it

// The control-flow-guard routines the loader writes into a driver: a check that lets every
// target pass and a dispatch that jumps to rax; each counts its calls.
const void* GuardCheckRoutine();
const void* GuardDispatchRoutine();
uint64_t GuardChecks();
uint64_t GuardDispatches();

}  // namespace ferrokern::host
