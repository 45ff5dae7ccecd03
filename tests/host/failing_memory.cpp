#include "tests/host/failing_memory.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/module_memory.h"
#include "core/module_state.h"

namespace ferro_test {
namespace {

// Single-threaded by design: the cases run one call at a time.
size_t g_attempts = 0;
size_t g_failAt = 0;  // 0: nothing fails
int64_t g_live = 0;

bool FailThisOne() { return ++g_attempts == g_failAt; }

// Failures the running test has recorded so far: a case stops at its own first failure, and
// the cases after it still run in full.
int FailuresSoFar() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failures += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

// OpenSSL keeps the text buffer of each of the thread's 16 error-queue slots once an error with
// text has used that slot (ERR_clear_error empties the texts but keeps their buffers). With all
// of them taken before the counted runs, a block a run keeps is that run's own.
void FillErrorQueueTexts() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  for (int i = 0; i < ERR_NUM_ERRORS; ++i) ERR_raise_data(ERR_LIB_USER, 1, "%s", "slot");
  ERR_clear_error();
}

}  // namespace

void ResetAllocationCount() { g_attempts = 0; }
size_t AllocationCount() { return g_attempts; }

size_t RunAllocationCase(const AllocationCase& c) {
  SCOPED_TRACE(c.name);
  const int failuresBefore = FailuresSoFar();
  FillErrorQueueTexts();
  // Once without failures: the call must work, and OpenSSL builds its lazy state now, outside
  // the counted runs.
  if (c.setup) c.setup();
  g_attempts = 0;
  const int64_t first = c.call();
  const size_t allocations = g_attempts;
  if (c.teardown) c.teardown();
  EXPECT_EQ(first, c.success) << "without failures";
  ERR_clear_error();

  std::set<int64_t> stepsSeen;
  for (size_t n = 1; n <= allocations + 1; ++n) {
    const int64_t live = g_live;
    if (c.setup) c.setup();
    g_attempts = 0;
    g_failAt = n;
    const int64_t answer = c.call();
    g_failAt = 0;
    const bool failed = g_attempts >= n;
    const bool step = std::find(c.stepFailures.begin(), c.stepFailures.end(), answer) != c.stepFailures.end();
    if (step) stepsSeen.insert(answer);
    if (failed && answer != c.success) {
      if (!step) {
        EXPECT_EQ(answer, c.failure) << "allocation " << n << " of " << allocations << " failed";
      }
      if (c.checkOutputs) c.checkOutputs();
    } else {
      EXPECT_EQ(answer, c.success) << "allocation " << n << " of " << allocations << " failed";
      if (failed && c.checkSurvived) c.checkSurvived();
    }
    EXPECT_FALSE(cm::core::ModuleIsInErrorState()) << "allocation " << n;
    // What the call handed to the caller's objects goes with them. The error queue holds what
    // OpenSSL reported about the failure; it is the thread's, not the call's, and is emptied
    // before the blocks are counted.
    if (c.teardown) c.teardown();
    ERR_clear_error();
    EXPECT_EQ(g_live, live) << "blocks kept after allocation " << n << " of " << allocations << " failed";
    if (!failed) break;  // the call made fewer than n allocations: it ran to completion
    if (FailuresSoFar() != failuresBefore) break;
  }
  for (const int64_t word : c.stepFailures) {
    EXPECT_TRUE(stepsSeen.count(word) != 0 || FailuresSoFar() != failuresBefore)
        << std::hex << "0x" << word << " is listed but no failed allocation gave it";
  }
  return allocations;
}

}  // namespace ferro_test

// The module's memory seam for this program, with the count and the injected failure.
namespace cm::core {

void* AllocateModuleMemory(size_t size) {
  if (ferro_test::FailThisOne()) return nullptr;
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block != nullptr) ++ferro_test::g_live;
  return block;
}

void* ReallocateModuleMemory(void* block, size_t size) {
  if (ferro_test::FailThisOne()) return nullptr;  // the old block stays the caller's
  void* moved = std::realloc(block, size == 0 ? 1 : size);
  if (moved != nullptr && block == nullptr) ++ferro_test::g_live;
  return moved;
}

void FreeModuleMemory(void* block) {
  if (block == nullptr) return;
  --ferro_test::g_live;
  std::free(block);
}

// The integrity test's image copies come from module memory on the host, and fail with it.
void* AllocateImageMemory(size_t size) { return AllocateModuleMemory(size); }
void FreeImageMemory(void* block) { FreeModuleMemory(block); }

}  // namespace cm::core
