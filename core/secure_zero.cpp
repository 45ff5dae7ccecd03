#include <cstring>

#include "core/context_buffer.h"

namespace cm::core {
namespace {

// Called through a volatile pointer, the store cannot be removed as dead.
void* (*volatile g_memset)(void*, int, size_t) = std::memset;

}  // namespace

void SecureZero(void* data, size_t length) {
  if (length != 0) g_memset(data, 0, length);
}

}  // namespace cm::core
