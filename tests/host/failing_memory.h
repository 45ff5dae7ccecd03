// Allocation failures. A program that links failing_memory.cpp supplies the module's memory
// seam itself (core/module_memory.h: the C heap, as on the host) and routes OpenSSL's
// allocations through it, so that every allocation the module and its libcrypto make can be
// counted and any one of them failed.
//
// RunAllocationCase runs one call: once without a failure (so that OpenSSL's lazily built
// state exists beforehand), then for N = 1, 2, ... with the N-th allocation failing, until the
// call makes fewer than N allocations and so runs to completion. Every failed run must answer
// the case's failure word, one of the step words the entry point names for a library step
// that the missing memory makes fail (or, where the call survives the failure, its success
// word), leave
// the module out of its error state, leave the caller's buffers as the case's check wants
// them, and give back every block it took: the count of live blocks is compared after each
// run, and LeakSanitizer looks again at exit in the sanitized build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferro_test {

struct AllocationCase {
  std::string name;
  // Runs before and after every run of the call, with no failure injected: what the call
  // needs from outside the module (its objects, their buffers) and their release.
  std::function<void()> setup, teardown;
  // The call under test; its answer (a result word, or the 1/0 of OpenSSL-style routines).
  std::function<int64_t()> call;
  int64_t success;
  int64_t failure;
  // Words the entry point gives when a library step fails, whatever made it fail (a key the
  // library cannot set up, a conversion, a decoding, a verification): an allocation failing
  // inside such a step gives that step's word. Each one listed must be seen at least once.
  std::vector<int64_t> stepFailures = {};
  // Caller buffers after a failed run, as the entry point documents them (optional).
  std::function<void()> checkOutputs = {};
  // Caller buffers after a run that survived its failed allocation: what the call gives without
  // one (optional). A generation that answers success must still give the same key.
  std::function<void()> checkSurvived = {};
};

// Runs the case; returns the number of allocations the call makes when nothing fails.
size_t RunAllocationCase(const AllocationCase& allocationCase);

// Allocation attempts counted since the last reset, with no failure injected.
void ResetAllocationCount();
size_t AllocationCount();

}  // namespace ferro_test
