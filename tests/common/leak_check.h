// Pausing LeakSanitizer around allocations that a test or fuzz target gives up on purpose.
// Allocations made while a LeakCheckPaused lives are never reported, and neither is anything
// reachable from them. A damaged key object whose reference word no longer opens cannot be
// destroyed through the module any more: the key it referred to is lost to the damage, not
// to the module, so the objects that are damaged are built with the check paused.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FERRO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERRO_LEAK_CHECK 1
#endif
#endif

#ifdef FERRO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace ferro_test {

class LeakCheckPaused {
 public:
#ifdef FERRO_LEAK_CHECK
  LeakCheckPaused() { __lsan_disable(); }
  ~LeakCheckPaused() { __lsan_enable(); }
#else
  LeakCheckPaused() {}
  ~LeakCheckPaused() {}
#endif
  LeakCheckPaused(const LeakCheckPaused&) = delete;
  LeakCheckPaused& operator=(const LeakCheckPaused&) = delete;
};

}  // namespace ferro_test
