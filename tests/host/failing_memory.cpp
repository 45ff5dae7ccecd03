#include "tests/host/failing_memory.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>

#include "core/module_memory.h"
#include "core/module_state.h"

namespace ferro_test {
namespace {

// Single-threaded by design: the cases run one call at a time.
size_t g_attempts = 0;
size_t g_failAt = 0;  // 0: nothing fails
int64_t g_live = 0;

bool FailThisOne() { return ++g_attempts == g_failAt; }

}  // namespace

void ResetAllocationCount() { g_attempts = 0; }
size_t AllocationCount() { return g_attempts; }

size_t RunAllocationCase(const AllocationCase& c) {
  SCOPED_TRACE(c.name);
  // Once without failures: the call must work, and OpenSSL builds its lazy state now, outside
  // the counted runs.
  if (c.setup) c.setup();
  g_attempts = 0;
  const int64_t first = c.call();
  const size_t allocations = g_attempts;
  if (c.teardown) c.teardown();
  EXPECT_EQ(first, c.success) << "without failures";
  ERR_clear_error();

  for (size_t n = 1; n <= allocations + 1; ++n) {
    const int64_t live = g_live;
    if (c.setup) c.setup();
    g_attempts = 0;
    g_failAt = n;
    const int64_t answer = c.call();
    g_failAt = 0;
    const bool failed = g_attempts >= n;
    if (failed && answer != c.success) {
      EXPECT_EQ(answer, c.failure) << "allocation " << n << " of " << allocations << " failed";
      if (c.checkOutputs) c.checkOutputs();
    } else {
      EXPECT_EQ(answer, c.success) << "allocation " << n << " of " << allocations << " failed";
    }
    EXPECT_FALSE(cm::core::ModuleIsInErrorState()) << "allocation " << n;
    // What the call handed to the caller's objects goes with them. The error queue holds what
    // OpenSSL reported about the failure; it is the thread's, not the call's, and is emptied
    // before the blocks are counted.
    if (c.teardown) c.teardown();
    ERR_clear_error();
    EXPECT_EQ(g_live, live) << "blocks kept after allocation " << n << " of " << allocations << " failed";
    if (!failed) break;  // the call made fewer than n allocations: it ran to completion
    if (::testing::Test::HasFailure()) break;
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

}  // namespace cm::core
